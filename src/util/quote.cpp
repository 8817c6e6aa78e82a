/*
 * Turns arbitrary bytes into one quoted, printable string by decoding a code point at a time, and
 * either copying its original bytes or writing an escape.
 */
#include "util/quote.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

namespace velkor::util {

std::string quoted(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // Only one byte is consumed on a decoding error, so decoding resumes at the very next
        // byte: 61 FF 62 comes out as a\xFFb.
        if (n <= 0 || cp < 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(*p));
            ++p;
            --left;
            continue;
        }
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default: {
                const auto cat = utf8proc_category(cp);
                if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) {
                    out += fmt::format("\\u{{{:x}}}", cp);
                } else {
                    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
                }
            }
        }
        p += n;
        left -= n;
    }
    out += '"';
    return out;
}

}  // namespace velkor::util
