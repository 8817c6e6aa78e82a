// The controller with a recording engine and a stand-in shell.
#include "ui/terminal/controller.hpp"

#include "fakes.hpp"
#include "support/stand_ins.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <future>

namespace velkor::ui::terminal {
namespace {

using testing::FakeEngine;
using testing::rowOf;
using testing::waitUntil;
using velkor::testing::TempDir;

// Each test drives an OwnedTerminalController over an engine that records its calls, either by
// running a small script as the shell or by publishing snapshots by hand. Output, exit codes and
// background pictures arrive asynchronously, so the tests poll for them with waitUntil, which
// keeps the Qt event loop turning. The fixture's renderer counts its calls and fails on request,
// which lets a test tell a drawn picture from a fallback.
struct ControllerFixture : ::testing::Test {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::unique_ptr<OwnedTerminalController> c = std::make_unique<OwnedTerminalController>(engine);
    void SetUp() override {
        c->backgroundRenderer = [this](const std::string& cwd) -> std::optional<QImage> {
            ++renders;
            if (failRender) return std::nullopt;
            QImage img(4, 4, QImage::Format_RGB32);
            img.fill(static_cast<int>(cwd.size()));
            return img;
        };
    }
    // Atomic because the renderer runs off the interface thread while the test polls the count.
    std::atomic<int> renders{0};
    bool failRender = false;
};

TEST_F(ControllerFixture, StandInShellOutputIsFedInOrderAndPublished) {
    TempDir dir;
    // Writes three lines, then echoes what it reads until "quit", then exits 3.
    auto shell = dir.script("sh", "printf 'one\\n'; printf 'two\\n'; printf 'three\\n'; stty -echo; "
                                  "while read -r l; do [ \"$l\" = quit ] && exit 3; echo \"got:$l\"; done\n");
    c->setShell(shell.string(), std::vector<std::string>{});
    int exitCode = -1;
    c->onExit = [&](int code) { exitCode = code; };
    std::string tap;
    c->attachCapture([&](const Bytes& b) { tap.append(b.begin(), b.end()); });
    // The first resize is what starts the shell, so the shell, exit handler and capture are all
    // set before it.
    c->resize(30, 100);
    EXPECT_TRUE(c->started());
    c->resize(30, 100);  // a second resize only resizes
    ASSERT_TRUE(waitUntil([&] { return engine->fedText().find("three") != std::string::npos; }));
    // The pseudo-terminal turns the carriage return into a newline, which completes the script's
    // read.
    c->write(std::string_view("abc\r"));
    ASSERT_TRUE(waitUntil([&] { return engine->fedText().find("got:abc") != std::string::npos; })) << engine->fedText();
    c->write(std::string_view("quit\r"));
    ASSERT_TRUE(waitUntil([&] { return exitCode != -1; }));
    EXPECT_EQ(exitCode, 3);
    // The capture must see exactly the bytes the engine was fed. It is polled because the two need
    // not be updated at the same moment.
    EXPECT_TRUE(waitUntil([&] { return tap == engine->fedText(); }));
    const auto calls = engine->callsSnapshot();
    // The engine has to know its size before any output is fed to it.
    EXPECT_EQ(calls.front(), "resize:30x100");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "input:abc\r"), calls.end());
    EXPECT_GE(c->publications(), 1u);
    const std::string fed = engine->fedText();
    EXPECT_LT(fed.find("one"), fed.find("two"));
    EXPECT_LT(fed.find("two"), fed.find("three"));
}

TEST_F(ControllerFixture, DirectoryChangesDrawTheBackgroundOncePerChange) {
    QSignalSpy cwdSpy(c.get(), &OwnedTerminalController::cwdChanged);
    TerminalSnapshot a;
    a.cwd = "/a";
    TerminalSnapshot b;
    b.cwd = "/bb";
    c->publish(a);
    c->publish(a);
    c->publish(b);
    c->publish(a);
    // Publishing a, a, b, a gives three changes: the repeated a is ignored, but coming back to it
    // after b counts again.
    EXPECT_EQ(cwdSpy.count(), 3);
    ASSERT_TRUE(waitUntil([&] { return renders == 3 && !c->backgroundImage().isNull(); }));
    // A snapshot without a directory drops the picture at once; no event loop runs before the
    // checks.
    c->publish(TerminalSnapshot{});
    EXPECT_FALSE(c->cwd());
    EXPECT_TRUE(c->backgroundImage().isNull());
}

TEST_F(ControllerFixture, FailedIdenticonFallsBackToTheCoresPictureOrNone) {
    failRender = true;
    TempDir dir;
    QImage file(3, 3, QImage::Format_RGB32);
    file.fill(Qt::red);
    const auto path = (dir / "bg.png").string();
    ASSERT_TRUE(file.save(QString::fromStdString(path)));
    TerminalSnapshot s;
    s.cwd = "/x";
    s.backgroundPath = path;
    c->publish(s);
    ASSERT_TRUE(waitUntil([&] { return !c->backgroundImage().isNull(); }));
    // The file is 3 pixels wide and the renderer's image 4, so the width shows which of them was
    // used.
    EXPECT_EQ(c->backgroundImage().width(), 3);
    TerminalSnapshot none;
    none.cwd = "/y";
    c->publish(none);
    // A count of 2 requires that the renderer was tried for /y too. With no backgroundPath to fall
    // back on, the picture taken for /x must go.
    EXPECT_TRUE(waitUntil([&] { return renders == 2 && c->backgroundImage().isNull(); }));
}

// An engine whose feeding waits until the test opens its gate.
class GatedEngine : public FakeEngine {
public:
    // Counts the bytes without keeping them, so the flood does not pile up in the fake's own
    // record.
    Bytes feed(const Bytes& bytes) override {
        gate.wait();
        fedBytes += bytes.size();
        return {};
    }
    // A shared future can be waited on by feed after feed, and once opened it lets all later ones
    // straight through. It must be set before the shell starts, since waiting on an empty future
    // is undefined.
    std::shared_future<void> gate;
    std::atomic<std::size_t> fedBytes{0};
};

TEST(ControllerBackPressureTest, AFastProducerWaitsForTheEngine) {
    TempDir dir;
    auto engine = std::make_shared<GatedEngine>();
    std::promise<void> open;
    engine->gate = open.get_future().share();
    OwnedTerminalController c(engine);
    // 24 × 1,048,576 = 25,165,824 bytes. This has to be well above kMaxPendingBytes, or the
    // producer could finish without ever being held back.
    const std::size_t total = 24u << 20;
    auto shell = dir.script("flood", "stty raw -echo; head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x\n");
    c.setShell(shell.string(), std::vector<std::string>{});
    bool exited = false;
    c.onExit = [&](int) { exited = true; };
    c.resize(24, 80);
    const std::size_t limit = OwnedTerminalController::kMaxPendingBytes;
    // The read thread fills the queue up to the limit and then waits.
    ASSERT_TRUE(waitUntil([&] { return c.pendingBytes() + PtySession::kChunk >= limit; }));
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents();
        EXPECT_LT(c.pendingBytes(), limit + PtySession::kChunk);
    }
    // The shell cannot have finished, because much of its output is still waiting to be read.
    EXPECT_FALSE(exited);
    open.set_value();
    // Exit and the last feed are awaited together, so neither order is assumed. The exact total
    // then shows that holding the producer back lost and repeated nothing.
    ASSERT_TRUE(waitUntil([&] { return exited && engine->fedBytes >= total; }, 60000));
    EXPECT_EQ(engine->fedBytes.load(), total);
}

TEST_F(ControllerFixture, BackgroundPainterNeverBlocksTheInterfaceThread) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    c->backgroundRenderer = [gate](const std::string&) -> std::optional<QImage> {
        gate.wait();
        QImage img(2, 2, QImage::Format_RGB32);
        img.fill(Qt::blue);
        return img;
    };
    TerminalSnapshot s;
    s.cwd = "/slow";
    c->publish(s);  // returns while the painter is still waiting
    // The directory changes immediately, while the picture stays null until the painter is
    // released.
    EXPECT_EQ(c->cwd(), "/slow");
    EXPECT_TRUE(c->backgroundImage().isNull());
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return !c->backgroundImage().isNull(); }));
}

TEST_F(ControllerFixture, WordAndLineSelection) {
    TerminalSnapshot s;
    s.rows = {rowOf("ALPHA BETA_WORD_XYZ gamma,  x"), rowOf("first", true), rowOf("second", true), rowOf("third")};
    TerminalCellModel wide{"\xe4\xb8\xad", {}, {}, false, false, false, false, false, 2};
    // The second half of the wide character: an empty cell of width 0 at column 30, after the
    // character itself at 29.
    TerminalCellModel cont{"", {}, {}, false, false, false, false, false, 0};
    s.rows[0].cells.push_back(wide);
    s.rows[0].cells.push_back(cont);
    c->publish(s);
    // The first, a middle and the last column of BETA_WORD_XYZ give the same range. Underscores
    // belong to the word, and the end column 19 is exclusive.
    for (int col : {6, 10, 18}) EXPECT_EQ(c->wordRange(0, col), (std::pair<std::int64_t, std::int64_t>{6, 19}));
    EXPECT_EQ(c->wordRange(0, 25), (std::pair<std::int64_t, std::int64_t>{25, 26}));  // the comma
    EXPECT_EQ(c->wordRange(0, 27), (std::pair<std::int64_t, std::int64_t>{26, 28}));  // the blanks
    EXPECT_EQ(c->wordRange(0, 29), (std::pair<std::int64_t, std::int64_t>{29, 31}));  // wide character
    EXPECT_EQ(c->wordRange(0, 28), (std::pair<std::int64_t, std::int64_t>{28, 30}));  // a letter next to a wide letter
    // Row 0 has 31 cells, so column 99 lies past its end and yields an empty range.
    EXPECT_EQ(c->wordRange(0, 99), (std::pair<std::int64_t, std::int64_t>{99, 99}));
    // Rows 1 and 2 are marked as wrapped, so they join row 3 into one line. The end column 5 is
    // the length of "third".
    auto line = c->lineRange(2);
    EXPECT_EQ(line.first, 1);
    EXPECT_EQ(line.last, 3);
    EXPECT_EQ(line.endCol, 5);
    c->selectLine(2);
    c->selectWord(0, 10);
    const auto calls = engine->callsSnapshot();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "select:1,0,3,5"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "select:0,6,0,19"), calls.end());
}

TEST_F(ControllerFixture, ScrollingStaysInRangeAndClearsSelections) {
    c->updateViewport(TerminalViewportInfo{76, 24, 100, 80, 8, 16});
    c->scrollBy(1000);
    // The largest offset is total rows minus visible rows: 100 - 24 = 76. A page is the 24 visible
    // rows, so one page back gives 52.
    EXPECT_EQ(c->scrollOffset(), 76);
    c->scrollByPage(-1);
    EXPECT_EQ(c->scrollOffset(), 52);
    c->scrollBy(-1000);
    EXPECT_EQ(c->scrollOffset(), 0);
    c->scrollBy(3);
    c->scrollByPage(-1);
    // 3 - 24 would be -21, which is held at 0.
    EXPECT_EQ(c->scrollOffset(), 0);
    // A report with fewer rows lowers the offset first; an all-zero one to 0.
    c->scrollBy(50);
    c->updateViewport(TerminalViewportInfo{0, 24, 44, 80, 8, 16});
    // The offset of 50 is cut to the new maximum, 44 - 24 = 20.
    EXPECT_EQ(c->scrollOffset(), 20);
    c->updateViewport(TerminalViewportInfo{});
    EXPECT_EQ(c->scrollOffset(), 0);
    // With a selection, scrolling by 0 keeps it; by 1 clears it even at the limit.
    TerminalSnapshot s;
    s.selection = TerminalSelectionRange{0, 0, 0, 3};
    c->publish(s);
    c->scrollBy(0);
    // A count of 0 also covers the scrolls above: without a selection they never asked the engine
    // to clear.
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "clear"), 0);
    c->scrollBy(1);
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "clear"), 1);
}

TEST_F(ControllerFixture, CopyLeavesThePasteboardAloneWhenNothingIsSelected) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->setText("before");
    // The fake's copyText is still empty here, and an empty copy must not overwrite the clipboard.
    c->copySelectionToPasteboard();
    EXPECT_EQ(clipboard->text(), "before");
    engine->copyText = "picked";
    c->copySelectionToPasteboard();
    EXPECT_EQ(clipboard->text(), "picked");
}

}  // namespace
}  // namespace velkor::ui::terminal
