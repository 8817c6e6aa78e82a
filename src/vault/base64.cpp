/*
 * Decodes Base64 into a SecretBytes buffer sized beforehand, then returns a second one holding
 * just the bytes written.
 */
#include "vault/base64.hpp"

namespace velkor::vault {

util::Result<SecretBytes> base64_decode(std::string_view text) {
    SecretBytes out(util::base64_decoded_capacity(text));
    auto written = util::base64_decode_into(text, out.span());
    if (!written) return util::fail(std::move(written.error()));
    return SecretBytes(out.span().first(*written));
}

}  // namespace velkor::vault
