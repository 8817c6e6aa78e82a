/*
 * Turns an error into display text: a fixed prefix chosen by kind, then the given text or, for
 * wrapped errors, the cause's own message.
 */
#include "schedule/error.hpp"

namespace velkor::schedule {

std::string ScheduleError::message() const {
    switch (kind_) {
        case Kind::Validation: return "validation error: " + text_;
        case Kind::NotFound: return "not found: " + text_;
        case Kind::Database: return "database error: " + cause_.message();
        case Kind::Internal: return "internal error: " + cause_.message();
        case Kind::CalendarSync: return "calendar sync error: " + text_;
    }
    return text_;
}

}  // namespace velkor::schedule
