#pragma once
// Admission of connections to the HTTP listener: every connection, plain HTTP or upgraded, is
// counted under its peer's address from accept to close. An address holds at most `per_address`
// connections, the listener at most `total`, and the last `loopback_reserve` of those are kept
// for loopback peers, so a crowd of strangers cannot lock out the operator's own machine (the
// pairing route answers loopback peers only).

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace velkor::remote {

struct AdmissionLimits {
    std::uint32_t per_address = 32;
    std::uint32_t total = 4096;
    std::uint32_t loopback_reserve = 64;
};

// Limits for this process: `total` stays `descriptor_reserve` below the soft descriptor limit,
// so the local socket, the store and child processes always find descriptors.
AdmissionLimits admission_limits_for_process(std::uint32_t descriptor_reserve = 256);

class ConnectionAdmission {
    struct Shared;

public:
    explicit ConnectionAdmission(AdmissionLimits limits = {});

    // Held while the connection lives; gives its place back when destroyed.
    class Ticket {
    public:
        Ticket(std::shared_ptr<Shared> shared, boost::asio::ip::address ip) : shared_(std::move(shared)), ip_(ip) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                release();
                shared_ = std::move(other.shared_);
                ip_ = other.ip_;
            }
            return *this;
        }
        ~Ticket() { release(); }

    private:
        void release() noexcept;
        std::shared_ptr<Shared> shared_;
        boost::asio::ip::address ip_;
    };

    // A place for a connection from `ip`, or nothing when a limit refuses it.
    std::optional<Ticket> admit(const boost::asio::ip::address& ip);

    [[nodiscard]] std::uint32_t connections_for(const boost::asio::ip::address& ip) const;
    [[nodiscard]] std::uint32_t total() const;
    [[nodiscard]] AdmissionLimits limits() const;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace velkor::remote
