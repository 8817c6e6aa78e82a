/*
 * Checks the free functions that turn pane state into request parameters and display text, using
 * hand-built values and no widgets or core. Typed texts and vendor choices pass through
 * buildTransmitArgs into transmitParams, turns are paired with wire entries and rendered as
 * summary and meta lines, and mixer state becomes labels, tones and levels. Missing optional
 * values recur throughout, because they decide whether a member or piece of text appears at all.
 */
#include "ui/panes/ops/ops_logic.hpp"

#include <QFont>
#include <QTextLayout>
#include <gtest/gtest.h>

#include <limits>

using namespace velkor::ui;
using namespace velkor::ui::ops;

// Matching is case-sensitive, and an unknown raw value gives nullopt rather than a default choice.
TEST(ConsoleChoice, RawValuesMatchExactly) {
    EXPECT_EQ(consoleVendorFromRaw("rookwell"), ConsoleVendor::rookwell);
    EXPECT_EQ(consoleVendorFromRaw("Rookwell"), std::nullopt);
    EXPECT_EQ(providerFromRaw("openai"), RookwellProviderChoice::openai);
    EXPECT_EQ(providerFromRaw("OPENAI"), std::nullopt);
    EXPECT_EQ(label(ConsoleVendor::fake), QStringLiteral("FAKE \u00B7 SANDBOX"));
    EXPECT_EQ(transportBadge(ConsoleVendor::fake), QStringLiteral("SANDBOX \u00B7 BUFFERED"));
    EXPECT_EQ(label(RookwellProviderChoice::deepseek), QStringLiteral("DEEPSEEK \u2192 OPENAI+ENDPOINT"));
    EXPECT_EQ(label(RookwellProviderChoice::anthropic), QStringLiteral("ANTHROPIC"));
}

TEST(ConsoleChoice, ProviderCountsOnlyForTheRouter) {
    // Behind the router, DeepSeek is reached as provider openai plus a custom endpoint, while
    // ollama passes under its own name with no endpoint. With deepseek as the vendor itself, the
    // same provider choice is ignored.
    auto a = buildTransmitArgs("p", ConsoleVendor::rookwell, RookwellProviderChoice::deepseek, "", "", "");
    EXPECT_EQ(a.provider, QStringLiteral("openai"));
    EXPECT_EQ(a.customEndpoint, QString::fromLatin1(kDeepSeekApiOrigin));
    a = buildTransmitArgs("p", ConsoleVendor::rookwell, RookwellProviderChoice::ollama, "", "", "");
    EXPECT_EQ(a.provider, QStringLiteral("ollama"));
    EXPECT_EQ(a.customEndpoint, std::nullopt);
    a = buildTransmitArgs("p", ConsoleVendor::deepseek, RookwellProviderChoice::deepseek, "", "", "");
    EXPECT_EQ(a.provider, std::nullopt);
    EXPECT_EQ(a.customEndpoint, std::nullopt);
    // The provider affects the placeholder only under the router: there deepseek gives
    // deepseek-chat and anthropic gives llama3.
    EXPECT_EQ(modelPlaceholder(ConsoleVendor::rookwell, RookwellProviderChoice::deepseek), "deepseek-chat");
    EXPECT_EQ(modelPlaceholder(ConsoleVendor::rookwell, RookwellProviderChoice::anthropic), "llama3");
    EXPECT_EQ(modelPlaceholder(ConsoleVendor::deepseek, RookwellProviderChoice::ollama), "deepseek-coder");
    EXPECT_EQ(modelPlaceholder(ConsoleVendor::fake, RookwellProviderChoice::ollama), "n/a");
}

TEST(ConsoleChoice, TemperatureAndMaxTokensTexts) {
    struct Temp { const char* text; std::optional<double> want; };
    // The whole text must be one finite decimal number, so surrounding blanks, a decimal comma,
    // hex floats and the words inf and nan are refused. 1e999 is well formed but too large for a
    // double, and is refused as well.
    for (const Temp& c : {Temp{"0.7", 0.7}, Temp{"1e-1", 0.1}, Temp{".5", 0.5}, Temp{"+2", 2.0}, Temp{" 0.7", {}},
                          Temp{"0.7 ", {}}, Temp{"abc", {}}, Temp{"", {}}, Temp{"inf", {}}, Temp{"nan", {}},
                          Temp{"1e999", {}}, Temp{"0x1p3", {}}, Temp{"1,5", {}}}) {
        EXPECT_EQ(parseDecimal(c.text), c.want) << c.text;
    }
    struct Max { const char* text; std::optional<std::int64_t> want; };
    // One leading sign is allowed. The largest 64-bit value still parses, and one more gives
    // nullopt instead of wrapping or clamping.
    for (const Max& c : {Max{"+512", 512}, Max{"-5", -5}, Max{"512", 512}, Max{"5 12", {}}, Max{"", {}},
                         Max{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                         Max{"9223372036854775808", {}}, Max{"+-5", {}}, Max{"+", {}}, Max{"12.0", {}}}) {
        EXPECT_EQ(parseWholeInteger(c.text), c.want) << c.text;
    }
}

TEST(ConsoleChoice, TransmitParametersAreJsonAndLeaveOutEmptyFields) {
    // A prompt with quotes, backslashes and a line break stays one intact string member.
    auto a = buildTransmitArgs("  say \"hi\"\\\n ", ConsoleVendor::rookwell, RookwellProviderChoice::deepseek, "",
                               "+512", "1e-1");
    // The typed texts arrive as JSON numbers, "+512" as 512 and "1e-1" as 0.1, and the empty model
    // is left out instead of being sent as an empty string.
    auto p = transmitParams(a, "main", std::nullopt);
    EXPECT_EQ(p, nlohmann::json::parse(R"({"prompt":"  say \"hi\"\\\n ","vendor_id":"rookwell","conversation_id":"main",
        "provider":"openai","custom_endpoint":"https://api.deepseek.com","max_tokens":512,"temperature":0.1})"));
    // "5 12" and "hot" do not parse, so both members are dropped and the request still goes out.
    // The provider is missing because the vendor is not the router.
    a = buildTransmitArgs("x", ConsoleVendor::fake, RookwellProviderChoice::ollama, "m1", "5 12", "hot");
    p = transmitParams(a, "t2", std::nullopt);
    EXPECT_EQ(p, nlohmann::json::parse(R"({"prompt":"x","vendor_id":"fake","conversation_id":"t2","model":"m1"})"));
    // With only a prompt set, the vendor comes from the last argument, and falls back to deepseek
    // when that is absent too.
    TransmitArgs bare;
    bare.prompt = "y";
    EXPECT_EQ(transmitParams(bare, "t3", QStringLiteral("rookwell"))["vendor_id"], "rookwell");
    EXPECT_EQ(transmitParams(bare, "t3", std::nullopt)["vendor_id"], "deepseek");
}

TEST(ConversationText, SummaryAndMetaLines) {
    ConversationTurn t{"t1", "assistant", "hello", std::nullopt, "completed", 120, 45, "2025-03-01T10:20:30.123Z", {}, {}, {}};
    WireEntryPayload e{"t1", "velkor.llm.send", "deepseek", std::nullopt, "completed", 840, {}, {}, "2025-03-01T10:20:31Z"};
    // Status and tokens come from the turn, latency and vendor from the wire entry.
    EXPECT_EQ(summaryLine(t, &e), QStringLiteral("completed \u00B7 840ms \u00B7 120\u2192""45 tok \u00B7 deepseek"));
    EXPECT_EQ(headerTime(*t.createdTs), QStringLiteral("2025-03-01 10:20:30"));
    auto lines = metaLines(t, &e);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3], (MetaLine{"VENDOR", "deepseek"}));
    // A missing model keeps its line and shows a dash, so the lines after it keep their positions.
    EXPECT_EQ(lines[4], (MetaLine{"MODEL", QStringLiteral("\u2014")}));
    EXPECT_EQ(lines[5], (MetaLine{"LATENCY", "840ms"}));
    EXPECT_EQ(lines[7], (MetaLine{"TOKENS", QStringLiteral("120 in \u2192 45 out")}));

    // Without the output count the whole token part goes, although the input count of 120 is still
    // there.
    t.usageOut.reset();
    e.vendorId.reset();
    EXPECT_EQ(summaryLine(t, &e), QStringLiteral("completed \u00B7 840ms"));
    EXPECT_EQ(summaryLine(t, nullptr), QStringLiteral("completed"));
    t.createdTs.reset();
    EXPECT_EQ(metaLines(t, nullptr).size(), 2u);
    // The meta line shows the timestamp as received, unlike headerTime, which drops the T, the
    // fraction and the Z.
    t.createdTs = "2025-03-01T10:20:30Z";
    EXPECT_EQ(metaLines(t, nullptr).back(), (MetaLine{"TIMESTAMP", "2025-03-01T10:20:30Z"}));
    t.role = "user";
    EXPECT_EQ(summaryLine(t, &e), std::nullopt);
    t.role = "system";
    EXPECT_EQ(summaryLine(t, &e), std::nullopt);
}

TEST(ConversationText, ACutAnswerIsToldApart) {
    // The finish reason "length" overrides the status: the summary says the answer was cut where
    // it would otherwise say "complete".
    ConversationTurn t{"t1", "assistant", "half", std::nullopt, "complete", 3, 512, {}, {}, {}, std::string("length")};
    EXPECT_TRUE(isCutAtTokenLimit(t));
    EXPECT_EQ(summaryLine(t, nullptr), QStringLiteral("cut at token limit \u00B7 3\u2192""512 tok"));
    t.finishReason = "stop";
    EXPECT_FALSE(isCutAtTokenLimit(t));
    EXPECT_EQ(summaryLine(t, nullptr), QStringLiteral("complete \u00B7 3\u2192""512 tok"));
}

TEST(ConversationText, MatchedWireEntryIsTheFirstForAnAssistantTurn) {
    // Two entries share the id t1, and the earlier one in the list, "b", must win. Entry "x" comes
    // first of all but has another id.
    WireList log{{"x", "velkor.llm.send", {}, {}, "started", 0, {}, {}, "a"},
                 {"t1", "velkor.llm.send", {}, {}, "completed", 10, {}, {}, "b"},
                 {"t1", "velkor.llm.send", {}, {}, "started", 0, {}, {}, "c"}};
    ConversationTurn t{"t1", "assistant", "", {}, "completed", {}, {}, {}, {}, {}, {}};
    ASSERT_NE(matchedWireEntry(t, log), nullptr);
    EXPECT_EQ(matchedWireEntry(t, log)->ts, "b");
    t.role = "user";
    EXPECT_EQ(matchedWireEntry(t, log), nullptr);
}

TEST(WireRowText, FamiliesStatusesAndTokens) {
    struct F { const char* method; const char* chip; Tone tone; };
    // The near misses fix the rule: velkor.llmx.send shows that the text velkor.llm alone is not
    // enough, and term.exec.all that term.exec must match whole.
    for (const F& c : {F{"velkor.llm.send", "LLM", Tone::amber}, F{"velkor.connectors.test", "CONNECTOR", Tone::cyan},
                       F{"term.exec", "TERM", Tone::green}, F{"velkor.llmx.send", "RAW", Tone::idle},
                       F{"VELKOR.LLM.SEND", "RAW", Tone::idle}, F{"term.exec.all", "RAW", Tone::idle},
                       F{"term", "RAW", Tone::idle}}) {
        EXPECT_EQ(methodFamily(c.method).text, QString::fromLatin1(c.chip)) << c.method;
        EXPECT_EQ(methodFamily(c.method).tone, c.tone) << c.method;
    }
    // Statuses match by exact lower-case text, and an unknown or empty one is idle, not an error.
    for (auto [s, tone] : std::vector<std::pair<const char*, Tone>>{{"completed", Tone::green}, {"healthy", Tone::green},
             {"error", Tone::red}, {"unhealthy", Tone::red}, {"started", Tone::idle}, {"Completed", Tone::idle}, {"", Tone::idle}})
        EXPECT_EQ(statusTone(s), tone) << s;
    // The empty input count reads as 0 beside an output of 45; once the output is gone too, there
    // is no token text.
    WireEntryPayload e{{}, "m", {}, {}, "started", 0, {}, 45, "ts"};
    EXPECT_EQ(wireTokenText(e), QStringLiteral("0\u2192""45 tok"));
    e.usageOut.reset();
    EXPECT_EQ(wireTokenText(e), std::nullopt);
    EXPECT_EQ(wireDetailLines(e).size(), 1u);
}

TEST(MixerText, HealthAge) {
    const QDateTime probe = QDateTime::fromString("2026-01-01T00:00:00Z", Qt::ISODate);
    EXPECT_EQ(healthAgeText(std::nullopt, probe), "health: not probed");
    // Ages turn to whole minutes at 60 seconds and are cut, not rounded, so 119 seconds is 1m.
    // There is no hour unit, so 7200 seconds reads 120m, and a probe time ahead of the clock gives
    // a negative age.
    for (auto [secs, want] : std::vector<std::pair<int, const char*>>{
             {0, "health: 0s ago"}, {59, "health: 59s ago"}, {60, "health: 1m ago"}, {119, "health: 1m ago"},
             {7200, "health: 120m ago"}, {-5, "health: -5s ago"}})
        EXPECT_EQ(healthAgeText(probe, probe.addSecs(secs)), QString::fromLatin1(want)) << secs;
    // Milliseconds are cut too: 59.999 seconds must not round up to a minute.
    EXPECT_EQ(healthAgeText(probe, probe.addMSecs(59999)), "health: 59s ago");
}

TEST(MixerText, UsageLine) {
    MixerVendorModel v;
    EXPECT_EQ(usageLine(v), QStringLiteral("0 tok \u00B7 $0.0000"));
    v.today.usageIn = 1000;
    v.today.usageOut = 200;
    // Tokens were used but no price is set, so the cost is a dash rather than a misleading zero.
    // An output price alone is enough to bring the estimate back.
    EXPECT_EQ(usageLine(v), QStringLiteral("1200 tok \u00B7 \u2014"));
    v.costProfile.outputCostPerMtok = 0.5;
    v.today.estUsd = 0.0034;
    EXPECT_EQ(usageLine(v), QStringLiteral("1200 tok \u00B7 $0.0034"));
    // Adding the 200 output tokens would overflow 64 bits, so the sum has to stop at the maximum.
    v.today.usageIn = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(usageLine(v).startsWith(QString::number(std::numeric_limits<std::int64_t>::max())));
}

TEST(MixerText, HealthLookNeverCallsABrokenRouteHealthy) {
    auto h = [](bool reachable, bool auth, std::optional<std::string> source) {
        VendorHealthModel m;
        m.reachable = reachable;
        m.authenticated = auth;
        m.source = std::move(source);
        return m;
    };
    EXPECT_EQ(healthLook(nullptr).label, QStringLiteral("\u2014"));
    EXPECT_EQ(healthLook(nullptr).tone, Tone::idle);
    struct C { VendorHealthModel m; const char* label; Tone tone; };
    // An unreachable vendor is DOWN whatever its key or source, then a missing key gives NO KEY,
    // and only when both are fine does the source choose between ROUTED and KEYED.
    for (const C& c : {C{h(true, true, "routed"), "ROUTED", Tone::green}, C{h(false, true, "routed"), "DOWN", Tone::red},
                       C{h(true, false, "routed"), "NO KEY", Tone::amber}, C{h(false, false, {}), "DOWN", Tone::red},
                       C{h(true, true, {}), "KEYED", Tone::green}, C{h(true, false, {}), "NO KEY", Tone::amber}}) {
        EXPECT_EQ(healthLook(&c.m).label, QString::fromLatin1(c.label));
        EXPECT_EQ(healthLook(&c.m).tone, c.tone);
    }
}

TEST(MixerText, LevelsFlashesAndCounters) {
    // The lamp needs more than 0.01, so exactly 0.01 stays dark. Meter levels are clamped to 0
    // through 1, and an unknown id reads 0.
    LevelMap levels{{"a", 0.01}, {"b", 0.011}, {"c", 1.7}, {"d", -0.3}};
    EXPECT_FALSE(levelLampLive(levels, "a"));
    EXPECT_TRUE(levelLampLive(levels, "b"));
    EXPECT_EQ(meterLevel(levels, "c"), 1.0);
    EXPECT_EQ(meterLevel(levels, "d"), 0.0);
    EXPECT_EQ(meterLevel(levels, "zz"), 0.0);
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    TimeMap flashes{{"a", t0}};
    // A flash lasts 3000 ms with the end excluded, so it is still on at 2999.
    EXPECT_TRUE(isRejectionFlashing(flashes, "a", t0.addMSecs(2999)));
    EXPECT_FALSE(isRejectionFlashing(flashes, "a", t0.addMSecs(3000)));
    EXPECT_FALSE(isRejectionFlashing(flashes, "b", t0));
    EXPECT_EQ(runsLabel(1), "1 RUN");
    EXPECT_EQ(runsLabel(2), "2 RUNS");
    TrackModel t;
    EXPECT_EQ(chargeCounter(t), std::nullopt);
    t.grant = GrantModel{"g", 3, 1, "2030-01-01T00:00:00Z"};
    EXPECT_EQ(chargeCounter(t), QStringLiteral("1/3"));
    // Without a maximum there is nothing to count against, so the counter disappears even though
    // the grant remains.
    t.grant->chargeMax.reset();
    EXPECT_EQ(chargeCounter(t), std::nullopt);
}

TEST(MixerText, MixerSetCarriesOnlyTheChangedField) {
    EXPECT_EQ(mixerSetParams("v", true, std::nullopt), nlohmann::json::parse(R"({"vendor_id":"v","muted":true})"));
    EXPECT_EQ(mixerSetParams("v", std::nullopt, CapUpdate::set(5000)),
              nlohmann::json::parse(R"({"vendor_id":"v","max_tokens_day":5000})"));
    // Clearing the cap sends an explicit null, while an untouched cap is left out altogether; the
    // two must stay distinct.
    EXPECT_EQ(mixerSetParams("v", std::nullopt, CapUpdate::clear()),
              nlohmann::json::parse(R"({"vendor_id":"v","max_tokens_day":null})"));
}

// Where each character of the line after a message's first line lands on screen: with the message
// isolated, an override left open on the first line reorders nothing after it.
TEST(ConversationText, AnOverrideInOneMessageReordersNothingAfterIt) {
    // The three first lines hold an open override, a stray closing mark that could end the
    // isolation early, and an inner isolate that is never closed.
    const QString rlo = QString(QChar(0x202E)), pdi = QString(QChar(0x2069)), lri = QString(QChar(0x2066));
    for (const QString& first : {QString("safe ") + rlo + "evil", QString("x ") + pdi + rlo + "y", QString("a ") + lri + rlo}) {
        QString shown = isolatedText(first + "\nnext line");
        // A line separator breaks the line inside one bidirectional paragraph. A newline would end
        // the paragraph and any open override with it, so the check would prove nothing.
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout layout(shown, QFont(QStringLiteral("DejaVu Sans Mono"), 11));
        layout.beginLayout();
        // The width is far beyond these short texts, so lines break only at the separator.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(10000);
        layout.endLayout();
        const int start = static_cast<int>(shown.indexOf(QStringLiteral("next")));
        ASSERT_GT(start, 0);
        const QTextLine second = layout.lineForTextPosition(start);
        // Eight neighbouring pairs cover the nine characters of "next line"; each must start to
        // the right of the one before it.
        for (int i = start; i < start + 8; ++i) {
            EXPECT_LT(second.cursorToX(i), second.cursorToX(i + 1)) << first.toStdString() << " at " << i;
        }
    }
    // Each line gets its own opening and closing isolate mark, with the newline left outside them.
    EXPECT_EQ(isolatedText("a\nb"), QString(QChar(0x2068)) + "a" + pdi + "\n" + QChar(0x2068) + "b" + pdi);
}
