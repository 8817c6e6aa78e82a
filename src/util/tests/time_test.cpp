/*
 * Checks the RFC 3339 formatting and parsing helpers and the UUID generator through exact texts, a
 * round trip and a bulk sample. The fixed times are built around 1709294400 seconds after the
 * epoch, which is 2024-03-01 12:00:00 UTC. The tests share no state and can run in any order.
 */
#include "util/time.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace velkor::util;
using namespace std::chrono;

namespace {
SystemTime at(int64_t seconds, int64_t nanos = 0) {
    return SystemTime{duration_cast<SystemTime::duration>(std::chrono::seconds{seconds} + nanoseconds{nanos})};
}
}  // namespace

TEST(Rfc3339, FractionHasZeroThreeSixOrNineDigits) {
    const struct {
        int64_t nanos;
        const char* expected;
    } cases[] = {
        {0, "2024-03-01T12:00:00+00:00"},
        {120'000'000, "2024-03-01T12:00:00.120+00:00"},
        {123'456'000, "2024-03-01T12:00:00.123456+00:00"},
        {123'456'789, "2024-03-01T12:00:00.123456789+00:00"},
        {1, "2024-03-01T12:00:00.000000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(1709294400, c.nanos)), c.expected);
    EXPECT_EQ(format_rfc3339_z(at(1709294400)), "2024-03-01T12:00:00Z");
    EXPECT_EQ(utc_day(at(1709294400)), "2024-03-01");
}

TEST(Rfc3339, ParsesOffsetsAndRoundTrips) {
    EXPECT_EQ(parse_rfc3339("2024-03-01T12:00:00Z"), at(1709294400));
    EXPECT_EQ(parse_rfc3339("2024-03-01T14:30:00+02:30"), at(1709294400));
    // The offset is subtracted to reach UTC: 07:00 minus -05:00 is 12:00, and .5 is 500,000,000
    // ns.
    EXPECT_EQ(parse_rfc3339("2024-03-01T07:00:00.5-05:00"), at(1709294400, 500'000'000));
    const auto now = system_clock::now();
    // The current time keeps the clock's full resolution, so a digit dropped either way would
    // break equality.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
    for (const char* bad : {"", "2024-03-01", "2024-03-01T12:00:00", "2024-13-01T00:00:00Z",
                            "2024-02-30T00:00:00Z", "2024-03-01T12:00:00+0200", "2024-03-01T12:00:00Zjunk",
                            "2024-03-01T12:00:00.Z"})
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

// The numeric offset matters here: '+' sorts before '.', so a whole second precedes its own
// fractions, while 'Z' would sort after them.
TEST(Rfc3339, TextOrderIsTimeOrder) {
    std::vector<SystemTime> times{at(1709294400), at(1709294400, 1), at(1709294400, 1'000), at(1709294400, 1'000'000),
                                  at(1709294400, 999'999'999), at(1709294401)};
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(format_rfc3339(times[i - 1]), format_rfc3339(times[i]));
}

TEST(Uuid, IsVersion4AndUnique) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops repeats, so a smaller size means an id came up twice.
    EXPECT_EQ(seen.size(), 1000u);
}
