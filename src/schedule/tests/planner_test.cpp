// The day planner's placement, ordering and texts.

#include "schedule/planner.hpp"
#include "support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velkor::schedule {
namespace {

using testing::at;
using testing::date;

// The day that every plan here is made for. The helpers busy and booking spell the same date out
// in their strings, so all three have to change together.
const Date kDay = date(2025, 3, 7);

// Builds a task whose user and title derive from its id, which lets a test trace both into a
// proposed block: task c yields user u-c and the title Task c. Passing no minutes means a task
// without an estimate, which is not the same as an estimate of 0.
Task make_task(const std::string& id, std::optional<std::int32_t> minutes, bool splittable = true,
               TaskPriority priority = TaskPriority::Medium) {
    Task t;
    t.id = id;
    t.user_id = "u-" + id;
    t.title = "Task " + id;
    t.estimated_minutes = minutes;
    t.splittable = splittable;
    t.priority = priority;
    return t;
}

// Takes UTC times as HH:MM:SS on the planned day. Every event gets the same id, so tests can tell
// these events apart by their times only.
CalendarEvent busy(const std::string& start, const std::string& end) {
    CalendarEvent e;
    e.id = "e";
    e.title = "busy";
    e.start_at = at("2025-03-07T" + start + "Z");
    e.end_at = at("2025-03-07T" + end + "Z");
    return e;
}

// "task:HH:MM-HH:MM" for each proposed block.
std::vector<std::string> blocks_of(const DayPlan& plan) {
    std::vector<std::string> out;
    for (const auto& m : plan.mutations) {
        const auto& s = *m.after_state;
        // In 2025-03-07T08:30:00+00:00 the time starts at position 11, and five characters give
        // 08:30. Date and seconds are dropped, so the expected strings cannot show a block that
        // lands on a wrong day.
        out.push_back(s["task_id"].get<std::string>() + ":" + s["start_at"].get<std::string>().substr(11, 5) + "-" +
                      s["end_at"].get<std::string>().substr(11, 5));
    }
    return out;
}

// Keeps the seconds, unlike blocks_of, so a window edge that is off by less than a minute shows
// up.
std::vector<std::string> windows_of(const std::vector<TimeWindow>& windows) {
    std::vector<std::string> out;
    for (const auto& w : windows)
        out.push_back(format_instant(w.start).substr(11, 8) + "-" + format_instant(w.end).substr(11, 8));
    return out;
}

TEST(DayPlannerTest, FreeWindowsClipMergeAndIgnoreFlags) {
    const auto p = DayPlanner::standard();
    // With nothing booked, the whole standard working day from 08:00 to 18:00 is one free window.
    EXPECT_EQ(windows_of(p.compute_free_windows(kDay, {}, {})), std::vector<std::string>{"08:00:00-18:00:00"});

    // The event begins before the working day; only its part from 08:00 to 09:00 counts, and the
    // window opens at 09:00.
    std::vector<CalendarEvent> events = {busy("07:00:00", "09:00:00")};
    EXPECT_EQ(windows_of(p.compute_free_windows(kDay, events, {})), std::vector<std::string>{"09:00:00-18:00:00"});

    // Both events lie outside the day and merely touch its edges, so they take nothing and leave
    // no empty windows behind.
    events = {busy("07:00:00", "08:00:00"), busy("18:00:00", "19:00:00")};
    EXPECT_EQ(windows_of(p.compute_free_windows(kDay, events, {})), std::vector<std::string>{"08:00:00-18:00:00"});

    // Touching events merge; an event marked not busy and a skipped block still take their time.
    events = {busy("10:00:00", "11:00:00"), busy("09:00:00", "10:00:00")};
    // This is the event from 10:00 to 11:00, listed ahead of the earlier one on purpose: the
    // planner has to cope with busy times that arrive out of order.
    events[0].is_busy = false;
    ScheduleBlock skipped;
    skipped.start_at = at("2025-03-07T12:00:00Z");
    skipped.end_at = at("2025-03-07T13:00:00Z");
    skipped.status = BlockStatus::Skipped;
    std::vector<ScheduleBlock> blocks = {skipped};
    // 09:00 to 10:00 and 10:00 to 11:00 join into one busy stretch, with no zero-length window at
    // 10:00. The block from 12:00 to 13:00 splits what is left of the day.
    EXPECT_EQ(windows_of(p.compute_free_windows(kDay, events, blocks)),
              (std::vector<std::string>{"08:00:00-09:00:00", "11:00:00-12:00:00", "13:00:00-18:00:00"}));

    // A day that starts after it ends is accepted by create. It simply has no free windows, so a
    // plan for it holds no blocks instead of failing.
    auto inverted = DayPlanner::create(18, 8, 60, 90);
    ASSERT_TRUE(inverted.has_value());
    EXPECT_TRUE(inverted->compute_free_windows(kDay, {}, {}).empty());
    std::vector<Task> tasks = {make_task("a", 30)};
    EXPECT_TRUE(inverted->build_plan(kDay, tasks, {}, {}, "p").mutations.empty());

    // An hour of 24 is refused both as start and as end, so midnight cannot be written that way.
    EXPECT_FALSE(DayPlanner::create(8, 24, 60, 90).has_value());
    EXPECT_FALSE(DayPlanner::create(24, 18, 60, 90).has_value());
}

TEST(DayPlannerTest, PlacementExamples) {
    const auto p = DayPlanner::standard();
    struct Case {
        const char* name;
        std::vector<Task> tasks;
        std::vector<CalendarEvent> events;
        std::vector<std::string> expected;
    };
    // Leaves two windows, 08:00 to 09:00 and 10:00 to 18:00.
    const std::vector<CalendarEvent> gap = {busy("09:00:00", "10:00:00")};
    // In the first case a needs 120 minutes in one piece, passes over the first hour and takes
    // 10:00 to 12:00. The skipped hour stays available, so b still gets it, and c fills 12:00 to
    // 18:00 exactly. A splittable task gets at most one block per window, of at most 90 minutes:
    // with 200 minutes and 45 free before the event it takes 45, then 90 after it, and the
    // remaining 65 stay unplanned.
    const std::vector<Case> cases = {
        {"unsplittable 120 skips a short window",
         {make_task("a", 120, false, TaskPriority::High), make_task("b", 60, false), make_task("c", 360, false)},
         gap,
         {"a:10:00-12:00", "b:08:00-09:00", "c:12:00-18:00"}},
        {"unsplittable 60 fills the first window",
         {make_task("a", 60, false), make_task("b", 480, false)},
         gap,
         {"a:08:00-09:00", "b:10:00-18:00"}},
        {"splittable 200 in one window gets one 90-minute block",
         {make_task("a", 200, true, TaskPriority::High), make_task("b", 30)},
         {},
         {"a:08:00-09:30", "b:09:30-10:00"}},
        {"splittable 200 over two windows",
         {make_task("a", 200)},
         {busy("08:45:00", "10:00:00")},
         {"a:08:00-08:45", "a:10:00-11:30"}},
        {"no estimate counts 60 minutes", {make_task("a", std::nullopt, false)}, {}, {"a:08:00-09:00"}},
        {"estimate 0 gets no block", {make_task("a", 0), make_task("b", 10)}, {}, {"b:08:00-08:10"}},
        {"30-second window is dropped",
         {make_task("a", 30)},
         {busy("08:00:30", "18:00:00")},
         {}},
    };
    // Each case runs on its own plan, so windows used up in one case do not affect the next.
    for (const auto& c : cases) {
        const auto plan = p.build_plan(kDay, c.tasks, c.events, {}, "prop-1");
        EXPECT_EQ(blocks_of(plan), c.expected) << c.name;
    }

    // A dropped 30-second window is gone for later tasks too: nothing is left.
    std::vector<Task> tasks = {make_task("a", 30)};
    std::vector<CalendarEvent> events = {busy("08:00:30", "18:00:00")};
    // The summary still counts the task as active although no block could be placed for it.
    EXPECT_EQ(p.build_plan(kDay, tasks, events, {}, "p").summary, "Planned 0 blocks across 1 active task for 2025-03-07.");
}

TEST(DayPlannerTest, OrderingByPriorityDeadlineMinutesThenInput) {
    const auto p = DayPlanner::standard();
    Task high_deadline = make_task("high-deadline", 10, true, TaskPriority::High);
    high_deadline.deadline_at = at("2025-03-07T12:00:00Z");
    Task critical = make_task("critical", 10, true, TaskPriority::Critical);
    // Same priority and minutes as the two short tasks below, so only the deadline can put it
    // first: a task with a deadline goes ahead of one without.
    Task medium_deadline = make_task("med-deadline", 10);
    medium_deadline.deadline_at = at("2025-03-08T12:00:00Z");
    Task medium_long = make_task("med-long", 20);
    // These two tie on priority, deadline and minutes. Their place in the input decides, so the
    // sort must keep equal tasks in their order.
    Task medium_short1 = make_task("med-short1", 10);
    Task medium_short2 = make_task("med-short2", 10);
    Task done = make_task("done", 10);
    done.status = TaskStatus::Done;
    Task canceled = make_task("canceled", 10);
    canceled.status = TaskStatus::Canceled;
    Task blocked = make_task("blocked", 10, true, TaskPriority::Low);
    // Blocked tasks are still planned, unlike done and canceled ones. Here it comes last because
    // of its low priority, not because of its status.
    blocked.status = TaskStatus::Blocked;

    // The input is shuffled against the expected result, with the low-priority task first and the
    // critical one last, so leaving the list unsorted would fail.
    std::vector<Task> tasks = {blocked, medium_long, medium_short1, done, medium_deadline, high_deadline,
                               canceled, medium_short2, critical};
    const auto plan = p.build_plan(kDay, tasks, {}, {}, "prop-9");
    std::vector<std::string> order;
    for (const auto& m : plan.mutations) order.push_back((*m.after_state)["task_id"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"critical", "high-deadline", "med-deadline", "med-short1",
                                               "med-short2", "med-long", "blocked"}));
    // Nine tasks go in; the done and the canceled one are left out of both numbers.
    EXPECT_EQ(plan.summary, "Planned 7 blocks across 7 active tasks for 2025-03-07.");
}

TEST(DayPlannerTest, MutationContentsAndTexts) {
    const auto p = DayPlanner::standard();
    Task deadline = make_task("d", 30, true, TaskPriority::Low);
    // Half an hour before midnight UTC, so converting to a zone further east would name the 10th
    // in the rationale.
    deadline.deadline_at = at("2025-03-09T23:30:00Z");
    deadline.requires_focus = false;
    Task critical = make_task("c", 30, true, TaskPriority::Critical);
    Task plain = make_task("p", 30);
    Task overdue = make_task("o", 30, true, TaskPriority::Low);
    overdue.deadline_at = at("2025-03-01T10:00:00Z");
    // By priority the plan runs c, p and then the two low tasks, of which o has the earlier
    // deadline. The indexes used below depend on that order.
    std::vector<Task> tasks = {deadline, critical, plain, overdue};
    const auto plan = p.build_plan(kDay, tasks, {}, {}, "prop-7");
    ASSERT_EQ(plan.mutations.size(), 4u);

    const auto& first = plan.mutations[0];
    // Mutation ids are numbered from 1 in the order of the plan, so they are unique within one
    // plan only.
    EXPECT_EQ(first.id, "mutation-1");
    EXPECT_EQ(plan.mutations[3].id, "mutation-4");
    EXPECT_EQ(first.proposal_id, "prop-7");
    EXPECT_EQ(first.mutation_type, MutationType::CreateBlock);
    EXPECT_EQ(first.target_type, TargetType::ScheduleBlock);
    // The block does not exist yet, so there is no target and no earlier state; the proposed state
    // carries the id pending instead.
    EXPECT_FALSE(first.target_id.has_value());
    EXPECT_FALSE(first.before_state.has_value());
    EXPECT_FALSE(first.created_at.has_value());
    // The whole state is compared as text, so a key added, dropped or renamed fails here. The keys
    // appear in alphabetical order.
    EXPECT_EQ(util::dump(*first.after_state),
              R"({"block_type":"focused_work","created_by":"planner","end_at":"2025-03-07T08:30:00+00:00",)"
              R"("id":"pending","rationale":"Reserved high-urgency focus time for Task c.",)"
              R"("start_at":"2025-03-07T08:00:00+00:00","status":"planned","task_id":"c","user_id":"u-c"})");
    // The same sentence stands in the block's rationale and in the mutation's reason.
    EXPECT_EQ(first.reason, "Reserved high-urgency focus time for Task c.");
    EXPECT_EQ(plan.mutations[1].reason, "Reserved planned work time for Task p.");
    // Low priority, earlier deadline first: the overdue task, then the one due on the 9th.
    EXPECT_EQ(plan.mutations[2].reason, "Reserved time for Task o before 2025-03-01.");
    EXPECT_EQ(plan.mutations[3].reason, "Reserved time for Task d before 2025-03-09.");
    // Follows from requires_focus being false on this task; the critical task, which keeps the
    // default, got focused_work.
    EXPECT_EQ((*plan.mutations[3].after_state)["block_type"], "admin");

    // Block and task take the singular for exactly one, and the plural for zero as well.
    std::vector<Task> one = {make_task("x", 30)};
    EXPECT_EQ(p.build_plan(kDay, one, {}, {}, "p").summary, "Planned 1 block across 1 active task for 2025-03-07.");
    EXPECT_EQ(p.build_plan(kDay, {}, {}, {}, "p").summary, "Planned 0 blocks across 0 active tasks for 2025-03-07.");
    // The events leave windows of 60, 60 and 360 minutes. The task takes 60 + 60 + 80 = 200, which
    // gives three blocks for one task.
    std::vector<Task> three = {make_task("x", 200)};
    std::vector<CalendarEvent> split = {busy("09:00:00", "10:00:00"), busy("11:00:00", "12:00:00")};
    EXPECT_EQ(p.build_plan(kDay, three, split, {}, "p").summary,
              "Planned 3 blocks across 1 active task for 2025-03-07.");
}

// A block of a task on the planned day, "HH:MM:SS" times.
ScheduleBlock booking(const std::string& task_id, const std::string& start, const std::string& end,
                      BlockStatus status = BlockStatus::Planned) {
    ScheduleBlock b;
    b.id = "block-" + task_id + "-" + start;
    b.task_id = task_id;
    b.start_at = at("2025-03-07T" + start + "Z");
    b.end_at = at("2025-03-07T" + end + "Z");
    b.status = status;
    return b;
}

TEST(DayPlannerTest, ATaskBookedOnTheDayIsProposedOnlyForWhatIsLeft) {
    const auto p = DayPlanner::standard();
    struct Case {
        const char* name;
        std::vector<Task> tasks;
        std::vector<ScheduleBlock> blocks;
        std::vector<std::string> expected;
    };
    // For a splittable task the booked minutes come off the estimate: 200 - 90 = 110 leaves a full
    // 90-minute block from 09:30 to 11:00, and 200 - 90 - 90 = 20 leaves 11:00 to 11:20. Without
    // an estimate, 60 - 40 = 20 minutes remain. A task that cannot be split is left out as soon as
    // it has a planned block, even one of 20 minutes out of 60. Skipped, canceled and done blocks
    // take nothing off, but new work starts only after them.
    const std::vector<Case> cases = {
        {"a booked task that is not splittable is left out; the new one fills the free time",
         {make_task("a", 60, false), make_task("b", 30, false)},
         {booking("a", "08:00:00", "09:00:00")},
         {"b:09:00-09:30"}},
        {"a block shorter than the estimate still books a task that is not splittable",
         {make_task("a", 60, false)},
         {booking("a", "08:00:00", "08:20:00")},
         {}},
        {"a splittable task gets the minutes its blocks leave",
         {make_task("a", 200)},
         {booking("a", "08:00:00", "09:30:00")},
         {"a:09:30-11:00"}},
        {"the last of a splittable task's minutes",
         {make_task("a", 200)},
         {booking("a", "08:00:00", "09:30:00"), booking("a", "09:30:00", "11:00:00", BlockStatus::Active)},
         {"a:11:00-11:20"}},
        {"a splittable task booked in full gets nothing",
         {make_task("a", 90), make_task("b", 30)},
         {booking("a", "08:00:00", "09:30:00")},
         {"b:09:30-10:00"}},
        {"a task without an estimate counts 60 minutes",
         {make_task("a", std::nullopt)},
         {booking("a", "08:00:00", "08:40:00")},
         {"a:08:40-09:00"}},
        {"blocks given up or done book nothing, yet their time stays busy",
         {make_task("a", 30, false), make_task("b", 30), make_task("c", 30)},
         {booking("a", "08:00:00", "08:30:00", BlockStatus::Skipped),
          booking("b", "08:30:00", "09:00:00", BlockStatus::Canceled),
          booking("c", "09:00:00", "09:30:00", BlockStatus::Done)},
         {"a:09:30-10:00", "b:10:00-10:30", "c:10:30-11:00"}},
        {"another task's block books nothing for this one",
         {make_task("a", 30, false)},
         {booking("z", "08:00:00", "08:30:00")},
         {"a:08:30-09:00"}},
    };
    // No events are passed, so the existing blocks alone decide which time is free. The summary
    // text searched for stops before the plural ending and therefore matches one task as well as
    // several.
    for (const auto& c : cases) {
        const auto plan = p.build_plan(kDay, c.tasks, {}, c.blocks, "prop-1");
        EXPECT_EQ(blocks_of(plan), c.expected) << c.name;
        // Every active task still counts in the summary, booked or not.
        EXPECT_NE(plan.summary.find(fmt::format("across {} active task", c.tasks.size())), std::string::npos)
            << c.name << ": " << plan.summary;
    }
}

// Takes the title back out of the three wordings the planner uses: planned work time, high-urgency
// focus time, and time before a date. title_in_rationale has to follow any change to these
// sentences, or the round trip breaks.
TEST(DayPlannerTest, TheTitleComesBackOutOfEveryRationale) {
    const auto p = DayPlanner::standard();
    // Several titles imitate the sentence around them. With a title that itself ends in a date,
    // the rationale holds two such endings and only the last may be cut off. Task x. ends up with
    // two full stops, of which one belongs to the title.
    const std::vector<std::string> titles = {"Write the report", "Task x.", " before 2025-01-01.", "", "Reserved time for "};
    for (const auto& title : titles) {
        Task plain = make_task("p", 30);
        Task urgent = make_task("u", 30, true, TaskPriority::Critical);
        Task due = make_task("d", 30);
        due.deadline_at = at("2025-03-09T23:30:00Z");
        // The loop goes through pointers to change the tasks themselves. It has to run before the
        // vector below is filled, since that takes copies.
        for (Task* t : {&plain, &urgent, &due}) t->title = title;
        std::vector<Task> tasks = {plain, urgent, due};
        const auto plan = p.build_plan(kDay, tasks, {}, {}, "p");
        // One mutation per task makes sure that all three wordings are tested.
        ASSERT_EQ(plan.mutations.size(), 3u);
        for (const auto& m : plan.mutations) {
            ASSERT_TRUE(m.reason.has_value());
            EXPECT_EQ(title_in_rationale(*m.reason), title) << *m.reason;
        }
    }
    // Texts that fit none of the wordings give no title at all. Reserved time for x lacks the date
    // that this wording requires, and a bare year does not count as one.
    for (const char* other : {"", "Reserved", "Meeting notes", "Reserved time for x", "Reserved time for x before 2025."})
        EXPECT_EQ(title_in_rationale(other), std::nullopt) << other;
}

}  // namespace
}  // namespace velkor::schedule
