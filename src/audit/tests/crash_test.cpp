// A child process is killed with SIGKILL in the middle of a multi-step operation, after SQLite
// has begun writing the database file itself (its journal is then "hot"). The parent reopens the
// file and checks that it is intact and holds either the whole operation or none of it.
//
// The kill is placed by a small VFS that wraps the default one: once armed, it performs the
// chosen write to the main database file or its write-ahead log and then kills its own process.

#include "audit/tests/test_support.hpp"

#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velkor;
using namespace velkor::audit;
using namespace velkor::audit::testing;

namespace {

// --- The killing VFS ---------------------------------------------------------------------------

volatile bool g_armed = false;
int g_kill_at = 1;     // the number of the database (or log) write that kills the process
int g_db_writes = 0;
int g_series = 0;      // numbers the copies made by one test
sqlite3_vfs* g_real = nullptr;

struct KillFile {
    sqlite3_file base;
    int flags;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

KillFile* as_kill(sqlite3_file* f) { return reinterpret_cast<KillFile*>(f); }

int k_close(sqlite3_file* f) { return as_kill(f)->real()->pMethods->xClose(as_kill(f)->real()); }
int k_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return as_kill(f)->real()->pMethods->xRead(as_kill(f)->real(), b, n, o); }
int k_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    const int rc = as_kill(f)->real()->pMethods->xWrite(as_kill(f)->real(), b, n, o);
    if (g_armed && (as_kill(f)->flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 && ++g_db_writes == g_kill_at)
        ::kill(::getpid(), SIGKILL);
    return rc;
}
int k_truncate(sqlite3_file* f, sqlite3_int64 s) { return as_kill(f)->real()->pMethods->xTruncate(as_kill(f)->real(), s); }
int k_sync(sqlite3_file* f, int fl) { return as_kill(f)->real()->pMethods->xSync(as_kill(f)->real(), fl); }
int k_size(sqlite3_file* f, sqlite3_int64* s) { return as_kill(f)->real()->pMethods->xFileSize(as_kill(f)->real(), s); }
int k_lock(sqlite3_file* f, int l) { return as_kill(f)->real()->pMethods->xLock(as_kill(f)->real(), l); }
int k_unlock(sqlite3_file* f, int l) { return as_kill(f)->real()->pMethods->xUnlock(as_kill(f)->real(), l); }
int k_reserved(sqlite3_file* f, int* r) { return as_kill(f)->real()->pMethods->xCheckReservedLock(as_kill(f)->real(), r); }
int k_control(sqlite3_file* f, int op, void* a) { return as_kill(f)->real()->pMethods->xFileControl(as_kill(f)->real(), op, a); }
int k_sector(sqlite3_file* f) { return as_kill(f)->real()->pMethods->xSectorSize(as_kill(f)->real()); }
int k_device(sqlite3_file* f) { return as_kill(f)->real()->pMethods->xDeviceCharacteristics(as_kill(f)->real()); }
int k_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return as_kill(f)->real()->pMethods->xShmMap(as_kill(f)->real(), pg, sz, extend, p);
}
int k_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return as_kill(f)->real()->pMethods->xShmLock(as_kill(f)->real(), offset, n, flags);
}
void k_shm_barrier(sqlite3_file* f) { as_kill(f)->real()->pMethods->xShmBarrier(as_kill(f)->real()); }
int k_shm_unmap(sqlite3_file* f, int del) { return as_kill(f)->real()->pMethods->xShmUnmap(as_kill(f)->real(), del); }

// Version 2: the shared-memory methods that write-ahead logging needs.
const sqlite3_io_methods kKillMethods = {2,      k_close,  k_read,     k_write,   k_truncate, k_sync,   k_size,
                                         k_lock, k_unlock, k_reserved, k_control, k_sector,   k_device, k_shm_map,
                                         k_shm_lock, k_shm_barrier, k_shm_unmap, nullptr, nullptr};

int k_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = as_kill(f);
    file->base.pMethods = nullptr;
    file->flags = flags;
    const int rc = g_real->xOpen(g_real, name, file->real(), flags, out_flags);
    if (rc == SQLITE_OK) file->base.pMethods = &kKillMethods;
    return rc;
}
int k_delete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int k_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int k_full(sqlite3_vfs*, const char* name, int n, char* out) { return g_real->xFullPathname(g_real, name, n, out); }
int k_random(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int k_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int k_time(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int k_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }

void register_kill_vfs() {
    static sqlite3_vfs vfs{};
    if (g_real != nullptr) return;
    g_real = sqlite3_vfs_find(nullptr);
    vfs.iVersion = 1;
    vfs.szOsFile = static_cast<int>(sizeof(KillFile)) + g_real->szOsFile;
    vfs.mxPathname = g_real->mxPathname;
    vfs.zName = "velkor_kill";
    vfs.xOpen = k_open;
    vfs.xDelete = k_delete;
    vfs.xAccess = k_access;
    vfs.xFullPathname = k_full;
    vfs.xRandomness = k_random;
    vfs.xSleep = k_sleep;
    vfs.xCurrentTime = k_time;
    vfs.xGetLastError = k_error;
    ASSERT_EQ(sqlite3_vfs_register(&vfs, 0), SQLITE_OK);
}

// --- The scenarios -----------------------------------------------------------------------------

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(VELKOR_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
    register_kill_vfs();
    const int series = ++g_series;
    int killed = 0;
    int killed_before = 0;
    bool committed = false;
    for (int kill_at = 1; kill_at < 100; ++kill_at) {
        const auto file = base.parent_path() / ("run" + std::to_string(series) + "-" + std::to_string(kill_at) + ".db");
        std::filesystem::copy_file(base, file);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_kill_at = kill_at;
            g_armed = arm_before_open;
            auto store = AuditManager::open(std::filesystem::path("file:" + file.string() + "?vfs=velkor_kill"));
            if (!store) ::_exit(2);
            g_armed = true;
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
        ++killed;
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

void expect_intact(const std::filesystem::path& file) {
    RawDb raw(file);
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
}

TEST(CrashSafety, KilledAdmissionLeavesNeitherRow) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = open_ledger(base);
        ASSERT_TRUE(store.admit_turn("other", "u0", "p", "a0", "operator").value());
    }
    at_every_kill_point(
        base, false, [](const AuditManager& s) { (void)s.admit_turn("main", "u1", "hello", "a1", "operator"); },
        [](const std::filesystem::path& file) { return open_ledger(file).turn_status("a1").value().has_value(); },
        [](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            EXPECT_EQ(store.turn_status("u1").value().has_value(), completed);
            EXPECT_EQ(store.turn_status("a1").value().has_value(), completed);
            EXPECT_EQ(store.open_turns().value().size(), completed ? 2u : 1u);
        });
}

TEST(CrashSafety, KilledTerminalWriteKeepsTurnStreamingWithCheckpoint) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = open_ledger(base);
        ASSERT_TRUE(store.admit_turn("main", "u1", "p", "a1", "operator").value());
        ASSERT_TRUE(store.upsert_checkpoint("a1", "main", "partial", "why", 7, 3));
    }
    at_every_kill_point(
        base, false,
        [](const AuditManager& s) { (void)s.finish_turn_if_streaming("a1", "complete", "final", std::nullopt, TurnUsage{1, 2}); },
        [](const std::filesystem::path& file) { return open_ledger(file).turn_status("a1").value() == "complete"; },
        [](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            EXPECT_EQ(store.turn_status("a1").value(), completed ? "complete" : "streaming");
            EXPECT_EQ(store.get_turn_checkpoint("a1").value().has_value(), !completed);
        });
}

// A turn's end and its ending events are one fact: a kill leaves both or neither, never a
// finished row whose events are missing.
TEST(CrashSafety, KilledTurnEndingLeavesRowAndEventsTogether) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = open_ledger(base);
        ASSERT_TRUE(store.admit_turn("main", "u1", "p", "a1", "operator").value());
        ASSERT_TRUE(store.append_event("TurnStarted", util::Json{{"kind", "TurnStarted"}, {"turn_id", "a1"}}));
    }
    at_every_kill_point(
        base, false,
        [](const AuditManager& s) {
            const EndingEvent ending[] = {
                {"TurnCompleted", R"({"kind":"TurnCompleted","turn_id":"a1","content":"final"})"},
                {"WireAppended", R"({"kind":"WireAppended","status":"completed"})"}};
            (void)s.finish_turn_with_events("a1", "complete", "final", std::nullopt, TurnUsage{7, 150}, ending,
                                            UsageCharge{"v", "2026-01-01", 7, 150});
        },
        [](const std::filesystem::path& file) { return open_ledger(file).turn_status("a1").value() == "complete"; },
        [](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            RawDb raw(file);
            EXPECT_EQ(store.turn_status("a1").value(), completed ? "complete" : "streaming");
            EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events WHERE kind IN ('TurnCompleted', 'WireAppended')"),
                      completed ? 2 : 0);
            // The charge is counted in the same commit: with the ending, or not at all.
            EXPECT_EQ(store.usage_today("v", "2026-01-01").value().usage_out, completed ? 150 : 0);
        });
}

// A trigger's fire is one fact: killed at any write, the file holds the charge, the turn, its
// TriggerFired and the trigger's mark together, or none of them; a restart then cannot fire the
// trigger a second time for a turn it admitted.
TEST(CrashSafety, KilledTriggerFireLeavesAllOfItOrNone) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        auto store = open_ledger(base);
        ASSERT_TRUE(store.track_upsert("t", "T", "fake", 1));
        ASSERT_TRUE(store.grant_rearm("autonomy", "t", "autonomous_dispatch", 5, "2999-01-01T00:00:00+00:00"));
        ASSERT_TRUE(store.trigger_create("g", "schedule", "t", "wake", std::nullopt, "2020-01-01T00:00:00+00:00"));
    }
    const auto fire = [](const AuditManager& s) {
        const TriggerFire f{"g", "t", "2025-01-01T00:00:00+00:00", true,
                            TurnAdmission{"t", "u1", "wake", "a1", "trigger", SendCount{"fake", "2025-01-01"}}};
        (void)s.fire_trigger(f, [](FireResult, const GrantRow& grant) -> Result<std::vector<EndingEvent>> {
            return std::vector<EndingEvent>{
                {"TurnStarted", R"({"kind":"TurnStarted","turn_id":"a1"})"},
                {"TriggerFired", R"({"grant_id":")" + grant.grant_id + R"(","kind":"TriggerFired","turn_id":"a1"})"}};
        });
    };
    at_every_kill_point(
        base, false, fire,
        [](const std::filesystem::path& file) { return open_ledger(file).turn_status("a1").value().has_value(); },
        [](const std::filesystem::path& file, bool fired) {
            auto store = open_ledger(file);
            expect_intact(file);
            RawDb raw(file);
            EXPECT_EQ(raw.count("SELECT COUNT(*) FROM conversation_turns"), fired ? 2 : 0);
            EXPECT_EQ(raw.count("SELECT COUNT(*) FROM harness_events WHERE kind IN ('TurnStarted', 'TriggerFired')"),
                      fired ? 2 : 0);
            EXPECT_EQ(store.grants_active_for_track("autonomy", "t").value().at(0).charge_used, fired ? 1 : 0);
            EXPECT_EQ(store.usage_today("fake", "2025-01-01").value().sends, fired ? 1 : 0);
            EXPECT_EQ(raw.value("SELECT status FROM triggers WHERE trigger_id = 'g'"), fired ? "done" : "active");
            EXPECT_EQ(store.triggers_due("2025-01-01T00:00:00+00:00").value().size(), fired ? 0u : 1u);
        });
}

TEST(CrashSafety, KilledGrantOperationsChangeNothing) {
    TempDir dir;
    const auto base = dir / "base.db";
    std::string first;
    {
        auto store = open_ledger(base);
        first = store.grant_rearm("autonomy", "t", "autonomous_dispatch", 3, "2999-01-01T00:00:00+00:00").value();
        ASSERT_TRUE(store.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "2025-01-01T00:00:00+00:00").value());
    }
    at_every_kill_point(
        base, false,
        [](const AuditManager& s) { (void)s.grant_rearm("autonomy", "t", "autonomous_dispatch", 9, "2999-01-01T00:00:00+00:00"); },
        [](const std::filesystem::path& file) { return RawDb(file).count("SELECT COUNT(*) FROM grants") == 2; },
        [&](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            RawDb raw(file);
            EXPECT_EQ(raw.count("SELECT COUNT(*) FROM grants"), completed ? 2 : 1);
            auto active = store.grants_active_for_track("autonomy", "t").value();
            ASSERT_EQ(active.size(), 1u);
            EXPECT_EQ(active[0].grant_id == first, !completed);
        });
    at_every_kill_point(
        base, false,
        [](const AuditManager& s) { (void)s.grant_check_and_burn("autonomy", "t", "autonomous_dispatch", "2025-01-01T00:00:00+00:00"); },
        [](const std::filesystem::path& file) {
            return open_ledger(file).grants_active_for_track("autonomy", "t").value().at(0).charge_used == 2;
        },
        [](const std::filesystem::path& file, bool completed) {
            auto store = open_ledger(file);
            expect_intact(file);
            auto active = store.grants_active_for_track("autonomy", "t").value();
            ASSERT_EQ(active.size(), 1u);
            EXPECT_EQ(active[0].charge_used, completed ? 2 : 1);
        });
}

TEST(CrashSafety, KilledMigrationLeavesTheOlderVersion) {
    TempDir dir;
    const auto base = dir / "base.db";
    {
        RawDb raw(base);
        raw.exec(read_fixture("schema_v1.sql"));
    }
    at_every_kill_point(
        base, true, [](const AuditManager&) {},
        [](const std::filesystem::path& file, bool) {
            {
                // Opening with a plain connection first rolls the hot journal back. The cascade is
                // one transaction: the file is at version 1 or fully at version 4 (a kill after
                // its commit, while the legacy tables are created, leaves version 4).
                RawDb raw(file);
                EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
                const std::string versions =
                    raw.value("SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY 1)");
                EXPECT_TRUE(versions == "1" || versions == "1,2,3,4") << versions;
                EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('tracks', 'grants', 'triggers')"),
                          versions == "1" ? 0 : 3);
                EXPECT_EQ(raw.count("SELECT COUNT(*) FROM conversation_turns"), 4);
            }
            auto store = open_ledger(file);
            EXPECT_EQ(store.tracks_list().value().size(), 3u);
        });
}

}  // namespace
