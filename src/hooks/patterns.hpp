#pragma once
// The word patterns the inspecting hooks share, and the negation test.
//
// Each pattern is a case-insensitive alternation of whole words or phrases. Word boundaries are
// Unicode-aware: a match must not be preceded or followed by a letter, mark, digit or connector
// punctuation of any script (so "éfixed" holds no "fixed"), and the ends of the searched text
// count as boundaries.

#include <cstddef>
#include <string_view>
#include <vector>

namespace velkor::hooks {

struct WordMatch {
    std::size_t start = 0;  // byte offsets into the searched text
    std::size_t end = 0;
    friend bool operator==(const WordMatch&, const WordMatch&) = default;
};

enum class WordPattern {
    // not, isn't, isnt, doesn't, doesnt, didn't, didnt, never, wasn't, wasnt, won't, wont,
    // aren't, arent, no longer
    Negation,
    // implemented, added, fixed, created, modified, updated
    ChangeClaim,
    // for now, let me just, workaround, bypass, temporarily, hack, quick fix
    Workaround,
};

// Non-overlapping matches from left to right.
std::vector<WordMatch> find_words(WordPattern pattern, std::string_view text);

// Whether the match starting at byte `position` of `text` is negated: a negation word appears in
// the window of up to 41 characters before it (the window's ends count as the ends of the text).
bool is_negated(std::string_view text, std::size_t position);

// Whether a code point counts as part of a word.
bool is_word_char(char32_t cp) noexcept;

}  // namespace velkor::hooks
