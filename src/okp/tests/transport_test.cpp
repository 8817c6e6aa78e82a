/*
 * Checks the fixed texts and small conversions of the transport layer, and the refusals of the
 * HTTP transport. The texts are compared whole, so a change of wording in an error, a close reason
 * or a JSON record fails here. The HTTP transport's coroutines are run to completion one at a time
 * with run_awaitable, and what send answers depends on whether a session token is set.
 */
#include "okp/http_transport.hpp"
#include "okp/store_error.hpp"
#include "okp/transport.hpp"
#include "run_awaitable.hpp"

#include <gtest/gtest.h>

namespace velkor::okp {
namespace {

using transport::CloseReason;
using transport::TransportError;

TEST(Transport, TrimBaseUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h:1//", "http://h:1"}, {"http://h", "http://h"}, {"/", ""}, {"///", ""}, {"", ""},
        {"http://h/ ", "http://h/ "}, {"a//b/", "a//b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(transport::trim_base_url(in), out) << in;
}

TEST(Transport, ErrorAndCloseTexts) {
    // The kinds given alone have a fixed text; protocol and okp put a prefix before the detail
    // they are given.
    const std::pair<TransportError, const char*> errors[] = {
        {TransportError::Kind::AuthenticationFailed, "authentication failed"},
        {TransportError::Kind::ConnectionLost, "connection lost"},
        {TransportError::Kind::Timeout, "operation timed out"},
        {TransportError::Kind::PayloadTooLarge, "payload too large"},
        {TransportError::Kind::NotSupported, "transport not supported"},
        {TransportError::Kind::InvalidState, "invalid state for operation"},
        {TransportError::protocol("frame decode failed"), "protocol error: frame decode failed"},
        {TransportError::okp("AEAD authentication failed"), "okp error: AEAD authentication failed"},
    };
    for (const auto& [e, text] : errors) EXPECT_EQ(e.to_string(), text);

    EXPECT_EQ(CloseReason::error("boom").to_string(), "error: boom");
    // An empty detail keeps the prefix and its trailing space.
    EXPECT_EQ(CloseReason::error("").to_string(), "error: ");
    EXPECT_EQ(CloseReason(CloseReason::Kind::NormalShutdown).to_string(), "normal shutdown");
    EXPECT_EQ(CloseReason(CloseReason::Kind::ServerDraining).to_string(), "server draining");
    EXPECT_EQ(CloseReason(CloseReason::Kind::ClientReconnecting).to_string(), "client reconnecting");

    EXPECT_EQ(transport::OkpClientError::decode("x").to_string(), "protocol decode failed: x");
    EXPECT_EQ(transport::OkpClientError::crypto("nonce reuse detected").to_string(), "crypto error: nonce reuse detected");
    EXPECT_EQ(transport::OkpClientError::http(util::Error("boom")).to_string(), "http error: boom");
}

TEST(HttpTransport, NothingIsPretendedToBeSentOrReceived) {
    http::OkpHttpTransport t;
    const std::uint8_t payload[] = {1, 2, 3};
    // The second round shows that a refused call changes nothing: the same three errors come back.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(test::run_awaitable(t.authenticate()).error().to_string(), "transport not supported");
        // Without a token send fails on state, before the question of support arises.
        EXPECT_EQ(test::run_awaitable(t.send(payload, "1")).error().to_string(), "invalid state for operation");
        EXPECT_EQ(test::run_awaitable(t.recv()).error().to_string(), "transport not supported");
    }
    t.set_session_token("tok");
    // With a token, sending still reports that this transport cannot carry messages.
    EXPECT_EQ(test::run_awaitable(t.send(payload, std::nullopt)).error().to_string(), "transport not supported");
    // Closing succeeds although nothing was ever connected, and it clears the token, which puts
    // send back to its first answer.
    EXPECT_TRUE(test::run_awaitable(t.close(CloseReason::Kind::NormalShutdown)));
    EXPECT_FALSE(t.session_token());
    EXPECT_EQ(test::run_awaitable(t.send(payload, "1")).error().to_string(), "invalid state for operation");
    EXPECT_EQ(test::run_awaitable(t.recv()).error().to_string(), "transport not supported");
}

TEST(HttpTransport, RecordsKeepTheirMemberOrder) {
    http::AuthResponse none{"ok", std::nullopt, std::nullopt};
    // Absent optionals are written as null rather than left out, so both fields are present in
    // each reply. Comparing the string also pins the member order, which comparing parsed JSON
    // would not.
    EXPECT_EQ(none.to_json(), R"({"status":"ok","session_token":null,"reason":null})");
    http::AuthResponse full{"error", "t", "why"};
    EXPECT_EQ(full.to_json(), R"({"status":"error","session_token":"t","reason":"why"})");
    http::ProfileResponse profile{1, "p", "aGFzaA==", {0, 64}, "n"};
    EXPECT_EQ(profile.to_json(),
              R"({"version":1,"server_profile_id":"p","server_env_hash_b64":"aGFzaA==","expected_rtt_buckets":[0,64],"note":"n"})");
}

TEST(RedisStoreError, Texts) {
    using redis_store::RedisStoreError;
    // FeatureDisabled has a complete text of its own; the other kinds are a prefix followed by the
    // detail, even when that is empty.
    EXPECT_EQ(RedisStoreError(RedisStoreError::Kind::FeatureDisabled).to_string(),
              "redis-session-store feature not enabled");
    EXPECT_EQ(RedisStoreError(RedisStoreError::Kind::Redis, "timeout").to_string(), "redis error: timeout");
    EXPECT_EQ(RedisStoreError(RedisStoreError::Kind::Connection, "").to_string(), "connection failed: ");
    EXPECT_EQ(RedisStoreError(RedisStoreError::Kind::Serialization, "x").to_string(), "serialization failed: x");
    EXPECT_EQ(RedisStoreError(RedisStoreError::Kind::Encryption, "y").to_string(), "encryption failed: y");
}

}  // namespace
}  // namespace velkor::okp
