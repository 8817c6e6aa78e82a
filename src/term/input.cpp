#include "term/input.hpp"

#include "util/text.hpp"

#include <array>
#include <string_view>

namespace velkor::term {
namespace {

struct NamedKey {
    std::string_view name;
    std::string_view normal;
    std::string_view application;  // empty: same as normal
};

constexpr std::array<NamedKey, 24> kNamedKeys{{
    {"enter", "\r", ""},
    {"tab", "\t", ""},
    {"backspace", "\x7f", ""},
    {"escape", "\x1b", ""},
    {"arrowup", "\x1b[A", "\x1bOA"},
    {"arrowdown", "\x1b[B", "\x1bOB"},
    {"arrowright", "\x1b[C", "\x1bOC"},
    {"arrowleft", "\x1b[D", "\x1bOD"},
    {"home", "\x1b[H", "\x1bOH"},
    {"end", "\x1b[F", "\x1bOF"},
    {"pageup", "\x1b[5~", ""},
    {"pagedown", "\x1b[6~", ""},
    {"f1", "\x1bOP", ""},
    {"f2", "\x1bOQ", ""},
    {"f3", "\x1bOR", ""},
    {"f4", "\x1bOS", ""},
    {"f5", "\x1b[15~", ""},
    {"f6", "\x1b[17~", ""},
    {"f7", "\x1b[18~", ""},
    {"f8", "\x1b[19~", ""},
    {"f9", "\x1b[20~", ""},
    {"f10", "\x1b[21~", ""},
    {"f11", "\x1b[23~", ""},
    {"f12", "\x1b[24~", ""},
}};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lower-case form of the name when it can equal one of the (ASCII) table names, else
// nothing. Full Unicode lower-casing maps only ASCII capitals and U+212A KELVIN SIGN onto ASCII
// letters; every other non-ASCII character keeps the name out of the table.
std::optional<std::string> ascii_lowercase_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(util::ascii_lower(c));
        } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::string TerminalInput::to_bytes(bool application_cursor) const {
    if (key.empty()) return {};
    if (ctrl && key.size() == 1 && is_ascii_letter(key[0])) {
        const char lower = key[0] >= 'a' ? key[0] : static_cast<char>(key[0] - 'A' + 'a');
        return std::string(1, static_cast<char>(lower - 'a' + 1));
    }
    if (const auto name = ascii_lowercase_name(key)) {
        for (const NamedKey& k : kNamedKeys) {
            if (k.name == *name) {
                const std::string_view bytes = application_cursor && !k.application.empty() ? k.application : k.normal;
                return std::string(bytes);
            }
        }
    }
    return text ? *text : std::string();
}

}  // namespace velkor::term
