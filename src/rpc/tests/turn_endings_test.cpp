// How a turn ends when its vendor misbehaves: a stall, a hang, an answer cut off, a tool call
// whose usage comes after it, and an abort that must close the vendor's connection.

#include "rpc/turn.hpp"
#include "test_state.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/counting_vfs.hpp"
#include "util/log.hpp"
#include "vendors/deepseek.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velkor::rpc {
namespace {

using testing::FakeScript;
using testing::StateFixture;
using testing::text;
using events::HarnessEvent;

std::string turn_id_of(const Json& reply) { return reply.at("result").at("turn_id").get<std::string>(); }

bool closing_wire(const HarnessEvent& e) {
    const auto* w = std::get_if<events::WireAppended>(&e.body());
    return w != nullptr && w->entry.turn_id.has_value();
}

// An event that ends a turn for whoever follows the bus.
bool final_kind(const HarnessEvent& e) {
    return e.kind() == events::HarnessEventKind::TurnCompleted || e.kind() == events::HarnessEventKind::TurnAborted;
}

std::string chunk(const Json& j) { return "data: " + util::dump(j) + "\n\n"; }
std::string content(const std::string& t) { return chunk(Json{{"choices", {{{"delta", {{"content", t}}}}}}}); }

// A state whose "fake" vendor is the DeepSeek vendor talking to `server`.
std::function<void(ServerConfig&)> deepseek_at(const test::FakeHttpServer& server) {
    return [&server](ServerConfig& c) {
        c.http = std::make_shared<util::HttpClient>(c.executor);
        c.vendors["fake"] = std::make_shared<vendors::DeepSeekVendor>(
            c.http, [] { return std::optional<std::string>("sk-test-token"); }, server.base_url());
    };
}

// A vendor that stops sending after two quick pieces: the held text still reaches clients.
TEST(TurnEndings, HeldTextGoesOutWhileTheVendorStalls) {
    StateFixture f({"fake"});
    f.fakes["fake"]->script({.events = {text("first "), text("second ")}, .hold = true});
    f.call("velkor.llm.send", {{"vendor_id", "fake"}});
    std::string delivered;
    f.events_until([&](const HarnessEvent& e) {
        if (const auto* d = std::get_if<events::TextDelta>(&e.body())) delivered += d->text;
        return delivered == "first second ";
    });
    EXPECT_EQ(delivered, "first second ");
    EXPECT_TRUE(f.state->in_flight_count() == 1);
}

TEST(TurnEndings, LimitsEndAVendorThatGoesQuiet) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        FakeScript script;
        TurnLimits limits;
        std::string reason;
        std::string content;
    };
    const Case cases[] = {
        {"stream stalls", {.events = {text("kept")}, .hold = true}, {milliseconds(200), milliseconds(600'000)},
         std::string(kIdleLimitReason) + " 0.2 s", "kept"},
        {"dispatch hangs", {.dispatch_hangs = true}, {milliseconds(200), milliseconds(600'000)},
         "network error: " + std::string(kIdleLimitReason) + " 0.2 s", ""},
        {"answer runs long", {.events = {text("kept")}, .hold = true}, {milliseconds(600'000), milliseconds(300)},
         std::string(kTotalLimitReason) + " 0.3 s", "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateFixture f({"fake"}, [&](ServerConfig& config) { config.turn_limits = c.limits; });
        f.fakes["fake"]->script(c.script);
        const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
        std::optional<events::TurnAborted> aborted;
        f.events_until([&](const HarnessEvent& e) {
            if (const auto* a = std::get_if<events::TurnAborted>(&e.body())) aborted = *a;
            return closing_wire(e);
        });
        ASSERT_TRUE(aborted);
        EXPECT_EQ(aborted->reason, c.reason);
        EXPECT_EQ(aborted->partial_text, c.content);
        ASSERT_TRUE(f.wait_idle());
        const auto row = f.state->audit().turn_status_and_content(id);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->first, "error");
        EXPECT_EQ((*row)->second, c.content);
        if (!c.script.dispatch_hangs) {
            EXPECT_TRUE(StateFixture::wait_until([&] { return f.fakes["fake"]->receivers_closed() == 1; }));
        }
    }
}

TEST(TurnEndings, AbortClosesTheVendorConnection) {
    test::FakeHttpServer server;
    auto response = test::FakeResponse::sse({content("so far")});
    response.end = test::BodyEnd::HoldUntilPeerCloses;
    server.on("POST", "/chat/completions", response);
    StateFixture f({"fake"}, deepseek_at(server));
    const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
    f.events_until([](const HarnessEvent& e) { return e.kind() == events::HarnessEventKind::TextDelta; });
    EXPECT_EQ(f.call("velkor.llm.abort", {{"turn_id", id}})["result"]["type"], "ack");
    f.events_until(closing_wire);
    EXPECT_TRUE(server.wait_for_peer_closes(1));
}

// The DeepSeek vendor's answers as the ledger ends them: cut off without end marker and finish
// reason (an error keeping the text), and a tool call whose usage follows it (charged).
TEST(TurnEndings, DeepSeekAnswersEndTrueAndCounted) {
    const std::string tool_call =
        chunk(Json{{"choices",
                    {{{"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"name", "run_shell_command"},
                                                                              {"arguments", "{\"command\":\"ls hunter2-secret\",\"cwd\":\"/srv\"}"}}}}}}}},
                      {"finish_reason", "tool_calls"}}}}});
    const std::string usage =
        chunk(Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}}}});
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string status;
        std::string content;
        std::int64_t charged_in;
    };
    const Case cases[] = {
        {"cut off", {content("part1 "), content("part2 ")}, "error", "part1 part2 ", 0},
        {"tool call, usage after it", {content("look "), tool_call, usage, "data: [DONE]\n\n"}, "tool_use", "look ", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeHttpServer server;
        server.on("POST", "/chat/completions", test::FakeResponse::sse(c.pieces));
        StateFixture f({"fake"}, deepseek_at(server));
        f.state->secrets().add("hunter2-secret");
        const std::string id = turn_id_of(
            f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "c"}, {"tools_enabled", true}}));
        f.events_until(closing_wire);
        ASSERT_TRUE(f.wait_idle());
        const auto row = f.state->audit().turn_status_and_content(id);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->first, c.status);
        EXPECT_EQ((*row)->second, c.content);
        if (c.charged_in != 0) {
            EXPECT_TRUE(StateFixture::wait_until([&] {
                return f.state->audit().usage_today("fake", today_utc())->usage_in == c.charged_in;
            }));
            EXPECT_EQ(f.state->audit().usage_today("fake", today_utc())->usage_out, 5);
        }
        // The stored row of a proposal carries it, masked as its event was; other rows carry none.
        const Json rows = f.call("velkor.conversation.get", {{"conversation_id", "c"}, {"turn_id", id}})["result"];
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1]["content"], c.content);
        if (c.status == "tool_use") {
            const Json& proposal = rows[1]["proposal"];
            EXPECT_EQ(proposal["tool_name"], "run_shell_command");
            EXPECT_TRUE(proposal["tool_use_id"].is_string());
            const std::string command = proposal["input"]["command"].get<std::string>();
            EXPECT_TRUE(command.starts_with("ls ")) << command;
            EXPECT_EQ(command.find("hunter2-secret"), std::string::npos) << command;
            EXPECT_EQ(proposal["input"]["cwd"], "/srv");
        } else {
            EXPECT_FALSE(rows[1].contains("proposal"));
        }
    }
}

// Streams that are not whole answers are not recorded as complete ones: only unreadable data
// lines end as an error that says so; an answer cut at the token limit is complete but says why,
// in its event and its row.
TEST(TurnEndings, UnreadableAndCutAnswersAreToldApart) {
    const std::string cut = chunk(Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", "length"}}}}});
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string status;
        std::optional<std::string> finish_reason;  // of TurnCompleted and the row
        std::string reason;                        // of TurnAborted
    };
    const Case cases[] = {
        {"unreadable lines", {"data: {oops\n\n", "data: <html>\n\n", "data: [DONE]\n\n"}, "error", std::nullopt,
         std::string(vendors::kUnreadableStreamMessage)},
        {"cut at the token limit", {content("half an ans"), cut, "data: [DONE]\n\n"}, "complete", "length", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeHttpServer server;
        server.on("POST", "/chat/completions", test::FakeResponse::sse(c.pieces));
        StateFixture f({"fake"}, deepseek_at(server));
        const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "c"}}));
        std::optional<events::TurnCompleted> completed;
        std::optional<events::TurnAborted> aborted;
        f.events_until([&](const HarnessEvent& e) {
            if (const auto* done = std::get_if<events::TurnCompleted>(&e.body())) completed = *done;
            if (const auto* a = std::get_if<events::TurnAborted>(&e.body())) aborted = *a;
            return closing_wire(e);
        });
        ASSERT_TRUE(f.wait_idle());
        EXPECT_EQ(f.state->audit().turn_status(id).value(), c.status);
        if (c.status == "complete") {
            ASSERT_TRUE(completed);
            EXPECT_EQ(completed->finish_reason, c.finish_reason);
        } else {
            ASSERT_TRUE(aborted);
            EXPECT_EQ(aborted->reason, c.reason);
        }
        const Json turns = f.call("velkor.conversation.get", {{"conversation_id", "c"}})["result"];
        ASSERT_EQ(turns.size(), 2u);
        EXPECT_EQ(turns[1]["finish_reason"], c.finish_reason ? Json(*c.finish_reason) : Json(nullptr));
    }
}

// A full disk stands in as a trigger that refuses every terminal write of a turn.
constexpr const char* kDiskFull =
    "CREATE TRIGGER full_disk BEFORE UPDATE OF status ON conversation_turns WHEN NEW.status <> 'streaming' "
    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;";

TEST(TurnEndings, AFailedFinalWriteIsToldAndSettledOnceSpaceIsBack) {
    StateFixture f({"fake"});
    const auto db = f.dir / "audit.db";
    testing::exec_sql(db, kDiskFull);
    util::LogCapture logs;

    // A streaming turn without a task: the abort that cannot end it says so.
    ASSERT_TRUE(f.state->audit().insert_turn("orphan", "o", "assistant", "", "streaming"));
    EXPECT_EQ(f.call("velkor.llm.abort", {{"turn_id", "orphan"}})["error"]["code"], -32603);
    EXPECT_EQ(f.state->audit().turn_status("orphan").value(), "streaming");

    f.fakes["fake"]->script({.events = {text("answer"), testing::done(3, 4)}});
    const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
    // Clients hear a notice that is no ending: nothing final goes out before the end is written.
    std::optional<events::TurnEndDelayed> notice;
    const auto heard = f.events_until([&](const HarnessEvent& e) {
        if (const auto* a = std::get_if<events::TurnEndDelayed>(&e.body())) notice = *a;
        return notice.has_value();
    });
    for (const auto& e : heard) EXPECT_FALSE(final_kind(e)) << events::kind_name(e.kind());
    EXPECT_EQ(notice->turn_id, id);
    EXPECT_EQ(notice->reason.rfind(kEndingFailedReason, 0), 0u) << notice->reason;
    EXPECT_FALSE(logs.find(util::LogLevel::Error, "Failed to record the end of turn " + id).empty());
    ASSERT_TRUE(StateFixture::wait_until([&] { return f.state->ending_trouble(id).has_value(); }));
    // While the end cannot be written, the checkpoint holds the whole answer for a crash.
    const auto saved = f.state->audit().get_turn_checkpoint(id).value();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->partial_text, "answer");
    const Json refused = f.call("velkor.llm.abort", {{"turn_id", id}});
    EXPECT_EQ(refused["error"]["code"], -32603) << refused;
    EXPECT_EQ(f.state->audit().turn_status(id).value(), "streaming");

    testing::exec_sql(db, "DROP TRIGGER full_disk;");
    std::optional<events::TurnCompleted> completed;
    int endings = 0;
    f.events_until([&](const HarnessEvent& e) {
        if (const auto* c = std::get_if<events::TurnCompleted>(&e.body())) completed = *c;
        endings += final_kind(e) ? 1 : 0;
        return closing_wire(e);
    });
    ASSERT_TRUE(completed);
    EXPECT_EQ(endings, 1);
    EXPECT_EQ(completed->content, "answer");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.state->audit().turn_status(id).value(), "complete");
    // The usage is counted with the ending that was written, once, however often it was tried.
    EXPECT_EQ(f.state->audit().usage_today("fake", today_utc())->usage_out, 4);
    EXPECT_EQ(f.call("velkor.llm.abort", {{"turn_id", id}})["result"]["already_terminal"], true);
    EXPECT_EQ(f.call("velkor.llm.abort", {{"turn_id", "orphan"}})["result"]["type"], "ack");
    EXPECT_EQ(f.state->audit().turn_status("orphan").value(), "aborted");
}

// A disk that is really full (every write refused as SQLite's own disk refuses it): the ending
// of a running turn waits, clients hear one notice naming the cause, the abort that asked for
// the ending answers that it could not be written yet, every other -32603 of that time names the
// cause, and once space is back the turn ends once. The ending's retries are logged once for
// the stall and once at its end, whoever met the failure.
TEST(TurnEndings, AFullDiskHoldsTheEndingBackAndNamesItsCause) {
    util::LogCapture logs;
    velkor::testing::register_counting_vfs();
    velkor::testing::TempDir ledger;
    const std::string name = "file:" + (ledger / "audit.db").string() + "?vfs=velkor_count";
    StateFixture f({"fake"}, [&](ServerConfig& c) { c.audit = velkor::testing::open_ledger(name); });
    f.fakes["fake"]->script({.events = {text("answer")}, .hold = true});
    const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
    f.events_until([](const HarnessEvent& e) { return e.kind() == events::HarnessEventKind::TextDelta; });

    struct Full {
        Full() { velkor::testing::set_disk_full(true); }
        ~Full() { velkor::testing::set_disk_full(false); }
    };
    std::optional<Full> full(std::in_place);
    const auto refused_before_abort = velkor::testing::refused_writes();
    const Json refused = f.call("velkor.llm.abort", {{"turn_id", id}});
    ASSERT_EQ(refused["error"]["code"], -32603) << refused;
    // What one try of the ending has the disk refuse (at most: a retry may have begun already);
    // every retry tries the same.
    const auto per_try = velkor::testing::refused_writes() - refused_before_abort;
    ASSERT_GE(per_try, 1u);
    const std::string cause = "database or disk is full";
    EXPECT_NE(refused["error"]["message"].get<std::string>().find(cause), std::string::npos) << refused;
    std::optional<events::TurnEndDelayed> notice;
    const auto heard = f.events_until([&](const HarnessEvent& e) {
        if (const auto* n = std::get_if<events::TurnEndDelayed>(&e.body())) notice = *n;
        return notice.has_value();
    });
    for (const auto& e : heard) EXPECT_FALSE(final_kind(e)) << events::kind_name(e.kind());
    EXPECT_EQ(notice->reason.rfind(kEndingFailedReason, 0), 0u) << notice->reason;
    EXPECT_NE(notice->reason.find(cause), std::string::npos) << notice->reason;
    const Json other = f.call("velkor.llm.send", {{"vendor_id", "fake"}, {"conversation_id", "other"}});
    ASSERT_EQ(other["error"]["code"], -32603) << other;
    EXPECT_NE(other["error"]["message"].get<std::string>().find(cause), std::string::npos) << other;
    EXPECT_EQ(f.state->audit().turn_status(id).value(), "streaming");
    // At least two retries of the ending fail before the disk takes writes again: their lines are
    // the ones that must not show in the log.
    const auto refused_before_retries = velkor::testing::refused_writes();
    const auto retried = [&] { return (velkor::testing::refused_writes() - refused_before_retries) / per_try; };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (retried() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(retried(), 2u);

    full.reset();
    int endings = 0;
    f.events_until([&](const HarnessEvent& e) {
        endings += final_kind(e) ? 1 : 0;
        return closing_wire(e);
    });
    EXPECT_EQ(endings, 1);
    ASSERT_TRUE(f.wait_idle());
    const auto row = f.state->audit().turn_status_and_content(id).value();
    EXPECT_EQ(row, (std::pair<std::string, std::string>{"aborted", "answer"}));
    // Every line logged, whoever wrote it: the stall of the ending (with the checkpoint written
    // at its failure) once at its start and once at its end, and the send refused meanwhile.
    std::vector<std::string> lines;
    for (const auto& r : logs.records())
        lines.push_back((r.level == util::LogLevel::Info ? "I:" : "E:") + r.target + ": " + r.message);
    const std::string full_disk = cause + " (no space left on device)";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "E:velkor_server::coalescer: Failed to upsert checkpoint: Failed to upsert turn_checkpoint: " +
                             full_disk,
                         "E:velkor_server::turn: Failed to record the end of turn " + id +
                             ": Failed to commit finish_turn_if_streaming transaction: " + full_disk,
                         "E:velkor_sqlite: SQLite call failed: " + full_disk + " in: COMMIT",
                         "I:velkor_server::turn: Recorded the end of turn " + id,
                     }));
}

// A usage row that cannot be written holds the ending back with it: the turn ends, charged
// once, when the row can be written again.
TEST(TurnEndings, AnEndingWhoseChargeFailsIsRetriedWithIt) {
    StateFixture f({"fake"});
    const auto db = f.dir / "audit.db";
    testing::exec_sql(db,
                      "CREATE TRIGGER usage_full_i BEFORE INSERT ON vendor_usage BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                      "CREATE TRIGGER usage_full_u BEFORE UPDATE ON vendor_usage BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    f.fakes["fake"]->script({.events = {text("answer"), testing::done(3, 4)}});
    const std::string id = turn_id_of(f.call("velkor.llm.send", {{"vendor_id", "fake"}}));
    ASSERT_TRUE(StateFixture::wait_until([&] { return f.state->ending_trouble(id).has_value(); }));
    EXPECT_EQ(f.state->audit().turn_status(id).value(), "streaming");

    testing::exec_sql(db, "DROP TRIGGER usage_full_i; DROP TRIGGER usage_full_u;");
    f.events_until(closing_wire);
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.state->audit().turn_status(id).value(), "complete");
    EXPECT_EQ(f.state->audit().usage_today("fake", today_utc())->usage_out, 4);
}

}  // namespace
}  // namespace velkor::rpc
