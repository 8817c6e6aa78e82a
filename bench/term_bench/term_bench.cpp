// Throughput of the terminal core against libvterm on six vtebench-style workloads, each
// 20 MB generated here with a fixed seed, at 80x24 and 200x50. Prints, per workload and size,
//   term_feed <workload>@<cols>x<rows> ratio=<our time / libvterm time> ours=<MB/s> libvterm=<MB/s>
// Both sides get the same bytes in chunks of 16 KiB, as the terminal handle feeds them. The last
// line is the throughput of our slowest workload: term_feed_min_mbps=<MB/s>.
//
// For quick iteration: `term_bench <name-part> [--ours]` runs only the workloads whose label
// (<workload>@<cols>x<rows>) contains <name-part>, and with --ours leaves libvterm out (ratio then
// printed as 0).

#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "term/terminal.hpp"

namespace {

constexpr std::size_t kWorkloadBytes = 20u * 1024 * 1024;
constexpr std::size_t kChunk = 16 * 1024;
constexpr int kRepeats = 3;

void append_utf8(std::string& out, char32_t c) { velkor::term::append_utf8(out, c); }

std::string random_text(std::mt19937& rng, std::size_t n) {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;-_+=*/()[]{}<>!?#$%&@";
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s.push_back(kChars[rng() % kChars.size()]);
    return s;
}

// Alternate screen on, then cursor jumps to random cells, each followed by random text and now
// and then a colour change.
std::string alt_screen_random_write(int rows, int cols) {
    std::mt19937 rng(1);
    std::string out = "\x1b[?1049h";
    while (out.size() < kWorkloadBytes) {
        const int r = 1 + static_cast<int>(rng() % rows);
        const int c = 1 + static_cast<int>(rng() % cols);
        out += "\x1b[" + std::to_string(r) + ";" + std::to_string(c) + "H";
        if (rng() % 4 == 0) out += "\x1b[3" + std::to_string(rng() % 8) + "m";
        out += random_text(rng, 1 + rng() % static_cast<unsigned>(cols - c + 1));
    }
    out += "\x1b[?1049l";
    return out;
}

// Short lines, as `yes` writes them through a pseudo-terminal (which turns each line feed into
// carriage return and line feed).
std::string scrolling(int, int) {
    std::string out;
    out.reserve(kWorkloadBytes);
    while (out.size() < kWorkloadBytes) out += "y\r\n";
    return out;
}

// A full-screen program repainting the alternate screen, as an editor or htop does: every row
// addressed, drawn in a few colours to the last column and its rest erased, then the cursor put
// back.
std::string alt_screen_repaint(int rows, int cols) {
    std::mt19937 rng(4);
    std::string out = "\x1b[?1049h\x1b[H\x1b[2J";
    while (out.size() < kWorkloadBytes) {
        for (int r = 1; r <= rows; ++r) {
            out += "\x1b[" + std::to_string(r) + ";1H";
            int col = 0;
            while (col < cols) {
                const int n = std::min(cols - col, 1 + static_cast<int>(rng() % 24));
                out += "\x1b[3" + std::to_string(rng() % 8) + ";4" + std::to_string(rng() % 8) + "m";
                out += random_text(rng, static_cast<std::size_t>(n));
                col += n;
            }
            out += "\x1b[m\x1b[K";
        }
        out += "\x1b[" + std::to_string(rows) + ";1H";
    }
    out += "\x1b[?1049l";
    return out;
}

// Lines scrolling inside a scroll region that leaves the first and last rows alone, as a pager
// or an editor scrolls its text under a fixed header and status line, now and then back by a
// reverse index at the region's top.
std::string scroll_region(int rows, int cols) {
    std::mt19937 rng(5);
    std::string out = "\x1b[2;" + std::to_string(rows - 1) + "r\x1b[" + std::to_string(rows - 1) + ";1H";
    while (out.size() < kWorkloadBytes) {
        out += random_text(rng, 1 + rng() % static_cast<unsigned>(cols - 1));
        out += "\r\n";
        if (rng() % 16 == 0) out += "\x1b[2;1H\x1bM\x1b[" + std::to_string(rows - 1) + ";1H";
    }
    out += "\x1b[r";
    return out;
}

// Every line filled to the last column.
std::string scrolling_filled_lines(int, int cols) {
    std::mt19937 rng(2);
    std::string out;
    out.reserve(kWorkloadBytes + static_cast<std::size_t>(cols) + 2);
    while (out.size() < kWorkloadBytes) {
        out += random_text(rng, static_cast<std::size_t>(cols));
        out += "\r\n";
    }
    return out;
}

// Random characters from several scripts (narrow, wide, combining), written at random cells.
std::string unicode_random_write(int rows, int cols) {
    std::mt19937 rng(3);
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kRanges[] = {
        {0x00A1, 0x024F},   // Latin
        {0x0370, 0x03FF},   // Greek
        {0x0400, 0x04FF},   // Cyrillic
        {0x0300, 0x036F},   // combining marks
        {0x2500, 0x257F},   // box drawing
        {0x3041, 0x3096},   // Hiragana
        {0x4E00, 0x9FFF},   // CJK
        {0xAC00, 0xD7A3},   // Hangul
        {0x1F300, 0x1F64F}, // emoji
    };
    std::string out;
    out.reserve(kWorkloadBytes + 64);
    while (out.size() < kWorkloadBytes) {
        if (rng() % 32 == 0) {
            out += "\x1b[" + std::to_string(1 + rng() % rows) + ";" + std::to_string(1 + rng() % cols) + "H";
        }
        const Range& r = kRanges[rng() % std::size(kRanges)];
        append_utf8(out, r.first + static_cast<char32_t>(rng() % (r.last - r.first + 1)));
        if (rng() % 97 == 0) out += "\r\n";
    }
    return out;
}

template <typename Feed>
double best_seconds(const std::string& data, Feed&& make_and_feed) {
    double best = 1e30;
    for (int i = 0; i < kRepeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        make_and_feed(data);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

std::size_t sink_value = 0;

void feed_ours(const std::string& data, int rows, int cols) {
    // On the heap, as the terminal handle keeps it.
    auto term = std::make_unique<velkor::term::Terminal>(nullptr);
    term->grid().resize(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols));
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        (void)term->feed(std::string_view(data).substr(at, kChunk));
    }
    sink_value += term->grid().current().size() + term->grid().scrollback().size();
}

void feed_libvterm(const std::string& data, int rows, int cols) {
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, data.size() - at);
        vterm_input_write(vt, data.data() + at, n);
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    sink_value += static_cast<std::size_t>(pos.row + pos.col);
    vterm_free(vt);
}

}  // namespace

int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : "";
    const bool ours_only = argc > 2 && std::strcmp(argv[2], "--ours") == 0;
    struct Workload {
        const char* name;
        std::string (*make)(int, int);
    };
    const Workload workloads[] = {
        {"alt_screen_random_write", alt_screen_random_write},
        {"alt_screen_repaint", alt_screen_repaint},
        {"scroll_region", scroll_region},
        {"scrolling", scrolling},
        {"scrolling_filled_lines", scrolling_filled_lines},
        {"unicode_random_write", unicode_random_write},
    };
    const std::pair<int, int> sizes[] = {{24, 80}, {50, 200}};
    bool all_within = true;
    double min_mbps = 1e30;
    for (const auto& [rows, cols] : sizes) {
        for (const Workload& w : workloads) {
            const std::string label = std::string(w.name) + "@" + std::to_string(cols) + "x" + std::to_string(rows);
            if (label.find(only) == std::string::npos) continue;
            const std::string data = w.make(rows, cols);
            const double mb = static_cast<double>(data.size()) / (1024.0 * 1024.0);
            const double ours = best_seconds(data, [&](const std::string& d) { feed_ours(d, rows, cols); });
            const double theirs =
                ours_only ? 1e30 : best_seconds(data, [&](const std::string& d) { feed_libvterm(d, rows, cols); });
            const double ratio = ours / theirs;
            all_within = all_within && ratio <= 1.0;
            min_mbps = std::min(min_mbps, mb / ours);
            std::printf("term_feed %s@%dx%d ratio=%.3f ours=%.1fMB/s libvterm=%.1fMB/s\n", w.name, cols, rows, ratio,
                        mb / ours, mb / theirs);
            std::fflush(stdout);
        }
    }
    std::printf("term_feed all_ratios_within_1.0=%s\n", all_within ? "yes" : "no");
    std::printf("term_feed_min_mbps=%.1f\n", min_mbps);
    return sink_value == 42 ? 1 : 0;
}
