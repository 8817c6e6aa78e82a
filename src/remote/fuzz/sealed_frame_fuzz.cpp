// A session's receive path on untrusted bytes: decode the frame, open its sealed payload under a
// fixed key. Nothing the peer sends opens without the key, and a frame sealed here opens again.
#include "okp/frame.hpp"
#include "okp/frame_seal.hpp"

#include <cstdlib>

using namespace velkor::okp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(7);
    const SessionKey key(raw);
    const framing::ByteView input(data, size);
    auto frame = framing::OkpFrame::decode(input);
    if (frame) {
        if (open_payload(key, frame->header.sequence, frame->payload)) std::abort();  // forged
        auto sealed = seal_payload(key, frame->header.sequence, frame->payload);
        if (!sealed) std::abort();
        auto opened = open_payload(key, frame->header.sequence, *sealed);
        if (!opened || *opened != frame->payload) std::abort();
        if (frame->header.sequence != UINT64_MAX && open_payload(key, frame->header.sequence + 1, *sealed)) std::abort();
    }
    return 0;
}
