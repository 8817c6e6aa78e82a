// Vendor resolution against a fake router, the token cache, the health probe, the mixer and the
// vault token method.

#include "rpc/vendor_admin.hpp"
#include "rpc/vendor_route.hpp"
#include "test_state.hpp"
#include "fakes/fake_http_server.hpp"
#include "util/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace velkor::rpc {
namespace {

using testing::StateFixture;

// A monotonic clock the test moves by hand.
struct ManualClock {
    // Held through a shared pointer, so the function given to the server configuration and each
    // copy of this struct read the same count, and advance() can be const. It is atomic because
    // pool threads may read it while the test moves it. Time starts at 1000 seconds.
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
    std::function<std::chrono::steady_clock::time_point()> function() const {
        return [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
    }
    void advance(std::int64_t by) const { *seconds += by; }
};

// Builds a state that reads its steady clock from the given one, so cached entries age only when
// the test calls advance().
StateFixture routed_fixture(const ManualClock& clock) {
    return StateFixture({"deepseek", "fake", "rookwell"}, [&](ServerConfig& c) { c.steady_clock = clock.function(); });
}

// Pins the order of choice: a usable row for the vendor beats a stored token, a token gives Vault,
// and with neither the answer is Builtin. A row counts only inside an object's "providers" array,
// with the id in the exact case and "usable" as the boolean true. So "usable":1 without a token
// falls to Builtin, and a false row followed by a true one for the same vendor still gives Routed.
TEST(Route, DecisionTable) {
    const Json usable = Json::parse(R"({"providers":[{"provider":"deepseek","usable":true}]})");
    struct Case {
        std::optional<Json> list;
        bool token;
        RouteSource expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, RouteSource::Vault},
        {std::nullopt, false, RouteSource::Builtin},
        {Json::parse(R"({"providers":{"provider":"deepseek","usable":true}})"), false, RouteSource::Builtin},
        {Json::parse(R"({"providers":"deepseek"})"), true, RouteSource::Vault},
        {Json::parse(R"([{"provider":"deepseek","usable":true}])"), false, RouteSource::Builtin},
        {Json::parse(R"({"providers":[{"provider":"deepseek","usable":false},{"provider":"deepseek","usable":true}]})"), false,
         RouteSource::Routed},
        {Json::parse(R"({"providers":[{"provider":"deepseek","usable":"true"}]})"), false, RouteSource::Builtin},
        {Json::parse(R"({"providers":[{"provider":"deepseek","usable":1}]})"), false, RouteSource::Builtin},
        {Json::parse(R"({"providers":[{"provider":"DeepSeek","usable":true}]})"), false, RouteSource::Builtin},
        {usable, true, RouteSource::Routed},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_route(c.list, "deepseek", c.token), c.expected) << (c.list ? c.list->dump() : "none");
    EXPECT_EQ(routed_default_model("deepseek"), "deepseek-chat");
    for (const char* id : {"DeepSeek", "rookwell", "claude-cli"}) EXPECT_EQ(routed_default_model(id), std::nullopt);
}

TEST(Route, BaseUrlFromTheConnectorRow) {
    StateFixture f;
    // A fresh state answers the local default. A row stored with an empty address gives an empty
    // string instead, so an emptied address is not quietly replaced by the default.
    EXPECT_EQ(rookwell_base_url(*f.state), "http://127.0.0.1:8787");
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "Rookwell", "rookwell", ""));
    EXPECT_EQ(rookwell_base_url(*f.state), "");
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "Rookwell", "rookwell", "http://h:1//"));
    // The trailing slashes come back as stored; they are dropped only when a request target is
    // built, as the provider list test below checks.
    EXPECT_EQ(rookwell_base_url(*f.state), "http://h:1//");
    // Before any state is published, the providers answer the default.
    EXPECT_EQ(router_base_url_provider()(), "http://127.0.0.1:8787");
}

// One cache entry holds the outcome of a fetch, be it a list or a failure. The failure is stored
// at second 1000, still answers at 1029 (age 29), and has expired at 1030 (age 30), when a second
// request goes out.
TEST(Route, ProviderListIsCachedForThirtySecondsSuccessOrFailure) {
    test::FakeHttpServer router;
    // Read by the router's handler while the test changes it, hence atomic.
    std::atomic<int> status{500};
    router.on("GET", "/v1/providers", [&](const test::FakeRequest&) {
        return test::FakeResponse::json(status.load(), R"({"providers":[{"provider":"deepseek","usable":true}]})");
    });
    ManualClock clock;
    StateFixture f = routed_fixture(clock);
    // The two added slashes check that joining the base and the path leaves a single one.
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "R", "rookwell", router.base_url() + "//"));
    EXPECT_EQ(f.run(fetch_router_providers(f.state)), std::nullopt);
    status = 200;
    clock.advance(29);
    EXPECT_EQ(f.run(fetch_router_providers(f.state)), std::nullopt);  // the failure is still cached
    EXPECT_EQ(router.requests().size(), 1u);
    clock.advance(1);
    auto list = f.run(fetch_router_providers(f.state));
    ASSERT_TRUE(list.has_value());
    // The route is decided from the list fetched just above, so the request count must stay at 2.
    EXPECT_EQ(f.run(resolve_vendor(f.state, "deepseek")), RouteSource::Routed);
    ASSERT_EQ(router.requests().size(), 2u);
    EXPECT_EQ(router.requests()[1].target, "/v1/providers");  // no double slash
    // No token was stored for "rookwell", so the header is left out altogether and not sent empty.
    EXPECT_EQ(router.requests()[1].header("Authorization"), std::nullopt);
}

// A fetch yields a value for a 200 answer that parses as JSON, whatever its shape: {} and [] are
// present here, and it is decide_route that finds no usable row in them. A 500 status, a body that
// is not JSON and a late answer give nothing.
TEST(Route, BadAnswersGiveNoList) {
    struct Case {
        const char* name;
        test::FakeResponse response;
        bool present;
    };
    std::vector<Case> cases = {
        {"not json", test::FakeResponse::text(200, "<html>"), false},
        {"server error", test::FakeResponse::json(500, "{}"), false},
        {"empty object", test::FakeResponse::json(200, "{}"), true},
        {"empty array", test::FakeResponse::json(200, "[]"), true},
        {"slow", test::FakeResponse::json(200, "{}"), false},
    };
    // Found with back(), so the slow case must stay last in the table. Its body would be accepted
    // if it came in time; a pause of 4 seconds is longer than the fetch is willing to wait.
    cases.back().response.chunks.front().pause_before = std::chrono::milliseconds(4000);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeHttpServer router;
        router.on("GET", "/v1/providers", c.response);
        // Each case needs its own state: with a shared one, the first case's cached outcome would
        // answer for those after it.
        StateFixture f;
        ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "R", "rookwell", router.base_url()));
        EXPECT_EQ(f.run(fetch_router_providers(f.state)).has_value(), c.present);
    }
}

// The reply says where the token went: the Secret Service, or the owner-only file and its path.
TEST(VaultSet, TheReplySaysWhereTheTokenWent) {
    StateFixture f;
    EXPECT_EQ(f.call("velkor.vault.set", {{"vendor_id", "deepseek"}, {"token", "sk-stored-1"}})["result"],
              Json::parse(R"({"accepted":true,"stored_in":"secret_service"})"));
    // With a file path set, the fake vault reports a file in place of the Secret Service, and the
    // reply gains "path".
    f.vault.stored_file = "/home/op/.local/share/vault/deepseek.token";
    EXPECT_EQ(f.call("velkor.vault.set", {{"vendor_id", "deepseek"}, {"token", "sk-stored-2"}})["result"],
              Json::parse(R"({"accepted":true,"stored_in":"file","path":"/home/op/.local/share/vault/deepseek.token"})"));
}

// The seeded router address and the daemon's port are both 8787 on a new install: a send through
// the router would reach the daemon itself. It is refused before a turn starts, with the cause and
// where to mend it; any other address goes on.
TEST(Route, ASendThroughTheRouterToTheDaemonsOwnPortSaysWhy) {
    const struct {
        const char* address;
        bool refused;
    } cases[] = {
        {"http://127.0.0.1:8787", true},  {"http://localhost:8787/", true}, {"http://[::1]:8787", true},
        {"http://0.0.0.0:8787", true},    {"http://127.0.0.1:8788", false}, {"http://10.1.2.3:8787", false},
        {"http://127.0.0.1", false},
    };
    for (const auto& c : cases) {
        StateFixture f;
        // The address is compared with this port, so it has to be set before the send.
        f.state->set_http_port(8787);
        ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "Rookwell", "rookwell", c.address));
        const Json reply = f.call("velkor.llm.send", {{"vendor_id", "rookwell"}, {"prompt", "hello"}});
        if (!c.refused) {
            EXPECT_TRUE(reply.contains("result")) << c.address << ": " << reply.dump();
            continue;
        }
        ASSERT_TRUE(reply.contains("error")) << c.address;
        // -32603 is JSON-RPC's internal error, not -32602 for bad parameters: the request itself
        // was well formed.
        EXPECT_EQ(reply["error"]["code"], -32603);
        const std::string message = reply["error"]["message"];
        EXPECT_NE(message.find("this VELKOR daemon's own port 8787"), std::string::npos) << message;
        EXPECT_NE(message.find("Rookwell Router Base URL in the CONNECTORS pane"), std::string::npos) << message;
        // A refusal after the turn had been recorded would leave it open here.
        EXPECT_TRUE(f.state->audit().open_turns()->empty()) << c.address;
    }
}

TEST(Route, RouterTokenIsSentAndMasked) {
    test::FakeHttpServer router;
    router.on("GET", "/v1/providers", test::FakeResponse::json(200, "{}"));
    StateFixture f;
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "R", "rookwell", router.base_url()));
    // "tok-1234" is exactly 8 bytes, the shortest length that vault.set accepts.
    EXPECT_EQ(f.call("velkor.vault.set", {{"vendor_id", "rookwell"}, {"token", "tok-1234"}})["result"],
              Json::parse(R"({"accepted":true,"stored_in":"secret_service"})"));
    f.run(fetch_router_providers(f.state));
    ASSERT_EQ(router.requests().size(), 1u);
    EXPECT_EQ(router.requests()[0].header("Authorization"), "Bearer tok-1234");
    // An event quoting the token shows the mask.
    f.state->emit(events::SendRejected{"c", "v", "about tok-1234"});
    // The event was emitted with the token in plain text, so the mask seen below was applied on
    // the way through emit and not by the caller.
    auto events = f.pending_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::SendRejected>(events[0].body()).reason, "about ***MASKED***");
}

// A carriage return and line feed inside a header value would end that header and begin another.
// The fetch must give up before it sends a request, and the log must not show the part of the
// token that precedes the break.
TEST(Route, ATokenThatCannotBeAHeaderIsNeitherSentNorQuoted) {
    test::FakeHttpServer router;
    router.on("GET", "/v1/providers", test::FakeResponse::json(200, "{}"));
    StateFixture f;
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "R", "rookwell", router.base_url()));
    // Written straight into the fake vault, which skips the checks of velkor.vault.set.
    f.vault.tokens["rookwell"] = "secret-part\r\nX-Injected: 1";
    // Must exist before the fetch, or records written during it would be missed.
    util::LogCapture logs;
    EXPECT_EQ(f.run(fetch_router_providers(f.state)), std::nullopt);
    EXPECT_TRUE(router.requests().empty());
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("secret-part"), std::string::npos);
}

// The vault's read counter shows which answers came from the cache. Read 1 fails and is not
// remembered, read 2 finds the deepseek token, and read 3 finds no antigravity token and remembers
// that.
TEST(TokenCache, AbsenceIsRememberedButAVaultErrorIsRetried) {
    StateFixture f;
    f.vault.fail_reads = true;
    EXPECT_EQ(load_vendor_token_masked(*f.state, "deepseek"), std::nullopt);
    f.vault.fail_reads = false;
    f.vault.tokens["deepseek"] = "sk-11111";
    EXPECT_EQ(load_vendor_token_masked(*f.state, "deepseek"), "sk-11111");
    EXPECT_EQ(f.vault.reads, 2);
    EXPECT_EQ(load_vendor_token_masked(*f.state, "deepseek"), "sk-11111");
    // Still 2: the repeated load was answered from the cache.
    EXPECT_EQ(f.vault.reads, 2);
    EXPECT_EQ(f.state->secrets().size(), 1u);
    // A real absence is remembered until vault.set.
    EXPECT_EQ(load_vendor_token_masked(*f.state, "antigravity"), std::nullopt);
    // Put in behind the cache's back, so the remembered absence still wins and no further read is
    // made.
    f.vault.tokens["antigravity"] = "late";
    EXPECT_EQ(load_vendor_token_masked(*f.state, "antigravity"), std::nullopt);
    EXPECT_EQ(f.vault.reads, 3);
    // Storing through the method replaces the remembered absence, so the next load sees the new
    // token.
    f.call("velkor.vault.set", {{"vendor_id", "antigravity"}, {"token", "new-token"}});
    EXPECT_EQ(load_vendor_token_masked(*f.state, "antigravity"), "new-token");
    // A short token stored before the vault refused them is used, but never masked with.
    f.vault.tokens["rookwell"] = "abc";
    EXPECT_EQ(load_vendor_token_masked(*f.state, "rookwell"), "abc");
    // Two secrets are masked, "sk-11111" and "new-token". Masking "abc" as well would blot out
    // those three letters in ordinary text.
    EXPECT_EQ(f.state->secrets().size(), 2u);
}

TEST(VaultSet, RefusalsAndAFailedStoreThatNeverQuotesTheToken) {
    StateFixture f;
    // A missing token, a token that is not a string and a missing vendor_id all get the same
    // message.
    for (const Json& p : {Json{{"vendor_id", "x"}}, Json{{"vendor_id", "x"}, {"token", 5}}, Json{{"token", "t"}}}) {
        EXPECT_EQ(util::dump(f.call("velkor.vault.set", p)["error"]),
                  R"({"code":-32602,"message":"vault.set requires vendor_id and token"})");
    }
    // Too short to be a credential, or only white space: refused, nothing stored or masked.
    for (const std::string refused : {"", "abc", "1234567", "        "}) {
        EXPECT_EQ(util::dump(f.call("velkor.vault.set", {{"vendor_id", "fake"}, {"token", refused}})["error"]),
                  R"({"code":-32602,"message":"token must be at least 8 bytes long and not only white space"})")
            << refused;
    }
    EXPECT_TRUE(f.vault.tokens.empty());
    EXPECT_EQ(f.state->secrets().size(), 0u);
    util::LogCapture logs;
    f.vault.fail_writes = true;
    // A vault whose failure text happens to quote the token: neither reply nor log carries it.
    const std::string token = "keyring locked";
    const Json reply = f.call("velkor.vault.set", {{"vendor_id", "deepseek"}, {"token", token}});
    EXPECT_EQ(reply["error"]["code"], -32603);
    EXPECT_EQ(reply["error"]["message"], "vault store failed: Failed to store vendor token: ***MASKED***");
    auto records = logs.find(util::LogLevel::Error, "Failed to store vendor token: ");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.find(token), std::string::npos);
    // A failed store leaves nothing behind. The mask was needed for this reply and log record
    // only, and the token must not be cached, or later loads would use one the vault does not
    // hold.
    EXPECT_EQ(f.state->secrets().size(), 0u);
    EXPECT_EQ(f.state->token_cache().get("deepseek"), std::nullopt);
}

// Each row's source follows from the router's list, the vault and the probe. "deepseek" is both
// routed and in the vault and reports "routed". "tok" reports "vault" although its probe fails.
// "rookwell" and "slow" have no token and are not authenticated, so they report "none".
TEST(Health, RowsSourcesAndTheFiveSecondLimit) {
    test::FakeHttpServer router;
    router.on("GET", "/v1/providers", test::FakeResponse::json(200, R"({"providers":[{"provider":"deepseek","usable":true},{"provider":"fake","usable":true}]})"));
    StateFixture f({"deepseek", "fake", "rookwell", "slow", "tok"});
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "R", "rookwell", router.base_url()));
    f.vault.tokens["deepseek"] = "d";
    f.vault.tokens["tok"] = "t";
    f.fakes["tok"]->set_health(vendors::HealthResult(std::unexpected(vendors::VendorError::unavailable("down"))));
    f.fakes["rookwell"]->set_health(vendors::HealthStatus{true, false, "1.2", {}});
    // No health result makes this fake's probe hang until it is cancelled or its limit passes.
    f.fakes["slow"]->set_health(std::nullopt);

    // An unknown vendor is refused before the router is asked, which is why no request has arrived
    // yet.
    EXPECT_EQ(util::dump(f.call("velkor.vendor.health", {{"vendor_id", "nope"}})["error"]),
              R"({"code":-32602,"message":"Vendor nope not found"})");
    EXPECT_TRUE(router.requests().empty());

    // The call below blocks until the hung probe's limit passes, so another thread has to fire the
    // timers. It waits for four sleepers first; firing earlier could miss the one that belongs to
    // "slow".
    std::thread firer([&] {
        // The hung probe's limit passes when the test says so.
        f.sleeper.wait_for_sleepers(4);
        f.sleeper.fire();
    });
    // A vendor_id that is not a string is treated as absent, so the reply has a row for each of
    // the five vendors.
    const Json reply = f.call("velkor.vendor.health", {{"vendor_id", 5}});
    // Joined before the first assertion that can return early, because destroying a thread that is
    // still joinable ends the process.
    firer.join();
    ASSERT_TRUE(reply.contains("result")) << reply;
    const Json& rows = reply["result"];
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(util::dump(rows[0]),
              R"({"authenticated":true,"error":null,"reachable":true,"source":"routed","vendor_id":"deepseek","vendor_version":null})");
    EXPECT_EQ(rows[1]["source"], "builtin");  // "fake" is never routed
    EXPECT_EQ(util::dump(rows[2]),
              R"({"authenticated":false,"error":null,"reachable":true,"source":"none","vendor_id":"rookwell","vendor_version":"1.2"})");
    EXPECT_EQ(util::dump(rows[3]),
              R"({"authenticated":false,"error":"network error: health probe timed out after 5s","reachable":false,"source":"none","vendor_id":"slow","vendor_version":null})");
    EXPECT_EQ(rows[4]["source"], "vault");
    EXPECT_EQ(rows[4]["error"], "vendor unavailable: down");
    EXPECT_EQ(f.sleeper.delays().at(0), std::chrono::milliseconds(5000));
    // The provider list is fetched once and serves all five rows.
    EXPECT_EQ(router.requests().size(), 1u);
}

// Cancelling the caller's coroutine has to reach the probe it is waiting on: dispatch ends with an
// exception, not a reply, and the hung probe ends as well.
TEST(Health, ACallerThatGoesAwayStopsTheProbe) {
    StateFixture f({"slow"});
    // An empty address keeps the default router address out of this test.
    ASSERT_TRUE(f.state->audit().connectors_upsert("rookwell", "R", "rookwell", ""));
    f.fakes["slow"]->set_health(std::nullopt);
    // Must outlive the operation bound to its slot.
    asio::cancellation_signal gone;
    JsonRpcRequest request{"2.0", "velkor.vendor.health", Json::object(), 1};
    // The outcome is judged on the pool's thread: whether dispatch ended by an exception.
    std::promise<bool> threw;
    auto outcome = threw.get_future();
    // A cancellation signal is emitted where its operation runs: both go through one strand.
    auto strand = asio::make_strand(f.pool);
    asio::co_spawn(strand, dispatch(f.state, std::move(request)),
                   asio::bind_cancellation_slot(gone.slot(), [&threw](std::exception_ptr e, Json) {
                       threw.set_value(e != nullptr);
                   }));
    // The signal is sent only after the probe has begun; sent earlier, it could end the call
    // before there was a probe to stop.
    ASSERT_TRUE(StateFixture::wait_until([&] { return f.fakes["slow"]->health_probes() == 1; }));
    asio::post(strand, [&] { gone.emit(asio::cancellation_type::terminal); });
    // get() would block for good if dispatch never ended, so readiness is asserted first, with a
    // time limit.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(outcome.get()) << "a reply was built for a caller that went away";
    // Checked apart from the outcome: the caller's wait could end while the probe itself kept
    // running.
    EXPECT_TRUE(StateFixture::wait_until([&] { return f.fakes["slow"]->hung_probes_ended() == 1; }));
}

TEST(Mixer, RowsBudgetsAndSet) {
    StateFixture f({"zeta", "alpha", "fake"});
    const std::string day = today_utc();
    // One million tokens in and half a million out, which the estimate below turns into 0.28.
    ASSERT_TRUE(f.state->audit().usage_accrue("alpha", day, 1'000'000, 500'000));
    Json got = f.call("velkor.mixer.get")["result"];
    ASSERT_EQ(got["vendors"].size(), 3u);
    // Rows are sorted by id: "zeta" was registered first and comes last.
    EXPECT_EQ(got["vendors"][0]["vendor_id"], "alpha");
    EXPECT_EQ(got["vendors"][2]["vendor_id"], "zeta");
    EXPECT_DOUBLE_EQ(got["vendors"][0]["today"]["est_usd"].get<double>(), 0.28);
    EXPECT_EQ(util::dump(got["vendors"][1]["budget"]), R"({"max_tokens_day":null,"muted":false})");
    // A vendor without usage today still has a full row, with zeros.
    EXPECT_EQ(util::dump(got["vendors"][1]["today"]),
              R"({"day_iso":")" + day + R"(","est_usd":0.0,"rejections":0,"sends":0,"usage_in":0,"usage_out":0})");
    EXPECT_TRUE(got["tracks"].is_array());

    struct Step {
        Json params;
        std::string reply_error;  // empty: ack
        std::string budget;       // the stored budget after the step
    };
    // The steps share one state and build on each other, so their order matters. A field left out
    // keeps its value, and so does a "muted" that is not a boolean. 1e3 is refused because JSON
    // holds it as a float, and 18446744073709551615 because it exceeds a signed 64-bit integer. -1
    // is stored as given, and null removes the limit. With no parameters the vendor id is empty,
    // hence the two spaces in the message.
    const std::vector<Step> steps = {
        {{{"vendor_id", "alpha"}, {"muted", true}}, "", R"({"max_tokens_day":null,"muted":true})"},
        {{{"vendor_id", "alpha"}, {"max_tokens_day", 5000}}, "", R"({"max_tokens_day":5000,"muted":true})"},
        {{{"vendor_id", "alpha"}, {"muted", "false"}}, "", R"({"max_tokens_day":5000,"muted":true})"},
        {{{"vendor_id", "alpha"}, {"max_tokens_day", 5.5}}, "max_tokens_day must be an integer or null", ""},
        {{{"vendor_id", "alpha"}, {"max_tokens_day", "5000"}}, "max_tokens_day must be an integer or null", ""},
        {{{"vendor_id", "alpha"}, {"max_tokens_day", 1e3}}, "max_tokens_day must be an integer or null", ""},
        {{{"vendor_id", "alpha"}, {"max_tokens_day", 18446744073709551615ULL}}, "max_tokens_day must be an integer or null", ""},
        {{{"vendor_id", "alpha"}, {"max_tokens_day", -1}, {"muted", false}}, "", R"({"max_tokens_day":-1,"muted":false})"},
        {{{"vendor_id", "alpha"}, {"max_tokens_day", nullptr}}, "", R"({"max_tokens_day":null,"muted":false})"},
        {Json::object(), "Vendor  not found", ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.params.dump());
        // Index 0 is "alpha", the vendor that the steps change. The budget is kept to prove that a
        // refused step alters nothing.
        const Json before = f.call("velkor.mixer.get")["result"]["vendors"][0]["budget"];
        const Json reply = f.call("velkor.mixer.set", s.params);
        auto events = f.pending_events();
        if (!s.reply_error.empty()) {
            EXPECT_EQ(reply["error"]["code"], -32602);
            EXPECT_EQ(reply["error"]["message"], s.reply_error);
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(f.call("velkor.mixer.get")["result"]["vendors"][0]["budget"], before);
            continue;
        }
        EXPECT_EQ(reply["result"], ack());
        EXPECT_EQ(util::dump(f.call("velkor.mixer.get")["result"]["vendors"][0]["budget"]), s.budget);
        ASSERT_EQ(events.size(), 1u);
        const auto& changed = std::get<events::BudgetChanged>(events[0].body());
        EXPECT_EQ(changed.vendor_id, "alpha");
        // The event carries the whole budget and not just the changed field: the second step sends
        // only max_tokens_day, yet its event also has "muted":true from the first.
        EXPECT_EQ(util::dump(changed.budget), s.budget);
    }
}

}  // namespace
}  // namespace velkor::rpc
