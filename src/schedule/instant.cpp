/*
 * Formats calendar dates and converts between dates and UTC instants, giving no day window when a
 * date is invalid or its bounds do not fit an instant.
 */
#include "schedule/instant.hpp"

#include <fmt/format.h>

#include <limits>

namespace velkor::schedule {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Seconds whose nanosecond count fits in a signed 64-bit integer (with any fraction added).
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond + 1;

}  // namespace

std::string format_date(Date day) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

// Floor also holds before 1970: one nanosecond before the epoch gives 1969-12-31.
Date utc_date(Instant t) { return Date{std::chrono::floor<days>(t)}; }

std::optional<DayWindow> day_window(Date day) {
    // Converting an invalid date would roll it over: 2025-02-30 would become 2 March.
    if (!day.ok()) return std::nullopt;
    const std::int64_t start_seconds = std::chrono::sys_days{day}.time_since_epoch().count() * 86'400;
    auto start = from_unix_seconds(start_seconds);
    // Compared before adding, so an end past the limit is never passed on.
    auto end = start_seconds <= kMaxSeconds - 86'400 ? from_unix_seconds(start_seconds + 86'400) : std::nullopt;
    if (!start || !end) return std::nullopt;
    return DayWindow{*start, *end};
}

}  // namespace velkor::schedule
