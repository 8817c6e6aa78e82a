#pragma once
// The day planner's methods: velkor.schedule.getDay, velkor.schedule.createTask,
// velkor.schedule.generateDayPlan, velkor.schedule.acceptProposal and velkor.schedule.rejectProposal.

#include "rpc/common_methods.hpp"
#include "schedule/enums.hpp"
#include "schedule/instant.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace velkor::rpc {

MethodResult handle_schedule_get_day(const ServerState& state, const Json& params);
MethodResult handle_schedule_create_task(const ServerState& state, const Json& params);
MethodResult handle_schedule_generate_day_plan(const ServerState& state, const Json& params);
// A proposal that would book a task or a time twice, or whose task is gone, is refused (-32603
// with the planner's reason); rejecting it is how it is put away.
MethodResult handle_schedule_accept_proposal(const ServerState& state, const Json& params);
MethodResult handle_schedule_reject_proposal(const ServerState& state, const Json& params);

// Parses a day as "%Y-%m-%d" reads it: a four-digit year, then a month and a day of one or two
// digits each, separated by hyphens, nothing after ("2024-1-5" is 2024-01-05). Shared by the
// dispatcher's planner methods and the bridge's planner calls. The error is one of "input is out of range", "input contains invalid characters", "premature end of input",
// "trailing input".
std::expected<schedule::Date, std::string> parse_day_iso(std::string_view text);

// The text lower-cased with the full Unicode mapping (U+0130 becomes "i" and a combining dot
// above), then matched: "critical", "high", "low"; anything else is medium.
schedule::TaskPriority priority_from_text(std::string_view text);
std::string unicode_lower(std::string_view text);


}  // namespace velkor::rpc
