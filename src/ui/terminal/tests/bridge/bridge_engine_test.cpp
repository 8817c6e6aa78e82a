// The engine over the core's terminal handle: when the core fails, and with a program that asks
// the terminal for answers and key modes.
#include "ui/terminal/bridge_engine.hpp"
#include "ui/terminal/controller.hpp"
#include "ui/terminal/run_controller.hpp"

#include "ui/bridge/velkor_gui_bridge.hpp"

#include "fakes.hpp"
#include "support/stand_ins.hpp"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velkor::ui::terminal {
namespace {

std::vector<std::string>* capturedWarnings = nullptr;
void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (capturedWarnings && type == QtWarningMsg) capturedWarnings->push_back(text.toStdString());
}

// A handle with no core terminal behind it fails every call: each operation still answers (an
// empty picture, empty text), and each failure is logged once with its reason and counted after.
TEST(BridgeEngineTest, FailuresOfTheCoreAreAnsweredLoggedOnceAndCounted) {
    std::vector<std::string> warnings;
    capturedWarnings = &warnings;
    const auto previous = qInstallMessageHandler(captureWarning);
    {
        BridgeTerminalEngine engine{bridge::TerminalHandle(bridge::NoPointer{})};
        using Op = BridgeTerminalEngine::Op;
        for (int round = 0; round < 3; ++round) {
            engine.feed({'a', 'b'});
            EXPECT_EQ(engine.snapshot(), TerminalSnapshot::empty());
            engine.resize(-4, 80);
            engine.sendInput({'x'});
            engine.selectRange(-1, 0, 2, 3);
            engine.clearSelection();
            EXPECT_EQ(engine.copySelection(), "");
        }
        for (Op op : {Op::feed, Op::snapshot, Op::resize, Op::sendInput, Op::selectRange, Op::clearSelection,
                      Op::copySelection})
            EXPECT_EQ(engine.failureCount(op), 3u);
    }
    qInstallMessageHandler(previous);
    capturedWarnings = nullptr;
    EXPECT_EQ(warnings.size(), 7u);
    for (const char* op : {"feed", "snapshot", "resize", "sendInput", "selectRange", "clearSelection", "copySelection"}) {
        const std::string head = std::string("terminal engine: ") + op + " failed: ";
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [&](const std::string& w) { return w.rfind(head, 0) == 0 && w.size() > head.size(); }),
                  1)
            << op;
    }
}

// A working core terminal takes bytes and answers with its picture; nothing is counted.
TEST(BridgeEngineTest, AWorkingCoreTerminalCountsNoFailure) {
    BridgeTerminalEngine engine;
    engine.resize(4, 20);
    engine.feed({'h', 'i'});
    const TerminalSnapshot picture = engine.snapshot();
    ASSERT_FALSE(picture.rows.empty());
    EXPECT_EQ(picture.rows[0].cells[0].text, "h");
    EXPECT_EQ(engine.failureCount(BridgeTerminalEngine::Op::feed), 0u);
    EXPECT_EQ(engine.failureCount(BridgeTerminalEngine::Op::snapshot), 0u);
}

// The terminal's answers go back to the program, and its key modes reach the picture.
TEST(BridgeEngineTest, RepliesAndKeyModes) {
    BridgeTerminalEngine engine;
    engine.resize(24, 80);
    const auto feed = [&](std::string_view text) { return engine.feed(Bytes(text.begin(), text.end())); };
    EXPECT_EQ(feed("\x1b[3;5H\x1b[6n\x1b[c"), Bytes(std::string_view("\x1b[3;5R\x1b[?1;2c").begin(),
                                                          std::string_view("\x1b[3;5R\x1b[?1;2c").end()));
    EXPECT_FALSE(engine.snapshot().applicationCursor);
    EXPECT_TRUE(feed("\x1b[?1h\x1b=").empty());
    EXPECT_TRUE(engine.snapshot().applicationCursor);
    EXPECT_TRUE(engine.snapshot().applicationKeypad);
    feed("\x1b[?1l\x1b>");
    EXPECT_FALSE(engine.snapshot().applicationCursor);
    EXPECT_FALSE(engine.snapshot().applicationKeypad);
}

// A program on the pseudo-terminal asks where the cursor is and reads the answer, as vim and
// readline's callers do.
TEST(BridgeEngineTest, AProgramReadsTheCursorPositionItAskedFor) {
    OwnedTerminalController terminal(std::make_shared<BridgeTerminalEngine>());
    terminal.setShell("/bin/bash", std::vector<std::string>{
                                       "--norc", "--noprofile", "-c",
                                       "printf '\\033[3;5H\\033[6n'; IFS= read -rs -d R -t 30 r; "
                                       "printf '\\r\\nANSWER %s\\r\\n' \"${r#*[}\"; sleep 30"});
    terminal.resize(24, 80);
    const auto shown = [&] {
        std::string text;
        for (const auto& row : terminal.snapshot().rows)
            for (const auto& cell : row.cells) text += cell.text;
        return text;
    };
    EXPECT_TRUE(testing::waitUntil([&] { return shown().find("ANSWER 3;5") != std::string::npos; }, 60000)) << shown();
    terminal.shutdown();
}

class RecordingReporter : public RunReporter {
public:
    void sendToolResult(const std::string&, const std::string&, const std::string& output,
                        std::optional<std::int64_t> exitCode, bool, bool) override {
        outputs.push_back(output);
        exitCodes.push_back(exitCode);
    }
    void logTermExec(const std::string&, std::optional<std::int64_t>, bool, std::int64_t) override { ++logs; }
    std::vector<std::string> outputs;
    std::vector<std::optional<std::int64_t>> exitCodes;
    int logs = 0;
};

// A RUN in bash with the terminal's shell integration, on the core's terminal: the model gets
// what the command printed as plain text, and the pane shows no completion marker of its own.
TEST(BridgeEngineTest, RunReturnsPlainTextAndLeavesNoMarkerOnScreen) {
    velkor::testing::TempDir dir;
    velkor::testing::ScopedEnv home{"HOME", dir.path().string()};
    velkor::testing::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
    OwnedTerminalController terminal(std::make_shared<BridgeTerminalEngine>());
    TerminalRunController runner;
    RecordingReporter reporter;
    terminal.setShell("/bin/bash");
    terminal.resize(24, 100);
    runner.attach(&terminal, &terminal);
    const auto rows = [&] {
        std::vector<std::string> out;
        for (const auto& row : terminal.snapshot().rows) {
            std::string text;
            for (const auto& cell : row.cells)
                if (cell.width != 0) text += cell.text == std::string(1, '\0') ? std::string(" ") : cell.text;
            out.push_back(text);
        }
        return out;
    };
    const auto atPrompt = [&] {
        const auto r = rows();
        const auto last = std::find_if(r.rbegin(), r.rend(), [](const std::string& t) {
            return t.find_first_not_of(' ') != std::string::npos;
        });
        return !terminal.whyNotAtPrompt() && last != r.rend() && (last->ends_with("$ ") || last->ends_with("# ")) && terminal.snapshot().cursorCol > 0;
    };
    ASSERT_TRUE(testing::waitUntil(atPrompt, 60000)) << terminal.whyNotAtPrompt().value_or("") << "|" << (rows().empty() ? "" : rows().back());
    ASSERT_TRUE(runner.run(RunProposal{"turn", "tu", "bash",
                                       std::string("printf 'one\\ttwo\\n\\033[31mred\\033[0m\\nprogress 10%%\\r"
                                                   "progress 100%%\\n'; (exit 3)"),
                                       std::nullopt},
                           reporter));
    ASSERT_TRUE(testing::waitUntil([&] { return reporter.logs == 1; }, 60000));
    ASSERT_EQ(reporter.outputs.size(), 1u);
    EXPECT_EQ(reporter.outputs[0], "one     two\nred\nprogress 100%");
    EXPECT_EQ(reporter.exitCodes[0], 3);
    // The screen: the typed line (which names the marker), the output, the next prompt.
    ASSERT_TRUE(testing::waitUntil(atPrompt, 60000));
    std::size_t markers = 0;
    for (const std::string& row : rows()) {
        const auto at = row.find("__VELKOR_DONE_");
        if (at == std::string::npos) continue;
        ++markers;
        // As typed: followed by the rest of the line, never by an exit status.
        EXPECT_NE(row.find(" && eval", at), std::string::npos) << row;
    }
    EXPECT_EQ(markers, 1u);
    const auto r = rows();
    EXPECT_NE(std::find(r.begin(), r.end(), "one     two"), r.end());
    terminal.shutdown();
}

}  // namespace
}  // namespace velkor::ui::terminal
