/*
 * Keeps sessions within a bound per client id and a bound in all, pushing out older ones when a
 * new one exceeds either. Adding records the session, picks victims until both bounds hold, then
 * runs their callbacks. A proven address steers that choice, while removal just frees the place.
 * One mutex guards the entries, the per-client counts and the proven addresses.
 */
#include "remote/unproven_sessions.hpp"

#include <algorithm>
#include <vector>

namespace velkor::remote {

// The caller holds mutex_. A null client_id considers the sessions of every client; end() means
// none qualified.
UnprovenSessions::Entries::iterator UnprovenSessions::victim(const std::string* client_id) {
    const auto concerned = [&](const Entry& e) { return client_id == nullptr || e.client_id == *client_id; };
    const auto kept = [&](const Entry& e) {
        const auto it = proven_at_.find(e.client_id);
        return it != proven_at_.end() && it->second == e.address;
    };
    // Sessions from where their id last showed the key are candidates only when nothing else is.
    bool others = false;
    for (const auto& [entry, e] : entries_) others = others || (concerned(e) && !kept(e));
    const auto candidate = [&](const Entry& e) { return concerned(e) && (!others || !kept(e)); };
    std::map<Address, std::size_t> held;
    std::size_t most = 0;
    // With addresses 1, 2, 3, 2 the tallies make most 2, so the first session from address 2 is
    // chosen. That being the oldest relies on entries_ being walked in id order.
    for (const auto& [entry, e] : entries_)
        if (candidate(e)) most = std::max(most, ++held[e.address]);
    // The oldest session of an address that holds the most.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (candidate(it->second) && held[it->second.address] == most) return it;
    return entries_.end();
}

// The new session can itself be the victim, when the client's others all come from its proven
// address, so its push_out may run before the id is returned.
std::uint64_t UnprovenSessions::add(const std::string& client_id, const Address& address, PushOut push_out) {
    std::vector<PushOut> pushed;
    std::uint64_t entry = 0;
    {
        std::lock_guard lock(mutex_);
        entry = next_++;
        entries_.emplace(entry, Entry{client_id, address, std::move(push_out)});
        ++per_client_[client_id];
        const auto drop = [&](Entries::iterator it) {
            auto count = per_client_.find(it->second.client_id);
            if (count != per_client_.end() && --count->second == 0) per_client_.erase(count);
            if (it->second.push_out) pushed.push_back(std::move(it->second.push_out));
            entries_.erase(it);
        };
        // This bound goes first, since its drops also lower the total and may spare other clients.
        while (count_locked(client_id) > limits_.per_client) {
            const auto it = victim(&client_id);
            if (it == entries_.end()) break;
            drop(it);
        }
        while (entries_.size() > limits_.total) {
            const auto it = victim(nullptr);
            if (it == entries_.end()) break;
            drop(it);
        }
    }
    // Run after mutex_ is released, so a callback can call remove() without deadlocking.
    for (auto& f : pushed) f();
    return entry;
}

// An id already pushed out or removed is ignored, and push_out is not called.
void UnprovenSessions::remove(std::uint64_t entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return;
    auto count = per_client_.find(it->second.client_id);
    if (count != per_client_.end() && --count->second == 0) per_client_.erase(count);
    entries_.erase(it);
}

void UnprovenSessions::proven_at(const std::string& client_id, const Address& address) {
    std::lock_guard lock(mutex_);
    proven_at_.insert_or_assign(client_id, address);
}

std::size_t UnprovenSessions::count_locked(const std::string& client_id) const {
    const auto it = per_client_.find(client_id);
    return it == per_client_.end() ? 0 : it->second;
}

std::size_t UnprovenSessions::count(const std::string& client_id) const {
    std::lock_guard lock(mutex_);
    return count_locked(client_id);
}

std::size_t UnprovenSessions::total() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velkor::remote
