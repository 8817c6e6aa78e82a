/*
 * Tests the board's document functions on plain values, then the board pane over a real model with
 * a fake bridge. The pane tests put a stored document into the model state, show the view, work it
 * by keys, clicks or direct calls, and read back the update requests the bridge recorded. Autosave
 * runs on real time, so a test waits until it is no longer pending and lets the sends finish
 * before it counts requests. Setting the stored document again in mid-test plays the part of a
 * save's echo or of a change from elsewhere.
 */
#include "support/ui/core_state.hpp"
#include "ui/panes/admin/atlas_view.hpp"

#include "admin_fixture.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

namespace velkor::ui::testing {
namespace {

using namespace velkor::ui::admin;
using nlohmann::json;

// C1 carries a bind and a live block, C2 has neither, and S2 has no note and no cards, so one text
// covers present, absent and empty parts.
const char* kDoc = R"({"title":"Core map","subtitle":"services","sections":[
  {"id":"S1","name":"daemon","note":"the core","cards":[
    {"id":"C1","name":"rpc","tone":"Green","status":"stable","purpose":"JSON-RPC surface","loc":"src/rpc",
     "bind":{"connector_id":"gh","repo":"velkor/core"},
     "live":{"status":"completed","conclusion":"success","checked_at":"2026-12-17T10:00:00Z"}},
    {"id":"C2","name":"vault","tags":["keys"]}]},
  {"id":"S2","name":"ui","cards":[]}]})";

TEST(AtlasDocument, DecodeEncodeRoundTripAndRejects) {
    auto doc = AtlasDoc::decode(kDoc);
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->sections.size(), 2u);
    EXPECT_EQ(doc->sections[0].cards[0].bind->connectorId, "gh");
    EXPECT_EQ(doc->sections[0].cards[0].live->chipLabel(), "success");
    // Compares decoded values, so key order and spacing in the encoded text do not matter.
    EXPECT_EQ(AtlasDoc::decode(doc->encodeToJson()), doc);
    auto encoded = json::parse(doc->encodeToJson());
    EXPECT_EQ(encoded["sections"][0]["cards"][0]["bind"], (json{{"connector_id", "gh"}, {"repo", "velkor/core"}}));
    // An absent optional field must stay out of the JSON, not come back as null or an empty
    // string.
    EXPECT_FALSE(encoded["sections"][1].contains("note"));
    // The sections must be present and an array, an id must be a string, and a title, if given,
    // must be one too. A missing title is fine: later tests load a board with sections alone.
    for (const char* bad : {"", "[]", "{}", R"({"sections":{}})", R"({"sections":[{"id":1,"name":"x","cards":[]}]})",
                            R"({"title":5,"sections":[]})", "{not json"})
        EXPECT_FALSE(AtlasDoc::decode(bad).has_value()) << bad;
}

TEST(AtlasDocument, TonesAndLiveChips) {
    AtlasCard card;
    // Tone names match in any of these letter cases; an unknown, empty or absent name falls back
    // to idle.
    for (auto [tone, want] : {std::pair{"Green", Tone::green}, {"blue", Tone::idle}, {"GHOST", Tone::ghost}, {"", Tone::idle}}) {
        card.tone = tone;
        EXPECT_EQ(rackTone(card), want) << tone;
    }
    card.tone.reset();
    EXPECT_EQ(rackTone(card), Tone::idle);
    // Until the status is completed the chip shows the status itself, then the conclusion.
    // "Cancelled" keeps its capital in the label and is still red, so only the tone lookup ignores
    // case. A completed run with a neutral conclusion is cyan, not idle.
    struct Case {
        OptText status, conclusion;
        std::string label;
        Tone tone;
    } cases[] = {
        {"queued", std::nullopt, "queued", Tone::cyan},   {"in_progress", std::nullopt, "in_progress", Tone::cyan},
        {"no_runs", std::nullopt, "no_runs", Tone::idle}, {std::nullopt, std::nullopt, "unknown", Tone::idle},
        {"completed", "success", "success", Tone::green}, {"completed", "timed_out", "timed_out", Tone::red},
        {"completed", "Cancelled", "Cancelled", Tone::red}, {"completed", "neutral", "neutral", Tone::cyan},
    };
    for (auto& c : cases) {
        AtlasLive live{c.status, c.conclusion, std::nullopt, std::nullopt};
        EXPECT_EQ(live.chipLabel(), c.label);
        EXPECT_EQ(chipTone(live), c.tone) << c.label;
    }
}

TEST(AtlasDocument, LivePollSummaries) {
    // The summary counts outcomes that are exactly "ok" over the length of the list: ok, ok, error
    // gives 2/3, while "OK" and a missing outcome count as not updated, giving 0/2. An empty list
    // means no bound cards, but a missing list, or one entry that is not an object, fails the
    // whole reply.
    struct Case {
        std::optional<QString> reply;
        QString summary;
    } cases[] = {
        {std::nullopt, "LIVE POLL FAILED"},
        {R"({"result":{"results":[]}})", "NO BOUND CARDS"},
        {R"({"result":{"results":[{"outcome":"ok"},{"outcome":"ok"},{"outcome":"error"}]}})", "2/3 CARDS UPDATED"},
        {R"({"result":{"results":[{"outcome":"OK"},{}]}})", "0/2 CARDS UPDATED"},
        {R"({"result":{"results":[{"outcome":"ok"},3]}})", "LIVE POLL FAILED"},
        {R"({"error":{"code":-32603,"message":"x"}})", "LIVE POLL FAILED"},
        {R"({"result":{}})", "LIVE POLL FAILED"},
        {"nope", "LIVE POLL FAILED"},
    };
    for (auto& c : cases) EXPECT_EQ(livePollSummary(c.reply), c.summary) << c.reply.value_or("<none>").toStdString();
}

TEST(AtlasDocument, BindEdits) {
    using B = std::optional<AtlasBind>;
    // The two fields are not alike. Emptying the connector id drops the whole bind, repo included,
    // while emptying the repo keeps the bind with an empty repo. On a card without a bind, an
    // empty repo creates nothing, but "o/r" creates a bind whose connector id is still empty.
    struct Case {
        B before;
        BindField field;
        std::string text;
        B after;
    } cases[] = {
        {std::nullopt, BindField::connectorId, "gh", AtlasBind{"gh", ""}},
        {AtlasBind{"gh", "o/r"}, BindField::connectorId, "gl", AtlasBind{"gl", "o/r"}},
        {AtlasBind{"gh", "o/r"}, BindField::connectorId, "", std::nullopt},
        {AtlasBind{"gh", "o/r"}, BindField::repo, "", AtlasBind{"gh", ""}},
        {std::nullopt, BindField::repo, "", std::nullopt},
        {std::nullopt, BindField::repo, "o/r", AtlasBind{"", "o/r"}},
        {AtlasBind{"gh", "o/r"}, BindField::repo, "x/y", AtlasBind{"gh", "x/y"}},
    };
    for (auto& c : cases) {
        AtlasCard card;
        card.bind = c.before;
        applyBindEdit(card, c.field, c.text);
        EXPECT_EQ(card.bind, c.after) << c.text;
    }
    // Keys come out sorted with two spaces of indent, and a bare number passes through. The raw
    // editor's text is checked against this same form further down.
    EXPECT_EQ(prettyJson(R"({"b":1,"a":[2]})"), "{\n  \"a\": [\n    2\n  ],\n  \"b\": 1\n}");
    EXPECT_EQ(prettyJson("7"), "7");
}

class AtlasTest : public AdminTest {
protected:
    std::unique_ptr<AtlasView> shown(const char* doc, bool edit) {
        // The document and the edit mode are in place before the view exists. Tests hold the
        // returned view as a local, so it is destroyed before the fixture's core that it points
        // to.
        velkor::ui::testing::stateOf(core).setAtlasJson(QString::fromUtf8(doc));
        core->setAtlasEditMode(edit);
        auto view = std::make_unique<AtlasView>(core.get());
        view->resize(900, 700);
        view->show();
        QApplication::processEvents();
        return view;
    }
    // Reads the whole record anew on each call, so counts add up over a test: the second save is
    // entry 1, not entry 0.
    std::vector<json> updates() {
        std::vector<json> out;
        for (auto& r : requestsFor("velkor.atlas.update")) out.push_back(r["params"]);
        return out;
    }
    void waitForAutosave(AtlasView& view) {
        // The ten seconds are only a ceiling; the wait ends as soon as nothing is pending. That
        // means the save was started, not answered, so idle() must follow before requests or
        // replies are checked.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view.autosavePending(); }, 10000));
        idle();
    }
};

TEST_F(AtlasTest, FiveKeystrokesGiveOneUpdateWithTheWholeDocument) {
    auto view = shown(kDoc, true);
    ASSERT_NE(view->titleField(), nullptr);
    view->titleField()->clear();
    QTest::keyClicks(view->titleField(), "Atlas");
    // Nothing may go out while typing goes on; the five keys must end up in one request.
    EXPECT_TRUE(updates().empty());
    EXPECT_TRUE(view->autosavePending());
    waitForAutosave(*view);
    auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["title"], "Atlas");
    EXPECT_EQ(sent[0]["sections"].size(), 2u);
    // These tags belong to a card the test never touched, which shows that the update carries the
    // full document and not just the changed field.
    EXPECT_EQ(sent[0]["sections"][0]["cards"][1]["tags"], json::array({"keys"}));
    saveShot(view.get(), "atlas_board_edit");
}

TEST_F(AtlasTest, EmptiedTitleIsStoredEmptyNotAbsent) {
    auto view = shown(kDoc, true);
    view->titleField()->selectAll();
    QTest::keyClick(view->titleField(), Qt::Key_Backspace);
    waitForAutosave(*view);
    ASSERT_EQ(updates().size(), 1u);
    // An emptied title stays in the document as "", unlike a card's purpose, which goes absent
    // when emptied.
    EXPECT_EQ(updates()[0]["title"], "");
}

TEST_F(AtlasTest, SectionsAddMoveDelete) {
    auto view = shown(R"({"sections":[]})", true);
    EXPECT_NE(view->emptyBoard(), nullptr);
    ASSERT_NE(view->addSectionButton(), nullptr);
    view->addSection();
    view->addSection();
    ASSERT_EQ(view->doc().sections.size(), 2u);
    EXPECT_EQ(view->doc().sections[0].name, "NEW SECTION");
    // Moving and deleting find a section by its id, so two sections with the same default name
    // still need different ids.
    EXPECT_NE(view->doc().sections[0].id, view->doc().sections[1].id);
    const auto first = view->doc().sections[0].id;
    const auto last = view->doc().sections[1].id;
    waitForAutosave(*view);
    ASSERT_EQ(updates().size(), 1u);
    // Three moves that change nothing: the first section up, the last one down, and an unknown id.
    // None may start an autosave.
    view->moveSection(first, -1);
    view->moveSection(last, +1);
    view->moveSection("missing", +1);
    EXPECT_FALSE(view->autosavePending());
    // The order goes from first, last to last, first. Deleting first then leaves last at index 0,
    // and the move and the delete share one save, the second of the test.
    view->moveSection(first, +1);
    EXPECT_EQ(view->doc().sections[1].id, first);
    view->deleteSection(first);
    ASSERT_EQ(view->doc().sections.size(), 1u);
    waitForAutosave(*view);
    ASSERT_EQ(updates().size(), 2u);
    EXPECT_EQ(updates()[1]["sections"][0]["id"], last);
}

TEST_F(AtlasTest, CardEditsWriteThroughAndOptionalFieldsEmptyToAbsent) {
    auto view = shown(kDoc, true);
    auto blocks = view->sections();
    ASSERT_EQ(blocks.size(), 2u);
    auto* card = blocks[0]->cards()[0];
    QLineEdit* purpose = card->field("PURPOSE");
    ASSERT_NE(purpose, nullptr);
    purpose->selectAll();
    QTest::keyClick(purpose, Qt::Key_Backspace);
    // Typed at the end of "gh", giving "ghx". The card pointer was taken before the first edit, so
    // typing must not rebuild the card widgets; the block pointers used below rely on the same.
    QTest::keyClicks(card->field("connectorId"), "x");
    EXPECT_FALSE(view->doc().sections[0].cards[0].purpose.has_value());
    EXPECT_EQ(view->doc().sections[0].cards[0].bind->connectorId, "ghx");
    blocks[1]->addCardButton()->click();
    QApplication::processEvents();
    waitForAutosave(*view);
    auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0]["sections"][0]["cards"][0].contains("purpose"));
    EXPECT_EQ(sent[0]["sections"][1]["cards"][0]["name"], "NEW CARD");
    // A new card gets its tone written out, although an absent tone would also show as idle.
    EXPECT_EQ(sent[0]["sections"][1]["cards"][0]["tone"], "idle");
}

TEST_F(AtlasTest, ViewFaceShowsCardsAndLiveChips) {
    auto view = shown(kDoc, false);
    // Capitals are for display only: the stored title is "Core map", and the live chip below
    // likewise shows "success" as SUCCESS.
    EXPECT_EQ(view->titleLabel()->text(), "CORE MAP");
    auto blocks = view->sections();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->countLabel()->text(), "2");
    EXPECT_NE(blocks[1]->emptyLabel(), nullptr);
    auto* rpc = blocks[0]->cards()[0];
    EXPECT_EQ(rpc->led()->tone(), Tone::green);
    EXPECT_EQ(rpc->statusChip()->tone(), Tone::green);
    EXPECT_EQ(rpc->liveChip()->text(), "SUCCESS");
    EXPECT_EQ(rpc->liveChip()->toolTip(), "Checked 2026-12-17T10:00:00Z");
    auto* vault = blocks[0]->cards()[1];
    // C2 has no status, live block or purpose, so these widgets are not made at all and their
    // accessors return null.
    EXPECT_EQ(vault->statusChip(), nullptr);
    EXPECT_EQ(vault->liveChip(), nullptr);
    EXPECT_EQ(vault->purposeLabel(), nullptr);
    saveShot(view.get(), "atlas_board");
}

// A stored board the pane cannot read stays as it is: no empty stand-in, no autosave.
TEST_F(AtlasTest, UndecodableStoredBoardIsNeverOverwritten) {
    auto view = shown(R"({"title":"x","sections":"broken"})", true);
    EXPECT_TRUE(view->isUnreadable());
    ASSERT_NE(view->unreadableLabel(), nullptr);
    EXPECT_EQ(view->titleField(), nullptr);
    // Both calls must do nothing while the board is unreadable, since a save from here would
    // replace the text the operator still has to repair.
    view->addSection();
    view->deleteSection("S1");
    EXPECT_FALSE(view->autosavePending());
    idle();
    EXPECT_TRUE(updates().empty());
    // The raw face still shows the stored text for repair.
    EXPECT_TRUE(view->rawEditor()->toPlainText().contains("broken"));
    // A readable document makes the board editable again.
    velkor::ui::testing::stateOf(core).setAtlasJson(kDoc);
    // Checked without running the event loop here, so the view must take in the change before
    // setAtlasJson returns.
    EXPECT_FALSE(view->isUnreadable());
    EXPECT_EQ(view->sections().size(), 2u);
}

// The echo of a save that is on its way must not take back what was typed after it was sent.
TEST_F(AtlasTest, EditsMadeWhileASaveIsInFlightSurviveItsEcho) {
    auto view = shown(R"({"title":"a","sections":[]})", true);
    QTest::keyClicks(view->titleField(), "b");
    waitForAutosave(*view);
    ASSERT_EQ(updates().size(), 1u);
    QTest::keyClicks(view->titleField(), "c");  // typed before the echo of "ab" arrives
    velkor::ui::testing::stateOf(core).setAtlasJson(R"({"title":"ab","sections":[]})");
    // The echo says "ab" while "abc" is still unsent, so the working copy and the field both keep
    // "abc", and the next save sends it.
    EXPECT_EQ(view->doc().title, "abc");
    EXPECT_EQ(view->titleField()->text(), "abc");
    waitForAutosave(*view);
    ASSERT_EQ(updates().size(), 2u);
    EXPECT_EQ(updates()[1]["title"], "abc");
    // With nothing unsent, a change from elsewhere replaces the working copy.
    velkor::ui::testing::stateOf(core).setAtlasJson(R"({"title":"other","sections":[]})");
    EXPECT_EQ(view->doc().title, "other");
}

// Showing the pane again reloads the stored document, but never over unsent or unsaved edits.
TEST_F(AtlasTest, ShowingAgainKeepsUnsentEditsAndDirtyRawText) {
    auto view = shown(R"({"title":"a","sections":[]})", true);
    QTest::keyClicks(view->titleField(), "b");
    view->rawEditor()->setPlainText("{");  // board face shown: not an operator edit of the raw text
    view->rawButton()->click();
    view->rawEditor()->setPlainText("[1]");
    EXPECT_TRUE(view->rawIsDirty());
    // Hiding and showing comes before the autosave is due, so both the unsent title and the edited
    // raw text are at stake in the reload.
    view->hide();
    view->show();
    QApplication::processEvents();
    EXPECT_EQ(view->doc().title, "ab");
    EXPECT_EQ(view->rawEditor()->toPlainText(), "[1]");
    waitForAutosave(*view);
    ASSERT_EQ(updates().size(), 1u);
    // The pending save outlives the hide and sends the board's "ab". The raw text "[1]" is not
    // part of it; it goes out only through its own save button.
    EXPECT_EQ(updates()[0]["title"], "ab");
}

TEST_F(AtlasTest, PendingAutosaveDiesWithTheView) {
    auto view = shown(R"({"sections":[]})", true);
    view->addSection();
    EXPECT_TRUE(view->autosavePending());
    view.reset();
    // Waits a little past the autosave delay, so a timer that had outlived the view would have
    // fired by now. waitForAutosave cannot serve here, as it asks the view.
    QTest::qWait(AtlasView::kAutosaveMs + 200);
    idle();
    EXPECT_TRUE(updates().empty());
}

TEST_F(AtlasTest, RawModeRules) {
    auto view = shown(R"({"sections":[],"title":"t"})", false);
    view->rawButton()->click();
    EXPECT_TRUE(view->showRaw());
    EXPECT_EQ(view->rawEditor()->toPlainText(), "{\n  \"sections\": [],\n  \"title\": \"t\"\n}");
    // Text the view loads itself must not count as an edit, or the raw face would open dirty and
    // stop following the model.
    EXPECT_FALSE(view->rawIsDirty());
    EXPECT_FALSE(view->rawSaveButton()->isEnabled());
    // A clean raw text follows the model.
    velkor::ui::testing::stateOf(core).setAtlasJson(R"({"sections":[],"title":"u"})");
    EXPECT_TRUE(view->rawEditor()->toPlainText().contains("\"u\""));
    EXPECT_FALSE(view->rawIsDirty());

    view->rawEditor()->setPlainText("{");
    // With the raw face shown, setPlainText counts as an operator's edit, so the tests can use it
    // in place of typing.
    EXPECT_TRUE(view->rawIsDirty());
    EXPECT_TRUE(view->unsavedChip()->isVisibleTo(view.get()));
    view->rawSaveButton()->click();
    EXPECT_EQ(view->rawStatusMessage(), "INVALID JSON — NOT SAVED");
    EXPECT_TRUE(view->rawIsDirty());
    idle();
    EXPECT_TRUE(updates().empty());

    // A dirty raw text is left alone by a model change; the board still follows.
    velkor::ui::testing::stateOf(core).setAtlasJson(R"({"sections":[],"title":"v"})");
    EXPECT_EQ(view->rawEditor()->toPlainText(), "{");
    EXPECT_EQ(view->doc().title, "v");

    // JSON that is not an object is no board: refused here, with the reason, and nothing is sent.
    const std::pair<const char*, const char*> refused[] = {
        {"[ ]", "NOT A JSON OBJECT — NOT SAVED"},
        {"[{\"sections\":[]}]", "NOT A JSON OBJECT — NOT SAVED"},
        {"\"board\"", "INVALID JSON — NOT SAVED"},
        {"42", "INVALID JSON — NOT SAVED"},
    };
    // Arrays get the message about objects, while a bare string or number is reported as invalid
    // JSON. Each refusal must leave the text and its unsaved mark alone and send nothing.
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(text);
        view->rawEditor()->setPlainText(text);
        view->rawSaveButton()->click();
        EXPECT_EQ(view->rawStatusMessage(), message);
        EXPECT_EQ(view->rawStatusLabel()->text(), message);
        EXPECT_TRUE(view->rawIsDirty());
        EXPECT_EQ(view->rawEditor()->toPlainText(), text);
        idle();
        EXPECT_TRUE(updates().empty());
    }

    // A refused save says so and keeps the text and its mark.
    view->rawEditor()->setPlainText("{ }");
    // The reply is queued before the click, so the bridge has it ready when the request comes.
    bridge->repliesFor["velkor.atlas.update"].push_back(R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad"},"id":"1"})");
    view->rawSaveButton()->click();
    idle();
    ASSERT_EQ(updates().size(), 1u);
    // The raw save asks only for a JSON object: an empty one is sent, though AtlasDoc::decode
    // would reject it for lacking sections.
    EXPECT_EQ(updates()[0], json::object());
    EXPECT_TRUE(view->rawIsDirty());
    EXPECT_EQ(view->rawEditor()->toPlainText(), "{ }");
    EXPECT_NE(view->rawStatusMessage(), "ATLAS SAVED");

    // The text is still marked unsaved, so the same button can send it again; only this
    // acknowledged save clears the mark.
    bridge->repliesFor["velkor.atlas.update"].push_back(R"({"jsonrpc":"2.0","result":{"type":"ack"},"id":"1"})");
    view->rawSaveButton()->click();
    idle();
    EXPECT_EQ(view->rawStatusMessage(), "ATLAS SAVED");
    EXPECT_FALSE(view->rawIsDirty());
    saveShot(view.get(), "atlas_raw");
}

TEST_F(AtlasTest, LivePollShowsItsSummary) {
    auto view = shown(kDoc, false);
    bridge->repliesFor["velkor.atlas.pollLive"].push_back(
        R"({"jsonrpc":"2.0","result":{"results":[{"outcome":"ok"},{"outcome":"ok"},{"outcome":"error"}]},"id":"1"})");
    view->liveButton()->click();
    // Checked before the event loop runs, while the poll is still open. The disabled button keeps
    // a second click from starting another poll, and just one request is expected below.
    EXPECT_TRUE(view->isPollingLive());
    EXPECT_EQ(view->liveButton()->text(), QStringLiteral("POLLING…"));
    EXPECT_FALSE(view->liveButton()->isEnabled());
    idle();
    EXPECT_FALSE(view->isPollingLive());
    EXPECT_EQ(view->liveStatusMessage(), "2/3 CARDS UPDATED");
    auto sent = requestsFor("velkor.atlas.pollLive");
    ASSERT_EQ(sent.size(), 1u);
    // The poll takes no arguments, but its params must still be sent as an empty object.
    EXPECT_EQ(sent[0]["params"], json::object());
}

}  // namespace
}  // namespace velkor::ui::testing
