#include "remote/unproven_sessions.hpp"

#include <vector>

namespace velkor::remote {

std::uint64_t UnprovenSessions::add(const std::string& client_id, PushOut push_out) {
    std::vector<PushOut> pushed;
    std::uint64_t entry = 0;
    {
        std::lock_guard lock(mutex_);
        entry = next_++;
        entries_.emplace(entry, Entry{client_id, std::move(push_out)});
        std::size_t& of_client = per_client_[client_id];
        ++of_client;
        const auto drop = [&](std::map<std::uint64_t, Entry>::iterator it) {
            auto count = per_client_.find(it->second.client_id);
            if (count != per_client_.end() && --count->second == 0) per_client_.erase(count);
            if (it->second.push_out) pushed.push_back(std::move(it->second.push_out));
            entries_.erase(it);
        };
        // The oldest of this client first, then the oldest of all.
        while (per_client_[client_id] > limits_.per_client) {
            auto it = entries_.begin();
            while (it != entries_.end() && it->second.client_id != client_id) ++it;
            if (it == entries_.end()) break;
            drop(it);
        }
        if (auto it = per_client_.find(client_id); it != per_client_.end() && it->second == 0) per_client_.erase(it);
        while (entries_.size() > limits_.total) drop(entries_.begin());
    }
    for (auto& f : pushed) f();
    return entry;
}

void UnprovenSessions::remove(std::uint64_t entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return;
    auto count = per_client_.find(it->second.client_id);
    if (count != per_client_.end() && --count->second == 0) per_client_.erase(count);
    entries_.erase(it);
}

std::size_t UnprovenSessions::count(const std::string& client_id) const {
    std::lock_guard lock(mutex_);
    const auto it = per_client_.find(client_id);
    return it == per_client_.end() ? 0 : it->second;
}

std::size_t UnprovenSessions::total() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velkor::remote
