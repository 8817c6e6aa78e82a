/*
 * Counts open connections per address and in total, and hands out a Ticket for each one admitted.
 * Checking and counting happen under one lock, and the end of a Ticket undoes its count. Tickets
 * share ownership of the counts, so they may outlive the ConnectionAdmission.
 */
#include "remote/admission.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace velkor::remote {

struct ConnectionAdmission::Shared {
    explicit Shared(AdmissionLimits l) : limits(l) {}
    AdmissionLimits limits;
    mutable std::mutex mutex;
    std::map<boost::asio::ip::address, std::uint32_t> counts;
    std::uint32_t total = 0;
};

AdmissionLimits admission_limits_for_process(std::uint32_t descriptor_reserve) {
    AdmissionLimits limits;
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
        const auto soft = static_cast<std::uint64_t>(nofile.rlim_cur);
        // Stops at 0 because the unsigned subtraction would wrap: a soft limit of 1024 with a
        // reserve of 256 leaves 768, one of 200 leaves none.
        const std::uint64_t room = soft > descriptor_reserve ? soft - descriptor_reserve : 0;
        limits.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.total, room));
    }
    // With very few descriptors the reserve for loopback peers is what is left.
    limits.loopback_reserve = std::min(limits.loopback_reserve, limits.total);
    return limits;
}

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits) : shared_(std::make_shared<Shared>(limits)) {}

void ConnectionAdmission::Ticket::release() noexcept {
    // Emptying the member first makes a repeated release do nothing. The local pointer, declared
    // before the lock, keeps the mutex alive until it is unlocked.
    const auto shared = std::move(shared_);
    shared_.reset();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    if (auto it = shared->counts.find(ip_); it != shared->counts.end()) {
        if (--it->second == 0) shared->counts.erase(it);
    }
    if (shared->total > 0) --shared->total;
}

std::optional<ConnectionAdmission::Ticket> ConnectionAdmission::admit(const boost::asio::ip::address& ip) {
    std::lock_guard lock(shared_->mutex);
    const auto& limits = shared_->limits;
    const std::uint32_t open_for_strangers =
        limits.total > limits.loopback_reserve ? limits.total - limits.loopback_reserve : 0;
    // With the defaults, other peers are refused from 4032 open connections on, loopback ones
    // included in that number.
    if (shared_->total >= (ip.is_loopback() ? limits.total : open_for_strangers)) return std::nullopt;
    auto& count = shared_->counts[ip];
    if (count >= limits.per_address) {
        // A count of 0 here is the entry operator[] just made, so a refused address leaves none
        // behind.
        if (count == 0) shared_->counts.erase(ip);
        return std::nullopt;
    }
    ++count;
    ++shared_->total;
    return Ticket(shared_, ip);
}

std::uint32_t ConnectionAdmission::connections_for(const boost::asio::ip::address& ip) const {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->counts.find(ip);
    return it == shared_->counts.end() ? 0 : it->second;
}

std::uint32_t ConnectionAdmission::total() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->total;
}

AdmissionLimits ConnectionAdmission::limits() const { return shared_->limits; }

}  // namespace velkor::remote
