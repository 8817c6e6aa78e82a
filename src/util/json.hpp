#pragma once
// JSON helpers shared by the core. Dynamic objects are nlohmann::json, whose objects keep their
// members in ascending key order; records with a declared field order use ordered_json.

#include <nlohmann/json.hpp>

#include <string>

namespace velkor::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 is replaced (U+FFFD) instead of throwing.
inline std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace velkor::util
