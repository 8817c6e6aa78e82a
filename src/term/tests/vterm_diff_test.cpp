// The terminal against libvterm on what real programs wrote (tests/data/streams, recorded on a
// pseudo-terminal by record_streams.py): both are fed the same bytes, and at points all through
// each stream every visible cell's text and colours and the cursor must agree.

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "term/terminal.hpp"

namespace velkor::term {
namespace {

// A colour as it shows: the terminal's default foreground or background, a palette index (the
// 16 colours are the first 16 of the 256) or RGB.
struct Shown {
    // The two defaults are separate kinds so that a reversed cell in default colours, whose pair
    // is swapped, does not compare equal to a plain one.
    enum class Kind { default_fg, default_bg, index, rgb } kind = Kind::default_fg;
    std::uint32_t value = 0;
    bool operator==(const Shown&) const = default;
};

struct ShownCell {
    std::u32string text;  // empty for a blank cell
    Shown fg;             // compared only where there is text
    Shown bg;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    // A blank cell shows only its background, so two blanks on the same background match even if
    // one is bold or has another foreground.
    bool operator==(const ShownCell& o) const {
        if (text != o.text || !(bg == o.bg)) return false;
        if (text.empty()) return true;
        return fg == o.fg && bold == o.bold && italic == o.italic && underline == o.underline;
    }
};

struct ShownScreen {
    int rows = 0;
    int cols = 0;
    std::vector<ShownCell> cells;  // row by row
    int cursor_row = 0;
    int cursor_col = 0;
    bool cursor_visible = true;
    const ShownCell& at(int r, int c) const { return cells[static_cast<std::size_t>(r * cols + c)]; }
};

// The colours follow the text as foreground/background, with fg and bg standing for the defaults:
// a reversed A in default colours reads 'A' bg/fg.
std::string describe(const ShownCell& c) {
    std::string out = "'";
    for (char32_t ch : c.text) append_utf8(out, ch);
    out += "'";
    const auto colour = [](const Shown& s) {
        switch (s.kind) {
            case Shown::Kind::default_fg: return std::string("fg");
            case Shown::Kind::default_bg: return std::string("bg");
            case Shown::Kind::index: return std::to_string(s.value);
            case Shown::Kind::rgb: return "#" + std::to_string(s.value);
        }
        return std::string();
    };
    out += " " + colour(c.fg) + "/" + colour(c.bg);
    if (c.bold) out += " bold";
    if (c.italic) out += " italic";
    if (c.underline) out += " underline";
    return out;
}

Shown shown(const Color& c, Shown::Kind default_kind) {
    switch (c.tag) {
        case Color::Tag::Default: return {default_kind, 0};
        // Both palette forms become a plain index, so colour 1 compares equal whichever way it was
        // stored.
        case Color::Tag::Ansi16:
        case Color::Tag::Ansi256: return {Shown::Kind::index, c.index()};
        case Color::Tag::Rgb:
            return {Shown::Kind::rgb, static_cast<std::uint32_t>(c.red() << 16 | c.green() << 8 | c.blue())};
    }
    return {};
}

Shown shown(const VTermColor& c, bool foreground) {
    // libvterm marks a default colour with a flag on a colour that also holds an index or RGB
    // value, so this test has to come first or defaults would be reported as concrete colours.
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c))
        return {foreground ? Shown::Kind::default_fg : Shown::Kind::default_bg, 0};
    if (VTERM_COLOR_IS_INDEXED(&c)) return {Shown::Kind::index, c.indexed.idx};
    return {Shown::Kind::rgb, static_cast<std::uint32_t>(c.rgb.red << 16 | c.rgb.green << 8 | c.rgb.blue)};
}

// A cell as it shows, from its character, colours and reverse flag.
ShownCell make_cell(std::u32string text, Shown fg, Shown bg, bool reverse, bool bold, bool italic, bool underline) {
    // A printed space and an erased cell look the same, so both become empty text.
    if (text == U" ") text.clear();
    // The swap puts the colour painted behind the character into bg, the one colour still compared
    // for a blank cell.
    if (reverse) std::swap(fg, bg);
    return {std::move(text), fg, bg, bold, italic, underline};
}

ShownScreen our_screen(const Grid& g, int rows, int cols) {
    ShownScreen s{rows, cols, std::vector<ShownCell>(static_cast<std::size_t>(rows * cols)), 0, 0, g.cursor_visible()};
    std::vector<const std::vector<Cell>*> log;
    for (const Line& line : g.scrollback()) log.push_back(&line.cells);
    log.push_back(&g.current());
    // The screen is the last `rows` lines of the log, which ends with the current line: 100 lines
    // on a 24-row screen start at 76, and a log shorter than the screen starts at 0.
    const std::size_t top = log.size() > static_cast<std::size_t>(rows) ? log.size() - static_cast<std::size_t>(rows) : 0;
    // The explicit fill is needed because a default ShownCell has default_fg as its background.
    // Rows past the end of the log and columns past the end of a short line keep this blank.
    const ShownCell blank = make_cell({}, {Shown::Kind::default_fg, 0}, {Shown::Kind::default_bg, 0}, false, false,
                                      false, false);
    std::fill(s.cells.begin(), s.cells.end(), blank);
    for (int r = 0; r < rows && top + static_cast<std::size_t>(r) < log.size(); ++r) {
        const std::vector<Cell>& cells = *log[top + static_cast<std::size_t>(r)];
        for (int c = 0; c < cols && static_cast<std::size_t>(c) < cells.size(); ++c) {
            const Cell& cell = cells[static_cast<std::size_t>(c)];
            std::u32string text;
            // A second half shows nothing of its own; an erased cell holds no character.
            if (cell.width != 0 && cell.ch != 0) text = std::u32string(1, cell.ch);
            // The second half takes the colours of the cell before it, already filled since
            // columns go left to right. A half with no wide cell before it falls through and is
            // made from its own colours.
            if (cell.width == 0 && c > 0 && cells[static_cast<std::size_t>(c - 1)].width == 2) {
                s.cells[static_cast<std::size_t>(r * cols + c)] = s.at(r, c - 1);
                s.cells[static_cast<std::size_t>(r * cols + c)].text.clear();
                continue;
            }
            s.cells[static_cast<std::size_t>(r * cols + c)] =
                make_cell(std::move(text), shown(cell.fg, Shown::Kind::default_fg), shown(cell.bg, Shown::Kind::default_bg),
                          cell.reverse, cell.bold, cell.italic, cell.underline);
        }
    }
    // The cursor's row counts from the start of the log, so the first visible line is subtracted:
    // row 90 with top 76 is screen row 14.
    s.cursor_row = static_cast<int>(g.cursor_row() - top);
    // A column beyond the last is held to the last one, here and in shown_screen, so that a cursor
    // past the right edge compares equal.
    s.cursor_col = static_cast<int>(std::min<std::uint64_t>(g.cursor_col(), static_cast<std::uint64_t>(cols - 1)));
    return s;
}

// Owns one libvterm instance; the screen obtained from it belongs to vt and is freed with it.
struct Vterm {
    VTerm* vt;
    VTermScreen* screen;
    std::string replies;
    Vterm(int rows, int cols) : vt(vterm_new(rows, cols)) {
        vterm_set_utf8(vt, 1);
        screen = vterm_obtain_screen(vt);
        // libvterm ignores switches to the alternate screen unless this is enabled, and
        // full-screen programs draw there.
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
        vterm_output_set_callback(
            vt, [](const char* s, std::size_t len, void* user) { static_cast<Vterm*>(user)->replies.append(s, len); },
            this);
    }
    ~Vterm() { vterm_free(vt); }
    // A copy would free the same VTerm twice, and the output callback would still point at the
    // first object.
    Vterm(const Vterm&) = delete;
    Vterm& operator=(const Vterm&) = delete;

    ShownScreen shown_screen(int rows, int cols) const {
        ShownScreen s{rows, cols, std::vector<ShownCell>(static_cast<std::size_t>(rows * cols)), 0, 0, true};
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                VTermScreenCell cell;
                vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
                std::u32string text;
                // libvterm puts 0xFFFFFFFF in the column after a wide character. Only the first
                // code point is taken, without combining marks, because our_screen also takes one
                // character per cell.
                if (cell.chars[0] != 0 && cell.chars[0] != 0xFFFFFFFF) text = std::u32string(1, cell.chars[0]);
                s.cells[static_cast<std::size_t>(r * cols + c)] =
                    make_cell(std::move(text), shown(cell.fg, true), shown(cell.bg, false), cell.attrs.reverse,
                              cell.attrs.bold, cell.attrs.italic, cell.attrs.underline != 0);
                // The second column gets the wide character's colours and no text, as in
                // our_screen, and is then skipped.
                if (cell.width == 2 && c + 1 < cols) {
                    s.cells[static_cast<std::size_t>(r * cols + c + 1)] = s.cells[static_cast<std::size_t>(r * cols + c)];
                    s.cells[static_cast<std::size_t>(r * cols + c + 1)].text.clear();
                    ++c;
                }
            }
        }
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        s.cursor_row = pos.row;
        s.cursor_col = std::min(pos.col, cols - 1);
        return s;
    }
};

struct Stream {
    std::string name;
    int rows = 0;
    int cols = 0;
    std::string bytes;
};

std::vector<Stream> recorded_streams() {
    std::vector<Stream> out;
    const std::filesystem::path dir = std::filesystem::path(VELKOR_TEST_DATA_DIR) / "streams";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".vt") continue;
        Stream s;
        s.name = entry.path().stem().string();
        // File stems end in @COLSxROWS: "edit@80x24" gives 80 columns and 24 rows. The search for
        // x starts at the @, so the part before it may contain one. std::stoi throws where no
        // number stands.
        const auto at = s.name.find('@');
        const auto x = s.name.find('x', at);
        s.cols = std::stoi(s.name.substr(at + 1, x - at - 1));
        s.rows = std::stoi(s.name.substr(x + 1));
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        s.bytes = ss.str();
        out.push_back(std::move(s));
    }
    // Directory order is unspecified; sorting by name keeps the order of the run stable.
    std::sort(out.begin(), out.end(), [](const Stream& a, const Stream& b) { return a.name < b.name; });
    return out;
}

// The differing cells of two screens, described (at most `limit` of them).
std::vector<std::string> differences(const ShownScreen& ours, const ShownScreen& theirs, std::size_t limit,
                                     std::size_t& count) {
    std::vector<std::string> out;
    count = 0;
    for (int r = 0; r < ours.rows; ++r) {
        for (int c = 0; c < ours.cols; ++c) {
            if (ours.at(r, c) == theirs.at(r, c)) continue;
            // The count goes on past the limit, so the caller learns the full total while only the
            // first `limit` cells are described.
            if (count++ < limit)
                out.push_back("row " + std::to_string(r) + " col " + std::to_string(c) + ": ours " +
                              describe(ours.at(r, c)) + ", libvterm " + describe(theirs.at(r, c)));
        }
    }
    if (ours.cursor_row != theirs.cursor_row || ours.cursor_col != theirs.cursor_col) {
        // The cursor counts as one more difference and is described even when the limit is used
        // up, so the result can hold limit + 1 lines.
        ++count;
        out.push_back("cursor: ours " + std::to_string(ours.cursor_row) + "," + std::to_string(ours.cursor_col) +
                      ", libvterm " + std::to_string(theirs.cursor_row) + "," + std::to_string(theirs.cursor_col));
    }
    return out;
}

// Every 1024 bytes and at the end of each stream, the screens must be the same.
TEST(TerminalAgainstLibvterm, RecordedProgramsDrawTheSameScreens) {
    const std::vector<Stream> streams = recorded_streams();
    // Without this, a directory with no .vt files would let the test pass with nothing compared.
    ASSERT_FALSE(streams.empty());
    constexpr std::size_t kStep = 1024;
    for (const Stream& s : streams) {
        Terminal ours(nullptr);
        ours.grid().resize(static_cast<std::uint64_t>(s.rows), static_cast<std::uint64_t>(s.cols));
        Vterm theirs(s.rows, s.cols);
        std::size_t worst = 0;
        std::vector<std::string> first;
        std::size_t first_at = 0;
        for (std::size_t at = 0; at < s.bytes.size();) {
            // The last step takes what is left: a stream of 2500 bytes is compared after 1024,
            // 2048 and 2500 bytes.
            const std::size_t n = std::min(kStep, s.bytes.size() - at);
            (void)ours.feed(std::string_view(s.bytes).substr(at, n));
            vterm_input_write(theirs.vt, s.bytes.data() + at, n);
            at += n;
            std::size_t count = 0;
            auto diff = differences(our_screen(ours.grid(), s.rows, s.cols), theirs.shown_screen(s.rows, s.cols), 8,
                                    count);
            // Only the earliest mismatch is kept, since later ones may just follow from it. `at`
            // has already moved on, so first_at is the number of bytes fed so far.
            if (count > 0 && first.empty()) {
                first = std::move(diff);
                first_at = at;
            }
            worst = std::max(worst, count);
        }
        std::string report;
        for (const std::string& line : first) report += "\n  " + line;
        EXPECT_EQ(worst, 0u) << s.name << ": at most " << worst << " differing cells; first after byte " << first_at
                             << ":" << report;
    }
}

// Every log line, its wrapped flag and the cursor: the whole state a chunk boundary could change.
std::string grid_state(const Grid& g) {
    std::string out;
    const auto line = [&](const std::vector<Cell>& cells, bool wrapped) {
        for (const Cell& c : cells) {
            append_utf8(out, c.ch == 0 ? U'.' : c.ch);
            out += std::to_string(c.width) + c.fg.to_string() + c.bg.to_string() + (c.bold ? "b" : "") +
                   (c.reverse ? "r" : "") + (c.underline ? "u" : "");
        }
        out += wrapped ? "+\n" : "\n";
    };
    for (const Line& l : g.scrollback()) line(l.cells, l.wrapped);
    line(g.current(), false);
    // Grids with equal cells can still treat the next byte differently, so the waiting wrap and
    // the modes belong to the state.
    out += std::to_string(g.cursor_row()) + "," + std::to_string(g.cursor_col()) + (g.pending_wrap() ? "w" : "") +
           (g.alt_screen_active() ? "alt" : "") + (g.application_cursor() ? "ckm" : "");
    return out;
}

// Sequences and characters cut at any place by the chunks of a feed give the same screen.
TEST(TerminalAgainstLibvterm, ChunkSizesDoNotChangeTheScreen) {
    for (const Stream& s : recorded_streams()) {
        std::string whole;
        // Single bytes come first and give the reference, since they cut sequences and multi-byte
        // characters at every possible place; the larger chunks must then match it.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            Terminal t(nullptr);
            t.grid().resize(static_cast<std::uint64_t>(s.rows), static_cast<std::uint64_t>(s.cols));
            std::string replies;
            for (std::size_t at = 0; at < s.bytes.size(); at += chunk)
                replies += t.feed(std::string_view(s.bytes).substr(at, chunk))->reply;
            // Replies are joined over the whole stream, so how they were spread over the feeds
            // does not matter. The separator also keeps the state from being empty, which the test
            // for the first run relies on.
            const std::string state = grid_state(t.grid()) + "|" + replies;
            if (whole.empty()) {
                whole = state;
            } else {
                EXPECT_EQ(state, whole) << s.name << " in chunks of " << chunk;
            }
        }
    }
}

}  // namespace
}  // namespace velkor::term
