#pragma once
// ScheduleService: the planner's operations over schedule.db. Every operation takes the handle's
// lock for its own statements; callers on other connections meet it only in SQLite's locking.

#include "schedule/error.hpp"
#include "schedule/models.hpp"
#include "schedule/planner.hpp"
#include "schedule/storage.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::schedule {

class ScheduleService {
public:
    ScheduleService(ScheduleDb db, DayPlanner planner) : db_(std::move(db)), planner_(planner) {}

    [[nodiscard]] const DayPlanner& planner() const noexcept { return planner_; }

    // Tasks, projects and progress.
    ScheduleResult<std::vector<Task>> list_tasks(const std::string& user_id);
    ScheduleResult<Task> create_task(const Task& task);
    ScheduleResult<void> update_task(const Task& task);
    ScheduleResult<void> delete_task(const std::string& id);
    ScheduleResult<std::vector<Project>> list_projects(const std::string& user_id);
    ScheduleResult<Project> get_project(const std::string& id);
    ScheduleResult<Project> create_project(const std::string& user_id, const std::string& name);
    ScheduleResult<void> update_project_status(const std::string& id, ProjectStatus status);
    ScheduleResult<void> delete_project(const std::string& id);
    ScheduleResult<void> record_progress(const std::string& task_id, const std::string& user_id,
                                         std::int32_t completed_minutes, const std::optional<std::string>& note);

    // Blocks, events and calendar connections. The listings return the user's rows that overlap
    // the window [start, end).
    ScheduleResult<std::vector<ScheduleBlock>> list_blocks(const std::string& user_id, Instant start, Instant end);
    ScheduleResult<std::vector<CalendarEvent>> list_events(const std::string& user_id, Instant start, Instant end);
    ScheduleResult<ScheduleBlock> create_block(const ScheduleBlock& block);
    ScheduleResult<CalendarEvent> create_event(const CalendarEvent& event);
    ScheduleResult<void> upsert_event(const CalendarEvent& event);
    ScheduleResult<void> delete_event(const std::string& id);
    ScheduleResult<std::vector<CalendarConnection>> list_connections(const std::string& user_id);
    ScheduleResult<CalendarConnection> create_connection(const CalendarConnection& connection);
    ScheduleResult<void> update_connection_status(const std::string& id, ConnectionStatus status);
    ScheduleResult<void> update_block_status(const std::string& id, BlockStatus status);

    // Proposals.
    ScheduleResult<ScheduleProposal> generate_day_plan(const std::string& user_id, Date day,
                                                       const std::string& trigger);
    ScheduleResult<void> accept_proposal(const std::string& proposal_id);
    ScheduleResult<void> reject_proposal(const std::string& proposal_id);

    // Views.
    ScheduleResult<ScheduleDay> get_schedule_day(const std::string& user_id, Date day);
    ScheduleResult<ScheduleWeek> get_schedule_week(const std::string& user_id, Date week_start);

private:
    ScheduleDb db_;
    DayPlanner planner_;
};

// The id under which a plan's mutation is stored: the proposal id and the plan's own mutation id
// ("<proposal id>:mutation-N"), unique across every plan.
std::string stored_mutation_id(std::string_view proposal_id, std::string_view mutation_id);

}  // namespace velkor::schedule
