#pragma once
// The sessions whose client has not yet sent a sealed frame that opens. A capsule proves nothing
// (it carries no proof of the paired key, and the client id travels in clear), so such a session
// may belong to anyone who knows an id: it can open none of the events it is sent, and what it
// costs is its connection and the sealing of every event. These sessions live under the same idle
// rule as any other (a listening device keeps its session with Pings), so they are bounded by
// number instead of by lifetime: at most `per_client` of one client id and `total` in all, the
// oldest giving way to a new one. A genuine device that has sent one request is out of reach of
// the bound; one that only listens and is pushed out reconnects, pushing out the oldest in turn.
//
// Thread-safe: sessions of several strands add and remove themselves. The callback that pushes a
// session out is called outside the lock, on the thread of the session that was added; it must
// only hand the work to its own session's executor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velkor::remote {

struct UnprovenLimits {
    std::size_t per_client = 8;
    std::size_t total = 256;
};

class UnprovenSessions {
public:
    explicit UnprovenSessions(UnprovenLimits limits = {}) : limits_(limits) {}

    using PushOut = std::function<void()>;
    // Counts a new unproven session of `client_id`; sessions beyond a bound, oldest first, are
    // no longer counted and are told through their `push_out`. Answers the session's entry.
    std::uint64_t add(const std::string& client_id, PushOut push_out);
    // The session proved its key or ended (an entry already pushed out is ignored).
    void remove(std::uint64_t entry);

    [[nodiscard]] std::size_t count(const std::string& client_id) const;
    [[nodiscard]] std::size_t total() const;
    [[nodiscard]] UnprovenLimits limits() const noexcept { return limits_; }

private:
    struct Entry {
        std::string client_id;
        PushOut push_out;
    };
    UnprovenLimits limits_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Entry> entries_;  // oldest first
    std::map<std::string, std::size_t, std::less<>> per_client_;
};

}  // namespace velkor::remote
