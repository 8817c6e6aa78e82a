/*
 * Holds the planner's data as plain structs and turns them into JSON through one generic routine.
 * to_json walks the Fields list of a record and hands each member to json_detail::value, which
 * picks the JSON form by type, calls itself for optionals and list elements, and comes back to
 * to_json for nested records. The structs can be filled freely, because validate() runs only when
 * it is called. A struct and its Fields list are kept in step by hand: a member left out of the
 * list still compiles but is absent from the JSON.
 */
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
#include <tuple>
#include <type_traits>
#include <vector>

namespace velkor::schedule {

// A new project is active with medium priority. Both timestamps stay empty until someone sets
// them, and the JSON then shows them as null.
struct Project {
    std::string id;
    std::string user_id;
    std::string name;
    ProjectStatus status = ProjectStatus::Active;
    TaskPriority default_priority = TaskPriority::Medium;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

// The two optional strings keep "absent" apart from "empty": an absent one becomes null in JSON,
// an empty one becomes "".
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

// Both times start at the Unix epoch, so a default event has zero length and fails validate() only
// because its title is blank. Without attendees the JSON shows an empty list, not null.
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

// DayPlanner ranks tasks by priority, deadline and minutes, and uses splittable to decide whether
// a task may be spread over several windows. requires_focus chooses the type of the proposed
// block.
struct Task {
    std::string id;
    std::string user_id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> project_id;
    TaskStatus status = TaskStatus::Todo;
    TaskPriority priority = TaskPriority::Medium;
    // Absent means that the planner uses its default length. A value of 0 is kept as it is, and
    // the planner then proposes no block for the task.
    std::optional<std::int32_t> estimated_minutes;
    std::int32_t completed_minutes = 0;
    // validate() does not check this value, neither its range nor its agreement with
    // completed_minutes.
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

// Carries its own copy of the progress values and status next to the task id, so later changes to
// a Task do not alter it. created_at is not optional and is the epoch unless set.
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

// The start and end alone decide the time that a block takes from the free windows. The status
// decides whether it also counts as a booking of task_id; without a task_id it books no task.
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

// Holds no mutations itself: each ScheduleMutation points to its proposal through proposal_id.
struct ScheduleProposal {
    std::string id;
    std::string user_id;
    std::string trigger;
    ProposalStatus status = ProposalStatus::Pending;
    std::optional<std::string> summary;
    std::optional<Instant> created_at;
};

// One proposed change, with optional snapshots of the target before and after it. The defaults
// describe the creation of a schedule block, and the planner relies on them: it sets neither of
// the two types.
struct ScheduleMutation {
    std::string id;
    std::string proposal_id;
    MutationType mutation_type = MutationType::CreateBlock;
    TargetType target_type = TargetType::ScheduleBlock;
    std::optional<std::string> target_id;
    // Kept as free-form JSON, not as a typed record, so one struct serves every target type.
    std::optional<util::Json> before_state;
    std::optional<util::Json> after_state;
    std::optional<std::string> reason;
    std::optional<Instant> created_at;
};

// The default day has year, month and day 0, which is not a valid date: format_date writes it as
// 0000-00-00 and day_window returns nothing for it.
struct ScheduleDay {
    Date day{};
    std::vector<Task> tasks;
    std::vector<ScheduleBlock> blocks;
    std::vector<CalendarEvent> events;
};

// Nothing here ties the number or the dates of the days to week_start; whoever fills the struct
// has to keep them consistent.
struct ScheduleWeek {
    Date week_start{};
    std::vector<ScheduleDay> days;
};

// True when nothing but Unicode White_Space characters is left in the text.
bool is_blank(std::string_view text);

namespace json_detail {

// Pairs a JSON key with a pointer to member. The name is not copied, so it must outlive the list;
// string literals do.
template <typename R, typename M>
struct Field {
    const char* name;
    M R::*member;
};
// Deduces the record and member types from the pointer, so that a list entry needs only the key
// and the member.
template <typename R, typename M>
constexpr Field<R, M> field(const char* name, M R::*member) {
    return {name, member};
}

// Each record's members in declaration order, as its JSON form lists them.
template <typename R>
struct Fields;

// Holds just for types with a Fields specialization that has a list. The primary template is only
// declared, so other types fail the test and to_json does not apply to them.
template <typename R>
concept Record = requires { Fields<R>::list; };

// These traits exist because value() has to recognise a whole family of types, whatever they
// contain, which std::is_same_v cannot do.
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <typename T>
inline constexpr bool is_vector = false;
template <typename T>
inline constexpr bool is_vector<std::vector<T>> = true;

// One member's JSON value: enumerations as their text, instants in RFC 3339 with "Z", days as
// YYYY-MM-DD, absent values and reals that are not finite as null, mutation snapshots parsed
// again into J, lists element by element.
template <typename J, typename T>
J value(const T& v) {
    // The content goes through value() again, so an optional instant gets the same text as a plain
    // one. Each test is if constexpr, because the other branches would not compile for the type at
    // hand.
    if constexpr (is_optional<T>) {
        return v ? value<J>(*v) : J(nullptr);
    } else if constexpr (is_vector<T>) {
        J out = J::array();
        for (const auto& element : v) out.push_back(value<J>(element));
        return out;
    } else if constexpr (std::is_enum_v<T>) {
        return J(std::string(to_text(v)));
    } else if constexpr (std::is_same_v<T, Instant>) {
        return J(format_instant_z(v));
    } else if constexpr (std::is_same_v<T, Date>) {
        return J(format_date(v));
    } else if constexpr (std::is_same_v<T, double>) {
        // JSON has no notation for NaN or infinity, so these would not survive as numbers.
        return std::isfinite(v) ? J(v) : J(nullptr);
    } else if constexpr (std::is_same_v<T, util::Json>) {
        // A snapshot is util::Json while J may be another JSON type, so the value crosses over as
        // text. Its keys keep the order of that text, even when J preserves insertion order.
        return J::parse(util::dump(v));
    } else {
        // Strings, booleans and integers end here, and so do nested records, whose conversion
        // leads back to to_json. A new member type that needs a special form must get its own
        // branch above.
        return J(v);
    }
}

// To add a member to the JSON, add it to the struct and at the same position here. The key is
// written out separately from the member name, so renaming a member leaves the JSON key as it was.
template <>
struct Fields<Project> {
    using R = Project;
    static constexpr auto list =
        std::make_tuple(field("id", &R::id), field("user_id", &R::user_id), field("name", &R::name),
                        field("status", &R::status), field("default_priority", &R::default_priority),
                        field("created_at", &R::created_at), field("updated_at", &R::updated_at));
};

template <>
struct Fields<CalendarConnection> {
    using R = CalendarConnection;
    static constexpr auto list = std::make_tuple(
        field("id", &R::id), field("user_id", &R::user_id), field("provider", &R::provider),
        field("status", &R::status), field("sync_cursor", &R::sync_cursor),
        field("encrypted_tokens", &R::encrypted_tokens), field("created_at", &R::created_at),
        field("updated_at", &R::updated_at));
};

template <>
struct Fields<CalendarEvent> {
    using R = CalendarEvent;
    static constexpr auto list = std::make_tuple(
        field("id", &R::id), field("user_id", &R::user_id), field("title", &R::title),
        field("start_at", &R::start_at), field("end_at", &R::end_at), field("external_id", &R::external_id),
        field("connection_id", &R::connection_id), field("location", &R::location),
        field("attendees", &R::attendees), field("is_busy", &R::is_busy), field("is_movable", &R::is_movable),
        field("source", &R::source), field("last_synced_at", &R::last_synced_at),
        field("created_at", &R::created_at), field("updated_at", &R::updated_at));
};

template <>
struct Fields<Task> {
    using R = Task;
    static constexpr auto list = std::make_tuple(
        field("id", &R::id), field("user_id", &R::user_id), field("title", &R::title),
        field("description", &R::description), field("project_id", &R::project_id), field("status", &R::status),
        field("priority", &R::priority), field("estimated_minutes", &R::estimated_minutes),
        field("completed_minutes", &R::completed_minutes), field("progress_ratio", &R::progress_ratio),
        field("deadline_at", &R::deadline_at), field("energy_level", &R::energy_level),
        field("requires_focus", &R::requires_focus), field("splittable", &R::splittable),
        field("source", &R::source), field("created_at", &R::created_at), field("updated_at", &R::updated_at));
};

template <>
struct Fields<TaskProgressSnapshot> {
    using R = TaskProgressSnapshot;
    static constexpr auto list = std::make_tuple(
        field("id", &R::id), field("user_id", &R::user_id), field("task_id", &R::task_id),
        field("completed_minutes", &R::completed_minutes), field("progress_ratio", &R::progress_ratio),
        field("status", &R::status), field("note", &R::note), field("created_at", &R::created_at));
};

template <>
struct Fields<ScheduleBlock> {
    using R = ScheduleBlock;
    static constexpr auto list = std::make_tuple(
        field("id", &R::id), field("user_id", &R::user_id), field("start_at", &R::start_at),
        field("end_at", &R::end_at), field("block_type", &R::block_type), field("status", &R::status),
        field("task_id", &R::task_id), field("calendar_event_id", &R::calendar_event_id),
        field("created_by", &R::created_by), field("rationale", &R::rationale), field("created_at", &R::created_at));
};

// The list has no entry for mutations, so a reader of the JSON has to fetch them separately by
// proposal id.
template <>
struct Fields<ScheduleProposal> {
    using R = ScheduleProposal;
    static constexpr auto list =
        std::make_tuple(field("id", &R::id), field("user_id", &R::user_id), field("trigger", &R::trigger),
                        field("status", &R::status), field("summary", &R::summary), field("created_at", &R::created_at));
};

template <>
struct Fields<ScheduleMutation> {
    using R = ScheduleMutation;
    static constexpr auto list = std::make_tuple(
        field("id", &R::id), field("proposal_id", &R::proposal_id), field("mutation_type", &R::mutation_type),
        field("target_type", &R::target_type), field("target_id", &R::target_id),
        field("before_state", &R::before_state), field("after_state", &R::after_state), field("reason", &R::reason),
        field("created_at", &R::created_at));
};

// The three lists hold records, so each element is converted through its own Fields list.
template <>
struct Fields<ScheduleDay> {
    using R = ScheduleDay;
    static constexpr auto list = std::make_tuple(field("day", &R::day), field("tasks", &R::tasks),
                                                 field("blocks", &R::blocks), field("events", &R::events));
};

// Converting a week goes three records deep: the week, its days, and the tasks, blocks and events
// of each day.
template <>
struct Fields<ScheduleWeek> {
    using R = ScheduleWeek;
    static constexpr auto list = std::make_tuple(field("week_start", &R::week_start), field("days", &R::days));
};

}  // namespace json_detail

// Stands in the namespace of the records, outside json_detail, so that argument-dependent lookup
// finds it for each of them.
template <typename J, json_detail::Record R>
void to_json(J& j, const R& r) {
    // Starting from a fresh object drops whatever j held before.
    j = J::object();
    // The comma fold runs from left to right, so keys are inserted in list order: a ScheduleWeek
    // gets week_start first, then days.
    std::apply([&](const auto&... f) { ((j[f.name] = json_detail::value<J>(r.*(f.member))), ...); },
               json_detail::Fields<R>::list);
}

}  // namespace velkor::schedule
