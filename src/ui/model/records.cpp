/*
 * Turns JSON values into the UI's record structs and writes some of them back. Each record has one
 * Layout table of member names and field pointers, which readRecord and writeRecord both walk, so
 * a field added there is read and written alike. The field's type picks the readValue or
 * writeValue overload, and a nested record goes through the same walk. A failed read throws inside
 * and leaves through guarded as a DecodeError. Audit rows, conversation turns and pending tool
 * uses add steps of their own around the tables.
 */
#include "ui/model/records.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <type_traits>

namespace velkor::ui {
namespace {

using nlohmann::json;

struct Fail {
    std::string message;
};

// Reads the members of one JSON object; in converting mode the names are matched after the
// snake-case conversion.
class Reader {
public:
    // Indexes the members once by converted name. Names that convert alike overwrite each other
    // and the last one visited stays: given both turnId and turn_id, nlohmann's sorted keys put
    // turn_id later, so its value is used.
    Reader(const json& object, bool converting) : object_(object), converting_(converting) {
        if (converting_) {
            for (auto it = object.begin(); it != object.end(); ++it) {
                converted_[convertFromSnakeCase(it.key())] = &it.value();
            }
        }
    }

    // Only an absent name gives nullptr; a JSON null comes back as a pointer to that null, and
    // present folds the two cases together. In converting mode, ask for the converted form, such
    // as eventSeq.
    const json* find(const char* name) const {
        if (converting_) {
            auto it = converted_.find(name);
            return it == converted_.end() ? nullptr : it->second;
        }
        auto it = object_.find(name);
        return it == object_.end() ? nullptr : &*it;
    }

    bool converting() const { return converting_; }

    // The plain readers throw when the member is absent, null or of another type. The opt readers
    // take the first two as missing, but a wrong type still throws and is not mistaken for a
    // missing value.
    std::string text(const char* name) const { return asText(name, required(name)); }
    std::optional<std::string> optText(const char* name) const {
        const json* v = present(name);
        if (v == nullptr) return std::nullopt;
        return asText(name, *v);
    }
    std::int64_t integer(const char* name) const { return toInteger(name, required(name)); }
    std::optional<std::int64_t> optInteger(const char* name) const {
        const json* v = present(name);
        if (v == nullptr) return std::nullopt;
        return toInteger(name, *v);
    }
    double number(const char* name) const {
        const json& v = required(name);
        expect(v.is_number(), name, "a number");
        return v.get<double>();
    }
    bool boolean(const char* name) const {
        const json& v = required(name);
        expect(v.is_boolean(), name, "a boolean");
        return v.get<bool>();
    }
    const json& object(const char* name) const {
        const json& v = required(name);
        expect(v.is_object(), name, "an object");
        return v;
    }
    const json* optObject(const char* name) const {
        const json* v = present(name);
        if (v != nullptr) expect(v->is_object(), name, "an object");
        return v;
    }

private:
    // A member that is absent or null counts as missing.
    const json* present(const char* name) const {
        const json* v = find(name);
        return v == nullptr || v->is_null() ? nullptr : v;
    }
    const json& required(const char* name) const {
        const json* v = present(name);
        if (v == nullptr) throw Fail{std::string("missing member ") + name};
        return *v;
    }
    static void expect(bool ok, const char* name, const char* what) {
        if (!ok) throw Fail{std::string("member ") + name + " is not " + what};
    }
    static std::string asText(const char* name, const json& v) {
        expect(v.is_string(), name, "text");
        return v.get<std::string>();
    }

    // Accepts whole numbers in either JSON form: 5 and 5.0 both give 5, while 5.5, a string or a
    // boolean is reported as not an integer.
    static std::int64_t toInteger(const char* name, const json& v) {
        if (v.is_number_integer()) {
            // nlohmann parses non-negative integers as unsigned, so 9223372036854775808 arrives
            // here intact and would turn negative in the conversion below.
            if (v.is_number_unsigned() &&
                v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw Fail{std::string("member ") + name + " is out of range"};
            }
            return v.get<std::int64_t>();
        }
        if (v.is_number_float()) {
            // The range test must come before the cast, because converting a double outside the
            // int64 range is undefined behaviour. The lower bound is included since -2^63 itself
            // fits.
            const double d = v.get<double>();
            // 2^63 is the first double past the signed range.
            if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                return static_cast<std::int64_t>(d);
            }
        }
        throw Fail{std::string("member ") + name + " is not an integer"};
    }

    // This reference and the pointers in converted_ refer to the caller's JSON, so a Reader must
    // not outlive the value it was built from.
    const json& object_;
    bool converting_;
    std::map<std::string, const json*> converted_;
};

void requireObject(const json& value) {
    if (!value.is_object()) throw Fail{"not a JSON object"};
}

// One member of a record: its JSON name and where it lives. A member marked `keepDefault` keeps
// the record's default when absent or null instead of failing.
template <typename S, typename M>
struct Member {
    // Serves as lookup key, error text and output name. For a converting record it must be the
    // name after conversion, or the lookup finds nothing.
    const char* name;
    M S::*field;
    bool keepDefault = false;
};

// Deduces both types from the field pointer. The field's type also decides whether the member is
// required: a std::optional field may be missing, a plain one may not.
template <typename S, typename M>
constexpr Member<S, M> member(const char* name, M S::*field) {
    return {name, field};
}

template <typename S, typename M>
constexpr Member<S, M> memberOrDefault(const char* name, M S::*field) {
    return {name, field, true};
}

// The member table of each record, in reading order; `converting` selects the snake-case matching.
template <typename S>
struct Layout;

// The names are in camel case because lookups go by converted names: turn_id and turnId in the
// JSON both match turnId here. Output uses the names as they stand.
template <>
struct Layout<WireEntryPayload> {
    using S = WireEntryPayload;
    static constexpr bool converting = true;
    static constexpr auto members = std::make_tuple(
        member("turnId", &S::turnId), member("method", &S::method), member("vendorId", &S::vendorId),
        member("model", &S::model), member("status", &S::status), member("ms", &S::ms),
        member("usageIn", &S::usageIn), member("usageOut", &S::usageOut), member("ts", &S::ts));
};

// The event's input is not in this table, so it is lost in decoding; buildPendingToolUse therefore
// needs the event's JSON as well as this record.
template <>
struct Layout<HarnessEventPayload> {
    using S = HarnessEventPayload;
    static constexpr bool converting = true;
    static constexpr auto members = std::make_tuple(
        member("kind", &S::kind), member("eventSeq", &S::eventSeq), member("turnId", &S::turnId),
        member("conversationId", &S::conversationId), member("vendorId", &S::vendorId),
        member("model", &S::model), member("ts", &S::ts), member("offset", &S::offset),
        member("text", &S::text), member("partialText", &S::partialText),
        member("partialReasoning", &S::partialReasoning), member("textOffset", &S::textOffset),
        member("reasoningOffset", &S::reasoningOffset), member("content", &S::content),
        member("reasoning", &S::reasoning), member("reason", &S::reason), member("finishReason", &S::finishReason),
        member("usageIn", &S::usageIn),
        member("usageOut", &S::usageOut), member("toolUseId", &S::toolUseId),
        member("toolName", &S::toolName), member("name", &S::name), member("entry", &S::entry),
        member("connectorId", &S::connectorId), member("health", &S::health),
        member("triggerId", &S::triggerId), member("trackId", &S::trackId), member("grantId", &S::grantId));
};

// Names are matched exactly, so turnId would not be found here. The stored proposal is not listed
// either; decodeConversationTurns takes it from the JSON.
template <>
struct Layout<ConversationTurn> {
    using S = ConversationTurn;
    static constexpr bool converting = false;
    static constexpr auto members = std::make_tuple(
        member("turn_id", &S::turnId), member("role", &S::role), member("content", &S::content),
        member("reasoning", &S::reasoning), member("status", &S::status), member("usage_in", &S::usageIn),
        member("usage_out", &S::usageOut), member("created_ts", &S::createdTs), member("origin", &S::origin),
        member("finish_reason", &S::finishReason), member("reason", &S::reason));
};

template <>
struct Layout<GrantModel> {
    using S = GrantModel;
    static constexpr bool converting = false;
    static constexpr auto members =
        std::make_tuple(member("grant_id", &S::grantId), member("charge_max", &S::chargeMax),
                        member("charge_used", &S::chargeUsed), member("expires_ts", &S::expiresTs));
};

template <>
struct Layout<TrackModel> {
    using S = TrackModel;
    static constexpr bool converting = false;
    static constexpr auto members = std::make_tuple(
        member("track_id", &S::trackId), member("name", &S::name), member("vendor_id", &S::vendorId),
        member("position", &S::position), member("armed", &S::armed), member("grant", &S::grant),
        memberOrDefault("autonomy_armed", &S::autonomyArmed), member("autonomy", &S::autonomy));
};

template <>
struct Layout<MixerVendorModel::CostProfile> {
    using S = MixerVendorModel::CostProfile;
    static constexpr bool converting = false;
    static constexpr auto members = std::make_tuple(member("input_cost_per_mtok", &S::inputCostPerMtok),
                                                    member("output_cost_per_mtok", &S::outputCostPerMtok),
                                                    member("latency_floor_ms", &S::latencyFloorMs));
};

template <>
struct Layout<MixerVendorModel::Budget> {
    using S = MixerVendorModel::Budget;
    static constexpr bool converting = false;
    static constexpr auto members =
        std::make_tuple(member("muted", &S::muted), member("max_tokens_day", &S::maxTokensDay));
};

template <>
struct Layout<MixerVendorModel::Today> {
    using S = MixerVendorModel::Today;
    static constexpr bool converting = false;
    static constexpr auto members = std::make_tuple(
        member("day_iso", &S::dayIso), member("usage_in", &S::usageIn), member("usage_out", &S::usageOut),
        member("est_usd", &S::estUsd), member("sends", &S::sends), member("rejections", &S::rejections));
};

template <>
struct Layout<MixerVendorModel> {
    using S = MixerVendorModel;
    static constexpr bool converting = false;
    static constexpr auto members = std::make_tuple(
        member("vendor_id", &S::vendorId), member("display_name", &S::displayName),
        member("cost_profile", &S::costProfile), member("budget", &S::budget), member("today", &S::today));
};

template <>
struct Layout<PresetModel> {
    using S = PresetModel;
    static constexpr bool converting = false;
    static constexpr auto members =
        std::make_tuple(member("preset_id", &S::presetId), member("label", &S::label), member("prompt", &S::prompt),
                        member("vendor_id", &S::vendorId), member("position", &S::position));
};

template <>
struct Layout<VendorHealthModel> {
    using S = VendorHealthModel;
    static constexpr bool converting = false;
    static constexpr auto members = std::make_tuple(
        member("vendor_id", &S::vendorId), member("reachable", &S::reachable),
        member("authenticated", &S::authenticated), member("vendor_version", &S::vendorVersion),
        member("source", &S::source), member("error", &S::error));
};

template <>
struct Layout<TriggerModel> {
    using S = TriggerModel;
    static constexpr bool converting = false;
    static constexpr auto members = std::make_tuple(
        member("trigger_id", &S::triggerId), member("kind", &S::kind), member("track_id", &S::trackId),
        member("prompt", &S::prompt), member("vendor_id", &S::vendorId), member("when_spec", &S::whenSpec),
        member("status", &S::status), member("created_ts", &S::createdTs),
        member("last_fired_ts", &S::lastFiredTs));
};

// The audit row's principal ({"name": ...}) and finished_at are read leniently by hand, so only
// its plain members are in the table.
template <>
struct Layout<AuditRecord> {
    using S = AuditRecord;
    static constexpr bool converting = false;
    static constexpr auto members =
        std::make_tuple(member("id", &S::id), member("vendor_id", &S::vendorId), member("prompt", &S::prompt),
                        member("status", &S::status), member("created_at", &S::createdAt));
};

// Holds for a type with a Layout specialisation, and separates nested records from plain values in
// the overloads below. The primary Layout is only declared, so for other types the requirement is
// simply false.
template <typename T>
concept Record = requires { Layout<T>::members; };

// Declared ahead because readValue and readRecord call each other for nested records.
template <Record S>
S readRecord(const json& value);

// The struct's field type picks the overload at compile time, so changing a field from
// std::int64_t to double also changes which JSON numbers are accepted. A type without an overload
// does not compile.
void readValue(const Reader& r, const char* name, std::string& out) { out = r.text(name); }
void readValue(const Reader& r, const char* name, std::optional<std::string>& out) { out = r.optText(name); }
void readValue(const Reader& r, const char* name, std::int64_t& out) { out = r.integer(name); }
void readValue(const Reader& r, const char* name, std::optional<std::int64_t>& out) { out = r.optInteger(name); }
void readValue(const Reader& r, const char* name, double& out) { out = r.number(name); }
void readValue(const Reader& r, const char* name, bool& out) { out = r.boolean(name); }
template <Record S>
void readValue(const Reader& r, const char* name, S& out) {
    out = readRecord<S>(r.object(name));
}
template <Record S>
void readValue(const Reader& r, const char* name, std::optional<S>& out) {
    // A missing nested record leaves the field as the struct initialised it. One that is present
    // must be complete, since an error inside it fails the outer record too.
    if (const json* v = r.optObject(name)) out = readRecord<S>(*v);
}

// Goes through the table from first to last, so with several bad members the error comes from the
// first in the table, not in the JSON. Members that the table does not name are ignored.
template <Record S>
S readRecord(const json& value) {
    requireObject(value);
    Reader r(value, Layout<S>::converting);
    S out;
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& m1) {
                // readValue would throw on a missing plain field, so this test comes first. The
                // return leaves only this lambda, and the walk goes on with the next member.
                if (m1.keepDefault) {
                    const json* v = r.find(m1.name);
                    if (v == nullptr || v->is_null()) return;
                }
                readValue(r, m1.name, out.*(m1.field));
            };
            (one(m), ...);
        },
        Layout<S>::members);
    return out;
}

template <Record S>
json writeRecord(const S& record);

template <typename V>
void writeValue(json& out, const char* name, const V& value) {
    if constexpr (Record<V>) {
        out[name] = writeRecord(value);
    } else {
        out[name] = value;
    }
}
template <typename V>
void writeValue(json& out, const char* name, const std::optional<V>& value) {
    // An empty optional writes no member at all, not a null. Reading treats both as missing, so
    // nothing changes on a round trip.
    if (value) writeValue(out, name, *value);
}

template <Record S>
json writeRecord(const S& record) {
    json out = json::object();
    std::apply([&](const auto&... m) { (writeValue(out, m.name, record.*(m.field)), ...); }, Layout<S>::members);
    return out;
}

// The table still enforces the plain members. A principal that is not an object, or whose name is
// not a string, is passed over without an error and the field keeps its default.
AuditRecord readAudit(const json& value) {
    AuditRecord a = readRecord<AuditRecord>(value);
    Reader r(value, false);
    if (const json* p = r.find("principal"); p != nullptr && p->is_object()) {
        auto name = p->find("name");
        if (name != p->end() && name->is_string()) a.principal = name->get<std::string>();
    }
    if (const json* f = r.find("finished_at"); f != nullptr && f->is_string()) a.finishedAt = f->get<std::string>();
    return a;
}

// Turns the readers' Fail and nlohmann's own exceptions into a DecodeError with their message.
// Other exceptions, such as std::bad_alloc, go through to the caller.
template <typename T, typename F>
Decoded<T> guarded(F&& f) {
    try {
        return f();
    } catch (const Fail& fail) {
        return std::unexpected(DecodeError{fail.message});
    } catch (const json::exception& e) {
        return std::unexpected(DecodeError{e.what()});
    }
}

// Every record reads through its table; the audit row adds its lenient members.
template <typename T>
T readAny(const json& value) {
    // AuditRecord has a Layout too, so without this branch it would still compile but lose
    // principal and finished_at.
    if constexpr (std::is_same_v<T, AuditRecord>) {
        return readAudit(value);
    } else {
        return readRecord<T>(value);
    }
}

template <typename T>
Decoded<T> decodeOne(const json& value) {
    return guarded<T>([&] { return readAny<T>(value); });
}

// The first bad element fails the whole list, and an empty array gives an empty vector. On success
// row i comes from element i, which decodeConversationTurns relies on.
template <typename T>
Decoded<std::vector<T>> decodeList(const json& value) {
    return guarded<std::vector<T>>([&] {
        if (!value.is_array()) throw Fail{"not a JSON array"};
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& element : value) out.push_back(readAny<T>(element));
        return out;
    });
}

}  // namespace

// Sets aside the underscores at both ends, joins the words between them in camel case and puts the
// ends back. For _turn_id_, first is 1 and last is 8, the core is turn_id and the result is
// _turnId_.
std::string convertFromSnakeCase(const std::string& name) {
    std::size_t first = 0;
    while (first < name.size() && name[first] == '_') ++first;
    std::size_t last = name.size();
    while (last > first && name[last - 1] == '_') --last;
    const std::string core = name.substr(first, last - first);
    // Without an inner underscore the name keeps its case, so turnId does not become turnid. A
    // name of underscores alone has an empty core and also returns here.
    if (core.find('_') == std::string::npos) return name;
    std::string out = name.substr(0, first);
    bool firstWord = true;
    std::size_t pos = 0;
    while (pos <= core.size()) {
        std::size_t end = core.find('_', pos);
        if (end == std::string::npos) end = core.size();
        std::string word = core.substr(pos, end - pos);
        pos = end + 1;
        // A doubled underscore yields an empty word, which has no first letter to raise: turn__id
        // gives turnId.
        if (word.empty()) continue;
        // Lowering the whole word first makes TURN_ID come out as turnId. The cast to unsigned
        // char is needed because tolower is undefined for negative char values.
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!firstWord) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        firstWord = false;
        out += word;
    }
    out += name.substr(last);
    return out;
}

Decoded<HarnessEventPayload> decodeHarnessEvent(const json& value) { return decodeOne<HarnessEventPayload>(value); }

Decoded<HarnessEventPayload> decodeHarnessEvent(const std::string& text) {
    // Parsing runs outside guarded, so exceptions are turned off and malformed text shows up as a
    // discarded value instead.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(DecodeError{"not JSON"});
    return decodeHarnessEvent(value);
}

Decoded<WireEntryPayload> decodeWireEntry(const json& v) { return decodeOne<WireEntryPayload>(v); }
Decoded<ConversationTurn> decodeConversationTurn(const json& v) { return decodeOne<ConversationTurn>(v); }
Decoded<GrantModel> decodeGrant(const json& v) { return decodeOne<GrantModel>(v); }
Decoded<TrackModel> decodeTrack(const json& v) { return decodeOne<TrackModel>(v); }
Decoded<MixerVendorModel> decodeMixerVendor(const json& v) { return decodeOne<MixerVendorModel>(v); }
Decoded<PresetModel> decodePreset(const json& v) { return decodeOne<PresetModel>(v); }
Decoded<VendorHealthModel> decodeVendorHealth(const json& v) { return decodeOne<VendorHealthModel>(v); }
Decoded<TriggerModel> decodeTrigger(const json& v) { return decodeOne<TriggerModel>(v); }
Decoded<AuditRecord> decodeAuditRecord(const json& v) { return decodeOne<AuditRecord>(v); }

// Tool shell with command ls gives the marker and then "shell: ls". Without a command the text
// ends at the tool name; an empty command still adds the colon.
std::string proposalCardText(const std::string& toolName, const std::optional<std::string>& command) {
    std::string text = "\u25B8 " + toolName;
    if (command) text += ": " + *command;
    return text;
}

// A stored row of a turn that ended on a proposal holds the text said before it, and the proposal
// as its "proposal" member: it reads as the cards the live events made, the proposal's card and
// then, when there was text, the answer's card with it.
Decoded<std::vector<ConversationTurn>> decodeConversationTurns(const json& v) {
    auto rows = decodeList<ConversationTurn>(v);
    if (!rows) return rows;
    // One slot per stored row is only a lower bound, as a proposal with text yields two. Growth of
    // out leaves row valid, because row refers into rows.
    std::vector<ConversationTurn> out;
    out.reserve(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        ConversationTurn& row = (*rows)[i];
        // decodeList has succeeded, so v is an array of objects and both the index and the find
        // below are valid.
        const json& element = v[i];
        auto proposal = element.find("proposal");
        if (row.status != "tool_use" || proposal == element.end() || !proposal->is_object()) {
            out.push_back(std::move(row));
            continue;
        }
        auto name = proposal->find("tool_name");
        if (name == proposal->end() || !name->is_string()) {
            out.push_back(std::move(row));
            continue;
        }
        std::optional<std::string> command;
        if (auto input = proposal->find("input"); input != proposal->end() && input->is_object()) {
            if (auto c = input->find("command"); c != input->end() && c->is_string()) command = c->get<std::string>();
        }
        // The copy must be taken before content is overwritten. A row saying "Checking" with a
        // proposal of shell and ls becomes the card, still with status tool_use, followed by
        // "Checking" with status complete; their other fields, turn id included, are the same.
        ConversationTurn said = row;
        row.content = proposalCardText(name->get<std::string>(), command);
        out.push_back(std::move(row));
        if (!said.content.empty()) {
            said.status = "complete";
            out.push_back(std::move(said));
        }
    }
    return out;
}
Decoded<std::vector<TrackModel>> decodeTracks(const json& v) { return decodeList<TrackModel>(v); }
Decoded<std::vector<MixerVendorModel>> decodeMixerVendors(const json& v) { return decodeList<MixerVendorModel>(v); }
Decoded<std::vector<PresetModel>> decodePresets(const json& v) { return decodeList<PresetModel>(v); }
Decoded<std::vector<TriggerModel>> decodeTriggers(const json& v) { return decodeList<TriggerModel>(v); }
Decoded<std::vector<AuditRecord>> decodeAuditRecords(const json& v) { return decodeList<AuditRecord>(v); }

// Gives nothing unless the event has a turn id, a tool use id and a tool name. The JSON only adds
// the input, so a null eventValue still gives a result.
std::optional<PendingToolUse> buildPendingToolUse(const HarnessEventPayload& event, const json* eventValue) {
    if (!event.turnId || !event.toolUseId || !event.toolName) return std::nullopt;
    PendingToolUse p;
    p.turnId = *event.turnId;
    p.toolUseId = *event.toolUseId;
    p.toolName = *event.toolName;
    if (eventValue != nullptr && eventValue->is_object()) {
        auto input = eventValue->find("input");
        if (input != eventValue->end()) {
            // An object can supply command and cwd, each only if it is a string, plus the raw
            // text. An array supplies the raw text alone, and other kinds of input are ignored.
            if (input->is_object()) {
                if (auto c = input->find("command"); c != input->end() && c->is_string()) p.command = c->get<std::string>();
                if (auto c = input->find("cwd"); c != input->end() && c->is_string()) p.cwd = c->get<std::string>();
                // Writes compact JSON. The replace handler puts U+FFFD in place of invalid UTF-8,
                // where the default would throw, and guarded does not cover this function.
                p.rawInputJson = input->dump(-1, ' ', false, json::error_handler_t::replace);
            } else if (input->is_array()) {
                p.rawInputJson = input->dump(-1, ' ', false, json::error_handler_t::replace);
            }
        }
    }
    return p;
}

std::optional<PendingToolUse> buildPendingToolUse(const HarnessEventPayload& event, const std::string& eventJson) {
    const json value = json::parse(eventJson, nullptr, false);
    // Text that does not parse is not an error here: a null pointer is passed on and the result
    // just lacks the input.
    return buildPendingToolUse(event, value.is_discarded() ? nullptr : &value);
}

// Wire entries and harness events are written in camel case, which convertFromSnakeCase leaves
// alone, so the output decodes again. Turns and tracks are written in snake case.
json toJson(const WireEntryPayload& e) { return writeRecord(e); }
json toJson(const HarnessEventPayload& p) { return writeRecord(p); }
json toJson(const ConversationTurn& t) { return writeRecord(t); }
json toJson(const TrackModel& t) { return writeRecord(t); }

// Adds the two members that the table leaves out. The principal is written directly as the
// member's value, while readAudit takes it from the name inside an object.
json toJson(const AuditRecord& a) {
    json out = writeRecord(a);
    out["principal"] = a.principal;
    writeValue(out, "finished_at", a.finishedAt);
    return out;
}

}  // namespace velkor::ui
