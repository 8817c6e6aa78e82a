#pragma once
// Instants and dates of the planner. An instant is a UTC time point with nanosecond precision
// (the range of a signed 64-bit nanosecond count, about the years 1678 to 2262); a date is a
// calendar date without time of day or zone.

#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::schedule {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
static_assert(std::is_same_v<Instant, util::SystemTime>);
using Date = std::chrono::year_month_day;

// RFC 3339 in UTC with "+00:00" (the database form) and with "Z" (the JSON form). Seconds are
// always written; a fraction of 3, 6 or 9 digits only when the nanoseconds are not zero.
inline std::string format_instant(Instant t) { return util::format_rfc3339(t); }
inline std::string format_instant_z(Instant t) { return util::format_rfc3339_z(t); }

// Parses RFC 3339 text with any offset into a UTC instant; the error is a short description of
// the fault ("premature end of input", "input contains invalid characters", ...).
inline std::expected<Instant, std::string> parse_instant(std::string_view text) {
    return util::parse_rfc3339_detailed(text);
}

// The validation text for an instant that does not parse.
inline std::string invalid_timestamp_text(const std::string& description) {
    return "Invalid RFC3339 timestamp: " + description;
}

// "YYYY-MM-DD".
std::string format_date(Date day);
// The UTC date of an instant.
Date utc_date(Instant t);

// Whole seconds since the Unix epoch (rounded toward negative infinity), and back: nothing when
// the instant type cannot hold that many.
using util::from_unix_seconds;
using util::unix_seconds;

struct DayWindow {
    Instant start;
    Instant end;
};
// The UTC day of a date: from 00:00:00 UTC for 86,400 seconds; nothing when either end lies
// outside the instant range.
std::optional<DayWindow> day_window(Date day);

// The current time.
inline Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace velkor::schedule
