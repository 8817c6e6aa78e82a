#pragma once
// Time stamps: RFC 3339 in UTC, as the core writes and reads them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::util {

using SystemTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00": the fraction has 0, 3, 6 or 9 digits, as
// few as the value needs. Text order equals time order for values of this form.
std::string format_rfc3339(SystemTime t);
// The same form with "Z" in place of "+00:00" (time fields of declared JSON records).
std::string format_rfc3339_z(SystemTime t);
// The current time in the store's form.
std::string now_rfc3339();
// Parses an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm") and any fraction
// (digits beyond nanoseconds are dropped), the date and time separated by "T", "t" or a space.
// A time outside the range of SystemTime (about the years 1678 to 2262) does not parse.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// The same, with a short description of the fault when the text does not parse: "premature end
// of input", "input contains invalid characters", "input is out of range" or "trailing input".
std::expected<SystemTime, std::string> parse_rfc3339_detailed(std::string_view text);

// Whole seconds since the Unix epoch, rounded toward negative infinity.
std::int64_t unix_seconds(SystemTime t);
// The time that many seconds after the epoch, or nothing when SystemTime cannot hold it (with
// room for a fraction of a second).
std::optional<SystemTime> from_unix_seconds(std::int64_t seconds);
// The UTC day of a time, "%Y-%m-%d".
std::string utc_day(SystemTime t);

}  // namespace velkor::util
