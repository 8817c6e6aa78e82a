// The day planner's methods over a real schedule.db in a temporary folder.

#include "methods_support.hpp"
#include "rpc/planner_methods.hpp"

#include <gtest/gtest.h>

namespace velkor::rpc {
namespace {

using testing::error_of;
using testing::MethodsFixture;

// Drives the planner through its RPC methods and checks the results in two places: the events in
// the ledger and the day that getDay returns. Creating a task or generating a plan is followed by
// reading the newest ledger event, whose "task" member holds the record, for proposals too. The
// proposal id found there is then passed to accept or reject. Each test gets its own state and
// temporary folder, so event counts start from zero. Refused calls are expected to add no event.
class PlannerTest : public ::testing::Test, public MethodsFixture {
protected:
    // The path is optional in the state; dereferencing it relies on the fixture's configuration
    // having set one.
    std::filesystem::path db_file() const { return *state->schedule_db_path(); }
    // The day has to be valid or getDay refuses the call. Otherwise it does not matter here: a
    // task created without any date is listed for it.
    Json tasks_of(const std::string& user) {
        return ok("velkor.schedule.getDay", {{"user_id", user}, {"day_iso", "2024-01-05"}})["tasks"];
    }
};

TEST_F(PlannerTest, DayTextsAreParsedStrictlyBeforeTheDatabaseIsOpened) {
    // The year is read as four digits, so the dash in "24-01-05" is an invalid character. Month
    // and day take at most two: "2024-001-05" gives month 00, out of range, before the missing
    // dash is noticed, and "2024-01-123" gives day 12 with "3" left over. The number 20240105 is
    // not text, so it reads as absent and fails like an empty day.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "premature end of input"},
        {Json{{"day_iso", ""}}, "premature end of input"},
        {Json{{"day_iso", "2024-01"}}, "premature end of input"},
        {Json{{"day_iso", "2024-13-01"}}, "input is out of range"},
        {Json{{"day_iso", "2023-02-29"}}, "input is out of range"},
        {Json{{"day_iso", "2024-01-00"}}, "input is out of range"},
        {Json{{"day_iso", "2024-01-05T00:00"}}, "trailing input"},
        {Json{{"day_iso", "2024/01/05"}}, "input contains invalid characters"},
        {Json{{"day_iso", "2024-1-"}}, "premature end of input"},
        {Json{{"day_iso", "2024-1-5x"}}, "trailing input"},
        {Json{{"day_iso", "2024-001-05"}}, "input is out of range"},
        {Json{{"day_iso", "2024-01-123"}}, "trailing input"},
        {Json{{"day_iso", "24-01-05"}}, "input contains invalid characters"},
        {Json{{"day_iso", "2024--5"}}, "input contains invalid characters"},
        {Json{{"day_iso", " 2024-01-05"}}, "input contains invalid characters"},
        {Json{{"day_iso", 20240105}}, "premature end of input"},
    };
    for (const auto& [params, text] : cases) {
        // Both methods must answer with the same code and text, so clients can treat a bad day
        // alike in either.
        EXPECT_EQ(err("velkor.schedule.getDay", params), error_of(-32602, "Invalid date format: " + text)) << params;
        EXPECT_EQ(err("velkor.schedule.generateDayPlan", params), error_of(-32602, "Invalid date format: " + text));
    }
    // No call above got past the date check, so the file must not exist yet. A valid schedule call
    // added to this test would create it.
    EXPECT_FALSE(std::filesystem::exists(db_file()));
}

TEST_F(PlannerTest, MonthAndDayTakeOneOrTwoDigits) {
    using namespace std::chrono;
    // The dates are built with chrono's own operators, so the expected values do not pass through
    // the parser under test. 2024 is a leap year, which makes 29 February valid here, unlike 2023
    // above.
    const std::vector<std::pair<std::string, schedule::Date>> accepted = {
        {"2024-02-29", 2024y / February / 29}, {"2024-1-5", 2024y / January / 5},
        {"2024-01-5", 2024y / January / 5},    {"2024-1-05", 2024y / January / 5},
        {"2024-12-31", 2024y / December / 31}, {"0001-1-1", 1y / January / 1},
    };
    for (const auto& [text, date] : accepted) {
        const auto day = parse_day_iso(text);
        ASSERT_TRUE(day.has_value()) << text << ": " << day.error();
        EXPECT_EQ(*day, date) << text;
    }
    // The reply shows the parsed day, padded to two digits, and not the text the client sent.
    EXPECT_EQ(ok("velkor.schedule.getDay", {{"day_iso", "2024-1-5"}})["day"], "2024-01-05");
}

TEST_F(PlannerTest, CreateTaskFillsTheRecordAndAnnouncesIt) {
    // A missing title counts as an empty one and is refused by validation with -32603, not as a
    // bad parameter with -32602.
    EXPECT_EQ(err("velkor.schedule.createTask", nullptr), error_of(-32603, "validation error: Empty task title"));
    EXPECT_TRUE(ledger().empty());

    // The reply is a bare ack, so a client learns the new task's id and defaults from the event.
    EXPECT_EQ(ok("velkor.schedule.createTask", {{"title", "Write"}, {"estimated_minutes", 45}}), (Json{{"type", "ack"}}));
    const auto events = ledger();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "TaskMutated");
    const Json task = events[0].second["task"];
    EXPECT_EQ(task["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(task["user_id"], "default");
    EXPECT_EQ(task["status"], "todo");
    EXPECT_EQ(task["priority"], "medium");
    EXPECT_EQ(task["source"], "manual");
    EXPECT_EQ(task["requires_focus"], true);
    EXPECT_EQ(task["splittable"], true);
    EXPECT_EQ(task["completed_minutes"], 0);
    EXPECT_EQ(task["estimated_minutes"], 45);
    EXPECT_NE(task["created_at"], nullptr);
    // Both times come out equal at creation; two separate clock readings could differ.
    EXPECT_EQ(task["created_at"], task["updated_at"]);
    EXPECT_EQ(tasks_of("default").size(), 1u);
    // An empty user_id is a given value and names a different user. The default fills in only when
    // the member is absent, so the task is not found here.
    EXPECT_EQ(tasks_of("").size(), 0u);
}

TEST_F(PlannerTest, PriorityIsLowerCasedWithTheFullUnicodeMapping) {
    // An unknown word, an empty text, a number and a missing priority fall back to medium without
    // an error. The comparison follows lower-casing, so "HIGH" and "Critical" match.
    const std::vector<std::pair<Json, std::string>> cases = {
        {"HIGH", "high"}, {"Critical", "critical"}, {"low", "low"}, {"Urgent", "medium"},
        {"medium", "medium"}, {"", "medium"}, {nullptr, "medium"}, {5, "medium"},
        // U+0130 lower-cases to "i" and a combining dot, which is no longer "high".
        {"H\u0130GH", "medium"},
        // U+212A KELVIN SIGN lower-cases to "k": "lowk".
        {"LOW\u212A", "medium"},
    };
    for (const auto& [priority, expected] : cases) {
        Json params = {{"title", "t"}, {"user_id", "prio"}};
        // A null case leaves the member out altogether, which covers the absent priority.
        if (!priority.is_null()) params["priority"] = priority;
        ok("velkor.schedule.createTask", params);
        // The newest event belongs to the call just made, because a successful creation appends
        // one.
        EXPECT_EQ(ledger().back().second["task"]["priority"], expected) << priority;
    }
    // The capital sigma becomes U+03C3 even at the end of a word, where context-aware lower-casing
    // would give the final form U+03C2. The mapping works on single characters.
    EXPECT_EQ(unicode_lower("\u0130X\u03A3"), "i\u0307x\u03C3");
    EXPECT_EQ(priority_from_text("\u212A"), schedule::TaskPriority::Medium);
}

TEST_F(PlannerTest, EstimatedMinutesIsNeverNarrowed) {
    // The stored member picks the check: an object is an expected error, anything else is the
    // value to find in the event.
    struct Case {
        Json minutes;
        Json stored;  // null: no estimate; an object: the error expected
    };
    // 2^32+45 is 4294967341, and its low 32 bits are 45, so a narrowing cast would store a
    // believable wrong estimate. The low 32 bits of -2^40 are 0, and 2^63 does not even fit a
    // signed 64-bit integer. 2147483647 is the largest 32-bit value and passes. 45.0 and "45" are
    // no integers and read as no estimate, while -5 fits but fails validation.
    const std::vector<Case> cases = {
        {45, 45},
        {Json::parse("45.0"), nullptr},
        {"45", nullptr},
        {nullptr, nullptr},
        {-5, error_of(-32603, "validation error: Negative estimated_minutes")},
        {(std::int64_t{1} << 32) + 45, error_of(-32602, "estimated_minutes out of range: 4294967341")},
        {std::int64_t{-1} << 40, error_of(-32602, "estimated_minutes out of range: -1099511627776")},
        {std::uint64_t{1} << 63, error_of(-32602, "estimated_minutes out of range: 9223372036854775808")},
        {2147483647, 2147483647},
    };
    for (const auto& c : cases) {
        const auto before = ledger().size();
        const Json reply = call("velkor.schedule.createTask", {{"title", "t"}, {"estimated_minutes", c.minutes}});
        if (c.stored.is_object()) {
            EXPECT_EQ(reply["error"], c.stored) << c.minutes;
            EXPECT_EQ(ledger().size(), before);
        } else {
            // Must stop the test on failure: without a new event, back() would show the previous
            // case's task.
            ASSERT_TRUE(reply.contains("result")) << reply;
            EXPECT_EQ(ledger().back().second["task"]["estimated_minutes"], c.stored) << c.minutes;
        }
    }
}

TEST_F(PlannerTest, PlansAreProposedAndAcceptedOnce) {
    ok("velkor.schedule.createTask", {{"title", "Deep work"}, {"estimated_minutes", 60}});
    ok("velkor.schedule.generateDayPlan", {{"day_iso", "2024-01-05"}});
    // The event carries the proposal under "task", the same member that holds a task after
    // createTask.
    const Json proposal = ledger().back().second["task"];
    EXPECT_EQ(proposal["trigger"], "morning_planning");
    EXPECT_EQ(proposal["status"], "pending");
    const std::string id = proposal["id"];

    EXPECT_EQ(err("velkor.schedule.acceptProposal"), error_of(-32602, "acceptProposal requires proposal_id"));
    // A number is not a text, so it counts as missing. The empty text below is present and gets as
    // far as the lookup, hence the different code and the blank at the end of that message.
    EXPECT_EQ(err("velkor.schedule.acceptProposal", {{"proposal_id", 7}}),
              error_of(-32602, "acceptProposal requires proposal_id"));
    EXPECT_EQ(err("velkor.schedule.acceptProposal", {{"proposal_id", ""}}), error_of(-32603, "not found: Proposal "));
    // Taken after the malformed attempts and before the first valid one, so the count below covers
    // one acceptance and one refused repeat.
    const auto before = ledger().size();
    ok("velkor.schedule.acceptProposal", {{"proposal_id", id}});
    EXPECT_EQ(err("velkor.schedule.acceptProposal", {{"proposal_id", id}}),
              error_of(-32603, "validation error: Proposal " + id + " is not pending"));
    const auto events = ledger();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().second["task"], (Json{{"proposal_id", id}, {"status", "accepted"}}));
    // Accepting is what puts the proposed blocks on the day.
    EXPECT_FALSE(ok("velkor.schedule.getDay", {{"day_iso", "2024-01-05"}})["blocks"].empty());
}

TEST_F(PlannerTest, APlanThatCannotBeAcceptedCanBeRejected) {
    ok("velkor.schedule.createTask", {{"title", "Deep work"}, {"estimated_minutes", 60}});
    ok("velkor.schedule.generateDayPlan", {{"day_iso", "2024-01-05"}});
    // Read before the next plan is generated, since back() then points at the newer proposal. Both
    // proposals cover the same task and day and are pending together.
    const std::string first = ledger().back().second["task"]["id"];
    ok("velkor.schedule.generateDayPlan", {{"day_iso", "2024-01-05"}});
    const std::string second = ledger().back().second["task"]["id"];
    ok("velkor.schedule.acceptProposal", {{"proposal_id", first}});

    const Json refused = err("velkor.schedule.acceptProposal", {{"proposal_id", second}});
    EXPECT_EQ(refused["code"], -32603);
    // Just a fragment is compared, so the rest of the sentence may change freely.
    EXPECT_NE(refused["message"].get<std::string>().find("twice"), std::string::npos) << refused;
    // The refused acceptance must leave nothing half written: the day still has the one block from
    // the first plan.
    EXPECT_EQ(ok("velkor.schedule.getDay", {{"day_iso", "2024-01-05"}})["blocks"].size(), 1u);

    const auto before = ledger().size();
    EXPECT_EQ(ok("velkor.schedule.rejectProposal", {{"proposal_id", second}}), (Json{{"type", "ack"}}));
    EXPECT_EQ(ledger().back().second["task"], (Json{{"proposal_id", second}, {"status", "rejected"}}));
    EXPECT_EQ(ledger().size(), before + 1);
    // A rejected proposal can no longer be found, whereas accepting twice reports "is not
    // pending". Clients see two different messages for a repeat.
    EXPECT_EQ(err("velkor.schedule.rejectProposal", {{"proposal_id", second}}),
              error_of(-32603, "not found: Proposal " + second));
    EXPECT_EQ(err("velkor.schedule.rejectProposal"), error_of(-32602, "rejectProposal requires proposal_id"));
    EXPECT_EQ(ledger().size(), before + 1);
}

// A plain TEST, because the fixture needs its configuration changed before the state is built,
// which TEST_F gives no chance to do.
TEST(PlannerUnopenable, ADatabaseThatCannotBeOpenedIsAnInternalError) {
    MethodsFixture f([](ServerConfig& config) {
        // Below a regular file: no folder can be made there, even for root.
        config.schedule_db_path = config.schedule_db_path->parent_path() / "audit.db" / "schedule.db";
    });
    // The state itself was built without trouble; the failure shows up at the first schedule call,
    // which is when the database gets opened.
    const Json e = f.err("velkor.schedule.getDay", {{"day_iso", "2024-01-05"}});
    EXPECT_EQ(e["code"], -32603);
    // The text after the prefix gives the cause, which the test leaves open.
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("Failed to initialize schedule db: ")) << e;
}

}  // namespace
}  // namespace velkor::rpc
