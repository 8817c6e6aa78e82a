// The dispatcher frame: exact method match, the reply envelope, ids echoed unchanged, and the
// parameter-reading rules.

#include "rpc/dispatcher.hpp"
#include "rpc/params.hpp"
#include "rpc/reply.hpp"
#include "test_state.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velkor::rpc {
namespace {

using testing::StateFixture;

// Checks the request frame from three sides: the table of method names, the reply envelope, and
// the readers for params and request text. Tests that need a running state send calls through a
// StateFixture, often to an unknown method so that no handler colours the result. The rest pass
// JSON or raw text straight to the helpers and compare exact output. A value of the wrong kind
// reads as absent, while a malformed request is refused with the text and column of its first
// fault.
TEST(Frame, TableHoldsThe34DistinctNames) {
    const auto names = method_names();
    ASSERT_EQ(names.size(), 34u);
    // The set drops repeats: a name entered twice would still count towards the 34 above but leave
    // 33 here.
    std::set<std::string_view> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), 34u);
    for (auto name : names) {
        // The bounds are met exactly by names in use: "velkor.llm.send" has 15 characters and
        // "velkor.schedule.generateDayPlan" has 31. A shorter or longer new name means moving
        // them.
        EXPECT_GE(name.size(), 15u) << name;
        EXPECT_LE(name.size(), 31u) << name;
        EXPECT_TRUE(name.starts_with("velkor.")) << name;
    }
    // Subscribing is not a table method; the near-miss test below shows that calling this name
    // gives -32601.
    EXPECT_FALSE(distinct.contains("velkor.bus.subscribe"));
}

TEST(Frame, EveryNameReachesItsHandler) {
    StateFixture f;
    // No router: the provider list fails at once.
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "R", "rookwell", ""));
    // Empty params are enough here, since the test asks whether a name reaches a handler and not
    // whether the handler succeeds.
    for (auto name : method_names()) {
        ASSERT_NE(find_handler(name), nullptr) << name;
        const Json reply = f.call(std::string(name), Json::object(), std::string(name));
        // Three members mean id, jsonrpc and just one of result and error.
        EXPECT_EQ(reply.size(), 3u) << name;
        EXPECT_EQ(reply["id"], std::string(name));
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        // A handler may refuse the empty params with another code. -32601 would mean that the name
        // was listed but not found on dispatch.
        if (reply.contains("error")) {
            EXPECT_NE(reply["error"]["code"], -32601) << name;
        }
    }
    ASSERT_TRUE(f.wait_idle());
}

TEST(Frame, NearMissesAreUnknownMethods) {
    StateFixture f;
    // Covers wrong case, blanks on either side, a lost prefix, and one letter too few or too many.
    // "velkor.mixer.get" has 16 characters, so the length 17 takes in the NUL; without that length
    // the string would end at the NUL and become the valid name.
    const std::vector<std::string> near_misses = {"VELKOR.MIXER.GET", "velkor.mixer.get ", " velkor.mixer.get", "mixer.get", "velkor.mixer.ge",
          "velkor.mixer.getx", "velkor.bus.subscribe", "", std::string("velkor.mixer.get\0", 17)};
    for (const auto& method : near_misses) {
        const Json reply = f.call(method, Json::object(), "x");
        // Comparing the whole text also proves that the error has no data member and that the
        // rejected name is not repeated to the caller.
        EXPECT_EQ(util::dump(reply), R"({"error":{"code":-32601,"message":"Method not found"},"id":"x","jsonrpc":"2.0"})")
            << method;
    }
    // An unknown method leaves no event behind, so listeners do not learn of it.
    EXPECT_TRUE(f.pending_events().empty());
}

TEST(Frame, IdOfEveryJsonTypeIsEchoedUnchanged) {
    StateFixture f;
    // The last id is 2^64-1, which does not fit a signed 64-bit integer and would turn negative if
    // it were stored as one.
    const std::vector<Json> ids = {nullptr, 7, -7, 1.5, "id-1", true, Json::array({1, "a", nullptr}),
                                   Json::parse(R"({"z":1,"a":{"y":2,"b":3}})"), 18446744073709551615u};
    for (const auto& id : ids) {
        const Json reply = f.call("no.such.method", Json::object(), id);
        ASSERT_TRUE(reply.contains("id"));
        EXPECT_EQ(reply["id"], id);
        // Equality of JSON numbers ignores their kind, so 7 and 7.0 would pass the check above;
        // the dumped text tells them apart.
        EXPECT_EQ(util::dump(reply["id"]), util::dump(id));
        EXPECT_EQ(reply.size(), 3u);
    }
    // An object id keeps its members, written in name order.
    const Json reply = f.call("no.such.method", Json::object(), Json::parse(R"({"z":1,"a":2})"));
    EXPECT_EQ(util::dump(reply), R"({"error":{"code":-32601,"message":"Method not found"},"id":{"a":2,"z":1},"jsonrpc":"2.0"})");
}

TEST(Frame, RepliesSerialiseWithSortedMembers) {
    EXPECT_EQ(util::dump(success_reply(3, ack(Json{{"turn_id", "t"}}))),
              R"({"id":3,"jsonrpc":"2.0","result":{"turn_id":"t","type":"ack"}})");
    // The caller's reason goes into data.reason and the message stays "budget". A null id is
    // written out, not left off.
    EXPECT_EQ(util::dump(error_reply(nullptr, RpcError::budget("muted"))),
              R"({"error":{"code":-32002,"data":{"reason":"muted"},"message":"budget"},"id":null,"jsonrpc":"2.0"})");
    // No other code carries data.
    for (const auto& e : {RpcError::busy(), RpcError::not_armed(), RpcError::invalid_params("bad"),
                          RpcError::internal("Failed to x"), RpcError::method_not_found()}) {
        EXPECT_FALSE(error_object(e).contains("data")) << e.message;
    }
    // This builder takes no id, because a request that could not be read has none to echo; the
    // reply carries null instead.
    EXPECT_EQ(util::dump(parse_error_reply("missing field `id`")),
              R"({"error":{"code":-32700,"message":"Parse error: missing field `id`"},"id":null,"jsonrpc":"2.0"})");
}

TEST(Params, ReadingRules) {
    // "f" and "x" equal 5 but are written as floats, which the integer readers must notice. "over"
    // is 2^63, one more than "i64max", and "big" is 2^64-1.
    const Json p = Json::parse(R"({"s":"5","e":"","n":5,"neg":-5,"f":5.0,"x":5e0,"big":18446744073709551615,
        "i64max":9223372036854775807,"over":9223372036854775808,"b":true,"nul":null,"arr":[1],"obj":{}})");
    // Texts: only strings; the empty text is present.
    EXPECT_EQ(params::text(p, "s"), "5");
    EXPECT_EQ(params::text(p, "e"), "");
    EXPECT_EQ(params::text(p, "n"), std::nullopt);
    EXPECT_EQ(params::text(p, "nul"), std::nullopt);
    // The fallback replaces an absent text, while an empty one counts as given and is kept, as the
    // next line shows.
    EXPECT_EQ(params::text_or(p, "missing", "main"), "main");
    EXPECT_EQ(params::text_or(p, "e", "main"), "");
    // Unsigned: non-negative integers only, no float forms.
    EXPECT_EQ(params::uint64(p, "n"), 5u);
    EXPECT_EQ(params::uint64(p, "big"), 18446744073709551615u);
    EXPECT_EQ(params::uint64(p, "neg"), std::nullopt);
    EXPECT_EQ(params::uint64(p, "f"), std::nullopt);
    EXPECT_EQ(params::uint64(p, "x"), std::nullopt);
    EXPECT_EQ(params::uint64(p, "s"), std::nullopt);
    // Signed: any integer that fits 64 bits.
    EXPECT_EQ(params::int64(p, "neg"), -5);
    EXPECT_EQ(params::int64(p, "i64max"), 9223372036854775807);
    // 2^63 fits an unsigned integer, so a plain cast would give a negative number; the reader
    // reports it as absent instead.
    EXPECT_EQ(params::int64(p, "over"), std::nullopt);
    EXPECT_EQ(params::int64(p, "f"), std::nullopt);
    // Numbers: every JSON number, integers included.
    EXPECT_EQ(params::number(p, "n"), 5.0);
    EXPECT_EQ(params::number(p, "f"), 5.0);
    EXPECT_EQ(params::number(p, "s"), std::nullopt);
    // Booleans: only true and false.
    EXPECT_EQ(params::boolean(p, "b"), true);
    EXPECT_EQ(params::boolean(p, "n"), std::nullopt);
    EXPECT_EQ(params::boolean(p, "nul"), std::nullopt);
    // A params value that is not an object has no members.
    for (const Json& other : {Json(nullptr), Json::array({"s"}), Json("s"), Json(5), Json(true)}) {
        // The array holds the text "s" as an element, which must not pass for a member of that
        // name. A null pointer stands for "no such member".
        EXPECT_EQ(params::member(other, "s"), nullptr);
        EXPECT_EQ(params::text(other, "s"), std::nullopt);
    }
}

TEST(Params, RequestTextIsReadStrictly) {
    // The reader does not compare the version text, so "1.0" passes, and params may be an array.
    // It checks types and presence, not meaning.
    auto ok = read_request(R"({"jsonrpc":"1.0","method":"m","params":[1],"id":{"b":1}})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->method, "m");
    EXPECT_EQ(ok->id, Json::parse(R"({"b":1})"));
    // Nesting deeper than the reader's limit is refused, not a crash; so is a skipped member
    // nested past the limit, read without recursion.
    for (const char* member : {"params", "other"}) {
        // Since params already stands as 0, a second params is refused at its key, before its
        // 100000 brackets are read. The unknown member has no such clash and is skipped to its
        // end.
        const std::string deep = R"({"jsonrpc":"2.0","method":"m","id":1,"params":0,")" + std::string(member) +
                                 R"(":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
        auto read = read_request(deep);
        if (std::string(member) == "other") {
            EXPECT_TRUE(read.has_value()) << read.error().message;
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message.rfind("duplicate field `params`", 0), 0u) << read.error().message;
    }
    // Here the deep value is the first params, so it has to be built as a value and runs into the
    // recursion limit.
    const std::string deep = R"({"jsonrpc":"2.0","method":"m","id":1,"params":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    auto refused = read_request(deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message.rfind("recursion limit exceeded", 0), 0u) << refused.error().message;
}

// Every transport reads requests with this one reader: both forms, the first fault in text order,
// and where the reader stopped.
TEST(Params, TheRequestReaderNamesTheFirstFaultAndWhereItStopped) {
    // An expected outcome: the full error text with its position, and whether the JSON was sound
    // but did not fit the request record.
    struct Case {
        std::string text;
        std::string error;  // empty: reads
        bool record = true;  // the record's own refusal (not a fault of the JSON text)
    };
    // Columns count from 1 and point at what was read last. In the duplicate case the first 17
    // characters end with a comma and the second key ends at column 26, so its value 5 is never
    // reached. When several members are missing, the order is jsonrpc, method, params, id: with
    // params and id both absent, params is named. The array form uses the same order.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"1.0","method":"","params":null,"id":null})", ""},
        {R"({"id":1,"params":{},"method":"m","jsonrpc":"2.0","extra":{"a":[1,{"b":[]}]}})", ""},
        {R"(["2.0","m",{},1])", ""},
        {" [\"2.0\", \"m\", null, null] \n", ""},
        {"{}", "missing field `jsonrpc` at line 1 column 2"},
        {R"({"jsonrpc":"2.0","method":"m","params":1})", "missing field `id` at line 1 column 41"},
        {R"({"jsonrpc":"2.0","method":"m"})", "missing field `params` at line 1 column 30"},
        // A member of the wrong type is refused where it stands, before later members are seen.
        {R"({"jsonrpc":"2.0","method":5})", "invalid type: integer `5`, expected a string at line 1 column 27"},
        {R"({"method":{"a":1},"jsonrpc":"2.0"})", "invalid type: map, expected a string at line 1 column 11"},
        {R"({"jsonrpc":"2.0","jsonrpc":5,"method":"m","params":1,"id":1})",
         "duplicate field `jsonrpc` at line 1 column 26"},
        // A batch is read by position and fails on its first element.
        {R"([{"jsonrpc":"2.0","method":"m","params":1,"id":1}])",
         "invalid type: map, expected a string at line 1 column 2"},
        {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
        {R"(["2.0","m"])", "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 11"},
        {R"(["2.0","m",1,2,3])", "trailing characters at line 1 column 16", false},
        {R"({"jsonrpc":"2.0","method":"m","params":1,"id":1} {})", "trailing characters at line 1 column 50", false},
        {"", "EOF while parsing a value at line 1 column 0", false},
        {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct JsonRpcRequest at line 1 column 3"},
        {R"({"jsonrpc":"2.0","method":"m","params":[1,],"id":1})", "trailing comma at line 1 column 43", false},
        {R"({"jsonrpc":"2.0","method":"m","params":1,"id":1,"x":[1,}]})", "expected value at line 1 column 56", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_request(c.text);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(r.error().record, c.record);
    }
}

TEST(Params, IdsComeBackExactlyAsWritten) {
    struct Case {
        std::string id;     // as the client writes it
        std::string reply;  // the id in the reply text
    };
    const std::vector<Case> cases = {
        {"18446744073709551616", "18446744073709551616"},
        {"1e2", "1e2"},
        {"1.0", "1.0"},
        {"-0", "-0"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"7", "7"},
        {R"("7")", R"("7")"},
        {"null", "null"},
        {R"({ "b": 1E+2, "a": [ 0.10 ] })", R"({"a":[0.10],"b":1E+2})"},
        {R"("\u00e9")", "\"\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto request = read_request(R"({"jsonrpc":"2.0","method":"m","params":null,"id":)" + c.id + "}");
        ASSERT_TRUE(request.has_value()) << request.error().message;
        const Json reply = success_reply(request->id, Json("r"));
        // The request is passed along with the reply, unlike with util::dump above, which is given
        // the reply value alone.
        EXPECT_EQ(reply_text(reply, *request), R"({"id":)" + c.reply + R"(,"jsonrpc":"2.0","result":"r"})");
    }
}

}  // namespace
}  // namespace velkor::rpc
