/*
 * Appends debug lines to a file in a folder that belongs to the current user alone, when an
 * environment variable turns this on. debugLog() finds the folder and opens the file anew for each
 * line, under one mutex, and drops the line if either step fails.
 */
#include "ui/terminal/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace velkor::ui::terminal {
namespace {

// The environment is read once, at the first call; a variable that is set but empty also counts as
// on.
std::atomic<int>& enabledFlag() {
    static std::atomic<int> flag{std::getenv("VELKOR_TERM_DEBUG") != nullptr ? 1 : 0};
    return flag;
}

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

bool debugLogEnabled() { return enabledFlag().load(std::memory_order_relaxed) != 0; }

void setDebugLogEnabledForTesting(bool enabled) { enabledFlag().store(enabled ? 1 : 0); }

std::optional<std::filesystem::path> ensurePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    // An existing folder is accepted here and judged below. lstat() does not follow a symbolic
    // link, so a link fails the directory test, and mode 0755 is refused where 0700 passes.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0) return std::nullopt;
    return folder;
}

// The first variable that is set and not empty decides; if its folder is refused, the later ones
// are not tried.
std::optional<std::filesystem::path> privateFolder() {
    if (const char* dir = std::getenv("VELKOR_TERM_PRIVATE_DIR"); dir && *dir) return ensurePrivateFolder(dir);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return ensurePrivateFolder(std::filesystem::path(run) / "velkor-terminal");
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return ensurePrivateFolder(std::filesystem::path(state) / "velkor-terminal");
    if (const char* home = std::getenv("HOME"); home && *home)
        return ensurePrivateFolder(std::filesystem::path(home) / ".local" / "state" / "velkor-terminal");
    return std::nullopt;
}

std::filesystem::path debugLogPath() {
    auto folder = privateFolder();
    return folder ? *folder / "velkor-term-debug.log" : std::filesystem::path{};
}

void debugLog(const std::string& line) {
    if (!debugLogEnabled()) return;
    std::lock_guard lock(logMutex());
    const auto path = debugLogPath();
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t off = 0;
    // A write may take only part of the line: after 10 of 40 bytes the next one starts at offset
    // 10.
    while (off < line.size()) {
        const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace velkor::ui::terminal
