/*
 * Tests the JSON records of the handshake and the authentication frames built on them. Each reader
 * accepts a record either as an object with named members or as an array in field order, and on
 * failure returns a message that names the problem and its position. The tests compare parts of
 * those messages, so their wording is part of what is fixed here. The auth functions wrap the
 * capsule reader, decide whether some bytes are an authentication frame, and write the success and
 * failure replies as exact text.
 */
#include "okp/auth.hpp"
#include "okp/handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velkor::okp {
namespace {

using handshake::as_bytes;

const std::string kNonce = "[0,0,0,0,0,0,0,0,0,0,0,0]";

// The arguments are pasted in as raw JSON, so a test can pass a number out of range or a value of
// the wrong type. `extra` goes in right after the payload and must bring its own leading comma.
std::string capsule_text(const std::string& extra = "", const std::string& rtt = "64",
                         const std::string& path_hint = "0", const std::string& payload = "[]",
                         const std::string& nonce = kNonce) {
    return R"({"version":1,"header_id":7,"client_nonce":)" + nonce +
           R"(,"server_profile_id":9,"network_context":{"rtt_bucket":)" + rtt + R"(,"path_hint":)" + path_hint +
           R"(},"payload":)" + payload + extra + "}";
}

// With a start position of 0, rfind can match only at the beginning and does not search the rest
// of the text.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(HandshakeRecords, CapsuleInObjectAndArrayForm) {
    auto object = handshake::read_okp_capsule(as_bytes(capsule_text()));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->version, 1);
    EXPECT_EQ(object->header_id, 7u);
    EXPECT_EQ(object->server_profile_id, 9u);
    EXPECT_EQ(object->network_context, (handshake::OkpNetworkContext{64, 0}));
    EXPECT_TRUE(object->payload.empty());

    // The array form has no names, so position alone decides the field. The nested context is an
    // array here as well.
    auto array = handshake::read_okp_capsule(as_bytes("[1,7," + kNonce + ",9,[64,0],[]]"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, *object);

    // Unknown members are skipped together with whatever is nested inside them.
    auto extra = handshake::read_okp_capsule(as_bytes(capsule_text(R"(,"extra":{"a":[1,2]})")));
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(*extra, *object);

    // The writer's output reads back as the same capsule.
    handshake::OkpCapsule c = *object;
    c.payload = {1, 2, 255};
    c.client_nonce[11] = 200;
    // UINT64_MAX does not fit a double exactly, so this fails if the number passes through
    // floating point on the way out or back.
    c.header_id = UINT64_MAX;
    auto back = handshake::read_okp_capsule(as_bytes(c.to_json()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
}

TEST(HandshakeRecords, CapsuleRefusals) {
    struct Case {
        std::string input;
        std::string needle;  // what the message must name
    };
    // The first case also lacks several fields, yet the duplicate is reported, because it is met
    // before the end of the object. 1.0 and 1e0 are whole numbers in value but are refused for
    // being written as floating point. A nonce that is too long fails differently from one that is
    // too short: 13 elements leave trailing characters, while 11 give a length error. Text after a
    // complete capsule is refused, and 200 nested brackets stop at the recursion limit.
    const Case cases[] = {
        {R"({"version":1,"version":1,"header_id":7})", "duplicate field `version`"},
        {R"({"version":1,"header_id":7,"client_nonce":)" + kNonce +
             R"(,"server_profile_id":9,"network_context":[64,0]})",
         "missing field `payload`"},
        {capsule_text("", "256"), "invalid value: integer `256`, expected u8"},
        {capsule_text("", "64", "65536"), "invalid value: integer `65536`, expected u16"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"version":1.0})", "invalid type: floating point"},
        {R"({"version":1e0})", "invalid type: floating point"},
        {capsule_text("", "64", "0", "[]", "[0,0,0,0,0,0,0,0,0,0,0,0,0]"), "trailing characters"},
        {capsule_text("", "64", "0", "[]", "[0,0,0,0,0,0,0,0,0,0,0]"),
         "invalid length 11, expected an array of length 12"},
        {capsule_text("", "64", "0", "[1,2,256]"), "expected u8"},
        {capsule_text("", "64", "0", R"("AQID")"), "expected a sequence"},
        {R"({"version":1,"header_id":7,"client_nonce":)" + kNonce +
             R"(,"server_profile_id":"9","network_context":[64,0],"payload":[]})",
         "invalid type: string \"9\", expected u64"},
        {"[1,7," + kNonce + "]", "invalid length 3, expected struct OkpCapsule with 6 elements"},
        {"[1,7," + kNonce + ",9,[64],[]]", "invalid length 1, expected struct OkpNetworkContext with 2 elements"},
        {"[1,7," + kNonce + ",9,[64,0],[],5]", "trailing characters"},
        {"\"capsule\"", "expected struct OkpCapsule"},
        {"null", "expected struct OkpCapsule"},
        {capsule_text() + "x", "trailing characters"},
        {"hello", "line 1"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit"},
    };
    for (const auto& c : cases) {
        auto result = handshake::read_okp_capsule(as_bytes(c.input));
        ASSERT_FALSE(result) << c.input;
        EXPECT_NE(result.error().find(c.needle), std::string::npos) << c.input << " -> " << result.error();
        // Whatever the cause, the message must also say where in the input the reader stopped.
        EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
}

TEST(HandshakeRecords, CapsuleAcceptsTheRangeEdges) {
    std::string text = capsule_text("", "255", "65535");
    // 13 is the length of "header_id":7 with its quotes. The new number is UINT64_MAX, the largest
    // value the field can hold.
    text.replace(text.find("\"header_id\":7"), 13, "\"header_id\":18446744073709551615");
    // Whitespace after the capsule is allowed, unlike the stray "x" in the refusals above.
    auto capsule = handshake::read_okp_capsule(as_bytes(text + " \n"));
    ASSERT_TRUE(capsule) << capsule.error();
    EXPECT_EQ(capsule->header_id, UINT64_MAX);
    EXPECT_EQ(capsule->network_context, (handshake::OkpNetworkContext{255, 65535}));
}

TEST(HandshakeRecords, CapsuleRequestReportsThePath) {
    // The request differs from the capsule: the profile id is a string, and the nonce and payload
    // are strings under names ending in _b64. "AAAA" stands for only three bytes in base64 and is
    // still accepted, so this reader does not check the length of the nonce.
    const std::string good =
        R"({"version":1,"header_id":2,"client_nonce_b64":"AAAA","server_profile_id":"9",)"
        R"("network_context":{"rtt_bucket":3,"path_hint":4},"payload_b64":""})";
    auto request = handshake::read_capsule_request(as_bytes(good));
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->server_profile_id, "9");
    EXPECT_EQ(request->network_context, (handshake::NetworkContextRequest{3, 4}));

    std::string bad_bucket = good;
    // 14 is the length of "rtt_bucket":3 with its quotes; the replacement 300 is beyond the u8
    // limit of 255.
    bad_bucket.replace(bad_bucket.find("\"rtt_bucket\":3"), 14, "\"rtt_bucket\":300");
    auto refused = handshake::read_capsule_request(as_bytes(bad_bucket));
    ASSERT_FALSE(refused);
    // The path joins the member names from the outermost inwards with dots, so a caller can point
    // at the exact field.
    EXPECT_EQ(refused.error().path, "network_context.rtt_bucket");

    // The byte fields under the capsule's names are not members of the request.
    const std::string capsule_names =
        R"({"version":1,"header_id":2,"client_nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"server_profile_id":"9",)"
        R"("network_context":[3,4],"payload":[]})";
    auto missing = handshake::read_capsule_request(as_bytes(capsule_names));
    ASSERT_FALSE(missing);
    // client_nonce is skipped as an unknown member, so the complaint is about the missing
    // client_nonce_b64. The context in array form causes no error here.
    EXPECT_NE(missing.error().message.find("missing field `client_nonce_b64`"), std::string::npos);

    std::string numeric = good;
    // This mirrors the capsule, which refuses the string "9" where the request refuses the number
    // 9.
    numeric.replace(numeric.find("\"server_profile_id\":\"9\""), 23, "\"server_profile_id\":9");
    auto wrong_type = handshake::read_capsule_request(as_bytes(numeric));
    ASSERT_FALSE(wrong_type);
    EXPECT_NE(wrong_type.error().message.find("expected a string"), std::string::npos);
    EXPECT_EQ(wrong_type.error().path, "server_profile_id");

    // All three elements have the right type, so the error is about the count and not about a
    // field.
    auto short_array = handshake::read_capsule_request(as_bytes("[1,2,\"a\"]"));
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().message.find("expected struct CapsuleRequest with 6 elements"), std::string::npos);
}

TEST(HandshakeRecords, AuthResponseWire) {
    // Only the status is required; the other three fields stay empty when they are absent.
    auto minimal = handshake::read_auth_response_wire(as_bytes(R"({"status":"ok"})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(*minimal, (handshake::AuthResponseWire{"ok", std::nullopt, std::nullopt, std::nullopt}));

    // These are members that a success reply carries, plus a server nonce. The wire record keeps
    // the status and the RTT bucket and passes over the rest.
    auto rich = handshake::read_auth_response_wire(
        as_bytes(R"({"status":"authenticated","session_id":"s","rtt_bucket":10,"capabilities":["a"],)"
                 R"("server_nonce":"x","version":1})"));
    ASSERT_TRUE(rich) << rich.error();
    EXPECT_EQ(*rich, (handshake::AuthResponseWire{"authenticated", std::nullopt, 10, std::nullopt}));

    auto array = handshake::read_auth_response_wire(as_bytes(R"(["ok",null,null,null])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->status, "ok");

    // In an object the optional fields may be left out, but the array form needs all four
    // positions, with null for the absent ones.
    auto short_array = handshake::read_auth_response_wire(as_bytes(R"(["ok"])"));
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().find("invalid length 1, expected struct AuthResponseWire with 4 elements"),
              std::string::npos);
    EXPECT_FALSE(handshake::read_auth_response_wire(as_bytes(R"({"session_token":"t"})")));
}

TEST(AuthFrames, FailureAndSuccessFramesHaveSortedMembers) {
    // Whole strings are compared, so member order and spacing are fixed as well as the values. The
    // names come out in alphabetical order.
    EXPECT_EQ(auth::create_auth_failure_frame("No pairing found", false),
              R"({"reason":"No pairing found","retry_allowed":false,"status":"auth_failed"})");
    EXPECT_EQ(auth::create_auth_failure_frame("", true), R"({"reason":"","retry_allowed":true,"status":"auth_failed"})");
    // The quote and the line break in the reason are escaped, so arbitrary text cannot break the
    // JSON.
    EXPECT_EQ(auth::create_auth_failure_frame("a\"b\nc", false),
              R"({"reason":"a\"b\nc","retry_allowed":false,"status":"auth_failed"})");
    // Only member names are sorted; the capabilities stay in the order given, with "streaming"
    // before "rekey".
    EXPECT_EQ(auth::create_auth_success_frame("s1", 64, {"streaming", "rekey"}),
              R"({"capabilities":["streaming","rekey"],"rtt_bucket":64,"session_id":"s1","status":"authenticated","version":1})");
    EXPECT_EQ(auth::create_auth_success_frame("s", 255, {}),
              R"({"capabilities":[],"rtt_bucket":255,"session_id":"s","status":"authenticated","version":1})");
    EXPECT_EQ(auth::create_auth_success_frame("s", 0, {}),
              R"({"capabilities":[],"rtt_bucket":0,"session_id":"s","status":"authenticated","version":1})");
}

TEST(AuthFrames, ParseAuthCapsuleWrapsTheReaderMessage) {
    // The message of the reader sits between a fixed prefix and a fixed suffix, so both ends are
    // checked and the middle is left open.
    auto refused = auth::parse_auth_capsule(as_bytes("hello"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(starts_with(refused.error(), "failed to parse auth capsule: ")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(" (expected JSON format)")) << refused.error();

    EXPECT_TRUE(auth::parse_auth_capsule(as_bytes(capsule_text() + " \n")));
    EXPECT_FALSE(auth::parse_auth_capsule(as_bytes(capsule_text() + " x")));

    EXPECT_FALSE(auth::is_auth_frame({}));
    // A nonce of eleven elements is enough to make the answer false, so looking like a capsule
    // does not suffice; the contents must fit too. Empty input is simply not an auth frame.
    EXPECT_FALSE(auth::is_auth_frame(as_bytes(capsule_text("", "64", "0", "[]", "[0,0,0,0,0,0,0,0,0,0,0]"))));
    EXPECT_TRUE(auth::is_auth_frame(as_bytes("[1,7," + kNonce + ",9,[64,0],[]]")));
}

TEST(AuthFrames, CapsuleTimestampIsTheWallClockInWholeSeconds) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // The stamp is taken between two readings of the same clock and must lie within them. Testing
    // for equality would fail whenever a second ticks over in between.
    const auto stamp = auth::get_capsule_timestamp();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(stamp, static_cast<std::uint64_t>(before));
    EXPECT_LE(stamp, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace velkor::okp
