/*
 * Checks the connectors pane against scripted JSON-RPC replies: the list, the router address
 * field, the row editor, the health lamps and the layout at a narrow width. A test queues replies
 * by method name before the action that needs them, lets idle() run the calls to their end, then
 * reads both the widgets and the requests that were sent. What a button shows while its call is
 * out is read before idle(). Health also arrives apart from the list, through the core's state,
 * and then takes precedence over the stored value.
 */
#include "support/ui/core_state.hpp"
#include "ui/panes/admin/connectors_view.hpp"

#include "admin_fixture.hpp"
#include "ui/kit/paint.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace velkor::ui::testing {
namespace {

using admin::ConnectorsView;
using nlohmann::json;

// The array is the result itself, with no object around it; decodeConnectorList is tested below on
// such bare arrays.
std::string listReply(const json& connectors) {
    return json{{"jsonrpc", "2.0"}, {"result", connectors}, {"id", "1"}}.dump();
}

// The timestamp has a fraction and an offset so that the row's label can be seen to cut it to
// 2024-05-01T10:20:30.
const json kGit = {{"connector_id", "gh"}, {"name", "GitHub"}, {"kind", "github"}, {"base_url", "https://api.github.com"},
                   {"health", "healthy"}, {"checked_ts", "2024-05-01T10:20:30.123456+00:00"}};
// Has no name, health or check time, which exercises the fallbacks: the row shows "unnamed" and
// UNCHECKED, and a save sends the id as the name.
const json kCi = {{"connector_id", "ci"}, {"kind", "jenkins"}, {"base_url", "https://ci.example"}};
// The entry that fills the router field and lamp. It starts unhealthy so that a later healthy
// update gives a visible change from red to green.
const json kRouter = {{"connector_id", "rookwell"}, {"name", "Rookwell"}, {"kind", "rookwell"},
                      {"base_url", "http://127.0.0.1:9999"}, {"health", "unhealthy"}};

TEST(ConnectorHelpers, HealthToneAndListShape) {
    EXPECT_EQ(admin::healthTone("healthy"), Tone::green);
    EXPECT_EQ(admin::healthTone("unhealthy"), Tone::red);
    // The match is exact: another spelling of a known word falls back to idle instead of being
    // taken for healthy.
    EXPECT_EQ(admin::healthTone("Healthy"), Tone::idle);
    EXPECT_EQ(admin::healthTone("unchecked"), Tone::idle);
    // An empty array is a valid list of no connectors, which differs from a reply that cannot be
    // decoded.
    EXPECT_TRUE(decodeConnectorList("[]").has_value());
    // One element that is not an object fails the whole list; the readable part is not returned
    // alone.
    EXPECT_FALSE(decodeConnectorList(R"([{"a":1}, 3])").has_value());
    EXPECT_FALSE(decodeConnectorList(R"({"a":1})").has_value());
    EXPECT_FALSE(decodeConnectorList("nope").has_value());
}

class ConnectorsTest : public AdminTest {
protected:
    // Queues a single reply, so a test that causes a second list call, such as a reload after a
    // save, calls load again for it.
    void load(const json& connectors) {
        bridge->repliesFor["velkor.connectors.list"].push_back(listReply(connectors));
    }
};

TEST_F(ConnectorsTest, EmptyTableShowsTheEmptyStateAndAnIdleRouter) {
    load(json::array());
    ConnectorsView view(core.get());
    view.resize(520, 760);
    view.show();
    idle();
    EXPECT_EQ(view.countChip()->text(), "0");
    EXPECT_FALSE(view.emptyLabel()->isHidden());
    // With no router stored there is nothing to probe, and with an empty field nothing to save.
    EXPECT_TRUE(view.routerTestButton()->isHidden());
    EXPECT_EQ(view.routerLed()->tone(), Tone::idle);
    EXPECT_FALSE(view.routerSaveButton()->isEnabled());
}

TEST_F(ConnectorsTest, RowsShowTheirRecordAndLiveHealthWins) {
    load(json::array({kGit, kCi, kRouter}));
    ConnectorsView view(core.get());
    view.resize(520, 760);
    view.show();
    idle();
    ASSERT_EQ(view.rows().size(), 3u);
    EXPECT_EQ(view.countChip()->text(), "3");
    auto* gh = view.rowFor("gh");
    EXPECT_EQ(gh->displayName(), "GitHub");
    EXPECT_EQ(gh->checkedLabel()->text(), "checked 2024-05-01T10:20:30");
    EXPECT_EQ(gh->led()->tone(), Tone::green);
    auto* ci = view.rowFor("ci");
    EXPECT_EQ(ci->displayName(), "unnamed");
    EXPECT_EQ(ci->healthChip()->text(), "UNCHECKED");
    EXPECT_EQ(ci->healthChip()->tone(), Tone::idle);
    // The router field fills from the stored URL; its lamp follows the stored health.
    EXPECT_EQ(view.routerField()->text(), "http://127.0.0.1:9999");
    EXPECT_EQ(view.routerLed()->tone(), Tone::red);

    // The map goes from connector id to health: gh turns from green to red and the router from red
    // to green. The gh pointer taken before the update is read again after it, so rows must be
    // updated in place and not rebuilt.
    velkor::ui::testing::stateOf(core).setConnectorHealthUpdates({{"gh", "unhealthy"}, {"rookwell", "healthy"}});
    QApplication::processEvents();
    EXPECT_EQ(gh->led()->tone(), Tone::red);
    EXPECT_EQ(gh->healthChip()->text(), "UNHEALTHY");
    EXPECT_EQ(view.routerLed()->tone(), Tone::green);
    saveShot(&view, "connectors_view");
}

TEST_F(ConnectorsTest, TypedRouterUrlIsNeverOverwrittenAndSaveCreatesTheRouter) {
    ConnectorsView view(core.get());
    QTest::keyClicks(view.routerField(), "http://10.0.0.2:8787");
    load(json::array({kRouter}));
    view.show();
    idle();
    EXPECT_EQ(view.routerField()->text(), "http://10.0.0.2:8787");

    // A save that succeeds needs two replies: the ack for the upsert and a list for the reload
    // that follows it.
    bridge->repliesFor["velkor.connectors.upsert"].push_back(R"({"result":{"type":"ack"}})");
    load(json::array({kRouter}));
    view.routerSaveButton()->click();
    EXPECT_EQ(view.routerSaveButton()->text(), QStringLiteral("…"));
    idle();
    auto up = requestsFor("velkor.connectors.upsert");
    ASSERT_EQ(up.size(), 1u);
    // Only base_url comes from the field; the id, name and kind are the router's fixed ones. The
    // parentheses around the json value keep its commas from splitting the macro's arguments.
    EXPECT_EQ(up[0]["params"], (json{{"connector_id", "rookwell"}, {"name", "Rookwell"}, {"kind", "rookwell"},
                                     {"base_url", "http://10.0.0.2:8787"}}));
    EXPECT_EQ(view.routerStatus()->text(), "SAVED");
    EXPECT_EQ(requestsFor("velkor.connectors.list").size(), 2u);  // reloaded after the save

    bridge->repliesFor["velkor.connectors.upsert"].push_back(R"({"error":{"code":-32603,"message":"x"}})");
    view.routerSaveButton()->click();
    idle();
    EXPECT_EQ(view.routerStatus()->text(), "SAVE FAILED");
    EXPECT_EQ(requestsFor("velkor.connectors.list").size(), 2u);  // no reload after a failure
}

TEST_F(ConnectorsTest, ProbeDisablesTheButtonUntilTheCallReturns) {
    load(json::array({kGit}));
    ConnectorsView view(core.get());
    view.show();
    idle();
    auto* gh = view.rowFor("gh");
    gh->testButton()->click();
    // Read before idle(), while the probe is still out. A second press in that time is kept out by
    // the disabled button.
    EXPECT_EQ(gh->testButton()->text(), QStringLiteral("…"));
    EXPECT_FALSE(gh->testButton()->isEnabled());
    idle();
    EXPECT_TRUE(gh->testButton()->isEnabled());
    auto tests = requestsFor("velkor.connectors.test");
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0]["params"], (json{{"connector_id", "gh"}}));
    EXPECT_EQ(gh->led()->tone(), Tone::green);  // health changes only with the event
}

// An editor open on one connector stays with that connector when a reload reorders the list,
// so the typed URL can only ever be saved onto the connector it was typed for.
TEST_F(ConnectorsTest, EditingStateFollowsTheConnectorAcrossAReorderingReload) {
    load(json::array({kGit, kCi}));
    ConnectorsView view(core.get());
    view.show();
    idle();
    auto* gh = view.rowFor("gh");
    gh->editButton()->click();
    EXPECT_EQ(gh->editField()->text(), "https://api.github.com");
    gh->editField()->setText("https://ghe.example/api");

    // The reply swaps the order, so gh moves from index 0 to index 1. Editing state tied to the
    // position would now sit on ci, with the address typed for gh.
    load(json::array({kCi, kGit}));
    view.reload();
    idle();
    ASSERT_EQ(view.rows().size(), 2u);
    EXPECT_EQ(view.rows()[0]->connectorId(), "ci");
    EXPECT_FALSE(view.rows()[0]->isEditing());
    ASSERT_EQ(view.rows()[1], view.rowFor("gh"));
    EXPECT_TRUE(view.rowFor("gh")->isEditing());

    bridge->repliesFor["velkor.connectors.upsert"].push_back(R"({"result":{"type":"ack"}})");
    load(json::array({kCi, kGit}));
    // The row is looked up again by id, since the reload may have replaced the widget behind the
    // gh pointer.
    view.rowFor("gh")->saveButton()->click();
    idle();
    auto up = requestsFor("velkor.connectors.upsert");
    ASSERT_EQ(up.size(), 1u);
    // The name and kind come from the stored record and only the address from the editor, so an
    // edit of the URL sends the other fields along unchanged.
    EXPECT_EQ(up[0]["params"], (json{{"connector_id", "gh"}, {"name", "GitHub"}, {"kind", "github"},
                                     {"base_url", "https://ghe.example/api"}}));
    EXPECT_FALSE(view.rowFor("gh")->isEditing());
}

TEST_F(ConnectorsTest, FailedRowSaveKeepsTheEditorAndABadListKeepsThePreviousOne) {
    load(json::array({kCi}));
    ConnectorsView view(core.get());
    view.show();
    idle();
    auto* ci = view.rowFor("ci");
    ci->editButton()->click();
    ci->editField()->setText("https://new");
    // This is a well-formed result and not an error object: a save counts as done only when the
    // result says so, and a nack leaves the editor open with its text.
    bridge->repliesFor["velkor.connectors.upsert"].push_back(R"({"result":{"type":"nack"}})");
    ci->saveButton()->click();
    idle();
    EXPECT_TRUE(ci->isEditing());
    EXPECT_EQ(ci->editField()->text(), "https://new");
    // The name falls back to the id.
    EXPECT_EQ(requestsFor("velkor.connectors.upsert")[0]["params"]["name"], "ci");

    // The 7 spoils the list, so the valid kGit beside it must not appear either and the single ci
    // row stays.
    bridge->repliesFor["velkor.connectors.list"].push_back(listReply(json::array({kGit, 7})));
    view.reload();
    idle();
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(view.rows()[0]->connectorId(), "ci");
}

}  // namespace
}  // namespace velkor::ui::testing

namespace velkor::ui::testing {
namespace {

// A 620-character address and a long name do not widen the pane: at its narrowest (300) the row
// keeps its health chip in view and shows the address cut in the middle, whole in its tooltip.
TEST_F(ConnectorsTest, ALongAddressNeitherWidensItsRowNorHidesTheHealthChip) {
    // The prefix has 27 characters, and 27 + 593 = 620. The address has no spaces, so it cannot be
    // wrapped between words.
    const QString url = QStringLiteral("https://connectors.example/") + QString(593, QLatin1Char('a'));
    ASSERT_EQ(url.size(), 620);
    json long_ = kGit;
    long_["base_url"] = url.toStdString();
    long_["name"] = std::string(120, 'N');
    load(json::array({long_}));
    core->setHintsEnabled(true);
    ConnectorsView view(core.get());
    view.resize(300, 700);
    view.show();
    idle();
    // Layout requests are posted events, and handling one can post more, so a few further passes
    // let the widths settle before they are measured.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ASSERT_EQ(view.rows().size(), 1u);
    admin::ConnectorRow* row = view.rowFor("gh");
    ASSERT_NE(row, nullptr);
    // A label that asked for the full width of its text would push this minimum past 300 and force
    // the pane wider.
    EXPECT_LE(view.minimumSizeHint().width(), 300);
    EXPECT_LE(row->width(), 300);
    RackChip* chip = row->healthChip();
    ASSERT_TRUE(chip->isVisible());
    EXPECT_TRUE(row->rect().contains(chip->geometry())) << chip->geometry().x() << "+" << chip->width();
    EXPECT_EQ(chip->text().toLower(), "healthy");
    // The cast gives access to shownText(), the text after the cut; text() keeps the whole
    // address.
    auto* address = dynamic_cast<kit::ElidedLabel*>(row->urlLabel());
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text(), url);
    // A floor on the width, so that the label cannot pass by shrinking to almost nothing beside
    // the chip.
    EXPECT_GE(address->width(), 60);
    EXPECT_TRUE(address->shownText().contains(QChar(0x2026))) << address->shownText().toStdString();
    EXPECT_TRUE(address->shownText().startsWith(QStringLiteral("ht")));  // cut in the middle
    EXPECT_TRUE(address->shownText().endsWith(QStringLiteral("aa")));
    EXPECT_LE(address->geometry().right(), row->width());
    // repaint() paints at once, without waiting for the event loop, so the tooltip is read after
    // the label has been drawn at its final width.
    address->repaint();
    EXPECT_EQ(address->toolTip(), url);
}

}  // namespace
}  // namespace velkor::ui::testing
