// The frame codec on untrusted bytes: decoding never faults, the three decoders agree with each
// other, and whatever decodes re-encodes to the bytes it came from.
#include "okp/frame.hpp"

#include <cstdlib>
#include <cstring>

using namespace velkor::okp::framing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    auto frame = OkpFrame::decode(input);
    // The marker byte shows later whether a failed decode_into touched the buffer.
    Bytes into{0xEE};
    auto header = OkpFrame::decode_into(input, into);
    auto bare = FrameHeader::decode(input);
    if (frame.has_value() != header.has_value()) std::abort();
    if (frame) {
        if (!bare || *bare != frame->header || *header != frame->header) std::abort();
        if (into != frame->payload || frame->payload.size() != frame->header.payload_len) std::abort();
        // A frame that decodes must also satisfy validate, so the decoder may not be the laxer of
        // the two.
        if (!frame->header.validate()) std::abort();
        const Bytes encoded = frame->encode();
        if (encoded.size() != FRAME_HEADER_LEN + frame->payload.size()) std::abort();
        // Only the encoded length is compared, because decode ignores input bytes after the first
        // frame.
        if (std::memcmp(encoded.data(), data, encoded.size()) != 0) std::abort();
        // Starts with three stale bytes to show that encode_into replaces old content instead of
        // appending to it.
        Bytes reused(3, 1);
        frame->encode_into(reused);
        if (reused != encoded) std::abort();
    } else if (into != Bytes{0xEE}) {
        std::abort();  // a failed decode_into must leave the buffer alone
    } else if (frame.error().to_string() != header.error().to_string()) {
        std::abort();
    }
    // Any 13 bytes must decode as a fragment header, whatever their values.
    if (size >= FRAGMENT_HEADER_LEN) {
        auto fragment = FragmentHeader::decode(input);
        if (!fragment) std::abort();
        const auto again = fragment->encode();
        if (std::memcmp(again.data(), data, FRAGMENT_HEADER_LEN) != 0) std::abort();
    }
    if (size > 0) (void)control_subtype_from_u8(data[0]);
    FrameEncodeContext ctx;
    // The cast keeps the low 16 bits of the size, so 65537 bytes go out on channel 1; the sequence
    // carries the full size.
    Bytes encoded = ctx.encode_data_frame(static_cast<std::uint16_t>(size), size, input);
    auto back = OkpFrame::decode(encoded);
    if (!back || back->payload != Bytes(data, data + size)) std::abort();
    ctx.release_buffer(std::move(encoded));
    return 0;
}
