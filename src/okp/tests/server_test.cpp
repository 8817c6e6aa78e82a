/*
 * Drives the HTTP routes of the server without a socket by calling route and handle_capsule
 * directly. The helpers build a capsule request that the given ServerState accepts, encrypted
 * under a key derived from that same state, and the tests then spoil one part at a time.
 * handle_capsule names the exact reason for a refusal, while the HTTP route answers with one
 * general error. A request fits only the state it was built for, since each server draws its own
 * keys.
 */
#include "crypto/primitives.hpp"
#include "okp/server.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velkor::okp::server {
namespace {

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The header id, nonce, profile id and network context go into the encryption and are repeated in
// the readable fields. The two sets must agree, so a change to a value here has to be made in both
// places.
handshake::CapsuleRequest good_request(const ServerState& state) {
    const std::array<std::uint8_t, 12> nonce = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144};
    const handshake::OkpNetworkContext nc{4, 2};
    // The key depends on the nonce and the network context, both of which the request carries, so
    // the server can derive it again.
    auto key = state.session_key_for(nonce, nc);
    const std::vector<std::uint8_t> material = {'p', 'w'};
    auto capsule = encrypt_capsule(state.config(), 5, nonce, state.profile_id(), nc, state.env_hash(), *key, material,
                                   now_secs());
    handshake::CapsuleRequest r;
    r.version = 1;
    r.header_id = 5;
    r.client_nonce_b64 = crypto::base64_encode(nonce);
    r.server_profile_id = std::to_string(state.profile_id());
    r.network_context = {4, 2};
    r.payload_b64 = crypto::base64_encode(capsule->payload);
    return r;
}

// Tests parse this text again and edit the JSON to reach forms that the struct cannot express,
// such as an absent network_context.
std::string body_of(const handshake::CapsuleRequest& r) {
    util::OrderedJson j;
    j["version"] = r.version;
    j["header_id"] = r.header_id;
    j["client_nonce_b64"] = r.client_nonce_b64;
    j["server_profile_id"] = r.server_profile_id;
    j["network_context"] = {{"rtt_bucket", r.network_context.rtt_bucket}, {"path_hint", r.network_context.path_hint}};
    j["payload_b64"] = r.payload_b64;
    return util::dump(j);
}

HttpReply post_auth(const ServerState& s, const std::string& body) {
    // The span only views the characters of body, which therefore has to stay alive until route
    // returns.
    return route(s, "POST", "/okp/auth", std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

TEST(ScaffoldServer, ProfileRoute) {
    const auto state = ServerState::with_shutdown_flag(false);
    const auto reply = route(*state, "GET", "/okp/profile", {});
    EXPECT_EQ(reply.status, 200u);
    const auto j = util::OrderedJson::parse(reply.body);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The comparison covers the order of the keys as well as their names, which works because
    // OrderedJson keeps them as they appear in the text.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "server_profile_id", "server_env_hash_b64",
                                              "expected_rtt_buckets", "supported_aead", "note"}));
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["server_profile_id"], "1");
    // 44 characters are the base64 form of 32 bytes, padding included.
    EXPECT_EQ(j["server_env_hash_b64"].get<std::string>().size(), 44u);
    EXPECT_EQ(j["expected_rtt_buckets"], util::OrderedJson::parse("[0,255]"));
    EXPECT_EQ(j["supported_aead"], util::OrderedJson::parse(R"(["XCHACHA20_POLY1305"])"));
    EXPECT_EQ(j["note"].get<std::string>().size(), 50u);
    // A known path with the wrong method gives 405, and only an unknown path gives 404.
    EXPECT_EQ(route(*state, "POST", "/okp/profile", {}).status, 405u);
    EXPECT_EQ(route(*state, "GET", "/okp/auth", {}).status, 405u);
    EXPECT_EQ(route(*state, "GET", "/elsewhere", {}).status, 404u);
}

// No fixed credential: every server draws its own master key, session secret and token.
TEST(ScaffoldServer, SecretsAreDrawnPerServer) {
    const auto a = ServerState::with_shutdown_flag(false);
    const auto b = ServerState::with_shutdown_flag(true);
    // The environment hash is the one value here that two servers share; it is not drawn at
    // random.
    EXPECT_EQ(a->env_hash(), b->env_hash());
    EXPECT_FALSE(std::ranges::equal(a->profile_key().bytes(), b->profile_key().bytes()));
    EXPECT_NE(a->session_token(), b->session_token());
    EXPECT_NE(a->session_token(), "stub-pass-till-xyz");
    // 43 characters are what 32 bytes take in base64 without padding.
    EXPECT_GE(a->session_token().size(), 43u);
    EXPECT_TRUE(b->is_shutting_down());
    // Even the same argument gives different secrets.
    const auto b1 = ServerBootstrap::make(1), b2 = ServerBootstrap::make(1);
    EXPECT_NE(b1.session_secret, b2.session_secret);
    EXPECT_NE(b1.master_key, b2.master_key);
}

TEST(ScaffoldServer, AuthRouteSuccessAndUniformFailure) {
    const auto state = ServerState::with_shutdown_flag(false);
    const auto ok = post_auth(*state, body_of(good_request(*state)));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"status":"ok","session_token":")" + state->session_token() + R"("})");

    auto bad = good_request(*state);
    bad.version = 2;
    const auto refused = post_auth(*state, body_of(bad));
    EXPECT_EQ(refused.status, 401u);
    // The body does not say that the version was wrong; handle_capsule reports version_mismatch
    // for the same change.
    EXPECT_EQ(refused.body, R"({"status":"error","reason":"invalid_credentials"})");

    // The JSON reader refuses before the handler runs.
    auto missing = util::OrderedJson::parse(body_of(good_request(*state)));
    missing.erase("network_context");
    EXPECT_EQ(post_auth(*state, util::dump(missing)).status, 422u);
    auto range = util::OrderedJson::parse(body_of(good_request(*state)));
    // One above the highest bucket, 255. A value out of range is answered like a missing field,
    // with 422 and not 401.
    range["network_context"]["rtt_bucket"] = 256;
    EXPECT_EQ(post_auth(*state, util::dump(range)).status, 422u);
}

TEST(ScaffoldServer, ReasonCodesInCheckOrder) {
    const auto state = ServerState::with_shutdown_flag(false);
    // The request is taken by value, so handling it leaves the caller's r intact for further
    // changes.
    const auto reason = [&](handshake::CapsuleRequest r) {
        auto p = handle_capsule(*state, std::move(r));
        return p ? std::string("ok") : std::string(p.error());
    };
    EXPECT_EQ(reason(good_request(*state)), "ok");
    auto r = good_request(*state);
    r.version = 2;
    EXPECT_EQ(reason(r), "version_mismatch");
    r = good_request(*state);
    // The profile id is compared as text: "01" is refused although it is the same number as "1".
    r.server_profile_id = "01";
    EXPECT_EQ(reason(r), "profile_mismatch");
    r = good_request(*state);
    r.client_nonce_b64 = crypto::base64_encode(std::vector<std::uint8_t>(11, 1));
    // Eleven bytes encode to 16 characters ending in one padding sign. Without it the text no
    // longer decodes, so the length check is not reached.
    r.client_nonce_b64.pop_back();
    EXPECT_EQ(reason(r), "nonce_decode");
    r = good_request(*state);
    r.client_nonce_b64 = crypto::base64_encode(std::vector<std::uint8_t>(16, 1));
    EXPECT_EQ(reason(r), "nonce_length");
    // r still carries the 16-byte nonce from above, yet the payload is what gets reported: both
    // texts are decoded before the nonce length is checked.
    r.payload_b64 = "!!";
    EXPECT_EQ(reason(r), "payload_decode");
    r = good_request(*state);
    r.network_context.path_hint = 0;
    EXPECT_EQ(reason(r), "network_context");
    r = good_request(*state);
    // Every field is well formed here, but the capsule was encrypted with header id 5, so the
    // mismatch shows only on decryption.
    r.header_id = 6;
    EXPECT_EQ(reason(r), "decrypt");
}

}  // namespace
}  // namespace velkor::okp::server
