#pragma once
// Text helpers of the vendors: Unicode white space, word counts and lossy UTF-8 decoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::vendors {

// Length in bytes of the Unicode white-space character at the start of `text`, or 0. White
// space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
std::size_t white_space_at(std::string_view text) noexcept;
// Same, for the white-space character that ends `text`.
std::size_t white_space_before_end(std::string_view text) noexcept;
// `text` without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text) noexcept;
// Number of maximal runs of non-white-space characters.
std::size_t count_words(std::string_view text) noexcept;

// Decodes UTF-8 arriving in pieces: a character split across two pieces is decoded whole, and
// every malformed sequence becomes U+FFFD (one per maximal invalid subpart).
class Utf8StreamDecoder {
public:
    // The text of `bytes`, keeping an incomplete character at the end for the next call.
    std::string feed(std::string_view bytes);
    // Whatever incomplete character is still held, as U+FFFD; empty when none.
    std::string finish();

private:
    std::string pending_;
};

// `bytes` decoded as UTF-8 with malformed sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velkor::vendors
