#pragma once
// The audit ledger: the single store of the core's durable state (turns, checkpoints, harness
// events, tracks, presets, grants, budgets and usage, triggers, connectors, the Atlas document and
// the legacy dispatch log) in one SQLite file.
//
// An AuditManager is a cheap handle: copies share one connection and one mutex, and every
// operation runs its statement (or its one transaction) while holding that mutex. The connection
// is closed when the last copy goes. Every operation returns its result or a util::Error whose
// outermost message is the step's context text ("Failed to ...") over the SQLite error.

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::util::sqlite {
class Connection;
}  // namespace velkor::util::sqlite

namespace velkor::audit {

using util::Error;
using util::Result;
using util::Status;

namespace sqlite = util::sqlite;

// --- Records -----------------------------------------------------------------------------------

// Token counts of a finished turn: tokens in, tokens out.
using TurnUsage = std::pair<std::int64_t, std::int64_t>;

struct TurnCheckpoint {
    std::string partial_text;
    std::string partial_reasoning;
    std::uint64_t text_offset = 0;
    std::uint64_t reasoning_offset = 0;
    bool operator==(const TurnCheckpoint&) const = default;
};

// Whose send an admission counts: the vendor and its UTC day ("%Y-%m-%d").
struct SendCount {
    std::string_view vendor_id;
    std::string_view day;
};

// Tokens a vendor reported for a turn, added to its usage row of that day.
struct UsageCharge {
    std::string_view vendor_id;
    std::string_view day;
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
};

// A harness event to be stored with a turn's terminal write (or another write it belongs to):
// its kind name and its payload, already serialised (the writer's lock is held for the write
// alone).
struct EndingEvent {
    std::string_view kind;
    std::string payload;
};

// The track an admission creates when its conversation has none (the track id is the
// conversation id): the row, created at `position`, and its events, stored only when the row is
// created here.
struct NewTrack {
    std::string_view name;
    std::string_view vendor_id;
    std::int64_t position = 0;
    std::span<const EndingEvent> events;
};

// The two turns of an admission: the user turn with the prompt and the streaming assistant turn
// with its origin, whose send it counts, and the track it creates when there is none.
struct TurnAdmission {
    std::string_view conversation_id;
    std::string_view user_turn_id;
    std::string_view prompt;
    std::string_view assistant_turn_id;
    std::string_view origin;
    std::optional<SendCount> send;
    std::optional<NewTrack> track = std::nullopt;
};

// What an admission wrote: the turns (false: the conversation was busy) and the new track.
struct Admitted {
    bool turns = false;
    bool track = false;
};

// One row of the harness event log: (event_seq, kind, payload JSON text).
struct HarnessEventRow {
    std::int64_t event_seq = 0;
    std::string kind;
    std::string payload;
    bool operator==(const HarnessEventRow&) const = default;
};

struct GrantRow {
    std::string grant_id;
    std::string track_id;
    std::string tool_name;
    std::optional<std::int64_t> charge_max;
    std::int64_t charge_used = 0;
    std::string expires_ts;
    std::string status;
    bool operator==(const GrantRow&) const = default;
};

// Which grants to look up with a track: the grant class and the tool it covers.
struct GrantKind {
    std::string_view grant_class;
    std::string_view tool_name;
};

// A track row (as tracks_list gives it) with one covering grant, or none, per kind asked for.
struct TrackWithGrants {
    util::Json row;
    std::vector<std::optional<GrantRow>> grants;
};

struct BudgetRow {
    bool muted = false;
    std::optional<std::int64_t> max_tokens_day;
    bool operator==(const BudgetRow&) const = default;
};

struct UsageRow {
    std::int64_t usage_in = 0;
    std::int64_t usage_out = 0;
    std::int64_t sends = 0;
    std::int64_t rejections = 0;
    bool operator==(const UsageRow&) const = default;
};

struct TriggerRow {
    std::string trigger_id;
    std::string track_id;
    std::string prompt;
    std::optional<std::string> vendor_id;
    bool operator==(const TriggerRow&) const = default;
};

// The identity on whose behalf a dispatch runs. JSON form: {"id":...,"name":...}.
struct Principal {
    std::string id;
    std::string name;
    bool operator==(const Principal&) const = default;
};

// Compact JSON text of a principal, "id" first.
std::string principal_json(const Principal& principal);
// Accepts an object with string members "id" and "name" (any order, each once, others ignored)
// or a two-element array of strings.
Result<Principal> parse_principal(std::string_view text);

// The id of a dispatch: the 16 bytes of a UUID.
struct DispatchId {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const DispatchId&, const DispatchId&) = default;
};
// The canonical text of an id: 36 lower-case characters, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string to_string(const DispatchId& id);
// Parses a UUID text: the canonical form in either case, also without hyphens or in braces;
// nothing for any other text.
std::optional<DispatchId> parse_dispatch_id(std::string_view text);

struct AuditDispatch {
    DispatchId id{};
    std::string vendor_id;
    Principal principal;
    std::string prompt;
    util::SystemTime created_at;
    std::optional<util::SystemTime> finished_at;
    std::string status;
};

// The JSON form of a dispatch row (members in field order, times RFC 3339 with "Z").
util::OrderedJson to_json(const AuditDispatch& dispatch);

// A trigger's fire, written as one fact: the charge of the target track's autonomy grant, the
// fire's events and, when the fire starts a turn, the turn's admission and the trigger's mark
// ("done" for a one-shot trigger, and its last fire time) commit together or not at all.
struct TriggerFire {
    std::string_view trigger_id;
    std::string_view track_id;
    std::string_view now;  // the grant's expiry test and the mark's fire time
    bool one_shot = true;
    // The turn the fire admits on the track's conversation; none: the fire is skipped once its
    // charge is spent (a vendor that is not registered).
    std::optional<TurnAdmission> turn;
};
enum class FireResult {
    NotArmed,  // no grant covers the track: nothing written
    Busy,      // the conversation has a streaming turn: the charge and the events written
    Skipped,   // no turn asked for: the charge and the events written
    Admitted,  // the charge, the turns, the events and the mark written
};
struct FireOutcome {
    FireResult result = FireResult::NotArmed;
    std::optional<GrantRow> grant;  // the grant as the charge left it (none for NotArmed)
    bool track = false;             // the admission created the track
};
// The events a fire stores with its writes, made once the outcome and the spent grant are known
// (under the writer's lock); an error fails the whole fire.
using FireEvents = std::function<Result<std::vector<EndingEvent>>(FireResult, const GrantRow&)>;

struct AuditEvent {
    DispatchId dispatch_id{};
    std::uint32_t sequence = 0;
    std::string event_type;
    util::Json payload;
    util::SystemTime timestamp;
};

namespace migrations {
// Brings the schema of an open connection to version 4, in one transaction.
Status run_migrations(sqlite::Connection& connection);
}  // namespace migrations

// --- The store ---------------------------------------------------------------------------------

class AuditManager {
public:
    // Opens (creating when missing) the ledger file; with no path, data_dir()/"audit.db".
    static Result<AuditManager> open(std::optional<std::filesystem::path> path = std::nullopt);
    // Prepares an already open connection (foreign keys, migrations, legacy tables) and wraps it.
    static Result<AuditManager> with_connection(sqlite::Connection connection);

    // Turns and checkpoints. With `send`, an admitted turn's send is counted in the vendor's
    // usage row of that day in the same commit (a failing count does not refuse the turn), and
    // `events` (the turn's opening ones) are appended to the event log in that commit too.
    Result<bool> admit_turn(std::string_view conversation_id, std::string_view user_turn_id,
                            std::string_view prompt, std::string_view assistant_turn_id,
                            std::string_view origin, std::optional<SendCount> send = std::nullopt,
                            std::span<const EndingEvent> events = {}) const;
    // admit_turn of a whole TurnAdmission, which may also create the conversation's track (in the
    // same commit, busy or not).
    Result<Admitted> admit(const TurnAdmission& admission, std::span<const EndingEvent> events) const;
    Status insert_turn(std::string_view turn_id, std::string_view conversation_id, std::string_view role,
                       std::string_view content, std::string_view status) const;
    Result<bool> finish_turn_if_streaming(std::string_view turn_id, std::string_view status,
                                          std::string_view content, std::optional<std::string_view> reasoning,
                                          std::optional<TurnUsage> usage) const;
    // finish_turn_if_streaming that also appends the turn's ending events to the event log, in
    // the same transaction, when it changes the row: a turn's end and its events are one fact.
    // A `charge` is counted in that commit whether or not this write ended the turn (the tokens
    // were spent either way); a charge that fails fails the whole write.
    // `finish_reason`: why the vendor ended the answer when it says so ("length": cut at the
    // token limit), kept with the turn.
    Result<bool> finish_turn_with_events(std::string_view turn_id, std::string_view status, std::string_view content,
                                         std::optional<std::string_view> reasoning, std::optional<TurnUsage> usage,
                                         std::span<const EndingEvent> events,
                                         std::optional<UsageCharge> charge = std::nullopt,
                                         std::optional<std::string_view> finish_reason = std::nullopt) const;
    Status finish_turn(std::string_view turn_id, std::string_view status, std::string_view content,
                       std::optional<std::string_view> reasoning, std::optional<TurnUsage> usage) const;
    Result<std::vector<std::string>> open_turns() const;
    Result<std::optional<std::string>> turn_status(std::string_view turn_id) const;
    Result<std::optional<std::string>> turn_origin(std::string_view turn_id) const;
    Result<std::optional<std::pair<std::string, std::string>>> turn_status_and_content(
        std::string_view turn_id) const;
    Result<std::optional<std::string>> conversation_id_for_turn(std::string_view turn_id) const;
    Result<std::vector<util::Json>> get_conversation_turns(std::string_view conversation_id) const;
    // One turn's rows in the conversation: the prompt it was admitted with (when it has one) and
    // its own row, in that order; none when the conversation has no such turn.
    Result<std::vector<util::Json>> get_turn_rows(std::string_view conversation_id, std::string_view turn_id) const;
    // The conversation's complete turns (role, content), oldest first; with `newest`, only that
    // many of the latest ones (still oldest first).
    Result<std::vector<std::pair<std::string, std::string>>> turns_for_conversation(
        std::string_view conversation_id, std::optional<std::uint64_t> newest = std::nullopt) const;
    // Replaces the turn's whole checkpoint (the row and any appended parts).
    Status upsert_checkpoint(std::string_view turn_id, std::string_view conversation_id,
                             std::string_view partial_text, std::string_view partial_reasoning,
                             std::uint64_t text_offset, std::uint64_t reasoning_offset) const;
    // Adds to the turn's checkpoint the text and reasoning that arrived since its last write, with
    // the offsets as they stand now: the first write is the checkpoint row, later ones parts after
    // it. One statement each; the bytes written are those of the new pieces alone.
    Status append_checkpoint(std::string_view turn_id, std::string_view conversation_id, std::string_view text,
                             std::string_view reasoning, std::uint64_t text_offset,
                             std::uint64_t reasoning_offset) const;
    // The whole checkpoint: the row's texts followed by those of its parts, the offsets of the
    // last write; read in one snapshot.
    Result<std::optional<TurnCheckpoint>> get_turn_checkpoint(std::string_view turn_id) const;

    // Harness event log.
    Result<std::int64_t> append_event(std::string_view kind, const util::Json& payload) const;
    // Several events (kind, payload) in one commit, in order: their sequence numbers, or an error
    // and none of them.
    Result<std::vector<std::int64_t>> append_events(
        std::span<const std::pair<std::string_view, const util::Json*>> events) const;
    Result<std::vector<HarnessEventRow>> events_after(std::uint64_t after, std::uint64_t limit) const;
    Result<std::int64_t> max_event_seq() const;
    Status retention_sweep(std::int64_t days, std::int64_t cap) const;

    // Tracks and prompt presets.
    Result<std::vector<util::Json>> tracks_list() const;
    // tracks_list with, for each track, its covering grant (as covering_grant at `now`) of every
    // kind in `kinds`, in that order: one snapshot, read on one connection.
    Result<std::vector<TrackWithGrants>> tracks_with_grants(std::span<const GrantKind> kinds,
                                                            std::string_view now) const;
    Result<bool> track_exists(std::string_view track_id) const;
    Status track_upsert(std::string_view track_id, std::string_view name, std::string_view vendor_id,
                        std::int64_t position) const;
    Result<std::optional<std::string>> track_vendor(std::string_view track_id) const;
    Result<std::int64_t> track_next_position() const;
    Result<std::vector<util::Json>> presets_list() const;
    Status preset_save(std::string_view preset_id, std::string_view label, std::string_view prompt,
                       std::optional<std::string_view> vendor_id, std::int64_t position) const;
    Result<bool> preset_delete(std::string_view preset_id) const;

    // Grants.
    Result<std::string> grant_rearm(std::string_view grant_class, std::string_view track_id,
                                    std::string_view tool_name, std::optional<std::int64_t> charge_max,
                                    std::string_view expires_ts) const;
    Result<std::optional<GrantRow>> covering_grant(std::string_view grant_class, std::string_view track_id,
                                                   std::string_view tool_name, std::string_view now) const;
    Result<std::optional<GrantRow>> grant_check_and_burn(std::string_view grant_class, std::string_view track_id,
                                                         std::string_view tool_name, std::string_view now) const;
    // grant_check_and_burn and insert_turn in one transaction: the charge is spent only together
    // with the new turn, so a failed insert costs nothing (the whole transaction rolls back). No
    // covering grant: nothing is written and the answer is none.
    Result<std::optional<GrantRow>> grant_burn_with_turn(std::string_view grant_class, std::string_view track_id,
                                                         std::string_view tool_name, std::string_view now,
                                                         std::string_view turn_id, std::string_view role,
                                                         std::string_view content, std::string_view status) const;
    Status grants_revoke_for_track(std::string_view grant_class, std::string_view track_id) const;
    Result<std::vector<std::string>> grants_revoke_all_of_class(std::string_view grant_class) const;
    Result<std::vector<GrantRow>> grants_active_for_track(std::string_view grant_class,
                                                          std::string_view track_id) const;

    // Vendor budgets and daily usage.
    Result<std::optional<BudgetRow>> budget_get(std::string_view vendor_id) const;
    Status budget_set(std::string_view vendor_id, bool muted, std::optional<std::int64_t> max_tokens_day) const;
    Result<UsageRow> usage_today(std::string_view vendor_id, std::string_view day) const;
    Status usage_accrue(std::string_view vendor_id, std::string_view day, std::int64_t tokens_in,
                        std::int64_t tokens_out) const;
    Status usage_bump_sends(std::string_view vendor_id, std::string_view day) const;
    Status usage_bump_rejections(std::string_view vendor_id, std::string_view day) const;

    // Triggers.
    Status trigger_create(std::string_view trigger_id, std::string_view kind, std::string_view track_id,
                          std::string_view prompt, std::optional<std::string_view> vendor_id,
                          std::string_view when_spec) const;
    Status trigger_delete(std::string_view trigger_id) const;
    Result<std::vector<util::Json>> triggers_list() const;
    Result<std::vector<TriggerRow>> triggers_due(std::string_view now) const;
    Result<std::vector<TriggerRow>> follow_triggers_for_source(std::string_view source_track_id) const;
    Status trigger_mark_fired(std::string_view trigger_id, std::string_view fired_ts, bool one_shot) const;
    // One fire as one transaction (TriggerFire). Failure texts: "Failed to begin fire_trigger
    // transaction", those of the grant charge and the admission, "Failed to mark trigger fired
    // (done)" / "Failed to mark trigger fired", "Failed to commit fire_trigger transaction".
    Result<FireOutcome> fire_trigger(const TriggerFire& fire, const FireEvents& events) const;

    // Connectors and the Atlas document.
    Result<std::vector<util::Json>> connectors_list() const;
    Status connectors_upsert(std::string_view connector_id, std::string_view name, std::string_view kind,
                             std::string_view base_url) const;
    Status connectors_set_health(std::string_view connector_id, std::string_view health) const;
    Result<std::optional<std::string>> atlas_get() const;
    Status atlas_set(std::string_view json) const;

    // Legacy dispatch log and metadata.
    Status insert_dispatch(const DispatchId& id, std::string_view vendor_id, const Principal& principal,
                           std::string_view prompt, util::SystemTime created_at) const;
    Status complete_dispatch(const DispatchId& id, util::SystemTime finished_at,
                             std::string_view status) const;
    Result<std::vector<AuditDispatch>> get_dispatches(std::size_t limit) const;
    Status insert_event(const DispatchId& dispatch_id, std::uint32_t sequence, std::string_view event_type,
                        const util::Json& payload, util::SystemTime timestamp) const;
    Result<std::vector<AuditEvent>> get_events(const DispatchId& dispatch_id) const;
    Result<std::optional<std::string>> get_metadata(std::string_view key) const;
    Status set_metadata(std::string_view key, std::string_view value) const;
    Status sweep(std::int64_t cap, std::int64_t max_age_days) const;

private:
    struct Shared;
    explicit AuditManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace velkor::audit
