/*
 * Turns console, turn, wire-log and mixer records into display text, tones and request parameters.
 * The functions keep no state: maps, logs and the current time come in as arguments. Field text
 * becomes TransmitArgs in buildTransmitArgs(), a JSON object in transmitParams(), and a string in
 * paramsText(). The entry found by matchedWireEntry() fits summaryLine() and metaLines(), which
 * both accept null. Health age and rejection flashes each pair a function for what shows at `now`
 * with one for the milliseconds until the next change, so the two must keep the same boundaries.
 */
#include "ui/panes/ops/ops_logic.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velkor::ui::ops {

namespace {
const QString kDot = QStringLiteral(" \u00B7 ");
const QString kDash = QStringLiteral("\u2014");

QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator; a value outside the enum gives a null string. These words also go out as
// `vendor_id`.
QString rawValue(ConsoleVendor v) {
    switch (v) {
        case ConsoleVendor::rookwell: return QStringLiteral("rookwell");
        case ConsoleVendor::deepseek: return QStringLiteral("deepseek");
        case ConsoleVendor::fake: return QStringLiteral("fake");
    }
    return {};
}

// Inverts rawValue() by trying each entry of kConsoleVendors, so the spellings live in one place.
// The match is exact and case-sensitive, and a vendor left out of that list is never found.
std::optional<ConsoleVendor> consoleVendorFromRaw(const QString& raw) {
    for (auto v : kConsoleVendors)
        if (rawValue(v) == raw) return v;
    return std::nullopt;
}

QString label(ConsoleVendor v) {
    switch (v) {
        case ConsoleVendor::rookwell: return QStringLiteral("ROOKWELL \u00B7 ROUTE");
        case ConsoleVendor::deepseek: return QStringLiteral("DEEPSEEK \u00B7 DIRECT");
        case ConsoleVendor::fake: return QStringLiteral("FAKE \u00B7 SANDBOX");
    }
    return {};
}

QString transportBadge(ConsoleVendor v) {
    switch (v) {
        case ConsoleVendor::rookwell: return QStringLiteral("ROOKWELL \u00B7 SSE STREAM");
        case ConsoleVendor::deepseek: return QStringLiteral("DEEPSEEK \u00B7 SSE STREAM");
        case ConsoleVendor::fake: return QStringLiteral("SANDBOX \u00B7 BUFFERED");
    }
    return {};
}

Tone transportTone(ConsoleVendor v) {
    switch (v) {
        case ConsoleVendor::rookwell: return Tone::cyan;
        case ConsoleVendor::deepseek: return Tone::amber;
        case ConsoleVendor::fake: return Tone::idle;
    }
    return Tone::idle;
}

QString rawValue(RookwellProviderChoice p) {
    switch (p) {
        case RookwellProviderChoice::ollama: return QStringLiteral("ollama");
        case RookwellProviderChoice::openai: return QStringLiteral("openai");
        case RookwellProviderChoice::anthropic: return QStringLiteral("anthropic");
        case RookwellProviderChoice::deepseek: return QStringLiteral("deepseek");
    }
    return {};
}

std::optional<RookwellProviderChoice> providerFromRaw(const QString& raw) {
    for (auto p : kProviderChoices)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

QString label(RookwellProviderChoice p) {
    if (p == RookwellProviderChoice::deepseek) return QStringLiteral("DEEPSEEK \u2192 OPENAI+ENDPOINT");
    return rawValue(p).toUpper();
}

// The deepseek choice travels as provider "openai" plus the endpoint from customEndpoint(). The
// two functions must change together, or the request would name openai without the address that
// redirects it.
QString wireProvider(RookwellProviderChoice p) {
    if (p == RookwellProviderChoice::deepseek) return QStringLiteral("openai");
    return rawValue(p);
}

std::optional<QString> customEndpoint(RookwellProviderChoice p) {
    if (p == RookwellProviderChoice::deepseek) return QString::fromLatin1(kDeepSeekApiOrigin);
    return std::nullopt;
}

// The provider choice matters only for the rookwell vendor; the other two ignore `p`.
QString modelPlaceholder(ConsoleVendor v, RookwellProviderChoice p) {
    switch (v) {
        case ConsoleVendor::rookwell:
            return p == RookwellProviderChoice::deepseek ? QStringLiteral("deepseek-chat") : QStringLiteral("llama3");
        case ConsoleVendor::deepseek: return QStringLiteral("deepseek-coder");
        case ConsoleVendor::fake: return QStringLiteral("n/a");
    }
    return {};
}

// Accepts the whole text or nothing: "12" gives 12, while "12a", " 12" and a number beyond 64 bits
// give no value.
std::optional<std::int64_t> parseWholeInteger(const QString& text) {
    const std::string s = text.toStdString();
    if (s.empty()) return std::nullopt;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (*first == '+') {  // from_chars takes '-' but not '+'
        ++first;
        // Requiring a digit after '+' keeps "+-5" out, which from_chars would otherwise read as -5
        // once the plus is skipped.
        if (first == last || *first < '0' || *first > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || ptr != last) return std::nullopt;
    return value;
}

std::optional<double> parseDecimal(const QString& text) {
    const std::string s = text.toStdString();
    if (s.empty()) return std::nullopt;
    // Only the characters of a decimal number: no blanks, no hex, no "inf"/"nan" words.
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!ok) return std::nullopt;
    }
    double value = 0;
    // from_chars ignores the locale, so '.' is the decimal point everywhere. The end pointer is
    // compared as well because "1.2.3" parses as 1.2 and stops without an error.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc{} || ptr != s.data() + s.size() || !std::isfinite(value)) {
        // from_chars rejects a leading '+'; read the rest the same way.
        if (s.size() > 1 && s[0] == '+' && s[1] != '+' && s[1] != '-') {
            auto r = std::from_chars(s.data() + 1, s.data() + s.size(), value, std::chars_format::general);
            if (r.ec == std::errc{} && r.ptr == s.data() + s.size() && std::isfinite(value)) return value;
        }
        return std::nullopt;
    }
    return value;
}

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

// Number text that does not parse becomes an absent value, just like an empty field, and
// transmitParams() then leaves the key out. Provider and endpoint are set only for rookwell.
TransmitArgs buildTransmitArgs(const QString& prompt, ConsoleVendor v, RookwellProviderChoice p,
                               const QString& model, const QString& maxTokensText,
                               const QString& temperatureText) {
    TransmitArgs a;
    a.prompt = prompt;
    a.vendorId = rawValue(v);
    if (v == ConsoleVendor::rookwell) {
        a.provider = wireProvider(p);
        a.customEndpoint = customEndpoint(p);
    }
    a.model = model;
    a.maxTokens = maxTokensText.isEmpty() ? std::nullopt : parseWholeInteger(maxTokensText);
    a.temperature = parseDecimal(temperatureText);
    return a;
}

nlohmann::json transmitParams(const TransmitArgs& args, const QString& focusedTrackId,
                              const std::optional<QString>& trackVendor) {
    nlohmann::json p = nlohmann::json::object();
    p["prompt"] = args.prompt.toStdString();
    // The vendor in the arguments wins, then the track's own, then "deepseek". Only an absent
    // value falls through; a present but empty string is used as it is.
    QString vendor = args.vendorId.value_or(trackVendor.value_or(QStringLiteral("deepseek")));
    p["vendor_id"] = vendor.toStdString();
    p["conversation_id"] = focusedTrackId.toStdString();
    // Absent and empty text are treated alike: the key is omitted rather than sent as "". The
    // prompt and conversation id do not pass through here, so they are present even when empty.
    auto putText = [&](const char* key, const std::optional<QString>& v) {
        if (v && !v->isEmpty()) p[key] = v->toStdString();
    };
    putText("provider", args.provider);
    putText("model", args.model);
    putText("custom_endpoint", args.customEndpoint);
    if (args.maxTokens) p["max_tokens"] = *args.maxTokens;
    // JSON has no NaN or infinity, and the library would write either as null, so a non-finite
    // temperature is dropped.
    if (args.temperature && std::isfinite(*args.temperature)) p["temperature"] = *args.temperature;
    return p;
}

// The cap has three states: no update leaves `max_tokens_day` out, Set sends the number, and any
// other kind sends an explicit null. Likewise `muted` is sent when given, even if false, so absent
// and false stay distinct.
nlohmann::json mixerSetParams(const QString& vendorId, std::optional<bool> muted, std::optional<CapUpdate> cap) {
    nlohmann::json p = nlohmann::json::object();
    p["vendor_id"] = vendorId.toStdString();
    if (muted) p["muted"] = *muted;
    if (cap) {
        if (cap->kind == CapUpdate::Kind::Set)
            p["max_tokens_day"] = cap->value;
        else
            p["max_tokens_day"] = nullptr;
    }
    return p;
}

std::string paramsText(const nlohmann::json& params) {
    // Compact output on one line. The replace handler swaps invalid UTF-8 for the replacement
    // character, where the default handler would throw.
    return params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

QString headerTime(const std::string& createdTs) {
    // Nineteen characters cover YYYY-MM-DDTHH:MM:SS, so fractions and the zone are cut off. A
    // shorter text is kept whole.
    QString head = q(createdTs).left(19);
    head.replace(QLatin1Char('T'), QLatin1Char(' '));
    return head;
}

// Joins only the parts that are known. A complete turn with a matched 840 ms entry, usage 12 and
// 34 and vendor deepseek reads "complete · 840ms · 12→34 tok · deepseek". Tokens need both counts,
// and other roles get no line.
std::optional<QString> summaryLine(const ConversationTurn& turn, const WireEntryPayload* matched) {
    if (turn.role != "assistant") return std::nullopt;
    QStringList parts{isCutAtTokenLimit(turn) ? QStringLiteral("cut at token limit") : q(turn.status)};
    if (matched) parts << QString::number(matched->ms) + QStringLiteral("ms");
    if (turn.usageIn && turn.usageOut)
        parts << QString::number(*turn.usageIn) + QStringLiteral("\u2192") + QString::number(*turn.usageOut) +
                     QStringLiteral(" tok");
    if (matched && matched->vendorId) parts << q(*matched->vendorId);
    return parts.join(kDot);
}

bool isCutAtTokenLimit(const ConversationTurn& turn) {
    return turn.status == "complete" && turn.finishReason == "length";
}

QString causeLine(const ConversationTurn& turn) {
    return QStringLiteral("ERROR \u2014 ") +
           (turn.reason ? q(*turn.reason) : QStringLiteral("the ledger names no cause for this turn"));
}

// Wraps each line in its own first-strong isolate, so right-to-left text in one line cannot
// reorder what is drawn around it. Empty text still yields one opening and closing pair.
QString isolatedText(const QString& text) {
    constexpr char16_t fsi = 0x2068, pdi = 0x2069;
    QString out;
    out.reserve(text.size() + 16);
    const auto lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) out += QLatin1Char('\n');
        out += QChar(fsi);
        // Isolates the line opens are closed before ours; a stray close would end ours early.
        int open = 0;
        for (const QChar c : lines[i]) {
            const char16_t u = c.unicode();
            if (u == 0x2066 || u == 0x2067 || u == fsi) {
                ++open;
            } else if (u == pdi) {
                // A close with nothing open inside the line is dropped. For example, RLI a PDI PDI
                // b keeps the first PDI and loses the second, so b stays inside the outer isolate.
                if (open == 0) continue;
                --open;
            }
            out += c;
        }
        for (; open > 0; --open) out += QChar(pdi);
        out += QChar(pdi);
    }
    return out;
}

// With a matched entry the timestamp is the entry's; the turn's own creation time serves only when
// there is none. A missing vendor or model on the entry shows as a dash, keeping its row.
std::vector<MetaLine> metaLines(const ConversationTurn& turn, const WireEntryPayload* matched) {
    std::vector<MetaLine> lines{{"TURN ID", q(turn.turnId)}, {"STATUS", q(turn.status)}};
    if (matched) {
        lines.push_back({"METHOD", q(matched->method)});
        lines.push_back({"VENDOR", matched->vendorId ? q(*matched->vendorId) : kDash});
        lines.push_back({"MODEL", matched->model ? q(*matched->model) : kDash});
        lines.push_back({"LATENCY", QString::number(matched->ms) + QStringLiteral("ms")});
        lines.push_back({"TIMESTAMP", q(matched->ts)});
    } else if (turn.createdTs) {
        lines.push_back({"TIMESTAMP", q(*turn.createdTs)});
    }
    if (turn.reason) lines.push_back({"REASON", q(*turn.reason)});
    if (turn.usageIn && turn.usageOut)
        lines.push_back({"TOKENS", QString::number(*turn.usageIn) + QStringLiteral(" in \u2192 ") +
                                       QString::number(*turn.usageOut) + QStringLiteral(" out")});
    return lines;
}

// Returns the first entry carrying the turn's id. The pointer refers into `wireLog`, so it must
// not outlive that list or a change to it.
const WireEntryPayload* matchedWireEntry(const ConversationTurn& turn, const WireList& wireLog) {
    if (turn.role != "assistant") return nullptr;
    for (const auto& e : wireLog)
        if (e.turnId && *e.turnId == turn.turnId) return &e;
    return nullptr;
}

FamilyChip methodFamily(const std::string& method) {
    if (method.starts_with("velkor.llm.")) return {QStringLiteral("LLM"), Tone::amber};
    if (method.starts_with("velkor.connectors.")) return {QStringLiteral("CONNECTOR"), Tone::cyan};
    if (method == "term.exec") return {QStringLiteral("TERM"), Tone::green};
    return {QStringLiteral("RAW"), Tone::idle};
}

Tone statusTone(const std::string& status) {
    if (status == "completed" || status == "healthy") return Tone::green;
    if (status == "error" || status == "unhealthy") return Tone::red;
    return Tone::idle;
}

// One known count is enough here, the missing one showing as 0, unlike summaryLine(), which needs
// both.
std::optional<QString> wireTokenText(const WireEntryPayload& entry) {
    if (!entry.usageIn && !entry.usageOut) return std::nullopt;
    return QString::number(entry.usageIn.value_or(0)) + QStringLiteral("\u2192") +
           QString::number(entry.usageOut.value_or(0)) + QStringLiteral(" tok");
}

std::vector<MetaLine> wireDetailLines(const WireEntryPayload& entry) {
    std::vector<MetaLine> lines{{"TIMESTAMP", q(entry.ts)}};
    if (entry.turnId) lines.push_back({"TURN ID", q(*entry.turnId)});
    if (entry.model) lines.push_back({"MODEL", q(*entry.model)});
    return lines;
}

QString healthAgeText(const OptionalTime& probedAt, const QDateTime& now) {
    if (!probedAt) return QStringLiteral("health: not probed");
    const qint64 ms = probedAt->msecsTo(now);
    const qint64 age = ms / 1000;  // truncated toward zero
    if (age > 59) return QStringLiteral("health: %1m ago").arg(age / 60);
    return QStringLiteral("health: %1s ago").arg(age);
}

std::optional<qint64> healthAgeChangesIn(const OptionalTime& probedAt, const QDateTime& now) {
    if (!probedAt) return std::nullopt;
    const qint64 ms = probedAt->msecsTo(now);
    // Example: at -1500 ms the age reads -1; -1500 % 1000 is -500, so the wait is 501 ms, reaching
    // -999, where it reads 0.
    if (ms < 0) return 1 - ms % 1000;  // the age is truncated toward zero
    // At 1500 ms the wait is 500, landing on 2 s. From a minute on, the text changes only per
    // minute: 90,000 ms waits 30,000.
    if (ms < 60'000) return 1000 - ms % 1000;
    return 60'000 - ms % 60'000;
}

QString usageLine(const MixerVendorModel& vendor) {
    std::int64_t total = 0;
    // A sum that does not fit is pinned to the largest 64-bit value, since signed overflow would
    // be undefined.
    if (__builtin_add_overflow(vendor.today.usageIn, vendor.today.usageOut, &total))
        total = std::numeric_limits<std::int64_t>::max();
    const bool free = vendor.costProfile.inputCostPerMtok == 0 && vendor.costProfile.outputCostPerMtok == 0;
    // A vendor with both prices at zero shows a dash for cost once it has used tokens; with none
    // used it takes the dollar form below.
    if (free && total >= 1) return QString::number(total) + QStringLiteral(" tok \u00B7 \u2014");
    return QString::number(total) + QStringLiteral(" tok \u00B7 $") + QString::asprintf("%.4f", vendor.today.estUsd);
}

HealthLook healthLook(const VendorHealthModel* h) {
    if (!h) return {kDash, Tone::idle};
    // A routed record vouches for the vendor only while it says the route is up and keyed.
    if (!h->reachable) return {QStringLiteral("DOWN"), Tone::red};
    if (h->source && *h->source == "routed" && h->authenticated) return {QStringLiteral("ROUTED"), Tone::green};
    if (h->authenticated) return {QStringLiteral("KEYED"), Tone::green};
    return {QStringLiteral("NO KEY"), Tone::amber};
}

bool isRejectionFlashing(const TimeMap& flashes, const QString& vendorId, const QDateTime& now) {
    auto it = flashes.find(vendorId);
    if (it == flashes.end()) return false;
    return it.value().msecsTo(now) < kRejectionFlashMs;
}

bool anyRejectionFlashing(const TimeMap& flashes, const QDateTime& now) {
    for (auto it = flashes.cbegin(); it != flashes.cend(); ++it)
        if (it.value().msecsTo(now) < kRejectionFlashMs) return true;
    return false;
}

// Gives the shortest time left among running flashes, or nothing when all are over. `left > 0` is
// the same test as isRejectionFlashing(), so waiting that long lands exactly where the flash
// stops.
std::optional<qint64> rejectionFlashEndsIn(const TimeMap& flashes, const QDateTime& now) {
    std::optional<qint64> first;
    for (auto it = flashes.cbegin(); it != flashes.cend(); ++it) {
        const qint64 left = kRejectionFlashMs - it.value().msecsTo(now);
        if (left > 0 && (!first || left < *first)) first = left;
    }
    return first;
}

double meterLevel(const LevelMap& levels, const QString& vendorId) {
    auto it = levels.find(vendorId);
    if (it == levels.end()) return 0.0;
    const double v = it.value();
    // Written as a negation so that NaN also reads as 0, as it fails every comparison.
    if (!(v > 0)) return 0.0;
    return v > 1 ? 1.0 : v;
}

bool levelLampLive(const LevelMap& levels, const QString& vendorId) {
    auto it = levels.find(vendorId);
    return it != levels.end() && it.value() > 0.01;
}

QString runsLabel(int runs) {
    return QString::number(runs) + (runs == 1 ? QStringLiteral(" RUN") : QStringLiteral(" RUNS"));
}

// Shows used over maximum, such as "3/10". Without a grant, or with a grant that sets no maximum,
// there is no counter.
std::optional<QString> chargeCounter(const TrackModel& track) {
    if (!track.grant || !track.grant->chargeMax) return std::nullopt;
    return QString::number(track.grant->chargeUsed) + QStringLiteral("/") + QString::number(*track.grant->chargeMax);
}

}  // namespace velkor::ui::ops
