#pragma once
// Reading what the DeepSeek chat-completions service streams back: one server-sent event's text
// into parsed chunks, and tool-call fragments merged into complete calls. Pure functions.

#include "util/json.hpp"
#include "vendors/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::vendors::deepseek {

// One fragment of one tool call.
struct ToolCallDelta {
    std::uint64_t index = 0;  // 0 when the service sent none
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;  // may hold surrogate halves, like the streamed texts
    friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};

// One parsed chunk of the stream.
struct ParsedDelta {
    std::vector<ToolCallDelta> tool_calls;
    // The streamed texts keep a surrogate escape whose other half is in another chunk in its
    // generalized UTF-8 form, for the stream to pair (util::SurrogateJoiner); every other text of
    // a delta is valid UTF-8.
    std::optional<std::string> content;    // absent when missing or empty
    std::optional<std::string> reasoning;  // "reasoning_content"; absent when missing or empty
    std::optional<std::string> error_message;
    std::optional<std::string> finish_reason;  // present for any string, even empty
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    bool done = false;  // the end marker "[DONE]"
    friend bool operator==(const ParsedDelta&, const ParsedDelta&) = default;
};

// A complete tool call: its name and its input.
struct ToolCall {
    std::string name;
    util::Json input;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Tool-call fragments whose index is at or above this bound are dropped: the index comes from
// the service and must not decide how much memory is set aside.
inline constexpr std::uint64_t kMaxToolCallIndex = 128;

// The deltas of one server-sent event's text, in line order, and how many of its data payloads
// could not be read (skipped). A text without any data line is read as one plain JSON chunk.
struct ParsedEvent {
    std::vector<ParsedDelta> deltas;
    std::size_t unreadable = 0;
};
ParsedEvent parse_sse_event(std::string_view text);
// parse_sse_event's deltas alone. Never fails: unreadable lines are skipped.
std::vector<ParsedDelta> parse_sse_chunk(std::string_view text);

// The delta of one JSON chunk.
ParsedDelta extract_delta(const util::Json& chunk);

// Merges the fragments up to the first delta whose finish reason is "tool_calls" into complete
// calls in index order; nothing when no delta has that finish reason.
std::optional<std::vector<ToolCall>> accumulate_tool_calls(const std::vector<ParsedDelta>& deltas);

// The request body: {"messages":[...],"model":...,"stream":true,"stream_options":{"include_usage":true}}
// plus "tool_choice":"auto" and "tools":[schema] when tools are enabled.
util::Json build_request_body(std::string_view prompt, const DispatchOpts& opts);

inline constexpr std::string_view kDefaultModel = "deepseek-coder";

}  // namespace velkor::vendors::deepseek
