#include "audit/store_internal.hpp"

#include "paths/paths.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"

#include <algorithm>

namespace velkor::audit {

using namespace detail;

// --- Opening -----------------------------------------------------------------------------------

Result<AuditManager> AuditManager::open(std::optional<std::filesystem::path> path) {
    const std::filesystem::path file = path ? std::move(*path) : paths::data_dir() / "audit.db";
    auto connection = Connection::open(file.native());
    if (!connection)
        return util::fail(std::move(connection.error())
                              .context("Failed to open SQLite database at " + util::quoted(file)));
    return with_connection(std::move(*connection));
}

Result<AuditManager> AuditManager::with_connection(Connection connection) {
    // On any failure `connection` goes out of scope here and is closed.
    if (auto status = connection.exec("PRAGMA foreign_keys = ON;"); !status)
        return util::fail(std::move(status.error()).context("Failed to enable foreign keys in SQLite"));
    if (auto status = migrations::run_migrations(connection); !status) return util::fail(std::move(status.error()));
    if (auto status = connection.exec("CREATE TABLE IF NOT EXISTS dispatches (\n"
                                      "                id TEXT PRIMARY KEY,\n"
                                      "                vendor_id TEXT NOT NULL,\n"
                                      "                principal TEXT NOT NULL,\n"
                                      "                prompt TEXT NOT NULL,\n"
                                      "                created_at INTEGER NOT NULL,\n"
                                      "                finished_at INTEGER,\n"
                                      "                status TEXT NOT NULL\n"
                                      "            );");
        !status)
        return util::fail(std::move(status.error()).context("Failed to create dispatches table"));
    if (auto status = connection.exec("CREATE TABLE IF NOT EXISTS events (\n"
                                      "                dispatch_id TEXT NOT NULL,\n"
                                      "                sequence INTEGER NOT NULL,\n"
                                      "                event_type TEXT NOT NULL,\n"
                                      "                payload TEXT NOT NULL,\n"
                                      "                timestamp INTEGER NOT NULL,\n"
                                      "                FOREIGN KEY(dispatch_id) REFERENCES dispatches(id) ON DELETE CASCADE\n"
                                      "            );");
        !status)
        return util::fail(std::move(status.error()).context("Failed to create events table"));
    if (auto status = connection.exec("CREATE TABLE IF NOT EXISTS audit_metadata (\n"
                                      "                key TEXT PRIMARY KEY,\n"
                                      "                value TEXT NOT NULL\n"
                                      "            );");
        !status)
        return util::fail(std::move(status.error()).context("Failed to create audit_metadata table"));
    // The sends of a conversation read its latest turns and count its streaming ones: an index
    // keeps both to that conversation's rows instead of a scan of every turn in the ledger. It
    // only speeds reads up, so a file that refuses it still opens.
    if (auto status = connection.exec("CREATE INDEX IF NOT EXISTS conversation_turns_by_conversation\n"
                                      "                ON conversation_turns (conversation_id, created_ts);");
        !status)
        util::log_warn(kLogTarget, "Failed to create conversation_turns index: " + status.error().full());
    // The one streaming turn a conversation may have is found by an index of streaming turns
    // alone: the admission's check, under the writer's lock, reads no ended turn however long
    // the conversation has run (the boot sweep's list of open turns reads that index too).
    if (auto status = connection.exec("CREATE INDEX IF NOT EXISTS conversation_turns_streaming\n"
                                      "                ON conversation_turns (conversation_id) WHERE status = 'streaming';");
        !status)
        util::log_warn(kLogTarget, "Failed to create conversation_turns index: " + status.error().full());
    // The cause of a turn that ended on an error is read from the TurnAborted that ended it, by
    // its turn id, without a scan of every event in the ledger.
    if (auto status = connection.exec("CREATE INDEX IF NOT EXISTS harness_events_aborted_turn\n"
                                      "                ON harness_events (json_extract(payload, '$.turn_id'))\n"
                                      "                WHERE kind = 'TurnAborted';");
        !status)
        util::log_warn(kLogTarget, "Failed to create harness_events index: " + status.error().full());
    // Likewise the proposal a turn ended on, from its ToolUse.
    if (auto status = connection.exec("CREATE INDEX IF NOT EXISTS harness_events_tool_use_turn\n"
                                      "                ON harness_events (json_extract(payload, '$.turn_id'))\n"
                                      "                WHERE kind = 'ToolUse';");
        !status)
        util::log_warn(kLogTarget, "Failed to create harness_events index: " + status.error().full());
    // Write-ahead logging: a commit costs one sync of the log, and readers on connections of
    // their own never wait for a writer. Where the file cannot log ahead, it keeps its journal.
    std::string mode;
    if (auto stmt = connection.prepare("PRAGMA journal_mode = WAL;"); stmt && stmt->step().value_or(false))
        mode = stmt->text(0).value_or("");
    const char* file = sqlite3_db_filename(connection.get(), "main");
    const bool on_disk = file != nullptr && *file != '\0';
    if (on_disk && mode != "wal")
        util::log_warn(kLogTarget, "Ledger keeps its rollback journal (journal mode: " + mode + ")");
    auto shared = std::make_shared<Shared>(std::move(connection));
    if (on_disk && mode == "wal") {
        shared->enable_readers();
        shared->start_checkpointer();
    }
    return AuditManager(std::move(shared));
}

// --- Reading connections -----------------------------------------------------------------------

std::size_t AuditManager::Shared::max_readers() {
    static const std::size_t count = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    return count;
}

void AuditManager::Shared::enable_readers() {
    const char* file = sqlite3_db_filename(db.get(), "main");
    if (file == nullptr || *file == '\0') return;
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) vfs = nullptr;
    reader_path_ = file;
    reader_vfs_ = vfs != nullptr && vfs->zName != nullptr ? vfs->zName : "";
    readers_enabled_ = true;
}

Result<sqlite::Connection> AuditManager::Shared::open_beside() const {
    return Connection::open(reader_path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            reader_vfs_.empty() ? nullptr : reader_vfs_.c_str());
}

sqlite::Connection AuditManager::Shared::open_reader() const {
    auto reader = open_beside();
    if (!reader) {
        util::log_warn(kLogTarget, "Failed to open a reading connection to the ledger: " + reader.error().full());
        return {};
    }
    // A reading connection never writes, whatever a caller asks of it.
    if (auto status = reader->exec("PRAGMA query_only = ON;"); !status) return {};
    return std::move(*reader);
}

AuditManager::Shared::ReadLease::ReadLease(Shared& shared) : shared_(shared) {
    if (!shared.readers_enabled_) {
        writer_lock_ = std::unique_lock(shared.mutex);
        return;
    }
    std::unique_lock lock(shared.readers_mutex_);
    for (;;) {
        if (!shared.idle_readers_.empty()) {
            reader_ = std::move(shared.idle_readers_.back());
            shared.idle_readers_.pop_back();
            return;
        }
        if (shared.open_readers_ < max_readers()) {
            ++shared.open_readers_;
            lock.unlock();
            reader_ = shared.open_reader();
            if (!reader_) {
                lock.lock();
                --shared.open_readers_;
                lock.unlock();
                writer_lock_ = std::unique_lock(shared.mutex);
            }
            return;
        }
        shared.reader_returned_.wait(lock);
    }
}

AuditManager::Shared::ReadLease::~ReadLease() {
    if (!reader_) return;
    {
        std::lock_guard lock(shared_.readers_mutex_);
        shared_.idle_readers_.push_back(std::move(reader_));
    }
    shared_.reader_returned_.notify_one();
}

// --- Checkpoints of the write-ahead log -------------------------------------------------------

AuditManager::Shared::~Shared() {
    if (checkpointer_.joinable()) {
        {
            std::lock_guard lock(checkpointer_state_mutex_);
            checkpointer_stop_ = true;
        }
        checkpoint_wanted_.notify_one();
        checkpointer_.join();
    }
    if (db) sqlite3_wal_hook(db.get(), nullptr, nullptr);
}

void AuditManager::Shared::start_checkpointer() {
    if (!readers_enabled_) return;
    auto connection = open_beside();
    if (!connection) {
        util::log_warn(kLogTarget, "Failed to open the ledger's checkpoint connection (commits copy the log "
                                   "themselves): " + connection.error().full());
        return;
    }
    if (auto status = db.exec("PRAGMA wal_autocheckpoint = 0;"); !status) {
        util::log_warn(kLogTarget, "Failed to move the ledger's checkpoints off its commits: " + status.error().full());
        return;
    }
    checkpointer_db_ = std::move(*connection);
    sqlite3_wal_hook(db.get(), &Shared::on_commit, this);
    checkpointer_ = std::thread([this] { checkpoint_loop(); });
}

int AuditManager::Shared::on_commit(void* self, sqlite3*, const char*, int frames) {
    auto& shared = *static_cast<Shared*>(self);
    if (frames >= kWalFrameLimit) {
        // The checkpoint thread has fallen behind the commits: this one waits for a copy.
        (void)shared.checkpoint_on(shared.db);
        return SQLITE_OK;
    }
    if (frames < kCheckpointFrames) return SQLITE_OK;
    bool finish = false;
    {
        std::lock_guard lock(shared.checkpointer_state_mutex_);
        if (shared.checkpoint_running_ || shared.checkpoint_pending_) return SQLITE_OK;
        // The log starts over only once all of it is copied, and under steady commits the thread
        // never gets all: its last pass left only the frames committed while it ran, and this
        // commit copies those few itself (the log then starts over at the next commit).
        const auto [log, copied] = shared.last_pass_;
        finish = copied >= 0 && frames >= log && frames - copied <= kCheckpointFinish;
        shared.last_pass_ = {-1, -1};
        if (!finish) shared.checkpoint_pending_ = true;
    }
    if (finish) (void)shared.checkpoint_on(shared.db);
    else shared.checkpoint_wanted_.notify_one();
    return SQLITE_OK;
}

void AuditManager::Shared::checkpoint_loop() {
    for (;;) {
        {
            std::unique_lock lock(checkpointer_state_mutex_);
            checkpoint_wanted_.wait(lock, [this] { return checkpoint_pending_ || checkpointer_stop_; });
            if (checkpointer_stop_) return;
            checkpoint_pending_ = false;
            checkpoint_running_ = true;
        }
        const auto pass = checkpoint_on(checkpointer_db_);
        std::lock_guard lock(checkpointer_state_mutex_);
        checkpoint_running_ = false;
        last_pass_ = pass;
    }
}

std::pair<int, int> AuditManager::Shared::checkpoint_on(sqlite::Connection& connection) {
    std::lock_guard lock(checkpoint_mutex_);
    // Passive: copies what no reader still needs and never waits for a reader or the writer.
    // Busy means another checkpoint or a reader's start got in the way; the next commit asks again.
    // A connection that has not read the file yet does not know it logs ahead, and its
    // checkpoint does nothing (it tells -1 frames): a read first opens the log.
    int frames = -1;
    int copied = -1;
    int rc = sqlite3_wal_checkpoint_v2(connection.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc == SQLITE_OK && frames < 0 && connection.exec("SELECT COUNT(*) FROM sqlite_master;"))
        rc = sqlite3_wal_checkpoint_v2(connection.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY)
        util::log_warn(kLogTarget, std::string("Failed to checkpoint the ledger's log: ") +
                                       sqlite3_errstr(rc));
    if (rc != SQLITE_OK) return {-1, -1};
    return {frames, copied};
}

}  // namespace velkor::audit
