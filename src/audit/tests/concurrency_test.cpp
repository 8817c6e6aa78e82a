/*
 * Checks that the audit ledger keeps its promises when several threads or connections work on one
 * database file, and that an operation of several steps is undone as a whole when one step fails.
 * In the racing tests 16 threads start together on a copy of the store and note their results in
 * atomics or in a slot of their own; the main thread asserts after the join. Elsewhere a second
 * plain connection holds a lock or installs a trigger that refuses a step, or a sync hook stops a
 * commit halfway, so that the conflict is forced and not left to chance.
 */
#include "audit/tests/test_support.hpp"
#include "../../../tests/support/counting_vfs.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

using namespace velkor;
using namespace velkor::audit;
using namespace velkor::audit::testing;

namespace {

// The tests lean on this being even and a multiple of four: half of the threads (8) share one
// conversation in the admission test, and each of the four end statuses is tried by four threads.
constexpr int kThreads = 16;

// Runs body(i) on kThreads threads released together.
template <typename Body>
void race(Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads are starting; the
    // body and the flag can be captured by reference because the joins below outlive every use of
    // them.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            body(i);
        });
    // Set after the last thread exists, so that early threads spin instead of finishing their work
    // before the late ones are created.
    go = true;
    // The joins also make the threads' plain writes visible, so callers may read their vectors
    // afterwards without a lock.
    for (auto& t : threads) t.join();
}

TEST(Concurrency, ExactlyOneTerminalWriterWins) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    const std::vector<std::string> statuses{"complete", "aborted", "error", "tool_use"};
    for (int round = 0; round < 10; ++round) {
        // Turn ids are new in each round but the conversation stays "main", so a round can be
        // admitted because the one before it ended its turn.
        const std::string turn = "a" + std::to_string(round);
        ASSERT_TRUE(store.admit_turn("main", "u" + std::to_string(round), "p", turn, "operator").value());
        ASSERT_TRUE(store.upsert_checkpoint(turn, "main", "partial", "", 7, 0));
        std::atomic<int> winners{0};
        std::atomic<int> winner{-1};
        std::atomic<int> errors{0};
        // One copy of the store serves all 16 threads, since race passes its body to them by
        // reference.
        race([&, copy = store](int i) {
            auto won = copy.finish_turn_if_streaming(turn, statuses[i % statuses.size()], "writer " + std::to_string(i),
                                                     std::nullopt, TurnUsage{i, i});
            // Losing is a successful call that returns false; an error is counted apart, so a lock
            // failure cannot pass for a lost race.
            if (!won) ++errors;
            else if (*won) {
                ++winners;
                winner = i;
            }
        });
        EXPECT_EQ(errors.load(), 0);
        // Must stop the test here: without a winner the index is still -1, and with two it names
        // just the last one to store it.
        ASSERT_EQ(winners.load(), 1);
        auto row = store.turn_status_and_content(turn).value();
        ASSERT_TRUE(row);
        // Status and content must come from the same writer: if thread 6 won, the row holds
        // statuses[6 % 4], "error", together with "writer 6".
        EXPECT_EQ(row->first, statuses[winner.load() % statuses.size()]);
        EXPECT_EQ(row->second, "writer " + std::to_string(winner.load()));
        EXPECT_FALSE(store.get_turn_checkpoint(turn).value());
    }
}

TEST(Concurrency, OneStreamingTurnPerConversationUnderConcurrentAdmissions) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    RawDb raw(dir / "audit.db");
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> admitted{0};
        std::atomic<int> errors{0};
        // Sized before the race so that each thread assigns its own element and the vector itself
        // does not change.
        std::vector<std::string> assistant(kThreads);
        race([&, copy = store](int i) {
            // Half the threads share conversation "busy", the others each have their own.
            const std::string conversation = i % 2 == 0 ? "busy" : "own-" + std::to_string(round) + "-" + std::to_string(i);
            const std::string tag = std::to_string(round) + "-" + std::to_string(i);
            auto ok = copy.admit_turn(conversation, "u" + tag, "p", "a" + tag, "operator");
            if (!ok) ++errors;
            else if (*ok && conversation == "busy") {
                ++admitted;
                assistant[i] = "a" + tag;
            }
        });
        EXPECT_EQ(errors.load(), 0);
        ASSERT_EQ(admitted.load(), 1);
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM conversation_turns WHERE conversation_id = 'busy' AND status = 'streaming'"), 1);
        // The dash after the round number keeps the pattern to this round. These turns are left
        // streaming, which does no harm because later rounds use new conversation names.
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM conversation_turns WHERE conversation_id LIKE 'own-" +
                            std::to_string(round) + "-%' AND status = 'streaming'"),
                  kThreads / 2);
        for (const auto& id : assistant)
            if (!id.empty()) {
                // Ends the one admitted "busy" turn, which frees that conversation for the next
                // round.
                ASSERT_TRUE(store.finish_turn_if_streaming(id, "complete", "", std::nullopt, std::nullopt).value());
            }
    }
    // Every admission wrote its pair: as many user rows as assistant rows.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM conversation_turns WHERE role = 'user'"),
              raw.count("SELECT COUNT(*) FROM conversation_turns WHERE role = 'assistant'"));
}

TEST(Concurrency, LastChargeIsTakenExactlyOnceAndAppendsGetTheirOwnNumbers) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    // Five charges face 16 * 3 = 48 attempts, so the grant runs out in the middle of the race. The
    // far expiry and the fixed time given to each burn keep the clock out of the result.
    ASSERT_TRUE(store.grant_rearm("autonomy", "t", "autonomous_dispatch", 5, "2999-01-01T00:00:00+00:00"));
    std::atomic<int> burned{0};
    std::vector<std::vector<std::int64_t>> seqs(kThreads);
    race([&, copy = store](int i) {
        for (int k = 0; k < 3; ++k) {
            if (auto row = copy.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "2025-01-01T00:00:00+00:00");
                row && *row)
                ++burned;
            auto seq = copy.append_event("Tick", util::Json{{"thread", i}, {"k", k}});
            if (seq) seqs[i].push_back(*seq);
        }
    });
    EXPECT_EQ(burned.load(), 5);
    // Each caller got the number of its own row.
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(seqs[i].size(), 3u);
        for (int k = 0; k < 3; ++k) {
            // The lower bound is exclusive: for number 7 this asks for one row after 6, which is
            // row 7 itself if the append returned its own number.
            auto rows = store.events_after(static_cast<std::uint64_t>(seqs[i][k] - 1), 1).value();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].payload, util::dump(util::Json{{"thread", i}, {"k", k}}));
        }
    }
}

TEST(Concurrency, WriteLockHeldPastTheBusyTimeoutGivesTheBusyError) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    RawDb other(dir / "audit.db");
    other.exec("BEGIN EXCLUSIVE");
    auto appended = store.append_event("Blocked", util::Json::object());  // waits the full 5 s
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), "Failed to insert harness_event");
    // SQLite keeps the primary code in the low byte of an extended one, so the mask accepts any
    // variant of busy.
    EXPECT_EQ(appended.error().code() & 0xff, SQLITE_BUSY);
    EXPECT_EQ(appended.error().root().message(), "database is locked");
    other.exec("COMMIT");
    // Number 1 shows that the refused append left no row and used up no number.
    EXPECT_EQ(store.append_event("Free", util::Json::object()).value(), 1);
}

// Every write transaction takes the write lock when it begins. One that began deferred, read, and
// then wrote would fail at once with "database is locked" while another connection held the
// lock, instead of waiting for it as the busy timeout allows.
TEST(Concurrency, WritesWaitForAnotherConnectionsLockAndSucceed) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    ASSERT_TRUE(store.grant_rearm("autonomy", "t", "autonomous_dispatch", 5, "2999-01-01T00:00:00+00:00"));
    struct Case {
        const char* name;
        std::function<bool()> write;
    };
    // Shared by two cases, whose order therefore matters: admit_turn raises it and creates the
    // turn that finish_turn_if_streaming then ends.
    int turn = 0;
    const std::vector<Case> cases{
        {"admit_turn", [&] {
             ++turn;
             auto r = store.admit_turn("c" + std::to_string(turn), "u" + std::to_string(turn), "p",
                                       "a" + std::to_string(turn), "operator");
             if (!r) ADD_FAILURE() << r.error().full();
             return r && *r;
         }},
        {"grant_check_and_burn", [&] {
             auto r = store.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "2025-01-01T00:00:00+00:00");
             if (!r) ADD_FAILURE() << r.error().full();
             return r && r->has_value();
         }},
        {"finish_turn_if_streaming", [&] {
             auto r = store.finish_turn_if_streaming("a" + std::to_string(turn), "complete", "x", std::nullopt,
                                                     std::nullopt);
             if (!r) ADD_FAILURE() << r.error().full();
             return r && *r;
         }},
        {"grant_rearm", [&] {
             auto r = store.grant_rearm("tool_exec", "t", "run_shell_command", 1, "2999-01-01T00:00:00+00:00");
             if (!r) ADD_FAILURE() << r.error().full();
             return r.has_value();
         }},
    };
    // The first takes the write lock outright. The second is a deferred BEGIN whose SELECT leaves
    // a read transaction open, which in rollback-journal mode blocks a writer at its commit
    // instead of at its start.
    for (const char* held : {"BEGIN IMMEDIATE", "BEGIN; SELECT COUNT(*) FROM grants"}) {
        for (const auto& c : cases) {
            RawDb other(dir / "audit.db");
            other.exec(held);
            // 100 ms is long enough for the write to meet the lock and far below the 5 s busy
            // timeout.
            std::thread release([&other] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                other.exec("COMMIT");
            });
            EXPECT_TRUE(c.write()) << c.name << " while another connection ran " << held;
            release.join();
        }
    }
}

// A writer that is syncing its commit to the disk holds the store's write lock; reads go on
// beside it and see what was committed before.
TEST(Concurrency, ReadsDoNotWaitForAWritersSync) {
    // Has to come before the open, because the URI below selects this VFS by name.
    velkor::testing::register_counting_vfs();
    TempDir dir;
    auto store = open_ledger("file:" + (dir / "audit.db").string() + "?vfs=velkor_count");
    ASSERT_TRUE(store.track_upsert("t1", "one", "fake", 1));

    std::mutex mutex;
    std::condition_variable changed;
    bool hold = true;
    bool syncing = false;
    // Runs inside the writer's sync. The wait gives up the mutex, so the main thread can see
    // syncing and later clear hold; once hold is false, further syncs pass straight through.
    velkor::testing::set_sync_hook([&] {
        std::unique_lock lock(mutex);
        if (!hold) return;
        syncing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    });
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        changed.notify_all();
    };
    std::thread writer([&] { EXPECT_TRUE(store.track_upsert("t2", "two", "fake", 2)); });
    {
        std::unique_lock lock(mutex);
        // The reader may start only when the writer is known to be inside its sync, or the test
        // would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return syncing; }));
    }

    std::atomic<bool> read{false};
    std::size_t tracks = 0;
    std::thread reader([&] {
        auto list = store.tracks_list();
        if (list) tracks = list->size();
        read = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!read && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken before the release, since a reader that had been blocked could finish right after it.
    const bool read_while_syncing = read;
    release();
    writer.join();
    reader.join();
    // Removed after both threads have ended and before the locals it refers to go out of scope.
    velkor::testing::set_sync_hook({});
    EXPECT_TRUE(read_while_syncing);
    EXPECT_GE(tracks, 2u);  // "main" and t1, committed before
    EXPECT_EQ(store.tracks_list().value().size(), 3u);
}

TEST(Transactions, FailedStepRollsBackEarlierStepsOfTheOperation) {
    TempDir dir;
    auto store = open_ledger(dir / "audit.db");
    const auto first = store.grant_rearm("tool_exec", "t", "run_shell_command", std::nullopt, "2999-01-01T00:00:00+00:00").value();
    RawDb raw(dir / "audit.db");
    // The revoke succeeds, then the mint is refused: the revoke must not survive.
    raw.exec("CREATE TRIGGER refuse_mint BEFORE INSERT ON grants BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto rearm = store.grant_rearm("tool_exec", "t", "run_shell_command", 1, "2999-01-01T00:00:00+00:00");
    ASSERT_FALSE(rearm);
    EXPECT_EQ(rearm.error().message(), "Failed to mint grant");
    EXPECT_EQ(rearm.error().full(), "Failed to mint grant: refused");
    auto active = store.grants_active_for_track("tool_exec", "t").value();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].grant_id, first);

    // The same for a terminal write whose checkpoint delete fails: the turn keeps streaming.
    ASSERT_TRUE(store.admit_turn("main", "u1", "p", "a1", "operator").value());
    ASSERT_TRUE(store.upsert_checkpoint("a1", "main", "partial", "", 7, 0));
    raw.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON turn_checkpoints BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto finish = store.finish_turn_if_streaming("a1", "complete", "x", std::nullopt, std::nullopt);
    ASSERT_FALSE(finish);
    EXPECT_EQ(finish.error().message(), "Failed to delete from turn_checkpoints");
    EXPECT_EQ(store.turn_status("a1").value(), "streaming");
    // With the trigger gone the identical call must win, which it can only do if the failed
    // attempt left the turn streaming.
    raw.exec("DROP TRIGGER refuse_delete");
    EXPECT_TRUE(store.finish_turn_if_streaming("a1", "complete", "x", std::nullopt, std::nullopt).value());

    // A burn whose update fails leaves the count unchanged.
    raw.exec("DROP TRIGGER refuse_mint");
    ASSERT_TRUE(store.grant_rearm("autonomy", "t", "autonomous_dispatch", 2, "2999-01-01T00:00:00+00:00"));
    // Limited to charge_used, so it refuses the burn's own update and leaves the lookup before it
    // alone.
    raw.exec("CREATE TRIGGER refuse_burn BEFORE UPDATE OF charge_used ON grants BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto burn = store.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "2025-01-01T00:00:00+00:00");
    ASSERT_FALSE(burn);
    EXPECT_EQ(burn.error().message(), "Failed to burn grant charge");
    EXPECT_EQ(store.grants_active_for_track("autonomy", "t").value()[0].charge_used, 0);
}

}  // namespace
