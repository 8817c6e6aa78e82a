#include "remote/mdns.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// A child process stopped (SIGTERM) and reaped when the object goes; killed by the kernel when
// the test process dies first (a crash or a time-out must not leave daemons behind).
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::execve(args[0], args.data(), environ);
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// True when /run/avahi-daemon/pid names a live process (a file left by a killed daemon, or one
// naming a zombie, does not count: avahi-daemon starts over it).
bool avahi_daemon_running() {
    std::ifstream file("/run/avahi-daemon/pid");
    pid_t pid = 0;
    if (!(file >> pid) || pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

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
bool eventually(F ready, std::chrono::seconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

TEST(Mdns, AdvertisesThroughAvahiAndFindsTirnSurfaces) {
    const std::string dbus = find_program("dbus-daemon"), avahi = find_program("avahi-daemon"),
                      browse = find_program("avahi-browse"), publish = find_program("avahi-publish");
    if (dbus.empty() || avahi.empty() || browse.empty() || publish.empty())
        GTEST_SKIP() << "dbus-daemon, avahi-daemon, avahi-browse or avahi-publish is not installed";
    if (avahi_daemon_running()) GTEST_SKIP() << "an avahi-daemon already runs on this machine";

    std::string pattern = (fs::temp_directory_path() / "velkor-mdns-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path socket = dir / "system_bus.sock";
    std::ofstream(dir / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=)" << socket.string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
)";
    std::ofstream(dir / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nratelimit-interval-usec=1000000\n"
                                         "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                                         "publish-hinfo=no\npublish-workstation=no\n";
    {
        Child bus({dbus, "--nofork", "--config-file=" + (dir / "bus.conf").string()});
        ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 10s)) << "dbus-daemon did not start";
        velkor::testing::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string());
        Child daemon({avahi, "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", (dir / "avahi.conf").string()});

        std::unique_ptr<MdnsManager> manager;
        eventually([&] {
            if (auto created = MdnsManager::create()) manager = std::move(*created);
            return manager != nullptr;
        });
        // libdbus keeps the first system bus address a process used: run this case in a process of
        // its own (as ctest does) when other cases of the binary ran before it.
        if (!manager) GTEST_SKIP() << "avahi-daemon cannot run in this container (or this process already used another system bus)";

        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> published;
        manager->on_surfaces_changed([&](std::vector<std::string> list) {
            std::lock_guard lock(mutex);
            published = std::move(list);
            changed.notify_all();
        });
        ASSERT_TRUE(manager->register_velkor(47873).has_value());
        ASSERT_TRUE(manager->start_tirn_discovery().has_value());

        // Our service, its TXT record and a real address (never 0.0.0.0).
        std::string line;
        eventually([&] {
            const std::string out = run_output(browse + " -rpt _velkor._tcp 2>/dev/null");
            std::istringstream lines(out);
            for (std::string l; std::getline(lines, l);)
                if (l.rfind("=;", 0) == 0 && l.find("VELKOR-Morvane-Daemon") != std::string::npos) line = l;
            return !line.empty();
        });
        ASSERT_FALSE(line.empty()) << "the service was not found by avahi-browse";
        EXPECT_NE(line.find(";47873;"), std::string::npos) << line;
        EXPECT_NE(line.find("\"platform=linux\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"version=v1\""), std::string::npos) << line;
        EXPECT_EQ(line.find("0.0.0.0"), std::string::npos) << line;

        // A surface published by avahi-publish is found by the browse.
        Child surface({publish, "-s", "TIRN-test-surface", "_tirn._tcp", "4321"});
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return !published.empty(); }));
            ASSERT_FALSE(published.empty());
            EXPECT_NE(published.front().find(":4321"), std::string::npos) << published.front();
        }
        manager.reset();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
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
