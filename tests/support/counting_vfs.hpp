#pragma once
// A SQLite VFS named "velkor_count" that wraps the default one and counts the bytes written to
// every file it opens (the database, its journal or write-ahead log) and the syncs of those files
// to the disk. Open a ledger through it with a "file:<path>?vfs=velkor_count" name and read
// written_bytes() or syncs() around the work to measure. A test can also run code of its own
// before every sync (set_sync_hook), for example to hold a writer in the middle of a commit, and
// make the disk full (set_disk_full): every write then fails as a full disk fails it, and run a
// function after every write made (set_after_write; kill_vfs.hpp kills the process there).

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace velkor::testing {

namespace counting_vfs_detail {

inline std::atomic<std::uint64_t> g_written{0};
inline std::atomic<std::uint64_t> g_syncs{0};
inline std::atomic<bool> g_full{false};
inline std::atomic<std::uint64_t> g_refused{0};
// Called after each write made, with the open flags of the file written (SQLITE_OPEN_MAIN_DB...).
inline std::atomic<void (*)(int)> g_after_write{nullptr};
inline std::mutex g_hook_mutex;
inline std::function<void()> g_sync_hook;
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
    if (g_full) {
        ++g_refused;
        return SQLITE_FULL;
    }
    const int rc = real(f)->pMethods->xWrite(real(f), b, n, o);
    if (rc == SQLITE_OK) g_written += static_cast<std::uint64_t>(n);
    if (auto after = g_after_write.load()) after(as(f)->flags);
    return rc;
}
inline int truncate(sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
inline int sync(sqlite3_file* f, int fl) {
    ++g_syncs;
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_sync_hook;
    }
    if (hook) hook();
    return real(f)->pMethods->xSync(real(f), fl);
}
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

// Version 2 methods: the shared-memory calls write-ahead logging needs.
inline const sqlite3_io_methods kMethods = {2,        close,     read,      write,       truncate, sync,
                                            size,     lock,      unlock,    reserved,    control,  sector,
                                            device,   shm_map,   shm_lock,  shm_barrier, shm_unmap, nullptr,
                                            nullptr};

inline int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    f->pMethods = nullptr;
    as(f)->flags = flags;
    const int rc = g_real->xOpen(g_real, name, as(f)->real(), flags, out_flags);
    if (rc == SQLITE_OK) f->pMethods = &kMethods;
    return rc;
}

}  // namespace counting_vfs_detail

// Registers the VFS once (not as the default); later calls do nothing.
inline void register_counting_vfs() {
    namespace d = counting_vfs_detail;
    static sqlite3_vfs vfs{};
    if (d::g_real != nullptr) return;
    d::g_real = sqlite3_vfs_find(nullptr);
    if (d::g_real == nullptr) throw std::runtime_error("no default SQLite VFS");
    vfs.iVersion = 1;
    vfs.szOsFile = static_cast<int>(sizeof(d::File)) + d::g_real->szOsFile;
    vfs.mxPathname = d::g_real->mxPathname;
    vfs.zName = "velkor_count";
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
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the counting VFS");
}

// Bytes written through the VFS since the process started.
inline std::uint64_t written_bytes() { return counting_vfs_detail::g_written.load(); }
// Runs `hook` (on the syncing thread) before every later sync; an empty function removes it.
inline void set_sync_hook(std::function<void()> hook) {
    std::lock_guard lock(counting_vfs_detail::g_hook_mutex);
    counting_vfs_detail::g_sync_hook = std::move(hook);
}

// While set, every write through the VFS fails with SQLITE_FULL ("database or disk is full").
inline void set_disk_full(bool full) { counting_vfs_detail::g_full = full; }
// Writes refused as full since the process started: a test that waits for retries on a full disk
// counts them here rather than hoping that a pause was long enough for them.
inline std::uint64_t refused_writes() { return counting_vfs_detail::g_refused.load(); }
// Runs `after(open flags of the file)` after every write made through the VFS (nullptr: none).
inline void set_after_write(void (*after)(int)) { counting_vfs_detail::g_after_write = after; }

// Syncs of files opened through the VFS since the process started.
inline std::uint64_t syncs() { return counting_vfs_detail::g_syncs.load(); }

}  // namespace velkor::testing
