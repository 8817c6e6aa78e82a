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

struct Cursor {
    std::string_view s;
    std::size_t pos = 0;
    std::string fault;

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

std::expected<Instant, std::string> parse_instant(std::string_view text) {
    Cursor c{text, 0, {}};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.expect('-') || !c.digits(2, month) || !c.expect('-') || !c.digits(2, day))
        return std::unexpected(c.fault);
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
            if (taken < 9) {
                frac = frac * 10 + (text[c.pos] - '0');
                ++taken;
            }
            ++c.pos;
        }
        if (c.pos == start) {
            return std::unexpected(std::string(c.pos >= text.size() ? "premature end of input"
                                                                    : "input contains invalid characters"));
        }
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
        offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
    } else {
        return std::unexpected(std::string("input contains invalid characters"));
    }
    if (c.pos != text.size()) return std::unexpected(std::string("trailing input"));

    const Date ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                   std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60)
        return std::unexpected(std::string("input is out of range"));
    const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
    const std::int64_t total = day_count * 86'400 + hour * 3600 + minute * 60 + second - offset_seconds;
    if (total > kMaxSeconds || total < kMinSeconds) return std::unexpected(std::string("input is out of range"));
    return Instant{nanoseconds{total * kNanosPerSecond + frac}};
}

std::string format_date(Date day) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

Date utc_date(Instant t) { return Date{std::chrono::floor<days>(t)}; }

std::int64_t unix_seconds(Instant t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }

std::optional<Instant> from_unix_seconds(std::int64_t secs) {
    if (secs > kMaxSeconds || secs < kMinSeconds) return std::nullopt;
    return Instant{nanoseconds{secs * kNanosPerSecond}};
}

std::optional<DayWindow> day_window(Date day) {
    if (!day.ok()) return std::nullopt;
    const std::int64_t start_seconds = std::chrono::sys_days{day}.time_since_epoch().count() * 86'400;
    auto start = from_unix_seconds(start_seconds);
    auto end = start_seconds <= kMaxSeconds - 86'400 ? from_unix_seconds(start_seconds + 86'400) : std::nullopt;
    if (!start || !end) return std::nullopt;
    return DayWindow{*start, *end};
}

}  // namespace velkor::schedule
