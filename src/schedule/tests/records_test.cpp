// Enumerations, validation, JSON forms, instants and the error type.

#include "schedule/models.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velkor::schedule {
namespace {

using testing::at;
using testing::date;

// The texts are what the database and JSON forms hold, so a renamed text would no longer match
// stored data.
TEST(ScheduleEnums, TextsRoundTripAndDeclarationOrder) {
    EXPECT_EQ(to_text(TaskStatus::InProgress), "in_progress");
    EXPECT_EQ(to_text(BlockType::FocusedWork), "focused_work");
    EXPECT_EQ(to_text(MutationType::CreateBlock), "create_block");
    EXPECT_EQ(to_text(TargetType::ScheduleBlock), "schedule_block");
    EXPECT_EQ(to_text(ConnectionStatus::Error), "error");
    // Comparison follows declaration order, with the most urgent priority lowest, so an ascending
    // sort puts Critical first.
    EXPECT_LT(TaskPriority::Critical, TaskPriority::High);
    EXPECT_LT(TaskPriority::Medium, TaskPriority::Low);
    for (auto s : {BlockStatus::Planned, BlockStatus::Active, BlockStatus::Done, BlockStatus::Skipped,
                   BlockStatus::Canceled})
        EXPECT_EQ(parse_enum<BlockStatus>(to_text(s)), s);
    EXPECT_EQ(parse_enum<TaskStatus>("in_progress"), TaskStatus::InProgress);
}

// The wording depends on how many texts the enumeration has: "one of" with a list for five, "or"
// between two, and the bare text for a single one.
TEST(ScheduleEnums, UnknownTextsFailWithTheReaderMessage) {
    EXPECT_EQ(parse_enum<TaskStatus>("Done").error(),
              "unknown variant `Done`, expected one of `todo`, `in_progress`, `blocked`, `done`, `canceled`");
    EXPECT_EQ(parse_enum<CalendarProvider>("Done").error(), "unknown variant `Done`, expected `google` or `outlook`");
    EXPECT_EQ(parse_enum<MutationType>("Done").error(), "unknown variant `Done`, expected `create_block`");
    // Matching is exact: letter case counts, spaces aren't trimmed and empty text has no default.
    for (const char* text : {"In_progress", "TODO", " todo", "todo ", ""})
        EXPECT_FALSE(parse_enum<TaskStatus>(text).has_value()) << text;
}

// The title is checked first, then the estimate, then the completed minutes, and the first fault
// is the one reported.
TEST(ScheduleValidation, ChecksRunInOrder) {
    struct Case {
        std::string title;
        std::optional<std::int32_t> estimate;
        std::int32_t completed;
        std::string expected;  // empty: valid
    };
    // Blank titles include Unicode spaces such as U+3000 and U+00A0, not just ASCII ones. The
    // fourth row breaks all three rules and reports the title. Spaces around real text are fine,
    // and so is a missing or zero estimate.
    const std::vector<Case> cases = {
        {" \t\n\r", 10, 0, "Empty task title"},
        {"\u3000\u3000", 10, 0, "Empty task title"},
        {"\u00a0\u2028\u0085\v\f", 10, 0, "Empty task title"},
        {"   ", -5, -5, "Empty task title"},
        {"x", -1, -1, "Negative estimated_minutes"},
        {"x", 10, -1, "Negative completed_minutes"},
        {" Write ", std::nullopt, 0, ""},
        {"x", 0, 0, ""},
    };
    for (const auto& c : cases) {
        Task t;
        t.title = c.title;
        t.estimated_minutes = c.estimate;
        t.completed_minutes = c.completed;
        // Far above 1 on purpose: the valid cases still pass, so the ratio isn't part of
        // validation.
        t.progress_ratio = 7.5;
        auto r = t.validate();
        if (c.expected.empty()) {
            EXPECT_TRUE(r.has_value()) << c.title;
        } else {
            ASSERT_FALSE(r.has_value()) << c.title;
            EXPECT_EQ(r.error().kind(), ScheduleError::Kind::Validation);
            EXPECT_EQ(r.error().message(), "validation error: " + c.expected);
        }
    }

    CalendarEvent e;
    e.title = "Standup";
    e.start_at = at("2025-03-01T09:00:00Z");
    // An event of zero length is valid; one nanosecond less is not.
    e.end_at = e.start_at;
    EXPECT_TRUE(e.validate().has_value());
    e.end_at = e.start_at - std::chrono::nanoseconds(1);
    // text() is the bare reason, while message() puts the kind in front, such as "validation
    // error: ".
    EXPECT_EQ(e.validate().error().text(), "Event end_at before start_at (negative duration)");
    // The end still lies before the start here, so this answer shows that the title is checked
    // first.
    e.title = "  ";
    EXPECT_EQ(e.validate().error().text(), "Empty event title");

    // Blocks follow the same rule as events: equal ends pass, and a single nanosecond backwards
    // fails.
    ScheduleBlock b;
    b.start_at = e.start_at;
    b.end_at = e.start_at;
    EXPECT_TRUE(b.validate().has_value());
    b.end_at = b.start_at - std::chrono::nanoseconds(1);
    EXPECT_EQ(b.validate().error().message(), "validation error: Block end_at before start_at (negative duration)");
}

TEST(ScheduleJson, InstantsWriteTheirPrecisionWithZ) {
    // Fractions are written in groups of three digits, as few as keep the value: none for a whole
    // second, three for 250 ms, six for 1 microsecond, nine for 7 ns.
    const Instant base = at("2025-03-01T09:00:00Z");
    using std::chrono::nanoseconds;
    EXPECT_EQ(format_instant_z(base), "2025-03-01T09:00:00Z");
    EXPECT_EQ(format_instant_z(base + nanoseconds(250'000'000)), "2025-03-01T09:00:00.250Z");
    EXPECT_EQ(format_instant_z(base + nanoseconds(1'000)), "2025-03-01T09:00:00.000001Z");
    EXPECT_EQ(format_instant_z(base + nanoseconds(7)), "2025-03-01T09:00:00.000000007Z");
    // The same digits as above, with the offset written out in place of Z.
    EXPECT_EQ(format_instant(base + nanoseconds(250'000'000)), "2025-03-01T09:00:00.250+00:00");
}

TEST(ScheduleJson, RecordsWriteEveryFieldInDeclarationOrder) {
    Task t;
    t.id = "t1";
    t.user_id = "u1";
    t.title = "Write";
    // JSON has no way to write NaN, so the ratio comes out as null.
    t.progress_ratio = std::nan("");
    util::OrderedJson j = t;
    // An unset field is written as null rather than left out, so readers can count on the key
    // being there.
    EXPECT_TRUE(j["description"].is_null());
    EXPECT_TRUE(j["progress_ratio"].is_null());
    EXPECT_EQ(j["status"], "todo");
    EXPECT_EQ(j["priority"], "medium");
    std::vector<std::string> keys;
    // The ordered form keeps keys as they were inserted, so this list fixes the order in which the
    // record is written.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {
        "id", "user_id", "title", "description", "project_id", "status", "priority", "estimated_minutes",
        "completed_minutes", "progress_ratio", "deadline_at", "energy_level", "requires_focus", "splittable",
        "source", "created_at", "updated_at"};
    EXPECT_EQ(keys, expected);
    // As a value tree the members come out sorted.
    util::Json sorted = t;
    // The plain form sorts by key, and "completed_minutes" comes before "created_at" because "co"
    // sorts before "cr".
    EXPECT_EQ(sorted.begin().key(), "completed_minutes");

    CalendarEvent e;
    e.title = "x";
    e.start_at = at("2025-03-01T09:00:00.250Z");
    e.end_at = e.start_at;
    util::OrderedJson ej = e;
    // An empty list is written as [], not as null.
    EXPECT_EQ(util::dump(ej["attendees"]), "[]");
    EXPECT_EQ(ej["start_at"], "2025-03-01T09:00:00.250Z");

    ScheduleDay day;
    day.day = date(2025, 3, 1);
    day.tasks.push_back(t);
    util::OrderedJson dj = day;
    // The first 32 characters end inside the task's first key, enough to show that day comes
    // before tasks and that the nested task still starts with id.
    EXPECT_EQ(util::dump(dj).substr(0, 32), R"({"day":"2025-03-01","tasks":[{"i)");
}

// Offsets are folded into UTC, even across midnight: 01:30 at +02:00 is 23:30 the day before, and
// 18:30 at -05:00 is 23:30 the same day.
TEST(ScheduleInstant, ParsesAnyOffsetIntoUtcAndDescribesFaults) {
    EXPECT_EQ(at("2025-03-09T23:30:00+00:00"), at("2025-03-09T23:30:00Z"));
    EXPECT_EQ(at("2025-03-10T01:30:00+02:00"), at("2025-03-09T23:30:00Z"));
    EXPECT_EQ(at("2025-03-09T18:30:00-05:00"), at("2025-03-09T23:30:00Z"));
    struct Bad {
        const char* text;
        const char* description;
    };
    // Text that stops early, as a bare date does, differs from text with a wrong character. 30
    // February and the year 9999 are well formed but out of range, and the extra x is noticed
    // after a complete timestamp.
    for (const Bad& b : {Bad{"2025-03-09", "premature end of input"}, Bad{"tomorrow", "input contains invalid characters"},
                         Bad{"", "premature end of input"}, Bad{"2025-02-30T00:00:00Z", "input is out of range"},
                         Bad{"2025-03-09T10:00:00Zx", "trailing input"},
                         Bad{"9999-01-01T00:00:00Z", "input is out of range"}}) {
        auto r = parse_instant(b.text);
        ASSERT_FALSE(r.has_value()) << b.text;
        EXPECT_EQ(r.error(), b.description) << b.text;
    }
}

TEST(ScheduleErrorTest, MessagesAndCauses) {
    EXPECT_EQ(ScheduleError::validation("Empty task title").message(), "validation error: Empty task title");
    EXPECT_EQ(ScheduleError::not_found("Task t9").message(), "not found: Task t9");
    EXPECT_EQ(ScheduleError::calendar_sync("x").message(), "calendar sync error: x");
    // An error made from plain text has no cause, so callers must check for null before using it.
    EXPECT_EQ(ScheduleError::validation("x").cause(), nullptr);
    const auto db = ScheduleError::database(util::Error("UNIQUE constraint failed: tasks.id"));
    EXPECT_EQ(db.message(), "database error: UNIQUE constraint failed: tasks.id");
    ASSERT_NE(db.cause(), nullptr);
    // The message shows the outermost text alone; full() on the cause joins the whole chain, here
    // "top: inner".
    const auto internal = ScheduleError::internal(util::Error("top", util::Error("inner")));
    EXPECT_EQ(internal.message(), "internal error: top");
    EXPECT_EQ(internal.cause()->full(), "top: inner");
}

}  // namespace
}  // namespace velkor::schedule
