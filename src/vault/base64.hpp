#pragma once
// The system's Base64 (util/base64.hpp) as the vault uses it: keys decode straight into wiped
// storage, never through ordinary memory.

#include "util/base64.hpp"
#include "util/error.hpp"
#include "vault/secret_bytes.hpp"

#include <string_view>

namespace velkor::vault {

using util::base64_encode;
// The decoded bytes, or an error whose message says what is wrong with the text.
util::Result<SecretBytes> base64_decode(std::string_view text);

}  // namespace velkor::vault
