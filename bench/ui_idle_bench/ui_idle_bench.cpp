// The velkor application as its user runs it: one process with the in-process daemon, the
// Operations IDE window with every pane it registers and the terminal's shell. It is started in the
// MIX workspace with a data folder, HOME and XDG folders of its own under /tmp, on a free port.
// Beside it, in the same run, runs the reference: this binary as a child with --bare, a bare Qt
// window holding one QOpenGLWidget. Both idle together; then CPU time (utime + stime of
// /proc/<pid>/stat) is taken over ten seconds and resident memory (VmRSS of /proc/<pid>/status)
// at their end. Then sandbox turns with distinct prompts go over the application's local socket,
// a few in flight (one per conversation), each waited for until its TurnCompleted or TurnAborted
// event comes on a bus subscription, within an overall time bound; the application's resident
// memory is taken again once it has idled after them.
// Between the two, the burst: 100 sandbox turns sent one after another on the conversation the
// console shows ("main"), as fast as the daemon takes them, after 1,000 turns sent the same way that
// the window takes in first (its wire log full, the conversation's window of rows full). The application runs with its trace on
// (VELKOR_UI_TRACE), which names the newest conversation row each time the console paints a new one;
// the burst ends when the console has painted the last turn's ending. burst_cpu_s is the CPU time
// the application spent from the first send to then beyond its core's threads (the process's time
// less that of the threads the core starts, which carry the process's own name; the main thread and
// the interface's named threads stay in); burst_lag_s is the time from the daemon's last ending (its
// TurnCompleted or TurnAborted on the bus) to the console painting it.
// Last, the capped answers: 20 claude-cli turns one after another, whose stand-in tool (first on
// the application's search path) writes 50 MB in short lines, each answer cut at the 4 MiB answer
// bound; capped_rss_growth_mb is the resident memory once the application has idled after the
// last, less the peak while the first ran (goal <= 100).
// Last line: "ui_idle_bench ratio=<ours/bare RSS> idle_rss_mb=... idle_cpu_pct=... rss_growth_mb=...
// burst_cpu_s=... burst_lag_s=... capped_rss_growth_mb=..." (with "turns=<n>" after it when fewer
// turns than asked for were sent within the time bound).
// --settle S idles S seconds instead of five before the idle measurement: the mixer's "health: Ns
// ago" text, which counts seconds for the first minute after the probe made when the pane is shown,
// reads in minutes from about 60 s on.
// --burst N sends N turns in the burst instead of 100 (0: no burst); --burst-history N sends N turns
// instead of 1,000 before it, unmeasured, and waits for the console to show them.
// --capped N sends N capped turns instead of 20 (0: none).
// Usage: ui_idle_bench [--velkor <executable>] [--turns N] [--turn-seconds S] [--settle S] [--burst N]
//                      [--burst-history N] [--capped N]
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QOpenGLWidget>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kIdleSeconds = 10;
constexpr int kSettleSeconds = 5;
constexpr int kInFlight = 4;

// Set by SIGINT or SIGTERM: the run stops where it is and cleans up.
volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

// Sleeps `seconds`; false when a stop was asked for meanwhile.
bool pause(double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!stopRequested && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !stopRequested;
}

// --- The reference ------------------------------------------------------------------------------

// A window of the size the application opens its own at, holding one QOpenGLWidget; says "ready"
// on stdout once the widget has shown its first frame, then idles until it is ended.
int runBare(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* gl = new QOpenGLWidget(&window);
    layout->addWidget(gl);
    QSize size(1440, 860);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size());
    window.resize(size);
    bool said = false;
    QObject::connect(gl, &QOpenGLWidget::frameSwapped, &app, [&said] {
        if (said) return;
        said = true;
        std::printf("ready\n");
        std::fflush(stdout);
    });
    // Without a first frame (no OpenGL here) the window still counts, said after a while.
    QTimer::singleShot(5000, &app, [&said] {
        if (said) return;
        said = true;
        std::printf("ready\n");
        std::fflush(stdout);
    });
    window.show();
    return app.exec();
}

// --- Processes ----------------------------------------------------------------------------------

struct ProcStat {
    double rssMb = -1;
    long long cpuTicks = -1;
};

ProcStat readProc(pid_t pid) {
    ProcStat out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) out.rssMb = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        // After the command's closing parenthesis: state (field 3) ... utime (14), stime (15).
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string v; fields >> v;) f.push_back(v);
        if (f.size() > 12) out.cpuTicks = std::stoll(f[11]) + std::stoll(f[12]);
    }
    return out;
}

// CPU ticks of each thread of `pid` (by thread id), with the thread's name.
struct ThreadTicks {
    std::string name;
    long long ticks = 0;
};

std::map<long, ThreadTicks> readThreads(pid_t pid) {
    std::map<long, ThreadTicks> out;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        std::ifstream statFile(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string v; fields >> v;) f.push_back(v);
        if (f.size() <= 12) continue;
        const long tid = std::strtol(entry.path().filename().c_str(), nullptr, 10);
        out[tid] = ThreadTicks{stat.substr(open + 1, close - open - 1), std::stoll(f[11]) + std::stoll(f[12])};
    }
    return out;
}

// What the burst is measured by: the process's CPU ticks and each of its threads'.
struct CpuSample {
    long long processTicks = 0;
    std::map<long, ThreadTicks> threads;
};

CpuSample sampleCpu(pid_t pid) { return CpuSample{readProc(pid).cpuTicks, readThreads(pid)}; }

// The application's CPU seconds between two samples beyond those of its core: the core's threads
// are those (other than the main one) that carry the process's own name, as every thread the core
// starts does; the interface's threads are the main one and those that Qt or the interface name.
double interfaceSeconds(pid_t pid, const CpuSample& from, const CpuSample& to, const std::string& processName) {
    long long core = 0;
    for (const auto& [tid, t] : to.threads) {
        if (tid == pid || t.name != processName) continue;
        const auto before = from.threads.find(tid);
        core += t.ticks - (before == from.threads.end() ? 0 : before->second.ticks);
    }
    return static_cast<double>(to.processTicks - from.processTicks - core) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string processName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A child in a session of its own, with `env`, its stdout and stderr to `logPath` (or its stdout to
// a pipe whose read end goes to *stdoutPipe).
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logPath,
            int* stdoutPipe = nullptr) {
    int fds[2] = {-1, -1};
    if (stdoutPipe && ::pipe(fds) != 0) return -1;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // The children end with this process, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            ::dup2(log, 2);
            ::dup2(stdoutPipe ? fds[1] : log, 1);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execve(argv[0], argv.data(), envp.data());
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    if (stdoutPipe) {
        ::close(fds[1]);
        if (pid > 0) *stdoutPipe = fds[0];
        else ::close(fds[0]);
    }
    return pid;
}

bool running(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// SIGTERM, up to 15 s for the process to end, then SIGKILL to its whole session's process group.
void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) {
            ::kill(-pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::uint16_t freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(s);
    return port;
}

// --- The local socket -----------------------------------------------------------------------------

// One connection to the application's socket, newline-delimited.
class LineSocket {
public:
    LineSocket() = default;
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;
    ~LineSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connect(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    bool writeLine(std::string line) {
        line += '\n';
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line, or none when none came within `timeoutMs` or the connection ended.
    std::optional<std::string> readLine(int timeoutMs) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || stopRequested) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

QJsonObject parse(const std::string& line) { return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object(); }

std::string request(int id, const char* method, const QJsonObject& params) {
    QJsonObject r{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id}};
    return QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString();
}

// Sends one turn with velkor.llm.send: its turn id; an empty id while the conversation is still
// busy with the turn before (the caller lets it end and sends again); nothing when the send
// failed, as said on standard error.
std::optional<std::string> sendTurn(LineSocket& rpc, int id, const QJsonObject& params) {
    rpc.writeLine(request(id, "velkor.llm.send", params));
    const auto reply = rpc.readLine(30000);
    if (!reply) {
        std::fprintf(stderr, "no reply to velkor.llm.send\n");
        return std::nullopt;
    }
    const QJsonObject r = parse(*reply);
    if (r.contains("error")) {
        if (r.value("error").toObject().value("code").toInt() == -32001) return std::string();
        std::fprintf(stderr, "velkor.llm.send fails: %s\n", reply->c_str());
        return std::nullopt;
    }
    return r.value("result").toObject().value("turn_id").toString().toStdString();
}

// --- The run ------------------------------------------------------------------------------------

struct Options {
    std::string velkor = VELKOR_APP_PATH;
    int turns = 10000;
    int turnSeconds = 300;
    int settleSeconds = kSettleSeconds;
    int burst = 100;
    int burstHistory = 1000;
    int capped = 20;
};

// The application's standard output: its trace lines are kept (when each came, by the turn of the
// row they name), everything else goes to its log.
class AppOutput {
public:
    void start(int fd, const fs::path& logPath) {
        fd_ = fd;
        reader_ = std::thread([this, logPath] { read(logPath); });
    }
    ~AppOutput() {
        if (reader_.joinable()) reader_.join();  // ends when the application does
        if (fd_ >= 0) ::close(fd_);
    }
    // When the console first painted `turn`'s row in a state other than streaming or a proposal.
    std::optional<Clock::time_point> shownEnded(const std::string& turn) const {
        std::lock_guard lock(mutex_);
        const auto it = ended_.find(turn);
        if (it == ended_.end()) return std::nullopt;
        return it->second;
    }

private:
    void read(const fs::path& logPath) {
        std::ofstream log(logPath, std::ios::app);
        std::string buffer;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                line(buffer.substr(0, nl), log);
                buffer.erase(0, nl + 1);
            }
        }
    }
    void line(const std::string& text, std::ofstream& log) {
        static const std::string prefix = "ui-trace conversation-row turn=";
        if (text.rfind(prefix, 0) != 0) {
            log << text << '\n';
            log.flush();
            return;
        }
        const auto space = text.find(" status=", prefix.size());
        if (space == std::string::npos) return;
        const std::string turn = text.substr(prefix.size(), space - prefix.size());
        const std::string status = text.substr(space + 8);
        if (status == "streaming" || status == "tool_use") return;
        std::lock_guard lock(mutex_);
        ended_.try_emplace(turn, Clock::now());
    }

    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point> ended_;
};

struct Run {
    fs::path dir;
    pid_t app = -1;
    pid_t bare = -1;
    int bareOut = -1;
    AppOutput appOutput;
    ~Run() {
        stop(app);
        stop(bare);
        if (bareOut >= 0) ::close(bareOut);
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    void showLog() const {
        std::ifstream log(dir / "velkor.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
        std::fprintf(stderr, "--- application log (last lines)\n");
        for (std::size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "%s\n", lines[i].c_str());
    }
};

// The environment of both children: everything of ours but the folders, which are the run's own.
std::vector<std::string> childEnv(const fs::path& dir) {
    const std::map<std::string, std::string> own{
        {"HOME", (dir / "home").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_DATA_HOME", (dir / "xdg-data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_STATE_HOME", (dir / "state").string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"VELKOR_DATA_DIR", (dir / "data").string()},
        {"VELKOR_DISABLE_MDNS", "1"},
    };
    const std::set<std::string> dropped{"VELKOR_DEBUG_OPS", "VELKOR_TERM_I1_DOGFOOD", "VELKOR_VAULT_DIR"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!own.contains(name) && !dropped.contains(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : own) env.push_back(name + "=" + value);
    if (!std::getenv("LIBGL_ALWAYS_SOFTWARE")) env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    if (!std::getenv("QT_QPA_PLATFORM")) env.push_back("QT_QPA_PLATFORM=xcb");
    // Without a session bus libdbus would launch one for the run and leave it behind.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velkor-bench-no-session-bus");
    return env;
}

struct Idle {
    double rssMb;
    double cpuPct;
};

// Both processes over the same ten seconds.
std::pair<Idle, Idle> measureIdle(pid_t a, pid_t b) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const ProcStat a0 = readProc(a), b0 = readProc(b);
    const auto t0 = Clock::now();
    pause(kIdleSeconds);
    const ProcStat a1 = readProc(a), b1 = readProc(b);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    auto pct = [&](const ProcStat& from, const ProcStat& to) {
        return static_cast<double>(to.cpuTicks - from.cpuTicks) / tick / seconds * 100.0;
    };
    return {Idle{a1.rssMb, pct(a0, a1)}, Idle{b1.rssMb, pct(b0, b1)}};
}

struct Turns {
    int sent = 0;
    int ended = 0;
    int busy = 0;
    int errors = 0;
    double seconds = 0;
};

// Up to `target` sandbox turns, kInFlight at a time, one per conversation ("main", the one the
// console shows, and kInFlight - 1 others), within `limitSeconds`.
Turns sendTurns(const std::string& socketPath, int target, int limitSeconds) {
    Turns out;
    LineSocket bus, rpc;
    if (!bus.connect(socketPath) || !rpc.connect(socketPath)) {
        std::fprintf(stderr, "cannot connect to %s\n", socketPath.c_str());
        return out;
    }
    int id = 1;
    bus.writeLine(request(id++, "velkor.bus.subscribe", {}));
    if (!bus.readLine(10000)) {
        std::fprintf(stderr, "no answer to velkor.bus.subscribe\n");
        return out;
    }
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::seconds(limitSeconds);
    std::map<std::string, int> slotOf;  // turn id -> conversation slot
    std::set<std::string> endedEarly;    // ended before its send's reply was read
    std::vector<bool> busySlot(kInFlight, false);
    auto finish = [&](const std::string& turn) {
        if (auto it = slotOf.find(turn); it != slotOf.end()) {
            busySlot[static_cast<std::size_t>(it->second)] = false;
            slotOf.erase(it);
            ++out.ended;
        } else {
            endedEarly.insert(turn);
        }
    };
    auto drainBus = [&](int timeoutMs) {
        for (auto line = bus.readLine(timeoutMs); line; line = bus.readLine(0)) {
            const QJsonObject event = parse(*line);
            const QString kind = event.value("kind").toString();
            if (kind == QLatin1String("TurnCompleted") || kind == QLatin1String("TurnAborted"))
                finish(event.value("turn_id").toString().toStdString());
        }
    };
    while (!stopRequested && Clock::now() < deadline && (out.sent < target || !slotOf.empty())) {
        bool refused = false;
        for (int slot = 0; slot < kInFlight && out.sent < target && Clock::now() < deadline; ++slot) {
            if (busySlot[static_cast<std::size_t>(slot)]) continue;
            const QString conversation =
                slot == 0 ? QStringLiteral("main") : QStringLiteral("ui-idle-bench-%1").arg(slot);
            const QString prompt = QStringLiteral("idle bench turn %1: how long is a piece of string %2 metres?")
                                       .arg(out.sent + 1)
                                       .arg((out.sent * 7919) % 10007);
            rpc.writeLine(request(id++, "velkor.llm.send",
                                  QJsonObject{{"conversation_id", conversation},
                                              {"vendor_id", "fake"},
                                              {"prompt", prompt}}));
            const auto reply = rpc.readLine(30000);
            if (!reply) {
                std::fprintf(stderr, "no reply to velkor.llm.send\n");
                return out;
            }
            const QJsonObject r = parse(*reply);
            if (r.contains("error")) {
                if (r.value("error").toObject().value("code").toInt() == -32001) {
                    ++out.busy;  // the conversation's previous turn is still ending
                    refused = true;
                    continue;
                }
                if (++out.errors > 10) {
                    std::fprintf(stderr, "velkor.llm.send fails: %s\n", reply->c_str());
                    return out;
                }
                continue;
            }
            const std::string turn = r.value("result").toObject().value("turn_id").toString().toStdString();
            ++out.sent;
            if (endedEarly.erase(turn) != 0) {
                ++out.ended;
                continue;
            }
            slotOf[turn] = slot;
            busySlot[static_cast<std::size_t>(slot)] = true;
        }
        const bool full = slotOf.size() == static_cast<std::size_t>(kInFlight) || out.sent >= target;
        drainBus(full ? 1000 : refused ? 5 : 0);
    }
    // What is still in flight at the time bound gets a few seconds to end.
    for (const auto until = Clock::now() + std::chrono::seconds(10); !stopRequested && !slotOf.empty() && Clock::now() < until;)
        drainBus(500);
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return out;
}

struct Burst {
    int ended = 0;
    double cpuSeconds = -1;
    double lagSeconds = -1;
};

// Turns sent on "main", the conversation the console shows.
class MainTurns {
public:
    bool connect(const std::string& socketPath) {
        if (!bus_.connect(socketPath) || !rpc_.connect(socketPath)) {
            std::fprintf(stderr, "cannot connect to %s\n", socketPath.c_str());
            return false;
        }
        bus_.writeLine(request(id_++, "velkor.bus.subscribe", {}));
        if (!bus_.readLine(10000)) {
            std::fprintf(stderr, "no answer to velkor.bus.subscribe\n");
            return false;
        }
        return true;
    }

    // `count` sandbox turns one after another (the next as soon as the daemon has ended the last),
    // until `deadline`; the number that ended.
    int send(int count, Clock::time_point deadline) {
        int ended = 0;
        for (int sent = 0; sent < count && !stopRequested && Clock::now() < deadline;) {
            ++numbered_;
            const auto sentTurn = sendTurn(rpc_, id_++,
                                           QJsonObject{{"conversation_id", "main"},
                                                       {"vendor_id", "fake"},
                                                       {"prompt", QStringLiteral("burst turn %1: what is %2 and %3?")
                                                                      .arg(numbered_)
                                                                      .arg((numbered_ * 7919) % 10007)
                                                                      .arg(numbered_ * 31)}});
            if (!sentTurn) return ended;
            if (sentTurn->empty()) {
                drainBus(5);  // the previous turn is still ending
                continue;
            }
            const std::string& turn = *sentTurn;
            ++sent;
            while (!endings_.contains(turn) && !stopRequested && Clock::now() < deadline) drainBus(1000);
            if (!endings_.contains(turn)) break;
            ++ended;
            lastTurn_ = turn;
        }
        return ended;
    }

    const std::string& lastTurn() const { return lastTurn_; }
    // When the bus brought the last ending.
    Clock::time_point lastEnded() const { return lastEnded_; }

private:
    void drainBus(int timeoutMs) {
        for (auto line = bus_.readLine(timeoutMs); line; line = bus_.readLine(0)) {
            const QJsonObject event = parse(*line);
            const QString kind = event.value("kind").toString();
            if (kind == QLatin1String("TurnCompleted") || kind == QLatin1String("TurnAborted")) {
                endings_.insert(event.value("turn_id").toString().toStdString());
                lastEnded_ = Clock::now();
            }
        }
    }

    LineSocket bus_, rpc_;
    int id_ = 1;
    int numbered_ = 0;
    std::set<std::string> endings_;
    std::string lastTurn_;
    Clock::time_point lastEnded_;
};

// When the console painted `turn`'s ending, waited for until `deadline`.
std::optional<Clock::time_point> waitShown(Run& run, const std::string& turn, Clock::time_point deadline) {
    std::optional<Clock::time_point> shown;
    while (!(shown = run.appOutput.shownEnded(turn)) && !stopRequested && Clock::now() < deadline && running(run.app))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return shown;
}

// First `history` turns that the window takes in unmeasured (a wire log and a conversation as a
// user who has worked a while has them), then the burst of `count` turns, measured until the
// console has painted the last one's ending; at most `limitSeconds` for each of the two.
Burst sendBurst(Run& run, const std::string& socketPath, int history, int count, int limitSeconds) {
    Burst out;
    MainTurns turns;
    if (!turns.connect(socketPath)) return out;
    if (history > 0) {
        const auto deadline = Clock::now() + std::chrono::seconds(limitSeconds);
        const auto t0 = Clock::now();
        if (turns.send(history, deadline) < history || !waitShown(run, turns.lastTurn(), deadline)) {
            std::fprintf(stderr, "the %d turns before the burst did not end and show within %d s\n", history,
                         limitSeconds);
            return out;
        }
        std::printf("burst history: %d turns on main, shown %.1f s after the first send\n", history,
                    std::chrono::duration<double>(Clock::now() - t0).count());
        std::fflush(stdout);
        if (!pause(kSettleSeconds)) return out;
    }
    const std::string name = processName(run.app);
    const CpuSample before = sampleCpu(run.app);
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::seconds(limitSeconds);
    out.ended = turns.send(count, deadline);
    if (out.ended == 0) return out;
    const auto shown = waitShown(run, turns.lastTurn(), deadline);
    if (!shown) {
        std::fprintf(stderr, "the console did not show the last turn's ending within %d s\n", limitSeconds);
        return out;
    }
    const CpuSample after = sampleCpu(run.app);
    out.cpuSeconds = interfaceSeconds(run.app, before, after, name);
    out.lagSeconds = std::chrono::duration<double>(*shown - turns.lastEnded()).count();
    std::printf("burst turns=%d daemon %.2f s, console %.2f s after the first send\n", out.ended,
                std::chrono::duration<double>(turns.lastEnded() - t0).count(),
                std::chrono::duration<double>(*shown - t0).count());
    std::fflush(stdout);
    return out;
}

// The stand-in claude of the capped turns: 50 MB of short text lines, after reading its prompt.
void writeCappedTool(const fs::path& bin) {
    fs::create_directories(bin);
    const fs::path tool = bin / "claude";
    std::ofstream(tool) << "#!/bin/sh\ncat >/dev/null\nyes '{\"text\":\"" << std::string(70, 'x')
                        << "\"}' | head -c " << (50u << 20) << "\n";
    fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct Capped {
    int ended = 0;
    double firstPeakMb = 0;
    double afterMb = 0;
};

// `count` claude-cli turns one after another on a conversation of their own, each waited for
// until its ending comes on the bus; resident memory is sampled while the first runs, and taken
// once the application has idled after the last.
Capped sendCapped(pid_t app, const std::string& socketPath, int count, int limitSeconds) {
    Capped out;
    LineSocket bus, rpc;
    if (!bus.connect(socketPath) || !rpc.connect(socketPath)) {
        std::fprintf(stderr, "cannot connect to %s\n", socketPath.c_str());
        return out;
    }
    bus.writeLine(request(1, "velkor.bus.subscribe", {}));
    if (!bus.readLine(10000)) {
        std::fprintf(stderr, "no answer to velkor.bus.subscribe\n");
        return out;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(limitSeconds);
    std::set<std::string> endings;
    int id = 2;
    for (int sent = 0; sent < count && !stopRequested && Clock::now() < deadline;) {
        const auto sentTurn = sendTurn(rpc, id++,
                                       QJsonObject{{"conversation_id", "capped"}, {"vendor_id", "claude-cli"},
                                                   {"prompt", QStringLiteral("capped turn %1: write at length").arg(sent + 1)}});
        if (!sentTurn) return out;
        if (sentTurn->empty()) {
            (void)bus.readLine(5);  // the previous turn is still ending
            continue;
        }
        const std::string& turn = *sentTurn;
        while (!endings.contains(turn) && !stopRequested && Clock::now() < deadline) {
            const auto line = bus.readLine(20);
            if (out.ended == 0) out.firstPeakMb = std::max(out.firstPeakMb, readProc(app).rssMb);
            if (!line) continue;
            const QJsonObject event = parse(*line);
            const QString kind = event.value("kind").toString();
            if (kind == QLatin1String("TurnCompleted") || kind == QLatin1String("TurnAborted"))
                endings.insert(event.value("turn_id").toString().toStdString());
        }
        if (!endings.contains(turn)) break;
        ++sent;
        ++out.ended;
    }
    if (!pause(kSettleSeconds)) return out;
    out.afterMb = readProc(app).rssMb;
    return out;
}

bool waitForSocket(Run& run, const std::string& socketPath) {
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (!stopRequested && Clock::now() < until) {
        if (!running(run.app)) {
            std::fprintf(stderr, "the application ended before it answered on its socket\n");
            return false;
        }
        LineSocket s;
        if (fs::exists(socketPath) && s.connect(socketPath) && s.writeLine(request(1, "velkor.track.list", {}))) {
            if (auto reply = s.readLine(10000); reply && parse(*reply).contains("result")) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "the application does not answer on %s\n", socketPath.c_str());
    return false;
}

bool waitForBare(Run& run) {
    std::string said;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!stopRequested && Clock::now() < until && said.find("ready") == std::string::npos) {
        pollfd p{run.bareOut, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char chunk[256];
        const ssize_t n = ::read(run.bareOut, chunk, sizeof chunk);
        if (n <= 0) break;
        said.append(chunk, static_cast<std::size_t>(n));
    }
    if (said.find("ready") != std::string::npos) return true;
    std::fprintf(stderr, "the bare Qt window did not come up\n");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return runBare(argc, argv);

    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--velkor" && i + 1 < argc) {
            options.velkor = argv[++i];
        } else if (arg == "--turns" && i + 1 < argc) {
            options.turns = std::atoi(argv[++i]);
        } else if (arg == "--turn-seconds" && i + 1 < argc) {
            options.turnSeconds = std::atoi(argv[++i]);
        } else if (arg == "--settle" && i + 1 < argc) {
            options.settleSeconds = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--burst" && i + 1 < argc) {
            options.burst = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--burst-history" && i + 1 < argc) {
            options.burstHistory = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--capped" && i + 1 < argc) {
            options.capped = std::max(0, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--velkor <executable>] [--turns N] [--turn-seconds S] [--settle S] [--burst N] [--burst-history N] [--capped N]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "ui_idle_bench needs a display: run it under xvfb-run -a\n");
        return 2;
    }
    std::error_code ec;
    if (!fs::is_regular_file(options.velkor, ec) || ::access(options.velkor.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no velkor executable at %s (give one with --velkor)\n", options.velkor.c_str());
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/ui-idle-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::fprintf(stderr, "cannot make a temporary folder: %s\n", std::strerror(errno));
        return 1;
    }
    Run run;
    run.dir = pattern;
    for (const char* sub : {"home", "config", "xdg-data", "cache", "state", "data"}) fs::create_directories(run.dir / sub);
    fs::create_directories(run.dir / "run");
    fs::permissions(run.dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    const auto env = childEnv(run.dir);
    const std::string socketPath = (run.dir / "data" / "velkor.sock").string();

    const std::string port = std::to_string(freePort());
    auto appEnv = env;
    appEnv.push_back("VELKOR_UI_TRACE=1");
    // The capped turns' stand-in claude comes first on the application's search path.
    writeCappedTool(run.dir / "bin");
    const char* path = std::getenv("PATH");
    std::erase_if(appEnv, [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
    appEnv.push_back("PATH=" + (run.dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    int appOut = -1;
    run.app = spawn({options.velkor, "--port", port, "--workspace", "mix"}, appEnv, (run.dir / "velkor.log").string(),
                    &appOut);
    if (appOut >= 0) run.appOutput.start(appOut, run.dir / "velkor.log");
    char self[4096];
    const ssize_t selfLen = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLen <= 0) return 1;
    self[selfLen] = '\0';
    run.bare = spawn({self, "--bare"}, env, (run.dir / "bare.log").string(), &run.bareOut);
    if (run.app <= 0 || run.bare <= 0) {
        std::fprintf(stderr, "cannot start the processes\n");
        return 1;
    }
    if (!waitForSocket(run, socketPath) || !waitForBare(run)) {
        run.showLog();
        return 1;
    }
    // Both windows drawn, the terminal's shell started, the first model fetches over.
    if (!pause(options.settleSeconds)) return 1;
    if (!running(run.app)) {
        std::fprintf(stderr, "the application ended while settling\n");
        run.showLog();
        return 1;
    }
    const auto [ours, bare] = measureIdle(run.app, run.bare);
    if (stopRequested) return 1;
    std::printf("bare_qt_opengl_window idle_rss_mb=%.1f idle_cpu_pct=%.2f\n", bare.rssMb, bare.cpuPct);
    std::printf("velkor workspace=mix idle_rss_mb=%.1f idle_cpu_pct=%.2f (%d s, after %d s settling)\n", ours.rssMb,
                ours.cpuPct, kIdleSeconds, options.settleSeconds);
    std::fflush(stdout);

    Burst burst;
    if (options.burst > 0) {
        burst = sendBurst(run, socketPath, options.burstHistory, options.burst, options.turnSeconds);
        if (stopRequested) return 1;
        if (burst.cpuSeconds < 0) {
            run.showLog();
            return 1;
        }
        std::printf("burst_cpu_s=%.2f (goal <= 1.5)\nburst_lag_s=%.2f (goal <= 1.0)\n", burst.cpuSeconds, burst.lagSeconds);
        std::fflush(stdout);
    }

    const Turns turns = sendTurns(socketPath, options.turns, options.turnSeconds);
    if (stopRequested) return 1;
    std::printf("turns_sent=%d turns_ended=%d busy_replies=%d errors=%d in %.1f s (%.0f turns/s)\n", turns.sent,
                turns.ended, turns.busy, turns.errors, turns.seconds,
                turns.seconds > 0 ? turns.ended / turns.seconds : 0.0);
    if (!running(run.app)) {
        std::fprintf(stderr, "the application ended during the turns\n");
        run.showLog();
        return 1;
    }
    // Let the window take in the last events, then measure.
    if (!pause(kSettleSeconds)) return 1;
    const double after = readProc(run.app).rssMb;
    const double growth = after - ours.rssMb;
    const double ratio = bare.rssMb > 0 ? ours.rssMb / bare.rssMb : 0.0;

    Capped capped;
    if (options.capped > 0) {
        capped = sendCapped(run.app, socketPath, options.capped, options.turnSeconds);
        if (stopRequested) return 1;
        if (!running(run.app) || capped.ended < options.capped) {
            std::fprintf(stderr, "%d of %d capped turns ended\n", capped.ended, options.capped);
            run.showLog();
            return 1;
        }
    }
    const double cappedGrowth = capped.afterMb - capped.firstPeakMb;

    std::printf("rss_after_turns_mb=%.1f\n", after);
    std::printf("idle_rss_mb=%.1f\n", ours.rssMb);
    std::printf("ratio=%.2f (velkor / bare Qt window with one QOpenGLWidget, idle RSS)\n", ratio);
    std::printf("idle_cpu_pct=%.2f (goal < 1)\n", ours.cpuPct);
    std::printf("rss_growth_mb=%.1f after %d turns (goal <= 50 after %d)\n", growth, turns.ended, options.turns);
    if (options.capped > 0)
        std::printf("capped_rss_growth_mb=%.1f after %d capped turns (first peak %.1f MB, after %.1f MB; goal <= 100)\n",
                    cappedGrowth, capped.ended, capped.firstPeakMb, capped.afterMb);
    std::printf("ui_idle_bench ratio=%.2f idle_rss_mb=%.1f idle_cpu_pct=%.2f rss_growth_mb=%.1f", ratio, ours.rssMb,
                ours.cpuPct, growth);
    if (options.burst > 0) std::printf(" burst_cpu_s=%.2f burst_lag_s=%.2f", burst.cpuSeconds, burst.lagSeconds);
    if (options.capped > 0) std::printf(" capped_rss_growth_mb=%.1f", cappedGrowth);
    if (turns.ended < options.turns) std::printf(" turns=%d", turns.ended);
    std::printf("\n");
    return 0;
}
