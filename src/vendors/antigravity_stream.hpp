#pragma once
// The Antigravity request body, token check and answer-stream scanner.
// Pure functions and a small stateful scanner; no input or output.

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"
#include "vendors/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::vendors::antigravity {

inline constexpr std::string_view kDefaultModel = "gemini-2.5-pro";
inline constexpr std::uint32_t kDefaultMaxTokens = 2048;
inline constexpr float kDefaultTemperature = 0.7F;

// {"max_tokens":..,"model":..,"prompt":..,"stream":true,"temperature":..} as compact JSON; the
// temperature is the double of the same value as the 32-bit option (0.7 -> 0.699999988079071).
std::string build_request_body(std::string_view prompt, const DispatchOpts& opts);

// True when every byte of the header value is a tab, 0x20..0x7E or 0x80 and above.
bool valid_header_value(std::string_view value) noexcept;

// Turns the bytes of the answer stream into text deltas: the data lines ("data:" + JSON) whose
// document has a string "text", or else a string choices[0].delta.content. A character split
// across two chunks decodes whole, and so does one whose escaped UTF-16 surrogate pair is split
// across two lines (a half left alone becomes U+FFFD); "[DONE]" stops the scan of the current
// chunk.
class StreamScanner {
public:
    // The deltas of the lines completed by this chunk.
    std::vector<std::string> feed(std::string_view bytes);
    // At the end of the stream: the deltas of a last line that has no line feed (unless the
    // last scan stopped at "[DONE]").
    std::vector<std::string> finish();

private:
    void scan(std::vector<std::string>& out, bool at_end);

    util::Utf8StreamDecoder decoder_;
    util::SurrogateJoiner halves_;
    std::string buffer_;
    bool stopped_at_done_ = false;
};

// The text delta of one trimmed line, if any, its surrogate halves paired or replaced.
std::optional<std::string> line_delta(std::string_view line);

}  // namespace velkor::vendors::antigravity
