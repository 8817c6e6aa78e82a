#include "bridge/redaction.hpp"
#include "bridge/terminal_handle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velkor::bridge {
namespace {

// A painter that is never asked (no test reports a working directory change it needs).
class NoPainter final : public term::BackgroundPainter {
public:
    util::Result<std::filesystem::path> repaint(const std::filesystem::path&) const override {
        return util::fail("no painter");
    }
};

std::unique_ptr<TerminalHandle> make() { return std::make_unique<TerminalHandle>(std::make_unique<NoPainter>()); }

void feed(TerminalHandle& h, std::string_view text) {
    EXPECT_EQ(h.feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), "{}");
}

TEST(TerminalHandle, NewHandleSnapshotHasOnlyTheEmptyCurrentLine) {
    auto h = make();
    const GridSnapshot s = h->snapshot();
    EXPECT_EQ(s.schema_version, 1u);
    ASSERT_EQ(s.rows.size(), 1u);
    EXPECT_TRUE(s.rows[0].cells.empty());
    EXPECT_EQ(s.rows[0].generation_id, kCurrentLineGeneration);
    EXPECT_EQ(s.cursor_row, 0u);
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_FALSE(s.cwd || s.background_path || s.selection);
    EXPECT_EQ(h->copy_selection(), "");
    h->clear_selection();
}

TEST(TerminalHandle, SnapshotRowsColoursAndWideCells) {
    auto h = make();
    feed(*h, "ab\r\n");
    feed(*h, "\x1b[38;5;196mx\x1b[38;2;255;0;128my\x1b[0m\xE4\xB8\xAD");
    const GridSnapshot s = h->snapshot();
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(s.rows[0].generation_id, 0u);
    EXPECT_EQ(s.rows[0].cells.size(), 2u);
    const auto& cur = s.rows[1].cells;
    ASSERT_EQ(cur.size(), 4u);
    EXPECT_EQ(cur[0].fg_color, "ansi256:196");
    EXPECT_EQ(cur[1].fg_color, "rgb(255,0,128)");
    EXPECT_EQ(cur[0].bg_color, "default");
    EXPECT_EQ(cur[2].width, 2);
    EXPECT_EQ(cur[3].width, 0);
    EXPECT_EQ(cur[3].ch, "\xE4\xB8\xAD");
    EXPECT_EQ(screen_text(s), "ab\nxy\xE4\xB8\xAD");  // the wide character once
}

// What the terminal answers the program, and the key modes when they change, come back from the
// feed that caused them.
TEST(TerminalHandle, FeedAnswersRepliesAndKeyModes) {
    auto h = make();
    const auto fed = [&](std::string_view text) {
        return h->feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_EQ(fed("plain"), "{}");
    EXPECT_EQ(fed("\x1b[c"), R"({"reply":"\u001b[?1;2c"})");
    EXPECT_EQ(fed("\x1b[?1h\x1b[2;3H\x1b[6n"),
              R"({"modes":{"application_cursor":true,"application_keypad":false},"reply":"\u001b[2;3R"})");
    EXPECT_EQ(fed("\x1b[?1h"), "{}");
    EXPECT_EQ(fed("\x1b=\x1b[?1l"), R"({"modes":{"application_cursor":false,"application_keypad":true}})");
}

// Blanks between characters copy as spaces, blanks at a row's end not at all.
TEST(TerminalHandle, BlanksCopyAsSpaces) {
    auto h = make();
    feed(*h, "a\tb\x1b[20Cc\x1b[K\r\n");
    h->select_range(0, 0, 0, 80);
    EXPECT_EQ(h->copy_selection(), "a       b" + std::string(20, ' ') + "c");
    EXPECT_EQ(screen_text(h->snapshot()).substr(0, 10), "a       b ");
}

TEST(TerminalHandle, SelectionCopiesAcrossLinesAndClamps) {
    auto h = make();
    feed(*h, "hello\r\nworld\r\nlast");
    struct Case {
        std::uint32_t ar, ac, hr, hc;
        std::string text;
    };
    const Case cases[] = {
        {0, 2, 0, 5, "llo"},
        {0, 5, 0, 2, "llo"},            // head before anchor
        {0, 3, 1, 2, "lo\nwo"},         // across a hard line break
        {0, 1, 0, 99, "ello"},          // column beyond the row's end
        {2, 0, 99, 99, "last"},         // far rows mean the current line
        {1, 0, 2, 2, "world\nla"},
    };
    for (const Case& c : cases) {
        h->select_range(c.ar, c.ac, c.hr, c.hc);
        EXPECT_EQ(h->copy_selection(), c.text) << c.ar << "," << c.ac << " " << c.hr << "," << c.hc;
    }
    h->select_range(0, 9, 0, 1);
    const auto sel = h->snapshot().selection;
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->anchor_col, 5u);  // clamped to the row's cell count, order kept
    EXPECT_EQ(sel->head_col, 1u);
}

TEST(TerminalHandle, SoftWrappedLinesCopyWithoutABreakAndEvictedAnchorsGoToRowZero) {
    auto h = make();
    h->resize(24, 4);
    feed(*h, "abcdefgh");  // wraps at 4 columns
    h->select_range(0, 0, 1, 4);
    EXPECT_EQ(h->copy_selection(), "abcdefgh");

    auto e = make();
    feed(*e, "first\r\n");
    e->select_range(0, 0, 0, 5);
    for (int i = 0; i < 5001; ++i) feed(*e, "x\r\n");
    const auto sel = e->snapshot().selection;
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->anchor_row, 0u);
    EXPECT_EQ(sel->head_row, 0u);
}

TEST(TerminalHandle, PoisonedLockRefusesEveryLockedCall) {
    auto h = make();
    const std::string id = h->session_id();
    h->poison();
    const std::string expected = "Terminal lock poisoned";
    auto msg = [](auto&& f) {
        try {
            f();
        } catch (const FfiError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(msg([&] { h->snapshot(); }), expected);
    EXPECT_EQ(msg([&] { h->resize(1, 1); }), expected);
    EXPECT_EQ(msg([&] { h->select_range(0, 0, 0, 0); }), expected);
    EXPECT_EQ(msg([&] { h->clear_selection(); }), expected);
    EXPECT_EQ(msg([&] { h->copy_selection(); }), expected);
    EXPECT_EQ(msg([&] { h->send_input({}); }), expected);
    EXPECT_EQ(msg([&] { h->screen_update(std::nullopt, RedactionPosture::FullReplay); }), expected);
    EXPECT_EQ(h->session_id(), id);
    EXPECT_EQ(TerminalHandle::subscribe_events(),
              R"({"events":["CwdChanged","BackgroundReady","Exited"],"schema_version":1})");
}

TEST(TerminalHandle, ScreenUpdatesCountPerHandleAndApplyThePosture) {
    auto h = make();
    auto other = make();
    EXPECT_NE(h->session_id(), other->session_id());
    feed(*h, "abc\r\n");
    const auto full = h->screen_update(std::nullopt, RedactionPosture::FullReplay);
    EXPECT_EQ(full.seq, 0u);
    EXPECT_EQ(full.payload, "abc\n");
    const auto red = h->screen_update(-3, RedactionPosture::Redacted);
    EXPECT_EQ(red.seq, 1u);
    EXPECT_EQ(red.payload, "abc");
    EXPECT_EQ(red.exit_code, -3);
    const auto meta = h->screen_update(7, RedactionPosture::MetadataOnly);
    EXPECT_EQ(meta.seq, 2u);
    EXPECT_EQ(meta.payload, "");
    EXPECT_EQ(meta.cursor_row, 1u);
    EXPECT_EQ(other->screen_update(std::nullopt, RedactionPosture::MetadataOnly).seq, 0u);
}

TEST(Redaction, EverySecretSpanOfALineIsReplaced) {
    const auto m = [](std::string_view v) { return redaction_marker(v); };
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"password=hunter2 rest", "password=" + m("hunter2") + " rest"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer " + m("abc.def")},
        {"token: \"a b\" after", "token: " + m("\"a b\"") + " after"},
        {"token: 'unterminated x", "token: " + m("'unterminated x")},
        {"cd pwd somewhere", "cd pwd somewhere"},
        // Both values go, whatever the order of the keys in the line.
        {"token=t1 password=p1", "token=" + m("t1") + " password=" + m("p1")},
        {"PASSWORD=MiXeD", "PASSWORD=" + m("MiXeD")},
        // Non-ASCII text before the key: positions stay on the line's own bytes.
        {"\xC3\x84\xC3\x96 secret=v\xC3\xA9", "\xC3\x84\xC3\x96 secret=" + m("v\xC3\xA9")},
        {"no secrets here", "no secrets here"},
        // U+0130 grows when lowered by full Unicode rules; ASCII folding keeps every position.
        {"\xC4\xB0\xC4\xB0 TOKEN=abc def", "\xC4\xB0\xC4\xB0 TOKEN=" + m("abc") + " def"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(redact_secrets("a\r\nb\n"), "a\nb");
    EXPECT_EQ(redact_secrets(""), "");
    EXPECT_EQ(m("x").size(), 17u + 16u + 1u);
}

}  // namespace
}  // namespace velkor::bridge

namespace velkor::bridge {
namespace {

TEST(TerminalHandle, DirectSerialFormEqualsTheRecordsWritten) {
    auto h = make();
    feed(*h, "\x1b[1;31mred\x1b[0m plain\r\n\xE4\xB8\xAD wide\x1b]7;file:///tmp\x07");
    h->select_range(1, 2, 0, 1);
    Writer direct;
    h->write_snapshot(direct);
    Writer via_records;
    write(via_records, h->snapshot());
    EXPECT_EQ(direct.bytes(), via_records.bytes());
}

}  // namespace
}  // namespace velkor::bridge

namespace velkor::bridge {
namespace {

namespace fs = std::filesystem;

// Waits for a condition, checked every 10 ms, for at most a minute.
template <typename F>
bool eventually(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A wallpaper generator that runs until the test lets it end: it marks its start, waits for a
// release file, then prints its picture's path.
struct SlowGenerator {
    fs::path dir;
    SlowGenerator() {
        char tmpl[] = "/tmp/velkor-slowgen-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) dir = tmpl;
        std::ofstream(dir / "gen.py") << "import os, sys, time\n"
                                         "d = os.path.dirname(os.path.abspath(sys.argv[0]))\n"
                                         "open(os.path.join(d, 'started'), 'w').close()\n"
                                         "while not os.path.exists(os.path.join(d, 'release')):\n"
                                         "    time.sleep(0.01)\n"
                                         "print(os.path.join(d, 'bg.png'))\n";
    }
    ~SlowGenerator() {
        release();
        fs::remove_all(dir);
    }
    std::unique_ptr<term::BackgroundPainter> painter() const {
        return std::make_unique<term::GeneratorPainter>(dir / "gen.py", std::chrono::minutes(10));
    }
    bool started() const { return fs::exists(dir / "started"); }
    void release() const { std::ofstream(dir / "release").put('\n'); }
};

TEST(TerminalHandle, NothingWaitsForTheBackgroundPainter) {
    SlowGenerator generator;
    ASSERT_FALSE(generator.dir.empty());
    TerminalHandle h(generator.painter());
    feed(h, "hello\r\n");
    std::thread feeder([&] { feed(h, "$ cd /tmp\r\n\x1b]7;file:///tmp\x07"); });
    ASSERT_TRUE(eventually([&] { return generator.started(); }));

    // While the generator runs, what the interface calls on its own thread returns: typing,
    // selecting, copying, and a picture that already shows the fed chunk. The calls run on a
    // thread of their own so that one that waited would fail the test rather than hang it.
    std::atomic<int> done{0};
    GridSnapshot during;
    std::string copied;
    std::thread caller([&] {
        const std::uint8_t key[] = {'l', 's', '\r'};
        h.send_input(key);
        ++done;
        h.select_range(0, 0, 0, 5);
        copied = h.copy_selection();
        ++done;
        during = h.snapshot();
        ++done;
    });
    const bool returned = eventually([&] { return done.load() == 3; });
    generator.release();
    caller.join();
    feeder.join();
    EXPECT_TRUE(returned) << "calls that returned while the painter ran: " << done.load();
    EXPECT_EQ(copied, "hello");
    EXPECT_EQ(during.cwd, "/tmp");
    EXPECT_FALSE(during.background_path);
    EXPECT_EQ(screen_text(during), "hello\n$ cd /tmp\n");
    // The painter's result is applied once it ends.
    EXPECT_EQ(h.snapshot().background_path, (generator.dir / "bg.png").string());
}

}  // namespace
}  // namespace velkor::bridge
