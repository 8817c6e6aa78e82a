#pragma once
// The records that cross the vendor interface: options of a dispatch, the events of its answer
// stream, health, identity, the vendor error and the table of built-in vendors.

#include "util/json.hpp"
#include "util/strict_json.hpp"
#include "util/time.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::vendors {

// US dollars per million tokens and the least latency a vendor can offer.
struct CostProfile {
    double input_cost_per_mtok = 0.0;
    double output_cost_per_mtok = 0.0;
    std::uint32_t latency_floor_ms = 0;

    friend bool operator==(const CostProfile&, const CostProfile&) = default;
};
// {"input_cost_per_mtok":..,"latency_floor_ms":..,"output_cost_per_mtok":..}: exactly three keys.
util::Json to_json(const CostProfile& profile);

enum class CreationDensityStrength : std::uint8_t { Low = 0, Medium = 1, High = 2 };

// One earlier turn of the conversation, oldest first in `DispatchOpts::history`.
struct HistoryTurn {
    std::string role;
    std::string content;

    friend bool operator==(const HistoryTurn&, const HistoryTurn&) = default;
};

// The options of one dispatch. Absent optional fields mean the vendor's own default.
struct DispatchOpts {
    std::vector<HistoryTurn> history;
    std::optional<std::string> model;
    std::optional<std::string> cwd;
    std::optional<std::vector<std::string>> extra_texts;  // flags for the dispatch hooks
    std::optional<std::string> provider;                 // model router only
    std::optional<std::string> custom_endpoint;          // model router only
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<std::uint32_t> timeout_sec;  // model router only
    bool tools_enabled = false;
};

// Class of a streamed error, in this order.
enum class ErrorKind : std::uint8_t {
    Auth = 0,
    RateLimit = 1,
    Network = 2,
    InvalidInput = 3,
    VendorInternal = 4,
    Timeout = 5,
    Cancelled = 6,
};
// The variant name: "Auth", "RateLimit", ..., "Cancelled".
std::string_view to_string(ErrorKind kind);

// Deepest nesting of arrays and objects accepted in JSON read from a vendor's service or tool:
// the one limit of every JSON read of outside input.
using util::kMaxJsonDepth;

// A dispatch id: a random version-4 UUID in its lower-case 36-character text form.
using DispatchId = std::string;
using Timestamp = util::SystemTime;

// One event of a vendor's answer stream. Seven variants; the variant index is the event number.
struct DispatchEvent {
    struct Started {
        DispatchId dispatch_id;
        Timestamp started_at;
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct TextDelta {
        std::string text;
        friend bool operator==(const TextDelta&, const TextDelta&) = default;
    };
    struct ToolUse {
        std::string tool_name;
        util::Json input;
        friend bool operator==(const ToolUse&, const ToolUse&) = default;
    };
    struct ToolResult {
        std::string id;
        util::Json output;
        friend bool operator==(const ToolResult&, const ToolResult&) = default;
    };
    struct Progress {
        std::string stage;
        std::string detail;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    struct Done {
        DispatchId dispatch_id;
        std::uint32_t usage_in = 0;
        std::uint32_t usage_out = 0;
        Timestamp finished_at;
        // Why the service ended the answer, when it said so ("stop"; "length": cut at the token
        // limit).
        std::optional<std::string> finish_reason = std::nullopt;
        friend bool operator==(const Done&, const Done&) = default;
    };
    struct Error {
        ErrorKind kind = ErrorKind::VendorInternal;
        bool recoverable = false;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    using Variant = std::variant<Started, TextDelta, ToolUse, ToolResult, Progress, Done, Error>;
    Variant value;

    DispatchEvent() = default;
    template <typename T>
        requires std::is_constructible_v<Variant, T&&> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, DispatchEvent>)
    DispatchEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    template <typename T>
    [[nodiscard]] bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <typename T>
    [[nodiscard]] const T* get_if() const noexcept { return std::get_if<T>(&value); }
    template <typename T>
    [[nodiscard]] const T& as() const { return std::get<T>(value); }

    // "Started", "TextDelta", "ToolUse", "ToolResult", "Progress", "Done" or "Error".
    [[nodiscard]] std::string_view type_name() const noexcept;
    // The payload object recorded for the event by the audit-writing hook (keys in ascending order):
    // {} for Started and Done; {"text"}; {"input","name"}; {"id","output"}; {"detail","stage"};
    // {"kind","message","recoverable"}.
    [[nodiscard]] util::Json audit_payload() const;

    friend bool operator==(const DispatchEvent&, const DispatchEvent&) = default;
};

// The result of a health probe.
struct HealthStatus {
    bool reachable = false;
    bool authenticated = false;
    std::optional<std::string> vendor_version;
    Timestamp checked_at;
};

// The identity on whose behalf a dispatch runs. JSON form {"id": ..., "name": ...}.
struct Principal {
    std::string id;
    std::string name;
    friend bool operator==(const Principal&, const Principal&) = default;
};
util::Json to_json(const Principal& principal);
// Reads {"id": text, "name": text}; nothing when either member is missing or not a string.
std::optional<Principal> principal_from_json(const util::Json& value);

// The error of `dispatch` or `health`: a kind and one text, shown as a fixed prefix + the text.
class VendorError {
public:
    enum class Kind : std::uint8_t { Auth = 0, Network = 1, Unavailable = 2, InvalidInput = 3, Internal = 4 };

    VendorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    static VendorError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    static VendorError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static VendorError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
    static VendorError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
    static VendorError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // "authentication failed: ", "network error: ", "vendor unavailable: ", "invalid input: " or
    // "vendor internal error: " followed by the text.
    [[nodiscard]] std::string display() const;
    // The `ErrorKind` an `Error` event carries for this error: Auth->Auth, Network->Network,
    // Unavailable->VendorInternal, InvalidInput->InvalidInput, Internal->VendorInternal.
    [[nodiscard]] ErrorKind event_kind() const noexcept;

    friend bool operator==(const VendorError&, const VendorError&) = default;

private:
    Kind kind_;
    std::string text_;
};

// Constant metadata of a built-in vendor. `channel_capacity` is absent for a vendor that never
// streams ("local-gpu").
struct VendorInfo {
    std::string_view id;
    std::string_view display_name;
    CostProfile cost;
    CreationDensityStrength strength;
    std::optional<std::size_t> channel_capacity;
};

inline constexpr std::size_t kDeepSeekCapacity = 128;
inline constexpr std::size_t kRookwellCapacity = 64;
inline constexpr std::size_t kSandboxCapacity = 8;
inline constexpr std::size_t kClaudeCliCapacity = 100;
inline constexpr std::size_t kAntigravityCapacity = 100;
inline constexpr std::size_t kDexlanCapacity = 100;

// The seven built-in vendors: "deepseek", "rookwell", "fake", "claude-cli", "antigravity",
// "dexlan" (the daemon's six, in its registration order), then "local-gpu".
std::span<const VendorInfo> builtin_vendors();
// The row of a built-in vendor id, or nothing.
const VendorInfo* builtin_vendor(std::string_view id);
// The ids the UI bridge lists, in order: "claude-cli", "antigravity", "dexlan", "local-gpu".
std::span<const std::string_view> bridge_vendor_ids();

}  // namespace velkor::vendors
