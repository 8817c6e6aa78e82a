// Serialised version-2 capsules from untrusted JSON text: the readers must refuse or accept
// without fault, and whatever they accept must survive a write/read round trip and an opening
// attempt under a fixed key.
#include "crypto/nonce_tracker.hpp"
#include "crypto/v2_at_rest.hpp"
#include "crypto/v2_wire.hpp"

#include <cstdlib>

using namespace velkor::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bytes master(32, 0x42);
    static const std::array<std::uint8_t, 32> env{};
    static NonceTracker tracker(64);
    const auto j = nlohmann::json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;

    if (auto s = serialized_v2_wire_from_json(j)) {
        if (auto c = deserialize_capsule_v2_wire(*s)) {
            const auto again = deserialize_capsule_v2_wire(serialize_capsule_v2_wire(*c));
            if (!again || !(*again == *c)) std::abort();
            (void)c->debug();
            (void)decrypt_capsule_v2_wire(master, {}, env, *c, tracker, 60);
        }
    }
    if (auto s = serialized_v2_at_rest_from_json(j)) {
        if (auto c = deserialize_capsule_v2_at_rest(*s)) {
            const auto again = deserialize_capsule_v2_at_rest(serialize_capsule_v2_at_rest(*c));
            if (!again || !(*again == *c)) std::abort();
            (void)c->debug();
            (void)decrypt_capsule_v2_at_rest(master, *c, env, tracker, 60);
        }
    }
    return 0;
}
