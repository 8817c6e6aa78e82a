#include "term/pty_shell.hpp"

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/env.hpp"

extern char** environ;

namespace velkor::term {
namespace {

constexpr const char* kFallbackShell = "/bin/zsh";

util::Error os_error(int err) { return util::Error(std::strerror(err)).with_code(err); }

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The program's path as execve wants it: names without a slash are looked up on PATH.
std::optional<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t colon = path.find(':', start);
        const std::size_t end = colon == std::string::npos ? path.size() : colon;
        std::string_view dir = std::string_view(path).substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate;
        candidate.reserve(dir.size() + 1 + program.size());
        candidate.append(dir).append(1, '/').append(program);
        if (executable(candidate)) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

PtyReader& PtyReader::operator=(PtyReader&& other) noexcept {
    if (this != &other) {
        close_quietly(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PtyReader::~PtyReader() { close_quietly(fd_); }

util::Result<std::size_t> PtyReader::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        // Linux reports the hang-up of the slave side as EIO.
        if (errno == EIO) return 0;
        return util::fail(os_error(errno).context("read pty"));
    }
}

PtyWriter& PtyWriter::operator=(PtyWriter&& other) noexcept {
    if (this != &other) {
        close_quietly(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PtyWriter::~PtyWriter() { close_quietly(fd_); }

util::Status PtyWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return util::fail(os_error(errno).context("write pty"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

std::string PtyShell::default_shell() {
    if (auto shell = util::env_text("SHELL")) return std::move(*shell);
    if (executable(kFallbackShell)) return kFallbackShell;
    // Not every machine has zsh: the user's login shell, then the POSIX shell.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr) {
        const std::string login = pw->pw_shell;
        if (executable(login)) return login;
    }
    return "/bin/sh";
}

util::Result<PtyShell> PtyShell::spawn_with_env(const std::optional<std::string>& shell, std::uint16_t rows,
                                                std::uint16_t cols, const std::vector<std::string>& args,
                                                const std::vector<std::pair<std::string, std::string>>& env) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        return util::fail(os_error(errno).context("openpty"));
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);

    const std::string program = shell ? *shell : default_shell();

    // Environment: the process's own, then TERM, then the extra pairs in order.
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    const auto set_var = [&entries](const std::string& name, const std::string& value) {
        const std::string prefix = name + "=";
        for (std::string& entry : entries) {
            if (entry.starts_with(prefix)) {
                entry = prefix + value;
                return;
            }
        }
        entries.push_back(prefix + value);
    };
    set_var("TERM", "xterm-256color");
    for (const auto& [name, value] : env) set_var(name, value);

    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto spawn_failure = [&](int err) {
        close_quietly(master);
        close_quietly(slave);
        return util::fail(os_error(err).context("spawn shell"));
    };
    const std::optional<std::string> path = resolve_program(program);
    if (!path) return spawn_failure(ENOENT);

    // Highest descriptor number to close in the child when close_range is not available.
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return spawn_failure(errno);

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        close_quietly(report[0]);
        close_quietly(report[1]);
        return spawn_failure(err);
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::close(master);
        if (::login_tty(slave) != 0) {
            const int err = errno;
            [[maybe_unused]] auto w = ::write(report[1], &err, sizeof err);
            ::_exit(127);
        }
        // Nothing but the terminal on 0, 1 and 2 (and the report pipe, closed by exec).
        const unsigned keep = static_cast<unsigned>(report[1]);
        const bool ranged = (keep <= 3 || ::close_range(3, keep - 1, 0) == 0) && ::close_range(keep + 1, ~0U, 0) == 0;
        if (!ranged) {
            for (int fd = 3; fd < fd_limit; ++fd) {
                if (fd != report[1]) ::close(fd);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(path->c_str(), argv.data(), envp.data());
        const int err = errno;
        [[maybe_unused]] auto w = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }

    close_quietly(report[1]);
    close_quietly(slave);
    slave = -1;
    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close_quietly(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return spawn_failure(child_errno);
    }
    return PtyShell(master, pid);
}

PtyShell& PtyShell::operator=(PtyShell&& other) noexcept {
    if (this != &other) {
        release();
        master_ = std::exchange(other.master_, -1);
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

PtyShell::~PtyShell() { release(); }

void PtyShell::release() noexcept {
    close_quietly(std::exchange(master_, -1));
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0) return;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    // The hang-up ends an interactive shell; reap it once it has gone.
    try {
        std::thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
    }
}

util::Result<PtyReader> PtyShell::reader() const {
    const int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return util::fail(os_error(errno).context("clone pty reader"));
    return PtyReader(fd);
}

util::Result<PtyWriter> PtyShell::writer() const {
    const int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return util::fail(os_error(errno).context("take pty writer"));
    return PtyWriter(fd);
}

util::Status PtyShell::resize(std::uint16_t rows, std::uint16_t cols) const {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) return util::fail(os_error(errno).context("resize pty"));
    return {};
}

}  // namespace velkor::term
