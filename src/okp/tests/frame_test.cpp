/*
 * Pins the byte layout of the 17-byte frame header and the 13-byte fragment header, and the rules
 * a frame must meet to be decoded. The helper raw_frame writes any field values, so the tests can
 * produce frames the decoder has to refuse. The later tests cover reuse of buffers: decoding and
 * encoding into a buffer the caller owns, a pool that bounds how many buffers it keeps and how
 * large, and a context that builds whole frames.
 */
#include "okp/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velkor::okp::framing {
namespace {

using K = WsError::Kind;

// A header with the given fields, then `extra` bytes of payload (0xAB, 0xAC, ...).
Bytes raw_frame(std::uint8_t version, std::uint8_t type, std::uint16_t channel, std::uint32_t payload_len,
                std::size_t extra, std::uint8_t subtype = 0, std::uint64_t sequence = 0x0102030405060708) {
    // payload_len is written as given and never adjusted to `extra`, which lets a test announce 10
    // bytes and supply 5.
    FrameHeader h{version, type, subtype, channel, sequence, payload_len};
    auto head = h.encode();
    Bytes out(head.begin(), head.end());
    for (std::size_t i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(0xAB + i));
    return out;
}

TEST(FrameCodec, HeaderLayoutIsLittleEndianAtFixedOffsets) {
    // Every byte has its own value, so a swapped or shifted field cannot go unnoticed. The channel
    // starts at offset 3, the sequence at 5 and the payload length at 13.
    const FrameHeader h{1, 2, 3, 0x0405, 0x060708090A0B0C0Dull, 0x0E0F1011};
    const auto bytes = h.encode();
    const std::array<std::uint8_t, 17> expected{1, 2, 3, 0x05, 0x04, 0x0D, 0x0C, 0x0B, 0x0A, 0x09,
                                                0x08, 0x07, 0x06, 0x11, 0x10, 0x0F, 0x0E};
    EXPECT_EQ(bytes, expected);
}

TEST(FrameCodec, DecodeFailuresInCheckOrder) {
    struct Case {
        const char* name;
        Bytes input;
        const char* text;
    };
    // The second case breaks two rules and must report the version, which fixes the order of the
    // checks. Valid types are 1 to 7, so 0 and 8 are the nearest refused values. In the last case,
    // adding the 17 header bytes to 2^32-1 in 32 bits would wrap to 16, and a 20-byte input would
    // then look long enough.
    const Case cases[] = {
        {"16 bytes", Bytes(16, 1), "invalid frame format"},
        {"version 2 with type 0: version first", raw_frame(2, 0, 0, 0, 0), "unknown frame version"},
        {"type 0", raw_frame(1, 0, 0, 0, 0), "invalid frame format"},
        {"type 8", raw_frame(1, 8, 0, 0, 0), "invalid frame format"},
        {"type 255", raw_frame(1, 255, 0, 0, 0), "invalid frame format"},
        {"control on channel 5", raw_frame(1, 2, 5, 0, 0), "protocol error: control frames must use channel 0"},
        {"10 announced, 5 present", raw_frame(1, 1, 0, 10, 5), "invalid frame format"},
        {"payload_len 2^32-1", raw_frame(1, 1, 0, 0xFFFFFFFFu, 3), "invalid frame format"},
    };
    for (const auto& c : cases) {
        auto frame = OkpFrame::decode(c.input);
        ASSERT_FALSE(frame) << c.name;
        EXPECT_EQ(frame.error().to_string(), c.text) << c.name;
    }
}

TEST(FrameCodec, DecodeAcceptsTheEdges) {
    auto empty = OkpFrame::decode(raw_frame(1, 1, 0, 0, 0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->payload.empty());

    auto type7 = OkpFrame::decode(raw_frame(1, 7, 9, 0, 0));
    ASSERT_TRUE(type7);
    EXPECT_EQ(type7->header.frame_type, 7);

    // The sub-type matters for control frames only. A data frame keeps the value 200 unchecked,
    // although valid control sub-types end at 5.
    auto data_subtype = OkpFrame::decode(raw_frame(1, 1, 3, 0, 0, 200));
    ASSERT_TRUE(data_subtype);
    EXPECT_EQ(data_subtype->header.control_subtype, 200);

    // 10 announced, 12 present: the last two are ignored.
    const Bytes input = raw_frame(1, 1, 4, 10, 12);
    auto frame = OkpFrame::decode(input);
    ASSERT_TRUE(frame);
    // Ten payload bytes after the 17-byte header end at offset 27 of the 29 bytes.
    EXPECT_EQ(frame->payload, Bytes(input.begin() + 17, input.begin() + 27));
    EXPECT_EQ(frame->header.sequence, 0x0102030405060708u);
    EXPECT_EQ(frame->header.channel_id, 4);
    // Re-encoding reproduces the first 17 + payload_len bytes.
    EXPECT_EQ(frame->encode(), Bytes(input.begin(), input.begin() + 27));
}

TEST(FrameCodec, HeaderDecodeAndValidateApplyTheirOwnRules) {
    // The control-channel rule belongs to the frame decoder and validate, not to the header decoder.
    auto header = FrameHeader::decode(raw_frame(1, 2, 5, 100, 0));
    // The header decoder accepts this input even though none of the 100 announced payload bytes
    // are there. Callers that use it alone must check the length and the channel themselves.
    ASSERT_TRUE(header);
    EXPECT_EQ(header->validate().error().to_string(), "protocol error: control frames must use channel 0");

    // validate looks at the version and the control channel but not at the range of the type, so
    // type 9 passes here while OkpFrame::decode refuses type 8.
    FrameHeader odd{1, 9, 0, 0, 0, 0};
    EXPECT_TRUE(odd.validate());
    FrameHeader v2{2, 1, 0, 0, 0, 0};
    EXPECT_EQ(v2.validate().error().kind(), K::UnknownFrameVersion);
}

TEST(FrameCodec, DecodeIntoLeavesTheBufferAloneOnFailure) {
    // The three nines show whether a failed call has touched the buffer. The first input fails on
    // its length and the second on the channel rule, so both checks must come before any write.
    Bytes buffer{9, 9, 9};
    EXPECT_FALSE(OkpFrame::decode_into(raw_frame(1, 1, 0, 10, 5), buffer));
    EXPECT_EQ(buffer, (Bytes{9, 9, 9}));
    EXPECT_FALSE(OkpFrame::decode_into(raw_frame(1, 2, 1, 0, 0), buffer));
    EXPECT_EQ(buffer, (Bytes{9, 9, 9}));

    auto header = OkpFrame::decode_into(raw_frame(1, 1, 0, 2, 2), buffer);
    ASSERT_TRUE(header);
    EXPECT_EQ(buffer, (Bytes{0xAB, 0xAC}));
    EXPECT_EQ(header->payload_len, 2u);
}

TEST(FrameCodec, EncodeIntoReplacesTheBufferContent) {
    // The header is given a payload_len of 0. The round trip at the end holds only because make
    // takes the length from the payload, here 3.
    const auto frame = OkpFrame::make(FrameHeader{1, 1, 0, 3, 42, 0}, Bytes{1, 2, 3});
    // The buffer starts longer than the frame, so bytes left over from earlier use would show in
    // the size: 17 + 3 = 20.
    Bytes buffer(100, 0xEE);
    frame.encode_into(buffer);
    EXPECT_EQ(buffer, frame.encode());
    EXPECT_EQ(buffer.size(), 20u);
    auto back = OkpFrame::decode(buffer);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, frame);
}

TEST(FrameCodec, ControlSubTypes) {
    for (std::uint8_t v = 1; v <= 5; ++v) EXPECT_TRUE(control_subtype_from_u8(v)) << int(v);
    EXPECT_EQ(control_subtype_from_u8(0).error().to_string(), "protocol error: unknown control sub-type: 0");
    EXPECT_EQ(control_subtype_from_u8(6).error().to_string(), "protocol error: unknown control sub-type: 6");
    EXPECT_EQ(control_subtype_from_u8(255).error().to_string(), "protocol error: unknown control sub-type: 255");
}

TEST(FrameCodec, FragmentHeader) {
    EXPECT_EQ(FragmentHeader::decode(Bytes(12, 0)).error().kind(), K::InvalidFrameFormat);
    // In little-endian order this is flags 5, id 7 in eight bytes, index 0 and total 3. The
    // trailing 0xFF is fragment data, which the header decoder leaves alone.
    const Bytes input{0x05, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x03, 0x00, 0xFF};
    auto header = FragmentHeader::decode(input);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (FragmentHeader{5, 7, 0, 3}));
    const auto encoded = header->encode();
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), Bytes(input.begin(), input.begin() + 13));
}

TEST(FrameBufferPool, KeepsAtMostMaxBuffersOfBoundedCapacity) {
    FrameBufferPool pool;
    Bytes fresh = pool.acquire();
    EXPECT_TRUE(fresh.empty());
    EXPECT_EQ(fresh.capacity(), 16384u);

    // The 33rd release finds 32 buffers in the pool, so its buffer is dropped and the count stays
    // put.
    for (int i = 0; i < 33; ++i) pool.release(pool.pooled() < 32 ? Bytes(10, 1) : Bytes(10, 2));
    EXPECT_EQ(pool.pooled(), 32u);

    FrameBufferPool small = FrameBufferPool::with_capacity(16384, 4);
    Bytes big;
    // The bound checked here is 32768, twice the 16384 the pool was made with, so a buffer of
    // 40000 is not kept.
    big.reserve(40000);
    small.release(std::move(big));
    EXPECT_EQ(small.pooled(), 0u);
    Bytes exact;
    exact.reserve(32768);
    // reserve may allocate more than was asked for. The real capacity is read before the move and
    // decides which result to expect.
    const auto cap = exact.capacity();
    small.release(std::move(exact));
    ASSERT_EQ(small.pooled(), cap <= 32768 ? 1u : 0u);

    // Last in, first out, emptied with its capacity kept.
    Bytes marked;
    marked.reserve(1000);
    marked.push_back(7);
    // Comparing addresses proves that the same storage comes back, and not a new buffer of equal
    // size.
    const auto* data = marked.data();
    small.release(std::move(marked));
    Bytes again = small.acquire();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), data);
    small.clear();
    EXPECT_EQ(small.pooled(), 0u);
}

TEST(FrameEncodeContext, EncodesDataAndControlFrames) {
    FrameEncodeContext ctx;
    const Bytes empty = ctx.encode_data_frame(0x0201, 5, {});
    // Version 1, type 1, sub-type 0, then channel 0x0201 with its low byte first, the sequence 5
    // in eight bytes and a payload length of 0.
    const Bytes expected{1, 1, 0, 0x01, 0x02, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(empty, expected);
    ctx.release_buffer(Bytes(empty));

    const Bytes payload{1, 2, 3, 4};
    const Bytes control = ctx.encode_control_frame(ControlSubType::Pong, 9, payload);
    auto frame = OkpFrame::decode(control);
    ASSERT_TRUE(frame);
    // The caller names no channel; the context sets 0, as control frames require. Pong is sub-type
    // 2.
    EXPECT_EQ(frame->header, (FrameHeader{1, 2, 2, 0, 9, 4}));
    EXPECT_EQ(frame->payload, payload);
}

}  // namespace
}  // namespace velkor::okp::framing
