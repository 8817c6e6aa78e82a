#pragma once
// The parsed JSON-RPC request and the one set of rules by which every handler reads its
// parameters: members are looked up by exact name in "params"; a "params" that is not an object
// has no members; a member holding null or a value of another JSON type counts as absent; there
// is no coercion (the text "5" is no number, 5 is no text, 5.0 and 5e0 are not integers).

#include "util/json.hpp"
#include "util/json_record.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::rpc {

using util::Json;

struct JsonRpcRequest {
    Json jsonrpc;  // never read by the dispatcher
    std::string method;
    Json params;
    Json id;  // copied unchanged into the reply
    // The id exactly as the client wrote it (compact, members sorted), when its numbers would
    // not come back as written from `id` (18446744073709551616, 1e2, 1.0, 1e400, whose value
    // is kept as infinity); empty otherwise.
    std::string id_text = {};
};

// The one reader of request text, shared by every transport (the local socket, the in-process
// bridge, remote sessions). The request is an object with the members "jsonrpc" and "method"
// (texts), "params" and "id" (any value, null included), all four required, others ignored; or
// an array of exactly those four values in that order. A batch (an array of requests) fails on
// its first element. Member names twice in one object and nesting past 127 levels are refused.
// The error's message is the detail of a -32700 reply, such as "missing field `id` at line 1
// column 41".
std::expected<JsonRpcRequest, util::RecordError> read_request(std::string_view text);

// The compact reply text, its "id" written as the request's client wrote it.
std::string reply_text(const Json& reply, const JsonRpcRequest& request);
std::string reply_text(const Json& reply, std::string_view id_text);

namespace params {

// The member `name` of `params`, or nullptr when params is not an object or lacks it. Null is
// returned as present here; the typed readers below treat it as absent.
inline const Json* member(const Json& params, std::string_view name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}
inline bool present(const Json& params, std::string_view name) { return member(params, name) != nullptr; }

inline std::optional<std::string> text(const Json& params, std::string_view name) {
    const Json* v = member(params, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}
inline std::string text_or(const Json& params, std::string_view name, std::string fallback) {
    auto v = text(params, name);
    return v ? std::move(*v) : std::move(fallback);
}

// An integer written without fraction or exponent that fits a signed 64-bit value.
inline std::optional<std::int64_t> int64_value(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}
inline std::optional<std::int64_t> int64(const Json& params, std::string_view name) {
    const Json* v = member(params, name);
    return v == nullptr ? std::nullopt : int64_value(*v);
}

// A non-negative integer written without fraction or exponent.
inline std::optional<std::uint64_t> uint64_value(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}
inline std::optional<std::uint64_t> uint64(const Json& params, std::string_view name) {
    const Json* v = member(params, name);
    return v == nullptr ? std::nullopt : uint64_value(*v);
}

// Any JSON number, integers included.
inline std::optional<double> number(const Json& params, std::string_view name) {
    const Json* v = member(params, name);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

inline std::optional<bool> boolean(const Json& params, std::string_view name) {
    const Json* v = member(params, name);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

}  // namespace params

}  // namespace velkor::rpc
