/*
 * Runs a shell on a pseudo-terminal and carries bytes between it and the callbacks. start()
 * prepares the launch data, forks and hands the terminal to one read thread, which delivers output
 * until the shell ends or stop() wakes it, then closes the master descriptor, reaps the child and
 * reports the status. fdMutex_ guards the master descriptor, which is -1 while no terminal is
 * open; atomics carry the run and stop flags. A finished session starts again only through
 * restart(), which first waits for the old read thread.
 */
#include "ui/terminal/pty_session.hpp"

#include "ui/terminal/shell_integration.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>

extern char** environ;

namespace velkor::ui::terminal {
namespace {

std::string lastComponent(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

PtySession::PtySession() = default;

PtySession::~PtySession() {
    // The order matters: the read thread polls wakeFd_, so that descriptor may be closed only
    // after the thread has been joined.
    stop();
    join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string PtySession::defaultShell() {
    if (const char* shell = std::getenv("SHELL")) return shell;
    return "/bin/zsh";
}

PtySession::Launch PtySession::buildLaunch(const std::string& shell,
                                           const std::optional<std::vector<std::string>>& arguments) {
    // A map keeps one value per name, so the settings below replace inherited ones instead of
    // adding a second entry.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["TERM"] = "xterm-256color";
    env["TERM_PROGRAM"] = "VELKOR";

    std::vector<std::string> args;
    const std::string name = lastComponent(shell);
    if (name == "zsh") {
        if (auto folder = writeZshIntegration()) {
            // The previous folder is worked out before ZDOTDIR is replaced: the inherited ZDOTDIR,
            // else HOME, else the home in the password entry; with none of them it stays empty.
            std::string orig;
            if (auto it = env.find("ZDOTDIR"); it != env.end()) orig = it->second;
            else if (auto h = env.find("HOME"); h != env.end()) orig = h->second;
            else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) orig = pw->pw_dir;
            env["VELKOR_ORIG_ZDOTDIR"] = orig;
            env["ZDOTDIR"] = folder->string();
        }
        args = arguments ? *arguments : std::vector<std::string>{"-l"};
    } else if (name == "bash") {
        if (arguments) {
            args = *arguments;
        } else if (auto file = writeBashIntegration()) {
            args = {"--rcfile", file->string(), "-i"};
        } else {
            args = {"-l"};
        }
    } else {
        args = arguments ? *arguments : std::vector<std::string>{"-l"};
    }
    Launch launch;
    launch.argv.push_back(shell);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    for (auto& [k, v] : env) launch.env.push_back(k + "=" + v);
    return launch;
}

void PtySession::start(std::uint16_t rows, std::uint16_t cols, const std::string& shell,
                       const std::optional<std::vector<std::string>>& arguments) {
    {
        std::lock_guard lock(fdMutex_);
        // opened_ stays true after the shell has ended, so a second start() does nothing until
        // restart() clears it.
        if (opened_) return;
    }
    // Built before the fork: in a process with several threads the child may call only
    // async-signal-safe functions until execve, which rules out allocating. The pointers in argv
    // and envp refer into launch, so its strings must stay unchanged until then.
    Launch launch = buildLaunch(shell, arguments);
    std::vector<char*> argv;
    for (auto& a : launch.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : launch.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* path = launch.argv.front().c_str();

    // Made once and kept across restarts; non-blocking, so that draining it in restart() returns
    // at once when no wake-up is pending.
    if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return;

    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return;
    if (pid == 0) {
        // Child: default dispositions, empty mask, nothing but the terminal on 0..2.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::close_range(3, ~0U, 0);
        ::execve(path, argv.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    {
        std::lock_guard lock(fdMutex_);
        masterFd_ = master;
        opened_ = true;
    }
    childPid_ = pid;
    // Set before the thread exists: readLoop() tests running_ first and would otherwise go
    // straight to closing the terminal and waiting for the child.
    running_ = true;
    reader_ = std::thread([this] { readLoop(); });
}

void PtySession::readLoop() {
    std::vector<std::uint8_t> buffer(kChunk);
    int fd;
    {
        std::lock_guard lock(fdMutex_);
        fd = masterFd_;
    }
    while (running_.load() && !stopRequested_.load()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before the output, so a stop wins even when more data is waiting; that data is
        // not delivered.
        if (fds[1].revents) break;  // stop()
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            if (onData) onData(Bytes(buffer.begin(), buffer.begin() + n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // end of output, EIO once the child side closed
    }
    running_ = false;
    {
        // This thread alone closes the master descriptor.
        std::lock_guard lock(fdMutex_);
        ::close(masterFd_);
        // Cleared under the same lock as the close, so that write() or resize() cannot use a
        // descriptor number the system has since given to something else.
        masterFd_ = -1;
    }
    int status = 0;
    const pid_t pid = childPid_.exchange(-1);
    if (pid > 0) {
        if (stopRequested_.load()) {
            ::kill(pid, SIGHUP);
            // A shell that ignores the hang-up gets two seconds, then SIGKILL; it is reaped either way.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            pid_t w = 0;
            while ((w = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (w == 0) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            }
            status = 0;  // a stopped session reports 0
        } else {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }
    }
    if (onExit) onExit(status);
}

bool PtySession::isOpen() const {
    std::lock_guard lock(fdMutex_);
    return masterFd_ >= 0;
}

void PtySession::write(const Bytes& bytes) { write(bytes.data(), bytes.size()); }

void PtySession::write(const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    std::lock_guard lock(fdMutex_);
    if (masterFd_ < 0) return;
    std::size_t off = 0;
    while (off < len) {
        const ssize_t n = ::write(masterFd_, data + off, len - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // dropped
    }
}

void PtySession::resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(fdMutex_);
    if (masterFd_ < 0) return;
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    ::ioctl(masterFd_, TIOCSWINSZ, &ws);
}

void PtySession::stop() {
    // Only asks and returns: the hang-up, the wait and the kill happen on the read thread. The
    // flag is set before the wake-up so that the thread finds it when it chooses how to end the
    // child.
    stopRequested_ = true;
    running_ = false;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

void PtySession::restart(std::uint16_t rows, std::uint16_t cols, const std::string& shell,
                         const std::optional<std::vector<std::string>>& arguments) {
    if (running_.load()) return;
    join();
    {
        std::lock_guard lock(fdMutex_);
        if (masterFd_ >= 0) return;  // the read thread has not let go yet
        opened_ = false;
    }
    // Left set, the flag would end the new read loop before its first poll and have the new shell
    // hung up.
    stopRequested_ = false;
    if (wakeFd_ >= 0) {
        // For example, stop() called after the shell ended by itself leaves a count of 1 in the
        // eventfd; undrained, it would make the new loop's first poll return at once and end the
        // session.
        std::uint64_t pending = 0;
        [[maybe_unused]] auto n = ::read(wakeFd_, &pending, sizeof pending);  // a stale wake-up
    }
    start(rows, cols, shell, arguments);
}

int PtySession::foregroundProcessGroup() const {
    std::lock_guard lock(fdMutex_);
    if (masterFd_ < 0) return -1;
    return ::tcgetpgrp(masterFd_);
}

std::optional<termios> PtySession::lineSettings() const {
    std::lock_guard lock(fdMutex_);
    if (masterFd_ < 0) return std::nullopt;
    // Both ends of a pseudo-terminal share one set of settings: the master reads the ones that the
    // programs on the other end set.
    termios settings{};
    if (::tcgetattr(masterFd_, &settings) != 0) return std::nullopt;
    return settings;
}

void PtySession::join() {
    // A thread cannot join itself, so a call from a callback returns without waiting.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

}  // namespace velkor::ui::terminal
