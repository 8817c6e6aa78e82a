#include "events/coalescer.hpp"
#include "events/masking.hpp"
#include "events/tests/test_support.hpp"
#include "../../../tests/support/counting_vfs.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace velkor::events;
using namespace velkor::events::testing;
using namespace std::chrono_literals;
using velkor::util::LogCapture;
using velkor::util::LogLevel;

namespace {

class CoalescerTest : public ::testing::Test, public EventFixture {
protected:
    std::chrono::steady_clock::time_point now{};
    EventBusReceiver rx = state->subscribe();

    Coalescer make(std::string turn = "t1") {
        return Coalescer(std::move(turn), "main", state, [this] { return now; });
    }
    void at(std::chrono::nanoseconds t) { now = std::chrono::steady_clock::time_point{} + t; }
    std::vector<HarnessEvent> sent() { return drain(rx).events; }
    std::optional<velkor::audit::TurnCheckpoint> checkpoint(const std::string& turn = "t1") {
        auto r = state->audit.get_turn_checkpoint(turn);
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::nullopt;
    }
};

HarnessEvent text(std::uint64_t offset, std::string t) { return TextDelta{"t1", offset, std::move(t)}; }
HarnessEvent reasoning(std::uint64_t offset, std::string t) { return ReasoningDelta{"t1", offset, std::move(t)}; }
using Events = std::vector<HarnessEvent>;

}  // namespace

TEST_F(CoalescerTest, PacingOnAFakeClock) {
    at(0ms);
    auto c = make();
    at(5ms);
    c.push_text("a");
    at(15ms + 999'999ns);  // 15.999999 ms: still held
    c.push_text("b");
    EXPECT_TRUE(sent().empty());
    at(16ms);  // 16 ms after creation: everything pending leaves at once, in push order
    c.push_text("c");
    EXPECT_EQ(sent(), (Events{text(0, "abc")}));
    at(20ms);
    c.push_text("d");
    at(31ms);
    c.push_reasoning("r");
    EXPECT_TRUE(sent().empty());
    at(32ms);  // text goes out before reasoning, whatever the push order
    c.push_text("e");
    EXPECT_EQ(sent(), (Events{text(3, "de"), reasoning(0, "r")}));

    at(33ms);
    c.flush();  // nothing pending: no event
    EXPECT_TRUE(sent().empty());

    at(40ms);
    c.push_text("\xC3\xA9");  // two bytes
    c.flush();                // the flush does not wait for the pacing
    EXPECT_EQ(sent(), (Events{text(5, "\xC3\xA9")}));
    at(41ms);
    c.push_text("x");
    at(55ms);
    c.push_reasoning("s");
    EXPECT_TRUE(sent().empty());
    at(57ms);  // the flush at 40 ms counts as the last emission
    c.push_reasoning("t");
    EXPECT_EQ(sent(), (Events{text(7, "x"), reasoning(1, "st")}));
    EXPECT_EQ(c.full_text(), "abcde\xC3\xA9x");
    EXPECT_EQ(c.full_reasoning(), "rst");
    EXPECT_EQ(c.text_offset(), 8u);

    // A clock read that runs backwards counts as no time at all.
    at(10ms);
    c.push_text("z");
    EXPECT_TRUE(sent().empty());
}

TEST_F(CoalescerTest, CheckpointRules) {
    at(0ms);
    auto c = make();
    at(1ms);
    c.push_text(std::string(150, 'a'));
    c.push_reasoning(std::string(49, 'b'));  // 199 unsaved bytes: no checkpoint
    EXPECT_FALSE(checkpoint().has_value());
    c.push_text("c");  // 200: written, though nothing was sent yet
    auto cp = checkpoint();
    ASSERT_TRUE(cp.has_value());
    EXPECT_EQ(cp->partial_text, std::string(150, 'a') + "c");
    EXPECT_EQ(cp->partial_reasoning, std::string(49, 'b'));
    EXPECT_EQ(cp->text_offset, 0u);
    EXPECT_EQ(cp->reasoning_offset, 0u);

    at(1900ms);
    c.push_text("d");  // sent, but under 2 s since the checkpoint and 1 unsaved byte
    EXPECT_EQ(checkpoint()->partial_text.size(), 151u);
    at(2001ms);
    c.push_text("e");  // 2 s since the last checkpoint
    cp = checkpoint();
    EXPECT_EQ(cp->partial_text, std::string(150, 'a') + "cde");
    EXPECT_EQ(cp->text_offset, 153u);
    EXPECT_EQ(cp->reasoning_offset, 49u);

    at(2002ms);
    c.push_reasoning("f");
    c.flush();  // after a forced flush the offsets equal the full lengths
    cp = checkpoint();
    EXPECT_EQ(cp->partial_reasoning, std::string(49, 'b') + "f");
    EXPECT_EQ(cp->text_offset, 153u);
    EXPECT_EQ(cp->reasoning_offset, 50u);

    // Nothing new: the flush writes no checkpoint (the row keeps its values).
    velkor::events::testing::exec_sql(file, "UPDATE turn_checkpoints SET partial_text = 'mark'");
    const auto before = checkpoint()->partial_text;
    c.flush();
    EXPECT_EQ(checkpoint()->partial_text, before);
    EXPECT_EQ(before.rfind("mark", 0), 0u);
}

// The same rules with the writes left to the owner: a due checkpoint waits, pending, until
// write_checkpoint, which saves the texts as they stand then.
TEST_F(CoalescerTest, DeferredCheckpointsWaitForTheirOwner) {
    at(0ms);
    auto c = make();
    c.defer_checkpoints();
    at(1ms);
    c.push_text(std::string(199, 'a'));
    EXPECT_FALSE(c.checkpoint_pending());
    c.push_text("b");  // 200 unsaved bytes: due
    EXPECT_TRUE(c.checkpoint_pending());
    EXPECT_FALSE(checkpoint().has_value());
    at(1500ms);
    c.write_checkpoint();
    EXPECT_FALSE(c.checkpoint_pending());
    EXPECT_EQ(checkpoint()->partial_text, std::string(199, 'a') + "b");

    at(2001ms);  // 2 s since it fell due (not since it was written)
    c.push_text("c");
    EXPECT_TRUE(c.checkpoint_pending());
    c.write_checkpoint();
    EXPECT_EQ(checkpoint()->partial_text.size(), 201u);

    c.push_text("d");  // 1 unsaved byte, no time since: not due
    EXPECT_FALSE(c.checkpoint_pending());
    c.flush();  // the flush's checkpoint is left pending too
    EXPECT_TRUE(c.checkpoint_pending());
    EXPECT_EQ(checkpoint()->partial_text.size(), 201u);
    c.write_checkpoint();
    EXPECT_EQ(checkpoint()->partial_text, std::string(199, 'a') + "bcd");
    EXPECT_EQ(checkpoint()->text_offset, 202u);
}

// With deferred checkpoints, what subscribers hear never runs more than 200 bytes ahead of the
// stored checkpoint: a delta that would waits until the checkpoint written for it is stored.
// While the writes fail (a full disk) the stream stops there, subscribers are told why once, the
// log says it once, the write is tried again every 2 s (however much text comes meanwhile, and
// when none does), and the held text goes out once one is stored, which the log says once too.
// Bytes that wait 2 s are due for a checkpoint by then, and the owner is told when.
TEST_F(CoalescerTest, DeferredDeltasStayWithin200BytesOfTheStoredCheckpoint) {
    LogCapture logs;
    // Every warning and error line, whoever wrote it (the store's own included): a stall is one
    // line however many attempts fail.
    auto failures = [&] {
        std::vector<velkor::util::LogRecord> lines = logs.records();
        std::erase_if(lines, [](const auto& r) { return r.level == LogLevel::Info; });
        return lines;
    };
    auto recoveries = [&] { return logs.find(LogLevel::Info, "Checkpoint of turn t1 stored again after "); };
    at(0ms);
    auto c = make();
    c.defer_checkpoints();
    std::size_t heard = 0;
    std::vector<TurnEndDelayed> notices;
    auto hear = [&] {
        for (auto& e : sent()) {
            if (const auto* notice = std::get_if<TurnEndDelayed>(&e.body())) notices.push_back(*notice);
            else heard += std::get<TextDelta>(e.body()).text.size();
        }
    };
    auto stored = [&] { return checkpoint() ? checkpoint()->partial_text.size() : std::size_t{0}; };
    auto write = [&] {
        const auto cp = c.take_checkpoint();
        c.checkpoint_stored(cp.store(state->audit));
        c.tick();
        hear();
    };
    std::mt19937 rng(7);
    auto t = 0ms;
    for (int i = 0; i < 300; ++i) {
        t += std::chrono::milliseconds(1 + rng() % 40);
        at(t);
        c.push_text(std::string(1 + rng() % 90, 'a' + static_cast<char>(i % 26)));
        hear();
        EXPECT_LE(heard, stored() + Coalescer::kCheckpointBytes);
        if (c.checkpoint_pending() && rng() % 3 != 0) {  // the owner is sometimes slow to write
            at(t += 1ms);
            write();
            EXPECT_LE(heard, stored() + Coalescer::kCheckpointBytes);
        }
    }
    EXPECT_GT(heard, 1000u);
    EXPECT_TRUE(notices.empty());

    // The disk fills up: the stream stops 200 bytes past the stored checkpoint, and says why once.
    exec_sql(file, "CREATE TRIGGER refuse BEFORE INSERT ON turn_checkpoint_parts "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    while (!c.checkpoint_pending()) c.push_text(std::string(50, 'x'));
    write();
    const std::size_t saved = stored();
    const auto failed_at = t;
    // Text keeps coming at 15 kB/s: no attempt before the 2 s are up.
    for (int i = 0; i < 99; ++i) {
        at(t += 20ms);
        c.push_text(std::string(300, 'y'));
        hear();
        ASSERT_FALSE(c.checkpoint_pending()) << "tried again " << (t - failed_at).count() << " ms after a failure";
    }
    EXPECT_EQ(stored(), saved);
    EXPECT_LE(heard, saved + Coalescer::kCheckpointBytes);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].turn_id, "t1");
    EXPECT_EQ(notices[0].reason.rfind(Coalescer::kCheckpointFailedReason, 0), 0u) << notices[0].reason;
    EXPECT_NE(notices[0].reason.find("database or disk is full"), std::string::npos) << notices[0].reason;
    ASSERT_EQ(failures().size(), 1u) << failures().back().message;
    EXPECT_EQ(failures()[0].level, LogLevel::Error);
    EXPECT_EQ(failures()[0].message.rfind("Failed to upsert checkpoint: ", 0), 0u) << failures()[0].message;
    EXPECT_NE(failures()[0].message.find("database or disk is full"), std::string::npos) << failures()[0].message;

    // The write is tried again 2 s after the last attempt, with new text or without; still
    // refused, it says nothing new.
    ASSERT_TRUE(c.checkpoint_due().has_value());
    EXPECT_EQ(*c.checkpoint_due(), std::chrono::steady_clock::time_point{} + failed_at + 2s);
    at(failed_at + 1999ms);
    c.tick();
    EXPECT_FALSE(c.checkpoint_pending());
    at(failed_at + 2s);
    c.push_text(std::string(300, 'y'));
    ASSERT_TRUE(c.checkpoint_pending());
    write();
    at(failed_at + 3999ms);
    c.tick();
    EXPECT_FALSE(c.checkpoint_pending());
    at(failed_at + 4s);
    c.tick();
    ASSERT_TRUE(c.checkpoint_pending());
    write();
    EXPECT_EQ(stored(), saved);
    EXPECT_LE(heard, saved + Coalescer::kCheckpointBytes);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(failures().size(), 1u) << failures().back().message;
    EXPECT_TRUE(recoveries().empty());

    // Space is back: the next attempt stores everything, and the held text goes out.
    exec_sql(file, "DROP TRIGGER refuse;");
    at(failed_at + 6s);
    c.tick();
    ASSERT_TRUE(c.checkpoint_pending());
    write();
    EXPECT_FALSE(c.unsaved());
    EXPECT_EQ(stored(), c.full_text().size());
    EXPECT_EQ(heard, c.full_text().size());
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(failures().size(), 1u);
    ASSERT_EQ(recoveries().size(), 1u);
    EXPECT_EQ(recoveries()[0].message, "Checkpoint of turn t1 stored again after 3 failed attempts");
    t = failed_at + 6s;

    // A byte not saved falls due 2 s after the last checkpoint attempt, pushed again or not.
    at(t += 100ms);
    c.push_text("z");
    ASSERT_TRUE(c.checkpoint_due().has_value());
    EXPECT_EQ(*c.checkpoint_due(), std::chrono::steady_clock::time_point{} + (t - 100ms) + 2s);
    at(t + 1899ms);
    c.tick();
    EXPECT_FALSE(c.checkpoint_pending());
    at(t + 1900ms);
    c.tick();
    EXPECT_TRUE(c.checkpoint_pending());
}

// A stall of the checkpoint writes is one error line however many attempts fail, the store's
// own lines included; a new cause is told again, and the stall's end once.
TEST_F(CoalescerTest, AStallIsLoggedOnceAndAgainOnlyForANewCause) {
    LogCapture logs;
    // Every line logged, whoever wrote it: "I:" for information, "E:" for a warning or an error.
    auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) out.push_back((r.level == LogLevel::Info ? "I:" : "E:") + r.message);
        return out;
    };
    auto refuse = [&](const std::string& why) {
        exec_sql(file, "DROP TRIGGER IF EXISTS refuse;");
        if (!why.empty())
            exec_sql(file, "CREATE TRIGGER refuse BEFORE INSERT ON turn_checkpoint_parts BEGIN SELECT RAISE(ABORT, '" +
                               why + "'); END;");
    };
    at(0ms);
    auto c = make();
    c.push_text(std::string(Coalescer::kCheckpointBytes, 'a'));  // the turn's checkpoint row
    ASSERT_TRUE(checkpoint().has_value());
    struct Step {
        std::string refused;           // the cause of the refusals from now on; empty: none
        std::size_t attempts;          // each 2 s after the one before
        std::vector<std::string> new_lines;
    };
    const std::vector<Step> steps = {
        {"database or disk is full", 3,
         {"E:Failed to upsert checkpoint: Failed to append turn_checkpoint part: database or disk is full"}},
        {"disk I/O error", 2, {"E:Failed to upsert checkpoint: Failed to append turn_checkpoint part: disk I/O error"}},
        {"", 1, {"I:Checkpoint of turn t1 stored again after 5 failed attempts"}},
    };
    auto t = 0ms;
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        refuse(step.refused);
        for (std::size_t i = 0; i < step.attempts; ++i) {
            at(t += 2s);
            c.push_text("b");
        }
        expected.insert(expected.end(), step.new_lines.begin(), step.new_lines.end());
        EXPECT_EQ(lines(), expected) << "after refusals for: " << step.refused;
    }
    EXPECT_EQ(checkpoint()->partial_text, c.full_text());
}

// The engine's flush: the last deltas are handed back instead of sent, and the checkpoint left
// for the owner.
TEST_F(CoalescerTest, FinalDeltasAreReturnedNotSent) {
    at(0ms);
    auto c = make();
    c.defer_checkpoints();
    c.push_text("hello");
    c.push_reasoning("why");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(c.final_deltas(), (Events{text(0, "hello"), reasoning(0, "why")}));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(c.checkpoint_pending());
    EXPECT_FALSE(checkpoint().has_value());
    c.write_checkpoint();
    EXPECT_EQ(checkpoint()->partial_text, "hello");
    EXPECT_EQ(checkpoint()->text_offset, 5u);
}

TEST_F(CoalescerTest, FlushOfAnIdleTurnWritesNothing) {
    auto c = make();
    c.flush();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(checkpoint().has_value());
}

// Written as they fall due (no owner): a failed write is tried again at the 2-second rule or the
// flush, never for new bytes alone, and the log says so once for the run of failures.
TEST_F(CoalescerTest, FailedCheckpointIsLoggedOnceAndNotRetriedEarly) {
    exec_sql(file, "CREATE TRIGGER refuse BEFORE INSERT ON turn_checkpoints BEGIN SELECT RAISE(ABORT, 'no'); END;");
    LogCapture logs;
    auto failures = [&] { return logs.find(LogLevel::Error, "Failed to upsert checkpoint: ").size(); };
    auto recoveries = [&] { return logs.find(LogLevel::Info, "Checkpoint of turn t1 stored again after "); };
    at(0ms);
    auto c = make();
    c.push_text(std::string(200, 'x'));
    ASSERT_EQ(failures(), 1u);
    EXPECT_EQ(logs.find(LogLevel::Error, "Failed to upsert checkpoint: ")[0].message.rfind(
                  "Failed to upsert checkpoint: Failed to upsert turn_checkpoint", 0),
              0u);
    at(1s);
    c.push_text(std::string(900, 'y'));  // 900 new bytes, under 2 s: not tried again
    at(2s);
    c.push_text("z");  // 2 s since the first attempt: tried, refused, not logged again
    c.flush();         // nothing since that attempt
    c.push_text("w");
    exec_sql(file, "DROP TRIGGER refuse;");
    c.flush();  // the flush tries at once, and stores
    EXPECT_EQ(failures(), 1u);
    // The attempts that failed: the first and the one at 2 s.
    ASSERT_EQ(recoveries().size(), 1u);
    EXPECT_EQ(recoveries()[0].message, "Checkpoint of turn t1 stored again after 2 failed attempts");
    EXPECT_EQ(checkpoint()->partial_text, c.full_text());
    // The deltas went out all the same.
    std::string joined;
    for (auto& e : sent()) joined += std::get<TextDelta>(e).text;
    EXPECT_EQ(joined, c.full_text());
}

TEST(DecidedPrefix, HoldsBackWhatCouldStillBecomeASecret) {
    struct Case {
        std::vector<std::string> secrets;
        std::string tail;
        std::size_t cut;
    };
    const Case cases[] = {
        {{}, "anything sk-", 12},
        {{"sk-SECRET"}, "hello sk-S", 6},
        {{"sk-SECRET"}, "hello s", 6},
        {{"sk-SECRET"}, "hello", 5},
        {{"sk-SECRET"}, "a sk-SECRET", 11},      // a whole occurrence is decided
        {{"sk-SECRET"}, "sk-SECRETsk-", 9},
        {{"x"}, "aaax", 4},                      // one byte cannot be split
        {{"ab", "bz"}, "ab", 0},                 // "b" may start "bz", and "ab" must not be cut
        {{"aXa"}, "aXaX", 0},                    // "aX" may start "aXa" which overlaps the first
        {{"long-secret", "et"}, "xx long-secr", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(decided_prefix(c.tail, c.secrets), c.cut) << c.tail;
}

namespace {
// The largest cut that no secret occurrence crosses, present or still possible: checked by brute
// force at every cut.
std::size_t reference_cut(std::string_view tail, const std::vector<std::string>& secrets) {
    for (std::size_t c = tail.size();; --c) {
        bool crossed = false;
        for (const auto& secret : secrets) {
            for (std::size_t at = 0; at < c && !crossed && !secret.empty(); ++at) {
                const std::string_view rest = tail.substr(at);
                if (rest.size() >= secret.size()) {
                    crossed = rest.substr(0, secret.size()) == secret && at + secret.size() > c;
                } else {
                    crossed = secret.compare(0, rest.size(), rest) == 0;  // may still become it
                }
            }
        }
        if (!crossed || c == 0) return c;
    }
}
}  // namespace

TEST(TailScan, IncrementalScanAgreesWithTheWholeScan) {
    // Secrets that overlap themselves and each other, over a small alphabet, so long undecided
    // runs and repeated cuts are common.
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> secrets = {"aaaa", "aba"};
        TailScan scan;
        std::string tail;
        for (int step = 0; step < 60; ++step) {
            const std::size_t len = 1 + rng() % 4;
            for (std::size_t i = 0; i < len; ++i) tail.push_back("abc"[rng() % 3]);
            if (step == 30 && round % 2 == 0) secrets.push_back("cab");  // the list grows
            const std::size_t cut = scan.decided(tail, secrets);
            ASSERT_EQ(cut, reference_cut(tail, secrets)) << tail;
            ASSERT_EQ(cut, decided_prefix(tail, secrets)) << tail;
            if (rng() % 2 == 0) {
                tail.erase(0, cut);
                scan.consumed(cut);
            }
        }
    }
}

TEST_F(CoalescerTest, SecretSplitAcrossDeltasIsMaskedWhole) {
    state->secrets.add("sk-SECRET-123");
    at(0ms);
    auto c = make();
    at(20ms);
    c.push_text("key: sk-SEC");
    EXPECT_EQ(sent(), (Events{text(0, "key: ")}));
    at(40ms);
    c.push_text("RET-123 done");
    EXPECT_EQ(sent(), (Events{text(5, "***MASKED*** done")}));
    // A prefix that turns out not to be the secret is released with the next text.
    at(60ms);
    c.push_text(" sk-SE");
    EXPECT_EQ(sent(), (Events{text(22, " ")}));
    at(80ms);
    c.push_text("X");
    EXPECT_EQ(sent(), (Events{text(23, "sk-SEX")}));
    // At the flush the held tail leaves as it is.
    at(81ms);
    c.push_text(" sk-");
    c.flush();
    EXPECT_EQ(sent(), (Events{text(29, " sk-")}));
    EXPECT_EQ(c.full_text(), "key: sk-SECRET-123 done sk-SEX sk-");
}

// Checkpoints keep the text as it arrived, as the turn's row will: only what is shown is masked.
TEST_F(CoalescerTest, SecretSplitAcrossCheckpointsIsStoredAsItArrived) {
    state->secrets.add("sk-SECRET-123");
    at(0ms);
    auto c = make();
    const std::string filler(195, 'f');
    c.push_reasoning(filler + "sk-SECR");  // 202 unsaved bytes: checkpoint; the tail is held back from clients
    auto cp = checkpoint();
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->partial_reasoning, filler + "sk-SECR");
    EXPECT_EQ(cp->reasoning_offset, 0u);
    c.push_reasoning("ET-123");
    c.flush();
    cp = checkpoint();
    EXPECT_EQ(cp->partial_reasoning, filler + "sk-SECRET-123");
    EXPECT_EQ(cp->reasoning_offset, (filler + "***MASKED***").size());
    EXPECT_EQ(sent(), (Events{reasoning(0, filler + "***MASKED***")}));
}

// A secret whose occurrences overlap one another ("chunk chunk" in "chunk chunk chunk ...") keeps
// the whole run undecided, so nothing of it can be shown before the flush; the checkpoint still
// keeps every byte as it arrived, so a crash loses none of it.
TEST_F(CoalescerTest, ARunOfOverlappingSecretsIsCheckpointedAsItArrived) {
    state->secrets.add("chunk chunk");
    at(0ms);
    auto c = make();
    std::chrono::nanoseconds t{0};
    for (int i = 0; i < 40; ++i) {
        t += 20ms;
        at(t);
        c.push_text("chunk ");
    }
    EXPECT_TRUE(sent().empty());
    auto cp = checkpoint();
    ASSERT_TRUE(cp.has_value());
    EXPECT_GE(cp->partial_text.size(), 200u);
    EXPECT_TRUE(c.full_text().starts_with(cp->partial_text)) << cp->partial_text;
    EXPECT_EQ(cp->text_offset, 0u);
    // What a reconnecting client is shown of it: only what the deltas could have shown.
    state->secrets.read([&](std::span<const std::string> secrets) {
        EXPECT_EQ(shown_partial("hi " + cp->partial_text, secrets), "hi ");
    });
    c.flush();
    std::string expected = c.full_text();
    masking::mask_text(expected, std::vector<std::string>{"chunk chunk"});
    EXPECT_EQ(sent(), (Events{text(0, expected)}));
    EXPECT_EQ(checkpoint()->partial_text, c.full_text());
}

// A checkpoint shown while its turn streams: masked, without a tail that could still become a
// secret (the deltas hold such a tail back too).
TEST(ShownPartial, MasksAndHoldsBackWhatCouldStillBecomeASecret) {
    struct Case {
        std::vector<std::string> secrets;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {{}, "anything sk-", "anything sk-"},
        {{"sk-SECRET-1"}, "key sk-SECRET-1 and sk-SEC", "key ***MASKED*** and "},
        {{"sk-SECRET-1"}, "key sk-SECRET-1", "key ***MASKED***"},
        {{"chunk chunk"}, "hi chunk chunk chunk ", "hi "},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_partial(c.text, c.secrets), c.shown) << c.text;
}

// Several turns stream at once on their own threads, on the real clock, while a subscriber reads
// the bus and tokens are loaded (run under ThreadSanitizer in CI).
TEST(CoalescerStress, ConcurrentTurnsShareSecretsBusAndLedger) {
    EventFixture f;
    f.state->secrets.add("sk-SECRET-123");
    const std::vector<std::string> secrets = {"sk-SECRET-123"};
    std::atomic<bool> stop{false};
    std::thread reader([&, rx = f.state->subscribe()]() mutable {
        while (!stop.load()) {
            if (!rx.try_recv()) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::thread loader([&] {
        // Entries that never occur in the stream: they only contend for the list's lock.
        for (int i = 0; !stop.load() && i < 2000; ++i) f.state->secrets.add("unused-" + std::to_string(i % 64));
    });
    constexpr int kTurns = 4;
    std::vector<std::string> fulls(kTurns);
    std::vector<std::thread> turns;
    for (int t = 0; t < kTurns; ++t) {
        turns.emplace_back([&, t] {
            Coalescer c("s" + std::to_string(t), "main", f.state);
            const std::vector<std::string> pieces = {"abc ", "sk-SEC", "RET-123", " \xC3\xA9", "s", "k-"};
            for (int i = 0; i < 1500; ++i) {
                if (i % 2) c.push_text(pieces[static_cast<std::size_t>(i + t) % pieces.size()]);
                else c.push_reasoning(pieces[static_cast<std::size_t>(i) % pieces.size()]);
            }
            c.flush();
            fulls[static_cast<std::size_t>(t)] = c.full_text();
        });
    }
    for (auto& t : turns) t.join();
    stop = true;
    loader.join();
    reader.join();
    for (int t = 0; t < kTurns; ++t) {
        auto cp = f.state->audit.get_turn_checkpoint("s" + std::to_string(t));
        ASSERT_TRUE(cp && cp->has_value());
        std::string expected = fulls[static_cast<std::size_t>(t)];
        EXPECT_EQ((*cp)->partial_text, expected);
        masking::mask_text(expected, secrets);
        EXPECT_EQ((*cp)->text_offset, expected.size());
    }
}

TEST_F(CoalescerTest, RandomSplitsNeverLetASecretThrough) {
    state->secrets.add("sk-SECRET-123");
    state->secrets.add("tok_ABCDEF");
    std::vector<std::string> secrets = {"sk-SECRET-123", "tok_ABCDEF"};
    const std::vector<std::string> words = {"sk-SECRET-123", "tok_ABCDEF", "sk-SEC", "tok_", "hello ", "é", "s", "k"};
    std::mt19937 rng(1234);
    for (int round = 0; round < 150; ++round) {
        const std::string turn = "r" + std::to_string(round);
        at(0ms);
        Coalescer c(turn, "main", state, [this] { return now; });
        std::string full;
        for (int w = 0; w < 30; ++w) full += words[rng() % words.size()];
        std::size_t pos = 0;
        std::chrono::nanoseconds t{0};
        while (pos < full.size()) {
            const std::size_t len = std::min<std::size_t>(1 + rng() % 9, full.size() - pos);
            t += std::chrono::milliseconds(rng() % 25);
            at(t);
            c.push_text(std::string_view(full).substr(pos, len));
            pos += len;
        }
        c.flush();
        std::string expected = full;
        masking::mask_text(expected, secrets);
        std::string joined;
        std::uint64_t offset = 0;
        for (auto& e : sent()) {
            const auto& d = std::get<TextDelta>(e);
            ASSERT_EQ(d.offset, offset);
            offset += d.text.size();
            joined += d.text;
        }
        ASSERT_EQ(joined, expected) << full;
        EXPECT_EQ(checkpoint(turn)->partial_text, full);
    }
}

TEST_F(CoalescerTest, SecretOfOneRepeatedCharacterInALongRun) {
    const std::string secret(13, 'a');
    state->secrets.add(secret);
    Coalescer c("run", "main", state, [this] { return now; });
    std::string full = "start ";
    c.push_text(full);
    std::chrono::nanoseconds t{0};
    for (int i = 0; i < 4000; ++i) {
        const std::string piece(1 + i % 3, 'a');
        full += piece;
        t += 20ms;  // every piece is past the pacing interval
        at(t);
        c.push_text(piece);
    }
    full += " end";
    c.push_text(" end");
    c.flush();
    std::string expected = full;
    masking::mask_text(expected, std::vector<std::string>{secret});
    std::string joined;
    for (auto& e : sent()) joined += std::get<TextDelta>(e).text;
    EXPECT_TRUE(joined == expected);  // (too long to print)
    EXPECT_TRUE(checkpoint("run")->partial_text == full);
}

// Every checkpoint appends what is new: the bytes written to the ledger for a long answer stay a
// small multiple of its size.
TEST(CoalescerCheckpoints, BytesWrittenStayLinearInTheAnswer) {
    velkor::testing::register_counting_vfs();
    velkor::testing::TempDir dir;
    auto state = std::make_shared<EventState>(
        velkor::testing::open_ledger("file:" + (dir / "audit.db").string() + "?vfs=velkor_count"));
    const auto at_zero = [] { return std::chrono::steady_clock::time_point{}; };
    const std::string piece(4096, 'p');
    for (const std::size_t answer : {std::size_t{256} << 10, std::size_t{1} << 20}) {
        const std::string turn = "t" + std::to_string(answer);
        Coalescer c(turn, "main", state, at_zero);
        const std::uint64_t before = velkor::testing::written_bytes();
        for (std::size_t sent = 0; sent < answer; sent += piece.size()) c.push_text(piece);
        c.flush();
        const std::uint64_t written = velkor::testing::written_bytes() - before;
        EXPECT_LE(written, 8 * answer) << answer << "-byte answer";
        auto saved = state->audit.get_turn_checkpoint(turn);
        ASSERT_TRUE(saved && *saved);
        EXPECT_EQ((*saved)->partial_text.size(), answer);  // the flush saved all of it
    }
}
