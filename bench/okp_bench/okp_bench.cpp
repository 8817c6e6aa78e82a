// Frame codec throughput: 1 million frames of 1 KB payload encoded into a reused buffer and
// decoded into a reused payload buffer, against memcpy moving the same bytes the same two ways
// (the frame into the wire buffer, the payload out of it). Each side runs five times in
// alternation; the best run of each counts. The last line is the comparison:
//   frame_codec ratio=<ours/memcpy>
#include "okp/frame.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace velkor::okp::framing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 1'000'000;
constexpr std::size_t kPayload = 1024;

// Keeps the compiler from dropping work whose result is otherwise unused.
inline void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

double run_codec(const Bytes& payload) {
    OkpFrame frame = OkpFrame::make(FrameHeader{1, 1, 0, 3, 0, 0}, payload);
    Bytes wire;
    Bytes out;
    wire.reserve(FRAME_HEADER_LEN + kPayload);
    out.reserve(kPayload);
    std::uint64_t check = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
        frame.header.sequence = i;
        frame.encode_into(wire);
        keep(wire.data());
        auto header = OkpFrame::decode_into(wire, out);
        keep(out.data());
        check += header->sequence;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (check != kFrames * (kFrames - 1) / 2) std::puts("codec result mismatch");
    return seconds;
}

double run_memcpy(const Bytes& payload) {
    std::vector<std::uint8_t> source(FRAME_HEADER_LEN + kPayload, 1);
    std::memcpy(source.data() + FRAME_HEADER_LEN, payload.data(), kPayload);
    std::vector<std::uint8_t> wire(FRAME_HEADER_LEN + kPayload);
    std::vector<std::uint8_t> out(kPayload);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
        source[5] = static_cast<std::uint8_t>(i);
        std::memcpy(wire.data(), source.data(), source.size());
        keep(wire.data());
        std::memcpy(out.data(), wire.data() + FRAME_HEADER_LEN, kPayload);
        keep(out.data());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    Bytes payload(kPayload);
    for (std::size_t i = 0; i < kPayload; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    double codec = 1e9, reference = 1e9;
    for (int round = 0; round < 5; ++round) {
        codec = std::min(codec, run_codec(payload));
        reference = std::min(reference, run_memcpy(payload));
    }
    std::printf("frames=%zu payload=%zu codec=%.1fms memcpy=%.1fms\n", kFrames, kPayload, codec * 1e3, reference * 1e3);
    std::printf("frame_codec ratio=%.2f\n", codec / reference);
    return 0;
}
