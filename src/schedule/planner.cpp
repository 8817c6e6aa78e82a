/*
 * Fits active tasks into the free time of one day and writes each booking as a mutation that
 * creates a block. build_plan ranks the tasks, takes the gaps from compute_free_windows and then
 * serves the tasks one after another, each choosing from the windows that the one before it left.
 * The ranking therefore decides who gets scarce time. rationale_for writes the explanation of a
 * block and title_in_rationale reads the title back out of it, so their wording has to change
 * together.
 */
#include "schedule/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

namespace velkor::schedule {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct Interval {
    Instant start;
    Instant end;
};

bool is_active(TaskStatus s) {
    return s == TaskStatus::Todo || s == TaskStatus::InProgress || s == TaskStatus::Blocked;
}

// The rationale texts: a fixed opening, the title verbatim, and a fixed-length close, so that
// title_in_rationale can take the title back out whatever it holds.
constexpr std::string_view kDeadlineOpening = "Reserved time for ";
// Only its length is used: 8 characters for " before ", 10 for the date and 1 for the full stop,
// 19 in all. A different date format in rationale_for would break the title lookup.
constexpr std::string_view kDeadlineClose = " before YYYY-MM-DD.";
constexpr std::string_view kUrgentOpening = "Reserved high-urgency focus time for ";
constexpr std::string_view kPlainOpening = "Reserved planned work time for ";
constexpr std::string_view kPlainClose = ".";

std::string rationale_for(const Task& task) {
    // A deadline wins over priority: a critical task with a deadline gets the deadline text.
    if (task.deadline_at)
        return fmt::format("{}{} before {}.", kDeadlineOpening, task.title, format_date(utc_date(*task.deadline_at)));
    if (task.priority == TaskPriority::Critical) return fmt::format("{}{}{}", kUrgentOpening, task.title, kPlainClose);
    return fmt::format("{}{}{}", kPlainOpening, task.title, kPlainClose);
}

// Minutes of each task that the blocks book.
std::map<std::string, std::int64_t, std::less<>> booked_minutes(std::span<const ScheduleBlock> blocks) {
    // A task gets an entry even if its bookings add up to 0 minutes, and for an unsplittable task
    // the entry alone is enough to leave it out.
    std::map<std::string, std::int64_t, std::less<>> booked;
    for (const auto& b : blocks)
        if (b.task_id && books_task(b)) booked[*b.task_id] += block_minutes(b);
    return booked;
}

}  // namespace

bool books_task(const ScheduleBlock& block) noexcept {
    return block.status == BlockStatus::Planned || block.status == BlockStatus::Active;
}

std::int64_t block_minutes(const ScheduleBlock& block) noexcept {
    // Without this test a negative span would give negative minutes and lower the task's booked
    // total.
    if (block.end_at <= block.start_at) return 0;
    // Part minutes are dropped: 09:00:00 to 09:30:59 counts as 30.
    return std::chrono::floor<minutes>(block.end_at - block.start_at).count();
}

std::optional<std::string> title_in_rationale(std::string_view rationale) {
    auto between = [&](std::string_view opening, std::size_t close) -> std::optional<std::string> {
        // The size test rejects texts where opening and close would overlap, and keeps the
        // unsigned subtraction below from wrapping.
        if (!rationale.starts_with(opening) || rationale.size() < opening.size() + close) return std::nullopt;
        return std::string(rationale.substr(opening.size(), rationale.size() - opening.size() - close));
    };
    if (rationale.starts_with(kDeadlineOpening)) {
        const std::size_t close = kDeadlineClose.size();
        // The length is tested first, because the subtraction after it would wrap on a shorter
        // text. The digits of the date are not checked.
        if (rationale.size() < close || !rationale.substr(rationale.size() - close).starts_with(" before ") ||
            !rationale.ends_with(kPlainClose))
            return std::nullopt;
        // Cutting by length from the end keeps titles that contain the separator: "Reserved time
        // for Call before noon before 2025-03-01." gives "Call before noon".
        return between(kDeadlineOpening, close);
    }
    if (!rationale.ends_with(kPlainClose)) return std::nullopt;
    if (auto title = between(kUrgentOpening, kPlainClose.size())) return title;
    return between(kPlainOpening, kPlainClose.size());
}

ScheduleResult<DayPlanner> DayPlanner::create(std::uint32_t work_start_hour, std::uint32_t work_end_hour,
                                              std::int32_t default_task_minutes, std::int32_t max_block_minutes) {
    // Only the upper bound is checked. A start at or after the end is accepted and leaves no free
    // windows.
    if (work_start_hour > 23 || work_end_hour > 23)
        return std::unexpected(ScheduleError::validation(
            fmt::format("Work hours must be at most 23 (got {} and {})", work_start_hour, work_end_hour)));
    return DayPlanner(work_start_hour, work_end_hour, default_task_minutes, max_block_minutes);
}

std::vector<TimeWindow> DayPlanner::compute_free_windows(Date day, std::span<const CalendarEvent> events,
                                                         std::span<const ScheduleBlock> blocks) const {
    std::vector<TimeWindow> free;
    const auto window = day_window(day);
    // For such a date build_plan still returns a summary, with 0 blocks.
    if (!window) return free;
    const Instant start = window->start + hours(work_start_hour_);
    const Instant end = window->start + hours(work_end_hour_);

    std::vector<Interval> busy;
    auto add = [&](Instant s, Instant e) {
        // Clips to the working window. Something that ends exactly at its start or begins exactly
        // at its end does not touch it and is left out.
        if (e > start && s < end) busy.push_back({std::max(s, start), std::min(e, end)});
    };
    for (const auto& ev : events) add(ev.start_at, ev.end_at);
    for (const auto& b : blocks) add(b.start_at, b.end_at);
    std::stable_sort(busy.begin(), busy.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });

    std::vector<Interval> merged;
    for (const auto& iv : busy) {
        // Needs the sort above. Touching intervals join too: 09:00-10:00 and 10:00-11:00 become
        // 09:00-11:00. The max keeps the later end when one interval lies inside another.
        if (!merged.empty() && iv.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, iv.end);
        else
            merged.push_back(iv);
    }

    // The cursor marks the end of the busy time seen so far. With 08:00-18:00 and busy 09:00-10:00
    // and 17:00-18:00, the gaps are 08:00-09:00 and 10:00-17:00, and nothing is left at the end.
    Instant cursor = start;
    for (const auto& iv : merged) {
        if (iv.start > cursor) free.push_back({cursor, iv.start});
        cursor = std::max(cursor, iv.end);
    }
    if (cursor < end) free.push_back({cursor, end});
    return free;
}

DayPlan DayPlanner::build_plan(Date day, std::span<const Task> tasks, std::span<const CalendarEvent> events,
                               std::span<const ScheduleBlock> blocks, std::string_view proposal_id) const {
    std::vector<const Task*> active;
    for (const auto& t : tasks)
        if (is_active(t.status)) active.push_back(&t);

    const auto minutes_of = [this](const Task& t) { return task_minutes(t); };
    // The lower priority enumerator goes first, then the earlier deadline, then the shorter task.
    // A task without a deadline sorts as if due at the last possible instant. Full ties keep the
    // input order, so equal input gives an equal plan.
    std::stable_sort(active.begin(), active.end(), [&](const Task* a, const Task* b) {
        if (a->priority != b->priority) return a->priority < b->priority;
        const Instant da = a->deadline_at.value_or(Instant::max());
        const Instant db = b->deadline_at.value_or(Instant::max());
        if (da != db) return da < db;
        return minutes_of(*a) < minutes_of(*b);
    });

    DayPlan plan;
    std::vector<TimeWindow> free = compute_free_windows(day, events, blocks);
    std::uint32_t block_count = 0;
    // A task booked already is not booked again (acceptance would refuse it): one that is not
    // splittable is left out, a splittable one gets what its bookings leave of its minutes.
    const auto booked = booked_minutes(blocks);

    for (const Task* task : active) {
        std::int32_t remaining = minutes_of(*task);
        if (auto it = booked.find(task->id); it != booked.end()) {
            if (!task->splittable) continue;
            // A 120-minute task with 90 booked minutes asks for 30 more; one booked beyond its
            // estimate asks for 0.
            remaining = static_cast<std::int32_t>(std::max<std::int64_t>(remaining - it->second, 0));
        }
        // Collects the windows left for the next task. Pieces are added in the order of free, so
        // the list stays sorted by time.
        std::vector<TimeWindow> next;
        for (std::size_t i = 0; i < free.size(); ++i) {
            const TimeWindow& w = free[i];
            // The task has all its minutes, so the windows it did not look at pass on unchanged.
            if (remaining < 1) {
                next.insert(next.end(), free.begin() + static_cast<std::ptrdiff_t>(i), free.end());
                break;
            }
            const std::int64_t window_minutes = std::chrono::floor<seconds>(w.end - w.start).count() / 60;
            // Blocks are whole minutes, so no task could use this window and it is dropped.
            if (window_minutes < 1) continue;
            // An unsplittable task needs one window that holds it whole, so this one is kept for
            // others and the search goes on.
            if (!task->splittable && remaining > window_minutes) {
                next.push_back(w);
                continue;
            }
            // With 200 minutes remaining, a 120-minute window and a limit of 90, the block gets 90
            // and 110 go on to the next window. The limit does not apply to unsplittable tasks.
            std::int64_t length = std::min<std::int64_t>(window_minutes, remaining);
            if (task->splittable) length = std::min<std::int64_t>(length, max_block_minutes_);
            // Reached only with a block limit of 0 or less, which create() accepts.
            if (length <= 0) {
                next.push_back(w);
                continue;
            }
            const Instant block_start = w.start;
            const Instant block_end = w.start + minutes(length);
            const std::string rationale = rationale_for(*task);

            ++block_count;
            // target_id and before_state stay empty, as the block does not exist yet; its id in
            // after_state is just "pending".
            ScheduleMutation m;
            m.id = fmt::format("mutation-{}", plan.mutations.size() + 1);
            m.proposal_id = std::string(proposal_id);
            m.after_state = util::Json{
                {"block_type", std::string(to_text(task->requires_focus ? BlockType::FocusedWork : BlockType::Admin))},
                {"created_by", "planner"},
                {"end_at", format_instant(block_end)},
                {"id", "pending"},
                {"rationale", rationale},
                {"start_at", format_instant(block_start)},
                {"status", std::string(to_text(BlockStatus::Planned))},
                {"task_id", task->id},
                {"user_id", task->user_id},
            };
            m.reason = rationale;
            plan.mutations.push_back(std::move(m));

            // The rest of the window goes to later tasks. This task moves on, so it gets at most
            // one block from each window.
            if (block_end < w.end) next.push_back({block_end, w.end});
            if (!task->splittable) {
                // Placed whole, so the search ends; the windows after this one must be carried
                // over or later tasks would lose them.
                next.insert(next.end(), free.begin() + static_cast<std::ptrdiff_t>(i) + 1, free.end());
                break;
            }
            remaining -= static_cast<std::int32_t>(length);
        }
        free = std::move(next);
    }

    // The task count covers every active task, including those that got no block.
    plan.summary = fmt::format("Planned {} block{} across {} active task{} for {}.", block_count,
                               block_count == 1 ? "" : "s", active.size(), active.size() == 1 ? "" : "s",
                               format_date(day));
    return plan;
}

}  // namespace velkor::schedule
