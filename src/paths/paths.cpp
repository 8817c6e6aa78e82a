#include "paths/paths.hpp"

#include "util/dirs.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::paths {
namespace {

constexpr std::string_view kLogTarget = "velkor_paths";
// The application id under which the earlier sandboxed (Flatpak) build kept its data.
constexpr const char* kLegacyAppId = "tech.quenlow.velkor";

std::string errno_text(int err) { return std::strerror(err); }

constexpr std::string_view kMigratingSuffix = ".migrating-";

// Moves a finished copy to its final name without ever replacing a file there: a hard link where
// the file system has them, else a rename that refuses to replace. EEXIST when the name is taken.
int publish_no_replace(const std::filesystem::path& tmp, const std::filesystem::path& target) {
    if (::link(tmp.c_str(), target.c_str()) == 0) return 0;
    const int link_err = errno;
    if (link_err != EPERM && link_err != ENOTSUP && link_err != EOPNOTSUPP && link_err != ENOSYS &&
        link_err != EMLINK)
        return link_err;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int rename_err = errno;
    // A file system with neither: report the link's refusal, which names the missing feature.
    return rename_err == EINVAL || rename_err == ENOSYS ? link_err : rename_err;
}

// Removes copies that a process killed in the middle of a migration left beside the ledger (their
// process is gone; a copy of a process still running is left alone).
void remove_stale_copies(const std::filesystem::path& dir, const std::filesystem::path& ledger) {
    const std::string prefix = ledger.filename().string() + std::string(kMigratingSuffix);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        const bool alive = pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
        if (!alive) ::unlink(it->path().c_str());
    }
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto home = util::env_text("HOME"); home && home->starts_with('/')) return *home;
    // HOME unusable (unset, empty or relative): the passwd entry's home, never a shared folder such
    // as /tmp nor a folder that depends on the working directory.
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/')
        return result->pw_dir;
    util::log_error(kLogTarget, "HOME is not an absolute path and the user has no home directory in the passwd database");
    return {};
}

std::filesystem::path xdg_data_dir() {
    if (auto xdg = util::env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        return std::filesystem::path(*xdg) / "VELKOR";
    return home_dir() / ".local" / "share" / "VELKOR";
}

std::filesystem::path data_dir() {
    const auto custom = util::env_text("VELKOR_DATA_DIR");
    const std::filesystem::path dir = custom ? std::filesystem::path(*custom) : xdg_data_dir();
    // Created owner-only from the start, so the data directory is never open to other users.
    if (const int err = util::create_dir_all(dir, 0700); err != 0) {
        util::log_error(kLogTarget, "Failed to create VELKOR data dir " + util::quoted(dir) + ": " + errno_text(err));
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        (void)::chmod(dir.c_str(), 0700);
    }
    return dir;
}

std::filesystem::path socket_path() { return data_dir() / "velkor.sock"; }

std::filesystem::path container_legacy_dir() {
    return home_dir() / ".var" / "app" / kLegacyAppId / "data" / "VELKOR";
}

std::filesystem::path container_legacy_vault_dir() { return container_legacy_dir() / "vault"; }

util::Status migrate_from_container_if_needed() {
    struct stat st{};
    const auto legacy = container_legacy_dir();
    if (::stat(legacy.c_str(), &st) != 0) return {};
    const auto dir = data_dir();
    const auto old_file = legacy / "audit.db";
    const auto new_file = dir / "audit.db";
    remove_stale_copies(dir, new_file);
    if (::stat(old_file.c_str(), &st) != 0) return {};
    struct stat existing{};
    if (::stat(new_file.c_str(), &existing) == 0) return {};

    // Copy into a private temporary file first and move it into place only when complete, so an
    // interrupted copy never leaves a truncated ledger that a later start would take as the real one.
    const int in = ::open(old_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return util::fail(errno_text(errno));
    auto tmp = new_file;
    tmp += std::string(kMigratingSuffix) + std::to_string(::getpid());
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return util::fail(errno_text(e));
    }
    int err = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            off += w;
        }
        if (err != 0) break;
    }
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    if (err == 0 && ::fsync(out) != 0) err = errno;
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    // Never replaces: a ledger that appeared meanwhile is kept.
    if (err == 0) err = publish_no_replace(tmp, new_file);
    ::unlink(tmp.c_str());  // after a rename, nothing is left at that name
    if (err == EEXIST) return {};
    if (err != 0) return util::fail(errno_text(err));
    util::log_info(kLogTarget, "Migrated audit.db from container path to " + util::quoted(new_file));
    return {};
}

namespace {

// The data folders this process holds, by device and inode, with the descriptor of each lock
// file (open for the process's life).
std::mutex g_held_mutex;
std::map<std::pair<dev_t, ino_t>, int>& held_folders() {
    static auto* const held = new std::map<std::pair<dev_t, ino_t>, int>();
    return *held;
}

// The process id that the holder wrote into the lock file, or nothing.
std::optional<long> lock_holder(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0) return std::nullopt;
    return pid;
}

bool read_only_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

util::Status hold_data_dir(const std::filesystem::path& dir) {
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) {
        const int err = errno;
        return util::fail(util::Error("Failed to lock the data folder " + util::quoted(dir) + ": " + errno_text(err))
                              .with_code(err));
    }
    std::lock_guard lock(g_held_mutex);
    auto& held = held_folders();
    const std::pair<dev_t, ino_t> key{folder.st_dev, folder.st_ino};
    const auto file = dir / kLockFileName;
    if (auto it = held.find(key); it != held.end()) {
        // Still the folder's lock file (a folder removed and made again may reuse the inode).
        struct stat mine {};
        struct stat there {};
        if (::fstat(it->second, &mine) == 0 && ::lstat(file.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
            mine.st_ino == there.st_ino && mine.st_nlink > 0)
            return {};
        ::close(it->second);
        held.erase(it);
    }

    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        std::string why = errno_text(err);
        if (read_only_error(err)) why = "the folder is read-only (" + why + ")";
        return util::fail(
            util::Error("Failed to lock the data folder " + util::quoted(dir) + ": " + why).with_code(err));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            const auto pid = lock_holder(file);
            const std::string holder = pid ? "process " + std::to_string(*pid) : std::string("another process");
            return util::fail(util::Error("VELKOR is already running: the data folder " + util::quoted(dir) +
                                          " is in use by " + holder)
                                  .with_code(err));
        }
        return util::fail(util::Error("Failed to lock the data folder " + util::quoted(dir) + ": " + errno_text(err))
                              .with_code(err));
    }
    // The holder's id, for the message a second launch shows; a failed write only loses that.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        util::log_warn(kLogTarget, "Failed to write the process id into " + util::quoted(file) + ": " + errno_text(errno));
    held.emplace(key, fd);
    return {};
}

}  // namespace velkor::paths
