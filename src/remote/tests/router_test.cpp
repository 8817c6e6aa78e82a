#include "remote_fixture.hpp"

#include "util/json.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velkor::remote::testing {
namespace {

const std::string kHandshakeBody = R"({"client_pubkey":"AAAA","nonce":"n","client_id":"c"})";

TEST(Router, AnswersEveryStatusRow) {
    RouterFixture f;
    TestClient c(f.port);

    struct Row {
        std::string method, target, body, content_type;
        int status;
        std::string body_prefix;
    };
    const std::vector<Row> before_generate = {
        {"GET", "/nowhere", "", "", 404, ""},
        {"GET", "/pairing/generate", "", "", 405, ""},
        {"POST", "/okp/ws", "", "", 405, ""},
        {"POST", "/pairing/handshake", kHandshakeBody, "application/json", 400,
         "No pending pairing request active on server. Call /pairing/generate first."},
        {"POST", "/pairing/handshake", kHandshakeBody, "text/plain", 415, ""},
        {"POST", "/pairing/handshake", "{\"client_pubkey\":", "application/json", 400,
         "Failed to parse the request body as JSON: "},
        {"POST", "/pairing/handshake", R"({"client_pubkey":"k"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `nonce`"},
        {"POST", "/pairing/handshake", std::string(kMaxJsonBody + 1, ' '), "application/json", 413, ""},
        {"GET", "/okp/ws", "", "", 400, ""},  // not an upgrade request
        {"GET", "/okp/ws?client_id=a&client_id=b", "", "", 400,
         "Failed to deserialize query string: duplicate field `client_id`"},
    };
    for (const auto& row : before_generate) {
        const auto a = c.http(row.method, row.target, row.body, row.content_type);
        EXPECT_EQ(a.status, row.status) << row.method << " " << row.target << " " << a.body;
        EXPECT_EQ(a.body.rfind(row.body_prefix, 0), 0u) << row.target << ": " << a.body;
        EXPECT_TRUE(a.headers.contains("vary")) << row.target;
    }

    // OPTIONS on any path is answered by the CORS layer.
    const auto preflight = c.http("OPTIONS", "/anything");
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.headers.at("access-control-allow-origin"), "*");
    EXPECT_EQ(preflight.headers.at("access-control-allow-methods"), "*");
    EXPECT_EQ(preflight.headers.at("access-control-allow-headers"), "*");
    EXPECT_EQ(c.http("GET", "/nowhere").headers.at("access-control-allow-origin"), "*");

    // Generate: the QR payload names the port the listener really has, and the answer is not
    // readable by another origin.
    const auto generated = c.generate();
    ASSERT_EQ(generated.status, 200);
    EXPECT_EQ(generated.headers.at("content-type"), "application/json");
    EXPECT_FALSE(generated.headers.contains("access-control-allow-origin"));
    const auto body = util::Json::parse(generated.body);
    EXPECT_EQ(generated.body.find("{\"qr_payload\":"), 0u);
    const auto qr = util::Json::parse(body.at("qr_payload").get<std::string>());
    EXPECT_EQ(qr.at("port").get<int>(), f.port);
    EXPECT_TRUE(body.at("created_at").is_string());

    // Handshake with a wrong nonce, then a good one, then the slot is empty again.
    auto wrong = c.pair("phone", std::string("bm90IHRoZSBub25jZQ=="));
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(wrong->body, "Pairing handshake failed: Nonce mismatch in pairing handshake");
    auto good = c.pair("phone");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->status, 200) << good->body;
    EXPECT_TRUE(good->body.empty());
    EXPECT_EQ(c.http("POST", "/pairing/handshake", kHandshakeBody).status, 400);
}

TEST(Router, GenerateAnswersLoopbackPeersOnly) {
    // The daemon listens on every interface; reach it through a non-loopback address of this
    // machine when there is one.
    std::string outside;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr && outside.empty(); i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            const auto address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
            if (!address.is_loopback()) outside = address.to_string();
        }
        ::freeifaddrs(list);
    }
    if (outside.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    asio::thread_pool pool{1};
    asio::ip::tcp::acceptor acceptor{pool, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0)};
    auto pending = std::make_shared<vault::PendingPairing>();
    RouterOptions options;
    options.port = acceptor.local_endpoint().port();
    options.pending = pending;
    options.operator_credential = vault::SecretBytes(std::string_view("operator"));
    asio::co_spawn(acceptor.get_executor(), serve_http(acceptor, create_router(std::move(options))), asio::detached);
    {
        // Even with the operator's credential.
        TestClient remote(acceptor.local_endpoint().port(), outside);
        remote.set_operator_credential("operator");
        EXPECT_EQ(remote.generate().status, 403);
        EXPECT_FALSE(pending->pending());
    }
    asio::post(acceptor.get_executor(), [&] { acceptor.close(); });
    pool.join();
}

TEST(Router, ForeignOriginIsRefusedOnPairingAndUpgrade) {
    RouterFixture f;
    TestClient c(f.port);
    const std::string evil = "http://evil.example";
    EXPECT_EQ(c.generate(evil).status, 403);
    EXPECT_FALSE(f.pending->pending());
    ASSERT_EQ(c.generate().status, 200);
    EXPECT_EQ(c.http("POST", "/pairing/handshake", kHandshakeBody, "application/json", evil).status, 403);
    EXPECT_TRUE(f.pending->pending());  // a refused request does not count as a failed attempt
    EXPECT_FALSE(c.upgrade("/okp/ws?client_id=x", evil).has_value());
    // The daemon's own origin is served.
    EXPECT_EQ(c.generate("http://127.0.0.1:" + std::to_string(f.port)).status, 200);
    EXPECT_TRUE(c.upgrade("/okp/ws?client_id=x", "http://localhost:" + std::to_string(f.port)).has_value());
}

TEST(Router, LimitsConnectionsPerAddressAndGivesThemBack) {
    RouterFixture f([](RouterOptions& o) {
        o.limiter = okp::rate_limit::GlobalRateLimiterHandle::with_limits(2, 100);
        // Every client is paired, so each session stays open waiting for its capsule.
        o.session.known_client = {};
        o.session.paired_key = [](const std::string&) { return std::optional<vault::SecretBytes>(vault::SecretBytes(32)); };
    });
    {
        TestClient a(f.port), b(f.port), third(f.port);
        ASSERT_TRUE(a.upgrade("/okp/ws?client_id=x").has_value());
        ASSERT_TRUE(b.upgrade("/okp/ws?client_id=y").has_value());
        const auto refused = third.upgrade("/okp/ws?client_id=z");
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message().find("429"), std::string::npos) << refused.error().message();
    }
    ASSERT_TRUE(f.wait_ended(2));
    TestClient again(f.port);
    EXPECT_TRUE(again.upgrade("/okp/ws?client_id=x").has_value());
}

TEST(ConnectionAdmission, CountsPerAddressAndKeepsRoomForLoopbackPeers) {
    ConnectionAdmission admission({.per_address = 2, .total = 4, .loopback_reserve = 1});
    const auto a = asio::ip::make_address("10.0.0.1");
    const auto b = asio::ip::make_address("10.0.0.2");
    const auto c = asio::ip::make_address("10.0.0.3");
    const auto local = asio::ip::make_address("127.0.0.1");
    std::vector<ConnectionAdmission::Ticket> held;
    struct Step {
        asio::ip::address ip;
        bool admitted;
    };
    // Two per address; the fourth place is only for loopback peers.
    const std::vector<Step> steps = {{a, true}, {a, true}, {a, false}, {b, true},
                                     {c, false}, {local, true}, {local, false}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        auto ticket = admission.admit(steps[i].ip);
        EXPECT_EQ(ticket.has_value(), steps[i].admitted);
        if (ticket) held.push_back(std::move(*ticket));
    }
    EXPECT_EQ(admission.total(), 4u);
    EXPECT_EQ(admission.connections_for(a), 2u);
    held.erase(held.begin());  // one of a's connections ends
    EXPECT_EQ(admission.connections_for(a), 1u);
    // Strangers are let in while fewer than total - reserve places are held by anyone: the
    // loopback peer's place counts against them, so the reserve stays free for the next one.
    EXPECT_FALSE(admission.admit(c).has_value());
    held.pop_back();  // the loopback peer leaves
    EXPECT_TRUE(admission.admit(c).has_value());
    held.clear();
    EXPECT_EQ(admission.total(), 0u);
    EXPECT_EQ(admission.connections_for(a), 0u);
}

// A plain TCP connection to the listener from `source` (any 127.0.0.0/8 address is this machine).
int connect_from(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return -1;
    return fd;
}

// Sends a request (for a path without a route unless given) and reads until the connection
// ends: the answer's first line, or "" when the connection ended without one.
std::string answer_first_line(int fd,
                              const std::string& request = "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
}

TEST(Router, PlainConnectionsCountAgainstTheirAddress) {
    RouterFixture f([](RouterOptions& o) {
        o.admission = ConnectionAdmission({.per_address = 4, .total = 100, .loopback_reserve = 8});
    });
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(connect_from("127.0.0.2", f.port));
        ASSERT_GE(idle.back(), 0);
    }
    // The router has counted the four idle connections once it answers a request after them.
    TestClient local(f.port);
    ASSERT_EQ(local.http("GET", "/nowhere").status, 404);
    ASSERT_TRUE(wait_until([&] { return f.router->options().admission.connections_for(
                                            asio::ip::make_address("127.0.0.2")) == 4; }));
    const int fifth = connect_from("127.0.0.2", f.port);
    ASSERT_GE(fifth, 0);
    EXPECT_EQ(answer_first_line(fifth), "");  // closed unanswered
    ::close(fifth);
    // Another address, and the pairing route of this machine, are still served.
    EXPECT_EQ(local.generate().status, 200);
    ::close(idle.front());
    idle.erase(idle.begin());
    ASSERT_TRUE(wait_until([&] { return f.router->options().admission.connections_for(
                                            asio::ip::make_address("127.0.0.2")) == 3; }));
    const int again = connect_from("127.0.0.2", f.port);
    EXPECT_EQ(answer_first_line(again), "HTTP/1.1 404 Not Found");
    ::close(again);
    for (int fd : idle) ::close(fd);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Router, GenerateNeedsTheOperatorsCredential) {
    RouterFixture f;
    const auto file = operator_credential_path();
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string credential = file_text(file);
    ASSERT_FALSE(credential.empty());

    // A loopback address is not enough: anything but the credential is refused, and says why.
    TestClient c(f.port);
    for (const std::string& authorization :
         {std::string(), std::string("Bearer"), "Bearer " + credential + "x", "Bearer " + credential.substr(1),
          "Basic " + credential, "Bearer" + credential, "Bearer\t" + credential}) {
        SCOPED_TRACE(authorization);
        const auto refused = c.http("POST", "/pairing/generate", "", "", "", authorization);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body.rfind("Arming a pairing needs the operator", 0), 0u) << refused.body;
        EXPECT_FALSE(f.pending->pending());
    }

    // Another local user can neither read the credential nor arm a pairing without it.
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const int readable = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (readable >= 0) ::_exit(3);
            const int fd = connect_from("127.0.0.1", f.port);
            if (fd < 0) ::_exit(4);
            const std::string line = answer_first_line(
                fd, "POST /pairing/generate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::_exit(line == "HTTP/1.1 403 Forbidden" ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(f.pending->pending());
    }

    // The operator arms it; the scheme's name is read in any letter case.
    for (const std::string& authorization :
         {"Bearer " + credential, "bearer " + credential, "BEARER " + credential, "bEaReR  " + credential}) {
        SCOPED_TRACE(authorization);
        f.pending->clear();
        EXPECT_EQ(c.http("POST", "/pairing/generate", "", "", "", authorization).status, 200);
        EXPECT_TRUE(f.pending->pending());
    }
}

TEST(Router, WithoutItsCredentialGenerateSaysThatRemotePairingIsUnavailableAndWhy) {
    // The daemon's router, whose data folder lies below a regular file (root can write anywhere
    // else): the credential cannot be written.
    TempFolder below;
    const auto file = below.path() / "a-file";
    std::ofstream(file) << "not a folder";
    RouterFixture f([&](RouterOptions& options) {
        velkor::testing::ScopedEnv data_env("VELKOR_DATA_DIR", (file / "data").string());
        auto daemon = create_router(nullptr, options.port);
        auto pending = options.pending;
        auto session = std::move(options.session);
        options = std::move(daemon->options());
        options.pending = std::move(pending);
        options.session = std::move(session);
    });
    // Whatever the caller sends (the credential file of an earlier start included), it learns that
    // no request can arm a pairing, and the cause.
    TestClient c(f.port);
    for (const std::string& authorization : {std::string(), "Bearer " + file_text(operator_credential_path())}) {
        SCOPED_TRACE(authorization);
        const auto refused = c.http("POST", "/pairing/generate", "", "", "", authorization);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body.rfind("Remote pairing is unavailable: the daemon could not write its pairing "
                                     "credential (Failed to write the pairing credential ",
                                     0),
                  0u)
            << refused.body;
        EXPECT_NE(refused.body.find((file / "data" / "pairing-credential").string() + "\": Not a directory)"),
                  std::string::npos)
            << refused.body;
        EXPECT_EQ(refused.body.find("Authorization"), std::string::npos) << refused.body;
        EXPECT_FALSE(f.pending->pending());
    }
}

TEST(Router, WrongHandshakesFromManyAddressesLeaveTheRightNonceWorking) {
    RouterFixture f;
    TestClient operator_client(f.port);
    const auto generated = operator_client.generate();
    ASSERT_EQ(generated.status, 200);
    const std::string wrong = R"({"client_pubkey":"AAAA","nonce":"wrong","client_id":"phone"})";
    constexpr int kAddresses = 1024;
    for (int i = 0; i < kAddresses; ++i) {
        const std::string source = fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250);
        TestClient stranger(f.port, "127.0.0.1", source);
        ASSERT_EQ(stranger.http("POST", "/pairing/handshake", wrong).status, 401) << source;
    }
    // A wrong nonce from yet another address is answered at once.
    TestClient late(f.port, "127.0.0.1", "127.0.9.1");
    EXPECT_EQ(late.http("POST", "/pairing/handshake", wrong).status, 429);
    // The device holding the payload pairs, from a new address.
    TestClient device(f.port, "127.0.0.1", "127.0.9.2");
    auto paired = device.handshake(generated.body, "phone");
    ASSERT_TRUE(paired.has_value()) << paired.error().message();
    EXPECT_EQ(paired->status, 200) << paired->body;
}

TEST(Router, ARefusedClientIdLeavesTheVaultAsItWas) {
    RouterFixture f;
    TestClient c(f.port);
    auto first = c.pair("phone");
    ASSERT_TRUE(first && first->status == 200);
    const auto vault = f.folder.path() / "vault";
    const std::string index = file_text(vault / "paired-clients.json");
    ASSERT_EQ(index, R"(["phone"])");
    const auto generated = c.generate();
    ASSERT_EQ(generated.status, 200);
    for (const std::size_t size : {300u, 5000u}) {
        SCOPED_TRACE(size);
        auto refused = c.handshake(generated.body, std::string(size, 'x'));
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->body.rfind("Pairing handshake failed: Invalid client id of " + std::to_string(size) + " bytes", 0),
                  0u)
            << refused->body.substr(0, 200);
        EXPECT_EQ(file_text(vault / "paired-clients.json"), index);
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(vault)) files.push_back(entry.path().filename());
        std::ranges::sort(files);
        EXPECT_EQ(files, (std::vector<std::string>{"paired-clients.json", "phone.key"}));
    }
    // The pairing stays armed for the device.
    auto paired = c.handshake(generated.body, "tablet");
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->status, 200) << paired->body;
}

}  // namespace
}  // namespace velkor::remote::testing
