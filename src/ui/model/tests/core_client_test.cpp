/*
 * Follows one RPC reply from the bridge's raw text, or a thrown error, through CoreClient::call to
 * the RpcReply handed to the callback. The first test runs a table of replies and compares result,
 * failure, error message and text, together with what operationFailed reported and when. The
 * second detaches the client before calling and expects silence. Both use the fixture's bridge and
 * core, and wait for busy() to return to zero before they judge the outcome.
 */
#include "support/ui/model_fixture.hpp"

#include "ui/model/core_client.hpp"

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::ModelTest;

class CoreClientReplies : public ModelTest {};

// Every reply is read once into a result or a failure; a failure reaches operationFailed (with
// the method) before the caller sees the reply, and the caller still gets the text as sent.
TEST_F(CoreClientReplies, ReplyIsReadOnceIntoResultOrFailure) {
    struct Case {
        std::string reply;
        const char* thrown;   // non-null: the bridge throws this instead of answering
        // The text "null" and nullptr differ: the first expects a result that is present and holds
        // JSON null, the second expects no result.
        const char* result;   // the "result" member's JSON, or none
        const char* failure;  // none: the call went through
        const char* errorMessage;
    };
    // For an error reply the failure text is the first of these that is there: a non-empty
    // data.reason, a non-empty message, then the error member itself as JSON. So reason "muted"
    // with message "budget" fails as "muted", an empty reason falls back to "budget", and the bare
    // string error keeps its quotes. errorMessage holds the message alone, even when empty.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","result":{"turn_id":"t1"},"id":"1"})", nullptr, R"({"turn_id":"t1"})", nullptr, nullptr},
        {R"({"jsonrpc":"2.0","result":null,"id":"1"})", nullptr, "null", nullptr, nullptr},
        {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"not_armed"},"id":"1"})", nullptr, nullptr, "not_armed", "not_armed"},
        {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":""},"id":"1"})", nullptr, nullptr,
         R"({"code":-32000,"message":""})", ""},
        // A refusal is told by its own reason.
        {R"({"jsonrpc":"2.0","error":{"code":-32002,"data":{"reason":"muted"},"message":"budget"},"id":"1"})", nullptr,
         nullptr, "muted", "budget"},
        {R"({"jsonrpc":"2.0","error":{"code":-32002,"data":{"reason":"budget"},"message":"budget"},"id":"1"})", nullptr,
         nullptr, "budget", "budget"},
        {R"({"jsonrpc":"2.0","error":{"code":-32002,"data":{"reason":""},"message":"budget"},"id":"1"})", nullptr,
         nullptr, "budget", "budget"},
        {R"({"jsonrpc":"2.0","error":"refused","id":"1"})", nullptr, nullptr, "\"refused\"", nullptr},
        {R"({"jsonrpc":"2.0","id":"1"})", nullptr, nullptr, "reply without a result", nullptr},
        {"[1,2]", nullptr, nullptr, "unreadable reply from the core", nullptr},
        {"{\"result\":", nullptr, nullptr, "unreadable reply from the core", nullptr},
        {"", nullptr, nullptr, "no reply from the core", nullptr},
        {"", "socket closed", nullptr, "socket closed", "socket closed"},
    };
    QList<QPair<QString, QString>> failures;
    QObject::connect(core.get(), &VelkorCore::operationFailed,
                     [&](const QString& method, const QString& message) { failures.append({method, message}); });
    CoreClient client(*core, bridge);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply + (c.thrown ? std::string(" / thrown ") + c.thrown : std::string()));
        failures.clear();
        bridge->rpcError = c.thrown ? c.thrown : "";
        if (!c.thrown) bridge->rpcReplies.push_back(c.reply);
        std::optional<RpcReply> got;
        int reportedFirst = -1;
        client.call("velkor.x.get", "{}", [&](VelkorCore&, RpcReply reply) {
            // Counting the signals inside the callback proves the order: 1 means the failure had
            // been announced before the reply was delivered.
            reportedFirst = static_cast<int>(failures.size());
            got = std::move(reply);
        });
        until([&] { return got.has_value() && client.busy() == 0; });
        ASSERT_TRUE(got);
        if (c.result) {
            ASSERT_TRUE(got->result);
            EXPECT_EQ(*got->result, json::parse(c.result));
        } else {
            EXPECT_FALSE(got->result);
        }
        EXPECT_EQ(got->failure, c.failure ? std::optional<QString>(QString::fromUtf8(c.failure)) : std::nullopt);
        EXPECT_EQ(got->errorMessage, c.errorMessage ? std::optional<std::string>(c.errorMessage) : std::nullopt);
        if (!c.thrown) {
            EXPECT_EQ(got->text, c.reply);
        }
        if (c.failure) {
            ASSERT_EQ(failures.size(), 1);
            EXPECT_EQ(failures[0].first, "velkor.x.get");
            EXPECT_EQ(failures[0].second, QString::fromUtf8(c.failure));
            EXPECT_EQ(reportedFirst, 1);
        } else {
            EXPECT_TRUE(failures.isEmpty());
        }
    }
    // The last case leaves the bridge set to throw, and the bridge outlives the loop.
    bridge->rpcError.clear();
}

// A reply that arrives after the model let go of its client is dropped, not delivered.
TEST_F(CoreClientReplies, NothingReachesAModelThatLetGo) {
    CoreClient client(*core, bridge);
    bool delivered = false;
    client.detach();
    client.call("velkor.x.get", "{}", [&](VelkorCore&, RpcReply) { delivered = true; });
    // A zero busy() alone could also mean that no request went out, so the recorded dispatchRpc is
    // awaited too.
    until([&] { return client.busy() == 0 && !bridge->callsNamed("dispatchRpc").empty(); });
    // Runs deliveries still queued on this thread, so that a false flag means dropped and not
    // merely late.
    QCoreApplication::processEvents();
    EXPECT_FALSE(delivered);
}

}  // namespace
}  // namespace velkor::ui
