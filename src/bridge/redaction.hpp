#pragma once
// Redaction of secret-shaped values in terminal text: the value after a secret key ("password=",
// "token: ", "Authorization: Bearer ", ...) becomes "[REDACTED-SHA256:<16 hex digits>]", the
// first 8 bytes of the SHA-256 of the value's bytes.

#include <string>
#include <string_view>

namespace velkor::bridge {

// The marker of one value.
std::string redaction_marker(std::string_view value);

// Redacts every line of `text` (lines split at "\n", a "\r" before it dropped; a text ending in
// "\n" loses that last break). Every value found after any secret key is replaced; keys match
// in any letter case (ASCII case folding, so positions never move).
std::string redact_secrets(std::string_view text);

}  // namespace velkor::bridge
