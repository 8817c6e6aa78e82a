/*
 * Opens a pseudo-terminal, starts a shell on its slave side and keeps the master side to talk to
 * it. spawn_with_env() sizes the terminal before it starts the child, then hands the master, the
 * pid and the pidfd to one PtyShell, which owns them until release(). reader() and writer() give
 * out duplicates of the master with lifetimes of their own, so output and input can be handled
 * apart from the PtyShell object.
 */
#include "term/pty_shell.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "util/env.hpp"
#include "util/process.hpp"

namespace velkor::term {
namespace {

constexpr const char* kFallbackShell = "/bin/zsh";

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// A new pseudo-terminal of the given size: the master, and the path of its slave side.
util::Result<std::pair<util::UniqueFd, std::string>> open_pty(std::uint16_t rows, std::uint16_t cols) {
    // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal, and
    // O_CLOEXEC keeps the master from leaking into executed programs, where a stray copy would
    // hold the terminal open.
    util::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return util::fail(util::os_error(errno));
    char name[PATH_MAX];
    // The slave side cannot be opened until it has been unlocked, so this comes before its path is
    // handed out.
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return util::fail(util::os_error(errno));
    // ptsname_r returns the error number itself, hence rc and not errno.
    if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return util::fail(util::os_error(rc));
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return util::fail(util::os_error(errno));
    return std::pair{std::move(master), std::string(name)};
}

}  // namespace

// Zero means the end for the caller, so the buffer must not be empty: a read into an empty one
// would look the same.
util::Result<std::size_t> PtyReader::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        // Linux reports the hang-up of the slave side as EIO.
        if (errno == EIO) return 0;
        return util::fail(util::os_error(errno).context("read pty"));
    }
}

// A write may take just part of the bytes, so the loop drops what was taken and goes on. After an
// error some of the input may already have reached the shell.
util::Status PtyWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_.get(), bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return util::fail(util::os_error(errno).context("write pty"));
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
        // Copied at once, as getpwuid returns storage that a later call may overwrite.
        const std::string login = pw->pw_shell;
        if (executable(login)) return login;
    }
    return "/bin/sh";
}

util::Result<PtyShell> PtyShell::spawn_with_env(const std::optional<std::string>& shell, std::uint16_t rows,
                                                std::uint16_t cols, const std::vector<std::string>& args,
                                                const std::vector<std::pair<std::string, std::string>>& env) {
    auto pty = open_pty(rows, cols);
    if (!pty) return util::fail(std::move(pty.error()).context("openpty"));

    util::ProcessOptions options;
    options.argv.push_back(shell ? *shell : default_shell());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // TERM first, then the extra pairs in order: a later pair replaces an earlier one of the same
    // name.
    options.env_set.emplace_back("TERM", "xterm-256color");
    // The list starts with TERM, so a caller's own TERM pair replaces the default, and A=1
    // followed by A=2 leaves the single entry A=2.
    for (const auto& [name, value] : env) {
        auto same = std::find_if(options.env_set.begin(), options.env_set.end(),
                                 [&](const auto& entry) { return entry.first == name; });
        if (same != options.env_set.end()) {
            same->second = value;
        } else {
            options.env_set.emplace_back(name, value);
        }
    }
    // The shell leads a new session with the terminal as its controlling terminal and as its
    // only standard descriptors.
    options.terminal = pty->second;

    auto child = util::spawn_child(options);
    // On failure the master is closed when pty goes out of scope.
    if (!child) return util::fail(std::move(child.error()).context("spawn shell"));
    return PtyShell(std::move(pty->first), child->pid, std::move(child->pidfd));
}

PtyShell& PtyShell::operator=(PtyShell&& other) noexcept {
    // Without this test a self-move would release the very shell it is meant to keep.
    if (this != &other) {
        release();
        master_ = std::move(other.master_);
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

PtyShell::~PtyShell() { release(); }

// Shared by the destructor and move assignment. Setting pid_ to -1 makes a second call, or one on
// a moved-from object, stop before it touches a child.
void PtyShell::release() noexcept {
    // Closed before the wait for the child, which needs the hang-up to end. The kernel hangs up
    // when the last master descriptor closes, so a live PtyReader or PtyWriter holds it back.
    master_.reset();
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0) return;
    // The hang-up ends an interactive shell; one that ignores it is killed after the grace.
    util::SpawnedChild child;
    child.pid = pid;
    child.pidfd = std::move(pidfd_);
    try {
        util::release_child(std::move(child), kHangupGrace);
    } catch (...) {
    }
}

util::Result<PtyReader> PtyShell::reader() const {
    // The duplicate shares its open file description with master_, so a status flag such as
    // O_NONBLOCK set on one holds for both.
    util::UniqueFd fd(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return util::fail(util::os_error(errno).context("clone pty reader"));
    return PtyReader(std::move(fd));
}

util::Result<PtyWriter> PtyShell::writer() const {
    util::UniqueFd fd(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return util::fail(util::os_error(errno).context("take pty writer"));
    return PtyWriter(std::move(fd));
}

// When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
// group, which is how a running program learns of it.
util::Status PtyShell::resize(std::uint16_t rows, std::uint16_t cols) const {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) return util::fail(util::os_error(errno).context("resize pty"));
    return {};
}

}  // namespace velkor::term
