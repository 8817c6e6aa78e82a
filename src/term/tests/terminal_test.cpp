#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "term/terminal.hpp"
#include "term/tests/helpers.hpp"
#include "util/log.hpp"

namespace velkor::term {
namespace {
using namespace std::literals;

using testing::cells_text;
using testing::raw_cells;

class FakePainter : public BackgroundPainter {
public:
    explicit FakePainter(std::vector<std::filesystem::path>* calls, bool fail = false) : calls_(calls), fail_(fail) {}
    // Fails while *failing is true.
    FakePainter(std::vector<std::filesystem::path>* calls, const bool* failing) : calls_(calls), failing_(failing) {}
    util::Result<std::filesystem::path> repaint(const std::filesystem::path& cwd) const override {
        calls_->push_back(cwd);
        if (fail_ || (failing_ != nullptr && *failing_)) return util::fail(util::Error("inner cause").context("generator failed (exit status: 1): boom"));
        return std::filesystem::path("/pics/" + std::to_string(calls_->size()) + ".png");
    }

private:
    std::vector<std::filesystem::path>* calls_;
    bool fail_ = false;
    const bool* failing_ = nullptr;
};

struct Fixture {
    std::vector<std::filesystem::path> calls;
    Terminal term;
    explicit Fixture(bool fail = false) : term(std::make_unique<FakePainter>(&calls, fail)) {}
    FeedEvents feed(std::string_view bytes) { return *term.feed(bytes); }
    Grid& grid() { return term.grid(); }
};

TEST(TerminalControls, CarriageReturnAndLineFeed) {
    Fixture f;
    f.feed("abc\rX");
    EXPECT_EQ(cells_text(f.grid().current()), "Xbc");
    EXPECT_EQ(f.grid().cursor_col(), 1u);
    f.feed("\n");
    ASSERT_EQ(f.grid().scrollback().size(), 1u);
    EXPECT_EQ(cells_text(f.grid().scrollback()[0].cells), "Xbc");
    EXPECT_FALSE(f.grid().scrollback()[0].wrapped);
}

TEST(TerminalControls, OtherControlsDoNothing) {
    Fixture f;
    f.feed("ab");
    f.feed("\x07\x08\x09\x0b\x0c\x00\x7f"sv);
    EXPECT_EQ(raw_cells(f.grid().current()), "ab\x7f");
    EXPECT_EQ(f.grid().cursor_col(), 3u);
    EXPECT_TRUE(f.grid().scrollback().empty());
}

TEST(TerminalParser, SequenceSplitAcrossChunks) {
    Fixture f;
    f.feed("ab\x1b[");
    EXPECT_EQ(f.grid().cursor_col(), 2u);
    f.feed("1");
    f.feed(";31mc");
    ASSERT_EQ(f.grid().current().size(), 3u);
    EXPECT_TRUE(f.grid().current()[2].bold);
    EXPECT_EQ(f.grid().current()[2].fg, Color::ansi16(1));
    EXPECT_EQ(cells_text(f.grid().current()), "abc");
    // A UTF-8 character split across chunks too.
    f.feed("\xe4\xb8");
    f.feed("\xad");
    EXPECT_EQ(cells_text(f.grid().current()), "abc\u4E2D");
}

TEST(TerminalParser, Utf8Decoding) {
    struct Case {
        std::string_view bytes;
        std::string expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"\xc3\xa9", "\u00e9"},
             {"\xc3" "A", "\uFFFD"},           // the breaking byte is consumed
             {"\xc3\x1b[31mz", "\uFFFD[31mz"},  // an ESC there starts nothing
             {"\x9b", ""},
             {"\x80\xc0\xc1\xf5\xff", ""},
             {"\xe0\x80\x80", "\uFFFD"},  // E0 80 breaks; the last 80 alone prints nothing
             {"\xf0\x9f\x98\x80", "\U0001F600"},
             {"\xed\xa0\x80" "b", "\uFFFD" "b"},
         }) {
        Fixture f;
        f.feed(c.bytes);
        std::string text;
        for (const Cell& cell : f.grid().current()) {
            if (cell.width != 0) append_utf8(text, cell.ch);
        }
        const std::string& expected = c.expected;
        EXPECT_EQ(text, expected) << ::testing::PrintToString(std::string(c.bytes));
    }
}

TEST(TerminalCsi, CursorMovement) {
    Fixture f;
    Grid& g = f.grid();
    g.cursor_horizontal_absolute(78);
    f.feed("\x1b[5C");
    EXPECT_EQ(g.cursor_col(), 79u);
    g.resize(24, 120);
    g.cursor_horizontal_absolute(0);
    f.feed("\x1b[200C");
    EXPECT_EQ(g.cursor_col(), 119u);
    f.feed("\x1b[1;100H");
    EXPECT_EQ(g.cursor_col(), 99u);
    g.cursor_horizontal_absolute(5);
    f.feed("\x1b[0C");
    EXPECT_EQ(g.cursor_col(), 6u);
    f.feed("\x1b[C");
    EXPECT_EQ(g.cursor_col(), 7u);
    f.feed("\x1b[3D");
    EXPECT_EQ(g.cursor_col(), 4u);
    f.feed("\x1b[99D");
    EXPECT_EQ(g.cursor_col(), 0u);
    f.feed("\x1b[9G");
    EXPECT_EQ(g.cursor_col(), 8u);
    f.feed("\x1b[0G");
    EXPECT_EQ(g.cursor_col(), 0u);
    f.feed("\x1b[5G\x1b[1G");
    EXPECT_EQ(g.cursor_col(), 0u);
    f.feed("\x1b[200G");
    EXPECT_EQ(g.cursor_col(), 199u);

    f.feed("\n\n\n");
    ASSERT_EQ(g.cursor_row(), 3u);
    f.feed("\x1b[H");
    EXPECT_EQ(g.cursor_row(), 0u);
    EXPECT_EQ(g.cursor_col(), 0u);
    f.feed("\x1b[9999B");
    EXPECT_EQ(g.cursor_row(), 3u);
    f.feed("\x1b[2A");
    EXPECT_EQ(g.cursor_row(), 1u);
    g.cursor_horizontal_absolute(7);
    f.feed("\x1b[E");
    EXPECT_EQ(g.cursor_row(), 2u);
    EXPECT_EQ(g.cursor_col(), 0u);
    g.cursor_horizontal_absolute(7);
    f.feed("\x1b[5F");
    EXPECT_EQ(g.cursor_row(), 0u);
    EXPECT_EQ(g.cursor_col(), 0u);
    f.feed("\x1b[3;4f");
    EXPECT_EQ(g.cursor_row(), 2u);
    EXPECT_EQ(g.cursor_col(), 3u);
    f.feed("\x1b[9;1H");
    EXPECT_EQ(g.cursor_row(), 3u);
    // Printing always writes into the current line, wherever the cursor row is, and the cursor
    // is on that line after it.
    f.feed("\x1b[1;1Hz");
    EXPECT_EQ(cells_text(g.current()), "z");
    EXPECT_EQ(g.cursor_row(), 3u);
    EXPECT_EQ(g.cursor_col(), 1u);
    f.feed("\x1b[2A\xC3\xA9");
    EXPECT_EQ(g.cursor_row(), 3u);
    f.feed("\x1b[2A\xE4\xB8\xAD\xC3\xA9");
    EXPECT_EQ(g.cursor_row(), 3u);
}

// What bash's line editor writes when the window size changes under its prompt: back to the
// start of the prompt's rows, erase them, the prompt again (bytes recorded from bash 5.2).
TEST(TerminalResize, ShellRedrawReplacesThePrompt) {
    constexpr std::string_view kOneRow = "\r\x1b[K\rroot@vm:~# ";
    constexpr std::string_view kThreeRows = "\r\x1b[K\r\x1b[A\x1b[K\r\x1b[A\x1b[K\rroot@vm:~# ";
    struct Step {
        std::uint64_t cols;
        std::string_view redraw;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"narrower", {{40, kOneRow}}},
        {"wider", {{120, kOneRow}}},
        {"storm", {{60, kOneRow}, {100, kOneRow}, {70, kOneRow}, {90, kOneRow}, {80, kOneRow}}},
        // Narrower than the prompt: bash erases only the row it thinks the prompt is on, so the
        // narrow screen shows the prompt's first rows twice, as in other terminals; the redraw at
        // the old width (where bash knows the prompt took three rows) leaves it once.
        {"below the prompt and back", {{5, kOneRow}, {80, kThreeRows}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.feed("$ ls\r\nfile-one  file-two\r\n\r\nroot@vm:~# ");
        for (const Step& step : c.steps) {
            f.grid().resize(24, step.cols);
            f.feed(step.redraw);
        }
        EXPECT_EQ(testing::scrollback_texts(f.grid()), (std::vector<std::string>{"$ ls", "file-one  file-two", ""}))
            << c.name;
        EXPECT_EQ(cells_text(f.grid().current()), "root@vm:~# ") << c.name;
        EXPECT_EQ(f.grid().cursor_row(), 3u) << c.name;
        EXPECT_EQ(f.grid().cursor_col(), 11u) << c.name;
    }
}

TEST(TerminalCsi, EraseDisplayAndLine) {
    Fixture f;
    Grid& g = f.grid();
    f.feed("one\ntwo\nabc");
    for (std::string_view seq : {"\x1b[J", "\x1b[0J", "\x1b[1J", "\x1b[4J"}) {
        f.feed(seq);
        EXPECT_EQ(g.scrollback().size(), 2u) << seq.substr(1);
        EXPECT_EQ(cells_text(g.current()), "abc");
    }
    f.feed("\x1b[2J");
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_TRUE(g.current().empty());
    EXPECT_EQ(g.cursor_col(), 0u);
    f.feed("x\n");
    EXPECT_EQ(g.scrollback().back().generation, 2u);
    f.feed("y\x1b[3J");
    EXPECT_TRUE(g.scrollback().empty());
    EXPECT_TRUE(g.current().empty());

    f.feed("abcdef\x1b[4G\x1b[K");
    EXPECT_EQ(cells_text(g.current()), "abc");
    f.feed("\rabcdef\x1b[4G\x1b[1K");
    EXPECT_EQ(raw_cells(g.current()), "...def");
    f.feed("\x1b[2K");
    EXPECT_TRUE(g.current().empty());
    EXPECT_EQ(g.cursor_col(), 3u);
    f.feed("abc\x1b[3K");
    EXPECT_EQ(g.current().size(), 3u);
}

TEST(TerminalCsi, PrivateModes) {
    Fixture f;
    Grid& g = f.grid();
    f.feed("\x1b[?25l");
    EXPECT_FALSE(g.cursor_visible());
    f.feed("\x1b[?25h");
    EXPECT_TRUE(g.cursor_visible());
    f.feed("\x1b[25l");
    EXPECT_TRUE(g.cursor_visible());
    f.feed("\x1b[?1049h");
    EXPECT_FALSE(g.alt_screen_active());
    f.feed("\x1b[?1;25h");
    EXPECT_TRUE(g.application_cursor());
    EXPECT_TRUE(g.cursor_visible());
    f.feed("\x1b[?1;25l");
    EXPECT_FALSE(g.application_cursor());
    EXPECT_TRUE(g.cursor_visible());
    f.feed("\x1b[>?25l");  // two intermediates
    EXPECT_TRUE(g.cursor_visible());
}

TEST(TerminalSgr, ColourFormsAndAttributes) {
    struct Case {
        std::string_view seq;
        Pen expected;
    };
    const auto pen = [](auto&& edit) {
        Pen p;
        edit(p);
        return p;
    };
    const std::vector<Case> cases{
        {"\x1b[1;31m", pen([](Pen& p) { p.bold = true; p.fg = Color::ansi16(1); })},
        {"\x1b[38;5;196m", pen([](Pen& p) { p.fg = Color::ansi256(196); })},
        {"\x1b[38:5:196m", pen([](Pen& p) { p.fg = Color::ansi256(196); })},
        {"\x1b[48;2;10;20;30m", pen([](Pen& p) { p.bg = Color::rgb(10, 20, 30); })},
        {"\x1b[38:2:1:2:3m", pen([](Pen& p) { p.fg = Color::rgb(1, 2, 3); })},
        {"\x1b[38;5;300m", pen([](Pen& p) { p.fg = Color::ansi256(44); })},
        {"\x1b[48;2;256;257;511m", pen([](Pen& p) { p.bg = Color::rgb(0, 1, 255); })},
        {"\x1b[38;2;1;0m", Pen{}},  // too short: the 1 sets bold, then the 0 resets
        {"\x1b[38;2;1m", pen([](Pen& p) { p.bold = true; })},
        {"\x1b[38m", Pen{}},
        {"\x1b[4:3m", pen([](Pen& p) { p.underline = true; p.italic = true; })},
        {"\x1b[>4;2m", pen([](Pen& p) { p.underline = true; p.dim = true; })},
        {"\x1b[97;104m", pen([](Pen& p) { p.fg = Color::ansi16(15); p.bg = Color::ansi16(12); })},
        {"\x1b[90;40m", pen([](Pen& p) { p.fg = Color::ansi16(8); p.bg = Color::ansi16(0); })},
        {"\x1b[1;2;3;4;7m", pen([](Pen& p) { p.bold = p.dim = p.italic = p.underline = p.reverse = true; })},
        {"\x1b[1;2;3;4;7;22;23;24;27m", Pen{}},
        {"\x1b[5;6;8;9;21;53;1m", pen([](Pen& p) { p.bold = true; })},
        {"\x1b[31;1;0m", Pen{}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.feed(c.seq);
        EXPECT_EQ(f.grid().pen(), c.expected) << c.seq.substr(1);
    }
    // "38;9;1": mode 9 moves past the code and the mode only, so the 1 is read as bold.
    Fixture f;
    f.feed("\x1b[38;9;1m");
    EXPECT_TRUE(f.grid().pen().bold);
}

TEST(TerminalSgr, ResetsAndDefaults) {
    Fixture f;
    f.feed("\x1b[1;4;31;42m\x1b[39m");
    EXPECT_EQ(f.grid().pen().fg, Color{});
    EXPECT_EQ(f.grid().pen().bg, Color::ansi16(2));
    EXPECT_TRUE(f.grid().pen().bold);
    f.feed("\x1b[49m");
    EXPECT_EQ(f.grid().pen().bg, Color{});
    EXPECT_TRUE(f.grid().pen().underline);
    f.feed("\x1b[m");
    EXPECT_EQ(f.grid().pen(), Pen{});
    f.feed("\x1b[1m\x1b[0m");
    EXPECT_EQ(f.grid().pen(), Pen{});
}

TEST(TerminalParser, ParameterLimits) {
    Fixture f;
    // More than 32 numbers: still dispatched with the first 32.
    std::string seq = "\x1b[";
    for (int i = 0; i < 31; ++i) seq += "0;";
    seq += "1;1;1m";
    f.feed(seq);
    EXPECT_TRUE(f.grid().pen().bold);
    // Values saturate at 65535: CSI 99999 G goes to column 65534.
    f.feed("\x1b[99999G");
    EXPECT_EQ(f.grid().cursor_col(), 65534u);
    // A private marker after parameters makes the sequence ignored.
    f.feed("\x1b[0m\x1b[1?m");
    EXPECT_FALSE(f.grid().pen().bold);
    // Three intermediates: dispatched with the ignore flag, the sequence still acts.
    f.feed("\x1b[1 !\"m");
    EXPECT_TRUE(f.grid().pen().bold);
}

TEST(TerminalParser, EscapeAndStringSequencesAreSwallowed) {
    Fixture f;
    f.feed("a\x1b" "7\x1b" "8\x1bM\x1b" "c\x1b(B\x1b=\x1b>b");
    EXPECT_EQ(cells_text(f.grid().current()), "ab");
    f.feed("\x1bPq#0;2;0;0;0\nxyz\x1b\\c");  // DCS with a line feed inside
    EXPECT_EQ(cells_text(f.grid().current()), "abc");
    EXPECT_TRUE(f.grid().scrollback().empty());
    f.feed("\x1b_apc\x07still\x1b\\d\x1b^pm\x18" "e");
    EXPECT_EQ(cells_text(f.grid().current()), "abcde");
    // C0 controls inside a CSI sequence still act.
    f.feed("\x1b[1\n;31m");
    EXPECT_EQ(f.grid().scrollback().size(), 1u);
    EXPECT_EQ(f.grid().pen().fg, Color::ansi16(1));
}

TEST(TerminalOsc, Titles) {
    Fixture f;
    EXPECT_EQ(f.feed("\x1b]0;hello\x07").title, "hello");
    EXPECT_EQ(f.feed("\x1b]2;a;b\x07").title, "a");
    EXPECT_EQ(f.feed("\x1b]1;x\x07").title, std::nullopt);
    EXPECT_EQ(f.feed("\x1b]2;\x07").title, "");
    EXPECT_EQ(f.feed("\x1b]2\x07").title, std::nullopt);
    EXPECT_EQ(f.feed("\x1b]02;x\x07").title, std::nullopt);
    EXPECT_EQ(f.feed("\x1b]0;first\x07\x1b]2;second\x1b\\").title, "second");
    EXPECT_EQ(f.feed("\x1b]0;bad\xff\x07").title, "bad\uFFFD");
    EXPECT_EQ(f.feed("\x1b]0;caf\xc3\xa9\x07").title, "caf\u00e9");
    EXPECT_EQ(f.feed("\x1b]0;cancel\x18").title, "cancel");
    EXPECT_EQ(f.feed("plain").title, std::nullopt);
    // A split title completes in the next chunk.
    EXPECT_EQ(f.feed("\x1b]0;sp").title, std::nullopt);
    EXPECT_EQ(f.feed("lit\x07").title, "split");
}

TEST(TerminalOsc, PayloadLimits) {
    Fixture f;
    const std::string long_title(2000, 't');
    auto ev = f.feed("\x1b]0;" + long_title + "\x07");
    // "0" takes one of the 1024 stored bytes.
    ASSERT_TRUE(ev.title);
    EXPECT_EQ(ev.title->size(), 1023u);
    std::string many = "\x1b]2";
    for (int i = 0; i < 20; ++i) many += ";p" + std::to_string(i);
    many += "\x07";
    EXPECT_EQ(f.feed(many).title, "p0");
    EXPECT_TRUE(f.grid().current().empty());
}

TEST(TerminalOsc, WorkingDirectoryDecoding) {
    struct Case {
        std::string_view url;
        std::optional<std::string> expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"file://host/Users/me/My%20Dir", "/Users/me/My Dir"},
             {"file:///tmp", "/tmp"},
             {"file:/tmp", std::nullopt},
             {"FILE:///tmp", std::nullopt},
             {"file://host", std::nullopt},
             {"file://h/a%zzb", "/a%zzb"},
             {"file://h/a%4", "/a%4"},
             {"file://h/a%4a%4A", "/aJJ"},
             {"file://h/%ff", "/\uFFFD"},
             {"file://h/caf%C3%A9", "/caf\u00e9"},
             {"file://h/\xff", std::nullopt},
             {"http://h/x", std::nullopt},
         }) {
        EXPECT_EQ(decode_cwd_url(c.url), c.expected) << c.url;
    }
}

TEST(TerminalOsc, WorkingDirectoryReportRepaintsOnce) {
    Fixture f;
    auto ev = f.feed("\x1b]7;file://host/Users/me/My%20Dir\x07");
    EXPECT_EQ(ev.cwd_changed, "/Users/me/My Dir");
    EXPECT_EQ(ev.background_ready, "/pics/1.png");
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0], std::filesystem::path("/Users/me/My Dir"));
    EXPECT_EQ(f.term.cwd(), std::filesystem::path("/Users/me/My Dir"));
    EXPECT_EQ(f.term.background_path(), std::filesystem::path("/pics/1.png"));
    EXPECT_FALSE(ev.exit_code);

    for (std::string_view again : {"\x1b]7;file://host/Users/me/My%20Dir\x07", "\x1b]7;file://other/Users/me/My%20Dir/\x07",
                                   "\x1b]7;file:///Users//me/./My%20Dir\x1b\\"}) {
        auto same = f.feed(again);
        EXPECT_FALSE(same.cwd_changed);
        EXPECT_FALSE(same.background_ready);
    }
    EXPECT_EQ(f.calls.size(), 1u);

    // Two reports in a chunk: one repaint, for the second.
    auto two = f.feed("\x1b]7;file:///a\x07\x1b]7;file:///b\x07");
    EXPECT_EQ(two.cwd_changed, "/b");
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[1], std::filesystem::path("/b"));
    // A report of another directory followed by the current one: none.
    auto back = f.feed("\x1b]7;file:///a\x07\x1b]7;file:///b/\x07");
    EXPECT_FALSE(back.cwd_changed);
    EXPECT_EQ(f.calls.size(), 2u);
    // Differences that count: case and "..".
    EXPECT_TRUE(f.feed("\x1b]7;file:///B\x07").cwd_changed);
    EXPECT_TRUE(f.feed("\x1b]7;file:///B/../B\x07").cwd_changed);
    // A ";" cuts the directory.
    EXPECT_EQ(f.feed("\x1b]7;file:///x;y\x07").cwd_changed, "/x");
    // Ill-formed reports are ignored.
    EXPECT_FALSE(f.feed("\x1b]7;file:/tmp\x07").cwd_changed);
    EXPECT_EQ(f.term.cwd(), std::filesystem::path("/x"));
}

TEST(TerminalOsc, PathsCompareComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/a/b", "/a//b/", true},
             {"/a/./b/.", "/a/b", true},
             {"./a", "./a/.", true},
             {"./a", "a", false},  // a relative path's leading "." counts
             {"a", "/a", false},
             {"/", "", false},
             {"/a/../a", "/a", false},
             {"/A", "/a", false},
         }) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(TerminalOsc, FailedRepaintIsLoggedAndKeepsBackground) {
    std::vector<std::filesystem::path> calls;
    bool failing = false;
    Terminal term(std::make_unique<FakePainter>(&calls, &failing));
    ASSERT_TRUE(term.feed("\x1b]7;file:///first\x07")->background_ready);
    failing = true;

    util::LogCapture logs;
    auto ev = *term.feed("\x1b]7;file:///second\x07");
    EXPECT_EQ(ev.cwd_changed, "/second");
    EXPECT_FALSE(ev.background_ready);
    EXPECT_EQ(term.cwd(), std::filesystem::path("/second"));
    EXPECT_EQ(term.background_path(), std::filesystem::path("/pics/1.png"));
    const auto warnings = logs.find(util::LogLevel::Warn, "background repaint failed for /second: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "velkor_term");
    EXPECT_EQ(warnings[0].message,
              "background repaint failed for /second: generator failed (exit status: 1): boom: inner cause");
    // The same directory is not retried.
    EXPECT_FALSE(term.feed("\x1b]7;file:///second\x07")->cwd_changed);
    EXPECT_EQ(calls.size(), 2u);
}

std::string read_file(const std::string& name) {
    std::ifstream in(std::string(VELKOR_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// A session of `less -X` on an 80x24 terminal, recorded with script(1): the first page, a
// page forward with the space key, then q.
TEST(TerminalRecorded, LessPagerSession) {
    const std::string capture = read_file("less_pager.typescript");
    const std::vector<std::string> file = split_lines(read_file("pager.txt"));
    ASSERT_FALSE(capture.empty());
    ASSERT_EQ(file.size(), 60u);

    Fixture f;
    // Feed in uneven chunks so that sequences are split across calls.
    for (std::size_t at = 0, step = 1; at < capture.size(); at += step, step = step * 3 % 97 + 1) {
        f.feed(std::string_view(capture).substr(at, step));
    }
    const Grid& g = f.grid();

    // less printed lines 1..44 of the file, each ended by CR LF; line 5 (162 columns) wraps
    // onto three rows through the right margin. less forces each wrap with a blank and a
    // backspace; backspace does not move the cursor here, so the blank stays at column 0 of the
    // continuation rows.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 44; ++i) {
        if (i == 4) {
            expected.push_back(file[i].substr(0, 80));
            expected.push_back(std::string(" ").append(file[i].substr(80, 79)));
            expected.push_back(file[i].substr(159, 1) + " " + file[i].substr(160));
        } else {
            expected.push_back(file[i]);
        }
    }
    EXPECT_EQ(testing::scrollback_texts(g), expected);
    ASSERT_EQ(g.scrollback().size(), 46u);
    EXPECT_TRUE(g.scrollback()[4].wrapped);
    EXPECT_TRUE(g.scrollback()[5].wrapped);
    EXPECT_FALSE(g.scrollback()[6].wrapped);
    EXPECT_EQ(g.scrollback()[4].cells.size(), 80u);
    // Line 7 holds two wide characters: 4 cells for 2 characters.
    const Line& wide = g.scrollback()[8];
    EXPECT_EQ(cells_text(wide.cells), "line 07: 漢字 wide and ü accent");
    EXPECT_EQ(wide.cells[9].width, 2);
    EXPECT_EQ(wide.cells[10].width, 0);
    // The last 23 rows equal what the real terminal showed before q.
    const std::vector<std::string> screen = split_lines(read_file("less_pager.screen"));
    for (std::size_t row = 0; row < 23; ++row) {
        EXPECT_EQ(cells_text(g.scrollback()[g.scrollback().size() - 23 + row].cells), screen[row]);
    }
    // The ':' prompt was erased on quit; the keypad and cursor-key modes were switched off.
    EXPECT_TRUE(g.current().empty());
    EXPECT_EQ(g.cursor_col(), 0u);
    EXPECT_FALSE(g.application_cursor());
    EXPECT_EQ(g.cursor_row(), 46u);
    EXPECT_EQ(g.pen(), Pen{});
    for (std::size_t i = 0; i < g.scrollback().size(); ++i) EXPECT_EQ(g.scrollback()[i].generation, i);
}

// less (alternate screen, clear) paging forward and searching for "lazy": it redraws every
// row by cursor address and highlights matches in reverse video.
TEST(TerminalRecorded, LessSearchSession) {
    const std::string capture = read_file("less_search.typescript");
    ASSERT_FALSE(capture.empty());
    Fixture f;
    f.feed(capture);
    const Grid& g = f.grid();
    // Every row less drew ends with CR LF, so the log holds the first page (lines 1..21, line 5
    // on three rows), the second page (lines 22..44) and the same page drawn again by the search
    // with every "lazy" in reverse video.
    const std::vector<std::string> file = split_lines(read_file("pager.txt"));
    ASSERT_EQ(g.scrollback().size(), 46u + 23u + 23u);
    for (std::size_t page = 0; page < 2; ++page) {
        for (std::size_t row = 0; row < 23; ++row) {
            const Line& line = g.scrollback()[46 + page * 23 + row];
            ASSERT_EQ(cells_text(line.cells), file[21 + row]);
            const std::size_t lazy = file[21 + row].find("lazy");
            for (std::size_t col = 0; col < line.cells.size(); ++col) {
                const bool highlighted = page == 1 && col >= lazy && col < lazy + 4;
                ASSERT_EQ(line.cells[col].reverse, highlighted) << page << " " << row << " " << col;
            }
        }
    }
    // The search prompt row was erased: less moved to its bottom row (row 24, row 23 of the log
    // counted from its oldest line) and wrote its ':' there, which lands on the current line, so
    // the cursor is on the current line.
    EXPECT_TRUE(g.current().empty());
    EXPECT_EQ(g.cursor_row(), g.scrollback().size());
    EXPECT_EQ(g.cursor_col(), 0u);
    EXPECT_FALSE(g.application_cursor());
    EXPECT_EQ(g.pen(), Pen{});
}

// The parser's fast paths (ASCII runs, CSI parameters, whole UTF-8 characters) must give the
// same grid as feeding one byte at a time.
TEST(TerminalParser, ChunkingDoesNotChangeTheResult) {
    std::string input = read_file("less_pager.typescript") + read_file("less_search.typescript");
    input += "h\xc3\xa9llo \xe6\xbc\xa2\xf0\x9f\x98\x80\xcc\x81 \xe0\x80\x80\xed\xa0\x80\xc3(\xf4\x90\x80\x80";
    input += "\x1b[1;38;2;1;2;3mrgb\x1b[0m\x1b[200G\xe4\xb8\xadwide\x1b]0;t\x07" + std::string(300, 'x');
    // Both sides of every bound of a whole character: U+0800, the surrogates, U+FFFF, U+10000,
    // U+10FFFF, and the overlong and out-of-range forms next to them.
    input += "\xe0\xa0\x80\xe0\x9f\xbf\xed\x9f\xbf\xed\xbf\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80";
    input += "\xf0\x8f\xbf\xbf\xf4\x8f\xbf\xbf\xf4\x90\x80\x80\xdf\xbf\xe1\x80\x7f\xf1\x80\x80z";
    // Runs of mixed scripts (narrow, wide, combining, ASCII) written at moving cursor positions.
    for (int i = 0; i < 40; ++i) {
        input += "\x1b[" + std::to_string(1 + i % 5) + ";" + std::to_string(1 + (i * 37) % 90) + "H";
        input += "\xc3\xa9x\xe4\xb8\xad\xcc\x81\xf0\x9f\x98\x80\xd0\x96\xea\xb0\x80 \xe2\x94\x80";
        if (i % 7 == 0) input += "\r\n";
    }
    Fixture whole;
    Fixture bytewise;
    whole.feed(input);
    for (char c : input) bytewise.feed(std::string_view(&c, 1));
    const Grid& a = whole.grid();
    const Grid& b = bytewise.grid();
    ASSERT_EQ(a.scrollback().size(), b.scrollback().size());
    for (std::size_t i = 0; i < a.scrollback().size(); ++i) {
        ASSERT_EQ(a.scrollback()[i].cells, b.scrollback()[i].cells) << i;
        ASSERT_EQ(a.scrollback()[i].wrapped, b.scrollback()[i].wrapped) << i;
    }
    EXPECT_EQ(a.current(), b.current());
    EXPECT_EQ(a.cursor_col(), b.cursor_col());
    EXPECT_EQ(a.cursor_row(), b.cursor_row());
    EXPECT_EQ(a.pending_wrap(), b.pending_wrap());
    EXPECT_EQ(a.pen(), b.pen());
}

}  // namespace
}  // namespace velkor::term
