/*
 * Follows single events through emit: registered secrets are masked, durable kinds become a ledger
 * row, and the event then goes to the bus, where subscribers receive it. Tests that watch the bus
 * subscribe before they emit; rows() reads the stored side, try_recv or drain the sent side, and
 * comparing the two shows that both carry the same masked values. The later tests run emitters, a
 * secret loader and subscribers on their own threads, and join these before they read what was
 * collected.
 */
#include "events/emitter.hpp"
#include "events/tests/test_support.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

using namespace velkor::events;
using namespace velkor::events::testing;
using velkor::util::Json;
using velkor::util::LogCapture;
using velkor::util::LogLevel;

namespace {

// The state lives in EventFixture, a base without GoogleTest in it, so that the stress test below
// can create one as a plain local object. The exact row counts in the tests rely on each one
// starting with an empty ledger.
class EmitterTest : public ::testing::Test, public EventFixture {};

TurnStarted started(std::string turn_id, std::string model = "chat") {
    return TurnStarted{std::move(turn_id), "main", "deepseek", std::move(model), "2026-01-02T03:04:05+00:00"};
}

}  // namespace

TEST_F(EmitterTest, WithoutSubscriberDurableIsStoredAndDeltaVanishes) {
    // With no receiver the emits below must still work and the ledger must still be written.
    EXPECT_EQ(state->bus.receiver_count(), 0u);  // the bus starts with no subscriber
    emit(*state, started("t1"));
    emit(*state, TextDelta{"t1", 0, "Hi"});
    auto stored = rows();
    // ASSERT, not EXPECT: the lines below index stored[0], which must not run on an empty list.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "TurnStarted");
    // The payload is the value form: members in ascending order of their names.
    EXPECT_EQ(stored[0].payload,
              R"({"conversation_id":"main","kind":"TurnStarted","model":"chat","ts":"2026-01-02T03:04:05+00:00","turn_id":"t1","vendor_id":"deepseek"})");
}

TEST_F(EmitterTest, SnapshotsAndBridgeDownAreNeitherStoredNorSent) {
    auto rx = state->subscribe();
    emit(*state, TurnSnapshot{"t1", "a", "b", 1, 1});
    emit(*state, BridgeDown{"daemon stopped"});
    EXPECT_TRUE(rows().empty());
    // An empty optional means that nothing was waiting. A lag report would be a value here, so it
    // would fail this check too.
    EXPECT_FALSE(rx.try_recv().has_value());
    // Every other kind is sent, ephemeral deltas included.
    emit(*state, ReasoningDelta{"t1", 0, "r"});
    emit(*state, ConnectorHealth{"c1", "healthy"});
    auto got = drain(rx);
    ASSERT_EQ(got.events.size(), 2u);
    EXPECT_EQ(got.events[0], HarnessEvent(ReasoningDelta{"t1", 0, "r"}));
    // Two events were sent but one row exists: ConnectorHealth is durable, ReasoningDelta is not.
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(EmitterTest, StoredAndBroadcastEventsCarryTheSameMaskedValues) {
    state->secrets.add("sk-live-123");
    state->secrets.add("hunter22");
    EXPECT_FALSE(state->secrets.add("hunter22"));  // identical entries are not repeated
    auto rx = state->subscribe();
    // The input holds secrets inside a longer string, as a member name and as an array element,
    // with a number beside them, to show how deep the masking goes.
    HarnessEvent in = ToolUse{"t1", "u1", "run_shell_command",
                              Json{{"command", "curl -H 'Authorization: sk-live-123' x"},
                                   {"sk-live-123", Json::array({"hunter22", 12345})}}};
    emit(*state, in);
    emit(*state, TurnCompleted{"t1", "the key is sk-live-123", "hunter22 hunter22", 1, 2});

    auto got = drain(rx);
    ASSERT_EQ(got.events.size(), 2u);
    auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(stored[i].payload, velkor::util::dump(harness_event_to_value(got.events[i])));
        // Only hunter22 can be searched for, because masking changes string values and not member
        // names: sk-live-123 stays as a key in the first payload.
        EXPECT_EQ(stored[i].payload.find("hunter22"), std::string::npos);
    }
    EXPECT_EQ(stored[0].payload,
              R"({"input":{"command":"curl -H 'Authorization: ***MASKED***' x","sk-live-123":["***MASKED***",12345]},"kind":"ToolUse","tool_name":"run_shell_command","tool_use_id":"u1","turn_id":"t1"})");
    // Each occurrence in a string is replaced, so "hunter22 hunter22" gives two masks, and the
    // optional reasoning is masked like the content.
    EXPECT_EQ(got.events[1], HarnessEvent(TurnCompleted{"t1", "the key is ***MASKED***", "***MASKED*** ***MASKED***", 1, 2}));
}

// A text too short to be a credential never becomes a secret: masking it would mangle ordinary
// words ("abc" inside "abcdefghij").
TEST_F(EmitterTest, ShortOrBlankTextsAreNeverSecrets) {
    // The two blank texts are eight characters long, the same length as the accepted "12345678"
    // below, so they are refused for being blank and not for being short.
    for (const std::string refused : {"", "abc", "1234567", "        ", "\t \n \t \n "}) {
        EXPECT_FALSE(state->secrets.add(refused)) << refused;
    }
    EXPECT_EQ(state->secrets.size(), 0u);
    EXPECT_TRUE(state->secrets.add("12345678"));
    auto rx = state->subscribe();
    emit(*state, TurnCompleted{"t1", "abcdefghij 12345678", std::nullopt, 1, 2});
    auto got = drain(rx);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(std::get<TurnCompleted>(got.events[0].body()).content, "abcdefghij ***MASKED***");
}

TEST_F(EmitterTest, LedgerFailureIsLoggedOnceAndTheEventStillSent) {
    // The trigger aborts each insert inside SQLite, so the append fails for real while the rest of
    // the state keeps working.
    exec_sql(file, "CREATE TRIGGER refuse BEFORE INSERT ON harness_events BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto rx = state->subscribe();
    // Capturing has to begin before the emit, or the error line would be missed.
    LogCapture logs;
    emit(*state, PresetsChanged{"p1", "saved"});
    auto errors = logs.find(LogLevel::Error, "Failed to append durable event to store: ");
    ASSERT_EQ(errors.size(), 1u);
    // The text joins the emitter's prefix and the store's own message; the trigger's word
    // 'refused' does not show up in it.
    EXPECT_EQ(errors[0].message, "Failed to append durable event to store: Failed to insert harness_event");
    auto got = drain(rx);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0], HarnessEvent(PresetsChanged{"p1", "saved"}));
    EXPECT_TRUE(rows().empty());
}

TEST_F(EmitterTest, SecretInsideKindNameIsStoredMaskedButNotSent) {
    // This secret is the tail of the name TrackChanged, so masking turns the payload's kind into
    // "Tr***MASKED***" while the kind column keeps the real name. The event reader refuses unknown
    // kind names, so such a payload cannot become an event again, and nothing reaches the bus.
    state->secrets.add("ackChanged");
    auto rx = state->subscribe();
    emit(*state, TrackChanged{Json{{"name", "ackChanged plans"}}});
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "TrackChanged");
    EXPECT_EQ(stored[0].payload, R"({"kind":"Tr***MASKED***","track":{"name":"***MASKED*** plans"}})");
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(EmitterTest, SubscriberFindsEveryDurableEventInTheLedgerWhenItArrives) {
    constexpr int kEvents = 300;
    std::atomic<int> missing{0};
    auto store = state->audit;
    ThreadSubscriber sub(state->subscribe(), kEvents, [&](const HarnessEvent& e) {
        // The row must already exist: look it up by its payload.
        const std::string payload = velkor::util::dump(harness_event_to_value(e));
        auto stored = store.events_after(0, 1'000'000);
        // A failed read of the ledger counts as a missing row too.
        const bool found = stored && std::any_of(stored->begin(), stored->end(),
                                                 [&](const auto& row) { return row.payload == payload; });
        if (!found) ++missing;
    });
    // The number in the vendor id makes each payload different, so a match can only be the row of
    // that same event.
    for (int i = 0; i < kEvents; ++i) emit(*state, SendRejected{"main", "v" + std::to_string(i), "budget"});
    // The callback runs on the subscriber's thread; joining it first makes the counts below final.
    sub.join();
    EXPECT_EQ(sub.events().size() + sub.missed(), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(missing.load(), 0);
}

TEST_F(EmitterTest, StalledSubscriberGetsALagReportAfter1025Sends) {
    auto rx = state->subscribe();
    // The bus holds 1024 unread events, so the send with offset 1024 pushes out the one with
    // offset 0.
    for (std::uint64_t i = 0; i < 1025; ++i) emit(*state, TextDelta{"t1", i, "x"});
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    // The outer optional says that something was waiting; the inner result holds the lag error
    // instead of an event.
    ASSERT_FALSE(first->has_value());
    EXPECT_TRUE(first->error().lagged());
    EXPECT_EQ(first->error().missed, 1u);
    // It goes on with the oldest event kept.
    auto next = rx.try_recv();
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ(std::get<TextDelta>(**next).offset, 1u);
    auto rest = drain(rx);
    // 1025 sends are 1 missed, 1 read just above and 1023 left.
    EXPECT_EQ(rest.events.size(), 1023u);
    EXPECT_EQ(rest.missed, 0u);
}

// Many emitters, secret loads and subscribers at once (run under ThreadSanitizer in CI).
TEST(EmitterStress, ManyEmittersAndSubscribers) {
    EventFixture f;
    constexpr int kThreads = 6;
    constexpr int kPerThread = 150;
    // 6 * 150 = 900 events, fewer than the 1024 the bus keeps.
    constexpr std::size_t kTotal = kThreads * kPerThread;
    std::vector<std::unique_ptr<ThreadSubscriber>> subs;
    // Subscribing before the first emitter starts means that each of the three is owed all 900
    // events.
    for (int i = 0; i < 3; ++i) subs.push_back(std::make_unique<ThreadSubscriber>(f.state->subscribe(), kTotal));

    std::atomic<bool> stop{false};
    std::thread loader([&] {
        for (int i = 0; !stop.load(); ++i) {
            // The names repeat after 50, so later rounds add only duplicates, which are refused,
            // and the list stays at 50 entries while emitters mask against it.
            f.state->secrets.add("secret-" + std::to_string(i % 50));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        emitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string turn = "t" + std::to_string(t);
                // The index travels as the offset in even rounds and as partial_text in odd ones,
                // so the order can be checked across both kinds.
                if (i % 2 == 0)
                    emit(*f.state, TextDelta{turn, static_cast<std::uint64_t>(i), "secret-7 text"});
                else
                    emit(*f.state, TurnAborted{turn, std::to_string(i), "operator"});
            }
        });
    }
    for (auto& e : emitters) e.join();
    // The loader is stopped only after the emitters are done, so secrets keep arriving during the
    // whole run.
    stop = true;
    loader.join();

    for (auto& sub : subs) {
        sub->join();
        EXPECT_EQ(sub->events().size() + sub->missed(), kTotal);
        // Events of one emitter arrive in the order it emitted them.
        std::map<std::string, int> last;
        for (const auto& e : sub->events()) {
            std::string turn;
            int index = 0;
            if (auto* d = std::get_if<TextDelta>(&e)) {
                turn = d->turn_id;
                index = static_cast<int>(d->offset);
            } else {
                const auto& a = std::get<TurnAborted>(e);
                turn = a.turn_id;
                index = std::stoi(a.partial_text);
            }
            // The first event of a turn only sets its starting index. Later ones must be greater,
            // not exactly one more, so a gap left by lag would not count as disorder.
            auto [it, fresh] = last.try_emplace(turn, index);
            if (!fresh) {
                EXPECT_GT(index, it->second) << turn;
                it->second = index;
            }
        }
    }
    // Only the odd rounds emit a durable kind: 75 per thread, 450 rows in all.
    EXPECT_EQ(f.rows().size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
}

TEST_F(EmitterTest, InvalidUtf8FromAVendorIsStoredReplacedAndStillSent) {
    auto rx = state->subscribe();
    // \xC3 starts a two-byte character that never ends, and \xff cannot occur in UTF-8; each
    // becomes one U+FFFD, the bytes EF BF BD.
    emit(*state, TurnAborted{"t1", "half \xC3", "vendor said \xff"});
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].payload,
              "{\"kind\":\"TurnAborted\",\"partial_text\":\"half \xEF\xBF\xBD\",\"reason\":\"vendor said "
              "\xEF\xBF\xBD\",\"turn_id\":\"t1\"}");
    auto got = drain(rx);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(serialize_harness_event_json(got.events[0]),
              "{\"kind\":\"TurnAborted\",\"turn_id\":\"t1\",\"partial_text\":\"half \xEF\xBF\xBD\",\"reason\":"
              "\"vendor said \xEF\xBF\xBD\"}");
}

// While the list is still being filled (the keyring at start-up), an event waits for it: a token
// that arrives while the event waits is masked in the stored row and on the bus. A fill that
// never ends holds events up to its deadline only, and once.
TEST_F(EmitterTest, AnEventWaitsForAPendingFillOfTheSecretList) {
    auto rx = state->subscribe();
    // Five minutes is far longer than the test, so only fill_done can let the event through.
    state->secrets.fill_pending(std::chrono::steady_clock::now() + std::chrono::minutes(5));
    EXPECT_TRUE(state->secrets.filling());
    std::atomic<bool> emitted{false};
    // emit blocks while the fill is pending, so it needs a thread of its own.
    std::thread emitter([&] {
        emit(*state, ConnectorHealth{"c1", "echo of kr-token-from-the-keyring"});
        emitted = true;
    });
    // The event cannot pass before the fill is done: nothing stored, nothing sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the thread is slow to start, this still holds, so timing cannot cause a false failure.
    EXPECT_FALSE(emitted.load());
    EXPECT_TRUE(rows().empty());
    // The token must be added before fill_done; the other way round the event could pass unmasked.
    state->secrets.add("kr-token-from-the-keyring");
    state->secrets.fill_done();
    emitter.join();
    EXPECT_FALSE(state->secrets.filling());
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].payload.find("echo of ***MASKED***"), std::string::npos) << stored[0].payload;
    auto got = drain(rx);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0], HarnessEvent(ConnectorHealth{"c1", "echo of ***MASKED***"}));

    // A fill whose source never answers: the first read waits out the deadline, later ones not.
    state->secrets.fill_pending(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    emit(*state, ConnectorHealth{"c2", "late"});
    // No fill_done was called: the wait inside emit ran into the deadline and ended the pending
    // state itself.
    EXPECT_FALSE(state->secrets.filling());
    EXPECT_EQ(rows().size(), 2u);
}
