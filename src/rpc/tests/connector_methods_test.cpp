// Connector registration, listing and the HTTP probes against fake servers on 127.0.0.1.

#include "fakes/fake_http_server.hpp"
#include "methods_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkor::rpc {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using testing::error_of;
using testing::MethodsFixture;

// Listeners that the connector tests probe. ConnectorsTest names this base before MethodsFixture,
// so the listeners are up before the server state exists and close only after it is destroyed;
// swapping the two bases would let the state outlive the peers it talks to.
struct ProbeServers {
    FakeHttpServer plain;
    FakeHttpServer tls{FakeHttpServer::Mode::Tls};
    // Accepts connections (in the kernel's backlog) and never answers.
    int silent_fd = -1;
    std::string silent_url;
    ProbeServers() {
        silent_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one and parallel test runs do not
        // collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The order matters: getsockname comes last because it overwrites addr with the port that
        // bind was given, which the URL below reads. The listen call alone lets a client finish
        // its TCP connect, since accept is never called; a probe therefore gets stuck waiting for
        // the answer, not while connecting.
        if (silent_fd < 0 || ::bind(silent_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(silent_fd, 16) != 0 || ::getsockname(silent_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent listener failed");
        silent_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~ProbeServers() { ::close(silent_fd); }
};

// Probes that should reach their peer get a generous limit (a TLS handshake on a loaded machine
// under the sanitizers can take longer than a second); only the silent peer's test waits out a
// short one.
class ConnectorsTest : public ::testing::Test, public ProbeServers, public MethodsFixture {
protected:
    // TEST_F builds its fixture without arguments, so plain ConnectorsTest cases run with the 20 s
    // default and a derived fixture passes its own limit.
    explicit ConnectorsTest(std::chrono::milliseconds probe_limit = std::chrono::seconds(20))
        : MethodsFixture([probe_limit](ServerConfig& config) {
              // The TLS server's certificate is signed for tests, so the client has to be given
              // this CA; without it the https probes would end at the handshake and never see the
              // status the tests set.
              config.outgoing.http_options.extra_ca_file = FakeHttpServer::ca_file();
              config.outgoing.connector_probe_timeout = probe_limit;
          }) {}

    // Stores the connector under the fixed id "c", tests it and returns only the health. A later
    // call replaces the row of the earlier one, so one test can go through many kinds and
    // addresses. A test that needs the "error" text has to make the two calls itself.
    std::string probe(const std::string& kind, const std::string& base_url) {
        ok("velkor.connectors.upsert", {{"connector_id", "c"}, {"kind", kind}, {"base_url", base_url}});
        const Json result = ok("velkor.connectors.test", {{"connector_id", "c"}});
        EXPECT_EQ(result["type"], "ack");
        return result["health"];
    }
};

TEST_F(ConnectorsTest, UpsertNeedsIdAndKindAndKeepsHealthOnChange) {
    for (const Json& params : {Json{{"kind", "github"}}, Json{{"connector_id", "x"}}, Json{{"connector_id", "x"}, {"kind", ""}},
                               Json{{"connector_id", ""}, {"kind", "github"}}})
        EXPECT_EQ(err("velkor.connectors.upsert", params), error_of(-32602, "connector_id and kind are required"));
    // The four refused calls, with a missing or an empty field, must not have left a row behind.
    EXPECT_EQ(ok("velkor.connectors.list"), Json::array());

    EXPECT_EQ(ok("velkor.connectors.upsert", {{"connector_id", "x"}, {"kind", "github"}}), (Json{{"type", "ack"}}));
    // Only id and kind were given: the name falls back to the id, the address to an empty string,
    // and there is no checked_ts until a first probe.
    EXPECT_EQ(ok("velkor.connectors.list"), Json::parse(R"([{"base_url":"","connector_id":"x","health":"unchecked",
                                                            "kind":"github","name":"x"}])"));
    ok("velkor.connectors.test", {{"connector_id", "x"}});  // empty base URL: unhealthy
    const Json tested = ok("velkor.connectors.list")[0];
    EXPECT_EQ(tested["health"], "unhealthy");
    ASSERT_TRUE(tested.contains("checked_ts"));

    // An empty name that is given is kept as empty, unlike an absent one, which became the id
    // above. Kind and address change here as well, yet the last health and its time stay until the
    // next probe.
    ok("velkor.connectors.upsert", {{"connector_id", "x"}, {"kind", "railway"}, {"base_url", "http://h/"}, {"name", ""}});
    const Json changed = ok("velkor.connectors.list")[0];
    EXPECT_EQ(changed["kind"], "railway");
    EXPECT_EQ(changed["name"], "");
    EXPECT_EQ(changed["health"], "unhealthy");
    EXPECT_EQ(changed["checked_ts"], tested["checked_ts"]);
}

TEST_F(ConnectorsTest, UnknownConnectorIsRefusedWithoutEvents) {
    // With no parameters the id is empty, hence the two spaces in the message.
    EXPECT_EQ(err("velkor.connectors.test"), error_of(-32602, "Connector  not found"));
    EXPECT_EQ(err("velkor.connectors.test", {{"connector_id", "gone"}}), error_of(-32602, "Connector gone not found"));
    EXPECT_TRUE(ledger().empty());
}

TEST_F(ConnectorsTest, RouterProbeReadsStatusAndService) {
    struct Case {
        FakeResponse response;
        std::string health;
    };
    // The first row is the only one with all three conditions met: a success status, "status"
    // equal to "ok" and "service" equal to "rookwell". Each other row breaks at least one; the
    // last has the right body but a 503.
    const std::vector<Case> cases = {
        {FakeResponse::json(200, R"({"status":"ok","service":"rookwell","version":"1"})"), "healthy"},
        {FakeResponse::json(200, R"({"status":"ok","service":"other"})"), "unhealthy"},
        {FakeResponse::json(200, R"({"status":"ok"})"), "unhealthy"},
        {FakeResponse::text(200, "ok"), "unhealthy"},
        {FakeResponse::text(200, ""), "unhealthy"},
        {FakeResponse::json(503, R"({"status":"ok","service":"rookwell"})"), "unhealthy"},
    };
    for (const auto& c : cases) {
        plain.on("GET", "/health", c.response);
        // The two extra slashes must be dropped before the path is added; the loop below checks
        // that "/health" was requested and not "///health".
        EXPECT_EQ(probe("rookwell", plain.base_url() + "//"), c.health) << c.response.chunks.size();
    }
    for (const auto& r : plain.requests()) {
        EXPECT_EQ(r.target, "/health");
        EXPECT_FALSE(r.header("Authorization"));
    }
}

TEST_F(ConnectorsTest, GithubAndRailwayProbesDecideOnTheStatus) {
    tls.on("GET", "/rate_limit", FakeResponse::json(403, "{}"));
    EXPECT_EQ(probe("github", tls.base_url()), "unhealthy");
    // A 204 without a body is enough, while the 403 above failed with a valid JSON body: the body
    // plays no part.
    tls.on("GET", "/rate_limit", FakeResponse::text(204, ""));
    EXPECT_EQ(probe("github", tls.base_url() + "/"), "healthy");

    // For this kind the base URL is the whole endpoint: nothing is appended and its trailing slash
    // is kept, unlike the other two probes.
    plain.on("POST", "/graphql/", FakeResponse::text(200, "not json at all"));
    EXPECT_EQ(probe("railway", plain.base_url() + "/graphql/"), "healthy");
    const auto requests = plain.requests();
    // The github probes above went to the TLS server, so this one has a single request to show.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/graphql/");
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"query", "{ me { name email } }"}}));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(ConnectorsTest, OtherKindsAndEmptyAddressesAreUnhealthyWithoutARequest) {
    // This route would make a github probe healthy, so the results below come from the kind alone.
    // Kinds are case-sensitive: "GitHub" is not "github".
    plain.on("GET", "/rate_limit", FakeResponse::text(200, ""));
    EXPECT_EQ(probe("GitHub", plain.base_url()), "unhealthy");
    EXPECT_EQ(probe("ftp", plain.base_url()), "unhealthy");
    EXPECT_TRUE(plain.requests().empty());
    for (const char* kind : {"rookwell", "github", "railway"}) EXPECT_EQ(probe(kind, ""), "unhealthy") << kind;
    EXPECT_EQ(probe("github", "file:///etc"), "unhealthy");
}

TEST_F(ConnectorsTest, AnUnhealthyAnswerSaysWhy) {
    tls.on("GET", "/rate_limit", FakeResponse::json(403, "{}"));
    plain.on("GET", "/health", FakeResponse::json(200, R"({"status":"ok","service":"other"})"));
    plain.on("GET", "/rate_limit", FakeResponse::text(200, ""));
    struct Case {
        std::string kind;
        std::string base_url;
        std::string error;  // empty: healthy, and no "error" member
    };
    // Both servers answer /rate_limit, one with 200 and one with 403, so the address in each row
    // selects the outcome.
    const std::vector<Case> cases = {
        {"github", plain.base_url(), ""},
        {"ftp", plain.base_url(), "connector kind \"ftp\" has no probe"},
        {"github", "", "base URL \"\" is not an http or https address"},
        {"github", "file:///etc", "base URL \"file:///etc\" is not an http or https address"},
        {"github", tls.base_url(), "HTTP status 403"},
        {"rookwell", plain.base_url(),
         "the answer is not the router's health (a JSON object with \"status\": \"ok\" and \"service\": "
         "\"rookwell\")"},
    };
    for (const auto& c : cases) {
        ok("velkor.connectors.upsert", {{"connector_id", "c"}, {"kind", c.kind}, {"base_url", c.base_url}});
        const Json result = ok("velkor.connectors.test", {{"connector_id", "c"}});
        EXPECT_EQ(result["health"], c.error.empty() ? "healthy" : "unhealthy") << c.kind << " " << c.base_url;
        if (c.error.empty()) {
            EXPECT_FALSE(result.contains("error")) << result;
        } else {
            // The default turns a missing "error" into a readable mismatch.
            EXPECT_EQ(result.value("error", ""), c.error) << c.kind << " " << c.base_url;
        }
    }
    // A refused connection names the failure as the client saw it.
    ok("velkor.connectors.upsert", {{"connector_id", "c"}, {"kind", "github"}, {"base_url", "http://127.0.0.1:1"}});
    // The wording depends on the HTTP client, so only its presence is checked.
    EXPECT_FALSE(ok("velkor.connectors.test", {{"connector_id", "c"}}).value("error", "").empty());
}

TEST_F(ConnectorsTest, APasswordInTheAddressIsNeitherShownNorSent) {
    plain.on("GET", "/rate_limit", FakeResponse::text(200, ""));
    // Cuts the scheme off, leaving host and port, so that a user and password can be put in front
    // of them.
    const std::string host = plain.base_url().substr(std::string("http://").size());
    ok("velkor.connectors.upsert",
       {{"connector_id", "c"}, {"kind", "github"}, {"base_url", "http://octo:s3cret-pass@" + host + "/"}});
    const Json rows = ok("velkor.connectors.list");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["base_url"], "http://octo:***@" + host + "/");
    // Searches the whole serialized answer, so the password may not turn up in another field
    // either.
    EXPECT_EQ(util::dump(rows).find("s3cret"), std::string::npos);

    // The probe sends no credential, so the address's user and password stay home too.
    EXPECT_EQ(ok("velkor.connectors.test", {{"connector_id", "c"}})["health"], "healthy");
    const auto requests = plain.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Authorization"));
    // The stored row keeps the address as given.
    EXPECT_EQ(state->audit().connectors_list().value().at(0)["base_url"], "http://octo:s3cret-pass@" + host + "/");
}

class ConnectorsShortLimitTest : public ConnectorsTest {
protected:
    ConnectorsShortLimitTest() : ConnectorsTest(std::chrono::milliseconds(500)) {}
};

TEST_F(ConnectorsShortLimitTest, ASilentPeerIsUnhealthyWithinTheProbeLimit) {
    // Each kind waits out the 500 ms by itself, so the loop takes about 1.5 s.
    for (const char* kind : {"rookwell", "github", "railway"}) EXPECT_EQ(probe(kind, silent_url), "unhealthy") << kind;
}

TEST_F(ConnectorsTest, TestRecordsHealthThenTheWireEntry) {
    plain.on("GET", "/rate_limit", FakeResponse::text(200, ""));
    probe("github", plain.base_url());
    const auto events = ledger();
    // The upsert inside probe() adds no event; both come from the test call, health first.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, (Json{{"kind", "ConnectorHealth"}, {"connector_id", "c"}, {"health", "healthy"}}));
    EXPECT_EQ(events[1].first, "WireAppended");
    const Json entry = events[1].second["entry"];
    EXPECT_EQ(entry["method"], "velkor.connectors.test");
    // The wire entry has no connector field of its own; the connector's id goes into vendor_id.
    EXPECT_EQ(entry["vendor_id"], "c");
    EXPECT_EQ(entry["status"], "healthy");
    EXPECT_EQ(entry["turn_id"], nullptr);
    EXPECT_EQ(entry["model"], nullptr);
    EXPECT_GE(entry["ms"].get<std::int64_t>(), 0);
    // An exact match works only while the fixture's clock has not moved since the probe.
    EXPECT_EQ(entry["ts"], util::format_rfc3339(clock.now()));
}

}  // namespace
}  // namespace velkor::rpc
