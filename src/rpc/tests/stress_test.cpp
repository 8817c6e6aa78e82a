// Concurrency of the turn engine under many threads (run under ThreadSanitizer by the CI
// scripts): one conversation admits exactly one of many simultaneous sends, and an abort racing
// a turn's completion ends the turn exactly once.

#include "rpc/turn.hpp"
#include "test_state.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velkor::rpc {
namespace {

using testing::done;
using testing::StateFixture;
using testing::text;

TEST(TurnStress, ConcurrentSendsOnOneConversationAdmitExactlyOne) {
    StateFixture f;
    for (int round = 0; round < 5; ++round) {
        f.fakes["fake"]->script({.events = {text("x")}, .hold = true});
        const std::string conversation = "conv-" + std::to_string(round);
        std::vector<std::future<Json>> replies;
        for (int i = 0; i < 16; ++i) {
            JsonRpcRequest request{"2.0", "velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", conversation}}, i};
            replies.push_back(asio::co_spawn(f.pool, dispatch(f.state, std::move(request)), asio::use_future));
        }
        int admitted = 0;
        int busy = 0;
        for (auto& r : replies) {
            ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            const Json reply = r.get();
            if (reply.contains("result")) ++admitted;
            else if (reply["error"]["code"] == -32001) ++busy;
        }
        EXPECT_EQ(admitted, 1);
        EXPECT_EQ(busy, 15);
        EXPECT_EQ(f.state->audit().get_conversation_turns(conversation)->size(), 2u);
        EXPECT_EQ(f.state->in_flight_count(), 1u);
        f.fakes["fake"]->release();
        ASSERT_TRUE(f.wait_idle());
        f.pending_events();
    }
}

TEST(TurnStress, AbortRacingCompletionEndsEachTurnOnce) {
    StateFixture f;
    constexpr int kTurns = 60;
    std::map<std::string, int> closings;
    std::vector<std::string> ids;
    for (int i = 0; i < kTurns; ++i) {
        // Vary where the abort lands: before the task runs, during the stream, after the end.
        f.fakes["fake"]->script({.events = {text("a"), text(std::string(250, 'b')), done(3, 4)}});
        const Json reply = f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "r"}});
        ASSERT_TRUE(reply.contains("result")) << reply;
        const std::string id = reply["result"]["turn_id"];
        ids.push_back(id);
        for (int spin = 0; spin < i % 7; ++spin) std::this_thread::yield();
        if (i % 5 != 4) {
            const Json abort = f.call("velkor.llm.abort", {{"turn_id", id}});
            ASSERT_TRUE(abort.contains("result")) << abort;
        }
        if (i % 3 == 0) f.sleeper.fire();  // watchdogs of earlier aborts join the race
        ASSERT_TRUE(f.wait_until([&] { return !f.state->in_flight(id); }));
        // The turn's closing event (the watchdog may still close a turn stuck nowhere: none here).
        for (;;) {
            auto e = f.next_event();
            std::string closed;
            if (const auto* c = std::get_if<events::TurnCompleted>(&e.body())) closed = c->turn_id;
            if (const auto* a = std::get_if<events::TurnAborted>(&e.body())) closed = a->turn_id;
            if (closed.empty()) continue;
            ++closings[closed];
            if (closed == id) break;
        }
    }
    f.sleeper.fire();
    ASSERT_TRUE(f.wait_idle());
    // Every watchdog has had its turn; nothing more may close a turn.
    for (const auto& e : f.pending_events()) {
        if (const auto* a = std::get_if<events::TurnAborted>(&e.body())) ++closings[a->turn_id];
        if (const auto* c = std::get_if<events::TurnCompleted>(&e.body())) ++closings[c->turn_id];
    }
    for (const auto& id : ids) {
        EXPECT_EQ(closings[id], 1) << id;
        auto status = f.state->audit().turn_status(id);
        ASSERT_TRUE(status && *status);
        EXPECT_TRUE(**status == "complete" || **status == "aborted") << **status;
    }
    EXPECT_EQ(f.state->in_flight_count(), 0u);
}

}  // namespace
}  // namespace velkor::rpc
