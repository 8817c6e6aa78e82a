/*
 * Builds a server's key state from a bootstrap record and answers two HTTP paths with it.
 * initialize hashes the environment, derives the profile key from that hash and the master key,
 * and drops the master key; what stays is the profile key and the session secret. session_key_for
 * combines these with a capsule's nonce and network context, and both open_capsule and
 * handle_capsule decrypt with its result. route sits on top: it parses the body, calls
 * handle_capsule and folds its failures into one answer.
 */
#include "okp/server.hpp"

#include "crypto/primitives.hpp"
#include "util/json.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace velkor::okp::server {

// Moving a std::array copies its bytes, so the source would still hold both secrets. They are
// wiped there, which leaves the new object as the owner.
ServerBootstrap::ServerBootstrap(ServerBootstrap&& o) noexcept
    : environment(std::move(o.environment)),
      config(std::move(o.config)),
      profile_id(o.profile_id),
      master_key(o.master_key),
      session_secret(o.session_secret) {
    crypto::wipe(o.master_key);
    crypto::wipe(o.session_secret);
}

ServerBootstrap& ServerBootstrap::operator=(ServerBootstrap&& o) noexcept {
    // Without this test a self-assignment would reach the wipes below and erase the object's own
    // keys.
    if (this != &o) {
        environment = std::move(o.environment);
        config = std::move(o.config);
        profile_id = o.profile_id;
        master_key = o.master_key;
        session_secret = o.session_secret;
        crypto::wipe(o.master_key);
        crypto::wipe(o.session_secret);
    }
    return *this;
}

// Also runs on a moved-from record, where the wipe just repeats. Early returns in initialize rely
// on it to clear the keys.
ServerBootstrap::~ServerBootstrap() {
    crypto::wipe(master_key);
    crypto::wipe(session_secret);
}

ServerBootstrap ServerBootstrap::make(std::uint64_t profile_id) {
    ServerBootstrap b;
    b.environment = ServerEnvironmentProfile{"cpu:unspecified", "nic:unspecified", "os:unspecified",
                                             "build:unspecified", std::nullopt};
    b.profile_id = profile_id;
    // Two separate draws on each call, so two records share neither the master key nor the session
    // secret, even with the same profile id.
    crypto::random_bytes(b.master_key);
    crypto::random_bytes(b.session_secret);
    return b;
}

// Copies the session secret, so the caller still has to clear its own. The token is drawn once
// here and stays the same for the life of the state: 32 random bytes become 43 characters, 40 for
// the first 30 bytes and 3 for the last two, without padding.
ServerState::ServerState(OkpConfig config, ProfileKey pk, rate_limit::GlobalRateLimiterHandle rl, EnvHashV1 env,
                         std::uint64_t profile_id, const std::array<std::uint8_t, 32>& secret)
    : config_(std::move(config)),
      profile_key_(std::move(pk)),
      rate_limiter_(std::move(rl)),
      env_hash_(env),
      profile_id_(profile_id),
      session_secret_(secret),
      session_token_(crypto::base64_encode(crypto::random_array<32>(), crypto::Base64Variant::UrlNoPadding)) {}

// The defaulted move constructor copies the secret's bytes, so a moved-from state still holds them
// until this runs.
ServerState::~ServerState() { crypto::wipe(session_secret_); }

// Takes the record by value, so its secrets end with this call whichever way it returns. The
// environment hash comes first because the profile key is derived from it; a changed environment
// text therefore changes the input to every later key.
OkpResult<ServerState> ServerState::initialize(ServerBootstrap bootstrap) {
    auto env = compute_server_env_hash_with_limit(bootstrap.environment, 1024);
    if (!env) return std::unexpected(env.error());
    auto pk = derive_profile_key_inner(MasterKey(bootstrap.master_key), *env, DerivationLabels::standard());
    // Wiped before the result is checked, so success and failure both drop the master key at the
    // same point.
    crypto::wipe(bootstrap.master_key);
    if (!pk) return std::unexpected(pk.error());
    return ServerState(bootstrap.config, *pk, rate_limit::GlobalRateLimiterHandle::with_limits(10, 10000), *env,
                       bootstrap.profile_id, bootstrap.session_secret);
}

std::shared_ptr<ServerState> ServerState::with_shutdown_flag(bool shutting_down) {
    // The master key stays the random one the bootstrap drew: no state ever runs on a known key.
    auto s = initialize(ServerBootstrap::make(1));
    if (!s) {
        std::fputs("Test server state should initialize\n", stderr);
        std::abort();
    }
    // After this move s still has a copy of the session secret, which its destructor wipes on
    // return.
    auto state = std::make_shared<ServerState>(std::move(*s));
    state->rate_limiter_.set_draining(shutting_down);
    return state;
}

OkpResult<V1SessionKey> ServerState::session_key_for(const std::array<std::uint8_t, 12>& client_nonce,
                                                     const handshake::OkpNetworkContext& nc) const {
    SessionDerivation d{{session_secret_.begin(), session_secret_.end()}, profile_id_, client_nonce, nc.path_hint,
                        nc.rtt_bucket};
    auto r = derive_session_key_inner(profile_key_, d, DerivationLabels::standard());
    // The derivation record holds its own copy of the session secret, which ~ServerState does not
    // reach. It is wiped before the result is looked at, so a failed derivation clears it too.
    crypto::wipe(d.key_material);
    return r;
}

namespace {
// Whole seconds since the epoch with the fraction cut off: 1.9 s gives 1.
std::int64_t wall_seconds() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return static_cast<std::int64_t>(secs);
}
}  // namespace

// Passes on the error of the step that failed, so the caller can translate it; handle_capsule
// gives short codes instead.
OkpResult<OpenedCapsule> ServerState::open_capsule(const handshake::OkpCapsule& capsule) const {
    auto key = session_key_for(capsule.client_nonce, capsule.network_context);
    if (!key) return std::unexpected(key.error());
    auto plain = decrypt_capsule(capsule, env_hash_, *key, wall_seconds(), config_);
    if (!plain) return std::unexpected(plain.error());
    return OpenedCapsule{*key, std::move(*plain)};
}

// Runs the checks on form before the key derivation and the decryption, and stops at the first
// failure. The codes are views of string literals, so they stay valid after the return. The
// request is taken by value so that its decoded payload can be moved into the capsule.
std::expected<OkpPlaintext, std::string_view> handle_capsule(const ServerState& state,
                                                             handshake::CapsuleRequest request) {
    if (request.version != 1) return std::unexpected("version_mismatch");
    // Compared as decimal text, not as a number: for profile 7, "7" matches and "07" does not.
    if (request.server_profile_id != std::to_string(state.profile_id())) return std::unexpected("profile_mismatch");
    auto nonce = crypto::base64_decode(request.client_nonce_b64);
    if (!nonce) return std::unexpected("nonce_decode");
    auto payload = crypto::base64_decode(request.payload_b64);
    if (!payload) return std::unexpected("payload_decode");
    // Must come before the copy into the 12-byte nonce array, which a longer input would overrun.
    // It follows the payload decoding, so a request with both faults reports "payload_decode".
    if (nonce->size() != 12) return std::unexpected("nonce_length");
    const NetworkContextV1 nc{request.network_context.rtt_bucket, request.network_context.path_hint};
    if (!nc.validate()) return std::unexpected("network_context");
    handshake::OkpCapsule capsule;
    std::copy(nonce->begin(), nonce->end(), capsule.client_nonce.begin());
    capsule.network_context = {nc.rtt_bucket, nc.path_hint};
    auto key = state.session_key_for(capsule.client_nonce, capsule.network_context);
    if (!key) return std::unexpected("session_key");
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before the epoch gives a negative count and is refused.
    if (since_epoch.count() < 0) return std::unexpected("time");
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (secs > INT64_MAX) return std::unexpected("time_overflow");
    capsule.version = 1;
    capsule.header_id = request.header_id;
    capsule.server_profile_id = state.profile_id();
    capsule.payload = std::move(*payload);
    auto plain = decrypt_capsule(capsule, state.env_hash(), *key, static_cast<std::int64_t>(secs), state.config());
    if (!plain) return std::unexpected("decrypt");
    return std::move(*plain);
}

std::string profile_response(const ServerState& state) {
    util::OrderedJson j;
    j["version"] = 1;
    // Sent as text because many JSON readers hold numbers exactly only up to 2^53, and this id has
    // 64 bits. It is the same text that handle_capsule compares.
    j["server_profile_id"] = std::to_string(state.profile_id());
    j["server_env_hash_b64"] = crypto::base64_encode(state.env_hash());
    j["expected_rtt_buckets"] = {0, 255};
    j["supported_aead"] = {"XCHACHA20_POLY1305"};
    j["note"] = "Research prototype only \u2013 not production crypto.";
    return util::dump(j);
}

HttpReply route(const ServerState& state, std::string_view method, std::string_view target,
                std::span<const std::uint8_t> body) {
    // Without a '?' find returns npos and the whole target is kept. "/okp/auth?x=1" becomes
    // "/okp/auth", while "/okp/auth/" matches no route and gets 404.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/okp/profile") {
        if (method != "GET") return HttpReply{405, "text/plain; charset=utf-8", "Method Not Allowed"};
        return HttpReply{200, "application/json", profile_response(state)};
    }
    if (path == "/okp/auth") {
        if (method != "POST") return HttpReply{405, "text/plain; charset=utf-8", "Method Not Allowed"};
        auto request = handshake::read_capsule_request(body);
        if (!request) {
            util::OrderedJson j;
            j["error"] = "Failed to deserialize the JSON body into the target type: " + request.error().message;
            return HttpReply{422, "application/json", util::dump(j)};
        }
        util::OrderedJson reply;
        auto plain = handle_capsule(state, std::move(*request));
        // The specific code from handle_capsule is dropped here: the log line and the reply both
        // say invalid_credentials, so a client cannot tell which check refused it.
        if (!plain) {
            std::fputs("OKP capsule decryption failed: invalid_credentials\n", stderr);
            reply["status"] = "error";
            reply["reason"] = "invalid_credentials";
            return HttpReply{401, "application/json", util::dump(reply)};
        }
        std::fputs("OKP auth success\n", stderr);
        plain->password_material.clear();
        reply["status"] = "ok";
        reply["session_token"] = state.session_token();
        return HttpReply{200, "application/json", util::dump(reply)};
    }
    return HttpReply{404, "text/plain; charset=utf-8", "Not Found"};
}

}  // namespace velkor::okp::server
