#include "audit/audit_manager.hpp"

#include "paths/paths.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "util/uuid.hpp"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace velkor::audit {

struct AuditManager::Shared {
    explicit Shared(sqlite::Connection connection) : db(std::move(connection)) {}
    std::mutex mutex;
    sqlite::Connection db;
};

namespace {

constexpr std::string_view kLogTarget = "velkor_audit";

using sqlite::Connection;
using sqlite::Statement;

// --- Binding and running statements ------------------------------------------------------------

// An unsigned 64-bit parameter (refused beyond the signed range).
struct Unsigned {
    std::uint64_t value;
};

Status bind_one(Statement& s, int i, std::string_view v) { return s.bind(i, v); }
Status bind_one(Statement& s, int i, const std::string& v) { return s.bind(i, std::string_view(v)); }
Status bind_one(Statement& s, int i, const char* v) { return s.bind(i, std::string_view(v)); }
Status bind_one(Statement& s, int i, std::int64_t v) { return s.bind(i, v); }
Status bind_one(Statement& s, int i, Unsigned v) { return s.bind_unsigned(i, v.value); }
Status bind_one(Statement& s, int i, const std::optional<std::string_view>& v) { return s.bind(i, v); }
Status bind_one(Statement& s, int i, const std::optional<std::int64_t>& v) { return s.bind(i, v); }

template <typename... Args>
Status bind_all(Statement& s, const Args&... args) {
    Status status;
    int index = 0;
    ((status ? (void)(status = bind_one(s, ++index, args)) : (void)0), ...);
    return status;
}

// Adds a context message over an error; no context keeps the bare error.
Error with_context(Error error, const char* context) {
    if (context == nullptr) return error;
    return std::move(error).context(context);
}

// Prepares a statement and binds its parameters; failures carry `context` (nullptr: bare).
template <typename... Args>
Result<Statement> prepare_bound(Connection& db, std::string_view sql, const char* context, const Args&... args) {
    auto stmt = db.prepare(sql);
    if (!stmt) return util::fail(with_context(std::move(stmt.error()), context));
    if (auto status = bind_all(*stmt, args...); !status)
        return util::fail(with_context(std::move(status.error()), context));
    return stmt;
}

// One statement that returns no rows; the number of changed rows, or the error under `context`.
template <typename... Args>
Result<std::int64_t> execute(Connection& db, std::string_view sql, const char* context, const Args&... args) {
    auto stmt = prepare_bound(db, sql, context, args...);
    if (!stmt) return util::fail(std::move(stmt.error()));
    if (auto status = stmt->run(); !status) return util::fail(with_context(std::move(status.error()), context));
    return db.changes();
}

// Reads every row with `map`; preparing and binding fail under `prepare_context`, stepping and
// reading under `row_context`. The whole list or an error, never a part.
template <typename Map, typename... Args>
auto query_rows(Connection& db, std::string_view sql, const char* prepare_context, const char* row_context,
                Map map, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<Map, Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map, Statement&>::value_type;
    auto stmt = prepare_bound(db, sql, prepare_context, args...);
    if (!stmt) return util::fail(std::move(stmt.error()));
    std::vector<T> rows;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return util::fail(with_context(std::move(has_row.error()), row_context));
        if (!*has_row) break;
        auto value = map(*stmt);
        if (!value) return util::fail(with_context(std::move(value.error()), row_context));
        rows.push_back(std::move(*value));
    }
    return rows;
}

// The first row mapped with `map`, or nothing; every failure under `context` (nullptr: bare).
template <typename Map, typename... Args>
auto query_first(Connection& db, std::string_view sql, const char* context, Map map, const Args&... args)
    -> Result<std::optional<typename std::invoke_result_t<Map, Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map, Statement&>::value_type;
    auto stmt = prepare_bound(db, sql, context, args...);
    if (!stmt) return util::fail(std::move(stmt.error()));
    auto has_row = stmt->step();
    if (!has_row) return util::fail(with_context(std::move(has_row.error()), context));
    if (!*has_row) return std::optional<T>{};
    auto value = map(*stmt);
    if (!value) return util::fail(with_context(std::move(value.error()), context));
    return std::optional<T>(std::move(*value));
}

// Collects the first error of several column reads.
#define VELKOR_READ(var, expr)                                            \
    auto var##_result = (expr);                                           \
    if (!var##_result) return util::fail(std::move(var##_result.error())); \
    auto var = std::move(*var##_result)

Result<std::string> read_text(Statement& s) { return s.text(0); }
Result<std::int64_t> read_integer(Statement& s) { return s.integer(0); }

Result<GrantRow> read_grant(Statement& s) {
    VELKOR_READ(grant_id, s.text(0));
    VELKOR_READ(track_id, s.text(1));
    VELKOR_READ(tool_name, s.text(2));
    VELKOR_READ(charge_max, s.optional_integer(3));
    VELKOR_READ(charge_used, s.integer(4));
    VELKOR_READ(expires_ts, s.text(5));
    VELKOR_READ(status, s.text(6));
    return GrantRow{std::move(grant_id), std::move(track_id), std::move(tool_name), charge_max,
                    charge_used,         std::move(expires_ts), std::move(status)};
}

Result<TriggerRow> read_trigger(Statement& s) {
    VELKOR_READ(trigger_id, s.text(0));
    VELKOR_READ(track_id, s.text(1));
    VELKOR_READ(prompt, s.text(2));
    VELKOR_READ(vendor_id, s.optional_text(3));
    return TriggerRow{std::move(trigger_id), std::move(track_id), std::move(prompt), std::move(vendor_id)};
}

util::Json optional_json(const std::optional<std::string>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}
util::Json optional_json(const std::optional<std::int64_t>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}

// --- Legacy dispatch log helpers ---------------------------------------------------------------

std::int64_t unix_seconds(util::SystemTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole seconds to a time, when the time type can hold them.
std::optional<util::SystemTime> from_unix_seconds(std::int64_t seconds) {
    using Rep = util::SystemTime::duration::rep;
    constexpr auto per_second =
        static_cast<Rep>(std::chrono::duration_cast<util::SystemTime::duration>(std::chrono::seconds(1)).count());
    if (seconds > std::numeric_limits<Rep>::max() / per_second || seconds < std::numeric_limits<Rep>::min() / per_second)
        return std::nullopt;
    return util::SystemTime(std::chrono::seconds(seconds));
}

std::string uuid_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

Result<boost::uuids::uuid> parse_uuid(std::string_view text) {
    try {
        if (text.size() != 36) throw std::runtime_error("invalid length");
        return boost::uuids::string_generator()(text.begin(), text.end());
    } catch (const std::exception&) {
        return util::fail(fmt::format("invalid UUID: {}", text));
    }
}

// A conversion failure of a column, naming its index, over the conversion's own message.
Error conversion_error(int index, const char* type, Error cause) {
    return Error(fmt::format("Conversion error from type {} at index: {}", type, index), std::move(cause));
}

// Strict reader of a stored principal (SAX, so that a repeated member is seen).
class PrincipalReader : public nlohmann::json_sax<util::Json> {
public:
    bool null() override { return scalar(std::nullopt, "null"); }
    bool boolean(bool) override { return scalar(std::nullopt, "boolean"); }
    bool number_integer(number_integer_t) override { return scalar(std::nullopt, "integer"); }
    bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt, "integer"); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, "float"); }
    bool string(string_t& val) override { return scalar(val, "string"); }
    bool binary(binary_t&) override { return scalar(std::nullopt, "binary"); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object_ = true;
        else if (!value_started()) return false;
        ++depth_;
        return true;
    }
    bool key(string_t& val) override {
        if (depth_ == 1) current_key_ = val;
        return true;
    }
    bool end_object() override {
        --depth_;
        if (depth_ == 1 && top_is_object_) current_key_.reset();
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) top_is_object_ = false;
        else if (!value_started()) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1 && top_is_object_) current_key_.reset();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    Result<Principal> finish(bool parsed) const {
        if (!error_.empty()) return util::fail(error_);
        if (!parsed) return util::fail("invalid principal JSON");
        if (!top_is_object_ && array_count_ != 2) return util::fail("invalid length, expected a principal of 2 elements");
        if (!id_) return util::fail("missing field `id`");
        if (!name_) return util::fail("missing field `name`");
        return Principal{*id_, *name_};
    }

private:
    // A nested value inside the top level: only allowed for members other than id/name.
    bool value_started() {
        if (depth_ == 1) {
            if (top_is_object_) {
                if (current_key_ && (*current_key_ == "id" || *current_key_ == "name"))
                    return fail(fmt::format("invalid type for field `{}`, expected a string", *current_key_));
                return true;
            }
            return fail("invalid type in principal array, expected a string");
        }
        return true;
    }
    bool scalar(const std::optional<std::string>& text, const char* type) {
        if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a principal", type));
        if (depth_ != 1) return true;
        if (top_is_object_) {
            if (!current_key_) return true;
            const std::string key = *current_key_;
            current_key_.reset();
            if (key != "id" && key != "name") return true;
            auto& slot = key == "id" ? id_ : name_;
            if (slot) return fail(fmt::format("duplicate field `{}`", key));
            if (!text) return fail(fmt::format("invalid type: {}, expected a string for field `{}`", type, key));
            slot = *text;
            return true;
        }
        if (!text) return fail(fmt::format("invalid type: {}, expected a string", type));
        ++array_count_;
        if (array_count_ == 1) id_ = *text;
        else if (array_count_ == 2) name_ = *text;
        else return fail("invalid length, expected a principal of 2 elements");
        return true;
    }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    int depth_ = 0;
    bool top_is_object_ = true;
    int array_count_ = 0;
    std::optional<std::string> current_key_;
    std::optional<std::string> id_;
    std::optional<std::string> name_;
    std::string error_;
};

}  // namespace

// --- Principal ---------------------------------------------------------------------------------

std::string principal_json(const Principal& principal) {
    util::OrderedJson object = util::OrderedJson::object();
    object["id"] = principal.id;
    object["name"] = principal.name;
    return util::dump(object);
}

Result<Principal> parse_principal(std::string_view text) {
    PrincipalReader reader;
    bool parsed = false;
    try {
        parsed = util::Json::sax_parse(text, &reader);
    } catch (const std::exception& ex) {
        return util::fail(ex.what());
    }
    return reader.finish(parsed);
}

util::OrderedJson to_json(const AuditDispatch& dispatch) {
    util::OrderedJson principal = util::OrderedJson::object();
    principal["id"] = dispatch.principal.id;
    principal["name"] = dispatch.principal.name;
    util::OrderedJson out = util::OrderedJson::object();
    out["id"] = uuid_text(dispatch.id);
    out["vendor_id"] = dispatch.vendor_id;
    out["principal"] = std::move(principal);
    out["prompt"] = dispatch.prompt;
    out["created_at"] = util::format_rfc3339_z(dispatch.created_at);
    out["finished_at"] =
        dispatch.finished_at ? util::OrderedJson(util::format_rfc3339_z(*dispatch.finished_at)) : util::OrderedJson(nullptr);
    out["status"] = dispatch.status;
    return out;
}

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

// --- Turns and checkpoints ---------------------------------------------------------------------

Result<bool> AuditManager::admit_turn(std::string_view conversation_id, std::string_view user_turn_id,
                                      std::string_view prompt, std::string_view assistant_turn_id,
                                      std::string_view origin) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin admit_turn transaction"));
    auto count = query_first(
        db, "SELECT COUNT(*) FROM conversation_turns WHERE conversation_id = ? AND status = 'streaming';",
        "Failed to count streaming turns", read_integer, conversation_id);
    if (!count) return util::fail(std::move(count.error()));
    if (count->value_or(0) > 0) {
        if (auto status = tx->commit(); !status)
            return util::fail(std::move(status.error()).context("Failed to commit admit_turn (busy) transaction"));
        return false;
    }
    if (auto r = execute(db,
                         "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts, origin)\n"
                         "             VALUES (?, ?, 'user', ?, 'complete', ?, 'operator');",
                         "Failed to insert user turn in admit_turn", user_turn_id, conversation_id, prompt, now);
        !r)
        return util::fail(std::move(r.error()));
    if (auto r = execute(db,
                         "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts, origin)\n"
                         "             VALUES (?, ?, 'assistant', '', 'streaming', ?, ?);",
                         "Failed to insert assistant turn in admit_turn", assistant_turn_id, conversation_id, now,
                         origin);
        !r)
        return util::fail(std::move(r.error()));
    if (auto status = tx->commit(); !status)
        return util::fail(std::move(status.error()).context("Failed to commit admit_turn transaction"));
    return true;
}

Status AuditManager::insert_turn(std::string_view turn_id, std::string_view conversation_id, std::string_view role,
                                 std::string_view content, std::string_view status) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?);",
                     "Failed to insert conversation_turn", turn_id, conversation_id, role, content, status, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

namespace {

// The shared body of the two terminal writes.
Result<bool> finish_turn_in(Connection& db, bool only_streaming, std::string_view turn_id, std::string_view status,
                            std::string_view content, std::optional<std::string_view> reasoning,
                            std::optional<TurnUsage> usage) {
    const char* begin_context = only_streaming ? "Failed to begin finish_turn_if_streaming transaction"
                                               : "Failed to begin finish_turn transaction";
    const char* commit_context = only_streaming ? "Failed to commit finish_turn_if_streaming transaction"
                                                : "Failed to commit finish_turn transaction";
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context(begin_context));
    const std::int64_t tokens_in = usage ? usage->first : 0;
    const std::int64_t tokens_out = usage ? usage->second : 0;
    auto changed = only_streaming
                       ? execute(db,
                                 "UPDATE conversation_turns SET status = ?, content = ?, reasoning = ?, usage_in = ?, usage_out = ?\n"
                                 "             WHERE turn_id = ? AND status = 'streaming';",
                                 "Failed to update conversation_turns", status, content, reasoning, tokens_in,
                                 tokens_out, turn_id)
                       : execute(db,
                                 "UPDATE conversation_turns SET status = ?, content = ?, reasoning = ?, usage_in = ?, usage_out = ? WHERE turn_id = ?;",
                                 "Failed to update conversation_turns", status, content, reasoning, tokens_in,
                                 tokens_out, turn_id);
    if (!changed) return util::fail(std::move(changed.error()));
    const bool won = *changed == 1;
    if (won || !only_streaming) {
        if (auto r = execute(db, "DELETE FROM turn_checkpoints WHERE turn_id = ?;",
                             "Failed to delete from turn_checkpoints", turn_id);
            !r)
            return util::fail(std::move(r.error()));
    }
    if (auto s = tx->commit(); !s) return util::fail(std::move(s.error()).context(commit_context));
    return won;
}

}  // namespace

Result<bool> AuditManager::finish_turn_if_streaming(std::string_view turn_id, std::string_view status,
                                                    std::string_view content,
                                                    std::optional<std::string_view> reasoning,
                                                    std::optional<TurnUsage> usage) const {
    std::lock_guard lock(shared_->mutex);
    return finish_turn_in(shared_->db, true, turn_id, status, content, reasoning, usage);
}

Status AuditManager::finish_turn(std::string_view turn_id, std::string_view status, std::string_view content,
                                 std::optional<std::string_view> reasoning, std::optional<TurnUsage> usage) const {
    std::lock_guard lock(shared_->mutex);
    auto r = finish_turn_in(shared_->db, false, turn_id, status, content, reasoning, usage);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::vector<std::string>> AuditManager::open_turns() const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(shared_->db, "SELECT turn_id FROM conversation_turns WHERE status = 'streaming';", nullptr,
                      "Failed to read turn_id", read_text);
}

Result<std::optional<std::string>> AuditManager::turn_status(std::string_view turn_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_first(shared_->db, "SELECT status FROM conversation_turns WHERE turn_id = ?;",
                       "Failed to look up turn status", read_text, turn_id);
}

Result<std::optional<std::string>> AuditManager::turn_origin(std::string_view turn_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_first(shared_->db, "SELECT origin FROM conversation_turns WHERE turn_id = ?;",
                       "Failed to read turn origin", read_text, turn_id);
}

Result<std::optional<std::pair<std::string, std::string>>> AuditManager::turn_status_and_content(
    std::string_view turn_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_first(
        shared_->db, "SELECT status, content FROM conversation_turns WHERE turn_id = ?;",
        "Failed to look up turn status/content",
        [](Statement& s) -> Result<std::pair<std::string, std::string>> {
            VELKOR_READ(status, s.text(0));
            VELKOR_READ(content, s.text(1));
            return std::pair{std::move(status), std::move(content)};
        },
        turn_id);
}

Result<std::optional<std::string>> AuditManager::conversation_id_for_turn(std::string_view turn_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_first(shared_->db, "SELECT conversation_id FROM conversation_turns WHERE turn_id = ?;",
                       "Failed to look up conversation_id for turn", read_text, turn_id);
}

Result<std::vector<util::Json>> AuditManager::get_conversation_turns(std::string_view conversation_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(
        shared_->db,
        "SELECT turn_id, role, content, reasoning, status, usage_in, usage_out, created_ts, origin\n"
        "             FROM conversation_turns WHERE conversation_id = ? ORDER BY created_ts ASC;",
        nullptr, "Failed to read conversation_turn row",
        [](Statement& s) -> Result<util::Json> {
            VELKOR_READ(turn_id, s.text(0));
            VELKOR_READ(role, s.text(1));
            VELKOR_READ(content, s.text(2));
            VELKOR_READ(reasoning, s.optional_text(3));
            VELKOR_READ(status, s.text(4));
            VELKOR_READ(usage_in, s.optional_integer(5));
            VELKOR_READ(usage_out, s.optional_integer(6));
            VELKOR_READ(created_ts, s.text(7));
            VELKOR_READ(origin, s.optional_text(8));
            util::Json row = util::Json::object();
            row["turn_id"] = std::move(turn_id);
            row["role"] = std::move(role);
            row["content"] = std::move(content);
            row["reasoning"] = optional_json(reasoning);
            row["status"] = std::move(status);
            row["usage_in"] = optional_json(usage_in);
            row["usage_out"] = optional_json(usage_out);
            row["created_ts"] = std::move(created_ts);
            row["origin"] = optional_json(origin);
            return row;
        },
        conversation_id);
}

Result<std::vector<std::pair<std::string, std::string>>> AuditManager::turns_for_conversation(
    std::string_view conversation_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(
        shared_->db,
        "SELECT role, content FROM conversation_turns\n"
        "             WHERE conversation_id = ? AND status = 'complete'\n"
        "             ORDER BY created_ts ASC;",
        nullptr, "Failed to read conversation_turn row",
        [](Statement& s) -> Result<std::pair<std::string, std::string>> {
            VELKOR_READ(role, s.text(0));
            VELKOR_READ(content, s.text(1));
            return std::pair{std::move(role), std::move(content)};
        },
        conversation_id);
}

Status AuditManager::upsert_checkpoint(std::string_view turn_id, std::string_view conversation_id,
                                       std::string_view partial_text, std::string_view partial_reasoning,
                                       std::uint64_t text_offset, std::uint64_t reasoning_offset) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO turn_checkpoints (turn_id, conversation_id, partial_text, partial_reasoning, text_offset, reasoning_offset, updated_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?, ?)\n"
                     "             ON CONFLICT(turn_id) DO UPDATE SET\n"
                     "                 partial_text = excluded.partial_text,\n"
                     "                 partial_reasoning = excluded.partial_reasoning,\n"
                     "                 text_offset = excluded.text_offset,\n"
                     "                 reasoning_offset = excluded.reasoning_offset,\n"
                     "                 updated_ts = excluded.updated_ts;",
                     "Failed to upsert turn_checkpoint", turn_id, conversation_id, partial_text, partial_reasoning,
                     Unsigned{text_offset}, Unsigned{reasoning_offset}, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::optional<TurnCheckpoint>> AuditManager::get_turn_checkpoint(std::string_view turn_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_first(
        shared_->db,
        "SELECT partial_text, partial_reasoning, text_offset, reasoning_offset FROM turn_checkpoints WHERE turn_id = ?",
        nullptr,
        [](Statement& s) -> Result<TurnCheckpoint> {
            VELKOR_READ(text, s.text(0));
            VELKOR_READ(reasoning, s.text(1));
            VELKOR_READ(text_offset, s.unsigned_integer(2));
            VELKOR_READ(reasoning_offset, s.unsigned_integer(3));
            return TurnCheckpoint{std::move(text), std::move(reasoning), text_offset, reasoning_offset};
        },
        turn_id);
}

// --- Harness event log -------------------------------------------------------------------------

Result<std::int64_t> AuditManager::append_event(std::string_view kind, const util::Json& payload) const {
    std::string text;
    try {
        text = util::dump(payload);
    } catch (const std::exception& ex) {
        return util::fail(Error("Failed to serialize payload", Error(ex.what())));
    }
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    if (auto r = execute(db, "INSERT INTO harness_events (ts, kind, payload) VALUES (?, ?, ?);",
                         "Failed to insert harness_event", now, kind, text);
        !r)
        return util::fail(std::move(r.error()));
    return db.last_insert_rowid();
}

Result<std::vector<HarnessEventRow>> AuditManager::events_after(std::uint64_t after, std::uint64_t limit) const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(
        shared_->db, "SELECT event_seq, kind, payload FROM harness_events WHERE event_seq > ? ORDER BY event_seq ASC LIMIT ?;",
        nullptr, "Failed to read mapped harness_event row",
        [](Statement& s) -> Result<HarnessEventRow> {
            VELKOR_READ(seq, s.integer(0));
            VELKOR_READ(kind, s.text(1));
            VELKOR_READ(payload, s.text(2));
            return HarnessEventRow{seq, std::move(kind), std::move(payload)};
        },
        Unsigned{after}, Unsigned{limit});
}

Result<std::int64_t> AuditManager::max_event_seq() const {
    std::lock_guard lock(shared_->mutex);
    auto value = query_first(shared_->db, "SELECT COALESCE(MAX(event_seq), 0) FROM harness_events;", nullptr,
                             read_integer);
    if (!value) return util::fail(std::move(value.error()));
    return value->value_or(0);
}

Status AuditManager::retention_sweep(std::int64_t days, std::int64_t cap) const {
    // Days far outside any sensible retention are clamped so that the cutoff stays a valid time.
    const std::int64_t bounded_days = std::clamp<std::int64_t>(days, -80'000, 80'000);
    const std::string cutoff =
        util::format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(bounded_days * 86'400));
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto aged = execute(db, "DELETE FROM harness_events WHERE ts < ?;", "Failed to age-sweep harness_events", cutoff);
    if (!aged) return util::fail(std::move(aged.error()));
    auto capped = execute(db,
                          "DELETE FROM harness_events WHERE event_seq NOT IN (\n"
                          "                SELECT event_seq FROM harness_events ORDER BY event_seq DESC LIMIT ?\n"
                          "            );",
                          "Failed to cap-sweep harness_events", cap);
    if (!capped) return util::fail(std::move(capped.error()));
    if (*aged != 0 || *capped != 0)
        util::log_info(kLogTarget, fmt::format("Retention sweep pruned {} aged + {} over-cap harness_events rows.",
                                               *aged, *capped));
    return {};
}

// --- Tracks and prompt presets -----------------------------------------------------------------

Result<std::vector<util::Json>> AuditManager::tracks_list() const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(shared_->db,
                      "SELECT track_id, name, vendor_id, position, created_ts FROM tracks\n"
                      "             ORDER BY position, track_id;",
                      nullptr, "Failed to read track row", [](Statement& s) -> Result<util::Json> {
                          VELKOR_READ(track_id, s.text(0));
                          VELKOR_READ(name, s.text(1));
                          VELKOR_READ(vendor_id, s.text(2));
                          VELKOR_READ(position, s.integer(3));
                          VELKOR_READ(created_ts, s.text(4));
                          util::Json row = util::Json::object();
                          row["track_id"] = std::move(track_id);
                          row["name"] = std::move(name);
                          row["vendor_id"] = std::move(vendor_id);
                          row["position"] = position;
                          row["created_ts"] = std::move(created_ts);
                          return row;
                      });
}

Result<bool> AuditManager::track_exists(std::string_view track_id) const {
    std::lock_guard lock(shared_->mutex);
    auto count = query_first(shared_->db, "SELECT COUNT(*) FROM tracks WHERE track_id = ?;", nullptr, read_integer,
                             track_id);
    if (!count) return util::fail(std::move(count.error()));
    return count->value_or(0) > 0;
}

Status AuditManager::track_upsert(std::string_view track_id, std::string_view name, std::string_view vendor_id,
                                  std::int64_t position) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO tracks (track_id, name, vendor_id, position, created_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?)\n"
                     "             ON CONFLICT(track_id) DO UPDATE SET name = excluded.name, vendor_id = excluded.vendor_id;",
                     "Failed to upsert track", track_id, name, vendor_id, position, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::optional<std::string>> AuditManager::track_vendor(std::string_view track_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_first(shared_->db, "SELECT vendor_id FROM tracks WHERE track_id = ?;", "Failed to read track vendor",
                       read_text, track_id);
}

Result<std::int64_t> AuditManager::track_next_position() const {
    std::lock_guard lock(shared_->mutex);
    auto value = query_first(shared_->db, "SELECT COALESCE(MAX(position), -1) FROM tracks;", nullptr, read_integer);
    if (!value) return util::fail(std::move(value.error()));
    const std::int64_t max = value->value_or(-1);
    if (max == std::numeric_limits<std::int64_t>::max())
        return util::fail(Error("integer overflow in the next track position").with_code(SQLITE_RANGE));
    return max + 1;
}

Result<std::vector<util::Json>> AuditManager::presets_list() const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(shared_->db,
                      "SELECT preset_id, label, prompt, vendor_id, position FROM prompt_presets\n"
                      "             ORDER BY position, preset_id;",
                      nullptr, "Failed to read preset row", [](Statement& s) -> Result<util::Json> {
                          VELKOR_READ(preset_id, s.text(0));
                          VELKOR_READ(label, s.text(1));
                          VELKOR_READ(prompt, s.text(2));
                          VELKOR_READ(vendor_id, s.optional_text(3));
                          VELKOR_READ(position, s.integer(4));
                          util::Json row = util::Json::object();
                          row["preset_id"] = std::move(preset_id);
                          row["label"] = std::move(label);
                          row["prompt"] = std::move(prompt);
                          row["vendor_id"] = optional_json(vendor_id);
                          row["position"] = position;
                          return row;
                      });
}

Status AuditManager::preset_save(std::string_view preset_id, std::string_view label, std::string_view prompt,
                                 std::optional<std::string_view> vendor_id, std::int64_t position) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO prompt_presets (preset_id, label, prompt, vendor_id, position, updated_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?)\n"
                     "             ON CONFLICT(preset_id) DO UPDATE SET\n"
                     "                 label = excluded.label,\n"
                     "                 prompt = excluded.prompt,\n"
                     "                 vendor_id = excluded.vendor_id,\n"
                     "                 position = excluded.position,\n"
                     "                 updated_ts = excluded.updated_ts;",
                     "Failed to save preset", preset_id, label, prompt, vendor_id, position, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<bool> AuditManager::preset_delete(std::string_view preset_id) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db, "DELETE FROM prompt_presets WHERE preset_id = ?;", "Failed to delete preset",
                     preset_id);
    if (!r) return util::fail(std::move(r.error()));
    return *r != 0;
}

// --- Grants ------------------------------------------------------------------------------------

namespace {
constexpr const char* kCoveringGrantSql =
    "SELECT grant_id, track_id, tool_name, charge_max, charge_used, expires_ts, status\n"
    "             FROM grants\n"
    "             WHERE track_id = ? AND tool_name = ? AND class = ? AND status = 'active'\n"
    "               AND expires_ts > ?\n"
    "               AND (charge_max IS NULL OR charge_used < charge_max)\n"
    "             LIMIT 1;";
}  // namespace

Result<std::string> AuditManager::grant_rearm(std::string_view grant_class, std::string_view track_id,
                                              std::string_view tool_name, std::optional<std::int64_t> charge_max,
                                              std::string_view expires_ts) const {
    std::string grant_id = util::new_uuid_v4();
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin grant_rearm transaction"));
    if (auto r = execute(db,
                         "UPDATE grants SET status = 'revoked', revoked_ts = ?\n"
                         "             WHERE track_id = ? AND class = ? AND status = 'active';",
                         "Failed to revoke prior grants", now, track_id, grant_class);
        !r)
        return util::fail(std::move(r.error()));
    if (auto r = execute(db,
                         "INSERT INTO grants (grant_id, class, track_id, tool_name, charge_max, charge_used, expires_ts, status, created_ts)\n"
                         "             VALUES (?, ?, ?, ?, ?, 0, ?, 'active', ?);",
                         "Failed to mint grant", grant_id, grant_class, track_id, tool_name, charge_max, expires_ts,
                         now);
        !r)
        return util::fail(std::move(r.error()));
    if (auto s = tx->commit(); !s)
        return util::fail(std::move(s.error()).context("Failed to commit grant_rearm transaction"));
    return grant_id;
}

Result<std::optional<GrantRow>> AuditManager::covering_grant(std::string_view grant_class, std::string_view track_id,
                                                             std::string_view tool_name, std::string_view now) const {
    std::lock_guard lock(shared_->mutex);
    return query_first(shared_->db, kCoveringGrantSql, "Failed to look up covering grant", read_grant, track_id,
                       tool_name, grant_class, now);
}

Result<std::optional<GrantRow>> AuditManager::grant_check_and_burn(std::string_view grant_class,
                                                                   std::string_view track_id,
                                                                   std::string_view tool_name,
                                                                   std::string_view now) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin grant_check_and_burn transaction"));
    auto found = query_first(db, kCoveringGrantSql, "Failed to select covering grant", read_grant, track_id, tool_name,
                             grant_class, now);
    if (!found) return util::fail(std::move(found.error()));
    if (!*found) {
        if (auto s = tx->commit(); !s)
            return util::fail(std::move(s.error()).context("Failed to commit grant_check_and_burn (refusal) transaction"));
        return std::optional<GrantRow>{};
    }
    GrantRow row = std::move(**found);
    row.charge_used += 1;
    if (row.charge_max && row.charge_used >= *row.charge_max) row.status = "exhausted";
    if (auto r = execute(db, "UPDATE grants SET charge_used = ?, status = ? WHERE grant_id = ?;",
                         "Failed to burn grant charge", row.charge_used, row.status, row.grant_id);
        !r)
        return util::fail(std::move(r.error()));
    if (auto s = tx->commit(); !s)
        return util::fail(std::move(s.error()).context("Failed to commit grant_check_and_burn transaction"));
    return std::optional<GrantRow>(std::move(row));
}

Result<std::optional<GrantRow>> AuditManager::grant_burn_with_turn(std::string_view grant_class,
                                                                   std::string_view track_id,
                                                                   std::string_view tool_name, std::string_view now,
                                                                   std::string_view turn_id, std::string_view role,
                                                                   std::string_view content,
                                                                   std::string_view status) const {
    const std::string created = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return util::fail(std::move(tx.error()).context("Failed to begin grant_burn_with_turn transaction"));
    auto found = query_first(db, kCoveringGrantSql, "Failed to select covering grant", read_grant, track_id, tool_name,
                             grant_class, now);
    if (!found) return util::fail(std::move(found.error()));
    if (!*found) {
        if (auto s = tx->commit(); !s)
            return util::fail(std::move(s.error()).context("Failed to commit grant_burn_with_turn (refusal) transaction"));
        return std::optional<GrantRow>{};
    }
    GrantRow row = std::move(**found);
    row.charge_used += 1;
    if (row.charge_max && row.charge_used >= *row.charge_max) row.status = "exhausted";
    if (auto r = execute(db, "UPDATE grants SET charge_used = ?, status = ? WHERE grant_id = ?;",
                         "Failed to burn grant charge", row.charge_used, row.status, row.grant_id);
        !r)
        return util::fail(std::move(r.error()));
    if (auto r = execute(db,
                         "INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)\n"
                         "             VALUES (?, ?, ?, ?, ?, ?);",
                         "Failed to insert conversation_turn", turn_id, track_id, role, content, status, created);
        !r)
        return util::fail(std::move(r.error()));
    if (auto s = tx->commit(); !s)
        return util::fail(std::move(s.error()).context("Failed to commit grant_burn_with_turn transaction"));
    return std::optional<GrantRow>(std::move(row));
}

Status AuditManager::grants_revoke_for_track(std::string_view grant_class, std::string_view track_id) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "UPDATE grants SET status = 'revoked', revoked_ts = ?\n"
                     "             WHERE track_id = ? AND class = ? AND status = 'active';",
                     "Failed to revoke grants for track", now, track_id, grant_class);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::vector<std::string>> AuditManager::grants_revoke_all_of_class(std::string_view grant_class) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto tracks = query_rows(db, "SELECT DISTINCT track_id FROM grants WHERE class = ? AND status = 'active';", nullptr,
                             "read track_id", read_text, grant_class);
    if (!tracks) return util::fail(std::move(tracks.error()));
    if (auto r = execute(db,
                         "UPDATE grants SET status = 'revoked', revoked_ts = ?\n"
                         "             WHERE class = ? AND status = 'active';",
                         "Failed to revoke all grants of class", now, grant_class);
        !r)
        return util::fail(std::move(r.error()));
    return tracks;
}

Result<std::vector<GrantRow>> AuditManager::grants_active_for_track(std::string_view grant_class,
                                                                    std::string_view track_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(shared_->db,
                      "SELECT grant_id, track_id, tool_name, charge_max, charge_used, expires_ts, status\n"
                      "             FROM grants WHERE track_id = ? AND class = ? AND status = 'active';",
                      nullptr, "Failed to read grant row", read_grant, track_id, grant_class);
}

// --- Vendor budgets and daily usage ------------------------------------------------------------

Result<std::optional<BudgetRow>> AuditManager::budget_get(std::string_view vendor_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_first(
        shared_->db, "SELECT muted, max_tokens_day FROM vendor_budgets WHERE vendor_id = ?;",
        "Failed to read vendor budget",
        [](Statement& s) -> Result<BudgetRow> {
            VELKOR_READ(muted, s.integer(0));
            VELKOR_READ(max, s.optional_integer(1));
            return BudgetRow{muted != 0, max};
        },
        vendor_id);
}

Status AuditManager::budget_set(std::string_view vendor_id, bool muted,
                                std::optional<std::int64_t> max_tokens_day) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO vendor_budgets (vendor_id, muted, max_tokens_day, updated_ts)\n"
                     "             VALUES (?, ?, ?, ?)\n"
                     "             ON CONFLICT(vendor_id) DO UPDATE SET\n"
                     "                 muted = excluded.muted,\n"
                     "                 max_tokens_day = excluded.max_tokens_day,\n"
                     "                 updated_ts = excluded.updated_ts;",
                     "Failed to set vendor budget", vendor_id, std::int64_t{muted ? 1 : 0}, max_tokens_day, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<UsageRow> AuditManager::usage_today(std::string_view vendor_id, std::string_view day) const {
    std::lock_guard lock(shared_->mutex);
    auto row = query_first(
        shared_->db,
        "SELECT usage_in, usage_out, sends, rejections FROM vendor_usage\n"
        "             WHERE vendor_id = ? AND day_iso = ?;",
        "Failed to read vendor usage",
        [](Statement& s) -> Result<UsageRow> {
            VELKOR_READ(in, s.integer(0));
            VELKOR_READ(out, s.integer(1));
            VELKOR_READ(sends, s.integer(2));
            VELKOR_READ(rejections, s.integer(3));
            return UsageRow{in, out, sends, rejections};
        },
        vendor_id, day);
    if (!row) return util::fail(std::move(row.error()));
    return row->value_or(UsageRow{});
}

Status AuditManager::usage_accrue(std::string_view vendor_id, std::string_view day, std::int64_t tokens_in,
                                  std::int64_t tokens_out) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO vendor_usage (vendor_id, day_iso, usage_in, usage_out, sends, rejections)\n"
                     "             VALUES (?, ?, ?, ?, 0, 0)\n"
                     "             ON CONFLICT(vendor_id, day_iso) DO UPDATE SET\n"
                     "                 usage_in = usage_in + excluded.usage_in,\n"
                     "                 usage_out = usage_out + excluded.usage_out;",
                     "Failed to accrue vendor usage", vendor_id, day, tokens_in, tokens_out);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Status AuditManager::usage_bump_sends(std::string_view vendor_id, std::string_view day) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO vendor_usage (vendor_id, day_iso, sends) VALUES (?, ?, 1)\n"
                     "             ON CONFLICT(vendor_id, day_iso) DO UPDATE SET sends = sends + 1;",
                     "Failed to bump sends", vendor_id, day);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Status AuditManager::usage_bump_rejections(std::string_view vendor_id, std::string_view day) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO vendor_usage (vendor_id, day_iso, rejections) VALUES (?, ?, 1)\n"
                     "             ON CONFLICT(vendor_id, day_iso) DO UPDATE SET rejections = rejections + 1;",
                     "Failed to bump rejections", vendor_id, day);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// --- Triggers ----------------------------------------------------------------------------------

Status AuditManager::trigger_create(std::string_view trigger_id, std::string_view kind, std::string_view track_id,
                                    std::string_view prompt, std::optional<std::string_view> vendor_id,
                                    std::string_view when_spec) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO triggers (trigger_id, kind, track_id, prompt, vendor_id, when_spec, status, created_ts)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?, 'active', ?);",
                     "Failed to insert trigger", trigger_id, kind, track_id, prompt, vendor_id, when_spec, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Status AuditManager::trigger_delete(std::string_view trigger_id) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db, "DELETE FROM triggers WHERE trigger_id = ?;", "Failed to delete trigger", trigger_id);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::vector<util::Json>> AuditManager::triggers_list() const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(shared_->db,
                      "SELECT trigger_id, kind, track_id, prompt, vendor_id, when_spec, status, created_ts, last_fired_ts\n"
                      "             FROM triggers ORDER BY created_ts, trigger_id;",
                      nullptr, "read trigger row", [](Statement& s) -> Result<util::Json> {
                          VELKOR_READ(trigger_id, s.text(0));
                          VELKOR_READ(kind, s.text(1));
                          VELKOR_READ(track_id, s.text(2));
                          VELKOR_READ(prompt, s.text(3));
                          VELKOR_READ(vendor_id, s.optional_text(4));
                          VELKOR_READ(when_spec, s.text(5));
                          VELKOR_READ(status, s.text(6));
                          VELKOR_READ(created_ts, s.text(7));
                          VELKOR_READ(last_fired_ts, s.optional_text(8));
                          util::Json row = util::Json::object();
                          row["trigger_id"] = std::move(trigger_id);
                          row["kind"] = std::move(kind);
                          row["track_id"] = std::move(track_id);
                          row["prompt"] = std::move(prompt);
                          row["vendor_id"] = optional_json(vendor_id);
                          row["when_spec"] = std::move(when_spec);
                          row["status"] = std::move(status);
                          row["created_ts"] = std::move(created_ts);
                          row["last_fired_ts"] = optional_json(last_fired_ts);
                          return row;
                      });
}

Result<std::vector<TriggerRow>> AuditManager::triggers_due(std::string_view now) const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(shared_->db,
                      "SELECT trigger_id, track_id, prompt, vendor_id\n"
                      "             FROM triggers\n"
                      "             WHERE kind = 'schedule' AND status = 'active' AND when_spec <= ?;",
                      nullptr, "read due trigger", read_trigger, now);
}

Result<std::vector<TriggerRow>> AuditManager::follow_triggers_for_source(std::string_view source_track_id) const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(shared_->db,
                      "SELECT trigger_id, track_id, prompt, vendor_id\n"
                      "             FROM triggers\n"
                      "             WHERE kind = 'follow' AND status = 'active' AND when_spec = ?;",
                      nullptr, "read follow trigger", read_trigger, source_track_id);
}

Status AuditManager::trigger_mark_fired(std::string_view trigger_id, std::string_view fired_ts, bool one_shot) const {
    std::lock_guard lock(shared_->mutex);
    auto r = one_shot ? execute(shared_->db, "UPDATE triggers SET status = 'done', last_fired_ts = ? WHERE trigger_id = ?;",
                                "Failed to mark trigger fired (done)", fired_ts, trigger_id)
                      : execute(shared_->db, "UPDATE triggers SET last_fired_ts = ? WHERE trigger_id = ?;",
                                "Failed to mark trigger fired", fired_ts, trigger_id);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// --- Connectors and the Atlas document ---------------------------------------------------------

Result<std::vector<util::Json>> AuditManager::connectors_list() const {
    std::lock_guard lock(shared_->mutex);
    return query_rows(shared_->db, "SELECT connector_id, name, kind, base_url, health, checked_ts FROM connectors;",
                      nullptr, "Failed to map connector row", [](Statement& s) -> Result<util::Json> {
                          VELKOR_READ(connector_id, s.text(0));
                          VELKOR_READ(name, s.text(1));
                          VELKOR_READ(kind, s.text(2));
                          VELKOR_READ(base_url, s.text(3));
                          VELKOR_READ(health, s.text(4));
                          VELKOR_READ(checked_ts, s.optional_text(5));
                          util::Json row = util::Json::object();
                          row["connector_id"] = std::move(connector_id);
                          row["name"] = std::move(name);
                          row["kind"] = std::move(kind);
                          row["base_url"] = std::move(base_url);
                          row["health"] = std::move(health);
                          if (checked_ts) row["checked_ts"] = std::move(*checked_ts);
                          return row;
                      });
}

Status AuditManager::connectors_upsert(std::string_view connector_id, std::string_view name, std::string_view kind,
                                       std::string_view base_url) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO connectors (connector_id, name, kind, base_url) VALUES (?, ?, ?, ?)\n"
                     "             ON CONFLICT(connector_id) DO UPDATE SET name = excluded.name, kind = excluded.kind, base_url = excluded.base_url;",
                     "Failed to upsert connector", connector_id, name, kind, base_url);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Status AuditManager::connectors_set_health(std::string_view connector_id, std::string_view health) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db, "UPDATE connectors SET health = ?, checked_ts = ? WHERE connector_id = ?;",
                     "Failed to update connector health", health, now, connector_id);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::optional<std::string>> AuditManager::atlas_get() const {
    std::lock_guard lock(shared_->mutex);
    return query_first(shared_->db, "SELECT json FROM atlas_state WHERE id = 1;", nullptr, read_text);
}

Status AuditManager::atlas_set(std::string_view json) const {
    const std::string now = util::now_rfc3339();
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO atlas_state (id, json, updated_ts) VALUES (1, ?, ?)\n"
                     "             ON CONFLICT(id) DO UPDATE SET json = excluded.json, updated_ts = excluded.updated_ts;",
                     "Failed to upsert atlas_state", json, now);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

// --- Legacy dispatch log and metadata ----------------------------------------------------------

Status AuditManager::insert_dispatch(const boost::uuids::uuid& id, std::string_view vendor_id,
                                     const Principal& principal, std::string_view prompt,
                                     util::SystemTime created_at) const {
    std::string principal_text;
    try {
        principal_text = principal_json(principal);
    } catch (const std::exception& ex) {
        return util::fail(Error("Failed to serialize principal", Error(ex.what())));
    }
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO dispatches (id, vendor_id, principal, prompt, created_at, status)\n"
                     "             VALUES (?, ?, ?, ?, ?, ?);",
                     "Failed to insert dispatch row", uuid_text(id), vendor_id, principal_text, prompt,
                     unix_seconds(created_at), "Started");
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Status AuditManager::complete_dispatch(const boost::uuids::uuid& id, util::SystemTime finished_at,
                                       std::string_view status) const {
    const std::string id_text = uuid_text(id);
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db, "UPDATE dispatches SET finished_at = ?, status = ? WHERE id = ?;",
                     "Failed to update dispatch status", unix_seconds(finished_at), status, id_text);
    if (!r) return util::fail(std::move(r.error()));
    if (*r == 0) return util::fail("No dispatch found with ID " + id_text);
    return {};
}

Result<std::vector<AuditDispatch>> AuditManager::get_dispatches(std::size_t limit) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto stmt = db.prepare("SELECT id, vendor_id, principal, prompt, created_at, finished_at, status\n"
                           "             FROM dispatches ORDER BY created_at DESC LIMIT ?;");
    if (!stmt) return util::fail(std::move(stmt.error()).context("Failed to prepare select dispatches statement"));
    if (auto s = stmt->bind_unsigned(1, limit); !s)
        return util::fail(std::move(s.error()).context("Failed to map dispatches rows"));
    auto read_row = [](Statement& s) -> Result<AuditDispatch> {
        VELKOR_READ(id_text, s.text(0));
        auto id = parse_uuid(id_text);
        if (!id) return util::fail(conversion_error(0, "Text", std::move(id.error())));
        VELKOR_READ(vendor_id, s.text(1));
        VELKOR_READ(principal_text, s.text(2));
        auto principal = parse_principal(principal_text);
        if (!principal) return util::fail(conversion_error(2, "Text", std::move(principal.error())));
        VELKOR_READ(prompt, s.text(3));
        VELKOR_READ(created_seconds, s.integer(4));
        auto created_at = from_unix_seconds(created_seconds);
        if (!created_at) return util::fail(conversion_error(4, "Integer", Error("Invalid created_at timestamp")));
        VELKOR_READ(finished_seconds, s.optional_integer(5));
        std::optional<util::SystemTime> finished_at;
        if (finished_seconds) {
            finished_at = from_unix_seconds(*finished_seconds);
            if (!finished_at) return util::fail(conversion_error(5, "Integer", Error("Invalid finished_at timestamp")));
        }
        VELKOR_READ(status, s.text(6));
        return AuditDispatch{*id, std::move(vendor_id), std::move(*principal), std::move(prompt), *created_at,
                             finished_at, std::move(status)};
    };
    std::vector<AuditDispatch> rows;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return util::fail(std::move(has_row.error()).context("Failed to read mapped dispatch row"));
        if (!*has_row) break;
        auto row = read_row(*stmt);
        if (!row) return util::fail(std::move(row.error()).context("Failed to read mapped dispatch row"));
        rows.push_back(std::move(*row));
    }
    return rows;
}

Status AuditManager::insert_event(const boost::uuids::uuid& dispatch_id, std::uint32_t sequence,
                                  std::string_view event_type, const util::Json& payload,
                                  util::SystemTime timestamp) const {
    std::string text;
    try {
        text = util::dump(payload);
    } catch (const std::exception& ex) {
        return util::fail(Error("Failed to serialize payload", Error(ex.what())));
    }
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO events (dispatch_id, sequence, event_type, payload, timestamp)\n"
                     "             VALUES (?, ?, ?, ?, ?);",
                     "Failed to insert event row", uuid_text(dispatch_id), std::int64_t{sequence}, event_type, text,
                     unix_seconds(timestamp));
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Result<std::vector<AuditEvent>> AuditManager::get_events(const boost::uuids::uuid& dispatch_id) const {
    const std::string id_text = uuid_text(dispatch_id);
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto stmt = db.prepare("SELECT dispatch_id, sequence, event_type, payload, timestamp\n"
                           "             FROM events WHERE dispatch_id = ? ORDER BY sequence ASC;");
    if (!stmt) return util::fail(std::move(stmt.error()).context("Failed to prepare select events statement"));
    if (auto s = stmt->bind(1, std::string_view(id_text)); !s)
        return util::fail(std::move(s.error()).context("Failed to map events rows"));
    auto read_row = [](Statement& s) -> Result<AuditEvent> {
        VELKOR_READ(id_text, s.text(0));
        auto id = parse_uuid(id_text);
        if (!id) return util::fail(conversion_error(0, "Text", std::move(id.error())));
        VELKOR_READ(sequence, s.integer(1));
        if (sequence < 0 || sequence > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
            return util::fail(Error(fmt::format("Integer {} is out of range at index 1", sequence)).with_code(SQLITE_RANGE));
        VELKOR_READ(event_type, s.text(2));
        VELKOR_READ(payload_text, s.text(3));
        util::Json payload;
        try {
            payload = util::Json::parse(payload_text);
        } catch (const std::exception& ex) {
            return util::fail(conversion_error(3, "Text", Error(ex.what())));
        }
        VELKOR_READ(seconds, s.integer(4));
        auto timestamp = from_unix_seconds(seconds);
        if (!timestamp) return util::fail(conversion_error(4, "Integer", Error("Invalid timestamp")));
        return AuditEvent{*id, static_cast<std::uint32_t>(sequence), std::move(event_type), std::move(payload),
                          *timestamp};
    };
    std::vector<AuditEvent> rows;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return util::fail(std::move(has_row.error()).context("Failed to read mapped event row"));
        if (!*has_row) break;
        auto row = read_row(*stmt);
        if (!row) return util::fail(std::move(row.error()).context("Failed to read mapped event row"));
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<std::optional<std::string>> AuditManager::get_metadata(std::string_view key) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto stmt = db.prepare("SELECT value FROM audit_metadata WHERE key = ?;");
    if (!stmt) return util::fail(std::move(stmt.error()).context("Failed to prepare get metadata statement"));
    if (auto s = stmt->bind(1, key); !s) return util::fail(std::move(s.error()).context("Failed to query audit metadata"));
    auto has_row = stmt->step();
    if (!has_row) return util::fail(std::move(has_row.error()).context("Failed to get next row"));
    if (!*has_row) return std::optional<std::string>{};
    auto value = stmt->text(0);
    if (!value) return util::fail(std::move(value.error()).context("Failed to read column 0"));
    return std::optional<std::string>(std::move(*value));
}

Status AuditManager::set_metadata(std::string_view key, std::string_view value) const {
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db,
                     "INSERT INTO audit_metadata (key, value)\n"
                     "             VALUES (?, ?)\n"
                     "             ON CONFLICT(key) DO UPDATE SET value = excluded.value;",
                     "Failed to set audit metadata", key, value);
    if (!r) return util::fail(std::move(r.error()));
    return {};
}

Status AuditManager::sweep(std::int64_t cap, std::int64_t max_age_days) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // Saturating arithmetic: an absurd age keeps everything (or nothing) rather than wrapping.
    const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
    std::int64_t age = 0;
    std::int64_t cutoff = 0;
    if (__builtin_mul_overflow(max_age_days, std::int64_t{86'400}, &age))
        age = max_age_days > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    if (__builtin_sub_overflow(now, age, &cutoff))
        cutoff = age > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    auto aged = execute(db, "DELETE FROM dispatches WHERE created_at < ?;", "Failed to execute age-out sweep query",
                        cutoff);
    if (!aged) return util::fail(std::move(aged.error()));
    util::log_info(kLogTarget, fmt::format("Sweep aged out {} dispatches.", *aged));
    auto count = query_first(db, "SELECT COUNT(*) FROM dispatches;", "Failed to count dispatches", read_integer);
    if (!count) return util::fail(std::move(count.error()));
    if (count->value_or(0) > cap) {
        auto capped = execute(db,
                              "DELETE FROM dispatches WHERE id NOT IN (\n"
                              "                SELECT id FROM dispatches ORDER BY created_at DESC LIMIT ?\n"
                              "            );",
                              "Failed to execute capping sweep query", cap);
        if (!capped) return util::fail(std::move(capped.error()));
        util::log_info(kLogTarget, fmt::format("Sweep capped and removed {} dispatches.", *capped));
    }
    return {};
}

}  // namespace velkor::audit
