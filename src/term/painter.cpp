#include "term/painter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/text.hpp"

extern char** environ;

namespace velkor::term {
namespace {

constexpr const char* kRelativeScript = ".velkor-scripts/cwd-wallpaper/cwd_wallpaper.py";

util::Error os_error(int err) { return util::Error(std::strerror(err)).with_code(err); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                             : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

// The last line of the output: lines end at "\n" (a "\r" before it belongs to the end).
std::string_view last_line(std::string_view out) {
    if (out.ends_with('\n')) out.remove_suffix(1);
    if (out.ends_with('\r')) out.remove_suffix(1);
    const std::size_t nl = out.rfind('\n');
    return nl == std::string_view::npos ? out : out.substr(nl + 1);
}

struct ChildResult {
    int status = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Reads both pipes and reaps the child, until everything has ended or the deadline passes.
ChildResult collect(pid_t pid, Fd& out_fd, Fd& err_fd, std::chrono::milliseconds limit) {
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Fd pidfd(open_pidfd(pid));
    bool reaped = false;
    char buf[8192];
    while (!reaped || out_fd.get() >= 0 || err_fd.get() >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[3];
        nfds_t n = 0;
        if (out_fd.get() >= 0) fds[n++] = {out_fd.get(), POLLIN, 0};
        if (err_fd.get() >= 0) fds[n++] = {err_fd.get(), POLLIN, 0};
        if (!reaped && pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
        // Without a process descriptor the exit is checked every few milliseconds.
        if (!reaped && pidfd.get() < 0) remaining = std::min<long long>(remaining, 20);
        const int rc = ::poll(fds, n, static_cast<int>(remaining));
        if (rc < 0 && errno != EINTR) {
            result.timed_out = true;
            break;
        }
        for (nfds_t i = 0; i < n && rc > 0; ++i) {
            if (fds[i].revents == 0 || fds[i].fd == pidfd.get()) continue;
            Fd& fd = fds[i].fd == out_fd.get() ? out_fd : err_fd;
            std::string& sink = fds[i].fd == out_fd.get() ? result.out : result.err;
            const ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
        if (!reaped) {
            int status = 0;
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
                result.status = status;
            }
        }
    }
    if (result.timed_out) {
        // The script and anything it started share its process group.
        ::kill(-pid, SIGKILL);
        if (!reaped) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    return result;
}

}  // namespace

GeneratorPainter::GeneratorPainter() : GeneratorPainter(default_script_path()) {}

GeneratorPainter::GeneratorPainter(std::filesystem::path script, std::chrono::milliseconds time_limit)
    : script_(std::move(script)), time_limit_(time_limit) {}

std::filesystem::path GeneratorPainter::default_script_path() {
    if (auto home = util::env_text("HOME")) return std::filesystem::path(*home + "/" + kRelativeScript);
    return std::filesystem::path(std::string("~/") + kRelativeScript);
}

bool GeneratorPainter::generator_exists() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(script_, ec);
}

util::Result<std::filesystem::path> GeneratorPainter::repaint(const std::filesystem::path& cwd) const {
    const std::string script = script_.string();
    const std::string dir = cwd.string();

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return util::fail(os_error(errno).context(fmt::format("spawning generator {}", util::utf8_lossy(script))));
    }
    Fd out_read(out_pipe[0]);
    Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return util::fail(os_error(errno).context(fmt::format("spawning generator {}", util::utf8_lossy(script))));
    }
    Fd err_read(err_pipe[0]);
    Fd err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // Only the three standard descriptors reach the script.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    // The directory is one argument after the end of the options, whatever it looks like.
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                            const_cast<char*>("--preview"), const_cast<char*>("--bg"), const_cast<char*>("--"),
                            const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "python3", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return util::fail(os_error(rc).context(fmt::format("spawning generator {}", util::utf8_lossy(script))));
    out_write.reset();
    err_write.reset();

    ChildResult child = collect(pid, out_read, err_read, time_limit_);
    if (child.timed_out) {
        return util::fail(fmt::format("generator timed out after {} ms", time_limit_.count()));
    }
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
        const std::string err = util::utf8_lossy(child.err);
        return util::fail(
            fmt::format("generator failed ({}): {}", wait_status_text(child.status), util::trim_unicode(err)));
    }
    const std::string out = util::utf8_lossy(child.out);
    const std::string_view line = util::trim_unicode(last_line(out));
    if (line.empty()) return util::fail("generator produced no PNG path");
    return std::filesystem::path(std::string(line));
}

}  // namespace velkor::term
