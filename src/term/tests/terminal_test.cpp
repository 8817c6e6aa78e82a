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

// The screen's rows as text, blanks as spaces, trailing blanks left out.
std::vector<std::string> screen(const Grid& g) {
    std::vector<std::string> out;
    for (std::uint64_t row = g.top_row(); row <= g.scrollback().size(); ++row) {
        const auto& cells = row < g.scrollback().size() ? g.scrollback()[row].cells : g.current();
        std::string text;
        for (const Cell& c : cells) {
            if (c.width != 0) append_utf8(text, c.ch == 0 ? U' ' : c.ch);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out.push_back(text);
    }
    return out;
}

std::string row_text(const Grid& g, std::uint64_t screen_row) {
    const auto rows = screen(g);
    return screen_row < rows.size() ? rows[screen_row] : std::string();
}

TEST(TerminalControls, CarriageReturnAndLineFeed) {
    Fixture f;
    f.feed("abc\rX");
    EXPECT_EQ(cells_text(f.grid().current()), "Xbc");
    EXPECT_EQ(f.grid().cursor_col(), 1u);
    // A line feed goes down a row and keeps the column.
    f.feed("\n");
    ASSERT_EQ(f.grid().scrollback().size(), 1u);
    EXPECT_EQ(cells_text(f.grid().scrollback()[0].cells), "Xbc");
    EXPECT_FALSE(f.grid().scrollback()[0].wrapped);
    EXPECT_EQ(f.grid().cursor_col(), 1u);
    f.feed("\vy\fz");
    EXPECT_EQ(screen(f.grid()), (std::vector<std::string>{"Xbc", "", " y", "  z"}));
}

// What bash writes while its line is edited (recorded from bash 5.2 at 80 columns): the pane
// shows the line bash holds.
TEST(TerminalControls, LineEditingAsBashDrawsIt) {
    struct Case {
        const char* keys;
        std::string_view bytes;
        std::string line;
        std::uint64_t cursor;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"three BackSpaces", "$ echo abcdef\b\x1b[K\b\x1b[K\b\x1b[KXYZ", "$ echo abcXYZ", 13},
             {"Left twice", "$ echo 123\b\bX23\b\b", "$ echo 1X23", 9},
             {"Ctrl-A, text, Ctrl-E", "$ echo middle\r\x1b[C\x1b[C\x1b[2@# \x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C"
                                      "\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C end", "$ # echo middle end", 19},
         }) {
        Fixture f;
        f.feed(c.bytes);
        EXPECT_EQ(f.grid().current_line(), c.line) << c.keys;
        EXPECT_EQ(f.grid().cursor_col(), c.cursor) << c.keys;
    }
}

TEST(TerminalControls, TabsMoveToTheStops) {
    Fixture f;
    f.feed("A\tB\tC\r\n12345678\tX\r\nab\t\tcd\r\n\x1b[3g\tZ\r\n");
    EXPECT_EQ(screen(f.grid()), (std::vector<std::string>{"A       B       C", "12345678        X", "ab              cd",
                                                          std::string(79, ' ') + "Z", ""}));
    // A stop set by HTS; CHT and CBT go n stops forward and back.
    Fixture g;
    g.feed("\x1b[5G\x1bH\r\x1b[I+\x1b[2I-\x1b[2Z*");
    EXPECT_EQ(g.grid().current_line(), "    +   *       -");
    // BEL, SO and SI do nothing.
    g.feed("\r\x07\x0e\x0f" "a");
    EXPECT_EQ(g.grid().current_line(), "a   +   *       -");
}

TEST(TerminalCsi, CursorMovesStayOnTheScreen) {
    Fixture f;
    Grid& g = f.grid();
    g.resize(10, 20);
    struct Step {
        std::string_view seq;
        std::uint64_t row;
        std::uint64_t col;
    };
    for (const Step& s : std::initializer_list<Step>{
             {"\x1b[5;6H", 4, 5}, {"\x1b[2A", 2, 5}, {"\x1b[99A", 0, 5}, {"\x1b[3B", 3, 5}, {"\x1b[99B", 9, 5},
             {"\x1b[4C", 9, 9}, {"\x1b[99C", 9, 19}, {"\x1b[0C", 9, 19}, {"\x1b[3D", 9, 16}, {"\x1b[99D", 9, 0},
             {"\x1b[9G", 9, 8}, {"\x1b[0G", 9, 0}, {"\x1b[200G", 9, 19}, {"\x1b[3d", 2, 19}, {"\x1b[2E", 4, 0},
             {"\x1b[7`", 4, 6}, {"\x1b[2a", 4, 8}, {"\x1b[3e", 7, 8}, {"\x1b[F", 6, 0}, {"\x1b[H", 0, 0},
             {"\x1b[99;99f", 9, 19}, {"\x1b[;3H", 0, 2}, {"\b", 0, 1}, {"\b\b\b", 0, 0},
         }) {
        f.feed(s.seq);
        EXPECT_EQ(g.cursor_screen_row(), s.row) << ::testing::PrintToString(std::string(s.seq));
        EXPECT_EQ(g.cursor_col(), s.col) << ::testing::PrintToString(std::string(s.seq));
    }
    // Printing lands where the cursor is, on any row of the screen.
    f.feed("\x1b[3;2Hx\x1b[1;1Hy");
    EXPECT_EQ(row_text(g, 2), " x");
    EXPECT_EQ(row_text(g, 0), "y");
    EXPECT_EQ(g.cursor_screen_row(), 0u);
}

// A program that moves up and rewrites draws in place, as top without the alternate screen does.
TEST(TerminalCsi, RedrawInPlaceOnThePrimaryScreen) {
    Fixture f;
    Grid& g = f.grid();
    g.resize(4, 20);
    f.feed("$ top\r\n");
    for (int refresh = 0; refresh < 3; ++refresh) {
        f.feed("\x1b[H\x1b[2J");
        f.feed("tasks: " + std::to_string(refresh) + "\r\nload: " + std::to_string(refresh * 2) + "\r\n");
    }
    EXPECT_EQ(screen(g), (std::vector<std::string>{"tasks: 2", "load: 4", ""}));
    EXPECT_EQ(testing::scrollback_texts(g).front(), "tasks: 2");
}

TEST(TerminalCsi, EraseInLineAndDisplay) {
    Fixture f;
    Grid& g = f.grid();
    g.resize(4, 10);
    const auto fill = [&] { f.feed("\x1b[H\x1b[2Jaaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\r\ndddddddddd\x1b[2;5H"); };
    struct Case {
        std::string_view seq;
        std::vector<std::string> rows;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"\x1b[K", {"aaaaaaaaaa", "bbbb", "cccccccccc", "dddddddddd"}},
             {"\x1b[1K", {"aaaaaaaaaa", "     bbbbb", "cccccccccc", "dddddddddd"}},
             {"\x1b[2K", {"aaaaaaaaaa", "", "cccccccccc", "dddddddddd"}},
             {"\x1b[J", {"aaaaaaaaaa", "bbbb", "", ""}},
             {"\x1b[1J", {"", "     bbbbb", "cccccccccc", "dddddddddd"}},
             {"\x1b[2J", {"", "", "", ""}},
             {"\x1b[3X", {"aaaaaaaaaa", "bbbb   bbb", "cccccccccc", "dddddddddd"}},
             {"\x1b[2P", {"aaaaaaaaaa", "bbbbbbbb", "cccccccccc", "dddddddddd"}},
             {"\x1b[3@", {"aaaaaaaaaa", "bbbb   bbb", "cccccccccc", "dddddddddd"}},
             {"\x1b[L", {"aaaaaaaaaa", "", "bbbbbbbbbb", "cccccccccc"}},
             {"\x1b[2M", {"aaaaaaaaaa", "dddddddddd", "", ""}},
             {"\x1b[S", {"bbbbbbbbbb", "cccccccccc", "dddddddddd", ""}},
             {"\x1b[2T", {"", "", "aaaaaaaaaa", "bbbbbbbbbb"}},
             {"x\x1b[3b", {"aaaaaaaaaa", "bbbbxxxxbb", "cccccccccc", "dddddddddd"}},
             {"\x1b[4hXY\x1b[4l", {"aaaaaaaaaa", "bbbbXYbbbb", "cccccccccc", "dddddddddd"}},
         }) {
        fill();
        f.feed(c.seq);
        EXPECT_EQ(screen(g), c.rows) << ::testing::PrintToString(std::string(c.seq));
    }
    // Erasing in a colour paints the erased cells with it (xterm's background colour erase).
    fill();
    f.feed("\x1b[44m\x1b[K\x1b[m");
    ASSERT_EQ(g.scrollback()[g.top_row() + 1].cells.size(), 10u);
    EXPECT_EQ(g.scrollback()[g.top_row() + 1].cells[9], Cell::blank(Color::ansi16(4)));
    // ED 3 drops the scrollback above the screen and leaves the screen.
    f.feed("\x1b[3J");
    EXPECT_EQ(g.top_row(), 0u);
    EXPECT_EQ(row_text(g, 0), "aaaaaaaaaa");
}

TEST(TerminalCsi, ScrollRegionScrollsOnlyItsRows) {
    Fixture f;
    Grid& g = f.grid();
    g.resize(5, 10);
    f.feed("head\r\n1\r\n2\r\n3\r\nfoot\x1b[2;4r");
    EXPECT_EQ(g.cursor_screen_row(), 0u);  // DECSTBM homes the cursor
    f.feed("\x1b[4;1H\nnew");
    EXPECT_EQ(screen(g), (std::vector<std::string>{"head", "2", "3", "new", "foot"}));
    // A reverse index at the region's top scrolls it down.
    f.feed("\x1b[2;1H\x1bMtop");
    EXPECT_EQ(screen(g), (std::vector<std::string>{"head", "top", "2", "3", "foot"}));
    // Origin mode: addresses count from the region's top and stay in it.
    f.feed("\x1b[?6h\x1b[1;1Ho\x1b[9;1Hb\x1b[?6l");
    EXPECT_EQ(screen(g), (std::vector<std::string>{"head", "oop", "2", "b", "foot"}));
    // A region starting at the screen's top sends what leaves it to the scrollback.
    f.feed("\x1b[1;3r\x1b[3;1H\n\n");
    EXPECT_EQ(testing::scrollback_texts(g).front(), "head");
    EXPECT_EQ(screen(g), (std::vector<std::string>{"2", "", "", "b", "foot"}));
}

TEST(TerminalModes, AlternateScreenIsAFixedGridOfItsOwn) {
    Fixture f;
    Grid& g = f.grid();
    g.resize(4, 10);
    f.feed("$ ls\r\none two\r\n$ vim");
    f.feed("\x1b[?1049h\x1b[H\x1b[2Jvim\r\n~\r\n~\r\n~\r\n~\r\n~");
    EXPECT_TRUE(g.alt_screen_active());
    EXPECT_EQ(screen(g), (std::vector<std::string>{"~", "~", "~", "~"}));
    EXPECT_EQ(g.scrollback().size(), 3u);  // no scrollback: the screen's rows alone
    f.feed("\x1b[?1049l");
    EXPECT_FALSE(g.alt_screen_active());
    EXPECT_EQ(screen(g), (std::vector<std::string>{"$ ls", "one two", "$ vim"}));
    EXPECT_EQ(g.cursor_screen_row(), 2u);
    EXPECT_EQ(g.cursor_col(), 5u);
    // 1047 switches without saving the cursor; 1048 saves and restores it alone.
    f.feed("\x1b[?1048h\x1b[1;1H\x1b[?1048l");
    EXPECT_EQ(g.cursor_col(), 5u);
    f.feed("\x1b[?1047hx\x1b[?1047l");
    EXPECT_EQ(screen(g), (std::vector<std::string>{"$ ls", "one two", "$ vim"}));
    // A resize on the alternate screen cuts it; the primary screen comes back at the new width.
    f.feed("\x1b[?1049h" + std::string(10, 'z'));
    g.resize(3, 5);
    EXPECT_EQ(screen(g), (std::vector<std::string>{"", "", "zzzzz"}));
    f.feed("\x1b[?1049l");
    EXPECT_EQ(screen(g), (std::vector<std::string>{"one t", "wo", "$ vim"}));
}

TEST(TerminalModes, CursorKeypadWrapAndVisibility) {
    Fixture f;
    Grid& g = f.grid();
    f.feed("\x1b[?25l");
    EXPECT_FALSE(g.cursor_visible());
    f.feed("\x1b[?25h\x1b[25l");  // no "?": another mode
    EXPECT_TRUE(g.cursor_visible());
    f.feed("\x1b[?1;25h");
    EXPECT_TRUE(g.application_cursor());
    f.feed("\x1b[?1l\x1b=");
    EXPECT_FALSE(g.application_cursor());
    EXPECT_TRUE(g.application_keypad());
    f.feed("\x1b>");
    EXPECT_FALSE(g.application_keypad());
    f.feed("\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b[?1004h");  // reports the pane does not make
    EXPECT_TRUE(g.current().empty());
    g.resize(24, 5);
    f.feed("\x1b[?7labcdefg\x1b[?7h");
    EXPECT_EQ(g.current_line(), "abcdg");
    EXPECT_TRUE(g.scrollback().empty());
}

TEST(TerminalModes, SaveRestoreAndResets) {
    Fixture f;
    Grid& g = f.grid();
    f.feed("\x1b[3;4H\x1b[1;31m\x1b" "7\x1b[m\x1b[H\x1b" "8x");
    EXPECT_EQ(row_text(g, 2), "   x");
    EXPECT_TRUE(g.current().back().bold);
    f.feed("\x1b[5;5H\x1b[s\x1b[H\x1b[uy");
    EXPECT_EQ(row_text(g, 4), "    y");
    // DECSTR: modes and pen back, the screen stays.
    f.feed("\x1b[4h\x1b[?25l\x1b[1m\x1b[!p");
    EXPECT_FALSE(g.insert_mode());
    EXPECT_TRUE(g.cursor_visible());
    EXPECT_EQ(g.pen(), Pen{});
    EXPECT_EQ(row_text(g, 4), "    y");
    // RIS: a blank screen, the cursor home, the line-drawing set gone.
    f.feed("\x1b(0q\x1b" "c");
    EXPECT_EQ(screen(g), std::vector<std::string>(g.scrollback().size() + 1 - g.top_row(), ""));
    EXPECT_EQ(g.cursor_screen_row(), 0u);
    f.feed("q\x1b(0qx\x1b(Bq");
    EXPECT_EQ(row_text(g, 0), "q\u2500\u2502q");
}

TEST(TerminalReplies, StatusAndAttributesAsXtermAnswers) {
    Fixture f;
    f.grid().resize(24, 80);
    EXPECT_EQ(f.feed("\x1b[5n").reply, "\x1b[0n");
    EXPECT_EQ(f.feed("\x1b[3;7H\x1b[6n").reply, "\x1b[3;7R");
    EXPECT_EQ(f.feed("\x1b[?6n").reply, "\x1b[?3;7R");
    EXPECT_EQ(f.feed("\x1b[c").reply, "\x1b[?1;2c");
    EXPECT_EQ(f.feed("\x1b[0c\x1b[6n").reply, "\x1b[?1;2c\x1b[3;7R");
    EXPECT_EQ(f.feed("\x1b[>c\x1b[1c").reply, "");  // secondary attributes: not answered
    // Origin mode reports from the region's top; at the margin the column is the last one.
    EXPECT_EQ(f.feed("\x1b[5;10r\x1b[?6h\x1b[2;80Hx\x1b[6n\x1b[?6l\x1b[r").reply, "\x1b[2;80R");
    // A flood of requests is answered up to the bound.
    std::string flood;
    for (int i = 0; i < 2000; ++i) flood += "\x1b[c";
    EXPECT_LE(f.feed(flood).reply.size(), Sink::kMaxReply);
}

TEST(TerminalParser, EscapeAndStringSequences) {
    Fixture f;
    f.feed("a\x1bPq#0;2;0;0;0\nxyz\x1b\\b");  // DCS with a line feed inside
    EXPECT_EQ(cells_text(f.grid().current()), "ab");
    EXPECT_TRUE(f.grid().scrollback().empty());
    f.feed("\x1b_apc\x07still\x1b\\c\x1b^pm\x18" "d");
    EXPECT_EQ(cells_text(f.grid().current()), "abcd");
    // C0 controls inside a CSI sequence still act.
    f.feed("\x1b[1\n;31m");
    EXPECT_EQ(f.grid().scrollback().size(), 1u);
    EXPECT_EQ(f.grid().pen().fg, Color::ansi16(1));
}

// What bash's line editor writes when the window size changes under its prompt: back to the
// start of the prompt's rows, erase them, the prompt again (bytes recorded from bash 5.2).
TEST(TerminalResize, ShellRedrawReplacesThePrompt) {
    constexpr std::string_view kOneRow = "\r\x1b[K\rroot@vm:~# ";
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
        {"\x1b[>4;2m", Pen{}},  // a key modifier setting, not a rendition
        {"\x1b[21m", pen([](Pen& p) { p.underline = true; })},
        {"\x1b[97;104m", pen([](Pen& p) { p.fg = Color::ansi16(15); p.bg = Color::ansi16(12); })},
        {"\x1b[90;40m", pen([](Pen& p) { p.fg = Color::ansi16(8); p.bg = Color::ansi16(0); })},
        {"\x1b[1;2;3;4;7m", pen([](Pen& p) { p.bold = p.dim = p.italic = p.underline = p.reverse = true; })},
        {"\x1b[1;2;3;4;7;22;23;24;27m", Pen{}},
        {"\x1b[5;6;8;9;53;1m", pen([](Pen& p) { p.bold = true; })},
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
    // Values saturate at 65535: CSI 99999 G goes to the last column.
    f.grid().resize(24, 70000);
    f.feed("\x1b[99999G");
    EXPECT_EQ(f.grid().cursor_col(), 65534u);
    // A private marker after parameters makes the sequence ignored.
    f.feed("\x1b[0m\x1b[1?m");
    EXPECT_FALSE(f.grid().pen().bold);
    // With intermediate bytes it is another sequence than a rendition.
    f.feed("\x1b[1 !\"m");
    EXPECT_FALSE(f.grid().pen().bold);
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

// The parser's fast paths (ASCII runs, CSI parameters, whole UTF-8 characters) must give the
// same grid as feeding one byte at a time.
TEST(TerminalParser, ChunkingDoesNotChangeTheResult) {
    std::string input = read_file("streams/less_no_init@80x24.vt") + read_file("streams/vim_edit@80x24.vt");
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
