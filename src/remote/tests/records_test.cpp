/*
 * Pins down what three request readers accept and the exact wording of their errors: JSON-RPC
 * requests, pairing handshake bodies and the WebSocket query string. Each test passes literal text
 * to a reader and inspects the returned value or error. No server or shared state is involved. The
 * two JSON readers differ on text after the value: the first refuses it, the second ignores it.
 */
#include "remote/records.hpp"

#include <gtest/gtest.h>

namespace velkor::remote {
namespace {

TEST(JsonRpcRequestReader, ReadsBothFormsAndReportsTheFirstProblem) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // The accepted rows show that only the shape is checked: version "1.0", an empty method and
    // null params or id all read. An array is read by position as jsonrpc, method, params, id.
    // When several fields are missing, the first in that order is named, so a request without
    // params and id reports `params`.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"1.0","method":"","params":null,"id":null})", ""},
        {R"({"id":1,"params":{},"method":"m","jsonrpc":"2.0","extra":{"a":[1]}})", ""},
        {R"(["2.0","m",{},1])", ""},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":1,\"id\":2}  \n", ""},
        {R"({"jsonrpc":"2.0","method":"m","params":1})", "missing field `id` at line 1 column 41"},
        {R"({"jsonrpc":"2.0","method":"m"})", "missing field `params`"},
        {R"({"jsonrpc":"2.0","method":5,"params":1,"id":1})", "invalid type: integer `5`, expected a string"},
        {R"([{"jsonrpc":"2.0","method":"m","params":1,"id":1}])", "invalid type: map, expected a string"},
        {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements"},
        {R"(["2.0","m",1,2,3])", "trailing characters"},
        {R"({"jsonrpc":"2.0","method":"m","params":1,"id":1} {})", "trailing characters"},
        {R"({"jsonrpc":"2.0","jsonrpc":"2.0","method":"m","params":1,"id":1})", "duplicate field `jsonrpc`"},
        {"", "EOF while parsing a value"},
        {"5", "invalid type: integer `5`, expected struct JsonRpcRequest"},
    };
    for (const auto& c : cases) {
        auto r = read_json_rpc_request(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error().message);
        } else {
            // Stops the whole test on failure, since the next line needs an error to read.
            ASSERT_FALSE(r.has_value()) << c.text;
            // rfind with start 0 can only match at the beginning, so this is a prefix test and
            // rows may leave out the position that follows the message.
            EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.text << " -> " << r.error().message;
        }
    }
}

TEST(JsonRpcRequestReader, NestingIsBoundedInsideParams) {
    auto nested = [](int levels) {
        // The request's own object is one level, so nested(127) puts 126 arrays in params. That is
        // the deepest accepted; one more is refused.
        std::string params(levels - 1, '[');
        params += std::string(levels - 1, ']');
        return R"({"jsonrpc":"2.0","method":"m","id":1,"params":)" + params + "}";
    };
    EXPECT_TRUE(read_json_rpc_request(nested(127)).has_value());
    auto deep = read_json_rpc_request(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message.rfind("recursion limit exceeded", 0), 0u) << deep.error().message;
}

TEST(PairingHandshakeReader, PlacesMemberFailuresAndIgnoresTextAfterTheBody) {
    auto ok = read_pairing_handshake_request(R"({"client_pubkey":"k","nonce":"n","client_id":"c"} trailing junk)");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->client_id, "c");
    auto missing = read_pairing_handshake_request(R"({"client_pubkey":"k"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("missing field `nonce`", 0), 0u);
    // Well-formed JSON that does not fit the type leaves syntax false, while cut-off text sets it.
    // The router tests expect 422 and 400 for these.
    EXPECT_FALSE(missing.error().syntax);
    auto typed = read_pairing_handshake_request(R"({"client_pubkey":"k","nonce":"n","client_id":7})");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message.rfind("client_id: invalid type: integer `7`, expected a string", 0), 0u)
        << typed.error().message;
    // In the array form the failing member is named by its zero-based index, here the nonce.
    auto indexed = read_pairing_handshake_request(R"(["k",1,"c"])");
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message.rfind("[1]: invalid type", 0), 0u) << indexed.error().message;
    auto broken = read_pairing_handshake_request(R"({"client_pubkey":)");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().syntax);
}

TEST(WsParamsReader, DecodesFormPairs) {
    EXPECT_FALSE(read_ws_params("")->client_id.has_value());
    EXPECT_FALSE(read_ws_params("other=1")->client_id.has_value());
    // A key with no value gives an empty string, distinct from an absent key.
    EXPECT_EQ(read_ws_params("client_id=")->client_id, std::optional<std::string>(""));
    EXPECT_EQ(read_ws_params("x=1&client_id=a+b%21")->client_id, std::optional<std::string>("a b!"));
    auto twice = read_ws_params("client_id=a&client_id=b");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "duplicate field `client_id`");
}

}  // namespace
}  // namespace velkor::remote
