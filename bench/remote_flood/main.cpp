// remote_flood <port> <socket path> <daemon pid> [--idle N] [--sessions N] [--frame-mib N] [--seconds N]
// remote_flood <port> <socket path> <daemon pid> --unproven N [--answer-kib N] [--turns N]
//
// Floods a running daemon from 127.0.0.2: N idle TCP connections (default 1100), and N sessions
// (default 16) of a client id paired beforehand from 127.0.0.1 (its id travels in clear), each
// authenticating with a capsule only and then sending one frame of --frame-mib MiB (default 60)
// that cannot be opened, reconnecting whenever its connection ends. Throughout (--seconds,
// default 20), every 250 ms, from 127.0.0.1: one request on the local socket and one POST
// /pairing/generate (with the operator's credential) are timed, and the daemon's resident memory is read from /proc.
// Last line: "remote_flood rss_max_mib=<n> local_max_ms=<n> pairing_max_ms=<n> ok=<0|1>", ok when
// the memory stayed under 300 MiB and every probe was answered within 1 s. Exit status 0 when ok.
//
// With --unproven: N sessions (16 per address from 127.0.0.2 on, over 32 client ids paired
// beforehand, so 8 of each id) authenticate with a capsule only and then never read, while the
// operator runs --turns turns (default 2) on the sandbox vendor whose answer is --answer-kib KiB
// (default 1024), sent and followed on the local socket. Throughout, the local socket's round
// trip is timed back to back and the daemon's resident memory is read every few milliseconds.
// Last line: "remote_flood unproven=<n> rss_before_mib=<n> rss_peak_mib=<n> rss_growth_mib=<n>
// local_max_ms=<n> ok=<0|1>", ok when the growth stayed within 300 MiB and every round trip
// within 50 ms.
#include "../support/line_client.hpp"
#include "okp/frame.hpp"
#include "remote/operator_credential.hpp"
#include "remote/test_client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace velkor;

[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "remote_flood: {}\n", message);
    std::exit(2);
}

// A figure of /proc/<pid>/status in MiB ("VmRSS:", "VmHWM:").
double status_mib(long pid, std::string_view key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    return -1;
}

int idle_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Milliseconds until the local socket answered one request; a large number when it did not
// within 10 s.
double local_socket_ms(const std::string& path) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string line = R"({"jsonrpc":"2.0","method":"velkor.track.list","params":{},"id":1})" "\n";
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::string got;
        pollfd p{fd, POLLIN, 0};
        while (got.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        answered = got.find('\n') != std::string::npos;
    }
    ::close(fd);
    return answered ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : 1e9;
}

int run_unproven(std::uint16_t port, const std::string& socket_path, long pid, const std::string& credential,
                 int sessions, int answer_kib, int turns) {
    constexpr int kIds = 32;
    constexpr int kPerAddress = 16;
    for (int i = 0; i < kIds; ++i) {
        remote::TestClient pairing(port);
        pairing.set_operator_credential(credential);
        auto paired = pairing.pair(fmt::format("device-{}", i));
        if (!paired || paired->status != 200) die("pairing failed");
    }
    const double rss_before = status_mib(pid, "VmRSS:");
    std::vector<std::unique_ptr<remote::TestClient>> held;
    for (int s = 0; s < sessions; ++s) {
        auto& c = *held.emplace_back(std::make_unique<remote::TestClient>(
            port, "127.0.0.1", fmt::format("127.0.0.{}", 2 + s / kPerAddress)));
        c.set_paired_key(std::vector<std::uint8_t>(32, 0x42));  // a capsule needs no key
        auto reply = c.connect(fmt::format("device-{}", s % kIds));
        if (!reply || reply->find("authenticated") == std::string::npos) die(fmt::format("session {} refused", s));
    }
    fmt::print("{} unproven sessions open, rss {:.0f} MiB (before them {:.0f} MiB)\n", sessions,
               status_mib(pid, "VmRSS:"), rss_before);

    std::atomic<bool> stop{false};
    double local_max = 0;
    double rss_peak = rss_before;
    long probes = 0;
    const auto flood_start = Clock::now();
    std::thread prober([&] {
        while (!stop.load()) {
            const auto probe_start = Clock::now();
            const double ms = local_socket_ms(socket_path);
            if (ms > 20)
                fmt::print("slow local round trip: {:.1f} ms, begun at +{:.0f} ms\n", ms,
                           std::chrono::duration<double, std::milli>(probe_start - flood_start).count());
            local_max = std::max(local_max, ms);
            rss_peak = std::max(rss_peak, status_mib(pid, "VmRSS:"));
            ++probes;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    bench::LineClient follower(socket_path);
    bench::LineClient sender(socket_path);
    if (!follower.connected() || !sender.connected()) die("local connect failed");
    const auto line_of = [](bench::LineClient& c) {
        auto got = c.line();
        if (!got) die("local socket closed");
        return std::move(*got);
    };
    if (!follower.send(R"({"jsonrpc":"2.0","method":"velkor.bus.subscribe","params":{},"id":1})" "\n")) die("local send failed");
    (void)line_of(follower);
    const std::string prompt(static_cast<std::size_t>(answer_kib) * 1024, 'a');
    for (int t = 0; t < turns; ++t) {
        const auto start = Clock::now();
        const bool sent = sender.send(fmt::format(R"({{"jsonrpc":"2.0","method":"velkor.llm.send","params":{{"vendor_id":"fake",)"
                                R"("conversation_id":"flood-{}","prompt":"{}"}},"id":{}}})" "\n",
                                t, prompt, t + 2));
        if (!sent) die("local send failed");
        const std::string ack = line_of(sender);
        if (ack.find("\"result\"") == std::string::npos) die("send refused: " + ack.substr(0, 300));
        while (line_of(follower).find("\"kind\":\"TurnCompleted\"") == std::string::npos) {
        }
        fmt::print("turn {} sent at +{:.0f} ms, done in {:.0f} ms\n", t + 1,
                   std::chrono::duration<double, std::milli>(start - flood_start).count(),
                   std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::fflush(stdout);
    }
    // What the sessions still hold settles within a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop.store(true);
    prober.join();
    rss_peak = std::max(rss_peak, status_mib(pid, "VmRSS:"));
    const double growth = rss_peak - rss_before;
    const bool ok = growth <= 300 && local_max <= 50;
    fmt::print("{} local-socket round trips, peak resident {:.0f} MiB (VmHWM {:.0f} MiB)\n", probes, rss_peak,
               status_mib(pid, "VmHWM:"));
    fmt::print("remote_flood unproven={} rss_before_mib={:.0f} rss_peak_mib={:.0f} rss_growth_mib={:.0f} "
               "local_max_ms={:.1f} ok={}\n",
               sessions, rss_before, rss_peak, growth, local_max, ok ? 1 : 0);
    return ok ? 0 : 1;
}

double pairing_ms(std::uint16_t port, const std::string& credential) {
    const auto start = Clock::now();
    remote::TestClient c(port);
    c.set_operator_credential(credential);
    const auto answer = c.generate();
    return answer.status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) die("usage: remote_flood <port> <socket path> <daemon pid> [--idle N] [--sessions N] [--frame-mib N] [--seconds N]");
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string socket_path = argv[2];
    const long pid = std::atol(argv[3]);
    int idle = 1100, sessions = 16, frame_mib = 60, seconds = 20, unproven = 0, answer_kib = 1024, turns = 2;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (flag == "--idle") idle = value;
        else if (flag == "--sessions") sessions = value;
        else if (flag == "--frame-mib") frame_mib = value;
        else if (flag == "--seconds") seconds = value;
        else if (flag == "--unproven") unproven = value;
        else if (flag == "--answer-kib") answer_kib = value;
        else if (flag == "--turns") turns = value;
        else die("unknown option " + flag);
    }
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }

    // The operator's credential lies beside the socket, in the daemon's data folder.
    const auto credential = remote::read_operator_credential(std::filesystem::path(socket_path).parent_path() /
                                                             std::string(remote::kOperatorCredentialFile));
    if (!credential) die(credential.error().message());
    const std::string operator_credential(credential->view());
    if (unproven > 0) return run_unproven(port, socket_path, pid, operator_credential, unproven, answer_kib, turns);
    {
        remote::TestClient pairing(port);
        pairing.set_operator_credential(operator_credential);
        auto paired = pairing.pair("flood");
        if (!paired || paired->status != 200) die("pairing failed");
    }
    const double rss_start = status_mib(pid, "VmRSS:");

    okp::framing::FrameHeader header;
    header.channel_id = 5;
    header.sequence = 0;
    const auto frame = okp::framing::OkpFrame::make(
                           header, std::vector<std::uint8_t>(static_cast<std::size_t>(frame_mib) << 20, 0x5a))
                           .encode();
    std::atomic<bool> stop{false};
    std::atomic<long> frames_sent{0};
    std::vector<std::thread> flooders;
    for (int s = 0; s < sessions; ++s) {
        flooders.emplace_back([&] {
            while (!stop.load()) {
                remote::TestClient c(port, "127.0.0.1", "127.0.0.2");
                auto reply = c.connect("flood");
                if (reply && reply->find("authenticated") != std::string::npos) {
                    (void)c.send_raw(frame);
                    ++frames_sent;
                    (void)c.read_message();  // until the daemon ends the connection
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }

    // The idle connections come once every session has sent a frame: the address's places are
    // then shared between both kinds (opened first, the idle ones would hold them all).
    const auto sessions_deadline = Clock::now() + std::chrono::seconds(30);
    while (frames_sent.load() < sessions && Clock::now() < sessions_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<int> idle_fds;
    for (int i = 0; i < idle; ++i)
        if (const int fd = idle_connection(port); fd >= 0) idle_fds.push_back(fd);

    double rss_max = rss_start, local_max = 0, pairing_max = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const double local = local_socket_ms(socket_path);
        const double pair = pairing_ms(port, operator_credential);
        const double rss = status_mib(pid, "VmRSS:");
        rss_max = std::max(rss_max, rss);
        local_max = std::max(local_max, local);
        pairing_max = std::max(pairing_max, pair);
        fmt::print("rss={:.0f} MiB local={:.1f} ms pairing={:.1f} ms frames={}\n", rss, local, pair, frames_sent.load());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop.store(true);
    for (int fd : idle_fds) ::close(fd);
    for (auto& t : flooders) t.join();
    const bool ok = rss_max < 300 && local_max < 1000 && pairing_max < 1000;
    fmt::print("idle connections opened: {}, large frames sent: {}, rss at start: {:.0f} MiB\n", idle_fds.size(),
               frames_sent.load(), rss_start);
    fmt::print("remote_flood rss_max_mib={:.0f} local_max_ms={:.0f} pairing_max_ms={:.0f} ok={}\n", rss_max, local_max,
               pairing_max, ok ? 1 : 0);
    return ok ? 0 : 1;
}
