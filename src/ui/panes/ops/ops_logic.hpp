// The pure rules of the operations panes: the console's vendor and provider choice, the numbers
// typed into its fields, the texts of the conversation and wire-log rows, the mixer strip's lines,
// and the parameter objects the panes send. Every parameter text is built by the JSON library.
#pragma once

#include "ui/kit/theme.hpp"
#include "ui/model/model.hpp"
#include "ui/model/records.hpp"

#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::ui::ops {

// The vendors the console can send to.
enum class ConsoleVendor { rookwell, deepseek, fake };
inline constexpr std::array<ConsoleVendor, 3> kConsoleVendors{ConsoleVendor::rookwell, ConsoleVendor::deepseek,
                                                               ConsoleVendor::fake};
QString rawValue(ConsoleVendor v);
std::optional<ConsoleVendor> consoleVendorFromRaw(const QString& raw);
QString label(ConsoleVendor v);
QString transportBadge(ConsoleVendor v);
Tone transportTone(ConsoleVendor v);

// The providers behind the model router.
enum class RookwellProviderChoice { ollama, openai, anthropic, deepseek };
inline constexpr std::array<RookwellProviderChoice, 4> kProviderChoices{
    RookwellProviderChoice::ollama, RookwellProviderChoice::openai, RookwellProviderChoice::anthropic,
    RookwellProviderChoice::deepseek};
// DeepSeek's public API origin, reached through the router's OpenAI-compatible provider.
inline constexpr const char* kDeepSeekApiOrigin = "https://api.deepseek.com";
QString rawValue(RookwellProviderChoice p);
std::optional<RookwellProviderChoice> providerFromRaw(const QString& raw);
QString label(RookwellProviderChoice p);
QString wireProvider(RookwellProviderChoice p);
std::optional<QString> customEndpoint(RookwellProviderChoice p);

// The MODEL field's placeholder for a route.
QString modelPlaceholder(ConsoleVendor v, RookwellProviderChoice p);

// What the console hands to the transmit operation.
struct TransmitArgs {
    QString prompt;
    std::optional<QString> vendorId;
    std::optional<QString> provider;
    std::optional<QString> model;
    std::optional<QString> customEndpoint;
    std::optional<std::int64_t> maxTokens;
    std::optional<double> temperature;
    bool operator==(const TransmitArgs&) const = default;
};
TransmitArgs buildTransmitArgs(const QString& prompt, ConsoleVendor v, RookwellProviderChoice p,
                               const QString& model, const QString& maxTokensText,
                               const QString& temperatureText);

// A whole decimal integer with an optional sign and no blanks, within 64 bits; else none.
std::optional<std::int64_t> parseWholeInteger(const QString& text);
// A finite decimal floating-point number in the C locale, no surrounding blanks; else none.
std::optional<double> parseDecimal(const QString& text);
// Empty after trimming blanks and line breaks.
bool isBlank(const QString& text);

// "velkor.llm.send" parameters of a transmit. `trackVendor` is the focused track's vendor, if known.
nlohmann::json transmitParams(const TransmitArgs& args, const QString& focusedTrackId,
                              const std::optional<QString>& trackVendor);
// "velkor.mixer.set" parameters: only the fields that change.
nlohmann::json mixerSetParams(const QString& vendorId, std::optional<bool> muted, std::optional<CapUpdate> cap);
// A JSON value as parameter text (invalid UTF-8 replaced, never thrown).
std::string paramsText(const nlohmann::json& params);

// Conversation rows.
QString headerTime(const std::string& createdTs);
// Text from a model or a vendor as shown in the window: each line is its own directional island
// (first-strong isolate), so explicit direction controls inside one message reorder nothing after it.
QString isolatedText(const QString& text);
std::optional<QString> summaryLine(const ConversationTurn& turn, const WireEntryPayload* matched);
// A complete answer the vendor ended at the token limit (its finish reason "length"): what it holds
// is not the whole answer.
bool isCutAtTokenLimit(const ConversationTurn& turn);
// What a row of a turn that ended on an error says of its cause: "ERROR — " and the cause.
QString causeLine(const ConversationTurn& turn);
struct MetaLine {
    QString label;
    QString value;
    bool operator==(const MetaLine&) const = default;
};
std::vector<MetaLine> metaLines(const ConversationTurn& turn, const WireEntryPayload* matched);
// The first wire entry naming an assistant turn; none for other roles.
const WireEntryPayload* matchedWireEntry(const ConversationTurn& turn, const WireList& wireLog);

// Wire-log rows.
struct FamilyChip {
    QString text;
    Tone tone;
};
FamilyChip methodFamily(const std::string& method);
Tone statusTone(const std::string& status);
std::optional<QString> wireTokenText(const WireEntryPayload& entry);
std::vector<MetaLine> wireDetailLines(const WireEntryPayload& entry);

// Mixer strip.
QString healthAgeText(const OptionalTime& probedAt, const QDateTime& now);
// Milliseconds from `now` until healthAgeText next reads differently; none while not probed.
std::optional<qint64> healthAgeChangesIn(const OptionalTime& probedAt, const QDateTime& now);
QString usageLine(const MixerVendorModel& vendor);
struct HealthLook {
    QString label;
    Tone tone;
};
HealthLook healthLook(const VendorHealthModel* health);
// How long a vendor's lamp shows red after a refused send.
inline constexpr qint64 kRejectionFlashMs = 3000;
bool isRejectionFlashing(const TimeMap& flashes, const QString& vendorId, const QDateTime& now);
// Whether any vendor's rejection flash is still showing at `now`.
bool anyRejectionFlashing(const TimeMap& flashes, const QDateTime& now);
// Milliseconds from `now` until the first flash still showing ends; none while none shows.
std::optional<qint64> rejectionFlashEndsIn(const TimeMap& flashes, const QDateTime& now);
// The meter's level and the lamp's look for a vendor.
double meterLevel(const LevelMap& levels, const QString& vendorId);
bool levelLampLive(const LevelMap& levels, const QString& vendorId);
// "2 RUNS", "1 RUN".
QString runsLabel(int runs);
// "1/3" when the tool-exec grant has a charge limit.
std::optional<QString> chargeCounter(const TrackModel& track);

}  // namespace velkor::ui::ops
