#pragma once
// Text that arrives in other encodings than UTF-8: response bodies in the charset their
// Content-Type names (WHATWG labels), and the UTF-16 surrogate halves that JSON escapes leave
// when a stream splits one character's escaped pair across two documents.

#include <string>
#include <string_view>

namespace velkor::util {

// Decodes a body with the charset its Content-Type names (a WHATWG Encoding Standard label),
// UTF-8 when it names none or an unknown one; a leading UTF-8 or UTF-16 byte-order mark wins and
// is removed; malformed sequences become U+FFFD.
std::string decode_labelled_text(std::string_view body, std::string_view content_type);

// Surrogate halves in generalized UTF-8 (three bytes ED A0..BF xx, as the strict JSON reader
// keeps them on request) are not valid UTF-8. These helpers make such text valid: a high half
// directly followed by a low half becomes the character the pair encodes, any other half U+FFFD.
// Every other byte passes unchanged.
std::string join_surrogates(std::string_view text);

// The same over a stream of pieces: a high half at the very end of a piece waits for the next
// piece, whose leading low half completes it.
class SurrogateJoiner {
public:
    // The text of `piece` that is ready (possibly empty while a high half waits).
    std::string feed(std::string_view piece);
    // At the end of the stream, or before something else is interleaved with it: U+FFFD for a
    // high half still waiting, else the empty text.
    std::string finish();
    [[nodiscard]] bool pending() const noexcept { return high_ != 0; }

private:
    char32_t high_ = 0;  // a waiting high half, 0 when none
};

}  // namespace velkor::util
