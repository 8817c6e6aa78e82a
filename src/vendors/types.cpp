/*
 * Turns the vendor records into names, messages and JSON, and holds the constant table of built-in
 * vendors. Events are handled by their variant: its index picks the name and a visitor builds the
 * audit payload. Errors go two ways, into display text for people and into the ErrorKind carried
 * by the event stream. The table lives in static storage, so the spans and row pointers handed out
 * stay valid for the whole program.
 */
#include "vendors/types.hpp"

#include <array>

namespace velkor::vendors {

using util::Json;

// The insertion order here does not decide the output order; dumping sorts the keys.
Json to_json(const CostProfile& profile) {
    Json out = Json::object();
    out["input_cost_per_mtok"] = profile.input_cost_per_mtok;
    out["output_cost_per_mtok"] = profile.output_cost_per_mtok;
    out["latency_floor_ms"] = profile.latency_floor_ms;
    return out;
}

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Auth: return "Auth";
        case ErrorKind::RateLimit: return "RateLimit";
        case ErrorKind::Network: return "Network";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::VendorInternal: return "VendorInternal";
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::Cancelled: return "Cancelled";
    }
    // Reached only by a value outside the enumerators, such as a cast of 9, which is reported as
    // an internal error.
    return "VendorInternal";
}

std::string_view DispatchEvent::type_name() const noexcept {
    // Entries must stand in the same order as the alternatives of Variant: a ToolResult has index
    // 3 and so takes the fourth name. A new alternative needs an entry here and a larger array
    // size.
    static constexpr std::array<std::string_view, 7> kNames{
        "Started", "TextDelta", "ToolUse", "ToolResult", "Progress", "Done", "Error"};
    return kNames.at(value.index());
}

Json DispatchEvent::audit_payload() const {
    // std::visit needs an overload for each alternative, so adding an event type without a payload
    // here fails to compile.
    struct Visitor {
        Json operator()(const Started&) const { return Json::object(); }
        // Dispatch id, usage counts and finish reason are all left out of the payload.
        Json operator()(const Done&) const { return Json::object(); }
        Json operator()(const TextDelta& e) const { return Json{{"text", e.text}}; }
        Json operator()(const ToolUse& e) const {
            Json out = Json::object();
            out["input"] = e.input;
            out["name"] = e.tool_name;
            return out;
        }
        Json operator()(const ToolResult& e) const {
            Json out = Json::object();
            out["id"] = e.id;
            out["output"] = e.output;
            return out;
        }
        Json operator()(const Progress& e) const { return Json{{"detail", e.detail}, {"stage", e.stage}}; }
        Json operator()(const Error& e) const {
            // The kind is written by name, not number, so the record stays readable without the
            // enum.
            return Json{{"kind", std::string(to_string(e.kind))}, {"message", e.message}, {"recoverable", e.recoverable}};
        }
    };
    return std::visit(Visitor{}, value);
}

Json to_json(const Principal& principal) {
    return Json{{"id", principal.id}, {"name", principal.name}};
}

std::optional<Principal> principal_from_json(const Json& value) {
    // Arrays, strings and null are turned away before the member lookups.
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("id");
    auto name = value.find("name");
    // The end checks must come first, since the iterators are dereferenced right after them. Empty
    // strings are accepted and extra members ignored.
    if (id == value.end() || name == value.end() || !id->is_string() || !name->is_string()) return std::nullopt;
    return Principal{id->get<std::string>(), name->get<std::string>()};
}

// The prefix depends only on the kind: network with text "x" gives "network error: x". An empty
// text leaves the bare prefix, with its colon and space.
std::string VendorError::display() const {
    std::string_view prefix;
    switch (kind_) {
        case Kind::Auth: prefix = "authentication failed: "; break;
        case Kind::Network: prefix = "network error: "; break;
        case Kind::Unavailable: prefix = "vendor unavailable: "; break;
        case Kind::InvalidInput: prefix = "invalid input: "; break;
        case Kind::Internal: prefix = "vendor internal error: "; break;
    }
    std::string out(prefix);
    out += text_;
    return out;
}

// RateLimit, Timeout and Cancelled have no counterpart among the vendor error kinds, so this
// mapping never yields them.
ErrorKind VendorError::event_kind() const noexcept {
    switch (kind_) {
        case Kind::Auth: return ErrorKind::Auth;
        case Kind::Network: return ErrorKind::Network;
        case Kind::InvalidInput: return ErrorKind::InvalidInput;
        case Kind::Unavailable:
        case Kind::Internal: return ErrorKind::VendorInternal;
    }
    return ErrorKind::VendorInternal;
}

namespace {
// The order of rows is visible through builtin_vendors(). Each row gives id, display name, costs
// with latency floor, strength and channel capacity.
constexpr std::array<VendorInfo, 7> kBuiltins{{
    {"deepseek", "DeepSeek", {0.14, 0.28, 200}, CreationDensityStrength::High, kDeepSeekCapacity},
    {"rookwell", "Rookwell (sovereign router)", {0.0, 0.0, 50}, CreationDensityStrength::High, kRookwellCapacity},
    {"fake", "Sandbox (keyless echo)", {0.0, 0.0, 5}, CreationDensityStrength::Low, kSandboxCapacity},
    {"claude-cli", "Claude CLI (Claude Code)", {3.0, 15.0, 150}, CreationDensityStrength::High, kClaudeCliCapacity},
    {"antigravity", "Google Antigravity Managed Agents", {5.0, 15.0, 100}, CreationDensityStrength::High,
     kAntigravityCapacity},
    {"dexlan", "DEXLAN Small Model (Phi-2)", {0.0, 0.0, 10}, CreationDensityStrength::Low, kDexlanCapacity},
    {"local-gpu", "Local GPU (Apple Silicon MLX)", {0.0, 0.0, 5}, CreationDensityStrength::Medium, std::nullopt},
}};
// These ids repeat the last four table rows by hand, so a renamed id must be changed in both
// places.
constexpr std::array<std::string_view, 4> kBridgeIds{"claude-cli", "antigravity", "dexlan", "local-gpu"};
}  // namespace

std::span<const VendorInfo> builtin_vendors() { return kBuiltins; }

// Compares ids exactly, including case, and returns a pointer into the static table, which the
// caller must not free.
const VendorInfo* builtin_vendor(std::string_view id) {
    for (const auto& info : kBuiltins) {
        if (info.id == id) return &info;
    }
    return nullptr;
}

std::span<const std::string_view> bridge_vendor_ids() { return kBridgeIds; }

}  // namespace velkor::vendors
