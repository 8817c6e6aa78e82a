#pragma once
// Splitting one large message into numbered fragments (each the payload of its own Data frame)
// and putting them back together, one pending assembly per message id.

#include "okp/frame.hpp"
#include "okp/session_key.hpp"
#include "okp/ws_error.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velkor::okp::fragment {

using framing::Bytes;
using framing::ByteView;
// The 13-byte fragment header of the frame codec: flags, message (capsule) id, index, total.
using FragmentHeader = framing::FragmentHeader;

inline constexpr std::uint8_t kFlagFirst = 0x01;
inline constexpr std::uint8_t kFlagLast = 0x02;
inline constexpr std::uint8_t kFlagMore = 0x04;
inline constexpr std::size_t kMaxFragmentSize = 65536;
inline constexpr std::size_t kMaxFragments = 65535;

struct Fragment {
    Bytes payload;
    MonoTime received_at;
    FragmentHeader header;
    static Fragment make(FragmentHeader header, Bytes payload, MonoTime now = std::chrono::steady_clock::now()) {
        return Fragment{std::move(payload), now, header};
    }
};

[[nodiscard]] bool is_fragmented_frame(ByteView payload);
[[nodiscard]] std::optional<Fragment> parse_fragment(Bytes bytes, MonoTime now = std::chrono::steady_clock::now());

class Fragmenter {
public:
    // Fragment size from the configuration, at most 64 KiB and at least 1 byte.
    static Fragmenter from_config(const WsConfig& config);
    explicit Fragmenter(std::size_t max_fragment_size);

    // The fragment frames of one message in index order. A message that would need more than
    // 65535 fragments (the header cannot number them) is refused with PayloadTooLarge, and one
    // whose sequence numbers would run past 2^64 - 1 with a Protocol error.
    WsResult<std::vector<framing::OkpFrame>> fragment(Bytes data, std::uint16_t channel_id, std::uint64_t first_sequence);
    WsResult<std::vector<Bytes>> fragment_to_bytes(Bytes data, std::uint16_t channel_id, std::uint64_t first_sequence);

    [[nodiscard]] std::size_t max_fragment_size() const noexcept { return max_fragment_size_; }
    [[nodiscard]] std::uint64_t next_capsule_id() const noexcept { return next_capsule_id_; }

private:
    std::size_t max_fragment_size_;
    std::uint64_t next_capsule_id_ = 1;
};

struct FragmentStats {
    std::size_t active_assemblies = 0;
    std::size_t total_fragments = 0;
    std::uint64_t oldest_age_secs = 0;
    bool operator==(const FragmentStats&) const = default;
};

class FragmentAssembler {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr std::size_t kDefaultMaxAssemblySize = 16 * 1024 * 1024;
    static constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

    explicit FragmentAssembler(MonoClock clock = system_mono_clock())
        : FragmentAssembler(kDefaultTimeout, kDefaultMaxAssemblySize, std::move(clock)) {}
    static FragmentAssembler with_timeout(Duration timeout, MonoClock clock = system_mono_clock()) {
        return FragmentAssembler(timeout, kDefaultMaxAssemblySize, std::move(clock));
    }
    static FragmentAssembler with_limits(Duration timeout, std::size_t max_size, MonoClock clock = system_mono_clock()) {
        return FragmentAssembler(timeout, max_size, std::move(clock));
    }
    FragmentAssembler(FragmentAssembler&& other) noexcept;

    // The whole message once its last fragment arrives, nothing while more are awaited, or an
    // error. Assemblies of other ids older than the timeout are reclaimed on the way, so a sender
    // that stops half way does not hold its fragments for good.
    WsResult<std::optional<Bytes>> add_fragment(Fragment fragment);
    bool cancel_assembly(std::uint64_t capsule_id);
    [[nodiscard]] bool has_active_assembly(std::uint64_t capsule_id) const;
    [[nodiscard]] std::size_t active_assembly_count() const;
    std::size_t cleanup();
    std::size_t cleanup_with_duration(Duration max_age);
    [[nodiscard]] FragmentStats stats() const;

private:
    FragmentAssembler(Duration timeout, std::size_t max_size, MonoClock clock);
    struct PendingAssembly {
        MonoTime started_at;
        std::unordered_map<std::uint16_t, Fragment> fragments;
        std::uint64_t capsule_id = 0;
        std::uint16_t expected_total = 0;
        bool has_first = false;
        bool has_last = false;
    };
    static WsResult<std::optional<Bytes>> build(PendingAssembly assembly);
    std::size_t remove_older_than(Duration max_age, MonoTime now, std::optional<std::uint64_t> keep);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, PendingAssembly> table_;
    std::size_t max_assembly_size_;
    Duration timeout_;
    MonoClock clock_;
};

}  // namespace velkor::okp::fragment
