/*
 * Turns an OkpKeyError into message text or an enumerator name; a value other than
 * SourceUnavailable reads as the size error.
 */
#include "crypto/okp_key_source.hpp"

namespace velkor::crypto {

std::string_view okp_key_error_text(OkpKeyError e) {
    return e == OkpKeyError::SourceUnavailable ? "Master key source unavailable" : "Invalid key size";
}

std::string_view okp_key_error_name(OkpKeyError e) {
    return e == OkpKeyError::SourceUnavailable ? "SourceUnavailable" : "InvalidKeySize";
}

}  // namespace velkor::crypto
