#pragma once
// The HTTP transport of the protocol: it answers every operation at once without network
// traffic. Authentication is not offered over HTTP, and with no channel to carry messages,
// sending and receiving report that they are not supported rather than pretending to work.
// Beside it, the records the HTTP routes of the protocol write.

#include "okp/transport.hpp"

#include <memory>
#include <string>
#include <vector>

namespace velkor::okp::http {

namespace asio = boost::asio;

// The shared key of a server profile; only its presence matters to the transports.
struct ProfileKey {
    std::vector<std::uint8_t> bytes;
};

class OkpHttpTransport final : public transport::OkpTransport {
public:
    void set_profile_key(std::shared_ptr<const ProfileKey> key) { profile_key_ = std::move(key); }
    void set_session_token(std::optional<std::string> token) { session_token_ = std::move(token); }
    [[nodiscard]] const std::optional<std::string>& session_token() const noexcept { return session_token_; }

    asio::awaitable<transport::TransportResult<transport::TransportSession>> authenticate() override;
    asio::awaitable<transport::TransportResult<std::optional<transport::Bytes>>> recv() override;
    asio::awaitable<transport::TransportResult<void>> send(std::span<const std::uint8_t> payload,
                                                           std::optional<std::string_view> channel) override;
    asio::awaitable<transport::TransportResult<void>> close(transport::CloseReason reason) override;

private:
    std::optional<std::string> session_token_;
    std::shared_ptr<const ProfileKey> profile_key_;
};

struct ProfileResponse {
    std::uint8_t version = 0;
    std::string server_profile_id;
    std::string server_env_hash_b64;
    std::vector<std::uint8_t> expected_rtt_buckets;
    std::string note;
    // {"version":..,"server_profile_id":..,"server_env_hash_b64":..,"expected_rtt_buckets":[..],"note":..}
    [[nodiscard]] std::string to_json() const;
};

struct AuthResponse {
    std::string status;
    std::optional<std::string> session_token;
    std::optional<std::string> reason;
    // {"status":..,"session_token":..|null,"reason":..|null}
    [[nodiscard]] std::string to_json() const;
};

}  // namespace velkor::okp::http
