#pragma once
// DayPlanner: fits a user's open tasks into the free time of a UTC working window as proposed
// schedule blocks. A pure computation: no storage, clock or randomness.

#include "schedule/error.hpp"
#include "schedule/models.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::schedule {

struct DayPlan {
    std::string summary;
    std::vector<ScheduleMutation> mutations;
};

struct TimeWindow {
    Instant start;
    Instant end;
    friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// A block that books its task's time on its day: planned or under way. A skipped or canceled
// block gave its booking up, and a done block's minutes count as the task's progress instead.
[[nodiscard]] bool books_task(const ScheduleBlock& block) noexcept;

// The whole minutes from a block's start to its end (0 for a block that ends before it starts).
[[nodiscard]] std::int64_t block_minutes(const ScheduleBlock& block) noexcept;

// The task title that a rationale written by the planner names; nothing for any other text.
// Lets a proposal name its task after the task itself is gone.
[[nodiscard]] std::optional<std::string> title_in_rationale(std::string_view rationale);

class DayPlanner {
public:
    // The planner every schedule service uses: 08:00 to 18:00 UTC, 60 minutes for a task without
    // an estimate, blocks of at most 90 minutes.
    static DayPlanner standard() { return DayPlanner(8, 18, 60, 90); }
    // Refuses an hour above 23.
    static ScheduleResult<DayPlanner> create(std::uint32_t work_start_hour, std::uint32_t work_end_hour,
                                             std::int32_t default_task_minutes, std::int32_t max_block_minutes);

    [[nodiscard]] std::uint32_t work_start_hour() const noexcept { return work_start_hour_; }
    [[nodiscard]] std::uint32_t work_end_hour() const noexcept { return work_end_hour_; }
    [[nodiscard]] std::int32_t default_task_minutes() const noexcept { return default_task_minutes_; }
    [[nodiscard]] std::int32_t max_block_minutes() const noexcept { return max_block_minutes_; }

    // The minutes a task asks for: its estimate, or the default when it has none.
    [[nodiscard]] std::int32_t task_minutes(const Task& task) const noexcept {
        return task.estimated_minutes.value_or(default_task_minutes_);
    }

    // The summary and the proposed block creations for one date; every mutation carries the
    // given proposal id and an id "mutation-N" numbered from 1 in list order. Every block given
    // is busy time; a task that the given blocks already book (books_task) is not proposed
    // again, except that a splittable one is proposed for the minutes its bookings leave.
    [[nodiscard]] DayPlan build_plan(Date day, std::span<const Task> tasks, std::span<const CalendarEvent> events,
                                     std::span<const ScheduleBlock> blocks, std::string_view proposal_id) const;

    // The free windows of the work window of a date, in time order, after the events and blocks.
    [[nodiscard]] std::vector<TimeWindow> compute_free_windows(Date day, std::span<const CalendarEvent> events,
                                                               std::span<const ScheduleBlock> blocks) const;

private:
    DayPlanner(std::uint32_t start, std::uint32_t end, std::int32_t task_minutes, std::int32_t block_minutes)
        : work_start_hour_(start), work_end_hour_(end), default_task_minutes_(task_minutes),
          max_block_minutes_(block_minutes) {}

    std::uint32_t work_start_hour_;
    std::uint32_t work_end_hour_;
    std::int32_t default_task_minutes_;
    std::int32_t max_block_minutes_;
};

}  // namespace velkor::schedule
