/*
 * Serves ledger, planner and pairing requests by opening or looking up what each one needs, with
 * no state kept here between calls. Ledger reads go through one path that opens an existing
 * database, fetches rows, masks them in place and only then turns them into JSON, which is
 * returned or written to a file. Masking first collects secrets from the running daemon or the
 * keyring, then from token files, vendors and connectors. Planner calls open a new service every
 * time and report refusals by throwing, while ledger and pairing reads answer failure with an
 * empty or false value or an error object.
 */
#include "bridge/direct_calls.hpp"

#include "audit/audit_manager.hpp"
#include "bridge/terminal_handle.hpp"
#include "events/emitter.hpp"
#include "events/masking.hpp"
#include "paths/paths.hpp"
#include "rpc/planner_methods.hpp"
#include "rpc/server_state.hpp"
#include "schedule/service.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "vault/base64.hpp"
#include "vault/pending_pairing.hpp"
#include "vault/secret_service.hpp"
#include "vault/vault.hpp"
#include "vendors/types.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <span>
#include <system_error>

namespace velkor::bridge {

namespace {

constexpr std::string_view kLogTarget = "velkor_gui_bridge";
constexpr std::size_t kExportRows = 10000;

// Opens an existing ledger for reading (migrating it when its schema is old); a missing file is
// an error, never created.
util::Result<audit::AuditManager> open_existing_ledger(const std::string& db_path) {
    const std::filesystem::path path = db_path.empty() ? paths::data_dir() / "audit.db" : std::filesystem::path(db_path);
    std::error_code ec;
    // The error_code overload keeps an unreadable or missing path from throwing; both simply come
    // back as false.
    if (!std::filesystem::is_regular_file(path, ec))
        return util::fail("Failed to open audit ledger: no ledger at " + path.string());
    // Without the CREATE flag SQLite refuses to make a file, even if the ledger vanishes after the
    // check above. Write access is needed for the migration. NOMUTEX leaves the connection without
    // its own lock, so one thread at a time may use it.
    auto connection = util::sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!connection) return std::unexpected(connection.error());
    return audit::AuditManager::with_connection(std::move(*connection));
}

// Every token the keyring holds for the vault, waited for at most the keyring's time limit (the
// read goes on on the keyring threads when the wait gives up); nothing when it did not answer.
std::optional<std::vector<std::string>> keyring_tokens() {
    // Shared ownership lets the posted lambda keep the task alive after this function has given up
    // waiting. A future from a packaged_task does not block in its destructor, unlike one from
    // std::async, so the time limit really holds.
    auto read = std::make_shared<std::packaged_task<std::vector<std::string>()>>(&vault::tokens_in_keyring);
    auto answer = read->get_future();
    boost::asio::post(vault::keyring_executor(), [read] { (*read)(); });
    if (answer.wait_for(vault::secret_tool_time_limit()) != std::future_status::ready) return std::nullopt;
    // Ready by now, so this does not wait, but it rethrows anything the keyring read threw.
    return answer.get();
}

// The secret values to mask with, in a list that keeps (and wipes) its own copies: every token the
// vault holds, whatever its id, and every secret the running daemon knows.
void gather_secrets(const audit::AuditManager& store, events::SecretList& secrets) {
    const auto state = rpc::global_state();
    if (state) {
        // The daemon's list took in the keyring's tokens at its start, and every token stored since.
        state->secrets().read([&](std::span<const std::string> known) {
            for (const auto& secret : known) secrets.add(secret);
        });
    } else if (auto held = keyring_tokens()) {
        for (auto& token : *held) secrets.add(std::move(token));
    } else {
        // Masking goes on with what the other sources yield rather than failing the whole request.
        util::log_warn(kLogTarget, "The keyring did not answer in time; tokens it alone holds may be left unmasked");
    }
    // Token files are read whether or not a daemon is running, so this adds to either branch
    // above.
    for (auto& token : vault::tokens_in_files()) secrets.add(std::move(token));
    // Tokens found here are read as the daemon reads them (and join its list when it runs).
    auto add = [&](std::optional<std::string> token) {
        if (token) secrets.add(std::move(*token));
    };
    auto from_vault = [](const util::Result<std::optional<std::string>>& read) {
        // A read error is treated like an absent token: nothing is added and the remaining sources
        // are still tried.
        return read ? *read : std::optional<std::string>();
    };
    for (const auto& info : vendors::builtin_vendors()) {
        add(state ? rpc::load_vendor_token_masked(*state, info.id) : from_vault(vault::load_vendor_token(info.id)));
    }
    auto connectors = store.connectors_list();
    if (!connectors) return;
    for (const auto& row : *connectors) {
        const auto id = row.is_object() ? row.find("connector_id") : row.end();
        // The object test comes first so that a malformed row is skipped before the iterator is
        // dereferenced; get_ref below would throw on a value that is not a string.
        if (!row.is_object() || id == row.end() || !id->is_string()) continue;
        const std::string& connector_id = id->get_ref<const std::string&>();
        if (state) {
            add(rpc::load_connector_token_masked(*state, connector_id));
            continue;
        }
        add(from_vault(vault::load_connector_token(connector_id)));
        // Where older versions kept a connector's token.
        if (vendors::builtin_vendor(connector_id) == nullptr) add(from_vault(vault::load_vendor_token(connector_id)));
    }
}

util::Result<util::OrderedJson> dispatch_rows(const std::string& db_path, std::size_t limit) {
    auto store = open_existing_ledger(db_path);
    if (!store) return std::unexpected(store.error());
    auto rows = store->get_dispatches(limit);
    if (!rows) return std::unexpected(rows.error());
    // Masking has to precede the conversion, since the JSON built below carries copies of the row
    // text.
    mask_dispatches(*store, *rows);
    util::OrderedJson array = util::OrderedJson::array();
    for (const auto& row : *rows) array.push_back(audit::to_json(row));
    return array;
}

bool write_all(int fd, std::string_view bytes) {
    // write() may accept only part of the data: with 10 bytes left and 4 written, the view shrinks
    // to the last 6 and the loop goes round again. An interrupted call is retried with the same
    // bytes, and any other error ends the attempt.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Replaces `target` with `content` through a 0600 temporary file in the same folder.
bool replace_file_privately(const std::filesystem::path& target, std::string_view content) {
    // A path ending in a slash has an empty filename, so there is no file to replace.
    if (target.empty() || target.filename().empty()) return false;
    // mkostemp overwrites the X characters in place with the name it chose, so this string must be
    // mutable and afterwards holds the real path. Keeping it beside the target keeps both on one
    // filesystem, which rename() requires.
    std::string temp = target.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return false;
    // Each step runs only if the one before succeeded. The fsync comes before the rename so that
    // the target name is not switched to content that has yet to reach the disk.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    // close() stands on the left so that it runs even after an earlier failure and the descriptor
    // is not leaked. Its own error also counts, as a late write error can surface there.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    // After a successful rename the temporary name no longer exists, so only a failed attempt has
    // something to remove.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

std::string planner_json(const auto& record) { return util::dump(util::OrderedJson(record)); }

schedule::ScheduleService open_planner() {
    auto db = schedule::ScheduleDb::open();
    // Failure to open the database throws runtime_error, unlike the FfiError used for bad dates
    // and planner refusals, so callers can tell the two kinds apart.
    if (!db) throw std::runtime_error("Failed to initialize schedule db: " + db.error().full());
    return schedule::ScheduleService(std::move(*db), schedule::DayPlanner::standard());
}

schedule::Date parse_day(const std::string& day_iso) {
    auto day = rpc::parse_day_iso(day_iso);
    if (!day) throw FfiError("Invalid date format: " + std::string(day.error()));
    return *day;
}

}  // namespace

void mask_dispatches(const audit::AuditManager& store, std::vector<audit::AuditDispatch>& rows) {
    // Returning early spares an empty log the keyring wait and the vault reads.
    if (rows.empty()) return;
    events::SecretList secrets;
    gather_secrets(store, secrets);
    // The rows are changed inside the callback, while the list of secrets is available as a span.
    // The span should not be kept beyond it.
    secrets.read([&](std::span<const std::string> list) {
        for (auto& row : rows) {
            for (std::string* text : {&row.vendor_id, &row.principal.id, &row.principal.name, &row.prompt, &row.status})
                events::masking::mask_text(*text, list);
        }
    });
}

std::string tail_audit_logs(const std::string& db_path, std::uint32_t limit) {
    auto rows = dispatch_rows(db_path, limit);
    if (!rows) return "[]";
    return util::dump(*rows);
}

bool export_audit_logs_json(const std::string& db_path, const std::string& output_path) {
    if (output_path.empty()) return false;
    auto rows = dispatch_rows(db_path, kExportRows);
    if (!rows) return false;
    // The replace handler turns invalid UTF-8 into the replacement character. The default handler
    // would throw on the first bad byte in a stored prompt and lose the whole export.
    const std::string text = rows->dump(2, ' ', false, util::OrderedJson::error_handler_t::replace);
    return replace_file_privately(output_path, text);
}

std::string get_schedule_day(const std::string& user_id, const std::string& day_iso) {
    // The date is parsed before the planner opens, so a malformed day is refused without touching
    // the schedule database.
    const auto day = parse_day(day_iso);
    auto service = open_planner();
    auto result = service.get_schedule_day(user_id, day);
    if (!result) throw FfiError(result.error().message());
    return planner_json(*result);
}

std::string create_task(const std::string& user_id, const std::string& title,
                        std::optional<std::int32_t> estimated_minutes, const std::string& priority) {
    // The caller supplies only the owner, title, estimate and priority. The id is generated here
    // and the rest are fixed starting values: a manual, splittable to-do that needs focus and has
    // no progress. An estimate left out stays unset rather than becoming zero.
    schedule::Task task;
    task.priority = rpc::priority_from_text(priority);
    task.id = util::new_uuid_v4();
    task.user_id = user_id;
    task.title = title;
    task.status = schedule::TaskStatus::Todo;
    task.estimated_minutes = estimated_minutes;
    task.completed_minutes = 0;
    task.progress_ratio = 0.0;
    task.requires_focus = true;
    task.splittable = true;
    task.source = "manual";
    auto service = open_planner();
    auto created = service.create_task(task);
    if (!created) throw FfiError(created.error().message());
    // The record the service returned is serialised, not the local task, so whatever the service
    // settled on is what the caller sees.
    return planner_json(*created);
}

std::string generate_day_plan(const std::string& user_id, const std::string& day_iso) {
    const auto day = parse_day(day_iso);
    auto service = open_planner();
    auto proposal = service.generate_day_plan(user_id, day, "morning_planning");
    if (!proposal) throw FfiError(proposal.error().message());
    return planner_json(*proposal);
}

void accept_proposal(const std::string& proposal_id) {
    auto service = open_planner();
    // Success has no return value; a refusal is known only by the exception.
    if (auto accepted = service.accept_proposal(proposal_id); !accepted) throw FfiError(accepted.error().message());
}

std::string generate_pairing_qr_payload(std::uint16_t port) {
    // The state behind the QR code stays armed where the remote handshake checks it (the
    // previous one is wiped), so the code shown can really pair.
    auto generated = vault::process_pending_pairing()->generate(port);
    // A failure comes back as a JSON object with an "error" key instead of an exception, so the
    // caller must look for that key before showing the text as a QR code.
    if (!generated) {
        util::Json error = util::Json::object();
        error["error"] = generated.error().message();
        return util::dump(error);
    }
    return std::move(generated->first);
}

std::string get_paired_key_b64(const std::string& client_id) {
    // Reserved ids are turned away before the vault is asked, so their keys cannot be read out
    // through this call.
    if (vault::is_reserved_client_id(client_id)) {
        util::log_warn(kLogTarget, "refused to read the key of a reserved client id");
        return "";
    }
    auto key = vault::get_paired_key(client_id);
    // The outer test covers a failed lookup and the inner one a client with no key. Both give the
    // same empty string as a reserved id.
    if (!key || !*key) return "";
    return vault::base64_encode(std::span<const unsigned char>((*key)->data(), (*key)->size()));
}

bool delete_pairing(const std::string& client_id) {
    if (vault::is_reserved_client_id(client_id)) {
        util::log_warn(kLogTarget, "refused to delete the key of a reserved client id");
        return false;
    }
    // True means the vault reported no error; a false result may be a refusal or a failed
    // deletion.
    return vault::delete_paired_key(client_id).has_value();
}

// Only formats the values it is given: it generates no key or nonce and arms no pairing state,
// unlike generate_pairing_qr_payload. The port is written as a JSON number, and the other fields
// are strings.
std::string pairing_payload_json(const std::string& service, std::uint16_t port, const std::string& pubkey_b64,
                                 const std::string& nonce_b64) {
    util::Json payload = util::Json::object();
    payload["nonce"] = nonce_b64;
    payload["port"] = port;
    payload["pubkey"] = pubkey_b64;
    payload["service"] = service;
    payload["version"] = "v1";
    return util::dump(payload);
}

}  // namespace velkor::bridge
