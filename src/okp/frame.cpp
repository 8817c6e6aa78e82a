/*
 * Encodes and decodes frame headers, whole frames and fragment headers, and recycles buffers for
 * encoding. Integers are little-endian on the wire, written byte by byte so that neither host byte
 * order nor alignment matters. The three frame decoders share one set of checks and differ only in
 * how they hand over the payload: a new copy, a caller's buffer or a view. The encode context
 * takes its output buffers from a pool, which has no lock.
 */
#include "okp/frame.hpp"

#include <cstring>
#include <string>

namespace velkor::okp::framing {
namespace {

template <typename T>
T read_le(const std::uint8_t* p) noexcept {
    // The bytes 0x34 0x12 read as 0x1234. The inner cast widens each byte to T before the shift,
    // without which the upper bytes of a 64-bit value would be shifted out of an int.
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return value;
}

template <typename T>
void write_le(std::uint8_t* p, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint8_t kControl = static_cast<std::uint8_t>(FrameType::Control);

WsError control_channel_error() { return WsError::protocol("control frames must use channel 0"); }

// The checks every frame decoder makes, in their fixed order.
WsResult<FrameHeader> checked_frame_header(ByteView input) {
    // The size check below is a minimum: with a payload_len of 5, any input holding the header
    // plus 5 bytes or more passes, and the decoders ignore what follows the payload.
    auto header = FrameHeader::decode(input);
    if (!header) return header;
    if (header->frame_type == kControl && header->channel_id != 0) return std::unexpected(control_channel_error());
    // 64-bit comparison: a payload_len near 2^32 cannot wrap.
    if (static_cast<std::uint64_t>(input.size()) < FRAME_HEADER_LEN + static_cast<std::uint64_t>(header->payload_len))
        return std::unexpected(WsError::Kind::InvalidFrameFormat);
    return header;
}

}  // namespace

WsResult<ControlSubType> control_subtype_from_u8(std::uint8_t value) {
    // The range is checked before the cast, so 0 and 6 become errors rather than values outside
    // the enum.
    if (value >= 1 && value <= 5) return static_cast<ControlSubType>(value);
    return std::unexpected(WsError::protocol("unknown control sub-type: " + std::to_string(value)));
}

WsResult<FrameHeader> FrameHeader::decode(ByteView input) {
    // This must come first, as the fixed offsets below are read without further bounds checks.
    if (input.size() < FRAME_HEADER_LEN) return std::unexpected(WsError::Kind::InvalidFrameFormat);
    const std::uint8_t* p = input.data();
    // Version is tested before type, so a frame of another version reports UnknownFrameVersion
    // even if its type is also out of range.
    if (p[0] != FRAME_VERSION) return std::unexpected(WsError::Kind::UnknownFrameVersion);
    if (p[1] < 1 || p[1] > 7) return std::unexpected(WsError::Kind::InvalidFrameFormat);
    FrameHeader h;
    h.version = p[0];
    h.frame_type = p[1];
    h.control_subtype = p[2];
    h.channel_id = read_le<std::uint16_t>(p + 3);
    h.sequence = read_le<std::uint64_t>(p + 5);
    h.payload_len = read_le<std::uint32_t>(p + 13);
    return h;
}

// Fields sit at offsets 0, 1, 2, 3, 5 and 13, matching decode; a change to one needs the same
// change in the other. The caller must supply FRAME_HEADER_LEN writable bytes.
void FrameHeader::write_to(std::uint8_t* out) const noexcept {
    out[0] = version;
    out[1] = frame_type;
    out[2] = control_subtype;
    write_le(out + 3, channel_id);
    write_le(out + 5, sequence);
    write_le(out + 13, payload_len);
}

std::array<std::uint8_t, FRAME_HEADER_LEN> FrameHeader::encode() const {
    std::array<std::uint8_t, FRAME_HEADER_LEN> out{};
    write_to(out.data());
    return out;
}

// Encoding writes a header as it stands, so this is where a header built by hand can have its
// version and control channel checked.
WsResult<void> FrameHeader::validate() const {
    if (version != FRAME_VERSION) return std::unexpected(WsError::Kind::UnknownFrameVersion);
    if (frame_type == kControl && channel_id != 0) return std::unexpected(control_channel_error());
    return {};
}

OkpFrame OkpFrame::make(FrameHeader header, Bytes payload) {
    // Overwrites whatever length the caller put in the header, so length and payload agree.
    header.payload_len = static_cast<std::uint32_t>(payload.size());
    return OkpFrame{header, std::move(payload)};
}

WsResult<OkpFrame> OkpFrame::decode(ByteView input) {
    auto header = checked_frame_header(input);
    if (!header) return std::unexpected(std::move(header.error()));
    const auto* body = input.data() + FRAME_HEADER_LEN;
    return OkpFrame{*header, Bytes(body, body + header->payload_len)};
}

WsResult<FrameHeader> OkpFrame::decode_into(ByteView input, Bytes& payload_out) {
    auto header = checked_frame_header(input);
    if (!header) return header;
    const auto* body = input.data() + FRAME_HEADER_LEN;
    // assign reuses the buffer's capacity where it suffices. On an error the function returns
    // earlier and payload_out keeps its old contents.
    payload_out.assign(body, body + header->payload_len);
    return header;
}

// Copies nothing: the view points into input and is valid only as long as those bytes are.
WsResult<std::pair<FrameHeader, ByteView>> OkpFrame::decode_view(ByteView input) {
    auto header = checked_frame_header(input);
    if (!header) return std::unexpected(std::move(header.error()));
    return std::pair<FrameHeader, ByteView>(*header, input.subspan(FRAME_HEADER_LEN, header->payload_len));
}

Bytes OkpFrame::encode() const {
    Bytes out;
    encode_into(out);
    return out;
}

void OkpFrame::encode_into(Bytes& out) const {
    // resize also drops earlier contents, so the same buffer can serve for frame after frame.
    out.resize(FRAME_HEADER_LEN + payload.size());
    header.write_to(out.data());
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (!payload.empty()) std::memcpy(out.data() + FRAME_HEADER_LEN, payload.data(), payload.size());
}

WsResult<FragmentHeader> FragmentHeader::decode(ByteView input) {
    if (input.size() < FRAGMENT_HEADER_LEN) return std::unexpected(WsError::Kind::InvalidFrameFormat);
    const std::uint8_t* p = input.data();
    // Flags at 0, message id at 1, index at 9 and count at 11. Only the length is checked here;
    // the values are left to the caller.
    return FragmentHeader{p[0], read_le<std::uint64_t>(p + 1), read_le<std::uint16_t>(p + 9),
                          read_le<std::uint16_t>(p + 11)};
}

std::array<std::uint8_t, FRAGMENT_HEADER_LEN> FragmentHeader::encode() const {
    std::array<std::uint8_t, FRAGMENT_HEADER_LEN> out{};
    out[0] = flags;
    write_le(out.data() + 1, message_id);
    write_le(out.data() + 9, fragment_index);
    write_le(out.data() + 11, fragment_count);
    return out;
}

FrameBufferPool::FrameBufferPool(std::size_t buffer_size, std::size_t max_buffers)
    : buffer_size_(buffer_size), max_buffers_(max_buffers) {
    buffers_.reserve(max_buffers);
}

// Takes the most recently released buffer, emptied but with its capacity intact. An empty pool
// allocates instead of failing or waiting.
Bytes FrameBufferPool::acquire() {
    if (!buffers_.empty()) {
        Bytes buffer = std::move(buffers_.back());
        buffers_.pop_back();
        buffer.clear();
        return buffer;
    }
    Bytes buffer;
    buffer.reserve(buffer_size_);
    return buffer;
}

void FrameBufferPool::release(Bytes buffer) {
    if (buffers_.size() >= max_buffers_) return;
    buffer.clear();
    // Saturating: a huge buffer_size cannot make the bound wrap.
    const std::size_t bound = buffer_size_ > SIZE_MAX / 2 ? SIZE_MAX : buffer_size_ * 2;
    // Buffers that grew past twice the normal size are freed, so one huge frame does not pin its
    // memory in the pool. With a buffer_size of 4096, a capacity of 8192 is kept and 8193 is not.
    if (buffer.capacity() > bound) return;
    buffers_.push_back(std::move(buffer));
}

// header.payload_len is written unchanged, so it must already equal payload.size(); the two
// helpers below set it so.
Bytes FrameEncodeContext::encode(const FrameHeader& header, ByteView payload) {
    Bytes out = pool_.acquire();
    header.write_to(header_buf_.data());
    out.resize(FRAME_HEADER_LEN + payload.size());
    std::memcpy(out.data(), header_buf_.data(), FRAME_HEADER_LEN);
    if (!payload.empty()) std::memcpy(out.data() + FRAME_HEADER_LEN, payload.data(), payload.size());
    return out;
}

Bytes FrameEncodeContext::encode_data_frame(std::uint16_t channel_id, std::uint64_t sequence, ByteView payload) {
    FrameHeader header{FRAME_VERSION, static_cast<std::uint8_t>(FrameType::Data), 0, channel_id, sequence,
                       static_cast<std::uint32_t>(payload.size())};
    return encode(header, payload);
}

Bytes FrameEncodeContext::encode_control_frame(ControlSubType subtype, std::uint64_t sequence, ByteView payload) {
    // The channel is fixed at 0 because the decoders reject control frames on any other.
    FrameHeader header{FRAME_VERSION, kControl, static_cast<std::uint8_t>(subtype), 0, sequence,
                       static_cast<std::uint32_t>(payload.size())};
    return encode(header, payload);
}

}  // namespace velkor::okp::framing
