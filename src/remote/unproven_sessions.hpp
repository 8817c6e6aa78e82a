#pragma once
// The sessions whose client has not yet sent a sealed frame that opens. A capsule proves nothing
// (it carries no proof of the paired key, and the client id travels in clear), so such a session
// may belong to anyone who knows an id: it can open none of the events it is sent, and what it
// costs is its connection and the sealing of every event. These sessions live under the same idle
// rule as any other (a listening device keeps its session with Pings), so they are bounded by
// number instead of by lifetime: at most `per_client` of one client id and `total` in all.
//
// Who gives way past a bound is chosen so that a flood pays for itself: among the sessions
// concerned (those of the id, or all), the address that holds the most of them gives way, its
// oldest session first (of equals, the address whose oldest session is the oldest). A session
// from the address where its id last showed the key (a frame that opened, or the pairing
// handshake) gives way only when every other one has. So sessions opened from other addresses
// push out their own before a device's, and a device that reconnects from its own address pushes
// out its own stale sessions. What is left to an attacker who knows an id is written in
// docs/PROTOCOL.md (sessions and their limits).
//
// Thread-safe: sessions of several strands add and remove themselves. The callback that pushes a
// session out is called outside the lock, on the thread of the session that was added; it must
// only hand the work to its own session's executor. The newcomer itself may be the one pushed out.

#include <boost/asio/ip/address.hpp>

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
    using Address = boost::asio::ip::address;
    explicit UnprovenSessions(UnprovenLimits limits = {}) : limits_(limits) {}

    using PushOut = std::function<void()>;
    // Counts a new unproven session of `client_id` from `address`; sessions beyond a bound are
    // no longer counted and are told through their `push_out`. Answers the session's entry.
    std::uint64_t add(const std::string& client_id, const Address& address, PushOut push_out);
    // The session proved its key or ended (an entry already pushed out is ignored).
    void remove(std::uint64_t entry);
    // `client_id` showed its key from `address` (a frame opened, or it paired from there).
    void proven_at(const std::string& client_id, const Address& address);

    [[nodiscard]] std::size_t count(const std::string& client_id) const;
    [[nodiscard]] std::size_t total() const;
    [[nodiscard]] UnprovenLimits limits() const noexcept { return limits_; }

private:
    struct Entry {
        std::string client_id;
        Address address;
        PushOut push_out;
    };
    using Entries = std::map<std::uint64_t, Entry>;
    // The session that gives way among those of `client_id` (all sessions when null).
    Entries::iterator victim(const std::string* client_id);
    [[nodiscard]] std::size_t count_locked(const std::string& client_id) const;

    UnprovenLimits limits_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    Entries entries_;  // oldest first
    std::map<std::string, std::size_t, std::less<>> per_client_;
    std::map<std::string, Address, std::less<>> proven_at_;
};

}  // namespace velkor::remote
