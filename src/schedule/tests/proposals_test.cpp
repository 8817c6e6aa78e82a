// Plan generation, acceptance and rejection: storage, atomicity and concurrent callers.

#include "support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>

namespace velkor::schedule {
namespace {

using testing::at;
using testing::date;
using Proposals = testing::ScheduleTest;

// The expected strings below spell out times on 2025-03-07, so a change of this day means a change
// of those literals too.
const Date kDay = date(2025, 3, 7);

// The event from 09:00 to 10:00 cuts the free time in two, so the 200-minute task needs two
// blocks: the first runs 08:00 to 09:00 and stops at the event.
TEST_F(Proposals, GenerateStoresAPendingProposalWithItsMutations) {
    ASSERT_TRUE(service->create_task(task("t1", 200)).has_value());
    ASSERT_TRUE(service->create_event(event("e1", "2025-03-07T09:00:00Z", "2025-03-07T10:00:00Z")).has_value());
    // Rounded down to a whole second, so that a creation time kept in whole seconds can't fall
    // before it when both land in the same second.
    const auto before = std::chrono::floor<std::chrono::seconds>(now());
    auto proposal = service->generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message();
    EXPECT_EQ(proposal->id.size(), 36u);
    EXPECT_EQ(proposal->status, ProposalStatus::Pending);
    EXPECT_EQ(proposal->trigger, "morning_planning");
    EXPECT_EQ(proposal->summary, "Planned 2 blocks across 1 active task for 2025-03-07.");
    ASSERT_TRUE(proposal->created_at.has_value());
    EXPECT_GE(*proposal->created_at, before);
    // The column is read back as whole Unix seconds; the returned instant may equal it or be later
    // within that second, but not earlier.
    EXPECT_GE(*proposal->created_at, *from_unix_seconds(count("SELECT created_at FROM schedule_proposals")));
    EXPECT_EQ(text("SELECT status || '/' || trigger FROM schedule_proposals"), "pending/morning_planning");
    // Generating a plan writes the proposal and its mutations; blocks appear when the proposal is
    // accepted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 0);

    // Mutation ids are the proposal id plus a counter from 1. The inner SELECT does the sorting,
    // so that group_concat joins the ids in a known order.
    EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM (SELECT id FROM schedule_mutations ORDER BY id)"),
              proposal->id + ":mutation-1 " + proposal->id + ":mutation-2");
    // In SQL, joining text with NULL gives NULL, so ifnull keeps one missing column from blanking
    // the whole string.
    EXPECT_EQ(text("SELECT mutation_type || '/' || target_type || '/' || ifnull(target_id, 'null') || '/' || "
                   "ifnull(before_state, 'null') FROM schedule_mutations LIMIT 1"),
              "create_block/schedule_block/null/null");
    // The comparison is byte for byte: keys in alphabetical order, no spaces, and instants ending
    // in +00:00 rather than Z. The block has no real id yet and carries "pending" in its place.
    EXPECT_EQ(text("SELECT after_state FROM schedule_mutations WHERE id LIKE '%:mutation-1'"),
              R"({"block_type":"focused_work","created_by":"planner","end_at":"2025-03-07T09:00:00+00:00",)"
              R"("id":"pending","rationale":"Reserved planned work time for Task t1.",)"
              R"("start_at":"2025-03-07T08:00:00+00:00","status":"planned","task_id":"t1","user_id":"u1"})");
}

// All three plans are made before any is accepted, so each books both tasks at the same times. The
// third is kept aside for the overlap check at the end.
TEST_F(Proposals, TwoPlansForOneDayNeverBookATaskTwice) {
    ASSERT_TRUE(service->create_task(task("t1", 30)).has_value());
    ASSERT_TRUE(service->create_task(task("t2", 30)).has_value());
    auto first = service->generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = service->generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    auto third = open_service().generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_proposals"), 3);
    // Two tasks in each of three proposals give 6 mutations: planning the same day again adds a
    // new proposal and leaves the earlier ones as they were.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_mutations"), 6);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT proposal_id) FROM schedule_mutations"), 3);

    ASSERT_TRUE(service->accept_proposal(first->id).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 2);
    // The second plan was built before the first was accepted: it books the same tasks at the
    // same times, and is refused whole, saying why.
    auto twice = service->accept_proposal(second->id);
    // The day already holds 30 minutes for t1, which is all it needs, so another 30 would book it
    // twice.
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind(), ScheduleError::Kind::Validation);
    // Searching backwards from position 0 can match at the very start and nowhere else, so a
    // result of 0 means the message begins with this text. What follows "block " is left open.
    EXPECT_EQ(twice.error().message().rfind("validation error: Proposal " + second->id + " would book task t1 twice on "
                                            "2025-03-07: block ",
                                            0),
              0u)
        << twice.error().message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 2);
    // A refusal leaves the proposal pending, and the rejection on the next line depends on that:
    // rejecting a proposal that isn't pending fails with "not found".
    EXPECT_EQ(text("SELECT status FROM schedule_proposals WHERE id = '" + second->id + "'"), "pending");
    ASSERT_TRUE(service->reject_proposal(second->id).has_value());

    // A plan made now sees both tasks booked in full: it proposes nothing for them.
    auto fourth = service->generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(fourth.has_value());
    EXPECT_EQ(fourth->summary, "Planned 0 blocks across 2 active tasks for 2025-03-07.");
    // A proposal with no mutations can still be accepted; it changes its own status and adds no
    // block.
    ASSERT_TRUE(service->accept_proposal(fourth->id).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 2);

    // Time held by another block (a task's or not) is never booked again; a block given up is free.
    sql("DELETE FROM schedule_blocks");
    // With the old blocks deleted, neither task is booked any more, so a refusal can come from the
    // clock alone. The meeting from 08:15 to 08:45 cuts into the planned 08:00 to 08:30. The
    // canceled block covers that half hour as well, yet the message must name the meeting.
    sql("INSERT INTO schedule_blocks (id, user_id, start_at, end_at, block_type, status, created_by, created_at) "
        "VALUES ('meeting', 'u1', '2025-03-07T08:15:00Z', '2025-03-07T08:45:00Z', 'meeting', 'planned', 'user', 0),"
        "('dropped', 'u1', '2025-03-07T08:00:00Z', '2025-03-07T09:00:00Z', 'admin', 'canceled', 'user', 0)");
    auto overlap = service->accept_proposal(third->id);
    ASSERT_FALSE(overlap.has_value());
    EXPECT_EQ(overlap.error().message(), "validation error: Proposal " + third->id +
                                             " would book 2025-03-07T08:00:00+00:00 to 2025-03-07T08:30:00+00:00, "
                                             "time that block meeting already holds");
    // With the meeting gone the same proposal goes through, although the canceled block still
    // spans 08:00 to 09:00.
    sql("DELETE FROM schedule_blocks WHERE id = 'meeting'");
    ASSERT_TRUE(service->accept_proposal(third->id).has_value());
    // The filter leaves out the canceled row, which is still in the table; without it the count
    // would be 3.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks WHERE status = 'planned'"), 2);
}

// The operator's road: a task, a plan, accepted; a second task, the day planned again, accepted.
TEST_F(Proposals, ADayIsPlannedAgainAfterAnAcceptedPlan) {
    ASSERT_TRUE(service->create_task(task("t1", 60)).has_value());
    auto first = service->generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(service->accept_proposal(first->id).has_value());

    Task second_task = task("t2", 30);
    // A task that can't be split has to fit in one piece; here the free time from 09:00 on holds
    // its 30 minutes.
    second_task.splittable = false;
    ASSERT_TRUE(open_service().create_task(second_task).has_value());
    auto second = open_service().generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(second.has_value());
    // t1 still counts as active, because accepting a plan books time without finishing the task.
    // It just gets no further block.
    EXPECT_EQ(second->summary, "Planned 1 block across 2 active tasks for 2025-03-07.");
    auto accepted = open_service().accept_proposal(second->id);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    // In a timestamp such as 2025-03-07T08:00:00, SQL positions count from 1 and the hour starts
    // at 12, so five characters from there give 08:00.
    EXPECT_EQ(text("SELECT group_concat(x, ' ') FROM (SELECT task_id || ':' || substr(start_at, 12, 5) || '-' || "
                   "substr(end_at, 12, 5) AS x FROM schedule_blocks ORDER BY start_at)"),
              "t1:08:00-09:00 t2:09:00-09:30");

    // A third plan finds nothing left to book.
    auto third = service->generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->summary, "Planned 0 blocks across 2 active tasks for 2025-03-07.");
}

TEST_F(Proposals, APartlyBookedSplittableTaskIsPlannedForWhatIsLeft) {
    ASSERT_TRUE(service->create_task(task("t1", 200)).has_value());
    // Each plan books at most 90 minutes in the one free window: three plans book all 200.
    const std::vector<std::string> expected = {"08:00-09:30", "09:30-11:00", "11:00-11:20"};
    // Each plan must be accepted before the next is made, because the planner subtracts the blocks
    // already stored. The 200 minutes go as 90, 90 and then the remaining 20; without the accepts,
    // each pass would propose 08:00 to 09:30 again.
    for (const auto& block : expected) {
        auto proposal = open_service().generate_day_plan("u1", kDay, "morning_planning");
        ASSERT_TRUE(proposal.has_value());
        // Reads the times from the stored mutation rather than from a block, as no block exists
        // until the accept below.
        EXPECT_EQ(text("SELECT substr(json_extract(after_state, '$.start_at'), 12, 5) || '-' || "
                       "substr(json_extract(after_state, '$.end_at'), 12, 5) FROM schedule_mutations WHERE "
                       "proposal_id = '" + proposal->id + "'"),
                  block);
        auto accepted = open_service().accept_proposal(proposal->id);
        ASSERT_TRUE(accepted.has_value()) << block << ": " << accepted.error().message();
    }
    auto done = service->generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->summary, "Planned 0 blocks across 1 active task for 2025-03-07.");
    // The two strftime results are text, which SQLite turns into numbers for the subtraction; 90 +
    // 90 + 20 gives 200.
    EXPECT_EQ(count("SELECT SUM((strftime('%s', end_at) - strftime('%s', start_at)) / 60) FROM schedule_blocks"), 200);

    // Booking beyond the task's minutes is still refused, however the proposal came to be; a
    // block given up frees its minutes.
    sql("INSERT INTO schedule_proposals (id, user_id, trigger) VALUES ('p', 'u1', 'x')");
    // Written straight into the tables, so the planner's own limit plays no part and acceptance
    // has to do the check. 13:00 to 13:30 is free, which leaves the task's minutes as the reason
    // to refuse: 200 booked plus 30 is more than 200.
    sql(R"(INSERT INTO schedule_mutations (id, proposal_id, mutation_type, target_type, after_state) VALUES
        ('m1', 'p', 'create_block', 'schedule_block', '{"start_at":"2025-03-07T13:00:00Z","end_at":"2025-03-07T13:30:00Z","task_id":"t1","user_id":"u1"}'))");
    auto beyond = service->accept_proposal("p");
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message().rfind("validation error: Proposal p would book task t1 twice on 2025-03-07: "
                                             "block ",
                                             0),
              0u);
    // The start and the end of the message are checked apart, leaving the block named between them
    // open.
    EXPECT_TRUE(beyond.error().message().ends_with(
        " (its blocks that day book 200 of its 200 minutes, the proposal 30 more)"))
        << beyond.error().message();
    // Skipping the 09:30 to 11:00 block gives back 90 minutes, so 110 + 30 = 140 fits within 200.
    // The pattern looks at start times, so the block that merely ends at 09:30 is untouched.
    sql("UPDATE schedule_blocks SET status = 'skipped' WHERE start_at LIKE '%T09:30:00%'");
    ASSERT_TRUE(service->accept_proposal("p").has_value());
    // Three blocks, less the skipped one, plus the one just accepted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks WHERE status = 'planned'"), 3);
}

// The refusal must still quote the task's title after its row is gone, so the title has to outlive
// the task along with the proposal.
TEST_F(Proposals, AProposalWhoseTaskWasDeletedNamesItAndCanBeRejected) {
    struct Case {
        const char* title;
        TaskPriority priority;
        bool deadline;
    };
    // The titles hold a comma, the word "before", a date and a closing full stop, so text that
    // looks like part of a sentence must come back unchanged. Priority and deadline vary too, and
    // must not alter the quoted title.
    const std::vector<Case> cases = {
        {"Write the report", TaskPriority::Medium, false},
        {"Call the bank, before noon", TaskPriority::Critical, false},
        {"Taxes before 2025-01-01.", TaskPriority::Low, true},
    };
    for (const auto& c : cases) {
        Task t = task("t1", 30);
        t.title = c.title;
        t.priority = c.priority;
        if (c.deadline) t.deadline_at = at("2025-03-09T12:00:00Z");
        ASSERT_TRUE(service->create_task(t).has_value());
        auto proposal = service->generate_day_plan("u1", kDay, "morning_planning");
        ASSERT_TRUE(proposal.has_value());
        ASSERT_TRUE(service->delete_task("t1").has_value());
        // The second attempt must give the same message. Had the first one changed the status, the
        // answer would be "is not pending" instead.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = service->accept_proposal(proposal->id);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "validation error: Proposal " + proposal->id + " books task t1 (\"" +
                                               c.title + "\"), which no longer exists");
        }
        // Rejection is the way out for a proposal that can't be accepted. The next case then
        // creates t1 afresh under the same id.
        ASSERT_TRUE(service->reject_proposal(proposal->id).has_value());
        EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 0);
    }
}

// The two calls answer differently for a proposal that is already settled: accepting it is a
// validation error, rejecting it is "not found". An unknown id is "not found" for both.
TEST_F(Proposals, AcceptApplyRulesAndStatusChecks) {
    auto empty = service->generate_day_plan("u1", kDay, "manual");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->summary, "Planned 0 blocks across 0 active tasks for 2025-03-07.");
    // A plan with nothing to book is still stored as a proposal, just without mutations.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_mutations"), 0);
    ASSERT_TRUE(service->accept_proposal(empty->id).has_value());
    EXPECT_EQ(text("SELECT status FROM schedule_proposals"), "accepted");
    EXPECT_EQ(service->accept_proposal(empty->id).error().message(),
              "validation error: Proposal " + empty->id + " is not pending");
    EXPECT_EQ(service->reject_proposal(empty->id).error().message(), "not found: Proposal " + empty->id);
    EXPECT_EQ(service->accept_proposal("ghost").error().message(), "not found: Proposal ghost");
    EXPECT_EQ(service->reject_proposal("ghost").error().message(), "not found: Proposal ghost");

    ASSERT_TRUE(service->create_task(task("t1", 30)).has_value());
    sql("INSERT INTO schedule_proposals (id, user_id, trigger) VALUES ('p', 'u1', 'x')");
    // Acceptance goes by after_state. m1 becomes a block despite its unknown mutation and target
    // types; m2 (NULL) and m3 (not JSON) are passed over without an error; m4 becomes a block
    // although most of its fields are missing.
    sql(R"(INSERT INTO schedule_mutations (id, proposal_id, mutation_type, target_type, after_state) VALUES
        ('m1', 'p', 'delete_everything', 'whatever', '{"start_at":"2025-03-07T08:00:00+00:00","end_at":"2025-03-07T09:00:00Z","task_id":"t1","user_id":"u9","block_type":"nap","rationale":7}'),
        ('m2', 'p', 'create_block', 'schedule_block', NULL),
        ('m3', 'p', 'create_block', 'schedule_block', 'not json'),
        ('m4', 'p', 'create_block', 'schedule_block', '{"start_at":"2025-03-07T10:00:00+00:00","end_at":"2025-03-07T11:00:00+00:00"}'))");
    ASSERT_TRUE(service->accept_proposal("p").has_value());
    // From m1, the user is u9 as its state says, not the proposal's u1, and the numeric rationale
    // is stored as NULL. From m4, the missing user becomes empty text, the missing task NULL and
    // the missing type admin. Each end_at keeps the spelling it was given, Z or +00:00.
    EXPECT_EQ(text("SELECT group_concat(x, ' ') FROM (SELECT user_id || '/' || ifnull(task_id, '-') || '/' || "
                   "block_type || '/' || ifnull(rationale, '-') || '/' || end_at AS x FROM schedule_blocks ORDER BY "
                   "start_at)"),
              "u9/t1/nap/-/2025-03-07T09:00:00Z /-/admin/-/2025-03-07T11:00:00+00:00");
    // These columns are filled in on acceptance: neither state above supplies an id or a creator.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks WHERE length(id) = 36 AND created_by = 'planner' AND "
                    "calendar_event_id IS NULL"),
              2);
    // A block type outside the enumeration is stored as given and reads back as admin.
    auto listed = service->list_blocks("u9", at("2025-03-07T00:00:00Z"), at("2025-03-08T00:00:00Z"));
    // The size is looked at after the result is known to hold a value, so a failed listing ends
    // the test here instead of reading an absent list.
    ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
    EXPECT_EQ((*listed)[0].block_type, BlockType::Admin);

    // A rejected proposal is settled for good: a later accept is refused.
    sql("INSERT INTO schedule_proposals (id, user_id, trigger) VALUES ('r', 'u1', 'x')");
    ASSERT_TRUE(service->reject_proposal("r").has_value());
    EXPECT_EQ(text("SELECT status FROM schedule_proposals WHERE id = 'r'"), "rejected");
    EXPECT_EQ(service->accept_proposal("r").error().message(), "validation error: Proposal r is not pending");
}

// In each case the first mutation is valid and the second is not, so a block left in the table
// would mean that half of the proposal was applied.
TEST_F(Proposals, FailedAcceptLeavesNoBlocksAndStaysPending) {
    ASSERT_TRUE(service->create_task(task("t1", 30)).has_value());
    struct Case {
        const char* second_after_state;
        ScheduleError::Kind kind;
        const char* message;
    };
    // The three ways to fail are a task that doesn't exist, a start with a date but no time of
    // day, and a missing end. The last message names the mutation, m2.
    const std::vector<Case> cases = {
        {R"({"start_at":"2025-03-07T10:00:00Z","end_at":"2025-03-07T11:00:00Z","task_id":"no-such-task"})",
         ScheduleError::Kind::Validation, "validation error: Proposal p books task no-such-task, which no longer exists"},
        {R"({"start_at":"2025-03-07","end_at":"2025-03-07T11:00:00Z"})", ScheduleError::Kind::Validation,
         "validation error: Invalid RFC3339 timestamp: premature end of input"},
        {R"({"start_at":"2025-03-07T10:00:00Z"})", ScheduleError::Kind::Validation,
         "validation error: Mutation m2 has no end_at"},
    };
    for (const auto& c : cases) {
        // Both tables are emptied so that the ids p, m1 and m2 can be used again for each case.
        sql("DELETE FROM schedule_mutations; DELETE FROM schedule_proposals;");
        sql("INSERT INTO schedule_proposals (id, user_id, trigger) VALUES ('p', 'u1', 'x')");
        sql(R"(INSERT INTO schedule_mutations (id, proposal_id, mutation_type, target_type, after_state) VALUES
            ('m1', 'p', 'create_block', 'schedule_block', '{"start_at":"2025-03-07T08:00:00Z","end_at":"2025-03-07T09:00:00Z","task_id":"t1"}'))");
        // The state is pasted between single quotes, so a case must not contain a single quote
        // itself.
        sql(std::string("INSERT INTO schedule_mutations (id, proposal_id, mutation_type, target_type, after_state) "
                        "VALUES ('m2', 'p', 'create_block', 'schedule_block', '") +
            c.second_after_state + "')");
        auto r = service->accept_proposal("p");
        ASSERT_FALSE(r.has_value()) << c.second_after_state;
        EXPECT_EQ(r.error().kind(), c.kind);
        if (c.message) {
            EXPECT_EQ(r.error().message(), c.message);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 0);
        EXPECT_EQ(text("SELECT status FROM schedule_proposals"), "pending");
    }
}

// Two connections race to accept one proposal; the status check and the writing of blocks must act
// as one step, or both could succeed.
TEST_F(Proposals, ConcurrentAcceptsFromSeparateConnectionsApplyOnce) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(service->create_task(task("t" + std::to_string(i), 30)).has_value());
    for (int round = 0; round < 10; ++round) {
        // Each round takes a new day because bookings are counted per day: the same four tasks can
        // be planned in full again, giving four fresh blocks.
        const Date day{std::chrono::sys_days{kDay} + std::chrono::days{round}};
        auto proposal = service->generate_day_plan("u1", day, "morning_planning");
        ASSERT_TRUE(proposal.has_value());
        const auto blocks_before = count("SELECT COUNT(*) FROM schedule_blocks");
        // Both threads open their connection first and then wait here for each other, so the
        // accepts start as close together as possible.
        std::latch start(2);
        // One slot for each thread, so no lock is needed; the slots are read after both threads
        // have been joined.
        std::vector<std::optional<ScheduleError>> errors(2);
        std::vector<std::thread> threads;
        for (int k = 0; k < 2; ++k) {
            // k is copied because the loop changes it while the thread runs. The rest is captured
            // by reference and outlives the threads, which are joined before the round ends.
            threads.emplace_back([&, k] {
                auto own = open_service();
                start.arrive_and_wait();
                auto r = own.accept_proposal(proposal->id);
                if (!r) errors[k] = r.error();
            });
        }
        for (auto& t : threads) t.join();
        const int failures = (errors[0] ? 1 : 0) + (errors[1] ? 1 : 0);
        // No failure would mean that both accepts were applied, two that neither was.
        ASSERT_EQ(failures, 1) << "round " << round;
        const auto& e = errors[0] ? *errors[0] : *errors[1];
        // The loser must learn that the proposal is settled; a database lock error would not do.
        EXPECT_EQ(e.message(), "validation error: Proposal " + proposal->id + " is not pending");
        EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks") - blocks_before, 4) << "round " << round;
    }
}

// The child's stop point: a temporary trigger on each table the writers insert into calls
// test_step('<step>'); the second row of the wanted step reports to the parent and waits to be killed.
struct StepProbe {
    std::string step;
    // The writing end of the pipe to the parent.
    int report_fd = -1;
    // Counts rows of the wanted step; rows of other steps don't raise it.
    int seen = 0;
};

// SQLite calls this from inside the INSERT that fired the trigger, so blocking here holds the
// writer in the middle of its transaction.
void test_step(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* probe = static_cast<StepProbe*>(sqlite3_user_data(context));
    const auto* step = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    // Waiting for the second row ensures that one row of that kind has already been written and
    // must be undone. It also means that a step reached once, such as "proposal" in a single plan,
    // never stops the child.
    if (step != nullptr && probe->step == step && ++probe->seen == 2) {
        const char byte = 'k';
        (void)!::write(probe->report_fd, &byte, 1);
        // pause returns after a handled signal, hence the loop; SIGKILL can't be handled and ends
        // the process here.
        for (;;) ::pause();
    }
    sqlite3_result_null(context);
}

// SQLite keeps the address of the probe, so the probe must live as long as statements can fire
// these triggers.
bool install_step_probe(sqlite3* db, StepProbe& probe) {
    if (sqlite3_create_function(db, "test_step", 1, SQLITE_UTF8, &probe, &test_step, nullptr, nullptr) != SQLITE_OK)
        return false;
    // Temporary triggers belong to this one connection and are not saved in the database file, so
    // the parent's connections never call test_step.
    const char* triggers =
        "CREATE TEMP TRIGGER probe_proposal AFTER INSERT ON schedule_proposals BEGIN SELECT test_step('proposal'); END;"
        "CREATE TEMP TRIGGER probe_mutation AFTER INSERT ON schedule_mutations BEGIN SELECT test_step('mutation'); END;"
        "CREATE TEMP TRIGGER probe_block AFTER INSERT ON schedule_blocks BEGIN SELECT test_step('block'); END;";
    return sqlite3_exec(db, triggers, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs the operation in a child process with its own connection and kills the child with
// SIGKILL while its write transaction is open, at the given step.
void kill_child_during(const std::filesystem::path& db_path, const std::string& step,
                       const std::function<void(ScheduleService&)>& operation) {
    // The pipe is made before the fork so that both processes hold it. An ASSERT that fails here
    // leaves this helper, but the calling test carries on.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // A SQLite connection must not be carried across a fork, so the child opens its own and
        // leaves the inherited one alone.
        auto db = ScheduleDb::open(db_path);
        // _exit skips the exit handlers and static destructors copied from the test process. The
        // codes 2, 4 and 3 tell a failed open, a failed probe and a step never reached apart.
        if (!db) ::_exit(2);
        StepProbe probe{step, fds[1]};
        // The temporary returned by lock() is gone once this condition has been evaluated, before
        // the database is moved into the service.
        if (!install_step_probe(db->lock().connection().get(), probe)) ::_exit(4);
        ScheduleService child(std::move(*db), DayPlanner::standard());
        operation(child);
        ::_exit(3);  // the step was never reached
    }
    ::close(fds[1]);
    char byte = 0;
    // Waits until the child reports its step. With the parent's writing end closed, a child that
    // dies early makes this return 0 instead of blocking forever.
    const auto got = ::read(fds[0], &byte, 1);
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped, its file locks are gone and the caller can inspect the database.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(got, 1) << "child exited with " << WEXITSTATUS(status) << " before the step";
    ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(Proposals, KilledWriterLeavesNoPartialProposalOrBlocks) {
    // Three tasks give three mutations and later three blocks, so a stop at the second row falls
    // in the middle of the set.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(service->create_task(task("t" + std::to_string(i), 30)).has_value());

    kill_child_during(db_path, "mutation", [](ScheduleService& s) {
        (void)s.generate_day_plan("u1", kDay, "morning_planning");
    });
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    // The proposal row goes in with its mutations in one transaction, so it must vanish with them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_proposals"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_mutations"), 0);

    // The file is usable afterwards: a plan is stored whole.
    auto proposal = open_service().generate_day_plan("u1", kDay, "morning_planning");
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_mutations"), 3);

    const std::string id = proposal->id;
    // The child is stopped at its second block of three; neither the first block nor a changed
    // status may remain.
    kill_child_during(db_path, "block", [id](ScheduleService& s) { (void)s.accept_proposal(id); });
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 0);
    EXPECT_EQ(text("SELECT status FROM schedule_proposals"), "pending");

    // The interrupted accept can simply be repeated, and the second try applies the whole
    // proposal.
    ASSERT_TRUE(open_service().accept_proposal(id).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_blocks"), 3);
    EXPECT_EQ(text("SELECT status FROM schedule_proposals"), "accepted");
}

// The day is refused before anything is stored, so no empty proposal is left behind.
TEST_F(Proposals, DaysWithoutACompleteWindowAreRefused) {
    auto r = service->generate_day_plan("u1", date(9999, 12, 31), "morning_planning");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "validation error: Day 9999-12-31 is outside the supported range");
    EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_proposals"), 0);
}

}  // namespace
}  // namespace velkor::schedule
