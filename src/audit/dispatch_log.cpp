/*
 * Records dispatches and their events, reads them back, and trims old dispatches. A dispatch is
 * inserted as "Started" and later completed by id; events refer to it by the same id and are
 * ordered by a sequence number the caller supplies. Ids are stored as UUID text, principals and
 * payloads as JSON text, and times as Unix seconds. Reading converts each column strictly, so one
 * bad row fails the whole call instead of being skipped. Writers hold shared_->mutex; readers take
 * a lease.
 */
#include "audit/store_internal.hpp"

#include "util/log.hpp"
#include "util/time.hpp"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace velkor::audit {

using namespace detail;

// Gives the dashed lower-case form of 36 characters. The bytes are copied in order, and
// parse_dispatch_id reverses this, so an id survives the round trip through its text.
std::string to_string(const DispatchId& id) {
    boost::uuids::uuid uuid{};
    std::copy(id.bytes.begin(), id.bytes.end(), uuid.begin());
    return boost::uuids::to_string(uuid);
}

// The boost generator throws on malformed text; the catch turns that into an empty result, so
// callers only have to test the optional.
std::optional<DispatchId> parse_dispatch_id(std::string_view text) {
    try {
        const boost::uuids::uuid uuid = boost::uuids::string_generator()(text.begin(), text.end());
        DispatchId id;
        std::copy(uuid.begin(), uuid.end(), id.bytes.begin());
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// --- Legacy dispatch log helpers ---------------------------------------------------------------

using util::from_unix_seconds;
using util::unix_seconds;

std::string uuid_text(const DispatchId& id) { return to_string(id); }

Result<DispatchId> parse_uuid(std::string_view text) {
    std::optional<DispatchId> id;
    // The generator also accepts other spellings, such as 32 digits without dashes or a form in
    // braces. Requiring 36 characters, 32 digits plus 4 dashes, holds stored ids to the form that
    // to_string writes.
    if (text.size() == 36) id = parse_dispatch_id(text);
    if (!id) return util::fail(fmt::format("invalid UUID: {}", text));
    return *id;
}

// A conversion failure of a column, naming its index, over the conversion's own message.
Error conversion_error(int index, const char* type, Error cause) {
    // The index counts from 0, like the column numbers passed to the statement readers. Index 4
    // with type "Integer" gives "Conversion error from type Integer at index: 4".
    return Error(fmt::format("Conversion error from type {} at index: {}", type, index), std::move(cause));
}

// Strict reader of a stored principal (SAX, so that a repeated member is seen).
class PrincipalReader : public nlohmann::json_sax<util::Json> {
public:
    // The scalar callbacks all end in scalar(). Only a string passes its text on; the others pass
    // an empty optional and a type name for the error message. A callback that returns false stops
    // the parse.
    bool null() override { return scalar(std::nullopt, "null"); }
    bool boolean(bool) override { return scalar(std::nullopt, "boolean"); }
    bool number_integer(number_integer_t) override { return scalar(std::nullopt, "integer"); }
    bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt, "integer"); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, "float"); }
    bool string(string_t& val) override { return scalar(val, "string"); }
    bool binary(binary_t&) override { return scalar(std::nullopt, "binary"); }
    bool start_object(std::size_t) override {
        // The first container decides which form is read: an object with id and name, or an array
        // of the two. For nested containers the check runs before depth_ is raised, so
        // value_started still sees the depth of the parent.
        if (depth_ == 0) top_is_object_ = true;
        else if (!value_started()) return false;
        ++depth_;
        return true;
    }
    bool key(string_t& val) override {
        // Keys of nested objects are ignored. In {"id":"a","extra":{"id":"b"}} the inner id
        // arrives at depth 2, so it neither counts as a duplicate nor replaces "a".
        if (depth_ == 1) current_key_ = val;
        return true;
    }
    bool end_object() override {
        --depth_;
        // Back at depth 1 the nested value of a member is complete, so its key is dropped, just as
        // scalar() does after a plain value.
        if (depth_ == 1 && top_is_object_) current_key_.reset();
        return true;
    }
    // As the top-level value, an array is the positional form: ["u1","Ann"] gives id "u1" and name
    // "Ann".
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

    // Call once, after sax_parse. A recorded message comes first because it is the most specific.
    // The length check applies to the array form only, so [] and ["a"] report a wrong length,
    // while {} reports the missing id.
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
        // Deeper values belong to a member that was already let through at depth 1, so their shape
        // doesn't matter.
        return true;
    }
    // Takes a plain value according to where it stands. At depth 0 it is the whole document and is
    // rejected; below depth 1 it is part of an ignored member; at depth 1 it belongs to a member
    // or an array position. An empty string counts as a value and is accepted.
    bool scalar(const std::optional<std::string>& text, const char* type) {
        if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a principal", type));
        if (depth_ != 1) return true;
        if (top_is_object_) {
            if (!current_key_) return true;
            // Copied before the reset, which destroys the stored key, because the comparisons and
            // messages below still need it.
            const std::string key = *current_key_;
            current_key_.reset();
            if (key != "id" && key != "name") return true;
            auto& slot = key == "id" ? id_ : name_;
            // Tested before the type, so {"id":"a","id":5} is reported as a duplicate and not as a
            // wrong type.
            if (slot) return fail(fmt::format("duplicate field `{}`", key));
            if (!text) return fail(fmt::format("invalid type: {}, expected a string for field `{}`", type, key));
            slot = *text;
            return true;
        }
        if (!text) return fail(fmt::format("invalid type: {}, expected a string", type));
        // Position decides the meaning: the first string is the id, the second the name, and a
        // third stops the parse.
        ++array_count_;
        if (array_count_ == 1) id_ = *text;
        else if (array_count_ == 2) name_ = *text;
        else return fail("invalid length, expected a principal of 2 elements");
        return true;
    }
    // Keeps the first message and returns false, so that a callback can return the result directly
    // and end the parse.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    // Number of containers open: 0 before the top-level value, 1 directly inside it.
    int depth_ = 0;
    bool top_is_object_ = true;
    // Strings taken in the array form; stays 0 for an object.
    int array_count_ = 0;
    // Top-level member whose value is awaited or being read; empty between members.
    std::optional<std::string> current_key_;
    std::optional<std::string> id_;
    std::optional<std::string> name_;
    std::string error_;
};


}  // namespace

// --- Principal ---------------------------------------------------------------------------------

std::string principal_json(const Principal& principal) {
    // The ordered type keeps insertion order, so the stored text has id before name.
    // parse_principal reads this form back.
    util::OrderedJson object = util::OrderedJson::object();
    object["id"] = principal.id;
    object["name"] = principal.name;
    return util::dump(object);
}

// Each call uses a fresh reader, since its depth, fields and error last for one parse. sax_parse
// returns false both for bad syntax and for a callback that refused a value; finish then picks the
// message. An exception becomes an error result too.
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
    // An unfinished dispatch keeps the key with a null value, so the set of keys is the same for
    // each dispatch.
    out["finished_at"] =
        dispatch.finished_at ? util::OrderedJson(util::format_rfc3339_z(*dispatch.finished_at)) : util::OrderedJson(nullptr);
    out["status"] = dispatch.status;
    return out;
}


// --- Legacy dispatch log and metadata ----------------------------------------------------------

Status AuditManager::insert_dispatch(const DispatchId& id, std::string_view vendor_id,
                                     const Principal& principal, std::string_view prompt,
                                     util::SystemTime created_at) const {
    // Serialized before the lock is taken, so a failure here leaves the database untouched and
    // other writers don't wait for it. The insert names no finished_at, which complete_dispatch
    // fills in later.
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

// May be called again for the same id, in which case the later time and status replace the earlier
// ones.
Status AuditManager::complete_dispatch(const DispatchId& id, util::SystemTime finished_at,
                                       std::string_view status) const {
    const std::string id_text = uuid_text(id);
    std::lock_guard lock(shared_->mutex);
    auto r = execute(shared_->db, "UPDATE dispatches SET finished_at = ?, status = ? WHERE id = ?;",
                     "Failed to update dispatch status", unix_seconds(finished_at), status, id_text);
    if (!r) return util::fail(std::move(r.error()));
    // SQLite counts the rows matched, even when the new values equal the old ones, so 0 means that
    // the id is unknown.
    if (*r == 0) return util::fail("No dispatch found with ID " + id_text);
    return {};
}

// Returns at most limit dispatches, newest first. Rows created in the same second have no defined
// order among themselves, and with a limit of 0 the list is empty.
Result<std::vector<AuditDispatch>> AuditManager::get_dispatches(std::size_t limit) const {
    auto lease = shared_->read();
    auto& db = lease.db();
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
        // NULL means not completed and stays an empty optional. A number that can't be turned into
        // a time is an error, so it can't pass for an unfinished dispatch.
        if (finished_seconds) {
            finished_at = from_unix_seconds(*finished_seconds);
            if (!finished_at) return util::fail(conversion_error(5, "Integer", Error("Invalid finished_at timestamp")));
        }
        VELKOR_READ(status, s.text(6));
        return AuditDispatch{*id, std::move(vendor_id), std::move(*principal), std::move(prompt), *created_at,
                             finished_at, std::move(status)};
    };
    std::vector<AuditDispatch> rows;
    // A step gives an error, a row or the end. read_row must take its columns before the next
    // step, which moves the statement on to another row.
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

Status AuditManager::insert_event(const DispatchId& dispatch_id, std::uint32_t sequence,
                                  std::string_view event_type, const util::Json& payload,
                                  util::SystemTime timestamp) const {
    std::string text;
    try {
        // Done ahead of the lock and the insert, so a payload that can't be serialized writes no
        // row.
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

// An id without events gives an empty list, not an error, whether or not the dispatch exists.
Result<std::vector<AuditEvent>> AuditManager::get_events(const DispatchId& dispatch_id) const {
    const std::string id_text = uuid_text(dispatch_id);
    auto lease = shared_->read();
    auto& db = lease.db();
    auto stmt = db.prepare("SELECT dispatch_id, sequence, event_type, payload, timestamp\n"
                           "             FROM events WHERE dispatch_id = ? ORDER BY sequence ASC;");
    if (!stmt) return util::fail(std::move(stmt.error()).context("Failed to prepare select events statement"));
    // The bound view points into id_text, which is declared before the statement and therefore
    // outlives it.
    if (auto s = stmt->bind(1, std::string_view(id_text)); !s)
        return util::fail(std::move(s.error()).context("Failed to map events rows"));
    auto read_row = [](Statement& s) -> Result<AuditEvent> {
        VELKOR_READ(id_text, s.text(0));
        auto id = parse_uuid(id_text);
        if (!id) return util::fail(conversion_error(0, "Text", std::move(id.error())));
        VELKOR_READ(sequence, s.integer(1));
        // Checked before the cast to 32 bits below, which would wrap without notice: 4294967296
        // would become 0, and -1 would become 4294967295.
        if (sequence < 0 || sequence > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
            return util::fail(Error(fmt::format("Integer {} is out of range at index 1", sequence)).with_code(SQLITE_RANGE));
        VELKOR_READ(event_type, s.text(2));
        VELKOR_READ(payload_text, s.text(3));
        util::Json payload;
        // The parser throws on malformed JSON; the catch reports it as a conversion error of
        // column 3, like the other columns.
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

// An absent key gives an empty optional, while a stored empty string gives an optional holding "".
// Errors are a third, separate outcome.
Result<std::optional<std::string>> AuditManager::get_metadata(std::string_view key) const {
    auto lease = shared_->read();
    auto& db = lease.db();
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

// Deletes by age first, then by number. No transaction is opened here, so if the second step fails
// the rows removed by the first stay deleted.
Status AuditManager::sweep(std::int64_t cap, std::int64_t max_age_days) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // Saturating arithmetic: an absurd age keeps everything (or nothing) rather than wrapping.
    const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
    std::int64_t age = 0;
    std::int64_t cutoff = 0;
    // The builtins return true on overflow, and the wrapped result is then replaced by the nearest
    // limit. In the normal case, 30 days give an age of 2,592,000 seconds; with now at
    // 1,700,000,000 the cutoff is 1,697,408,000, and a row created exactly then is kept.
    if (__builtin_mul_overflow(max_age_days, std::int64_t{86'400}, &age))
        age = max_age_days > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    if (__builtin_sub_overflow(now, age, &cutoff))
        cutoff = age > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    auto aged = execute(db, "DELETE FROM dispatches WHERE created_at < ?;", "Failed to execute age-out sweep query",
                        cutoff);
    if (!aged) return util::fail(std::move(aged.error()));
    util::log_info(kLogTarget, fmt::format("Sweep aged out {} dispatches.", *aged));
    // Counted after the age step, so the cap applies to what is left.
    auto count = query_first(db, "SELECT COUNT(*) FROM dispatches;", "Failed to count dispatches", read_integer);
    if (!count) return util::fail(std::move(count.error()));
    // With a cap of 100 and 130 rows left, the 100 newest stay and 30 go. A cap of 0 removes them
    // all; a negative one removes nothing, because SQLite treats a negative LIMIT as no limit.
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
