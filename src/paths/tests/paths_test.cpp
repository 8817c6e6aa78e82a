/*
 * Checks the path lookup, the one-time ledger copy and the folder lock against a real file system
 * below a fresh temporary directory. The fixture clears the environment variables that steer the
 * lookup and points HOME into that directory; a test then sets what it needs, and the next call
 * must already follow it. Where a second process or a restricted one is needed, the test forks.
 * Such a child inherits the environment, reports through its exit status or a pipe, and leaves
 * with _exit, so it never runs the fixture's teardown, which would delete the directory under the
 * parent.
 */
#include "paths/paths.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace velkor;
using util::LogLevel;

namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// directory whose st_mode is 040700 compares equal to 0700. When stat fails the test is marked as
// failed and 0 comes back.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so callers compare with text that is not
// empty.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a private HOME and a clean environment for the variables the paths read.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "VELKOR_DATA_DIR", "XDG_DATA_HOME"}) {
            const char* v = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty string, because
            // the two mean different things to data_dir() and teardown must restore the right one.
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            ::unsetenv(name);
        }
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velkor-paths-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        home_ = root_ / "home";
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        old_umask_ = ::umask(0);  // the modes must hold even with no file-creation mask
    }
    void TearDown() override {
        ::umask(old_umask_);
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        fs::remove_all(root_);
    }

    fs::path root_, home_;
    mode_t old_umask_ = 0;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST_F(PathsTest, DefaultDataDirIsUnderXdgDataHomeWithOwnerOnlyMode) {
    const auto dir = paths::data_dir();
    EXPECT_EQ(dir, home_ / ".local/share/VELKOR");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(paths::socket_path(), dir / "velkor.sock");

    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    EXPECT_EQ(paths::data_dir(), root_ / "xdg/VELKOR");
    EXPECT_EQ(mode_of(root_ / "xdg/VELKOR"), 0700u);

    ::setenv("XDG_DATA_HOME", "relative/xdg", 1);  // only an absolute XDG_DATA_HOME counts
    EXPECT_EQ(paths::data_dir(), home_ / ".local/share/VELKOR");
}

TEST_F(PathsTest, VelkorDataDirCreatesParentsAndTightensAnExistingDirectory) {
    const auto dir = root_ / "a/b/c";
    ::setenv("VELKOR_DATA_DIR", dir.c_str(), 1);
    EXPECT_EQ(paths::data_dir(), dir);
    EXPECT_EQ(mode_of(dir), 0700u);

    ::chmod(dir.c_str(), 0755);
    // Only the side effect matters here: the directory exists already with mode 0755, and the call
    // has to bring it back to 0700.
    paths::data_dir();
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(PathsTest, HomeUnsetEmptyOrRelativeUsesThePasswdHomeNeverTmp) {
    // The expected home comes from the passwd entry of the user running the tests, so the test
    // holds for whichever account that is.
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        // The null pointer stands for "unset", which setenv cannot express.
        if (value == nullptr) ::unsetenv("HOME");
        else ::setenv("HOME", value, 1);
        const char* label = value ? value : "<unset>";
        EXPECT_EQ(paths::home_dir(), fs::path(pw->pw_dir)) << label;
        EXPECT_EQ(paths::xdg_data_dir(), fs::path(pw->pw_dir) / ".local/share/VELKOR") << label;
        EXPECT_EQ(paths::container_legacy_dir(),
                  fs::path(pw->pw_dir) / ".var/app/tech.quenlow.velkor/data/VELKOR") << label;
        // rfind with start position 0 can match only at the very beginning, so a result of 0 would
        // mean the path starts with /tmp/.
        EXPECT_NE(paths::container_legacy_dir().string().rfind("/tmp/", 0), 0u) << label;
    }
}

TEST_F(PathsTest, EmptyVelkorDataDirIsTheWorkingDirectory) {
    ::setenv("VELKOR_DATA_DIR", "", 1);
    util::LogCapture logs;
    // Set but empty is not the same as unset: the default below HOME is not used. Joining an empty
    // path with a file name adds no slash, so the socket path stays relative, "velkor.sock".
    EXPECT_EQ(paths::data_dir(), fs::path());
    EXPECT_EQ(paths::socket_path(), fs::path("velkor.sock"));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(PathsTest, UncreatableDirectoryIsLoggedOncePerCallAndStillReturned) {
    write_file(root_ / "file", "x");
    ::chmod((root_ / "file").c_str(), 0644);

    // The parent of this path is a regular file, so creating the directory fails with ENOTDIR
    // whoever runs the test, root included.
    const auto below = root_ / "file/sub";
    ::setenv("VELKOR_DATA_DIR", below.c_str(), 1);
    util::LogCapture logs;
    EXPECT_EQ(paths::data_dir(), below);
    // The repeated call must fail and log again, which gives the two records counted below: a
    // failure is not remembered.
    EXPECT_EQ(paths::data_dir(), below);
    const auto errors = logs.find(LogLevel::Error, "Failed to create VELKOR data dir ");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message,
              "Failed to create VELKOR data dir \"" + below.string() + "\": " + std::strerror(ENOTDIR));

    // A regular file at the path itself: creation fails with the system's own text for a taken
    // path, yet the file's mode is still tightened.
    ::setenv("VELKOR_DATA_DIR", (root_ / "file").c_str(), 1);
    EXPECT_EQ(paths::data_dir(), root_ / "file");
    EXPECT_EQ(mode_of(root_ / "file"), 0700u);
    const auto taken = logs.find(LogLevel::Error, "Failed to create VELKOR data dir ");
    // The capture still holds the two records from the first path, so this call's record is the
    // third, at index 2.
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[2].message, "Failed to create VELKOR data dir \"" + (root_ / "file").string() + "\": " +
                                    std::strerror(EEXIST));
}

TEST_F(PathsTest, LegacyLedgerIsCopiedOnceAndNeverOverwrites) {
    const auto legacy = paths::container_legacy_dir();
    EXPECT_EQ(legacy, home_ / ".var/app/tech.quenlow.velkor/data/VELKOR");
    EXPECT_EQ(paths::container_legacy_vault_dir(), legacy / "vault");

    // No legacy folder: nothing happens, not even the data directory.
    ASSERT_TRUE(paths::migrate_from_container_if_needed().has_value());
    // data_dir() creates the directory it names, so its absence shows that the legacy folder is
    // looked for before data_dir() is called.
    EXPECT_FALSE(fs::exists(home_ / ".local/share/VELKOR"));

    fs::create_directories(legacy);
    write_file(legacy / "audit.db", "old ledger");
    ::chmod((legacy / "audit.db").c_str(), 0600);
    const auto target = root_ / "custom";
    ::setenv("VELKOR_DATA_DIR", target.c_str(), 1);  // the legacy folder is still found below HOME

    util::LogCapture logs;
    ASSERT_TRUE(paths::migrate_from_container_if_needed().has_value());
    EXPECT_EQ(read_file(target / "audit.db"), "old ledger");
    // The fixture's umask is 0, so no mask narrows the mode: the copy has to set 0600 itself.
    EXPECT_EQ(mode_of(target / "audit.db"), 0600u);
    EXPECT_TRUE(fs::exists(legacy / "audit.db"));
    EXPECT_EQ(logs.find(LogLevel::Info, "Migrated audit.db from container path to \"" + (target / "audit.db").string() + "\"").size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);  // no temp file left

    // The legacy text now differs from the copy, so an overwrite by the second call would show in
    // the content.
    write_file(legacy / "audit.db", "newer old ledger");
    ASSERT_TRUE(paths::migrate_from_container_if_needed().has_value());
    EXPECT_EQ(read_file(target / "audit.db"), "old ledger");
    // The only record is still the one from the first copy; a call that finds a ledger in place
    // logs nothing.
    EXPECT_EQ(logs.records().size(), 1u);
}

// Runs `body` in a child process in which link() fails with EPERM, as it does on a file system
// without hard links. The child's exit status, or 77 when the system cannot filter system calls.
int run_without_hard_links(const std::function<int()>& body) {
    // A seccomp filter cannot be taken off again, so it is installed in a child and the test
    // process keeps its working link().
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The program loads the system call number and compares it. On a match the jump offset 0
        // falls through to the return with EPERM; otherwise offset 1 skips that return. Both
        // numbers are tested because a C library may carry out link() through either call, and
        // some architectures have no SYS_link.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
#ifdef SYS_link
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
#endif
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
        // process.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal maps to 128 plus its number, for example 139 for signal 11, so it cannot
    // be mistaken for the statuses 0, 1, 77 and 78 used here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PathsTest, LegacyLedgerIsCopiedWhereTheFileSystemHasNoHardLinks) {
    const auto legacy = paths::container_legacy_dir();
    fs::create_directories(legacy);
    write_file(legacy / "audit.db", "old ledger");
    const auto target = root_ / "custom";
    ::setenv("VELKOR_DATA_DIR", target.c_str(), 1);

    const int status = run_without_hard_links([] {
        const fs::path probe_target = fs::path(std::getenv("VELKOR_DATA_DIR")) / "probe";
        // Proves that the filter works before the migration relies on it. The target directory
        // does not exist yet, but the filter answers before the kernel looks at the paths, so the
        // error is EPERM and not ENOENT.
        if (::link("/proc/self/exe", probe_target.c_str()) == 0 || errno != EPERM) return 78;
        auto result = paths::migrate_from_container_if_needed();
        // Written to stderr because a gtest failure recorded in the child would be lost with it;
        // the parent sees only the exit status.
        if (!result) std::fprintf(stderr, "migration failed: %s\n", result.error().message().c_str());
        return result ? 0 : 1;
    });
    if (status == 77) GTEST_SKIP() << "system call filters are not available here";
    ASSERT_NE(status, 78) << "link() was not refused in the child";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(target / "audit.db"), "old ledger");
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);  // no temp file left

    // Still never replaces a ledger that is there.
    write_file(legacy / "audit.db", "newer old ledger");
    ASSERT_EQ(run_without_hard_links([] { return paths::migrate_from_container_if_needed() ? 0 : 1; }), 0);
    EXPECT_EQ(read_file(target / "audit.db"), "old ledger");
}

TEST_F(PathsTest, CopiesLeftByAKilledMigrationAreRemoved) {
    const auto legacy = paths::container_legacy_dir();
    fs::create_directories(legacy);
    write_file(legacy / "audit.db", "old ledger");
    const auto target = root_ / "custom";
    ::setenv("VELKOR_DATA_DIR", target.c_str(), 1);
    fs::create_directories(target);

    // The child has to be waited for as well: until then it stays a zombie that still occupies its
    // process id.
    const pid_t gone = ::fork();  // a process id that no longer runs
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const auto stale = target / ("audit.db.migrating-" + std::to_string(gone));
    // The parent of the test process serves as a live process other than this one.
    const auto running = target / ("audit.db.migrating-" + std::to_string(::getppid()));
    write_file(stale, "half a led");
    write_file(running, "in progr");

    ASSERT_TRUE(paths::migrate_from_container_if_needed().has_value());
    // The whole text shows that the ledger was copied afresh from the legacy folder and not
    // completed from the cut-off file.
    EXPECT_EQ(read_file(target / "audit.db"), "old ledger");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));  // another process's copy in progress is left alone
}

TEST_F(PathsTest, FailedCopyReturnsTheSystemErrorAndLeavesNoLedger) {
    const auto legacy = paths::container_legacy_dir();
    // Opening a directory for reading succeeds and only read() fails, with EISDIR, so the error
    // arises after the copy has found its source.
    fs::create_directories(legacy / "audit.db");  // a directory cannot be read as a file
    const auto target = root_ / "custom";
    ::setenv("VELKOR_DATA_DIR", target.c_str(), 1);
    auto result = paths::migrate_from_container_if_needed();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), std::strerror(EISDIR));
    EXPECT_FALSE(fs::exists(target / "audit.db"));
}

namespace {

// A child process that holds `dir` until `release` is closed; its id, or -1.
struct LockHolder {
    pid_t pid = -1;
    int release = -1;
    // Closing the pipe comes first: the child ends only when its read sees end of file, so waiting
    // before that would block forever. After the wait the child is gone, and its lock with it.
    ~LockHolder() {
        if (release >= 0) ::close(release);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// Returns normally only once the child has reported that it holds the lock, so callers need no
// delay. The result goes into `holder` because gtest's ASSERT macros require a function returning
// void.
void start_holder(LockHolder& holder, const fs::path& dir) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    holder.pid = ::fork();
    ASSERT_GE(holder.pid, 0);
    // The child must close its own copy of the write end of `release`; while that stayed open, its
    // read below would never see end of file.
    if (holder.pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const char ok = paths::hold_data_dir(dir) ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        // No byte is ever sent on this pipe. The read blocks until the parent closes its end, and
        // the lock is held for that long.
        char c;
        (void)::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    holder.release = release[1];
    char ok = 0;
    // The parent has closed its copy of the write end, so a child that dies before reporting
    // yields 0 bytes and a failed assertion instead of a hang.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
}

}  // namespace

TEST_F(PathsTest, ADataFolderHasOneOwnerProcessUntilItEnds) {
    const auto dir = root_ / "data";
    fs::create_directories(dir);
    {
        LockHolder other;
        start_holder(other, dir);
        const auto refused = paths::hold_data_dir(dir);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "VELKOR is already running: the data folder \"" + dir.string() +
                                                 "\" is in use by process " + std::to_string(other.pid));
        // The refused attempt must leave the file alone: it still names the holder and not this
        // process.
        EXPECT_EQ(read_file(dir / paths::kLockFileName), std::to_string(other.pid) + "\n");
    }
    // The holder has ended: the folder is free, and this process may ask again as often as it likes.
    ASSERT_TRUE(paths::hold_data_dir(dir).has_value());
    EXPECT_TRUE(paths::hold_data_dir(dir).has_value());
    EXPECT_EQ(read_file(dir / paths::kLockFileName), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(dir / paths::kLockFileName), 0600u);

    // Another program is refused the lock while this process lives (flock(1) exits 3 then).
    const std::string probe = "flock -n -E 3 '" + (dir / paths::kLockFileName).string() + "' true";
    // The probe opens the lock file by itself and does not wait (-n). system() returns a wait
    // status, so the exit code has to be extracted; -E 3 sets the conflict code apart from the 1
    // that flock would use by default.
    const int status = std::system(probe.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 3);

    // A folder made anew under the same name is locked anew.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The path is the same but the directory is a new one without a lock file. Recognising the
    // folder by its name alone would report success here and write no file.
    ASSERT_TRUE(paths::hold_data_dir(dir).has_value());
    EXPECT_EQ(read_file(dir / paths::kLockFileName), std::to_string(::getpid()) + "\n");
}

TEST_F(PathsTest, AFolderThatCannotHoldTheLockSaysWhy) {
    write_file(root_ / "file", "x");
    const auto below_file = paths::hold_data_dir(root_ / "file" / "data");
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().message(),
              "Failed to lock the data folder \"" + (root_ / "file" / "data").string() + "\": Not a directory");

    // A folder this user may not write (root writes everywhere: the check runs as nobody).
    const auto dir = root_ / "ro";
    // Mode 0555 allows listing and entering but no new files. The root directory is opened to 0755
    // too, because mkdtemp made it 0700 and the other user would be stopped there instead of at
    // this folder.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0555);
    ::chmod(root_.c_str(), 0755);
    // Giving up root cannot be undone, so it happens in a child. Its exit status tells the cases
    // apart: 4 when the user could not be changed, 5 when the lock was granted, 6 when the message
    // differs, 0 when all is as expected.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(4);
        const auto refused = paths::hold_data_dir(dir);
        if (refused) ::_exit(5);
        const std::string expected = "Failed to lock the data folder \"" + dir.string() +
                                     "\": the folder is read-only (Permission denied)";
        ::_exit(refused.error().message() == expected ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod(dir.c_str(), 0700);
}
