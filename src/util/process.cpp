#include "util/process.hpp"

#include "util/async.hpp"
#include "util/line_reader.hpp"
#include "util/process_group.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace velkor::util {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// glibc 2.36 declares the pidfd calls without C linkage; the system calls are used directly.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

using Fd = UniqueFd;

// Moves a descriptor above the standard three so that the child's dup2 onto 0, 1 or 2 never
// meets a source that already sits there (which would keep its close-on-exec flag).
Result<Fd> above_stdio(Fd fd) {
    if (fd.get() > 2) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(os_error(errno));
    return Fd(moved);
}

struct PipePair {
    Fd child;   // the end the child sees as its standard stream
    Fd parent;  // the end the parent keeps (only for Stdio::Pipe)
};

// `for_child_read` is true for standard input (the child reads, the parent writes).
Result<PipePair> make_stream(Stdio mode, bool for_child_read) {
    PipePair pair;
    if (mode == Stdio::Inherit) return pair;
    if (mode == Stdio::Null) {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::unexpected(os_error(errno));
        auto moved = above_stdio(Fd(fd));
        if (!moved) return std::unexpected(moved.error());
        pair.child = std::move(*moved);
        return pair;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    auto r = above_stdio(std::move(read_end));
    if (!r) return std::unexpected(r.error());
    auto w = above_stdio(std::move(write_end));
    if (!w) return std::unexpected(w.error());
    if (for_child_read) {
        pair.child = std::move(*r);
        pair.parent = std::move(*w);
    } else {
        pair.child = std::move(*w);
        pair.parent = std::move(*r);
    }
    return pair;
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
    std::vector<std::string> env;
    auto overridden = [&](std::string_view entry) {
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        for (const auto& r : options.env_remove)
            if (name == r) return true;
        for (const auto& [k, v] : options.env_set)
            if (name == k) return true;
        return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!overridden(entry)) env.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env_set) env.push_back(k + "=" + v);
    return env;
}

// The supervisor that every child leading a process group of its own runs under
// (util/tether/main.cpp): it ends the group when this program ends, even when this program is
// killed outright and can end nothing itself. It is looked for beside this program's executable,
// then where the build put it.
constexpr std::string_view kTetherName = "velkor-tether";

struct Tether {
    std::string path;
    // The read end of the pipe every tether watches; its write end is held by this process
    // alone (close-on-exec, and no child of ours gets any descriptor above the standard three
    // but the ones given to it on purpose), so the pipe ends exactly when this process ends.
    int lifeline = -1;
};

Result<const Tether*> tether() {
    static const Result<Tether> found = []() -> Result<Tether> {
        std::vector<std::string> candidates;
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string dir(self, static_cast<std::size_t>(n));
            dir.erase(dir.rfind('/') + 1);
            candidates.push_back(dir + std::string(kTetherName));
        }
#ifdef VELKOR_TETHER_PATH
        candidates.emplace_back(VELKOR_TETHER_PATH);
#endif
        Tether t;
        for (const auto& c : candidates) {
            if (::access(c.c_str(), X_OK) == 0) {
                t.path = c;
                break;
            }
        }
        if (t.path.empty()) {
            std::string where;
            for (const auto& c : candidates) where += (where.empty() ? "" : ", ") + c;
            return std::unexpected(Error("the process supervisor " + std::string(kTetherName) +
                                         " was not found (looked for " + where + ")")
                                       .with_code(ENOENT));
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno).context("Failed to open the supervisors' pipe"));
        // Kept above the descriptors a tether is given (0 to 4), so placing them never meets it.
        t.lifeline = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 5);
        ::close(fds[0]);
        if (t.lifeline < 0) {
            ::close(fds[1]);
            return std::unexpected(os_error(errno).context("Failed to open the supervisors' pipe"));
        }
        // fds[1] stays open, unused, until this process ends.
        return t;
    }();
    if (!found) return std::unexpected(found.error());
    return &*found;
}

// The file that posix_spawnp would run: a name holding a slash as it is, otherwise the first
// executable file of that name on this process's search path.
Result<std::string> program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    const std::string dirs = env != nullptr && *env != '\0' ? env : "/bin:/usr/bin";
    int failure = ENOENT;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            failure = EACCES;
        }
        if (end == dirs.size()) break;
        start = end + 1;
    }
    return std::unexpected(os_error(failure));
}

// What a tether's report pipe says of the program's end, read without waiting.
enum class Report {
    Waiting,  // the program still runs
    Told,     // its wait status is in `value`
    Silent,   // the tether ended without telling it (killed with the group)
};
Report read_report(int fd, int& value, std::size_t& got) {
    while (got < sizeof value) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Report::Waiting;
        return Report::Silent;
    }
    return Report::Told;
}

// Waits for a tether's report of the program's end: its wait status, or absent when the tether
// ended without telling it.
std::optional<ExitStatus> await_report(int fd) {
    int value = 0;
    std::size_t got = 0;
    for (;;) {
        const Report said = read_report(fd, value, got);
        if (said == Report::Told) return ExitStatus{value};
        if (said == Report::Silent) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::nullopt;
    }
}

// Reads the int a starting tether reports (0 once the program runs, else its exec's errno);
// absent when the tether ended without saying.
std::optional<int> tether_report(int fd) {
    int value = 0;
    char* p = reinterpret_cast<char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = ::read(fd, p + got, sizeof value - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return value;
}

Result<SpawnedChild> spawn_raw(const ProcessOptions& options) {
    ignore_sigpipe();
    if (options.argv.empty() || options.argv.front().empty())
        return std::unexpected(os_error(ENOENT));
    // Arguments and the working directory travel as C strings: one holding a NUL byte would reach
    // the child cut short, so it is refused instead.
    for (const auto& arg : options.argv)
        if (arg.find('\0') != std::string::npos)
            return std::unexpected(Error("argument contains a NUL byte").with_code(EINVAL));
    if (options.cwd && options.cwd->native().find('\0') != std::string::npos)
        return std::unexpected(Error("working directory contains a NUL byte").with_code(EINVAL));

    if (options.terminal && options.terminal->native().find('\0') != std::string::npos)
        return std::unexpected(Error("terminal path contains a NUL byte").with_code(EINVAL));

    // On a terminal the child's standard streams are the terminal itself.
    const bool on_terminal = options.terminal.has_value();
    auto in = make_stream(on_terminal ? Stdio::Inherit : options.in, true);
    if (!in) return std::unexpected(in.error());
    auto out = make_stream(on_terminal ? Stdio::Inherit : options.out, false);
    if (!out) return std::unexpected(out.error());
    auto err = make_stream(on_terminal ? Stdio::Inherit : options.err, false);
    if (!err) return std::unexpected(err.error());

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            ::posix_spawn_file_actions_destroy(a);
            ::posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    if (in->child) ::posix_spawn_file_actions_adddup2(&actions, in->child.get(), 0);
    if (out->child) ::posix_spawn_file_actions_adddup2(&actions, out->child.get(), 1);
    if (err->child) ::posix_spawn_file_actions_adddup2(&actions, err->child.get(), 2);
    std::string terminal;
    if (on_terminal) {
        // Opened after the new session has started, so the terminal becomes the controlling one.
        terminal = options.terminal->string();
        ::posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    }
    // A child that leads its own group runs under a tether (see above), which also gets the
    // supervisors' pipe as descriptor 3 and a pipe to report the program's start on as 4.
    const bool tethered = options.new_process_group && !on_terminal;
    const Tether* supervisor = nullptr;
    Fd report_read;
    Fd report_write;
    std::vector<std::string> tether_argv;
    if (tethered) {
        auto t = tether();
        if (!t) return std::unexpected(t.error());
        supervisor = *t;
        auto program = program_path(options.argv.front());
        if (!program) return std::unexpected(program.error());
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
        report_read = Fd(fds[0]);
        const int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 5);
        const int e = errno;
        ::close(fds[1]);
        if (high < 0) return std::unexpected(os_error(e));
        report_write = Fd(high);
        ::posix_spawn_file_actions_adddup2(&actions, supervisor->lifeline, 3);
        ::posix_spawn_file_actions_adddup2(&actions, report_write.get(), 4);
        tether_argv = {supervisor->path, std::to_string(::getpid()), std::to_string(kGroupEndAtExit.count()),
                       std::move(*program)};
    }
    // Nothing but the three standard streams (and a tether's two) reaches the child.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, tethered ? 5 : 3);
    std::string cwd;
    if (options.cwd) {
        cwd = options.cwd->string();
        ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }

    // The child starts with SIGPIPE at its default and no blocked signals, whatever this
    // process's threads have set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    ::posix_spawnattr_setsigmask(&attr, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (on_terminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.new_process_group) {
        ::posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.reserve(tether_argv.size() + options.argv.size() + 1);
    for (const auto& a : tether_argv) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env_strings = build_environment(options);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = tethered ? ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                      : ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(os_error(rc));
    if (tethered) {
        // The tether says whether the program started; until then the spawn is not done.
        report_write.reset();
        const std::optional<int> started = tether_report(report_read.get());
        if (!started || *started != 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (started) return std::unexpected(os_error(*started));
            return std::unexpected(Error("the process supervisor ended before the program started (wait status " +
                                         std::to_string(status) + ")")
                                       .with_code(ECHILD));
        }
    }

    SpawnedChild child;
    child.pid = pid;
    // The child cannot be reaped by anyone else before this (we never wait for any child but
    // our own pids), so the pid still names it even if it has already exited.
    int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        int e = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(e).context("Failed to track child process"));
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.pidfd = Fd(pidfd);
    child.in = std::move(in->parent);
    child.out = std::move(out->parent);
    child.err = std::move(err->parent);
    if (tethered) {
        // The same pipe tells the program's end later on.
        ::fcntl(report_read.get(), F_SETFL, ::fcntl(report_read.get(), F_GETFL) | O_NONBLOCK);
        child.report = std::move(report_read);
    }
    return child;
}

// Blocking reap of a child known to have exited (or about to).
Result<ExitStatus> reap(pid_t pid, int flags, bool* reaped) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, flags);
        if (r == pid) {
            *reaped = true;
            return ExitStatus{status};
        }
        if (r == 0) {
            *reaped = false;
            return ExitStatus{};
        }
        if (errno == EINTR) continue;
        int e = errno;
        // ECHILD: someone reaped it already; treat as gone.
        *reaped = (e == ECHILD);
        return std::unexpected(os_error(e));
    }
}

// Reaps children whose handles were dropped while they still ran: one thread waits on their
// pidfds and reaps each as soon as it exits. A child given a grace period also has a timer whose
// expiry sends it SIGKILL.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();  // lives until process end, thread detached
        return *reaper;
    }

    void adopt(pid_t pid, int pidfd, std::optional<std::chrono::milliseconds> kill_after) {
        int timerfd = -1;
        if (kill_after) {
            timerfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            itimerspec when{};
            const auto ms = std::max<std::chrono::milliseconds::rep>(kill_after->count(), 1);
            when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
            when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
            if (timerfd >= 0 && ::timerfd_settime(timerfd, 0, &when, nullptr) != 0) {
                ::close(timerfd);
                timerfd = -1;
            }
        }
        bool watched = false;
        {
            std::lock_guard lock(mutex_);
            pending_.fetch_add(1);
            if (!started_) {
                std::thread([this] { run(); }).detach();
                started_ = true;
            }
            entries_[pidfd] = Entry{pid, timerfd};
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<std::uint32_t>(pidfd);
            watched = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, pidfd, &ev) == 0;
            if (watched && timerfd >= 0) {
                ev.data.u64 = static_cast<std::uint32_t>(pidfd) | kTimerTag;
                if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd, &ev) != 0) {
                    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, pidfd, nullptr);
                    watched = false;
                }
            }
            if (!watched) entries_.erase(pidfd);
        }
        if (!watched) {
            // Cannot watch it: wait on a thread of its own instead.
            if (timerfd >= 0) ::close(timerfd);
            std::thread([this, pid, pidfd, kill_after] {
                if (kill_after) {
                    pollfd p{pidfd, POLLIN, 0};
                    int rc = 0;
                    do {
                        rc = ::poll(&p, 1, static_cast<int>(kill_after->count()));
                    } while (rc < 0 && errno == EINTR);
                    if (rc == 0) pidfd_send_signal(pidfd, SIGKILL);
                }
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                ::close(pidfd);
                pending_.fetch_sub(1);
            }).detach();
        }
    }

    std::size_t pending() const { return pending_.load(); }

private:
    struct Entry {
        pid_t pid;
        int timerfd;  // -1 without a grace period, or once it has expired
    };
    static constexpr std::uint64_t kTimerTag = std::uint64_t{1} << 32;

    Reaper() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {}

    void run() {
        epoll_event events[16];
        std::vector<int> reaped;
        for (;;) {
            int n = ::epoll_wait(epfd_, events, 16, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            reaped.clear();
            for (int i = 0; i < n; ++i) {
                const int pidfd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
                const bool timer = (events[i].data.u64 & kTimerTag) != 0;
                // A descriptor closed earlier in this batch may already name a new child.
                if (std::find(reaped.begin(), reaped.end(), pidfd) != reaped.end()) continue;
                pid_t pid = -1;
                {
                    std::lock_guard lock(mutex_);
                    auto it = entries_.find(pidfd);
                    if (it == entries_.end()) continue;
                    if (it->second.timerfd >= 0) {
                        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.timerfd, nullptr);
                        ::close(it->second.timerfd);
                        it->second.timerfd = -1;
                    } else if (timer) {
                        continue;
                    }
                    if (timer) {
                        // The grace has passed: the pidfd reports the exit that the kill brings.
                        pidfd_send_signal(pidfd, SIGKILL);
                        continue;
                    }
                    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, pidfd, nullptr);
                    pid = it->second.pid;
                    entries_.erase(it);
                }
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                ::close(pidfd);
                reaped.push_back(pidfd);
                pending_.fetch_sub(1);
            }
        }
    }

    int epfd_;
    std::mutex mutex_;
    bool started_ = false;
    std::map<int, Entry> entries_;  // by pidfd
    std::atomic<std::size_t> pending_{0};
};

}  // namespace

std::string os_error_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) { return Error(os_error_text(err)).with_code(err); }

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa{};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

bool ExitStatus::success() const noexcept { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }
std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}
std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}

struct ChildProcess::State {
    State(const asio::any_io_executor& ex, SpawnedChild raw, bool leads_group)
        : pid(raw.pid), pidfd(ex, raw.pidfd.release()), group(leads_group) {
        if (raw.in) in.emplace(ex, raw.in.release());
        if (raw.out) out.emplace(ex, raw.out.release());
        if (raw.err) err.emplace(ex, raw.err.release());
        if (raw.report) report.emplace(ex, raw.report.release());
        if (group) process_groups::track(pid);
    }
    ~State() {
        boost::system::error_code ec;
        if (group) {
            pidfd.cancel(ec);
            if (report) report->cancel(ec);
            process_groups::end(pid, pidfd.release(), kGroupEndGrace);
            return;
        }
        if (reaped) return;
        bool done = false;
        (void)reap(pid, WNOHANG, &done);
        if (done) return;
        pidfd.cancel(ec);
        Reaper::instance().adopt(pid, pidfd.release(), std::nullopt);
    }
    // The exit status when the child has exited: reaped, or, for a group leader, only looked at.
    Result<std::optional<ExitStatus>> poll_exit() {
        if (exited) return std::optional<ExitStatus>(status);
        bool done = false;
        Result<ExitStatus> r = group ? told_exit(&done) : reap(pid, WNOHANG, &done);
        if (!done) {
            if (!r) return std::unexpected(r.error());
            return std::optional<ExitStatus>();
        }
        exited = true;
        reaped = !group;
        if (!r) return std::unexpected(r.error());
        status = *r;
        return std::optional<ExitStatus>(status);
    }
    // The program's exit as its supervisor tells it; the supervisor's own when it ended without
    // telling (it was killed).
    Result<ExitStatus> told_exit(bool* done) {
        if (report) {
            const Report said = read_report(report->native_handle(), report_value, report_got);
            if (said == Report::Waiting) {
                *done = false;
                return ExitStatus{};
            }
            report.reset();
            if (said == Report::Told) {
                *done = true;
                return ExitStatus{report_value};
            }
        }
        return peek_exit(done);
    }
    // The exit of a child that stays unreaped.
    Result<ExitStatus> peek_exit(bool* done) const {
        siginfo_t info{};
        for (;;) {
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
            if (errno == EINTR) continue;
            *done = errno == ECHILD;
            return std::unexpected(os_error(errno));
        }
        *done = info.si_pid == pid;
        if (!*done) return ExitStatus{};
        if (info.si_code == CLD_EXITED) return ExitStatus{(info.si_status & 0xff) << 8};
        return ExitStatus{(info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0)};
    }

    pid_t pid;
    PipeEnd pidfd;
    std::optional<PipeEnd> in, out, err;
    // A group leader's: its supervisor's report of the program's end, while it is awaited.
    std::optional<PipeEnd> report;
    int report_value = 0;
    std::size_t report_got = 0;
    bool group = false;
    bool exited = false;
    bool reaped = false;
    ExitStatus status;
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor,
                                         const ProcessOptions& options) {
    auto raw = spawn_raw(options);
    if (!raw) return std::unexpected(raw.error());
    const bool leads_group = options.new_process_group && !options.terminal;
    return ChildProcess(std::make_shared<State>(executor, std::move(*raw), leads_group));
}

pid_t ChildProcess::id() const noexcept { return state_ ? state_->pid : -1; }

namespace {
std::optional<PipeEnd> take(std::optional<PipeEnd>& slot) {
    std::optional<PipeEnd> out;
    if (slot) {
        out.emplace(std::move(*slot));
        slot.reset();
    }
    return out;
}
}  // namespace

std::optional<PipeEnd> ChildProcess::take_stdin() { return state_ ? take(state_->in) : std::nullopt; }
std::optional<PipeEnd> ChildProcess::take_stdout() { return state_ ? take(state_->out) : std::nullopt; }
std::optional<PipeEnd> ChildProcess::take_stderr() { return state_ ? take(state_->err) : std::nullopt; }

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
    auto state = state_;  // keeps the state alive across a move of this handle
    if (!state) co_return std::unexpected(os_error(ECHILD));
    // The pipes to the child are ours to close; a child that reads until end of input would
    // otherwise wait for us while we wait for it.
    state->in.reset();
    for (;;) {
        auto r = state->poll_exit();
        if (!r) co_return std::unexpected(r.error());
        if (*r) co_return **r;
        boost::system::error_code ec;
        PipeEnd& telling = state->report ? *state->report : state->pidfd;
        co_await telling.async_wait(PipeEnd::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != asio::error::operation_aborted) co_return std::unexpected(os_error(ec.value()));
    }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (!state_) return std::unexpected(os_error(ECHILD));
    return state_->poll_exit();
}

Status ChildProcess::kill() {
    if (state_ && state_->group) {
        // The whole group, supervisor included: killing the supervisor alone would leave the
        // program unwatched. Its leader is not reaped, so the group's id is still its own.
        if (::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error(errno));
        return {};
    }
    if (!state_ || state_->exited) return {};
    if (pidfd_send_signal(state_->pidfd.native_handle(), SIGKILL) != 0) {
        int e = errno;
        if (e == ESRCH) return {};  // already exited, not yet reaped
        return std::unexpected(os_error(e));
    }
    return {};
}

Result<SpawnedChild> spawn_child(const ProcessOptions& options) { return spawn_raw(options); }

void release_child(SpawnedChild child, std::optional<std::chrono::milliseconds> kill_after) {
    if (child.pid <= 0) return;
    child.in.reset();
    child.out.reset();
    child.err.reset();
    bool done = false;
    (void)reap(child.pid, WNOHANG, &done);
    if (done) return;
    Reaper::instance().adopt(child.pid, child.pidfd.release(), kill_after);
}

Result<ProcessOutput> run_output(const ProcessOptions& options, std::optional<std::chrono::milliseconds> time_limit) {
    auto raw = spawn_raw(options);
    if (!raw) return std::unexpected(raw.error());
    raw->in.reset();  // a piped standard input gets end of input at once
    const auto deadline = std::chrono::steady_clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
    ProcessOutput output;
    pollfd fds[2];
    std::string* sinks[2] = {&output.out, &output.err};
    int open_count = 0;
    Fd* ends[2] = {&raw->out, &raw->err};
    for (int i = 0; i < 2; ++i) {
        fds[i].fd = ends[i]->get();
        fds[i].events = POLLIN;
        if (fds[i].fd >= 0) ++open_count;
    }
    // Without pipes to read, only the child's exit is waited for (within the limit): a group's
    // as its supervisor tells it.
    const bool tethered = raw->report.get() >= 0;
    pollfd exit_watch{tethered ? raw->report.get() : raw->pidfd.get(), POLLIN, 0};
    char buf[65536];
    while (open_count > 0 || (time_limit && !output.timed_out && exit_watch.fd >= 0)) {
        int timeout = -1;
        if (time_limit) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                output.timed_out = true;
                break;
            }
            timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        }
        if (open_count == 0) {
            const int n = ::poll(&exit_watch, 1, timeout);
            if (n > 0) break;
            if (n < 0 && errno != EINTR) break;
            continue;
        }
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ends[i]->reset();
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    raw->out.reset();
    raw->err.reset();
    if (output.timed_out) {
        // The child is not reaped yet, so neither its pid nor its group can have been reused.
        if (options.new_process_group && !options.terminal) ::kill(-raw->pid, SIGKILL);
        pidfd_send_signal(raw->pidfd.get(), SIGKILL);
    } else if (tethered) {
        if (auto told = await_report(raw->report.get())) {
            // The program has ended; its supervisor stays while anything of its group is left,
            // which is ended now.
            output.status = *told;
            process_groups::end(raw->pid, raw->pidfd.release(), kGroupEndGrace);
            return output;
        }
    }
    bool done = false;
    auto status = reap(raw->pid, 0, &done);
    if (!status) return std::unexpected(status.error());
    output.status = *status;
    return output;
}

namespace {

asio::awaitable<void> read_kept(std::optional<PipeReader>& reader, std::string& sink, std::size_t keep) {
    if (!reader) co_return;
    char buf[8192];
    for (;;) {
        const std::size_t got = co_await reader->read_some(buf, sizeof buf);
        if (got == 0) co_return;
        if (sink.size() < keep) sink.append(buf, std::min(got, keep - sink.size()));
    }
}

}  // namespace

namespace {

asio::awaitable<Result<ProcessOutput>> collect_output(ProcessOptions options, std::size_t keep) {
    auto executor = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(executor, options);
    if (!child) co_return std::unexpected(child.error());
    ProcessOutput output;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
    if (auto pipe = child->take_stdout()) out.emplace(std::move(*pipe));
    if (auto pipe = child->take_stderr()) err.emplace(std::move(*pipe));
    std::optional<Result<ExitStatus>> status;
    std::function<void()> exited = [&out, &err] {
        if (out) out->writer_exited();
        if (err) err->writer_exited();
    };
    co_await ((read_kept(out, output.out, keep) && read_kept(err, output.err, keep)) ||
              watch_exit(*child, status, std::move(exited)));
    if (!status) status = co_await child->wait();
    if (!*status) co_return std::unexpected(status->error());
    output.status = **status;
    co_return output;
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> async_output(ProcessOptions options, std::size_t keep) {
    // The readers and the watch on the exit share the readers: one strand for all three.
    co_return co_await on_own_strand(collect_output(std::move(options), keep));
}

std::size_t reaper_pending() { return Reaper::instance().pending() + process_groups::pending(); }

}  // namespace velkor::util
