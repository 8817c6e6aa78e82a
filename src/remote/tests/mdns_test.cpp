#include "remote/mdns.hpp"

#include "support/scoped_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace velkor::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// In a forked child, before exec: network and mount namespaces of its own, with the loopback
// interface up and an empty /run. Only system calls here (the parent has threads).
bool isolate_network_and_run() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

// A child process stopped (SIGTERM) and reaped when the object goes; killed by the kernel when
// the test process dies first (a crash or a time-out must not leave daemons behind).
class Child {
public:
    enum class Network { Shared, Own };
    explicit Child(std::vector<std::string> argv, Network network = Network::Shared) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (network == Network::Own && !isolate_network_and_run()) ::_exit(126);
            ::execve(args[0], args.data(), environ);
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Reaps the child when it has ended: false then.
    [[nodiscard]] bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    [[nodiscard]] int exit_status() const { return exit_status_; }

private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Polls `ready` until it holds or the bound passes (waiting for outside daemons to come up).
template <typename F>
bool eventually(F ready, std::chrono::seconds bound = 30s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

// One resolved service as avahi-browse's parsable output gives it.
struct Browsed {
    std::string name, address, txt;
    int port = 0;
};

// avahi-browse writes a label's special characters as \\DDD (decimal) or \\c.
std::string unescape_label(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3)))));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out.push_back(text[++i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The mDNS world of one test process: a D-Bus system bus of its own on a socket in a temporary
// folder (no other process finds it), and an avahi-daemon on that bus that the test starts,
// stops and starts again. The daemon runs in network and mount namespaces of its own, so its
// multicast stays on a private loopback interface and its pid file and socket on a private /run:
// it neither meets nor disturbs an mDNS responder already running on the machine. libdbus keeps
// the first system bus address a process uses, so the bus address is the same for every case of
// the process.
class MdnsWithAvahi : public ::testing::Test {
protected:
    // Starts the bus on its socket (again, after stop_bus); true once the socket is there.
    static bool start_bus() {
        const fs::path socket = *dir_ / "system_bus.sock";
        std::error_code ec;
        fs::remove(socket, ec);
        bus_ = new Child({dbus_, "--nofork", "--config-file=" + (*dir_ / "bus.conf").string()});
        return eventually([&] { return fs::exists(socket); }, 10s);
    }
    static void stop_bus() {
        delete bus_;
        bus_ = nullptr;
    }

    static void SetUpTestSuite() {
        dbus_ = find_program("dbus-daemon");
        avahi_ = find_program("avahi-daemon");
        browse_ = find_program("avahi-browse");
        publish_ = find_program("avahi-publish");
        if (dbus_.empty() || avahi_.empty() || browse_.empty() || publish_.empty()) return;
        // One folder (so one bus address) per process, however often the suite is set up.
        const fs::path dir = fs::temp_directory_path() / fmt::format("velkor-mdns-{}", ::getpid());
        std::error_code ec;
        fs::remove_all(dir, ec);  // left by an earlier process with this id
        if (!fs::create_directory(dir, ec)) return;
        fs::permissions(dir, fs::perms::owner_all, ec);
        dir_ = new fs::path(dir);
        const fs::path socket = *dir_ / "system_bus.sock";
        std::ofstream(*dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=)" << socket.string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
)";
        std::ofstream(*dir_ / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nratelimit-interval-usec=1000000\n"
                                               "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                                               "publish-hinfo=no\npublish-workstation=no\n";
        address_ = new velkor::testing::ScopedEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string());
        start_bus();
    }

    static void TearDownTestSuite() {
        stop_bus();
        delete address_;
        address_ = nullptr;
        if (dir_ != nullptr) {
            std::error_code ec;
            fs::remove_all(*dir_, ec);
            delete dir_;
            dir_ = nullptr;
        }
    }

    void SetUp() override {
        if (avahi_.empty() || dbus_.empty() || browse_.empty() || publish_.empty())
            GTEST_SKIP() << "dbus-daemon, avahi-daemon, avahi-browse or avahi-publish is not installed";
        ASSERT_NE(bus_, nullptr) << "no temporary folder for the bus";
        ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start";
        ASSERT_TRUE(fs::exists(*dir_ / "system_bus.sock")) << "dbus-daemon did not start";
        // libdbus keeps the first system bus address a process uses: when another case of this
        // process used another one, no client here reaches this bus (ctest runs each case alone).
        if (!MdnsManager::create().has_value())
            GTEST_SKIP() << "this process already used another system bus; run this case in a process of its own";
    }

    void TearDown() override {
        daemon_.reset();
        if (bus_ == nullptr || !bus_->running()) start_bus();  // for the next case
    }

    // Starts avahi-daemon (stopping the one running first); true once it answers on the bus.
    bool start_daemon() {
        daemon_.reset();
        daemon_.emplace(std::vector<std::string>{avahi_, "--no-drop-root", "--no-chroot", "--no-rlimits", "-f",
                                                 (*dir_ / "avahi.conf").string()},
                        Child::Network::Own);
        return eventually([&] {
            if (!daemon_->running()) return true;  // reported below
            return run_output(browse_ + " -pt _velkor._tcp 2>&1").find("Daemon not running") == std::string::npos;
        }) && daemon_->running();
    }
    [[nodiscard]] int daemon_exit_status() const { return daemon_ ? daemon_->exit_status() : -1; }
    void stop_daemon() { daemon_.reset(); }

    // The services of `type` as avahi-browse resolves them now.
    static std::vector<Browsed> browse(const std::string& type) {
        std::vector<Browsed> found;
        std::istringstream lines(run_output(browse_ + " -rpt " + type + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("=;", 0) != 0) continue;
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string f; std::getline(parts, f, ';');) fields.push_back(f);
            if (fields.size() < 9) continue;  // an empty TXT record leaves the last field out
            found.push_back({unescape_label(fields[3]), fields[7], fields.size() > 9 ? fields[9] : std::string(),
                             std::atoi(fields[8].c_str())});
        }
        return found;
    }

    // Waits for a resolved service of `type` on `port`.
    static std::optional<Browsed> wait_for_service(const std::string& type, int port) {
        std::optional<Browsed> hit;
        eventually([&] {
            for (auto& service : browse(type))
                if (service.port == port) hit = service;
            return hit.has_value();
        });
        return hit;
    }

    static Child publish(const std::string& name, const std::string& type, int port) {
        return Child({publish_, "-s", name, type, std::to_string(port)});
    }

    static inline std::string dbus_, avahi_, browse_, publish_;
    static inline fs::path* dir_ = nullptr;
    static inline velkor::testing::ScopedEnv* address_ = nullptr;
    static inline Child* bus_ = nullptr;
    std::optional<Child> daemon_;
};

// The surface lists a manager publishes, for waiting on them.
class SurfaceWatch {
public:
    explicit SurfaceWatch(MdnsManager& manager) {
        manager.on_surfaces_changed([this](std::vector<std::string> list) {
            std::lock_guard lock(mutex_);
            latest_ = std::move(list);
            changed_.notify_all();
        });
    }
    // True once a published list holds an address text ending in `suffix`.
    bool wait_for(const std::string& suffix) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] {
            for (const auto& address : latest_)
                if (address.size() >= suffix.size() && address.ends_with(suffix)) return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> latest_;
};

// The manager is made before any avahi-daemon runs and waits for one; the daemon then stops and
// a new one starts: each time the service is advertised again and the browse finds surfaces.
TEST_F(MdnsWithAvahi, AdvertisesAndBrowsesThroughAvahiDaemonRestarts) {
    auto created = MdnsManager::create();
    ASSERT_TRUE(created.has_value()) << created.error().message();
    std::unique_ptr<MdnsManager> manager = std::move(*created);
    SurfaceWatch surfaces(*manager);
    ASSERT_TRUE(manager->register_velkor(47873).has_value());
    ASSERT_TRUE(manager->start_tirn_discovery().has_value());

    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(fmt::format("avahi-daemon start {}", run + 1));
        ASSERT_TRUE(start_daemon()) << "avahi-daemon ended with status " << daemon_exit_status()
                                    << " (126: no network namespace of its own)";

        // Our service, its TXT record and a real address (never 0.0.0.0).
        const auto ours = wait_for_service("_velkor._tcp", 47873);
        ASSERT_TRUE(ours.has_value()) << "the service was not advertised";
        EXPECT_EQ(ours->name, "VELKOR-Morvane-Daemon");
        EXPECT_NE(ours->txt.find("\"platform=linux\""), std::string::npos) << ours->txt;
        EXPECT_NE(ours->txt.find("\"version=v1\""), std::string::npos) << ours->txt;
        EXPECT_NE(ours->address, "0.0.0.0");

        // A surface published now is found by the browse.
        const int port = 4321 + run;
        Child surface = publish(fmt::format("TIRN-surface-{}", run), "_tirn._tcp", port);
        EXPECT_TRUE(surfaces.wait_for(fmt::format(":{}", port))) << "the surface on port " << port << " was not found";
        stop_daemon();
    }
    manager.reset();
}

// The system bus itself goes away and comes back (with a new avahi-daemon): the manager makes its
// client again once the bus answers, and the service is advertised again.
TEST_F(MdnsWithAvahi, AdvertisesAgainAfterTheSystemBusRestarts) {
    ASSERT_TRUE(start_daemon()) << "avahi-daemon ended with status " << daemon_exit_status();
    auto created = MdnsManager::create();
    ASSERT_TRUE(created.has_value()) << created.error().message();
    std::unique_ptr<MdnsManager> manager = std::move(*created);
    ASSERT_TRUE(manager->register_velkor(47873).has_value());
    ASSERT_TRUE(wait_for_service("_velkor._tcp", 47873).has_value()) << "the service was not advertised";

    stop_daemon();
    stop_bus();
    ASSERT_TRUE(start_bus()) << "dbus-daemon did not start again";
    ASSERT_TRUE(start_daemon()) << "avahi-daemon ended with status " << daemon_exit_status();
    const auto again = wait_for_service("_velkor._tcp", 47873);
    ASSERT_TRUE(again.has_value()) << "the service was not advertised after the bus came back";
    EXPECT_EQ(again->name, "VELKOR-Morvane-Daemon");
    manager.reset();
}

// The instance name is already taken on the network: the service is advertised under Avahi's
// alternative name, and the other service keeps its own.
TEST_F(MdnsWithAvahi, TakesTheAlternativeNameWhenTheInstanceNameIsTaken) {
    ASSERT_TRUE(start_daemon()) << "avahi-daemon ended with status " << daemon_exit_status();
    Child other = publish("VELKOR-Morvane-Daemon", "_velkor._tcp", 47001);
    ASSERT_TRUE(wait_for_service("_velkor._tcp", 47001).has_value()) << "avahi-publish did not advertise";

    auto created = MdnsManager::create();
    ASSERT_TRUE(created.has_value()) << created.error().message();
    std::unique_ptr<MdnsManager> manager = std::move(*created);
    ASSERT_TRUE(manager->register_velkor(47873).has_value());

    const auto ours = wait_for_service("_velkor._tcp", 47873);
    ASSERT_TRUE(ours.has_value()) << "the service was not advertised";
    EXPECT_EQ(ours->name, "VELKOR-Morvane-Daemon #2");
    const auto theirs = wait_for_service("_velkor._tcp", 47001);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->name, "VELKOR-Morvane-Daemon");
    manager.reset();
}

TEST(Mdns, WithoutAnAvahiDaemonCreationFailsAndTheDisabledManagerGoesOn) {
    velkor::testing::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-system-bus");
    auto created = MdnsManager::create();
    ASSERT_FALSE(created.has_value());
    EXPECT_NE(created.error().message().find("Failed to create the mDNS responder"), std::string::npos);
    auto disabled = MdnsManager::disabled();
    EXPECT_TRUE(disabled->register_velkor(8787).has_value());
    EXPECT_TRUE(disabled->start_tirn_discovery().has_value());
    EXPECT_TRUE(disabled->surfaces().empty());
}

TEST(Mdns, SurfaceMapLogsAndPublishesOnlyChanges) {
    auto manager = MdnsManager::disabled();
    std::vector<std::vector<std::string>> lists;
    manager->on_surfaces_changed([&](std::vector<std::string> l) { lists.push_back(std::move(l)); });
    EXPECT_TRUE(manager->surface_resolved("a._tirn._tcp.local.", "10.0.0.1:1"));
    EXPECT_FALSE(manager->surface_resolved("a._tirn._tcp.local.", "10.0.0.2:1"));  // replaced silently
    EXPECT_FALSE(manager->surface_removed("never._tirn._tcp.local."));
    EXPECT_TRUE(manager->surface_resolved("b._tirn._tcp.local.", "10.0.0.2:1"));
    EXPECT_TRUE(manager->surface_removed("a._tirn._tcp.local."));
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[1], (std::vector<std::string>{"10.0.0.2:1", "10.0.0.2:1"}));
    EXPECT_EQ(lists[2], (std::vector<std::string>{"10.0.0.2:1"}));
}

}  // namespace
}  // namespace velkor::remote
