#pragma once
// The remote frame: a fixed 17-byte little-endian header followed by the payload, with its
// decoders and encoders, the control sub-types, the 13-byte fragment header and a pooled encoder.
//
// Header layout: 0 version (u8, must be 1), 1 frame_type (u8, 1..7), 2 control_subtype (u8),
// 3 channel_id (u16, 0 for Control frames), 5 sequence (u64), 13 payload_len (u32).

#include "okp/ws_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <utility>

namespace velkor::okp::framing {

inline constexpr std::uint8_t FRAME_VERSION = 1;
inline constexpr std::size_t FRAME_HEADER_LEN = 17;
inline constexpr std::size_t FRAGMENT_HEADER_LEN = 13;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Values of the frame_type byte that carry a meaning; 3..7 pass the decoders without one.
enum class FrameType : std::uint8_t { Data = 1, Control = 2 };

enum class ControlSubType : std::uint8_t { Ping = 1, Pong = 2, Reserved3 = 3, Reserved4 = 4, Reserved5 = 5 };

// 1..5 give that sub-type; anything else "protocol error: unknown control sub-type: <n>".
WsResult<ControlSubType> control_subtype_from_u8(std::uint8_t value);

struct FrameHeader {
    std::uint8_t version = FRAME_VERSION;
    std::uint8_t frame_type = static_cast<std::uint8_t>(FrameType::Data);
    std::uint8_t control_subtype = 0;
    std::uint16_t channel_id = 0;
    std::uint64_t sequence = 0;
    std::uint32_t payload_len = 0;

    // Size, version and frame-type checks only.
    static WsResult<FrameHeader> decode(ByteView input);
    [[nodiscard]] std::array<std::uint8_t, FRAME_HEADER_LEN> encode() const;
    // The version and the Control-on-channel-0 rule only.
    [[nodiscard]] WsResult<void> validate() const;
    // Writes the 17 header bytes at `out` (which must have room for them).
    void write_to(std::uint8_t* out) const noexcept;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

struct OkpFrame {
    FrameHeader header;
    Bytes payload;

    // A frame whose payload_len is set from the payload.
    static OkpFrame make(FrameHeader header, Bytes payload);

    // Takes one frame from the front of `input`; bytes after it are ignored.
    static WsResult<OkpFrame> decode(ByteView input);
    // The same checks; only when all pass is `payload_out` replaced by the payload.
    static WsResult<FrameHeader> decode_into(ByteView input, Bytes& payload_out);
    // The same checks without a copy: the header and the payload as a view into `input`.
    static WsResult<std::pair<FrameHeader, ByteView>> decode_view(ByteView input);
    // 17 + payload bytes; the header fields are written as they are (payload_len included).
    [[nodiscard]] Bytes encode() const;
    void encode_into(Bytes& out) const;

    friend bool operator==(const OkpFrame&, const OkpFrame&) = default;
};

// Prefix of a fragmenting sender's Data payload. flags: 1 first, 2 last, 4 more follow.
struct FragmentHeader {
    std::uint8_t flags = 0;
    std::uint64_t message_id = 0;
    std::uint16_t fragment_index = 0;
    std::uint16_t fragment_count = 0;

    static WsResult<FragmentHeader> decode(ByteView input);
    [[nodiscard]] std::array<std::uint8_t, FRAGMENT_HEADER_LEN> encode() const;

    friend bool operator==(const FragmentHeader&, const FragmentHeader&) = default;
};

// A last-in first-out stack of reusable output buffers.
class FrameBufferPool {
public:
    static constexpr std::size_t kDefaultBufferSize = 16384;
    static constexpr std::size_t kDefaultMaxBuffers = 32;

    FrameBufferPool() : FrameBufferPool(kDefaultBufferSize, kDefaultMaxBuffers) {}
    static FrameBufferPool with_capacity(std::size_t buffer_size, std::size_t max_buffers) {
        return FrameBufferPool(buffer_size, max_buffers);
    }

    // The most recently released buffer, emptied; else a new one with `buffer_size` capacity.
    Bytes acquire();
    // Keeps the buffer unless the pool is full or the buffer grew beyond twice `buffer_size`.
    void release(Bytes buffer);
    void clear() { buffers_.clear(); }

    [[nodiscard]] std::size_t pooled() const noexcept { return buffers_.size(); }
    [[nodiscard]] std::size_t buffer_size() const noexcept { return buffer_size_; }
    [[nodiscard]] std::size_t max_buffers() const noexcept { return max_buffers_; }

private:
    FrameBufferPool(std::size_t buffer_size, std::size_t max_buffers);
    std::vector<Bytes> buffers_;
    std::size_t buffer_size_;
    std::size_t max_buffers_;
};

// Encodes frames into pooled buffers, assembling each header in one fixed scratch array.
class FrameEncodeContext {
public:
    FrameEncodeContext() = default;

    Bytes encode_data_frame(std::uint16_t channel_id, std::uint64_t sequence, ByteView payload);
    Bytes encode_control_frame(ControlSubType subtype, std::uint64_t sequence, ByteView payload);
    void release_buffer(Bytes buffer) { pool_.release(std::move(buffer)); }

    [[nodiscard]] FrameBufferPool& pool() noexcept { return pool_; }

private:
    Bytes encode(const FrameHeader& header, ByteView payload);
    FrameBufferPool pool_;
    std::array<std::uint8_t, FRAME_HEADER_LEN> header_buf_{};
};

}  // namespace velkor::okp::framing
