#pragma once
// Time stamps: RFC 3339 in UTC, as the core writes and reads them.

#include <chrono>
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
// Parses an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm") and any fraction.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// The UTC day of a time, "%Y-%m-%d".
std::string utc_day(SystemTime t);

}  // namespace velkor::util
