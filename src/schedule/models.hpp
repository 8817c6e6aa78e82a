#pragma once
// The planner's records, their validation and their JSON form.
//
// JSON: a record is one object with every field as a member (absent values as null). Converted
// into util::OrderedJson the members follow the declaration order (the direct text form);
// converted into util::Json they come out sorted by key.

#include "schedule/enums.hpp"
#include "schedule/error.hpp"
#include "schedule/instant.hpp"
#include "util/json.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::schedule {

struct Project {
    std::string id;
    std::string user_id;
    std::string name;
    ProjectStatus status = ProjectStatus::Active;
    TaskPriority default_priority = TaskPriority::Medium;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

struct CalendarConnection {
    std::string id;
    std::string user_id;
    CalendarProvider provider = CalendarProvider::Google;
    ConnectionStatus status = ConnectionStatus::Pending;
    std::optional<std::string> sync_cursor;
    std::optional<std::string> encrypted_tokens;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

struct CalendarEvent {
    std::string id;
    std::string user_id;
    std::string title;
    Instant start_at{};
    Instant end_at{};
    std::optional<std::string> external_id;
    std::optional<std::string> connection_id;
    std::optional<std::string> location;
    std::vector<std::string> attendees;
    bool is_busy = true;
    bool is_movable = false;
    std::string source = "manual";
    std::optional<Instant> last_synced_at;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;

    // "Empty event title", then "Event end_at before start_at (negative duration)".
    [[nodiscard]] ScheduleResult<void> validate() const;
};

struct Task {
    std::string id;
    std::string user_id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> project_id;
    TaskStatus status = TaskStatus::Todo;
    TaskPriority priority = TaskPriority::Medium;
    std::optional<std::int32_t> estimated_minutes;
    std::int32_t completed_minutes = 0;
    double progress_ratio = 0.0;
    std::optional<Instant> deadline_at;
    std::optional<std::string> energy_level;
    bool requires_focus = true;
    bool splittable = true;
    std::string source = "manual";
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;

    // "Empty task title", "Negative estimated_minutes", "Negative completed_minutes", in that order.
    [[nodiscard]] ScheduleResult<void> validate() const;
};

struct TaskProgressSnapshot {
    std::string id;
    std::string user_id;
    std::string task_id;
    std::int32_t completed_minutes = 0;
    double progress_ratio = 0.0;
    TaskStatus status = TaskStatus::Todo;
    std::optional<std::string> note;
    Instant created_at{};
};

struct ScheduleBlock {
    std::string id;
    std::string user_id;
    Instant start_at{};
    Instant end_at{};
    BlockType block_type = BlockType::Admin;
    BlockStatus status = BlockStatus::Planned;
    std::optional<std::string> task_id;
    std::optional<std::string> calendar_event_id;
    std::string created_by = "system";
    std::optional<std::string> rationale;
    std::optional<Instant> created_at;

    // "Block end_at before start_at (negative duration)".
    [[nodiscard]] ScheduleResult<void> validate() const;
};

struct ScheduleProposal {
    std::string id;
    std::string user_id;
    std::string trigger;
    ProposalStatus status = ProposalStatus::Pending;
    std::optional<std::string> summary;
    std::optional<Instant> created_at;
};

struct ScheduleMutation {
    std::string id;
    std::string proposal_id;
    MutationType mutation_type = MutationType::CreateBlock;
    TargetType target_type = TargetType::ScheduleBlock;
    std::optional<std::string> target_id;
    std::optional<util::Json> before_state;
    std::optional<util::Json> after_state;
    std::optional<std::string> reason;
    std::optional<Instant> created_at;
};

struct ScheduleDay {
    Date day{};
    std::vector<Task> tasks;
    std::vector<ScheduleBlock> blocks;
    std::vector<CalendarEvent> events;
};

struct ScheduleWeek {
    Date week_start{};
    std::vector<ScheduleDay> days;
};

// True when nothing but Unicode White_Space characters is left in the text.
bool is_blank(std::string_view text);

namespace json_detail {
template <typename J, typename T>
J optional_value(const std::optional<T>& v) {
    return v ? J(*v) : J(nullptr);
}
template <typename J>
J instant_value(const std::optional<Instant>& v) {
    return v ? J(format_instant_z(*v)) : J(nullptr);
}
template <typename J>
J real_value(double v) {
    return std::isfinite(v) ? J(v) : J(nullptr);
}
template <typename J>
J snapshot_value(const std::optional<util::Json>& v) {
    if (!v) return J(nullptr);
    return J::parse(util::dump(*v));
}
}  // namespace json_detail

template <typename J>
void to_json(J& j, const Project& r) {
    using namespace json_detail;
    j = J::object();
    j["id"] = r.id;
    j["user_id"] = r.user_id;
    j["name"] = r.name;
    j["status"] = std::string(to_text(r.status));
    j["default_priority"] = std::string(to_text(r.default_priority));
    j["created_at"] = instant_value<J>(r.created_at);
    j["updated_at"] = instant_value<J>(r.updated_at);
}

template <typename J>
void to_json(J& j, const CalendarConnection& r) {
    using namespace json_detail;
    j = J::object();
    j["id"] = r.id;
    j["user_id"] = r.user_id;
    j["provider"] = std::string(to_text(r.provider));
    j["status"] = std::string(to_text(r.status));
    j["sync_cursor"] = optional_value<J>(r.sync_cursor);
    j["encrypted_tokens"] = optional_value<J>(r.encrypted_tokens);
    j["created_at"] = instant_value<J>(r.created_at);
    j["updated_at"] = instant_value<J>(r.updated_at);
}

template <typename J>
void to_json(J& j, const CalendarEvent& r) {
    using namespace json_detail;
    j = J::object();
    j["id"] = r.id;
    j["user_id"] = r.user_id;
    j["title"] = r.title;
    j["start_at"] = format_instant_z(r.start_at);
    j["end_at"] = format_instant_z(r.end_at);
    j["external_id"] = optional_value<J>(r.external_id);
    j["connection_id"] = optional_value<J>(r.connection_id);
    j["location"] = optional_value<J>(r.location);
    j["attendees"] = J::array();
    for (const auto& a : r.attendees) j["attendees"].push_back(a);
    j["is_busy"] = r.is_busy;
    j["is_movable"] = r.is_movable;
    j["source"] = r.source;
    j["last_synced_at"] = instant_value<J>(r.last_synced_at);
    j["created_at"] = instant_value<J>(r.created_at);
    j["updated_at"] = instant_value<J>(r.updated_at);
}

template <typename J>
void to_json(J& j, const Task& r) {
    using namespace json_detail;
    j = J::object();
    j["id"] = r.id;
    j["user_id"] = r.user_id;
    j["title"] = r.title;
    j["description"] = optional_value<J>(r.description);
    j["project_id"] = optional_value<J>(r.project_id);
    j["status"] = std::string(to_text(r.status));
    j["priority"] = std::string(to_text(r.priority));
    j["estimated_minutes"] = optional_value<J>(r.estimated_minutes);
    j["completed_minutes"] = r.completed_minutes;
    j["progress_ratio"] = real_value<J>(r.progress_ratio);
    j["deadline_at"] = instant_value<J>(r.deadline_at);
    j["energy_level"] = optional_value<J>(r.energy_level);
    j["requires_focus"] = r.requires_focus;
    j["splittable"] = r.splittable;
    j["source"] = r.source;
    j["created_at"] = instant_value<J>(r.created_at);
    j["updated_at"] = instant_value<J>(r.updated_at);
}

template <typename J>
void to_json(J& j, const TaskProgressSnapshot& r) {
    using namespace json_detail;
    j = J::object();
    j["id"] = r.id;
    j["user_id"] = r.user_id;
    j["task_id"] = r.task_id;
    j["completed_minutes"] = r.completed_minutes;
    j["progress_ratio"] = real_value<J>(r.progress_ratio);
    j["status"] = std::string(to_text(r.status));
    j["note"] = optional_value<J>(r.note);
    j["created_at"] = format_instant_z(r.created_at);
}

template <typename J>
void to_json(J& j, const ScheduleBlock& r) {
    using namespace json_detail;
    j = J::object();
    j["id"] = r.id;
    j["user_id"] = r.user_id;
    j["start_at"] = format_instant_z(r.start_at);
    j["end_at"] = format_instant_z(r.end_at);
    j["block_type"] = std::string(to_text(r.block_type));
    j["status"] = std::string(to_text(r.status));
    j["task_id"] = optional_value<J>(r.task_id);
    j["calendar_event_id"] = optional_value<J>(r.calendar_event_id);
    j["created_by"] = r.created_by;
    j["rationale"] = optional_value<J>(r.rationale);
    j["created_at"] = instant_value<J>(r.created_at);
}

template <typename J>
void to_json(J& j, const ScheduleProposal& r) {
    using namespace json_detail;
    j = J::object();
    j["id"] = r.id;
    j["user_id"] = r.user_id;
    j["trigger"] = r.trigger;
    j["status"] = std::string(to_text(r.status));
    j["summary"] = optional_value<J>(r.summary);
    j["created_at"] = instant_value<J>(r.created_at);
}

template <typename J>
void to_json(J& j, const ScheduleMutation& r) {
    using namespace json_detail;
    j = J::object();
    j["id"] = r.id;
    j["proposal_id"] = r.proposal_id;
    j["mutation_type"] = std::string(to_text(r.mutation_type));
    j["target_type"] = std::string(to_text(r.target_type));
    j["target_id"] = optional_value<J>(r.target_id);
    j["before_state"] = snapshot_value<J>(r.before_state);
    j["after_state"] = snapshot_value<J>(r.after_state);
    j["reason"] = optional_value<J>(r.reason);
    j["created_at"] = instant_value<J>(r.created_at);
}

template <typename J>
void to_json(J& j, const ScheduleDay& r) {
    j = J::object();
    j["day"] = format_date(r.day);
    j["tasks"] = J::array();
    for (const auto& t : r.tasks) j["tasks"].push_back(J(t));
    j["blocks"] = J::array();
    for (const auto& b : r.blocks) j["blocks"].push_back(J(b));
    j["events"] = J::array();
    for (const auto& e : r.events) j["events"].push_back(J(e));
}

template <typename J>
void to_json(J& j, const ScheduleWeek& r) {
    j = J::object();
    j["week_start"] = format_date(r.week_start);
    j["days"] = J::array();
    for (const auto& d : r.days) j["days"].push_back(J(d));
}

}  // namespace velkor::schedule
