// Typed records of what the core sends to the desktop application: the harness event payload with
// its wire-log entry, the rows of the state snapshot and of JSON-RPC replies, and the staged
// command a ToolUse event proposes. Plain values with a JSON decoding each.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::ui {

// Why a record did not decode; the model tells the operator (operationFailed).
struct DecodeError {
    std::string message;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

struct WireEntryPayload {
    std::optional<std::string> turnId;
    std::string method;
    std::optional<std::string> vendorId;
    std::optional<std::string> model;
    std::string status;
    std::int64_t ms = 0;
    std::optional<std::int64_t> usageIn;
    std::optional<std::int64_t> usageOut;
    std::string ts;

    std::string id() const { return ts + "-" + method + "-" + status; }
    bool operator==(const WireEntryPayload&) const = default;
};

struct HarnessEventPayload {
    std::string kind;
    std::optional<std::int64_t> eventSeq;
    std::optional<std::string> turnId;
    std::optional<std::string> conversationId;
    std::optional<std::string> vendorId;
    std::optional<std::string> model;
    std::optional<std::string> ts;
    std::optional<std::int64_t> offset;
    std::optional<std::string> text;
    std::optional<std::string> partialText;
    std::optional<std::string> partialReasoning;
    std::optional<std::int64_t> textOffset;
    std::optional<std::int64_t> reasoningOffset;
    std::optional<std::string> content;
    std::optional<std::string> reasoning;
    std::optional<std::string> reason;
    std::optional<std::string> finishReason;
    std::optional<std::int64_t> usageIn;
    std::optional<std::int64_t> usageOut;
    std::optional<std::string> toolUseId;
    std::optional<std::string> toolName;
    std::optional<std::string> name;
    std::optional<WireEntryPayload> entry;
    std::optional<std::string> connectorId;
    std::optional<std::string> health;
    std::optional<std::string> triggerId;
    std::optional<std::string> trackId;
    std::optional<std::string> grantId;

    bool operator==(const HarnessEventPayload&) const = default;
};

struct ConversationTurn {
    std::string turnId;
    std::string role;
    std::string content;
    std::optional<std::string> reasoning;
    std::string status;
    std::optional<std::int64_t> usageIn;
    std::optional<std::int64_t> usageOut;
    std::optional<std::string> createdTs;
    std::optional<std::string> origin;
    // Why an aborted turn ended, as its ending event said (shown by the console; not stored).
    std::optional<std::string> reason;
    // Why the vendor ended the answer, when it said so ("length": cut at the token limit).
    std::optional<std::string> finishReason;

    const std::string& id() const { return turnId; }
    bool operator==(const ConversationTurn&) const = default;
};

struct GrantModel {
    std::string grantId;
    std::optional<std::int64_t> chargeMax;  // no value: unlimited
    std::int64_t chargeUsed = 0;
    std::string expiresTs;

    bool operator==(const GrantModel&) const = default;
};

struct TrackModel {
    std::string trackId;
    std::string name;
    std::string vendorId;
    std::int64_t position = 0;
    bool armed = false;
    std::optional<GrantModel> grant;
    bool autonomyArmed = false;
    std::optional<GrantModel> autonomy;

    const std::string& id() const { return trackId; }
    bool operator==(const TrackModel&) const = default;
};

struct MixerVendorModel {
    struct CostProfile {
        double inputCostPerMtok = 0;
        double outputCostPerMtok = 0;
        std::int64_t latencyFloorMs = 0;
        bool operator==(const CostProfile&) const = default;
    };
    struct Budget {
        bool muted = false;
        std::optional<std::int64_t> maxTokensDay;
        bool operator==(const Budget&) const = default;
    };
    struct Today {
        std::string dayIso;
        std::int64_t usageIn = 0;
        std::int64_t usageOut = 0;
        double estUsd = 0;
        std::int64_t sends = 0;
        std::int64_t rejections = 0;
        bool operator==(const Today&) const = default;
    };

    std::string vendorId;
    std::string displayName;
    CostProfile costProfile;
    Budget budget;
    Today today;

    const std::string& id() const { return vendorId; }
    bool operator==(const MixerVendorModel&) const = default;
};

struct PresetModel {
    std::string presetId;
    std::string label;
    std::string prompt;
    std::optional<std::string> vendorId;
    std::int64_t position = 0;

    const std::string& id() const { return presetId; }
    bool operator==(const PresetModel&) const = default;
};

struct VendorHealthModel {
    std::string vendorId;
    bool reachable = false;
    bool authenticated = false;
    std::optional<std::string> vendorVersion;
    std::optional<std::string> source;
    std::optional<std::string> error;

    bool operator==(const VendorHealthModel&) const = default;
};

struct TriggerModel {
    std::string triggerId;
    std::string kind;
    std::string trackId;
    std::string prompt;
    std::optional<std::string> vendorId;
    std::string whenSpec;
    std::string status;
    std::string createdTs;
    std::optional<std::string> lastFiredTs;

    const std::string& id() const { return triggerId; }
    bool operator==(const TriggerModel&) const = default;
};

struct AuditRecord {
    std::string id;
    std::string vendorId;
    std::string principal;  // the caller's name, or ""
    std::string prompt;
    std::string status;
    std::string createdAt;
    std::optional<std::string> finishedAt;

    bool operator==(const AuditRecord&) const = default;
};

// A proposed command awaiting RUN or DISMISS; built by the reducer from a ToolUse event.
struct PendingToolUse {
    std::string turnId;
    std::string toolUseId;
    std::string toolName;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::string rawInputJson = "{}";

    const std::string& id() const { return toolUseId; }
    bool operator==(const PendingToolUse&) const = default;
};

// Snake case to camel case as the event payload's member names are matched.
std::string convertFromSnakeCase(const std::string& name);

// Event payload and its entry: converting mode. Every other record: literal member names.
Decoded<HarnessEventPayload> decodeHarnessEvent(const nlohmann::json& value);
Decoded<HarnessEventPayload> decodeHarnessEvent(const std::string& text);
Decoded<WireEntryPayload> decodeWireEntry(const nlohmann::json& value);
Decoded<ConversationTurn> decodeConversationTurn(const nlohmann::json& value);
Decoded<GrantModel> decodeGrant(const nlohmann::json& value);
Decoded<TrackModel> decodeTrack(const nlohmann::json& value);
Decoded<MixerVendorModel> decodeMixerVendor(const nlohmann::json& value);
Decoded<PresetModel> decodePreset(const nlohmann::json& value);
Decoded<VendorHealthModel> decodeVendorHealth(const nlohmann::json& value);
Decoded<TriggerModel> decodeTrigger(const nlohmann::json& value);
Decoded<AuditRecord> decodeAuditRecord(const nlohmann::json& value);

Decoded<std::vector<ConversationTurn>> decodeConversationTurns(const nlohmann::json& value);
Decoded<std::vector<TrackModel>> decodeTracks(const nlohmann::json& value);
Decoded<std::vector<MixerVendorModel>> decodeMixerVendors(const nlohmann::json& value);
Decoded<std::vector<PresetModel>> decodePresets(const nlohmann::json& value);
Decoded<std::vector<TriggerModel>> decodeTriggers(const nlohmann::json& value);
Decoded<std::vector<AuditRecord>> decodeAuditRecords(const nlohmann::json& value);

// The staged command of a ToolUse event: only when turnId, toolUseId and toolName all have values.
// eventValue is the event's own JSON value (null when it is none), read for its "input" member;
// eventJson the same as text.
// What a proposal's card says: the tool, and the command when it proposes one.
std::string proposalCardText(const std::string& toolName, const std::optional<std::string>& command);
std::optional<PendingToolUse> buildPendingToolUse(const HarnessEventPayload& event, const nlohmann::json* eventValue);
std::optional<PendingToolUse> buildPendingToolUse(const HarnessEventPayload& event,
                                                  const std::string& eventJson);

// JSON forms under the same member names (camel case for the event payload and its entry),
// optional members without value left out.
nlohmann::json toJson(const HarnessEventPayload& event);
nlohmann::json toJson(const WireEntryPayload& entry);
nlohmann::json toJson(const ConversationTurn& turn);
nlohmann::json toJson(const TrackModel& track);
nlohmann::json toJson(const AuditRecord& record);

}  // namespace velkor::ui
