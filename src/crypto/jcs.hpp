#pragma once
// Canonical JSON text: members sorted by the bytes of their keys, no white space, fixed number
// layout and string escapes, so that equal values always give the same bytes.

#include "util/error.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace velkor::crypto {

[[nodiscard]] util::Result<std::string> canonicalize(const nlohmann::json& value);

// The canonical text of one double (finite values only; the caller refuses the others).
[[nodiscard]] std::string canonical_double(double value);

}  // namespace velkor::crypto
