// The model keeps a bounded window of conversation rows per track and bounded per-turn indexes,
// however many turns pass; older rows come back from the core a page at a time.
#include "support/ui/core_state.hpp"
#include "support/ui/model_fixture.hpp"

#include <QSignalSpy>

namespace velkor::ui {
namespace {

using nlohmann::json;
using testing::ModelTest;

// Streamed turns and stored rows both take their ids and text from turnId and answer, so a row can
// be checked by its number alone, whichever way it reached the model.
class ConversationWindow : public ModelTest {
protected:
    static std::string turnId(int i) { return "turn-" + std::to_string(i); }
    static std::string answer(int i) { return "answer " + std::to_string(i) + std::string(400, 'x'); }

    // One whole turn as the core streams it: started, two pieces, completed with its content.
    void streamTurn(int i, const std::string& track, std::int64_t& seq, bool triggered = false) {
        // seq is the caller's counter and goes up by two per turn, for the start and the
        // completion; the trigger and the text pieces carry no event_seq. Pass the same variable
        // for all tracks so the numbers keep rising.
        const std::string id = turnId(i);
        if (triggered) feedJson({{"kind", "TriggerFired"}, {"turn_id", id}, {"track_id", track}});
        feedJson({{"kind", "TurnStarted"}, {"event_seq", ++seq}, {"turn_id", id}, {"conversation_id", track},
                  {"vendor_id", "openai"}});
        feedJson({{"kind", "TextDelta"}, {"turn_id", id}, {"offset", 0}, {"text", "answer "}});
        // Offset 7 is the length of "answer ", the first piece, so the second continues where it
        // ended: turn 12 sends "answer " and then "12xxx...", which join to answer(12).
        feedJson({{"kind", "TextDelta"}, {"turn_id", id}, {"offset", 7}, {"text", answer(i).substr(7)}});
        feedJson({{"kind", "TurnCompleted"}, {"event_seq", ++seq}, {"turn_id", id}, {"content", answer(i)},
                  {"usage_in", 1}, {"usage_out", 2}});
    }

    // The rows the core stores for a track: user prompt and answer per turn, oldest first.
    static json storedRows(int count) {
        json rows = json::array();
        for (int i = 0; i < count; ++i) {
            // One row per turn, so a row's index equals its turn number; the first and last rows
            // expected in the paging tests are computed from that.
            rows.push_back({{"turn_id", turnId(i)}, {"role", "assistant"}, {"content", answer(i)},
                            {"reasoning", nullptr}, {"status", "completed"}, {"usage_in", 1}, {"usage_out", 2},
                            {"created_ts", "2026-01-01T00:00:00Z"}, {"origin", nullptr}});
        }
        return rows;
    }
    void replyWithRows(int count) {
        bridge->repliesFor["velkor.conversation.get"].push_back(
            json({{"jsonrpc", "2.0"}, {"result", storedRows(count)}, {"id", "1"}}).dump());
    }

    // The rows of one older page, delivered on the model's thread.
    std::optional<TurnList> olderPage(const QString& track, const ConversationTurn& before, std::size_t count) {
        std::optional<TurnList> page;
        // A failed read delivers no page, so the page itself can't tell that the callback has run;
        // this flag can.
        bool done = false;
        core->fetchOlderRows(track, before, count, [&](std::optional<TurnList> rows) {
            page = std::move(rows);
            done = true;
        });
        until([&] { return done; });
        return page;
    }
};

TEST_F(ConversationWindow, TenThousandTurnsKeepEveryMapAndTheRowsBounded) {
    constexpr int kTurns = 10000;
    const std::size_t window = VelkorCore::kConversationWindow;
    std::int64_t seq = 0;
    // Even turns go to main and odd ones to side, 5000 each, and every fifth turn is preceded by a
    // trigger, 2000 in all.
    for (int i = 0; i < kTurns; ++i) streamTurn(i, i % 2 == 0 ? "main" : "side", seq, i % 5 == 0);

    for (const char* track : {"main", "side"}) {
        const auto& rows = core->conversationsByTrack().value(track);
        ASSERT_EQ(rows.size(), window) << track;
        EXPECT_TRUE(core->hasOlderRows(track)) << track;
        // The newest rows, in order, each with its own answer.
        const int first = kTurns - 2 * static_cast<int>(window) + (std::string(track) == "main" ? 0 : 1);
        // Since the tracks alternate, neighbouring rows of one track are two turns apart. Were the
        // window 200, main would start at 10000 - 400 = 9600 and end at 9998, side at 9601 and
        // 9999.
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const int i = first + 2 * static_cast<int>(k);
            EXPECT_EQ(rows[k].turnId, turnId(i)) << track << " row " << k;
            EXPECT_EQ(rows[k].content, answer(i)) << track << " row " << k;
            EXPECT_EQ(rows[k].status, "complete");
        }
    }
    // The focus was not moved, so the focused list is main's and has to match its per-track copy.
    EXPECT_EQ(core->conversationTurns(), core->conversationsByTrack().value("main"));

    // Per-turn entries: at most the turns still shown plus a bounded memory of the rest.
    const std::size_t bound = VelkorCore::kTurnIndexCapacity;
    EXPECT_LE(core->turnVendor().size(), bound);
    EXPECT_LE(core->turnTrack().size(), bound);
    EXPECT_LE(core->streamingStartedAt().size(), bound);
    EXPECT_LE(static_cast<std::size_t>(core->triggerFiredTurnIds().size()), bound);
    // What the newest turns need is still there.
    const QString newest = QString::fromStdString(turnId(kTurns - 1));
    EXPECT_EQ(core->turnVendor().value(newest), "openai");
    EXPECT_EQ(core->turnTrack().value(newest), "side");
    // Turn 9995 is the last multiple of five below 10000, hence the newest one with a trigger.
    EXPECT_TRUE(core->triggerFiredTurnIds().contains(QString::fromStdString(turnId(kTurns - 5))));
    EXPECT_LE(core->events().size(), VelkorCore::kEventLogCapacity);
    EXPECT_TRUE(core->streamingTurnByTrack().isEmpty());
}

TEST_F(ConversationWindow, EventLogDoesNotKeepAnotherCopyOfTheAnswers) {
    std::int64_t seq = 0;
    streamTurn(1, "main", seq);
    ASSERT_EQ(core->conversationTurns().size(), 1u);
    EXPECT_EQ(core->conversationTurns()[0].content, answer(1));
    // An untriggered turn makes four events: the start, two pieces of text and the completion.
    ASSERT_EQ(core->events().size(), 4u);
    for (const auto& e : core->events()) {
        EXPECT_FALSE(e.text) << e.kind;
        EXPECT_FALSE(e.content) << e.kind;
        EXPECT_EQ(e.turnId, turnId(1)) << e.kind;
    }
    EXPECT_EQ(core->events().back().kind, "TurnCompleted");
    EXPECT_EQ(core->events().back().usageOut, 2);
}

TEST_F(ConversationWindow, WholeListsWrittenOrFetchedKeepTheNewestRows) {
    const std::size_t window = VelkorCore::kConversationWindow;
    // A list written whole is kept as written until the next row arrives for its track.
    auto rows = decodeConversationTurns(storedRows(static_cast<int>(window) + 40));
    ASSERT_TRUE(rows);
    TurnsByTrack byTrack;
    byTrack.insert("main", *rows);
    // The per-track lists and the focused list have separate setters, so both are written here to
    // begin equal.
    velkor::ui::testing::stateOf(core).setConversationsByTrack(byTrack);
    velkor::ui::testing::stateOf(core).setConversationTurns(*rows);
    EXPECT_EQ(core->conversationTurns().size(), window + 40);
    feed(R"({"kind":"TurnStarted","turn_id":"next","conversation_id":"main","vendor_id":"v"})");
    feed(R"({"kind":"TurnCompleted","event_seq":1,"turn_id":"next","content":"n"})");
    for (const TurnList& list : {core->conversationsByTrack().value("main"), core->conversationTurns()}) {
        ASSERT_EQ(list.size(), window);
        // The list held turns 0 to window + 39; "next" makes window + 41 rows, so the oldest 41 (0
        // to 40) are dropped and turn 41 leads.
        EXPECT_EQ(list.front().turnId, turnId(41));
        EXPECT_EQ(list.back().turnId, "next");
    }
    EXPECT_TRUE(core->hasOlderRows("main"));

    replyWithRows(static_cast<int>(window) * 2);
    // Focusing reads the track's conversation, which takes the queued reply; with twice the window
    // stored, the first half is cut and the row numbered window comes first.
    core->focusTrack("other");
    idle();
    ASSERT_EQ(core->conversationTurns().size(), window);
    EXPECT_EQ(core->conversationTurns().front().turnId, turnId(static_cast<int>(window)));
    EXPECT_TRUE(core->hasOlderRows("other"));

    // Three rows fit the window, so nothing is cut and no older rows are announced.
    replyWithRows(3);
    core->fetchConversation("small");
    idle();
    EXPECT_EQ(core->conversationsByTrack().value("small").size(), 3u);
    EXPECT_FALSE(core->hasOlderRows("small"));
}

TEST_F(ConversationWindow, OlderPagesComeBackInOrder) {
    const int stored = static_cast<int>(VelkorCore::kConversationWindow) + 150;
    std::int64_t seq = 0;
    for (int i = 0; i < stored; ++i) streamTurn(i, "main", seq);
    const auto oldest = core->conversationsByTrack().value("main").front();
    ASSERT_EQ(oldest.turnId, turnId(150));

    replyWithRows(stored);
    auto page = olderPage("main", oldest, 100);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 100u);
    // The page holds the 100 rows right before turn 150, oldest first, so it runs from 50 to 149.
    for (int k = 0; k < 100; ++k) EXPECT_EQ((*page)[k].turnId, turnId(50 + k));
    // The whole track is read (beside the reads of each turn's own rows as it started).
    std::vector<json> wholeReads;
    for (std::size_t i = 0; i < sentCount(); ++i)
        if (sentMethod(i) == "velkor.conversation.get" && !sentParams(i).contains("turn_id"))
            wholeReads.push_back(sentParams(i));
    // The request names only the track, without a limit or a position, so the page is cut from the
    // full reply on the model's side. Check this before the second page, which would add another
    // read.
    EXPECT_EQ(wholeReads, std::vector<json>{json({{"conversation_id", "main"}})});

    // The next page stops at the first stored row.
    replyWithRows(stored);
    auto rest = olderPage("main", page->front(), 100);
    ASSERT_TRUE(rest);
    // Before turn 50 only 0 to 49 are left, so the page is shorter than the 100 asked for and
    // still counts as a success.
    ASSERT_EQ(rest->size(), 50u);
    EXPECT_EQ(rest->front().turnId, turnId(0));
    EXPECT_EQ(rest->back().turnId, turnId(49));
    // The window itself is as it was.
    EXPECT_EQ(core->conversationsByTrack().value("main").size(), VelkorCore::kConversationWindow);
    // Older rows go to the caller alone; adding them to the stored list would break the window's
    // limit.
    EXPECT_EQ(core->conversationsByTrack().value("main").front().turnId, turnId(150));
}

TEST_F(ConversationWindow, OlderPageFailuresAreReported) {
    ConversationTurn unknown;
    unknown.turnId = "never-stored";
    struct Case {
        const char* name;
        std::string reply;
    };
    // Each reply fails at another stage: five readable rows without the one asked for, an error
    // instead of a result, and a row whose turn_id is a number where text is expected.
    const Case cases[] = {
        {"row not stored", json({{"jsonrpc", "2.0"}, {"result", storedRows(5)}, {"id", "1"}}).dump()},
        {"error reply", R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"disk"},"id":"1"})"},
        {"unreadable rows", R"({"jsonrpc":"2.0","result":[{"turn_id":7}],"id":"1"})"},
    };
    for (const auto& c : cases) {
        QSignalSpy failed(core.get(), &VelkorCore::operationFailed);
        bridge->repliesFor["velkor.conversation.get"].push_back(c.reply);
        // No value, as opposed to an empty page, is what tells the caller that the read failed.
        EXPECT_FALSE(olderPage("main", unknown, 10)) << c.name;
        ASSERT_EQ(failed.count(), 1) << c.name;
        EXPECT_EQ(failed[0][0].toString(), "velkor.conversation.get") << c.name;
        EXPECT_FALSE(failed[0][1].toString().isEmpty()) << c.name;
    }
}

}  // namespace
}  // namespace velkor::ui
