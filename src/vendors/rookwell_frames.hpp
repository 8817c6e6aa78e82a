#pragma once
// The frames of the model router's answer stream, the route request body and the mapping of an
// error frame to a vendor error. Pure functions.

#include "util/json.hpp"
#include "vendors/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velkor::vendors::rookwell {

struct StreamUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    friend bool operator==(const StreamUsage&, const StreamUsage&) = default;
};

struct DoneResponse {
    std::optional<StreamUsage> usage;
    friend bool operator==(const DoneResponse&, const DoneResponse&) = default;
};

// One frame: a JSON object tagged by its "type" member (or the array form ["type", members...]).
struct StreamFrame {
    struct Delta {
        std::string text;
        friend bool operator==(const Delta&, const Delta&) = default;
    };
    struct Done {
        DoneResponse response;
        friend bool operator==(const Done&, const Done&) = default;
    };
    struct ToolUse {
        std::string name;
        util::Json input;
        friend bool operator==(const ToolUse&, const ToolUse&) = default;
    };
    struct Error {
        std::optional<std::string> code;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    std::variant<Delta, Done, ToolUse, Error> value;
    friend bool operator==(const StreamFrame&, const StreamFrame&) = default;
};

// Reads the data text of one message event; nothing when the frame is unreadable (not exactly
// one JSON value, unknown or missing "type", a required member missing, a member of the wrong
// type, a named member given twice, a token count outside 0..4294967295).
std::optional<StreamFrame> parse_frame(std::string_view data);

// The vendor error of an error frame, by its code, for the provider the request named.
VendorError map_stream_error(const std::optional<std::string>& code, std::string_view message,
                             std::string_view provider);

// What a readable frame gives in the stream: at most one event, and whether the dispatch ends.
struct FrameOutcome {
    std::optional<DispatchEvent> event;
    bool ends = false;
};
FrameOutcome frame_outcome(const StreamFrame& frame, const DispatchId& dispatch_id, std::string_view provider);

inline constexpr std::string_view kDefaultProvider = "ollama";
inline constexpr std::string_view kDefaultModel = "llama3";

// The route request body as compact JSON, members in the order messages, provider, model,
// max_tokens, temperature, stream, timeout_sec, custom_endpoint, tools (optional ones only when
// set); message objects are {"role":..,"content":..}.
std::string build_route_body(std::string_view prompt, const DispatchOpts& opts);

// A 32-bit float as the shortest decimal text that reads back as the same float ("0.7"), with
// ".0" added to whole numbers; "null" when not finite.
std::string format_f32(float value);

}  // namespace velkor::vendors::rookwell
