// Fragment reassembly from untrusted frames: the input is cut into fragment payloads, each read
// with parse_fragment and given to one assembler with a small size limit. No input may fault, no
// completed message may exceed the limit, and a message split by the fragmenter must come back.
#include "okp/fragment.hpp"

#include <cstdlib>

using namespace velkor::okp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLimit = 4096;
    auto assembler = fragment::FragmentAssembler::with_limits(std::chrono::seconds(30), kLimit);
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 1);
        ++pos;
        fragment::Bytes payload(data + pos, data + pos + len);
        pos += len;
        (void)fragment::is_fragmented_frame(payload);
        auto f = fragment::parse_fragment(std::move(payload));
        if (!f) continue;
        auto r = assembler.add_fragment(std::move(*f));
        if (r && *r && (*r)->size() > kLimit) std::abort();
    }
    (void)assembler.stats();
    (void)assembler.cleanup_with_duration(std::chrono::seconds(0));

    // Round trip through the fragmenter with a fragment size taken from the input.
    fragment::Fragmenter fragmenter(size == 0 ? 1 : 1 + data[0] % 64);
    const fragment::Bytes message(data, data + std::min<std::size_t>(size, 2048));
    auto frames = fragmenter.fragment(message, 0, 0);
    if (!frames) std::abort();
    fragment::FragmentAssembler whole;
    std::optional<fragment::Bytes> out;
    for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
        auto r = whole.add_fragment(*fragment::parse_fragment(it->payload));
        if (!r) std::abort();
        if (*r) out = std::move(**r);
    }
    if (out != message) std::abort();
    return 0;
}
