// The remote session against a keyring that does not answer: a `secret-tool` stand-in first on
// PATH records each run and then blocks on a FIFO until the test lets it go. Client ids that were
// never paired are refused without a run, and the lookups of a paired id, stuck in the keyring,
// hold none of the threads that serve the local socket.

#include "remote_fixture.hpp"

#include "daemon/local_socket.hpp"
#include "vault/secret_service.hpp"
#include "vault/vault.hpp"

#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace velkor::remote::testing {
namespace {

std::size_t line_count(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Lets every blocked stand-in run go (each reads end of input and exits) when the test ends.
struct FifoRelease {
    std::filesystem::path fifo;
    ~FifoRelease() {
        // Opening for writing wakes the readers blocked in open; closing gives them end of input.
        // Runs that start later find no writer: a non-blocking open keeps the test from hanging.
        for (int round = 0; round < 3; ++round) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
};

class AnswerAll final : public daemon::SocketBackend {
public:
    asio::awaitable<util::Json> dispatch(daemon::LocalRequest request) override {
        co_return util::Json{{"jsonrpc", "2.0"}, {"result", "ok"}, {"id", request.id}};
    }
    events::EventBusReceiver subscribe() override { return {}; }
};

// One request line on the local socket; the reply line, or "" when none came within a generous
// safety limit.
std::string ask_local_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return "";
    }
    const std::string line = R"({"jsonrpc":"2.0","method":"velkor.track.list","params":{},"id":1})" "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (got.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1) {
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find('\n'));
}

TEST(RemoteKeyring, SlowKeyringDelaysNeitherRefusalsNorTheLocalSocket) {
    TempFolder folder;
    const auto bin = folder.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto log = folder.path() / "secret-tool.log";
    const auto fifo = folder.path() / "keyring.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream script(bin / "secret-tool");
        script << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec cat '" << fifo.string() << "'\n";
    }
    std::filesystem::permissions(bin / "secret-tool", std::filesystem::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    velkor::testing::ScopedEnv path_env("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    velkor::testing::ScopedEnv vault_env("VELKOR_VAULT_DIR", nullptr);  // the keyring, then files
    velkor::testing::ScopedEnv data_env("XDG_DATA_HOME", (folder.path() / "data").string());
    velkor::testing::ScopedEnv home_env("HOME", (folder.path() / "home").string());
    velkor::testing::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus");
    const FifoRelease release{fifo};
    // Only the FIFO ends a lookup here.
    const auto limit_before = vault::secret_tool_time_limit();
    vault::set_secret_tool_time_limit(std::chrono::minutes(10));

    asio::thread_pool pool{3};
    asio::ip::tcp::acceptor acceptor{pool, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    const std::uint16_t port = acceptor.local_endpoint().port();
    RouterOptions options;
    options.port = port;
    options.pending = std::make_shared<vault::PendingPairing>();
    options.operator_credential = vault::SecretBytes(std::string_view("operator"));
    options.session = session_context(nullptr);
    options.session.dispatch = echo_dispatch;
    std::atomic<int> ended{0};
    options.session.on_end = [&ended] { ++ended; };
    options.session.settings.key_lookup_timeout = std::chrono::minutes(10);
    auto accept_strand = asio::make_strand(pool);
    asio::co_spawn(accept_strand, serve_http(acceptor, create_router(std::move(options))), asio::detached);
    const auto socket_path = folder.path() / "velkor.sock";
    auto listening = asio::co_spawn(pool, daemon::spawn_local_socket_listener(pool.get_executor(), socket_path,
                                                                              std::make_shared<AnswerAll>()),
                                    asio::use_future)
                         .get();
    ASSERT_TRUE(listening.has_value()) << listening.error().display();

    {
        TestClient pairing(port);
        pairing.set_operator_credential("operator");
        auto paired = pairing.pair("phone");  // no Secret Service answers the store: a key file
        ASSERT_TRUE(paired && paired->status == 200);
    }
    // Ids that were never paired: refused at once, the keyring never asked.
    for (int i = 0; i < 16; ++i) {
        TestClient c(port);
        auto reply = c.connect("ghost-" + std::to_string(i));
        ASSERT_TRUE(reply.has_value()) << reply.error().message();
        EXPECT_EQ(*reply, R"({"reason":"No pairing found","retry_allowed":false,"status":"auth_failed"})");
    }
    EXPECT_FALSE(std::filesystem::exists(log));
    ASSERT_TRUE(wait_until([&] { return ended.load() >= 16; }));

    // The paired id: its lookups hang in the keyring.
    constexpr int kStuck = 8;
    std::vector<std::thread> clients;
    std::atomic<int> authenticated{0};
    for (int i = 0; i < kStuck; ++i) {
        clients.emplace_back([&, i] {
            TestClient c(port);
            auto reply = c.connect("phone");
            if (reply && reply->find("\"authenticated\"") != std::string::npos) ++authenticated;
            (void)i;
        });
    }
    ASSERT_TRUE(wait_until([&] { return line_count(log) >= 3; }));  // more lookups than pool threads
    EXPECT_EQ(ask_local_socket(socket_path), R"({"id":1,"jsonrpc":"2.0","result":"ok"})");
    EXPECT_EQ(authenticated.load(), 0);  // still in the keyring when the socket answered

    // Let the keyring go: every lookup then falls back to the key file and authenticates.
    for (int round = 0; authenticated.load() < kStuck && round < 20000; ++round) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(authenticated.load(), kStuck);
    // The pool stops only once every session has seen its client go: a session still waiting on
    // its queue when the pool stops is never resumed, and its frame would be lost.
    EXPECT_TRUE(wait_until([&] { return ended.load() >= 16 + kStuck; }));

    asio::post(accept_strand, [&] { acceptor.close(); });
    pool.stop();
    pool.join();
    vault::set_secret_tool_time_limit(limit_before);
}

TEST(RemoteKeyring, KeyringLookupsEndAtTheTimeLimit) {
    TempFolder folder;
    const auto bin = folder.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "secret-tool");
        script << "#!/bin/sh\nexec sleep 600\n";
    }
    std::filesystem::permissions(bin / "secret-tool", std::filesystem::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    velkor::testing::ScopedEnv path_env("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    velkor::testing::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus");
    const auto before = vault::secret_tool_time_limit();
    vault::set_secret_tool_time_limit(std::chrono::milliseconds(200));
    EXPECT_FALSE(vault::secret_service_read("VELKOR Pairing", "velkor-pairing-phone").has_value());
    vault::set_secret_tool_time_limit(before);
}

}  // namespace
}  // namespace velkor::remote::testing
