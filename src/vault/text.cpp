#include "vault/text.hpp"

#include "util/line_reader.hpp"
#include "util/quote.hpp"

#include <fmt/format.h>

namespace velkor::vault {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence that starts with this byte (1 for anything unexpected).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

char32_t decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    switch (s.size()) {
        case 1: return b0;
        case 2: return (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F);
        case 3:
            return (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                   (static_cast<unsigned char>(s[2]) & 0x3F);
        default:
            return (char32_t(b0 & 0x07) << 18) | (char32_t(static_cast<unsigned char>(s[1]) & 0x3F) << 12) |
                   (char32_t(static_cast<unsigned char>(s[2]) & 0x3F) << 6) |
                   (static_cast<unsigned char>(s[3]) & 0x3F);
    }
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[0])), text.size());
        if (!is_white_space(decode(text.substr(0, n)))) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::string_view last = text.substr(start);
        if (sequence_length(static_cast<unsigned char>(last[0])) != last.size() ||
            !is_white_space(decode(last)))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

util::Status check_id(std::string_view kind, std::string_view id) {
    if (id.find('/') != std::string_view::npos)
        return util::fail(fmt::format("Invalid {} {}: an id must not contain \"/\"", kind, util::quoted(id)));
    if (id.find('\0') != std::string_view::npos)
        return util::fail(fmt::format("Invalid {} {}: an id must not contain a NUL character", kind,
                                      util::quoted(id)));
    if (!util::valid_utf8(id))
        return util::fail(fmt::format("Invalid {} {}: an id must be valid UTF-8 text", kind, util::quoted(id)));
    return {};
}

util::Status check_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return util::fail(fmt::format(
            "Invalid vault file name {}: it must name a file directly inside the vault folder",
            util::quoted(name)));
    return {};
}

}  // namespace velkor::vault
