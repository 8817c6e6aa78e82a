// Day and week views.

#include "support.hpp"

#include <gtest/gtest.h>

namespace velkor::schedule {
namespace {

using testing::date;
using Views = testing::ScheduleTest;

TEST_F(Views, DayHoldsEveryTaskAndWhatOverlapsTheUtcDay) {
    auto empty = service->get_schedule_day("u1", date(2025, 3, 1));
    ASSERT_TRUE(empty.has_value());
    // A day without entries is still a success and carries the date that was asked for.
    EXPECT_EQ(empty->day, date(2025, 3, 1));
    EXPECT_TRUE(empty->tasks.empty() && empty->blocks.empty() && empty->events.empty());

    Task done = task("done");
    // Finished and canceled tasks are used on purpose: both must show up on each day, whatever
    // their status.
    done.status = TaskStatus::Done;
    Task canceled = task("canceled");
    canceled.status = TaskStatus::Canceled;
    ASSERT_TRUE(service->create_task(done).has_value());
    ASSERT_TRUE(service->create_task(canceled).has_value());
    ASSERT_TRUE(service->create_block(block("night", "2025-03-07T23:00:00Z", "2025-03-08T01:00:00Z")).has_value());
    // Touching midnight is not overlapping. This block ends at the very start of 7 March and so is
    // missing from that day, just as an event starting at 00:00 on 8 March belongs to the 8th
    // only.
    ASSERT_TRUE(service->create_block(block("ends-midnight", "2025-03-06T22:00:00Z", "2025-03-07T00:00:00Z")).has_value());
    ASSERT_TRUE(service->create_event(event("night", "2025-03-07T23:00:00Z", "2025-03-08T01:00:00Z")).has_value());
    ASSERT_TRUE(service->create_event(event("next-midnight", "2025-03-08T00:00:00Z", "2025-03-08T00:30:00Z")).has_value());

    auto day7 = service->get_schedule_day("u1", date(2025, 3, 7));
    ASSERT_TRUE(day7.has_value());
    EXPECT_EQ(day7->tasks.size(), 2u);
    ASSERT_EQ(day7->blocks.size(), 1u);
    EXPECT_EQ(day7->blocks[0].id, "night");
    ASSERT_EQ(day7->events.size(), 1u);
    EXPECT_EQ(day7->events[0].id, "night");

    auto day8 = service->get_schedule_day("u1", date(2025, 3, 8));
    ASSERT_TRUE(day8.has_value());
    EXPECT_EQ(day8->tasks.size(), 2u);
    // "night" runs from 23:00 to 01:00, so it appears on both days. The 8th therefore has that one
    // block and two events: "night" and "next-midnight".
    EXPECT_EQ(day8->blocks.size(), 1u);
    EXPECT_EQ(day8->events.size(), 2u);

    util::Json json = *day7;
    // The JSON writes instants with 'Z', whereas the database text uses '+00:00'.
    EXPECT_EQ(json["day"], "2025-03-07");
    EXPECT_EQ(json["blocks"][0]["start_at"], "2025-03-07T23:00:00Z");
}

TEST_F(Views, WeekStartsOnTheGivenDate) {
    ASSERT_TRUE(service->create_block(block("sat", "2025-03-08T09:00:00Z", "2025-03-08T10:00:00Z")).has_value());
    // 2025-03-05 is a Wednesday.
    auto week = service->get_schedule_week("u1", date(2025, 3, 5));
    ASSERT_TRUE(week.has_value());
    ASSERT_EQ(week->days.size(), 7u);
    EXPECT_EQ(week->days.front().day, date(2025, 3, 5));
    EXPECT_EQ(week->days.back().day, date(2025, 3, 11));
    // Index 3 is 5 March plus three days, the 8th, which holds the only block.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(week->days[i].blocks.size(), i == 3 ? 1u : 0u) << i;
    // Nanoseconds since 1970 in a signed 64-bit integer run out on 2262-04-11. A week from 8 April
    // reaches past that, and the call must return an error, not wrapped dates.
    EXPECT_FALSE(service->get_schedule_week("u1", date(2262, 4, 8)).has_value());
}

}  // namespace
}  // namespace velkor::schedule
