// The operations panes against the real core: the in-process daemon in a temporary data folder,
// reached through the real bridge. A prompt typed into the console and transmitted to the keyless
// sandbox vendor comes back as conversation rows, the arrangement shows the turn, and the mixer's
// usage line counts its tokens. A second run sends the prompt to the DeepSeek vendor pointed at
// an OpenAI-style streaming server on 127.0.0.1 that holds its answer open half-way, so the panes
// are looked at while the answer is still arriving. Screenshots of every pane go to the build
// folder. The core publishes its state once per process: each test runs in a process of its own.
#include "fakes/fake_http_server.hpp"
#include "ui/kit/meter_fader.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/theme.hpp"
#include "ui/model/model.hpp"
#include "ui/panes/ops/arrangement_view.hpp"
#include "ui/panes/ops/console_view.hpp"
#include "ui/model/conversation_model.hpp"
#include "ui/panes/ops/conversation_rows.hpp"
#include "ui/panes/ops/dispatch_tail_view.hpp"
#include "ui/panes/ops/mixer_view.hpp"
#include "ui/panes/ops/sequencer_view.hpp"
#include "ui/shell/e2e/e2e_support.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <algorithm>
#include <cstdlib>

namespace velkor::ui::ops {
namespace {

using e2e::sseChunk;
using e2e::sseDelta;
using e2e::until;

void shot(QWidget* w, const char* name) {
    QDir().mkpath(QStringLiteral(VELKOR_OPS_SCREENSHOT_DIR));
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    w->grab().save(QStringLiteral(VELKOR_OPS_SCREENSHOT_DIR "/e2e_%1.png").arg(QLatin1String(name)));
}

// The console, the arrangement and the mixer over one core, shown at the sizes of the screenshots.
struct Panes {
    ConsoleView console;
    ArrangementView arrange;
    MixerView mixer;
    explicit Panes(VelkorCore& core) : console(&core), arrange(&core), mixer(&core) {
        console.resize(900, 760);
        arrange.resize(900, 420);
        mixer.resize(900, 520);
        console.show();
        arrange.show();
        mixer.show();
    }
};

TEST(OpsEndToEnd, ConsolePromptStreamsIntoTheConversationAndTheMixerCountsIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    e2e::TestCore started(dir);
    VelkorCore& core = *started.core;
    ASSERT_TRUE(core.isBridgeConnected()) << core.bridgeDownReason().value_or("").toStdString();

    Panes panes(core);
    ConsoleView& console = panes.console;
    ArrangementView& arrange = panes.arrange;
    MixerView& mixer = panes.mixer;
    DispatchTailView tail(&core);
    tail.resize(480, 420);
    tail.show();

    bool sawStreamingText = false;
    QObject::connect(&core, &VelkorCore::currentTurnTextChanged, &console, [&] {
        if (!core.currentTurnText().isEmpty() && !console.previewRow()->isHidden() &&
            console.previewRow()->text() == core.currentTurnText())
            sawStreamingText = true;
    });

    console.setVendor(ConsoleVendor::fake);
    QTest::keyClicks(console.promptField(), "hello from the ops console");
    ASSERT_TRUE(console.transmitButton()->isEnabled());
    QTest::mouseClick(console.transmitButton(), Qt::LeftButton);
    EXPECT_TRUE(console.promptField()->toPlainText().isEmpty());

    auto answered = [&] {
        for (const auto& t : core.conversationTurns())
            if (t.role == "assistant" && t.status != "streaming") return true;
        return false;
    };
    ASSERT_TRUE(until(answered));
    ASSERT_TRUE(until([&] { return !core.activeTurnId(); }));
    ASSERT_TRUE(until([&] { return console.conversationModel()->size() == 2; }));
    EXPECT_EQ(console.conversationModel()->row(0).turn.role, "user");
    EXPECT_EQ(console.conversationModel()->row(1).turn.role, "assistant");
    EXPECT_TRUE(console.transmitButton()->isVisible());
    // The answer reached the console while it was arriving, or as the finished turn.
    const auto turns = core.conversationTurns();
    EXPECT_NE(turns[1].content.find("hello from the ops console"), std::string::npos);
    std::cout << "streamed into the preview row: " << (sawStreamingText ? "yes" : "no (answer arrived whole)") << "\n";
    arrange.tick();
    ASSERT_TRUE(until([&] { return arrange.canvas()->clipCentre(QString::fromStdString(turns[1].turnId)).has_value(); }));

    // The mixer's usage line for the sandbox vendor counts the turn's tokens.
    core.refreshMixer();
    auto counted = [&] {
        for (auto* s : mixer.strips())
            if (s->vendor().vendorId == "fake" && !s->usageLabel()->text().startsWith("0 tok")) return true;
        return false;
    };
    ASSERT_TRUE(until(counted));

    shot(&console, "console");
    shot(&arrange, "arrangement");
    shot(&mixer, "mixer");
    shot(&tail, "dispatch_tail");
    SequencerView sequencer(&core);
    sequencer.resize(600, 400);
    sequencer.show();
    shot(&sequencer, "sequencer");

    core.stopDaemon();
    EXPECT_TRUE(until([&] { return !core.isBridgeConnected(); }));
}


TEST(OpsEndToEnd, DeepSeekAnswerStreamsIntoConsoleTimelineAndMixer) {
    // The answer's second half waits at the gate "rest" until the test has looked at the panes.
    test::FakeHttpServer vendor;
    test::FakeResponse answer = test::FakeResponse::sse(
        {sseDelta("Streaming "), sseDelta("answer "), sseDelta("from the "), sseDelta("fake vendor."),
         sseChunk({{"choices", nlohmann::json::array()}, {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 80}}}}),
         "data: [DONE]\n\n"});
    // The core passes a stream's text on in batches, each when a piece comes in at least 16 ms
    // after the last batch; the pause makes the piece before the gate start a batch of its own.
    answer.chunks[1].pause_before = std::chrono::milliseconds(100);
    answer.chunks[2].gate = "rest";
    vendor.on("POST", "/chat/completions", answer);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    e2e::TestCore started(dir, vendor.base_url());
    VelkorCore& core = *started.core;
    ASSERT_TRUE(core.isBridgeConnected()) << core.bridgeDownReason().value_or("").toStdString();
    const auto stored = started.storeToken("deepseek", "sk-ops-e2e");
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->contains("\"accepted\":true")) << stored->toStdString();

    Panes panes(core);
    ConsoleView& console = panes.console;
    ArrangementView& arrange = panes.arrange;
    MixerView& mixer = panes.mixer;
    auto deepseekStrip = [&]() -> VendorStrip* {
        for (auto* s : mixer.strips())
            if (s->vendor().vendorId == "deepseek") return s;
        return nullptr;
    };
    ASSERT_TRUE(until([&] { return deepseekStrip() != nullptr; }));
    const QString usageBefore = deepseekStrip()->usageLabel()->text();
    EXPECT_TRUE(usageBefore.startsWith("0 tok")) << usageBefore.toStdString();
    EXPECT_EQ(deepseekStrip()->meter()->level(), 0.0);

    // The strip's meter rises with the text arriving and falls back while none comes: its highest
    // level is sampled as the pane shows it, on every turn of the event loop while the test waits.
    double meterPeak = 0;
    auto sampleMeter = [&] {
        if (auto* strip = deepseekStrip()) meterPeak = std::max(meterPeak, strip->meter()->level());
    };

    console.setVendor(ConsoleVendor::deepseek);
    QTest::keyClicks(console.promptField(), "status of the night shift?");
    ASSERT_TRUE(console.transmitButton()->isEnabled());
    QTest::mouseClick(console.transmitButton(), Qt::LeftButton);

    // Half the answer is in; the server holds the rest.
    ASSERT_TRUE(until([&] {
        sampleMeter();
        return vendor.held_at("rest") && console.previewRow()->text() == "Streaming answer ";
    }))
        << "preview: " << console.previewRow()->text().toStdString();
    EXPECT_FALSE(console.previewRow()->isHidden());
    EXPECT_FALSE(console.previewRow()->streamingLabel()->isHidden());
    ASSERT_EQ(console.conversationModel()->size(), 1);  // the operator's prompt; the answer is only in the preview
    EXPECT_EQ(console.conversationModel()->row(0).turn.role, "user");
    EXPECT_TRUE(until([&] {
        sampleMeter();
        return meterPeak > 0.0;
    }));
    shot(&console, "deepseek_console_streaming");
    shot(&mixer, "deepseek_mixer_streaming");
    arrange.tick();
    ASSERT_TRUE(until([&] { return arrange.canvas()->streamingClips().contains("main"); }));
    // The clip grows at the present while the answer is held open.
    auto clipWidth = [&] {
        auto* clip = arrange.canvas()->streamingClips().value("main");
        return clip ? clip->width() : 0;
    };
    const int widthAtFirst = clipWidth();
    EXPECT_GT(widthAtFirst, 0);
    ASSERT_TRUE(until([&] { return clipWidth() >= widthAtFirst + 8; })) << clipWidth();
    shot(&arrange, "deepseek_arrangement_streaming");

    vendor.open_gate("rest");
    ASSERT_TRUE(until([&] { return console.conversationModel()->size() == 2 && !core.activeTurnId(); }));
    const auto turns = core.conversationTurns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[1].content, "Streaming answer from the fake vendor.");
    EXPECT_EQ(turns[1].usageIn, 120);
    EXPECT_EQ(turns[1].usageOut, 80);
    EXPECT_EQ(console.conversationModel()->row(1).turn.role, "assistant");
    // The finished answer shows once, as its row: no preview row repeats it.
    EXPECT_TRUE(console.previewRow()->isHidden());
    arrange.tick();
    ASSERT_TRUE(until([&] { return !arrange.canvas()->streamingClips().contains("main"); }));
    ASSERT_TRUE(until([&] { return arrange.canvas()->clipCentre(QString::fromStdString(turns[1].turnId)).has_value(); }));

    core.refreshMixer();
    ASSERT_TRUE(until([&] { return deepseekStrip() && deepseekStrip()->usageLabel()->text().startsWith("200 tok"); }))
        << deepseekStrip()->usageLabel()->text().toStdString();

    const auto requests = vendor.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-ops-e2e");
    EXPECT_NE(requests[0].body.find("status of the night shift?"), std::string::npos);

    shot(&console, "deepseek_console");
    shot(&arrange, "deepseek_arrangement");
    shot(&mixer, "deepseek_mixer");
    DispatchTailView tail(&core);
    tail.resize(480, 420);
    tail.setAutoFillBackground(true);  // on the popover's panel, where the application shows it
    QPalette panel = tail.palette();
    panel.setColor(QPalette::Window, ForgeTheme::bgPanel());
    tail.setPalette(panel);
    tail.show();
    shot(&tail, "deepseek_dispatch_tail");
    SequencerView sequencer(&core);
    sequencer.resize(600, 400);
    sequencer.show();
    shot(&sequencer, "deepseek_sequencer");

    core.stopDaemon();
    EXPECT_TRUE(until([&] { return !core.isBridgeConnected(); }));
}

}  // namespace
}  // namespace velkor::ui::ops
