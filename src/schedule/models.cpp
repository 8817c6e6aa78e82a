/*
 * Checks records against their basic rules and returns the first failure as a validation error,
 * leaving the record unchanged. The checks run only when a caller asks for them.
 */
#include "schedule/models.hpp"

#include "util/text.hpp"

namespace velkor::schedule {

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

ScheduleResult<void> CalendarEvent::validate() const {
    if (is_blank(title)) return std::unexpected(ScheduleError::validation("Empty event title"));
    // Equal times pass, so an event may have zero length.
    if (end_at < start_at)
        return std::unexpected(ScheduleError::validation("Event end_at before start_at (negative duration)"));
    return {};
}

ScheduleResult<void> ScheduleBlock::validate() const {
    if (end_at < start_at)
        return std::unexpected(ScheduleError::validation("Block end_at before start_at (negative duration)"));
    return {};
}

ScheduleResult<void> Task::validate() const {
    if (is_blank(title)) return std::unexpected(ScheduleError::validation("Empty task title"));
    // An absent estimate and an estimate of 0 both pass.
    if (estimated_minutes && *estimated_minutes < 0)
        return std::unexpected(ScheduleError::validation("Negative estimated_minutes"));
    if (completed_minutes < 0) return std::unexpected(ScheduleError::validation("Negative completed_minutes"));
    return {};
}

}  // namespace velkor::schedule
