/*
 * Reads, replaces and refreshes one stored JSON document, the board. Reads go through
 * read_document, which pairs an empty board with the reason when the stored text cannot be used:
 * the plain read answers that board, while the poll stops. The poll first collects the bound
 * cards, then gathers one result per card over the network without a lock, and at the end reads
 * the document again and merges what it learned. Both writers store the document and emit its
 * change event under one shared mutex.
 */
#include "rpc/atlas_methods.hpp"

#include "rpc/wire_records.hpp"
#include "util/strict_json.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace velkor::rpc {

namespace asio = boost::asio;

namespace {

// Serialises the document writes of updates and polls: a poll's read-merge-write at its end
// cannot interleave with an update's write. Held only around store calls, never across a wait.
std::mutex& atlas_write_mutex() {
    // One mutex for the whole process, created on first use. It must not be held across a
    // co_await: the coroutine could resume on another thread, and a std::mutex has to be unlocked
    // by the thread that locked it.
    static std::mutex mutex;
    return mutex;
}

// Yields {"sections": []}.
Json default_document() { return Json{{"sections", Json::array()}}; }

// The document is usable in either case, but when `unreadable` is set it is only the empty board.
// Code that writes the document back must check `unreadable` first, or it would replace the stored
// text with an empty board.
struct StoredDocument {
    Json document;
    std::optional<std::string> unreadable;  // why the stored document could not be used
};

// Nothing stored yet is a normal state and sets no reason; a failed read and text that does not
// parse each set one.
StoredDocument read_document(const audit::AuditManager& audit) {
    auto stored = audit.atlas_get();
    if (!stored) return {default_document(), stored.error().message()};
    if (!*stored) return {default_document(), std::nullopt};
    util::StrictJsonOptions options;
    // A stored document that repeats a key is still read instead of being reported as unreadable.
    options.reject_duplicate_keys = false;
    auto parsed = util::parse_json_strict(**stored, options);
    if (!parsed) return {default_document(), "Stored Atlas document is not JSON: " + parsed.error().message};
    return {std::move(*parsed), std::nullopt};
}

// The result points into `rows` and is valid only while that vector is unchanged. Rows without a
// text id are skipped, the first match wins, and null means no match.
const Json* find_connector(const std::vector<Json>& rows, std::string_view connector_id) {
    for (const Json& row : rows) {
        if (!row.is_object()) continue;
        auto id = row.find("connector_id");
        if (id != row.end() && id->is_string() && id->get_ref<const std::string&>() == connector_id) return &row;
    }
    return nullptr;
}

// A missing member, a member that is not text and a row that is not an object all give the empty
// string.
std::string text_member(const Json& row, const char* name) {
    if (!row.is_object()) return {};
    auto it = row.find(name);
    return (it != row.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Lets a path that starts with "/" be appended without doubling the slash: "host/api//" becomes
// "host/api".
std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Returns a copy, with null standing for a missing member, so the live object built from it keeps
// the same keys whatever the answer held.
Json member_or_null(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

// The text is placed unescaped into a request path, so the accepted characters leave no way to add
// a segment, a query or a fragment. "a/b" passes; "a/b/c" fails because the second slash lands in
// the name, and "a/.." fails on its dots.
bool is_plain_repo(std::string_view repo) {
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view owner = repo.substr(0, slash);
    const std::string_view name = repo.substr(slash + 1);
    const auto part_ok = [](std::string_view part) {
        // A part that is just "." is refused too, since URL handling may drop it as a dot segment
        // and change the path.
        if (part.empty() || part.find("..") != std::string_view::npos || part == ".") return false;
        for (const char c : part) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '-' || c == '_';
            if (!ok) return false;
        }
        return true;
    };
    return part_ok(owner) && part_ok(name);
}

MethodResult handle_atlas_get(const ServerState& state, const Json&) {
    return read_document(state.audit()).document;
}

MethodResult handle_atlas_update(const ServerState& state, const Json& params) {
    // The board is an object: anything else (a request without params included) would replace it
    // with a value no board editor can read.
    if (!params.is_object()) return invalid_params("The Atlas document must be a JSON object");
    // The event is emitted under the same lock, so events arrive in the order of the writes.
    std::lock_guard lock(atlas_write_mutex());
    // The event follows only a successful write, so listeners are not told of a board that was not
    // stored.
    if (auto stored = state.audit().atlas_set(util::dump(params)); !stored) return internal_error(stored.error());
    state.emit(events::AtlasChanged{.atlas = params});
    return ack();
}

asio::awaitable<MethodResult> handle_atlas_poll_live(const ServerState& state, const Json&) {
    StoredDocument first = read_document(state.audit());
    if (first.unreadable)
        co_return std::unexpected(RpcError::internal(*first.unreadable));
    // This first read only decides which cards to ask about; the document written at the end is
    // read anew.
    const std::vector<BoundCard> cards = extract_bound_cards(first.document);
    // A failed read is an error, not a board whose connectors are all missing.
    auto connectors_read = state.audit().connectors_list();
    if (!connectors_read) co_return internal_error(connectors_read.error());
    // The loop keeps pointers into this vector across its waits, so it must stay unchanged until
    // the loop ends.
    const std::vector<Json> connectors = std::move(*connectors_read);
    const OutgoingSettings& outgoing = state.outgoing();

    util::HttpClient client(co_await asio::this_coro::executor, outgoing.http_options);
    Json results = Json::array();
    // Filled only for an invalid repository and for a successful answer. The other outcomes appear
    // in `results` alone and leave the card's earlier live object as it was.
    std::vector<std::pair<std::string, Json>> lives;  // (card id, live object) in poll order

    for (const BoundCard& card : cards) {
        Json entry = Json::object();
        entry["card_id"] = card.card_id;
        const Json* connector = find_connector(connectors, card.connector_id);
        // Trouble with one card is recorded as its outcome and the poll goes on; it does not fail
        // the whole call.
        if (connector == nullptr) {
            entry["outcome"] = "connector_missing";
            entry["connector_id"] = card.connector_id;
            results.push_back(std::move(entry));
            continue;
        }
        // The token of a connector goes only to the service of its kind.
        if (const std::string kind = text_member(*connector, "kind"); kind != "github") {
            entry["outcome"] = "connector_not_github";
            entry["connector_id"] = card.connector_id;
            entry["kind"] = kind;
            results.push_back(std::move(entry));
            continue;
        }
        // Tested before the token is loaded. Unlike the other refusals, this one also writes an
        // error onto the card, since the card's own text is what must be corrected.
        if (!is_plain_repo(card.repo)) {
            entry["outcome"] = "invalid_repo";
            entry["repo"] = card.repo;
            Json live = Json::object();
            live["status"] = "error";
            live["message"] = "Repository must be written owner/name";
            live["checked_at"] = now_text(state);
            lives.emplace_back(card.card_id, std::move(live));
            results.push_back(std::move(entry));
            continue;
        }
        std::optional<std::string> token = load_connector_token_masked(state, card.connector_id);
        if (!token) {
            entry["outcome"] = "token_missing";
            entry["connector_id"] = card.connector_id;
            results.push_back(std::move(entry));
            continue;
        }

        util::HttpRequest request;
        // For the card "owner/name" the path is "/repos/owner/name/actions/runs?per_page=1", which
        // asks for a single run.
        request.url = trim_trailing_slashes(outgoing.github_api_base) + "/repos/" + card.repo +
                      "/actions/runs?per_page=1";
        request.headers.push_back({"Authorization", "Bearer " + *token});
        request.headers.push_back({"User-Agent", "VELKOR-Atlas-LiveBind"});
        request.timeout = outgoing.live_poll_request_timeout;
        auto opened = co_await client.open(std::move(request));
        if (!opened) {
            entry["outcome"] = "network_error";
            entry["message"] = opened.error().message();
            results.push_back(std::move(entry));
            continue;
        }
        const int status = opened->status();
        if (status < 200 || status > 299) {
            entry["outcome"] = "http_error";
            entry["status"] = status;
            results.push_back(std::move(entry));
            continue;
        }
        auto body = co_await opened->read_all();
        Json parsed = Json::object();
        if (body) {
            if (auto value = util::parse_json_strict(*body)) parsed = std::move(*value);
        }
        const Json runs = member_or_null(parsed, "workflow_runs");
        Json live = Json::object();
        if (runs.is_array() && !runs.empty()) {
            // A reference into the local copy `runs`, which outlives it. GitHub leaves the
            // conclusion null until a run has completed, and that null is passed on as it is.
            const Json& run = runs.front();
            live["status"] = member_or_null(run, "status");
            live["conclusion"] = member_or_null(run, "conclusion");
            live["html_url"] = member_or_null(run, "html_url");
        } else {
            live["status"] = "no_runs";
        }
        // Taken after this card's answer, so the cards of one poll can carry different times.
        live["checked_at"] = now_text(state);
        lives.emplace_back(card.card_id, std::move(live));
        entry["outcome"] = "ok";
        results.push_back(std::move(entry));
    }

    // Merge into the document as stored now, so an update made during the requests is kept.
    {
        // The second read, the merge, the write and the event form one step under the lock, with
        // no suspension in between. Reading before taking the lock would let an update slip in and
        // be overwritten.
        std::lock_guard lock(atlas_write_mutex());
        StoredDocument last = read_document(state.audit());
        // Going on here would store the empty fallback board over the text that could not be read.
        if (last.unreadable) co_return std::unexpected(RpcError::internal(*last.unreadable));
        Json document = std::move(last.document);
        // Results are matched by card id, not by position, because an update may have rearranged
        // the board during the requests.
        for (auto& [card_id, live] : lives) set_card_live(document, card_id, std::move(live));
        if (auto stored = state.audit().atlas_set(util::dump(document)); !stored)
            co_return internal_error(stored.error());
        // The document may be moved away only here, after it was dumped for the store. The event
        // is sent even when no card got a live object.
        state.emit(events::AtlasChanged{.atlas = std::move(document)});
    }
    Json out = ack();
    out["results"] = std::move(results);
    co_return out;
}

}  // namespace velkor::rpc
