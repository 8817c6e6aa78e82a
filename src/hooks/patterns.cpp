#include "hooks/patterns.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

namespace velkor::hooks {

namespace {

// The alternations without their "\b" anchors: RE2's "\b" knows only ASCII word characters, so
// the Unicode boundaries are checked around each match instead. No alternative is a prefix of
// another, so a candidate rejected at one position cannot hide a longer one there.
const RE2& compiled(WordPattern pattern) {
    static const RE2 negation(
        "(?i)(not|isn't|isnt|doesn't|doesnt|didn't|didnt|never|wasn't|wasnt|won't|wont|aren't|"
        "arent|no longer)");
    static const RE2 claim("(?i)(implemented|added|fixed|created|modified|updated)");
    static const RE2 workaround("(?i)(for now|let me just|workaround|bypass|temporarily|hack|quick fix)");
    switch (pattern) {
        case WordPattern::Negation: return negation;
        case WordPattern::ChangeClaim: return claim;
        case WordPattern::Workaround: return workaround;
    }
    return negation;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point starting at byte i (invalid bytes decode as themselves, never a word char).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || cp < 0) {
        *len = 1;
        return 0xFFFD;
    }
    *len = static_cast<std::size_t>(n);
    return static_cast<char32_t>(cp);
}

// Start of the character that ends right before byte i.
std::size_t previous_char_start(std::string_view s, std::size_t i) {
    std::size_t j = i - 1;
    std::size_t steps = 0;
    while (j > 0 && is_continuation(static_cast<unsigned char>(s[j])) && steps < 3) {
        --j;
        ++steps;
    }
    return j;
}

bool word_before(std::string_view s, std::size_t i) {
    if (i == 0) return false;
    std::size_t len = 0;
    auto start = previous_char_start(s, i);
    auto cp = decode_at(s, start, &len);
    if (start + len != i) return false;  // not a well-formed character ending at i
    return is_word_char(cp);
}

bool word_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return false;
    std::size_t len = 0;
    return is_word_char(decode_at(s, i, &len));
}

}  // namespace

bool is_word_char(char32_t cp) noexcept {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    }
    if (cp == 0x200C || cp == 0x200D) return true;  // joiners
    // Letters drawn as symbols that Unicode still counts as alphabetic (circled and squared
    // Latin letters).
    if ((cp >= 0x24B6 && cp <= 0x24E9) || (cp >= 0x1F130 && cp <= 0x1F149) ||
        (cp >= 0x1F150 && cp <= 0x1F169) || (cp >= 0x1F170 && cp <= 0x1F189))
        return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_PC:
            return true;
        default:
            return false;
    }
}

std::vector<WordMatch> find_words(WordPattern pattern, std::string_view text) {
    const RE2& re = compiled(pattern);
    std::vector<WordMatch> out;
    const re2::StringPiece input(text.data(), text.size());
    re2::StringPiece m;
    std::size_t pos = 0;
    while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        auto start = static_cast<std::size_t>(m.data() - text.data());
        auto end = start + m.size();
        if (!word_before(text, start) && !word_at(text, end)) {
            out.push_back({start, end});
            pos = end;
        } else {
            std::size_t len = 0;
            decode_at(text, start, &len);
            pos = start + len;
        }
    }
    return out;
}

bool is_negated(std::string_view text, std::size_t position) {
    position = std::min(position, text.size());
    // Walk back over up to 41 characters.
    std::size_t start = position;
    int chars = 0;
    while (start > 0 && chars < 41) {
        start = previous_char_start(text, start);
        ++chars;
    }
    if (chars < 41) start = 0;
    return !find_words(WordPattern::Negation, text.substr(start, position - start)).empty();
}

}  // namespace velkor::hooks
