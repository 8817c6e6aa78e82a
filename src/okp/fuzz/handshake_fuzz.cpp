// The handshake and authentication records on untrusted bytes: every reader returns a record or
// a message, never faults; a capsule that reads back is written again as a capsule that reads
// to the same record.
#include "okp/auth.hpp"
#include "okp/handshake.hpp"

#include <cstdlib>

using namespace velkor::okp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto capsule = handshake::read_okp_capsule(input);
    auto parsed = auth::parse_auth_capsule(input);
    if (capsule.has_value() != parsed.has_value() || capsule.has_value() != auth::is_auth_frame(input)) std::abort();
    if (capsule) {
        const std::string text = capsule->to_json();
        auto again = handshake::read_okp_capsule(handshake::as_bytes(text));
        if (!again || !(*again == *capsule)) std::abort();
    } else if (capsule.error().find(" at line ") == std::string::npos) {
        std::abort();
    }
    (void)handshake::read_capsule_request(input);
    (void)handshake::read_auth_response_wire(input);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)auth::create_auth_failure_frame(text, size % 2 == 0);
    return 0;
}
