/*
 * Words the error that parse_enum returns for a text matching no member, phrasing the expected
 * names by their count.
 */
#include "schedule/enums.hpp"

namespace velkor::schedule {

std::string unknown_variant_message(std::string_view text, const std::string_view* names, std::size_t count) {
    std::string out = "unknown variant `";
    out += text;
    out += "`, expected ";
    auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    if (count == 1) {
        out += tick(names[0]);
    } else if (count == 2) {
        out += tick(names[0]) + " or " + tick(names[1]);
    } else {
        // Three names give "one of `a`, `b`, `c`", while two are joined by "or".
        out += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ", ";
            out += tick(names[i]);
        }
    }
    return out;
}

}  // namespace velkor::schedule
