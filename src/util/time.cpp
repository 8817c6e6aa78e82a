/*
 * Converts between nanosecond system-clock times and RFC 3339 text or whole Unix seconds. Both
 * formatters share one helper that differs in the offset suffix it appends. Parsing walks the text
 * once from left to right with a cursor that stops at the first fault, then checks the calendar
 * and clock fields, moves the local time to UTC and builds the time point. The seconds limits
 * defined here guard both places where seconds are multiplied into nanoseconds.
 */
#include "util/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <limits>
#include <type_traits>

namespace velkor::util {
namespace {

// Flooring to the day, where a plain cast would round toward zero, keeps the time of day
// non-negative before 1970: one nanosecond before the epoch prints as
// 1969-12-31T23:59:59.999999999.
std::string format_with(SystemTime t, std::string_view offset) {
    using namespace std::chrono;
    const auto day = date::floor<date::days>(t);
    const auto since_midnight = duration_cast<nanoseconds>(t - day);
    const date::year_month_day ymd{day};
    const auto hms = date::hh_mm_ss<nanoseconds>(since_midnight);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    const auto frac = hms.subseconds().count();
    if (frac != 0) {
        // The shortest exact group of digits wins: 500,000,000 ns gives ".500", 250,000 ns gives
        // ".000250" and 1,500 ns gives ".000001500".
        if (frac % 1'000'000 == 0) {
            out += fmt::format(".{:03}", frac / 1'000'000);
        } else if (frac % 1'000 == 0) {
            out += fmt::format(".{:06}", frac / 1'000);
        } else {
            out += fmt::format(".{:09}", frac);
        }
    }
    out += offset;
    return out;
}

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Seconds whose nanosecond count fits in a signed 64-bit integer (with any fraction added).
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond + 1;
// The limits above and the direct construction from nanoseconds below rely on the clock ticking in
// nanoseconds.
static_assert(std::is_same_v<SystemTime::duration, nanoseconds>);

// Each step returns false on failure, so callers chain steps with || and stop at the first bad
// one, leaving its message in fault.
struct Cursor {
    std::string_view s;
    std::size_t pos = 0;
    std::string fault;

    // Reads exactly count ASCII digits; signs and spaces are refused. Callers ask for at most
    // four, so the int cannot overflow.
    bool digits(std::size_t count, int& out) {
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos >= s.size()) return fail("premature end of input");
            const char c = s[pos];
            if (c < '0' || c > '9') return fail("input contains invalid characters");
            out = out * 10 + (c - '0');
            ++pos;
        }
        return true;
    }
    bool expect(char c) {
        if (pos >= s.size()) return fail("premature end of input");
        if (s[pos] != c) return fail("input contains invalid characters");
        ++pos;
        return true;
    }
    bool fail(const char* what) {
        if (fault.empty()) fault = what;
        return false;
    }
};

}  // namespace

std::string format_rfc3339(SystemTime t) { return format_with(t, "+00:00"); }
std::string format_rfc3339_z(SystemTime t) { return format_with(t, "Z"); }
std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::expected<SystemTime, std::string> parse_rfc3339_detailed(std::string_view text) {
    Cursor c{text, 0, {}};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.expect('-') || !c.digits(2, month) || !c.expect('-') || !c.digits(2, day))
        return std::unexpected(c.fault);
    // The separator is read by index, so the end of the text has to be ruled out first.
    if (c.pos >= text.size()) return std::unexpected(std::string("premature end of input"));
    if (const char sep = text[c.pos]; sep != 'T' && sep != 't' && sep != ' ')
        return std::unexpected(std::string("input contains invalid characters"));
    ++c.pos;
    if (!c.digits(2, hour) || !c.expect(':') || !c.digits(2, minute) || !c.expect(':') || !c.digits(2, second))
        return std::unexpected(c.fault);
    std::int64_t frac = 0;
    if (c.pos < text.size() && text[c.pos] == '.') {
        ++c.pos;
        const std::size_t start = c.pos;
        int taken = 0;
        while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
            // Digits after the ninth are consumed but not added, which truncates instead of
            // rounding and keeps frac below one second.
            if (taken < 9) {
                frac = frac * 10 + (text[c.pos] - '0');
                ++taken;
            }
            ++c.pos;
        }
        // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
        if (c.pos == start) {
            return std::unexpected(std::string(c.pos >= text.size() ? "premature end of input"
                                                                    : "input contains invalid characters"));
        }
        // Scales a short fraction to nanoseconds: ".25" is read as 25 with two digits taken, and
        // seven multiplications make it 250,000,000.
        for (int i = taken; i < 9; ++i) frac *= 10;
    }
    if (c.pos >= text.size()) return std::unexpected(std::string("premature end of input"));
    std::int64_t offset_seconds = 0;
    const char zone = text[c.pos];
    if (zone == 'Z' || zone == 'z') {
        ++c.pos;
    } else if (zone == '+' || zone == '-') {
        ++c.pos;
        int oh = 0, om = 0;
        if (!c.digits(2, oh) || !c.expect(':') || !c.digits(2, om)) return std::unexpected(c.fault);
        if (oh > 23 || om > 59) return std::unexpected(std::string("input is out of range"));
        // "-05:30" becomes -19,800 seconds. The total subtracts this value, so 12:00 at that
        // offset is 17:30 UTC.
        offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
    } else {
        return std::unexpected(std::string("input contains invalid characters"));
    }
    if (c.pos != text.size()) return std::unexpected(std::string("trailing input"));

    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // ok() refuses dates such as February 30. A second of 60 is accepted and carries over in the
    // sum: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60)
        return std::unexpected(std::string("input is out of range"));
    const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
    const std::int64_t total = day_count * 86'400 + hour * 3600 + minute * 60 + second - offset_seconds;
    // Must come before the multiplication, which would otherwise overflow for a year such as 9999.
    if (total > kMaxSeconds || total < kMinSeconds) return std::unexpected(std::string("input is out of range"));
    // The fraction is added forward even before 1970: 23:59:59.5 on 1969-12-31 has a total of -1
    // and gives -500,000,000 ns.
    return SystemTime{nanoseconds{total * kNanosPerSecond + frac}};
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    auto parsed = parse_rfc3339_detailed(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

std::int64_t unix_seconds(SystemTime t) {
    // Half a second before the epoch gives -1 here, where a truncating cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::optional<SystemTime> from_unix_seconds(std::int64_t seconds) {
    if (seconds > kMaxSeconds || seconds < kMinSeconds) return std::nullopt;
    return SystemTime{nanoseconds{seconds * kNanosPerSecond}};
}

std::string utc_day(SystemTime t) {
    const date::year_month_day ymd{date::floor<date::days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

}  // namespace velkor::util
