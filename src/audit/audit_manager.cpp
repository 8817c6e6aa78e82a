#include "audit/store_internal.hpp"

#include "paths/paths.hpp"
#include "util/quote.hpp"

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
    return AuditManager(std::make_shared<Shared>(std::move(connection)));
}

}  // namespace velkor::audit
