// The conversation store on its own (window per track, per-turn indexes, the rows' stamps, the wire
// entries by turn) and its wire index as the model keeps it over a full ring.
#include "support/ui/core_state.hpp"
#include "ui/model/conversation_store.hpp"
#include "support/ui/model_fixture.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velkor::ui {
namespace {

using testing::ModelTest;

ConversationTurn row(int i, const char* role = "assistant", const char* status = "complete") {
    ConversationTurn t;
    t.turnId = (std::string(role) == "user" ? "user-turn-" : "turn-") + std::to_string(i);
    t.role = role;
    t.content = "row " + std::to_string(i);
    t.status = status;
    // One second apart; every seventh row has a stamp that does not read.
    t.createdTs = i % 7 == 3 ? std::string("not a time")
                             : QDateTime::fromSecsSinceEpoch(1'800'000'000 + i, Qt::UTC).toString(Qt::ISODate).toStdString();
    return t;
}

// Each row's stamp is the one its own text reads as.
void expectStampsOfRows(const ConversationStore& store, const QString& track) {
    const TurnList& rows = store.byTrack().value(track);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto read = readTimestamp(*rows[i].createdTs);
        const std::optional<qint64> want = read ? std::optional<qint64>(read->toMSecsSinceEpoch()) : std::nullopt;
        ASSERT_EQ(store.createdMs(track, i), want) << track.toStdString() << " row " << i << " " << rows[i].turnId;
    }
}

TEST(ConversationStore, EachTrackKeepsItsNewestWindowWithEveryStampInStep) {
    const std::size_t window = ConversationStore::kWindow;
    ConversationStore store({});
    QList<QString> dropped;
    // "a" overflows through appends and upserts (a replayed ending among them), "b" through one
    // stored list, "c" stays small.
    for (int i = 0; i < int(window) + 40; ++i) {
        store.append("a", row(i, "user"), dropped);
        store.upsert("a", row(i), dropped);
        if (i % 10 == 0) store.upsert("a", row(i), dropped);
    }
    TurnList stored;
    for (int i = 0; i < int(window) + 5; ++i) stored.push_back(row(1000 + i));
    store.keepStored("b", stored, dropped);
    store.upsert("c", row(5000), dropped);

    const TurnList& a = store.byTrack().value("a");
    ASSERT_EQ(a.size(), window);
    EXPECT_EQ(a.back().turnId, "turn-339");
    EXPECT_EQ(a.front().turnId, "user-turn-190");
    ASSERT_EQ(store.byTrack().value("b").size(), window);
    EXPECT_EQ(store.byTrack().value("b").front().turnId, "turn-1005");
    EXPECT_TRUE(store.hasOlderRows("a"));
    EXPECT_TRUE(store.hasOlderRows("b"));
    EXPECT_FALSE(store.hasOlderRows("c"));
    for (const char* track : {"a", "b", "c"}) expectStampsOfRows(store, track);
    // The answers dropped (the operator's rows are not turns of their own): 190 from "a", 5 from "b".
    EXPECT_EQ(dropped.size(), 190 + 5);
    EXPECT_EQ(dropped.front(), "turn-0");
    EXPECT_FALSE(dropped.contains("user-turn-0"));

    // A replayed ending keeps the time the row was made, and so its stamp.
    ConversationTurn replay = row(339);
    replay.createdTs = "2030-01-01T00:00:00Z";
    replay.content = "settled";
    store.upsert("a", replay, dropped);
    EXPECT_EQ(store.byTrack().value("a").back().content, "settled");
    expectStampsOfRows(store, "a");

    // A stored list read again replaces the window: no older rows when it fits.
    store.keepStored("a", {row(1), row(2)}, dropped);
    EXPECT_FALSE(store.hasOlderRows("a"));
    expectStampsOfRows(store, "a");
}

TEST(ConversationStore, PerTurnIndexesForgetWhatLeavesTheWindowUnlessLive) {
    QSet<QString> live{"turn-1"};
    ConversationStore store([&](const QString& id) { return live.contains(id); });
    QList<QString> dropped;
    for (int i = 0; i < int(ConversationStore::kWindow) + 3; ++i) {
        const QString id = QString::fromStdString(row(i).turnId);
        store.indexTurn(id);
        store.turnVendor().insert(id, "openai");
        store.turnTrack().insert(id, "main");
        store.streamingStartedAt().insert(id, QDateTime::currentDateTimeUtc());
        store.upsert("main", row(i), dropped);
    }
    ASSERT_EQ(dropped, (QList<QString>{"turn-0", "turn-1", "turn-2"}));
    EXPECT_EQ(store.forget(dropped, false), (QList<QString>{"turn-0", "turn-2"}));
    for (const auto* map : {&store.turnVendor(), &store.turnTrack()}) {
        EXPECT_FALSE(map->contains("turn-0"));
        EXPECT_TRUE(map->contains("turn-1"));  // still live
        EXPECT_TRUE(map->contains("turn-3"));  // still shown
        EXPECT_EQ(map->size(), qsizetype(ConversationStore::kWindow) + 1);
    }
    EXPECT_EQ(store.streamingStartedAt().size(), qsizetype(ConversationStore::kWindow) + 1);

    // Far more turns than the capacity: the indexes stay bounded, and keep the turns a window shows.
    for (int i = 0; i < 5000; ++i) {
        const QString id = QStringLiteral("side-%1").arg(i);
        store.turnTrack().insert(id, "side");
        store.indexTurn(id);
    }
    EXPECT_LE(store.indexedTurns(), 2 * ConversationStore::kTurnIndexCapacity);
    EXPECT_LE(store.turnTrack().size(), qsizetype(2 * ConversationStore::kTurnIndexCapacity));
    EXPECT_TRUE(store.turnTrack().contains("turn-1"));
    EXPECT_TRUE(store.turnTrack().contains("turn-3"));
    EXPECT_TRUE(store.turnTrack().contains("side-4999"));
}

WireEntryPayload wire(const char* turn, std::int64_t ms) {
    WireEntryPayload e;
    if (turn) e.turnId = turn;
    e.method = "velkor.llm.send";
    e.status = "completed";
    e.ms = ms;
    e.ts = std::to_string(ms);
    return e;
}

// Each case: the entries that come in (newest last), and the oldest that go (the ring's order);
// then each turn's newest entry, by its ms (0: none).
TEST(ConversationStore, WireIndexNamesEachTurnsNewestEntryInTheLog) {
    struct Case {
        const char* what;
        std::vector<WireEntryPayload> in;
        int oldestGone;
        std::vector<std::pair<const char*, std::int64_t>> want;
    };
    const std::vector<Case> cases{
        {"the newer entry of a turn wins", {wire("t", 1), wire("u", 2), wire("t", 3)}, 0, {{"t", 3}, {"u", 2}}},
        {"an older entry going keeps the newer", {wire("t", 1), wire("u", 2), wire("t", 3)}, 1, {{"t", 3}, {"u", 2}}},
        {"a turn's last entry going removes it", {wire("t", 1), wire("u", 2), wire("t", 3)}, 2, {{"t", 3}, {"u", 0}}},
        {"entries without a turn are not indexed", {wire(nullptr, 1), wire("t", 2)}, 1, {{"t", 2}}},
        {"two equal entries count twice", {wire("t", 1), wire("t", 1)}, 1, {{"t", 1}}},
    };
    for (const auto& c : cases) {
        WireIndex index;
        for (const auto& e : c.in) index.added(e);
        for (int i = 0; i < c.oldestGone; ++i) index.dropped(c.in[std::size_t(i)]);
        for (const auto& [turn, ms] : c.want) {
            const auto* got = index.latest(turn);
            EXPECT_EQ(got ? got->ms : 0, ms) << c.what << ": " << turn;
        }
        // Built from the log that is left (newest first), it says the same.
        WireList left(c.in.rbegin(), c.in.rend() - c.oldestGone);
        const WireIndex rebuilt(left);
        EXPECT_EQ(rebuilt.size(), index.size()) << c.what;
        for (const auto& [turn, ms] : c.want) {
            const auto* got = rebuilt.latest(turn);
            EXPECT_EQ(got ? got->ms : 0, ms) << c.what << " (rebuilt): " << turn;
        }
    }
}

class ModelWireIndex : public ModelTest {};

// Through the reducer, past the ring's capacity: every turn's entry is the one a scan of the log
// finds first, and turns whose entries all left the ring are gone from the index.
TEST_F(ModelWireIndex, FollowsTheRingAsRowsComeAndGo) {
    const int turns = 700;
    const int entries = int(VelkorCore::kWireLogCapacity) + 1500;
    for (int i = 0; i < entries; ++i) {
        // Turns of one entry that all leave the ring, then turns with entries all along it, then
        // turns of one entry that stay.
        const std::string turn = i < 500 ? "early-" + std::to_string(i)
                                         : "turn-" + std::to_string(i < entries - 400 ? i % turns : turns + i);
        feedJson({{"kind", "WireAppended"},
                  {"event_seq", i + 1},
                  {"entry", {{"turn_id", turn}, {"method", "velkor.llm.send"}, {"status", "completed"},
                             {"ms", i}, {"ts", std::to_string(i)}}}});
    }
    const WireList& log = core->wireLog();
    ASSERT_EQ(log.size(), VelkorCore::kWireLogCapacity);
    std::map<std::string, std::int64_t> firstInLog;
    for (const auto& e : log) firstInLog.try_emplace(*e.turnId, e.ms);
    const WireIndex& index = core->wireModel()->turnIndex();
    EXPECT_EQ(index.size(), firstInLog.size());
    for (const auto& [turn, ms] : firstInLog) {
        const auto* got = index.latest(turn);
        ASSERT_NE(got, nullptr) << turn;
        EXPECT_EQ(got->ms, ms) << turn;
    }
    EXPECT_EQ(index.latest("early-0"), nullptr);
    EXPECT_EQ(index.latest("early-499"), nullptr);
    // A whole new log (the snapshot's) is indexed anew.
    velkor::ui::testing::stateOf(core).setWireLog({wire("x", 7)});
    EXPECT_EQ(core->wireModel()->turnIndex().size(), 1u);
    EXPECT_EQ(core->wireModel()->turnIndex().latest("turn-1"), nullptr);
}

}  // namespace
}  // namespace velkor::ui
