// Canonical JSON of arbitrary documents: the text must read back as the same value, and
// canonicalising that value again must give the same bytes.
#include "crypto/jcs.hpp"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto j = nlohmann::json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;
    auto text = velkor::crypto::canonicalize(j);
    if (!text) return 0;  // non-finite numbers cannot be written
    const auto back = nlohmann::json::parse(*text, nullptr, false);
    if (back.is_discarded() || !(back == j)) std::abort();
    auto again = velkor::crypto::canonicalize(back);
    if (!again || *again != *text) std::abort();
    return 0;
}
