#pragma once
// Kills at every write: a SQLite VFS named "velkor_kill" that wraps the default one and, once
// armed, performs the chosen write to the main database file or its write-ahead log and then
// kills its own process with SIGKILL; and at_every_kill_point, which runs an operation in forked
// children killed at their first, second, third... such write until one completes, and has each
// copy of the ledger inspected after a clean reopen.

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
inline sqlite3_vfs* g_real = nullptr;

struct File {
    sqlite3_file base;
    int flags;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
inline File* as(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
inline sqlite3_file* real(sqlite3_file* f) { return as(f)->real(); }

inline int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
inline int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    const int rc = real(f)->pMethods->xWrite(real(f), b, n, o);
    if (g_armed && (as(f)->flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 && ++g_db_writes == g_kill_at)
        ::kill(::getpid(), SIGKILL);
    return rc;
}
inline int truncate(sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
inline int sync(sqlite3_file* f, int fl) { return real(f)->pMethods->xSync(real(f), fl); }
inline int size(sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); }
inline int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
inline int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
inline int reserved(sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); }
inline int control(sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); }
inline int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, p);
}
inline int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }

// Version 2: the shared-memory methods that write-ahead logging needs.
inline const sqlite3_io_methods kMethods = {2,      close,  read,     write,   truncate, sync,     size,
                                            lock,   unlock, reserved, control, sector,   device,   shm_map,
                                            shm_lock, shm_barrier, shm_unmap, nullptr, nullptr};

inline int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = as(f);
    file->base.pMethods = nullptr;
    file->flags = flags;
    const int rc = g_real->xOpen(g_real, name, file->real(), flags, out_flags);
    if (rc == SQLITE_OK) file->base.pMethods = &kMethods;
    return rc;
}

}  // namespace kill_vfs_detail

// Registers the VFS once (not as the default); later calls do nothing.
inline void register_kill_vfs() {
    namespace d = kill_vfs_detail;
    static sqlite3_vfs vfs{};
    if (d::g_real != nullptr) return;
    d::g_real = sqlite3_vfs_find(nullptr);
    vfs.iVersion = 1;
    vfs.szOsFile = static_cast<int>(sizeof(d::File)) + d::g_real->szOsFile;
    vfs.mxPathname = d::g_real->mxPathname;
    vfs.zName = "velkor_kill";
    vfs.xOpen = d::open;
    vfs.xDelete = [](sqlite3_vfs*, const char* n, int s) { return d::g_real->xDelete(d::g_real, n, s); };
    vfs.xAccess = [](sqlite3_vfs*, const char* n, int fl, int* o) { return d::g_real->xAccess(d::g_real, n, fl, o); };
    vfs.xFullPathname = [](sqlite3_vfs*, const char* n, int k, char* o) {
        return d::g_real->xFullPathname(d::g_real, n, k, o);
    };
    vfs.xRandomness = [](sqlite3_vfs*, int n, char* o) { return d::g_real->xRandomness(d::g_real, n, o); };
    vfs.xSleep = [](sqlite3_vfs*, int us) { return d::g_real->xSleep(d::g_real, us); };
    vfs.xCurrentTime = [](sqlite3_vfs*, double* t) { return d::g_real->xCurrentTime(d::g_real, t); };
    vfs.xGetLastError = [](sqlite3_vfs*, int n, char* o) { return d::g_real->xGetLastError(d::g_real, n, o); };
    ASSERT_EQ(sqlite3_vfs_register(&vfs, 0), SQLITE_OK);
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
            auto store = audit::AuditManager::open(std::filesystem::path("file:" + file.string() + "?vfs=velkor_kill"));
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
