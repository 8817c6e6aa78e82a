/*
 * Cuts a message into Data frames that each start with a fragment header, and rebuilds messages
 * from such fragments in whatever order they arrive. On the receiving side a payload goes through
 * parse_fragment into add_fragment, which files it under its message id and hands a complete set
 * to build. The assembler's table is guarded by one mutex, held by the public methods while they
 * touch it. The fragmenter has no lock, though its capsule id counter changes with each message.
 */
#include "okp/fragment.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velkor::okp::fragment {

// Decides from the header bytes alone: some flag must be set and the index must lie below the
// count, which also rules out a count of zero.
bool is_fragmented_frame(ByteView payload) {
    if (payload.size() < framing::FRAGMENT_HEADER_LEN) return false;
    auto h = FragmentHeader::decode(payload);
    return h && (h->flags & 0x07) != 0 && h->fragment_index < h->fragment_count;
}

std::optional<Fragment> parse_fragment(Bytes bytes, MonoTime now) {
    auto h = FragmentHeader::decode(bytes);
    if (!h) return std::nullopt;
    return Fragment{Bytes(bytes.begin() + framing::FRAGMENT_HEADER_LEN, bytes.end()), now, *h};
}

Fragmenter::Fragmenter(std::size_t max_fragment_size)
    : max_fragment_size_(std::clamp<std::size_t>(max_fragment_size, 1, kMaxFragmentSize)) {}

Fragmenter Fragmenter::from_config(const WsConfig& config) {
    // The minimum is taken in 64 bits before narrowing, so a large setting cannot be truncated
    // where size_t is smaller.
    return Fragmenter(static_cast<std::size_t>(std::min<std::uint64_t>(config.max_fragment_size, kMaxFragmentSize)));
}

WsResult<std::vector<framing::OkpFrame>> Fragmenter::fragment(Bytes data, std::uint16_t channel_id,
                                                              std::uint64_t first_sequence) {
    const std::size_t size = max_fragment_size_;
    // Rounds up: 10 bytes at size 4 give (10 + 3) / 4 = 3 fragments. An empty message still takes
    // one fragment, so the receiver gets it.
    const std::size_t total = data.empty() ? 1 : (data.size() + size - 1) / size;
    if (total > kMaxFragments) return std::unexpected(WsError::Kind::PayloadTooLarge);
    // total is at least 1, so total - 1 cannot underflow. Three fragments may start at UINT64_MAX
    // - 2, but no later.
    if (first_sequence > UINT64_MAX - (total - 1))
        return std::unexpected(WsError::protocol("fragment sequence numbers would wrap"));
    const std::uint64_t id = next_capsule_id_;
    // The id advances only after the checks above, so a refused message uses none. Wrapping goes
    // back to 1 and skips 0.
    next_capsule_id_ = id == UINT64_MAX ? 1 : id + 1;

    std::vector<framing::OkpFrame> frames;
    frames.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t begin = i * size;
        const std::size_t end = std::min(begin + size, data.size());
        std::uint8_t flags = i == 0 ? kFlagFirst : 0;
        // For 10 bytes at size 4 the flags are First|More (0x05), More (0x04) and Last (0x02). A
        // single fragment carries First|Last (0x03).
        flags |= (i + 1) * size < data.size() ? kFlagMore : kFlagLast;
        const FragmentHeader h{flags, id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(total)};
        const auto hb = h.encode();
        Bytes payload;
        payload.reserve(hb.size() + (end - begin));
        payload.insert(payload.end(), hb.begin(), hb.end());
        payload.insert(payload.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
                       data.begin() + static_cast<std::ptrdiff_t>(end));
        framing::FrameHeader fh;
        fh.frame_type = static_cast<std::uint8_t>(framing::FrameType::Data);
        fh.channel_id = channel_id;
        fh.sequence = first_sequence + i;
        frames.push_back(framing::OkpFrame::make(fh, std::move(payload)));
    }
    return frames;
}

WsResult<std::vector<Bytes>> Fragmenter::fragment_to_bytes(Bytes data, std::uint16_t channel_id,
                                                           std::uint64_t first_sequence) {
    auto frames = fragment(std::move(data), channel_id, first_sequence);
    if (!frames) return std::unexpected(frames.error());
    std::vector<Bytes> out;
    out.reserve(frames->size());
    for (const auto& f : *frames) out.push_back(f.encode());
    return out;
}

FragmentAssembler::FragmentAssembler(Duration timeout, std::size_t max_size, MonoClock clock)
    : max_assembly_size_(max_size), timeout_(timeout), clock_(std::move(clock)) {}

// A mutex cannot be moved, so the new object starts with its own. The source is not locked, so no
// other thread may be using it during the move.
FragmentAssembler::FragmentAssembler(FragmentAssembler&& other) noexcept
    : table_(std::move(other.table_)),
      max_assembly_size_(other.max_assembly_size_),
      timeout_(other.timeout_),
      clock_(std::move(other.clock_)) {}

// The caller must hold mutex_. An entry exactly max_age old stays, and the id in keep survives
// whatever its age.
std::size_t FragmentAssembler::remove_older_than(Duration max_age, MonoTime now, std::optional<std::uint64_t> keep) {
    std::size_t removed = 0;
    for (auto it = table_.begin(); it != table_.end();) {
        const auto age = now > it->second.started_at ? now - it->second.started_at : Duration::zero();
        if (age > max_age && (!keep || it->first != *keep)) {
            it = table_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

WsResult<std::optional<Bytes>> FragmentAssembler::add_fragment(Fragment fragment) {
    std::unique_lock lock(mutex_);
    const MonoTime now = clock_();
    const std::uint64_t id = fragment.header.message_id;
    // The fragment's own assembly is spared here so that a late final fragment can still complete
    // it; its age is checked only at the end, if it remains incomplete.
    remove_older_than(timeout_, now, id);
    auto [it, inserted] = table_.try_emplace(id);
    PendingAssembly& a = it->second;
    if (inserted) {
        a.started_at = now;
        a.capsule_id = id;
        // The first fragment to arrive fixes the expected total, whatever its index; counts in
        // later fragments are not consulted.
        a.expected_total = fragment.header.fragment_count;
    }
    if (a.capsule_id != id) return std::unexpected(WsError::protocol("capsule ID mismatch"));
    if (fragment.header.flags & kFlagFirst) a.has_first = true;
    if (fragment.header.flags & kFlagLast) {
        a.has_last = true;
        // With no count in the header, the last fragment supplies it: index 4 means 5 fragments.
        // The cap keeps index 65535 from producing 65536, which would become 0 in 16 bits.
        if (a.expected_total == 0)
            a.expected_total = static_cast<std::uint16_t>(std::min<std::uint32_t>(fragment.header.fragment_index + 1u, 65535));
    }
    const std::uint16_t index = fragment.header.fragment_index;
    // A repeated index replaces the earlier fragment, so the map's size counts distinct indexes
    // and a resend cannot complete a message by itself.
    a.fragments.insert_or_assign(index, std::move(fragment));
    // Summed afresh each time because a replacement may change the size. Going over the limit
    // discards the whole assembly, not just this fragment.
    std::uint64_t sum = 0;
    for (const auto& [_, f] : a.fragments) sum += f.payload.size();
    if (sum > max_assembly_size_) {
        table_.erase(it);
        return std::unexpected(WsError::Kind::PayloadTooLarge);
    }
    if (a.has_first && a.has_last && a.expected_total != 0 && a.fragments.size() == a.expected_total) {
        // The assembly is moved out before its entry is erased, since the reference a dies with
        // the entry. Unlocking before build keeps the copying of a large message from blocking
        // other callers.
        PendingAssembly done = std::move(a);
        table_.erase(it);
        lock.unlock();
        return build(std::move(done));
    }
    const auto age = now > a.started_at ? now - a.started_at : Duration::zero();
    if (age > timeout_) {
        table_.erase(it);
        return std::unexpected(WsError::Kind::Timeout);
    }
    return std::optional<Bytes>{};
}

WsResult<std::optional<Bytes>> FragmentAssembler::build(PendingAssembly a) {
    if (!(a.has_first && a.has_last && a.expected_total != 0 && a.fragments.size() == a.expected_total))
        return std::unexpected(WsError::protocol("assembly incomplete"));
    std::size_t total = 0;
    for (const auto& [_, f] : a.fragments) total += f.payload.size();
    Bytes out;
    out.reserve(total);
    for (std::uint32_t i = 0; i < a.expected_total; ++i) {
        auto f = a.fragments.find(static_cast<std::uint16_t>(i));
        // A matching count does not prove the indexes are contiguous: with a total of 3, indexes
        // 0, 1 and 7 get this far and fail on 2. The entry has already left the table by then.
        if (f == a.fragments.end()) return std::unexpected(WsError::protocol(fmt::format("missing fragment {}", i)));
        out.insert(out.end(), f->second.payload.begin(), f->second.payload.end());
    }
    return std::optional<Bytes>(std::move(out));
}

bool FragmentAssembler::cancel_assembly(std::uint64_t capsule_id) {
    std::lock_guard lock(mutex_);
    return table_.erase(capsule_id) > 0;
}

bool FragmentAssembler::has_active_assembly(std::uint64_t capsule_id) const {
    std::lock_guard lock(mutex_);
    return table_.contains(capsule_id);
}

std::size_t FragmentAssembler::active_assembly_count() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

std::size_t FragmentAssembler::cleanup() { return cleanup_with_duration(timeout_); }

std::size_t FragmentAssembler::cleanup_with_duration(Duration max_age) {
    std::lock_guard lock(mutex_);
    return remove_older_than(max_age, clock_(), std::nullopt);
}

FragmentStats FragmentAssembler::stats() const {
    std::lock_guard lock(mutex_);
    FragmentStats s;
    const MonoTime now = clock_();
    s.active_assemblies = table_.size();
    for (const auto& [_, a] : table_) {
        s.total_fragments += a.fragments.size();
        const auto age = now > a.started_at ? now - a.started_at : Duration::zero();
        // Whole seconds, rounded down, so an assembly 1.9 seconds old reports 1.
        s.oldest_age_secs =
            std::max<std::uint64_t>(s.oldest_age_secs, static_cast<std::uint64_t>(
                                                           std::chrono::duration_cast<std::chrono::seconds>(age).count()));
    }
    return s;
}

}  // namespace velkor::okp::fragment
