#include "ui/model/records.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <map>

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
    Reader(const json& object, bool converting) : object_(object), converting_(converting) {
        if (converting_) {
            for (auto it = object.begin(); it != object.end(); ++it) {
                converted_[convertFromSnakeCase(it.key())] = &it.value();
            }
        }
    }

    const json* find(const char* name) const {
        if (converting_) {
            auto it = converted_.find(name);
            return it == converted_.end() ? nullptr : it->second;
        }
        auto it = object_.find(name);
        return it == object_.end() ? nullptr : &*it;
    }

    bool converting() const { return converting_; }

    std::string text(const char* name) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) throw Fail{std::string("missing member ") + name};
        if (!v->is_string()) throw Fail{std::string("member ") + name + " is not text"};
        return v->get<std::string>();
    }
    std::optional<std::string> optText(const char* name) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) return std::nullopt;
        if (!v->is_string()) throw Fail{std::string("member ") + name + " is not text"};
        return v->get<std::string>();
    }
    std::int64_t integer(const char* name) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) throw Fail{std::string("missing member ") + name};
        return toInteger(name, *v);
    }
    std::optional<std::int64_t> optInteger(const char* name) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) return std::nullopt;
        return toInteger(name, *v);
    }
    double number(const char* name) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) throw Fail{std::string("missing member ") + name};
        if (!v->is_number()) throw Fail{std::string("member ") + name + " is not a number"};
        return v->get<double>();
    }
    bool boolean(const char* name) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) throw Fail{std::string("missing member ") + name};
        if (!v->is_boolean()) throw Fail{std::string("member ") + name + " is not a boolean"};
        return v->get<bool>();
    }
    const json& object(const char* name) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) throw Fail{std::string("missing member ") + name};
        if (!v->is_object()) throw Fail{std::string("member ") + name + " is not an object"};
        return *v;
    }
    const json* optObject(const char* name) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) return nullptr;
        if (!v->is_object()) throw Fail{std::string("member ") + name + " is not an object"};
        return v;
    }

private:
    static std::int64_t toInteger(const char* name, const json& v) {
        if (v.is_number_integer()) {
            if (v.is_number_unsigned() &&
                v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw Fail{std::string("member ") + name + " is out of range"};
            }
            return v.get<std::int64_t>();
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // 2^63 is the first double past the signed range.
            if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                return static_cast<std::int64_t>(d);
            }
            throw Fail{std::string("member ") + name + " is not an integer"};
        }
        throw Fail{std::string("member ") + name + " is not an integer"};
    }

    const json& object_;
    bool converting_;
    std::map<std::string, const json*> converted_;
};

void requireObject(const json& value) {
    if (!value.is_object()) throw Fail{"not a JSON object"};
}

WireEntryPayload readWireEntry(const json& value) {
    requireObject(value);
    Reader r(value, true);
    WireEntryPayload e;
    e.turnId = r.optText("turnId");
    e.method = r.text("method");
    e.vendorId = r.optText("vendorId");
    e.model = r.optText("model");
    e.status = r.text("status");
    e.ms = r.integer("ms");
    e.usageIn = r.optInteger("usageIn");
    e.usageOut = r.optInteger("usageOut");
    e.ts = r.text("ts");
    return e;
}

HarnessEventPayload readEvent(const json& value) {
    requireObject(value);
    Reader r(value, true);
    HarnessEventPayload p;
    p.kind = r.text("kind");
    p.eventSeq = r.optInteger("eventSeq");
    p.turnId = r.optText("turnId");
    p.conversationId = r.optText("conversationId");
    p.vendorId = r.optText("vendorId");
    p.model = r.optText("model");
    p.ts = r.optText("ts");
    p.offset = r.optInteger("offset");
    p.text = r.optText("text");
    p.partialText = r.optText("partialText");
    p.partialReasoning = r.optText("partialReasoning");
    p.textOffset = r.optInteger("textOffset");
    p.reasoningOffset = r.optInteger("reasoningOffset");
    p.content = r.optText("content");
    p.reasoning = r.optText("reasoning");
    p.reason = r.optText("reason");
    p.usageIn = r.optInteger("usageIn");
    p.usageOut = r.optInteger("usageOut");
    p.toolUseId = r.optText("toolUseId");
    p.toolName = r.optText("toolName");
    p.name = r.optText("name");
    if (const json* entry = r.optObject("entry")) p.entry = readWireEntry(*entry);
    p.connectorId = r.optText("connectorId");
    p.health = r.optText("health");
    p.triggerId = r.optText("triggerId");
    p.trackId = r.optText("trackId");
    p.grantId = r.optText("grantId");
    return p;
}

ConversationTurn readTurn(const json& value) {
    requireObject(value);
    Reader r(value, false);
    ConversationTurn t;
    t.turnId = r.text("turn_id");
    t.role = r.text("role");
    t.content = r.text("content");
    t.reasoning = r.optText("reasoning");
    t.status = r.text("status");
    t.usageIn = r.optInteger("usage_in");
    t.usageOut = r.optInteger("usage_out");
    t.createdTs = r.optText("created_ts");
    t.origin = r.optText("origin");
    return t;
}

GrantModel readGrant(const json& value) {
    requireObject(value);
    Reader r(value, false);
    GrantModel g;
    g.grantId = r.text("grant_id");
    g.chargeMax = r.optInteger("charge_max");
    g.chargeUsed = r.integer("charge_used");
    g.expiresTs = r.text("expires_ts");
    return g;
}

TrackModel readTrack(const json& value) {
    requireObject(value);
    Reader r(value, false);
    TrackModel t;
    t.trackId = r.text("track_id");
    t.name = r.text("name");
    t.vendorId = r.text("vendor_id");
    t.position = r.integer("position");
    t.armed = r.boolean("armed");
    if (const json* g = r.optObject("grant")) t.grant = readGrant(*g);
    if (const json* a = r.find("autonomy_armed"); a != nullptr && !a->is_null()) t.autonomyArmed = r.boolean("autonomy_armed");
    if (const json* g = r.optObject("autonomy")) t.autonomy = readGrant(*g);
    return t;
}

MixerVendorModel readMixerVendor(const json& value) {
    requireObject(value);
    Reader r(value, false);
    MixerVendorModel m;
    m.vendorId = r.text("vendor_id");
    m.displayName = r.text("display_name");
    {
        Reader c(r.object("cost_profile"), false);
        m.costProfile.inputCostPerMtok = c.number("input_cost_per_mtok");
        m.costProfile.outputCostPerMtok = c.number("output_cost_per_mtok");
        m.costProfile.latencyFloorMs = c.integer("latency_floor_ms");
    }
    {
        Reader b(r.object("budget"), false);
        m.budget.muted = b.boolean("muted");
        m.budget.maxTokensDay = b.optInteger("max_tokens_day");
    }
    {
        Reader d(r.object("today"), false);
        m.today.dayIso = d.text("day_iso");
        m.today.usageIn = d.integer("usage_in");
        m.today.usageOut = d.integer("usage_out");
        m.today.estUsd = d.number("est_usd");
        m.today.sends = d.integer("sends");
        m.today.rejections = d.integer("rejections");
    }
    return m;
}

PresetModel readPreset(const json& value) {
    requireObject(value);
    Reader r(value, false);
    PresetModel p;
    p.presetId = r.text("preset_id");
    p.label = r.text("label");
    p.prompt = r.text("prompt");
    p.vendorId = r.optText("vendor_id");
    p.position = r.integer("position");
    return p;
}

VendorHealthModel readVendorHealth(const json& value) {
    requireObject(value);
    Reader r(value, false);
    VendorHealthModel h;
    h.vendorId = r.text("vendor_id");
    h.reachable = r.boolean("reachable");
    h.authenticated = r.boolean("authenticated");
    h.vendorVersion = r.optText("vendor_version");
    h.source = r.optText("source");
    h.error = r.optText("error");
    return h;
}

TriggerModel readTrigger(const json& value) {
    requireObject(value);
    Reader r(value, false);
    TriggerModel t;
    t.triggerId = r.text("trigger_id");
    t.kind = r.text("kind");
    t.trackId = r.text("track_id");
    t.prompt = r.text("prompt");
    t.vendorId = r.optText("vendor_id");
    t.whenSpec = r.text("when_spec");
    t.status = r.text("status");
    t.createdTs = r.text("created_ts");
    t.lastFiredTs = r.optText("last_fired_ts");
    return t;
}

AuditRecord readAudit(const json& value) {
    requireObject(value);
    Reader r(value, false);
    AuditRecord a;
    a.id = r.text("id");
    a.vendorId = r.text("vendor_id");
    if (const json* p = r.find("principal"); p != nullptr && p->is_object()) {
        auto name = p->find("name");
        if (name != p->end() && name->is_string()) a.principal = name->get<std::string>();
    }
    a.prompt = r.text("prompt");
    a.status = r.text("status");
    a.createdAt = r.text("created_at");
    if (const json* f = r.find("finished_at"); f != nullptr && f->is_string()) a.finishedAt = f->get<std::string>();
    return a;
}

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

template <typename T, typename F>
Decoded<std::vector<T>> decodeList(const json& value, F read) {
    return guarded<std::vector<T>>([&] {
        if (!value.is_array()) throw Fail{"not a JSON array"};
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& element : value) out.push_back(read(element));
        return out;
    });
}

void putOpt(json& out, const char* name, const auto& opt) {
    if (opt) out[name] = *opt;
}

}  // namespace

std::string convertFromSnakeCase(const std::string& name) {
    std::size_t first = 0;
    while (first < name.size() && name[first] == '_') ++first;
    std::size_t last = name.size();
    while (last > first && name[last - 1] == '_') --last;
    const std::string core = name.substr(first, last - first);
    if (core.find('_') == std::string::npos) return name;
    std::string out = name.substr(0, first);
    bool firstWord = true;
    std::size_t pos = 0;
    while (pos <= core.size()) {
        std::size_t end = core.find('_', pos);
        if (end == std::string::npos) end = core.size();
        std::string word = core.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!firstWord) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        firstWord = false;
        out += word;
    }
    out += name.substr(last);
    return out;
}

Decoded<HarnessEventPayload> decodeHarnessEvent(const json& value) {
    return guarded<HarnessEventPayload>([&] { return readEvent(value); });
}

Decoded<HarnessEventPayload> decodeHarnessEvent(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(DecodeError{"not JSON"});
    return decodeHarnessEvent(value);
}

Decoded<WireEntryPayload> decodeWireEntry(const json& v) { return guarded<WireEntryPayload>([&] { return readWireEntry(v); }); }
Decoded<ConversationTurn> decodeConversationTurn(const json& v) { return guarded<ConversationTurn>([&] { return readTurn(v); }); }
Decoded<GrantModel> decodeGrant(const json& v) { return guarded<GrantModel>([&] { return readGrant(v); }); }
Decoded<TrackModel> decodeTrack(const json& v) { return guarded<TrackModel>([&] { return readTrack(v); }); }
Decoded<MixerVendorModel> decodeMixerVendor(const json& v) { return guarded<MixerVendorModel>([&] { return readMixerVendor(v); }); }
Decoded<PresetModel> decodePreset(const json& v) { return guarded<PresetModel>([&] { return readPreset(v); }); }
Decoded<VendorHealthModel> decodeVendorHealth(const json& v) { return guarded<VendorHealthModel>([&] { return readVendorHealth(v); }); }
Decoded<TriggerModel> decodeTrigger(const json& v) { return guarded<TriggerModel>([&] { return readTrigger(v); }); }
Decoded<AuditRecord> decodeAuditRecord(const json& v) { return guarded<AuditRecord>([&] { return readAudit(v); }); }

Decoded<std::vector<ConversationTurn>> decodeConversationTurns(const json& v) { return decodeList<ConversationTurn>(v, readTurn); }
Decoded<std::vector<TrackModel>> decodeTracks(const json& v) { return decodeList<TrackModel>(v, readTrack); }
Decoded<std::vector<MixerVendorModel>> decodeMixerVendors(const json& v) { return decodeList<MixerVendorModel>(v, readMixerVendor); }
Decoded<std::vector<PresetModel>> decodePresets(const json& v) { return decodeList<PresetModel>(v, readPreset); }
Decoded<std::vector<TriggerModel>> decodeTriggers(const json& v) { return decodeList<TriggerModel>(v, readTrigger); }
Decoded<std::vector<AuditRecord>> decodeAuditRecords(const json& v) { return decodeList<AuditRecord>(v, readAudit); }

std::optional<PendingToolUse> buildPendingToolUse(const HarnessEventPayload& event, const std::string& eventJson) {
    if (!event.turnId || !event.toolUseId || !event.toolName) return std::nullopt;
    PendingToolUse p;
    p.turnId = *event.turnId;
    p.toolUseId = *event.toolUseId;
    p.toolName = *event.toolName;
    json value = json::parse(eventJson, nullptr, false);
    if (!value.is_discarded() && value.is_object()) {
        auto input = value.find("input");
        if (input != value.end()) {
            if (input->is_object()) {
                if (auto c = input->find("command"); c != input->end() && c->is_string()) p.command = c->get<std::string>();
                if (auto c = input->find("cwd"); c != input->end() && c->is_string()) p.cwd = c->get<std::string>();
                p.rawInputJson = input->dump(-1, ' ', false, json::error_handler_t::replace);
            } else if (input->is_array()) {
                p.rawInputJson = input->dump(-1, ' ', false, json::error_handler_t::replace);
            }
        }
    }
    return p;
}

json toJson(const WireEntryPayload& e) {
    json out = json::object();
    putOpt(out, "turnId", e.turnId);
    out["method"] = e.method;
    putOpt(out, "vendorId", e.vendorId);
    putOpt(out, "model", e.model);
    out["status"] = e.status;
    out["ms"] = e.ms;
    putOpt(out, "usageIn", e.usageIn);
    putOpt(out, "usageOut", e.usageOut);
    out["ts"] = e.ts;
    return out;
}

json toJson(const HarnessEventPayload& p) {
    json out = json::object();
    out["kind"] = p.kind;
    putOpt(out, "eventSeq", p.eventSeq);
    putOpt(out, "turnId", p.turnId);
    putOpt(out, "conversationId", p.conversationId);
    putOpt(out, "vendorId", p.vendorId);
    putOpt(out, "model", p.model);
    putOpt(out, "ts", p.ts);
    putOpt(out, "offset", p.offset);
    putOpt(out, "text", p.text);
    putOpt(out, "partialText", p.partialText);
    putOpt(out, "partialReasoning", p.partialReasoning);
    putOpt(out, "textOffset", p.textOffset);
    putOpt(out, "reasoningOffset", p.reasoningOffset);
    putOpt(out, "content", p.content);
    putOpt(out, "reasoning", p.reasoning);
    putOpt(out, "reason", p.reason);
    putOpt(out, "usageIn", p.usageIn);
    putOpt(out, "usageOut", p.usageOut);
    putOpt(out, "toolUseId", p.toolUseId);
    putOpt(out, "toolName", p.toolName);
    putOpt(out, "name", p.name);
    if (p.entry) out["entry"] = toJson(*p.entry);
    putOpt(out, "connectorId", p.connectorId);
    putOpt(out, "health", p.health);
    putOpt(out, "triggerId", p.triggerId);
    putOpt(out, "trackId", p.trackId);
    putOpt(out, "grantId", p.grantId);
    return out;
}

json toJson(const ConversationTurn& t) {
    json out = json::object();
    out["turn_id"] = t.turnId;
    out["role"] = t.role;
    out["content"] = t.content;
    putOpt(out, "reasoning", t.reasoning);
    out["status"] = t.status;
    putOpt(out, "usage_in", t.usageIn);
    putOpt(out, "usage_out", t.usageOut);
    putOpt(out, "created_ts", t.createdTs);
    putOpt(out, "origin", t.origin);
    return out;
}

static json grantJson(const GrantModel& g) {
    json out = json::object();
    out["grant_id"] = g.grantId;
    putOpt(out, "charge_max", g.chargeMax);
    out["charge_used"] = g.chargeUsed;
    out["expires_ts"] = g.expiresTs;
    return out;
}

json toJson(const TrackModel& t) {
    json out = json::object();
    out["track_id"] = t.trackId;
    out["name"] = t.name;
    out["vendor_id"] = t.vendorId;
    out["position"] = t.position;
    out["armed"] = t.armed;
    if (t.grant) out["grant"] = grantJson(*t.grant);
    out["autonomy_armed"] = t.autonomyArmed;
    if (t.autonomy) out["autonomy"] = grantJson(*t.autonomy);
    return out;
}

json toJson(const AuditRecord& a) {
    json out = json::object();
    out["id"] = a.id;
    out["vendor_id"] = a.vendorId;
    out["principal"] = a.principal;
    out["prompt"] = a.prompt;
    out["status"] = a.status;
    out["created_at"] = a.createdAt;
    putOpt(out, "finished_at", a.finishedAt);
    return out;
}

}  // namespace velkor::ui
