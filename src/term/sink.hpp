#pragma once
// The receiver of the VT parser's callbacks: it applies the escape handling to its grid and
// collects the title and working-directory reports of one feed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "term/grid.hpp"
#include "term/vt_parser.hpp"

namespace velkor::term {

class Sink {
public:
    Grid grid;
    std::optional<std::string> pending_cwd;
    std::optional<std::string> pending_title;

    void reset_events() {
        pending_cwd.reset();
        pending_title.reset();
    }

    void print(char32_t ch) { grid.print(ch); }
    void print_ascii(const unsigned char* bytes, std::size_t count) { grid.print_ascii(bytes, count); }
    void execute(unsigned char byte);
    void csi_dispatch(const CsiParams& params, std::span<const unsigned char> intermediates, bool ignore,
                      unsigned char final_byte);
    void osc_dispatch(const OscParams& params, bool bell_terminated);

private:
    void select_graphic_rendition(const CsiParams& params);
};

// Decodes the URL of a working-directory report ("file://host/path"): the percent-decoded path
// as UTF-8 (malformed sequences replaced by U+FFFD), or nothing when the URL is not well formed.
std::optional<std::string> decode_cwd_url(std::string_view url);

}  // namespace velkor::term
