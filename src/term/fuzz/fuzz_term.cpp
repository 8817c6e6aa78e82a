// Feeds random bytes, split into random chunks and mixed with random resizes and screen
// switches, through the parser and the escape handling, and checks the grid after every step.
// A second grid fed the same bytes one byte at a time, with ASCII and text runs printed
// character by character (none of the fast paths), must come out identical.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "term/sink.hpp"
#include "term/utf8_decode.hpp"
#include "term/vt_parser.hpp"

namespace {

using velkor::term::Cell;
using velkor::term::CsiParams;
using velkor::term::Grid;
using velkor::term::Line;
using velkor::term::OscParams;
using velkor::term::Sink;
using velkor::term::VtParser;

// Forwards every callback, printing ASCII and text runs character by character.
struct SlowSink {
    Sink inner;
    void print(char32_t ch) { inner.print(ch); }
    void print_ascii(const unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) inner.print(bytes[i]);
    }
    const unsigned char* print_text(const unsigned char* p, const unsigned char* end) {
        char32_t ch = 0;
        while (p < end) {
            const std::size_t n = velkor::term::detail::decode_utf8_whole(p, end, ch);
            if (n == 0) break;
            inner.print(ch);
            p += n;
        }
        return p;
    }
    void execute(unsigned char b) { inner.execute(b); }
    void csi_dispatch(const CsiParams& p, std::span<const unsigned char> i, bool ignore, unsigned char f) {
        inner.csi_dispatch(p, i, ignore, f);
    }
    void osc_dispatch(const OscParams& p, bool bell) { inner.osc_dispatch(p, bell); }
    void esc_dispatch(std::span<const unsigned char> i, unsigned char f) { inner.esc_dispatch(i, f); }
};

// Names the failed check's line before aborting, so a crash report says which invariant broke.
void check(bool ok, unsigned line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "term fuzz: the check at line %u of fuzz_term.cpp failed\n", line);
    std::abort();
}

void check_cells(const std::vector<Cell>& cells) {
    for (const Cell& c : cells) {
        check(c.width <= 2);
        check(c.ch <= 0x10FFFF);
    }
}

void check_grid(const Grid& g, bool over_limit_allowed) {
    // The ring holds the scrollback and the screen's rows above the current line.
    check(over_limit_allowed || g.scrollback().size() <= g.scrollback_limit() + g.rows() - 1);
    check(g.cursor_row() <= g.scrollback().size());
    check(g.cursor_row() >= g.top_row());
    check(g.cursor_col() < g.cols());
    check(g.scroll_top() < g.scroll_bottom() || g.rows() == 1);
    check(g.scroll_bottom() < g.rows());
    check(!g.alt_screen_active() || g.scrollback().size() + 1 == g.rows());
    std::uint64_t previous = 0;
    bool first = true;
    for (const Line& line : g.scrollback()) {
        check(line.generation < g.next_generation());
        check(first || line.generation > previous);
        previous = line.generation;
        first = false;
        check_cells(line.cells);
    }
    check_cells(g.current());
    if (!g.scrollback().empty() && g.scrollback().back().generation + 1 == g.next_generation()) {
        check(g.line_by_generation(g.scrollback().back().generation) == &g.scrollback().back());
    }
    check(g.line_by_generation(g.next_generation()) == nullptr);
    check(g.cols() == 0 ? g.tab_stops().empty() : g.tab_stops().size() >= g.cols());
}

bool same_grid(const Grid& a, const Grid& b) {
    if (a.scrollback().size() != b.scrollback().size() || a.current() != b.current() || a.cursor_col() != b.cursor_col() ||
        a.cursor_row() != b.cursor_row() || a.pending_wrap() != b.pending_wrap() || a.next_generation() != b.next_generation() ||
        a.alt_screen_active() != b.alt_screen_active() || a.scroll_top() != b.scroll_top() ||
        a.scroll_bottom() != b.scroll_bottom() || a.application_keypad() != b.application_keypad() ||
        !(a.pen() == b.pen()) || a.cursor_visible() != b.cursor_visible() || a.application_cursor() != b.application_cursor()) {
        return false;
    }
    for (std::size_t i = 0; i < a.scrollback().size(); ++i) {
        const Line& x = a.scrollback()[i];
        const Line& y = b.scrollback()[i];
        if (x.cells != y.cells || x.wrapped != y.wrapped || x.generation != y.generation) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VtParser fast_parser;
    VtParser slow_parser;
    Sink fast(Grid(80, 64));
    SlowSink slow{Sink(Grid(80, 64))};
    bool over_limit_allowed = false;

    std::size_t at = 0;
    std::size_t steps = 0;
    while (at < size) {
        const std::uint8_t op = data[at++];
        if (op < 0xF0) {
            // Feed a chunk of up to 240 bytes.
            const std::size_t n = std::min<std::size_t>(size - at, static_cast<std::size_t>(op) + 1);
            const std::span<const unsigned char> chunk(data + at, n);
            at += n;
            fast_parser.advance(fast, chunk);
            // One byte at a time: the parser's multi-byte fast paths never apply. The byte-wise
            // run also tells when the ring may exceed its bound: leaving the alternate screen
            // brings back the parked lines as they were, and only a line committed on the
            // primary screen evicts the excess (one committed on the alternate screen leaves the
            // parked lines alone).
            Grid& g = slow.inner.grid();
            for (std::size_t k = 0; k < n; ++k) {
                const bool was_alt = g.alt_screen_active();
                const std::uint64_t generation = g.next_generation();
                slow_parser.advance(slow, chunk.subspan(k, 1));
                if (was_alt && !g.alt_screen_active()) over_limit_allowed = true;
                else if (!was_alt && !g.alt_screen_active() && g.next_generation() != generation) over_limit_allowed = false;
            }
        } else if (op < 0xF8) {
            if (size - at < 2) break;
            const std::uint64_t rows = data[at] % 64;
            const std::uint64_t cols = 1 + data[at + 1] % 200;
            at += 2;
            // A narrower or shorter screen can leave more lines than the ring's bound until the
            // next commit evicts them.
            if (cols < fast.grid().cols() || std::max<std::uint64_t>(rows, 1) < fast.grid().rows()) over_limit_allowed = true;
            fast.grid().resize(rows, cols);
            slow.inner.grid().resize(rows, cols);
        } else {
            for (Grid* g : {&fast.grid(), &slow.inner.grid()}) {
                switch (op) {
                    case 0xF8: g->enter_alt_screen(); break;
                    case 0xF9: g->exit_alt_screen(); break;
                    case 0xFA: g->tab_forward(1); break;
                    case 0xFB: g->set_tab_stop(); break;
                    case 0xFC: g->clear_tab_stop(3); break;
                    case 0xFD: g->erase_in_line(1); break;
                    case 0xFE: (void)g->current_line(); break;
                    default: g->newline(); break;
                }
            }
            // Leaving the alternate screen brings back the parked lines as they were.
            if (op == 0xF9) over_limit_allowed = true;
            if (op == 0xFF) over_limit_allowed = false;
        }
        // Cheap checks after every step, the whole grid every few steps and at the end.
        check(fast.grid().cursor_row() <= fast.grid().scrollback().size());
        check(fast.pending_reply() == slow.inner.pending_reply());
        check(fast.grid().next_generation() == slow.inner.grid().next_generation());
        check(fast.grid().current().size() == slow.inner.grid().current().size());
        check(fast.pending_title() == slow.inner.pending_title());
        check(fast.pending_cwd() == slow.inner.pending_cwd());
        if (++steps % 16 == 0) {
            check_grid(fast.grid(), over_limit_allowed);
            check(same_grid(fast.grid(), slow.inner.grid()));
        }
    }
    check_grid(fast.grid(), over_limit_allowed);
    check(same_grid(fast.grid(), slow.inner.grid()));
    return 0;
}
