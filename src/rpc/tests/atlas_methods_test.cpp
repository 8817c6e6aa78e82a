// The Atlas methods and the live poll, with GitHub stood in for by fake servers on 127.0.0.1
// (plain and TLS with the test certificate authority), and a blackhole peer that accepts and
// never answers.

#include "fakes/fake_http_server.hpp"
#include "methods_support.hpp"
#include "rpc/atlas_methods.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkor::rpc {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using testing::error_of;
using testing::exec_sql;
using testing::MethodsFixture;

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel and then
// hear nothing.
class Blackhole {
public:
    Blackhole() {
        // The descriptor is checked together with the calls below, so one throw covers a failure
        // at any step of the setup.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0, so bind lets the kernel pick a free one; getsockname then
        // writes the chosen port back into addr. The order matters: before bind there is no port
        // to read.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("blackhole listener failed");
        port_ = ntohs(addr.sin_port);
    }
    ~Blackhole() { ::close(fd_); }
    // The destructor closes fd_, so a copy would close the same descriptor a second time.
    Blackhole(const Blackhole&) = delete;
    Blackhole& operator=(const Blackhole&) = delete;
    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A base class instead of members of the test: bases are built in the order they are listed, so
// the servers listen before MethodsFixture is constructed and outlive it on the way down.
struct Servers {
    FakeHttpServer github;
    FakeHttpServer github_tls{FakeHttpServer::Mode::Tls};
    Blackhole blackhole;
};

// Servers must stay ahead of MethodsFixture in this list, because the configuration callback asks
// github for its address.
class AtlasTest : public ::testing::Test, public Servers, public MethodsFixture {
protected:
    AtlasTest()
        : MethodsFixture([this](ServerConfig& config) {
              // The base ends in a slash here, while the TLS test below gives one without.
              // PollOutcomeTable expects the target "/repos/o/ok/actions/runs?per_page=1", so the
              // joining must not double the slash.
              config.outgoing.github_api_base = github.base_url() + "/";
              config.outgoing.http_options.extra_ca_file = FakeHttpServer::ca_file();
              config.outgoing.live_poll_request_timeout = std::chrono::milliseconds(2000);
          }) {
        // Three connectors for the outcome cases: "gh" has a token, "gh-no-token" has none, and
        // "rw" has a token but is of another kind.
        ok("velkor.connectors.upsert", {{"connector_id", "gh"}, {"kind", "github"}});
        ok("velkor.connectors.upsert", {{"connector_id", "gh-no-token"}, {"kind", "github"}});
        ok("velkor.connectors.upsert", {{"connector_id", "rw"}, {"kind", "railway"}});
        // vault.tokens is the vendor place, filled here without going through velkor.vault.set. A
        // token found there under a connector's id has to be picked up by the first poll.
        vault.tokens["gh"] = "tok-1234";
        vault.tokens["rw"] = "rail-secret";
    }

    // The smallest card a poll acts on: an id to report results under, and a bind that names the
    // connector and the repository.
    static Json card(const std::string& id, const std::string& connector, const std::string& repo) {
        return Json{{"id", id}, {"bind", {{"connectorId", connector}, {"repo", repo}}}};
    }
    // Reads the document from the store and not through velkor.atlas.get, which answers a default
    // when the stored text can't be read. The first value() unwraps the read, the second the
    // document, which may be absent.
    Json stored() { return Json::parse(state->audit().atlas_get().value().value()); }
    std::size_t atlas_events() {
        std::size_t n = 0;
        for (auto& k : ledger_kinds()) n += k == "AtlasChanged";
        return n;
    }
};

// Reading leaves the store alone, but a poll writes even when there is nothing to ask: one poll
// over no document stores the default and emits one AtlasChanged.
TEST_F(AtlasTest, WithoutADocumentGetAnswersTheDefaultAndPollStoresIt) {
    EXPECT_EQ(ok("velkor.atlas.get"), Json::parse(R"({"sections":[]})"));
    EXPECT_EQ(ok("velkor.atlas.pollLive"), (Json{{"type", "ack"}, {"results", Json::array()}}));
    EXPECT_EQ(state->audit().atlas_get().value(), R"({"sections":[]})");
    const auto events = ledger();
    ASSERT_EQ(events.size(), 1u);  // the connector upserts emit nothing
    EXPECT_EQ(events[0].second, (Json{{"kind", "AtlasChanged"}, {"atlas", {{"sections", Json::array()}}}}));
}

// Keys are sorted at each level, so "z","a" becomes "a","z" and the inner "b","a" becomes "a","b".
// The array keeps its order, with 1 still ahead of the object.
TEST_F(AtlasTest, UpdateStoresAnObjectCompactAndSorted) {
    ok("velkor.atlas.update", Json::parse(R"({"z":1,"a":{"y":[1,{"b":2,"a":1}]}})"));
    EXPECT_EQ(state->audit().atlas_get().value(), R"({"a":{"y":[1,{"a":1,"b":2}]},"z":1})");
    EXPECT_EQ(atlas_events(), 1u);
}

TEST_F(AtlasTest, AnUpdateThatIsNoBoardLeavesTheBoard) {
    const Json board = {{"sections", Json::array({{{"title", "kept"}}})}};
    ok("velkor.atlas.update", board);
    // The last value is a valid board wrapped in an array: it must be refused like the scalars,
    // not unwrapped.
    for (const Json& params : {Json(nullptr), Json(5), Json("str"), Json::array(), Json::array({board})}) {
        EXPECT_EQ(err("velkor.atlas.update", params), error_of(-32602, "The Atlas document must be a JSON object"))
            << params;
        EXPECT_EQ(ok("velkor.atlas.get"), board) << params;
    }
    // The one event comes from storing the board; the five refused updates add none.
    EXPECT_EQ(atlas_events(), 1u);
}

// Twelve cards, one for each way a poll can go, spread over two sections to show that the results
// follow document order across sections. The indexes used further down depend on this order.
TEST_F(AtlasTest, PollOutcomeTable) {
    // Two runs are scripted, and the first one is what the card gets. Its "id" is there to show
    // that just the status, conclusion and link are taken over.
    github.on("GET", "/repos/o/ok/actions/runs",
              FakeResponse::json(200, R"({"workflow_runs":[{"status":"completed","conclusion":"success",
                                          "html_url":"https://x/1","id":9},{"status":"older"}]})"));
    github.on("GET", "/repos/o/empty/actions/runs", FakeResponse::json(200, R"({"workflow_runs":[]})"));
    github.on("GET", "/repos/o/notjson/actions/runs", FakeResponse::text(200, "<html>"));
    github.on("GET", "/repos/o/noconclusion/actions/runs",
              FakeResponse::json(200, R"({"workflow_runs":[{"status":"queued"}]})"));
    // o/missing is unscripted: the fake answers 404.
    Json doc = {{"sections", Json::array({
                    {{"cards", Json::array({card("ok", "gh", "o/ok"), card("empty", "gh", "o/empty"),
                                            card("notjson", "gh", "o/notjson"),
                                            card("noconc", "gh", "o/noconclusion")})}},
                    {{"cards", Json::array({card("missing", "gh", "o/missing"), card("noconn", "nope", "o/ok"),
                                            card("notoken", "gh-no-token", "o/ok"), card("rail", "rw", "o/ok"),
                                            card("dots", "gh", "o/../x"), card("query", "gh", "o/a?b"),
                                            card("pct", "gh", "o%2Fx/y"), card("deep", "gh", "a/b/c")})}}})}};
    // Gives the "missing" card an earlier live state, so that the check after the poll can tell
    // "left alone" from "never written".
    doc["sections"][1]["cards"][0]["live"] = {{"status", "old"}};
    ok("velkor.atlas.update", doc);

    const Json results = ok("velkor.atlas.pollLive")["results"];
    // The extra keys vary with the outcome: status for an HTTP error, connector_id for a connector
    // or token problem, kind for a wrong kind, repo for a refused name. An empty run list and an
    // HTML body with status 200 both count as ok.
    const Json expected = Json::parse(R"([
      {"card_id":"ok","outcome":"ok"},
      {"card_id":"empty","outcome":"ok"},
      {"card_id":"notjson","outcome":"ok"},
      {"card_id":"noconc","outcome":"ok"},
      {"card_id":"missing","outcome":"http_error","status":404},
      {"card_id":"noconn","connector_id":"nope","outcome":"connector_missing"},
      {"card_id":"notoken","connector_id":"gh-no-token","outcome":"token_missing"},
      {"card_id":"rail","connector_id":"rw","kind":"railway","outcome":"connector_not_github"},
      {"card_id":"dots","outcome":"invalid_repo","repo":"o/../x"},
      {"card_id":"query","outcome":"invalid_repo","repo":"o/a?b"},
      {"card_id":"pct","outcome":"invalid_repo","repo":"o%2Fx/y"},
      {"card_id":"deep","outcome":"invalid_repo","repo":"a/b/c"}])");
    EXPECT_EQ(results, expected);

    // Requests went only to the five plain repositories, each with the token and agent.
    const auto requests = github.requests();
    // The five are ok, empty, notjson, noconclusion and missing. The other seven cards must be
    // settled before a request is made, so neither a token nor an odd path leaves the process for
    // them.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].target, "/repos/o/ok/actions/runs?per_page=1");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1234");
        EXPECT_EQ(r.header("User-Agent"), "VELKOR-Atlas-LiveBind");
    }

    const Json after = stored();
    const Json& first = after["sections"][0]["cards"];
    // The expected time comes from the fixture's clock, so the comparison holds as long as the
    // poll stamps from that clock and it has not moved since.
    const std::string now = util::format_rfc3339(clock.now());
    EXPECT_EQ(first[0]["live"], (Json{{"status", "completed"}, {"conclusion", "success"}, {"html_url", "https://x/1"},
                                      {"checked_at", now}}));
    // No runs and an unreadable body end in the same live state, "no_runs", with no conclusion or
    // link beside it.
    EXPECT_EQ(first[1]["live"], (Json{{"status", "no_runs"}, {"checked_at", now}}));
    EXPECT_EQ(first[2]["live"], (Json{{"status", "no_runs"}, {"checked_at", now}}));
    EXPECT_EQ(first[3]["live"]["conclusion"], nullptr);
    const Json& second = after["sections"][1]["cards"];
    EXPECT_EQ(second[0]["live"], (Json{{"status", "old"}}));  // 404 keeps the earlier state
    // Cards 1 to 3 are noconn, notoken and rail: a connector problem is reported in the results
    // but leaves no trace on the card.
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(second[i].contains("live"));
    // Card 4 is "dots". Unlike a connector problem, a refused repository name is written to the
    // card as an error state.
    EXPECT_EQ(second[4]["live"]["status"], "error");
    // One event for the update and one for the whole poll, however many cards it touched. The
    // poll's event carries the document exactly as stored.
    EXPECT_EQ(atlas_events(), 2u);
    EXPECT_EQ(ledger().back().second["atlas"], after);
    // The token that was loaded is masked from now on.
    EXPECT_EQ(state->secrets().size(), 1u);
}

// "deepseek" is both a vendor's id and this connector's id. The fallback to the vendor place,
// which serves "gh" in the other tests, must not apply here, or a vendor's key would be sent to
// GitHub.
TEST_F(AtlasTest, AConnectorNamedLikeAVendorNeverGetsTheVendorsKey) {
    github.on("GET", "/repos/o/ok/actions/runs", FakeResponse::json(200, R"({"workflow_runs":[]})"));
    ok("velkor.connectors.upsert", {{"connector_id", "deepseek"}, {"kind", "github"}});
    vault.tokens["deepseek"] = "sk-live-deepseek-vendor-key";
    ok("velkor.atlas.update", {{"sections", Json::array({{{"cards", Json::array({card("c", "deepseek", "o/ok")})}}})}});
    EXPECT_EQ(ok("velkor.atlas.pollLive")["results"],
              Json::parse(R"([{"card_id":"c","connector_id":"deepseek","outcome":"token_missing"}])"));
    EXPECT_TRUE(github.requests().empty());

    // The connector's own token, stored under the connector's name, is the one that travels.
    EXPECT_EQ(ok("velkor.vault.set", {{"connector_id", "deepseek"}, {"token", "ghp-connector-token"}})["accepted"], true);
    EXPECT_EQ(ok("velkor.atlas.pollLive")["results"], Json::parse(R"([{"card_id":"c","outcome":"ok"}])"));
    ASSERT_EQ(github.requests().size(), 1u);
    EXPECT_EQ(github.requests()[0].header("Authorization"), "Bearer ghp-connector-token");
    EXPECT_EQ(vault.tokens["deepseek"], "sk-live-deepseek-vendor-key");
    EXPECT_EQ(vault.connector_tokens["deepseek"], "ghp-connector-token");
}

TEST_F(AtlasTest, AConnectorTokenStoredTheOldWayMovesToItsOwnPlace) {
    // Older versions stored a connector's token among the vendor tokens, under its id.
    github.on("GET", "/repos/o/ok/actions/runs", FakeResponse::json(200, R"({"workflow_runs":[]})"));
    ok("velkor.atlas.update", {{"sections", Json::array({{{"cards", Json::array({card("c", "gh", "o/ok")})}}})}});
    EXPECT_EQ(ok("velkor.atlas.pollLive")["results"], Json::parse(R"([{"card_id":"c","outcome":"ok"}])"));
    ASSERT_EQ(github.requests().size(), 1u);
    EXPECT_EQ(github.requests()[0].header("Authorization"), "Bearer tok-1234");
    // The poll has sent the token and also put it in the connector's own place, where later
    // lookups can find it without the vendor place.
    EXPECT_EQ(vault.connector_tokens["gh"], "tok-1234");
}

TEST_F(AtlasTest, AConnectorTokenStoredOrReplacedInEitherPlaceIsSentAtTheNextPoll) {
    github.on("GET", "/repos/o/ok/actions/runs", FakeResponse::json(200, R"({"workflow_runs":[]})"));
    // place doubles as the parameter name passed to velkor.vault.set, so it decides which of the
    // two places the token is stored through.
    struct Store {
        std::string place;  // "connector_id" or "vendor_id"
        std::string token;
    };
    struct Row {
        std::string name;
        std::string connector;
        std::vector<Store> stores;  // each followed by a poll that must send that token
    };
    // Each row has its own connector id, so what one row leaves in the vault can't answer for
    // another. The last row uses "gh" because the fixture gave it a token in the vendor place.
    const std::vector<Row> rows = {
        {"the connector's place", "gh-own", {{"connector_id", "ghp-first"}, {"connector_id", "ghp-second"}}},
        {"the vendor place, by the connector's id", "gh-old", {{"vendor_id", "ghp-first"}, {"vendor_id", "ghp-second"}}},
        {"one place after the other",
         "gh-both",
         {{"connector_id", "ghp-first"}, {"vendor_id", "ghp-second"}, {"connector_id", "ghp-third"}}},
        // A token of the vendor place that a poll already moved, replaced there.
        {"after a move", "gh", {{"vendor_id", "ghp-second"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ok("velkor.connectors.upsert", {{"connector_id", row.connector}, {"kind", "github"}});
        ok("velkor.atlas.update",
           {{"sections", Json::array({{{"cards", Json::array({card("c", row.connector, "o/ok")})}}})}});
        // The server is shared by the rows and keeps its list of requests, so the checks count
        // from here and not from zero.
        const std::size_t before = github.requests().size();
        // The first poll finds no token (or the one an older version stored), and remembers it.
        const Json first = ok("velkor.atlas.pollLive")["results"];
        if (row.connector == "gh") {
            EXPECT_EQ(first, Json::parse(R"([{"card_id":"c","outcome":"ok"}])"));
            ASSERT_EQ(github.requests().size(), before + 1);
            EXPECT_EQ(github.requests().back().header("Authorization"), "Bearer tok-1234");
        } else {
            EXPECT_EQ(first, Json::array({{{"card_id", "c"}, {"connector_id", row.connector}, {"outcome", "token_missing"}}}));
            EXPECT_EQ(github.requests().size(), before);
        }
        // A poll has already run by now, so each new token must replace what was remembered, be it
        // "no token" or an older one. In "gh-both" the latest store wins whichever place it went
        // through.
        for (const auto& store : row.stores) {
            SCOPED_TRACE(store.place + " " + store.token);
            EXPECT_EQ(ok("velkor.vault.set", {{store.place, row.connector}, {"token", store.token}})["accepted"], true);
            const std::size_t sent = github.requests().size();
            EXPECT_EQ(ok("velkor.atlas.pollLive")["results"], Json::parse(R"([{"card_id":"c","outcome":"ok"}])"));
            ASSERT_EQ(github.requests().size(), sent + 1);
            EXPECT_EQ(github.requests().back().header("Authorization"), "Bearer " + store.token);
        }
        // The connector's own place holds the last one, for the next start.
        EXPECT_EQ(vault.connector_tokens[row.connector], row.stores.back().token);
    }
}

// Two cards share the id "d" but name different repositories. Both are asked and both reported,
// yet the live state is matched by id and lands on the first card: "one" is written, then replaced
// by "two".
TEST_F(AtlasTest, DuplicateCardsAndTlsHost) {
    FakeHttpServer& tls = github_tls;
    tls.on("GET", "/repos/o/a/actions/runs", FakeResponse::json(200, R"({"workflow_runs":[{"status":"one"}]})"));
    tls.on("GET", "/repos/o/b/actions/runs", FakeResponse::json(200, R"({"workflow_runs":[{"status":"two"}]})"));
    // A fixture of its own, as the inherited one is already configured for the plain server. The
    // extra CA file is what lets the client accept the fake server's certificate.
    MethodsFixture f([&](ServerConfig& config) {
        config.outgoing.github_api_base = tls.base_url();
        config.outgoing.http_options.extra_ca_file = FakeHttpServer::ca_file();
    });
    f.ok("velkor.connectors.upsert", {{"connector_id", "gh"}, {"kind", "github"}});
    f.vault.tokens["gh"] = "t";
    f.ok("velkor.atlas.update", {{"sections", Json::array({{{"cards", Json::array({card("d", "gh", "o/a"),
                                                                                    card("d", "gh", "o/b")})}}})}});
    const Json results = f.ok("velkor.atlas.pollLive")["results"];
    EXPECT_EQ(results, Json::parse(R"([{"card_id":"d","outcome":"ok"},{"card_id":"d","outcome":"ok"}])"));
    const Json doc = Json::parse(f.state->audit().atlas_get().value().value());
    EXPECT_EQ(doc["sections"][0]["cards"][0]["live"]["status"], "two");
    EXPECT_FALSE(doc["sections"][0]["cards"][1].contains("live"));
}

// The poll must put its results into the document as it stands after the requests, not into the
// copy it read before them; otherwise the new section and the note would be lost.
TEST_F(AtlasTest, AnUpdateDuringTheRequestsSurvivesThePoll) {
    const Json original = {{"sections", Json::array({{{"cards", Json::array({card("c", "gh", "o/slow")})}}})}};
    Json edited = original;
    edited["sections"].push_back({{"title", "added while polling"}});
    edited["sections"][0]["cards"][0]["note"] = "edited";
    // The update happens inside the server's answer, which places it after the poll has read the
    // document and before it stores anything. It also has to finish while the poll is waiting, so
    // the poll can't hold off updates during its requests.
    github.on("GET", "/repos/o/slow/actions/runs", [&](const FakeRequest&) {
        // Runs while the poll waits for this answer.
        EXPECT_TRUE(handle_atlas_update(*state, edited).has_value());
        return FakeResponse::json(200, R"({"workflow_runs":[{"status":"done"}]})");
    });
    ok("velkor.atlas.update", original);
    ok("velkor.atlas.pollLive");
    Json expected = edited;
    // Fields the run lacks are stored as null, not left out, so the comparison needs them spelled
    // out.
    expected["sections"][0]["cards"][0]["live"] = {{"status", "done"}, {"conclusion", nullptr},
                                                   {"html_url", nullptr},
                                                   {"checked_at", util::format_rfc3339(clock.now())}};
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(ledger().back().second["atlas"], expected);
}

TEST_F(AtlasTest, AnUnreadableDocumentIsNeitherPolledNorOverwritten) {
    ok("velkor.atlas.update", {{"sections", Json::array({{{"cards", Json::array({card("c", "gh", "o/ok")})}}})}});
    // Cuts the stored text short behind the methods' back, since an update accepts nothing but a
    // JSON object.
    exec_sql(dir / "audit.db", "UPDATE atlas_state SET json = '{\"sections\":[' WHERE id = 1;");
    // Counted after the update has emitted its event, so an equal count later means the failed
    // poll added none.
    const auto events = ledger().size();
    const Json e = err("velkor.atlas.pollLive");
    EXPECT_EQ(e["code"], -32603);
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("Stored Atlas document is not JSON")) << e;
    EXPECT_EQ(state->audit().atlas_get().value(), R"({"sections":[)");
    EXPECT_EQ(ledger().size(), events);
    EXPECT_TRUE(github.requests().empty());
    // Reading falls back to the default board, whereas the poll reports an error: a poll that did
    // the same would store the default over the damaged text.
    EXPECT_EQ(ok("velkor.atlas.get"), Json::parse(R"({"sections":[]})"));
}

TEST_F(AtlasTest, AFailedWriteIsReportedNotAcknowledged) {
    // The trigger makes SQLite abort any insert into atlas_state, so the write fails while reads
    // still work.
    exec_sql(dir / "audit.db",
             "CREATE TRIGGER no_atlas BEFORE INSERT ON atlas_state BEGIN SELECT RAISE(ABORT, 'full'); END;");
    EXPECT_EQ(err("velkor.atlas.update", Json::object()), error_of(-32603, "Failed to upsert atlas_state"));
    // With no document stored, the poll has the default to write and so meets the same failure.
    EXPECT_EQ(err("velkor.atlas.pollLive"), error_of(-32603, "Failed to upsert atlas_state"));
    // No event may announce a document that was not stored.
    EXPECT_EQ(atlas_events(), 0u);
}

TEST_F(AtlasTest, ASilentPeerEndsAsNetworkErrorWithinTheLimit) {
    // Uses a shorter limit than the inherited fixture, 300 ms in place of 2000, since the peer
    // never answers and the poll has to wait the limit out.
    MethodsFixture f([&](ServerConfig& config) {
        config.outgoing.github_api_base = blackhole.base_url();
        config.outgoing.live_poll_request_timeout = std::chrono::milliseconds(300);
    });
    f.ok("velkor.connectors.upsert", {{"connector_id", "gh"}, {"kind", "github"}});
    f.vault.tokens["gh"] = "t";
    f.ok("velkor.atlas.update", {{"sections", Json::array({{{"cards", Json::array({card("c", "gh", "o/x")})}}})}});
    // The call itself succeeds; the timeout shows up as the outcome of the one card.
    const Json results = f.ok("velkor.atlas.pollLive")["results"];
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["outcome"], "network_error");
    EXPECT_FALSE(results[0]["message"].get<std::string>().empty());
    // The message goes back to the caller, so it must not carry the authorization header of the
    // failed request.
    EXPECT_EQ(results[0]["message"].get<std::string>().find("Bearer"), std::string::npos);
}

TEST(PlainRepo, OnlyOwnerSlashNameIsPlain) {
    // Letters, digits, "-", "_" and single dots inside a name are accepted on either side of the
    // one slash.
    for (const char* ok : {"o/n", "Own-er_1/na.me", "a/b.c"}) EXPECT_TRUE(is_plain_repo(ok)) << ok;
    // The name becomes part of a request path, so whatever could change that path is refused: dot
    // segments, further slashes, "?", "#", "%", blanks and line ends. "o/a..b" shows that two dots
    // are refused even inside a name. The last entry holds a backslash, not a line end.
    for (const char* bad : {"", "o", "/n", "o/", "o/n/x", "o/..", "../n", "o/a..b", "o/.", "o/n?x", "o/n#x",
                            "o/%2e", "o /n", "o/n\n", "o\\n/x"})
        EXPECT_FALSE(is_plain_repo(bad)) << bad;
}

}  // namespace
}  // namespace velkor::rpc
