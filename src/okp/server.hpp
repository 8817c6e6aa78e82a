#pragma once
// The scaffold server's HTTP front: its shared state (built from a bootstrap record), the
// profile route, capsule authentication over plain HTTP, and the route table.

#include "okp/capsule_v1.hpp"
#include "okp/config.hpp"
#include "okp/handshake.hpp"
#include "okp/rate_limit.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace velkor::okp::server {

struct ServerBootstrap {
    ServerEnvironmentProfile environment;
    OkpConfig config;
    std::uint64_t profile_id = 0;
    std::array<std::uint8_t, 32> master_key{};
    std::array<std::uint8_t, 32> session_secret{};

    // Fixed environment texts, the default limits, and a fresh random master key and session
    // secret.
    static ServerBootstrap make(std::uint64_t profile_id);
    ServerBootstrap() = default;
    ServerBootstrap(ServerBootstrap&&) noexcept;
    ServerBootstrap& operator=(ServerBootstrap&&) noexcept;
    ~ServerBootstrap();
};

// What a capsule that opened gives: its session key and its plaintext.
struct OpenedCapsule {
    V1SessionKey session_key;
    OkpPlaintext plaintext;
};

class ServerState {
public:
    static OkpResult<ServerState> initialize(ServerBootstrap bootstrap);
    // A state for tests: profile id 1, a random master key, draining set as given.
    static std::shared_ptr<ServerState> with_shutdown_flag(bool shutting_down);

    [[nodiscard]] bool is_shutting_down() const { return rate_limiter_.is_draining(); }
    [[nodiscard]] const OkpConfig& config() const noexcept { return config_; }
    [[nodiscard]] const ProfileKey& profile_key() const noexcept { return profile_key_; }
    [[nodiscard]] rate_limit::GlobalRateLimiterHandle& rate_limiter() const noexcept { return rate_limiter_; }
    [[nodiscard]] const EnvHashV1& env_hash() const noexcept { return env_hash_; }
    [[nodiscard]] std::uint64_t profile_id() const noexcept { return profile_id_; }
    // The token an authenticated client receives: random per server, never a built-in value.
    [[nodiscard]] const std::string& session_token() const noexcept { return session_token_; }

    // The session key this server derives for a capsule (its profile key, session secret and
    // profile id with the capsule's nonce and network context).
    [[nodiscard]] OkpResult<V1SessionKey> session_key_for(const std::array<std::uint8_t, 12>& client_nonce,
                                                          const handshake::OkpNetworkContext& nc) const;
    // Derives the key and opens the capsule with it at the current wall-clock time.
    [[nodiscard]] OkpResult<OpenedCapsule> open_capsule(const handshake::OkpCapsule& capsule) const;

    ServerState(ServerState&&) noexcept = default;
    ~ServerState();

private:
    ServerState(OkpConfig config, ProfileKey pk, rate_limit::GlobalRateLimiterHandle rl, EnvHashV1 env,
                std::uint64_t profile_id, const std::array<std::uint8_t, 32>& secret);
    OkpConfig config_;
    ProfileKey profile_key_;
    mutable rate_limit::GlobalRateLimiterHandle rate_limiter_;
    EnvHashV1 env_hash_;
    std::uint64_t profile_id_;
    std::array<std::uint8_t, 32> session_secret_;
    std::string session_token_;
};

// The capsule check behind POST "/okp/auth": the plaintext, or one fixed reason code.
[[nodiscard]] std::expected<OkpPlaintext, std::string_view> handle_capsule(const ServerState& state,
                                                                           handshake::CapsuleRequest request);

struct HttpReply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// GET "/okp/profile" and POST "/okp/auth"; 405 for another method on those paths, 404 elsewhere.
[[nodiscard]] HttpReply route(const ServerState& state, std::string_view method, std::string_view target,
                              std::span<const std::uint8_t> body);
[[nodiscard]] std::string profile_response(const ServerState& state);

}  // namespace velkor::okp::server
