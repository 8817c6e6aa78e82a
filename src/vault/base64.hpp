#pragma once
// Standard Base64 (alphabet "A-Z a-z 0-9 + /", "=" padding). Decoding accepts only canonical
// text: full padding, no trailing bits, nothing outside the alphabet.

#include "util/error.hpp"
#include "vault/secret_bytes.hpp"

#include <span>
#include <string>
#include <string_view>

namespace velkor::vault {

std::string base64_encode(std::span<const unsigned char> bytes);
// The decoded bytes, or an error whose message says what is wrong with the text.
util::Result<SecretBytes> base64_decode(std::string_view text);

}  // namespace velkor::vault
