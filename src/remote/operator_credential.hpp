#pragma once
// The operator's credential for POST "/pairing/generate". Arming a pairing hands out its secret
// (the QR payload), so the route must know that the operator asks, and a loopback address does
// not tell: every local user shares it. The daemon writes a fresh random credential into an
// owner-only file of its data folder at each start; a local program of the operator reads it
// and sends it as "Authorization: Bearer <credential>". The window needs none: it arms its
// pairings through the bridge.

#include "util/error.hpp"
#include "vault/secret_bytes.hpp"

#include <filesystem>
#include <string_view>

namespace velkor::remote {

inline constexpr std::string_view kOperatorCredentialFile = "pairing-credential";

// <data directory>/pairing-credential.
std::filesystem::path operator_credential_path();

// Draws a fresh credential (32 random bytes as standard Base64), writes it to `file` (mode 0600
// from the start, replacing an older one in one step) and returns it.
util::Result<vault::SecretBytes> issue_operator_credential(const std::filesystem::path& file);

// The credential stored in `file`, without surrounding white space.
util::Result<vault::SecretBytes> read_operator_credential(const std::filesystem::path& file);

// Whether an Authorization header value is the scheme "Bearer" (its name in any letter case),
// one or more spaces and `credential` (compared in constant time). An empty credential matches
// nothing.
bool presents_operator_credential(std::string_view authorization, const vault::SecretBytes& credential);

}  // namespace velkor::remote
