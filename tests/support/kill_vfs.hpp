#pragma once
// Kills at every write: the counting VFS (counting_vfs.hpp) set so that, once armed, it performs
// the chosen write to the main database file or its write-ahead log and then kills its own
// process with SIGKILL; and at_every_kill_point, which runs an operation in forked children
// killed at their first, second, third... such write until one completes, and has each copy of
// the ledger inspected after a clean reopen.

#include "counting_vfs.hpp"
#include "temp_ledger.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velkor::testing {

namespace kill_vfs_detail {

inline volatile bool g_armed = false;
inline int g_kill_at = 1;  // the number of the database (or log) write that kills the process
inline int g_db_writes = 0;
inline int g_series = 0;  // numbers the copies made by one test

inline void after_write(int flags) {
    if (g_armed && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 && ++g_db_writes == g_kill_at)
        ::kill(::getpid(), SIGKILL);
}

}  // namespace kill_vfs_detail

// The counting VFS (counting_vfs.hpp), set to kill once armed; later calls do nothing more.
inline void register_kill_vfs() {
    register_counting_vfs();
    set_after_write(&kill_vfs_detail::after_write);
}

// Runs `operation` in a child that opens a copy of `base` through the killing VFS (armed before
// the open when `arm_before_open`), killed at its first, second, third... write to the database
// file or its log, until a child completes the operation. `shows(file)` tells whether a copy holds
// the operation and `check(file, completed)` inspects every copy after a clean reopen: a killed
// child must have left the state before the operation or, once the write that commits it was
// made (with write-ahead logging, the log frame that marks the commit), all of it; never a part.
template <typename Operation, typename Shows, typename Check>
void at_every_kill_point(const std::filesystem::path& base, bool arm_before_open, Operation operation, Shows shows,
                         Check check) {
    namespace d = kill_vfs_detail;
    register_kill_vfs();
    const int series = ++d::g_series;
    int killed_before = 0;
    bool committed = false;
    for (int kill_at = 1; kill_at < 100; ++kill_at) {
        const auto file = base.parent_path() / ("run" + std::to_string(series) + "-" + std::to_string(kill_at) + ".db");
        std::filesystem::copy_file(base, file);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            d::g_kill_at = kill_at;
            d::g_armed = arm_before_open;
            auto store = audit::AuditManager::open(std::filesystem::path("file:" + file.string() + "?vfs=velkor_count"));
            if (!store) ::_exit(2);
            d::g_armed = true;
            operation(*store);
            ::_exit(3);  // the operation finished before the chosen write
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 3);
            check(file, true);
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
        // The killed write left a hot journal or an uncheckpointed log for the reopen to settle.
        auto journal = file;
        journal += "-journal";
        auto log = file;
        log += "-wal";
        ASSERT_TRUE(std::filesystem::exists(journal) || std::filesystem::exists(log)) << "kill point " << kill_at;
        SCOPED_TRACE("killed at database write " + std::to_string(kill_at));
        const bool done = shows(file);
        EXPECT_TRUE(done || !committed) << "a commit came undone";
        committed = committed || done;
        if (!done) ++killed_before;
        check(file, done);
    }
    EXPECT_GT(killed_before, 0);
}

// For operations whose copies are inspected the same way however the child ended.
template <typename Operation, typename Check>
void at_every_kill_point(const std::filesystem::path& base, bool arm_before_open, Operation operation, Check check) {
    at_every_kill_point(base, arm_before_open, operation, [](const std::filesystem::path&) { return false; }, check);
}

}  // namespace velkor::testing
