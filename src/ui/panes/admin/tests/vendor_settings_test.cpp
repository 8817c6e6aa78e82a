/*
 * Checks the vault pane, where each of two vendors has its own token field, save button, status
 * and note. A press of save sends velkor.vault.set with the vendor id and the token; the reply
 * sets the status and note, and the field is emptied on success, failure and refusal alike. Tests
 * queue the reply before the press, read the in-flight state before idle() and the outcome after
 * it. One test also searches the interface, the captured log and Qt's messages for the token, and
 * the last compares font sizes with the theme.
 */
#include "ui/panes/admin/vendor_settings_view.hpp"

#include "admin_fixture.hpp"
#include "ui/panes/admin/admin_style.hpp"
#include "util/log.hpp"

#include <QAbstractButton>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <set>
#include <QTest>

#include <mutex>

namespace velkor::ui::testing {
namespace {

using admin::VendorSettingsView;

TEST(VaultReply, OnlyABooleanTrueCounts) {
    // The string "true", a missing key, an error, broken JSON and an empty reply all count as not
    // accepted, so a loose truth test in the helper would fail here.
    struct Case {
        const char* reply;
        bool accepted;
    } cases[] = {
        {R"({"jsonrpc":"2.0","result":{"accepted":true},"id":"1"})", true},
        {R"({"jsonrpc":"2.0","result":{"accepted":false},"id":"1"})", false},
        {R"({"jsonrpc":"2.0","result":{"accepted":"true"},"id":"1"})", false},
        {R"({"jsonrpc":"2.0","result":{},"id":"1"})", false},
        {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Server state not initialized"},"id":"1"})", false},
        {"not json", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(admin::vaultReplyAccepted(c.reply), c.accepted) << c.reply;
}

// Every text a person or a log could see: labels, fields (what they show), buttons, tips.
QStringList visibleTexts(QWidget* root) {
    QStringList out;
    // The search goes through all levels and includes hidden widgets, but not the root itself.
    for (auto* w : root->findChildren<QWidget*>()) {
        if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
        // displayText() is what the field draws, so masked characters come back as mask signs;
        // text() would return the token itself and report a leak for each typed field.
        if (auto* e = qobject_cast<QLineEdit*>(w)) out << e->displayText() << e->placeholderText();
        out << w->toolTip() << w->accessibleName() << w->accessibleDescription() << w->windowTitle();
    }
    return out;
}

// Qt may call a message handler from any thread, so the list is guarded. Both are globals because
// qInstallMessageHandler takes a plain function, which cannot carry state.
std::mutex gQtMutex;
QStringList gQtMessages;
void captureQt(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard lock(gQtMutex);
    gQtMessages << text;
}

class VaultTest : public AdminTest {};

// The note says where a saved token went, as the daemon reports it: the Secret Service, or the
// owner-only file (no Secret Service answered); before any save it names both.
TEST_F(VaultTest, TheNoteSaysWhereTheTokenWent) {
    VendorSettingsView view(core.get());
    auto& ds = view.deepseek();
    // The wording before a save is kept as the reference for the case without a stored_in and for
    // the other vendor's note.
    const QString before = ds.note->text();
    EXPECT_TRUE(before.contains("or in an owner-only file")) << before.toStdString();
    const struct {
        const char* result;
        const char* note;
    } cases[] = {
        {R"({"accepted":true,"stored_in":"file","path":"/home/op/.local/share/vault/deepseek.token"})",
         "Stored in the owner-only file /home/op/.local/share/vault/deepseek.token (no Secret Service answered). "
         "Never displayed once saved."},
        {R"({"accepted":true,"stored_in":"secret_service"})",
         "Stored via Secret Service (service VELKOR-VendorVault). Never displayed once saved."},
        // A daemon that does not say: the note names both again.
        {R"({"accepted":true})", nullptr},
    };
    for (const auto& c : cases) {
        bridge->repliesFor["velkor.vault.set"].push_back(
            QStringLiteral(R"({"jsonrpc":"2.0","result":%1,"id":"1"})").arg(c.result).toStdString());
        // Each round types a token again, because the save before it emptied the field and so
        // disabled the button.
        QTest::keyClicks(ds.field, "sk-where-did-it-go");
        ds.save->click();
        idle();
        EXPECT_EQ(ds.status->text(), VendorSettingsView::kSaved);
        // A null note stands for the first wording. As that case comes last, it shows that the
        // note goes back and does not keep the Secret Service text of the round before.
        EXPECT_EQ(ds.note->text(), c.note ? QString::fromUtf8(c.note) : before) << c.result;
    }
    // The other vendor's note is its own.
    EXPECT_EQ(view.rookwell().note->text(), before);
}

TEST_F(VaultTest, SaveCycleOfOneVendorLeavesTheOtherAlone) {
    const QString secret = QStringLiteral("sk-VERY-secret-0123");
    util::LogCapture logs;
    // The list outlives a single test, so anything left in it is dropped before the handler is
    // installed.
    gQtMessages.clear();
    auto previous = qInstallMessageHandler(captureQt);

    VendorSettingsView view(core.get());
    view.show();
    auto& ds = view.deepseek();
    auto& rw = view.rookwell();
    EXPECT_FALSE(ds.save->isEnabled());
    QTest::keyClicks(ds.field, secret);
    EXPECT_TRUE(ds.save->isEnabled());
    QTest::keyClick(ds.field, Qt::Key_Return);  // Return sends nothing
    EXPECT_TRUE(rpcCalls().empty());

    bridge->repliesFor["velkor.vault.set"].push_back(R"({"jsonrpc":"2.0","result":{"accepted":true},"id":"1"})");
    ds.save->click();
    // In flight: busy caption, disabled, no status; the router row untouched.
    EXPECT_EQ(ds.save->text(), QStringLiteral("SAVING…"));
    EXPECT_FALSE(ds.save->isEnabled());
    EXPECT_TRUE(ds.status->text().isEmpty());
    EXPECT_EQ(rw.save->text(), "SAVE");
    // Searched while the call is out and again at the end, so both the busy and the settled
    // interface are covered.
    EXPECT_TRUE(visibleTexts(&view).filter(secret).isEmpty()) << "the token shows in the interface";
    idle();

    auto sent = requestsFor("velkor.vault.set");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"], (nlohmann::json{{"vendor_id", "deepseek"}, {"token", secret.toStdString()}}));
    EXPECT_EQ(ds.status->text(), VendorSettingsView::kSaved);
    EXPECT_TRUE(ds.field->text().isEmpty());
    EXPECT_FALSE(ds.save->isEnabled());
    EXPECT_TRUE(rw.status->text().isEmpty());

    // Typing again keeps the status until the next press; a failure empties the field too.
    QTest::keyClicks(ds.field, "sk-other-1");
    EXPECT_EQ(ds.status->text(), VendorSettingsView::kSaved);
    EXPECT_TRUE(ds.save->isEnabled());
    bridge->repliesFor["velkor.vault.set"].push_back(
        R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Server state not initialized"},"id":"1"})");
    ds.save->click();
    idle();
    EXPECT_EQ(requestsFor("velkor.vault.set").back()["params"]["token"], "sk-other-1");
    EXPECT_EQ(ds.status->text(), VendorSettingsView::kFailed);
    EXPECT_TRUE(ds.field->text().isEmpty());

    // A token too short to be a credential, or only spaces, is refused here and never sent.
    for (const char* refused : {"abc", "          "}) {
        QTest::keyClicks(ds.field, refused);
        ds.save->click();
        idle();
        // Two requests went out above, the accepted one and the failed one, so a count still at 2
        // shows that neither refused text was sent.
        EXPECT_EQ(requestsFor("velkor.vault.set").size(), 2u) << refused;
        EXPECT_EQ(ds.status->text(), VendorSettingsView::kTooShort);
        EXPECT_TRUE(ds.field->text().isEmpty());
        EXPECT_TRUE(ds.save->text() == "SAVE");
    }

    // The old handler has to be back before the lock below is taken. That lock is held to the end
    // of the test, so a Qt message raised in saveShot on this thread would otherwise enter
    // captureQt and block on gQtMutex.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(visibleTexts(&view).filter(secret).isEmpty());
    for (auto& r : logs.records()) EXPECT_EQ(r.message.find(secret.toStdString()), std::string::npos) << r.message;
    std::lock_guard lock(gQtMutex);
    EXPECT_TRUE(gQtMessages.filter(secret).isEmpty());
    saveShot(&view, "vendor_vault_settings");
}

TEST_F(VaultTest, BothVendorsMayBeInFlightAtOnce) {
    VendorSettingsView view(core.get());
    view.show();
    QTest::keyClicks(view.deepseek().field, "sk-deepseek-a");
    QTest::keyClicks(view.rookwell().field, "sk-rookwell-b");
    // Both replies are the same, so it does not matter which of the two calls takes which.
    bridge->repliesFor["velkor.vault.set"] = {R"({"result":{"accepted":true}})", R"({"result":{"accepted":true}})"};
    view.deepseek().save->click();
    view.rookwell().save->click();
    EXPECT_EQ(view.rookwell().save->text(), QStringLiteral("SAVING…"));
    idle();
    EXPECT_EQ(view.deepseek().status->text(), VendorSettingsView::kSaved);
    EXPECT_EQ(view.rookwell().status->text(), VendorSettingsView::kSaved);
    std::set<std::string> vendors;
    // Collected in a set because the order in which the two requests reach the bridge is not part
    // of the test.
    for (auto& r : requestsFor("velkor.vault.set")) vendors.insert(r["params"]["vendor_id"].get<std::string>());
    EXPECT_EQ(vendors, (std::set<std::string>{"deepseek", "rookwell"}));
}

TEST_F(VaultTest, AReplyAfterTheViewIsGoneIsHarmless) {
    auto view = std::make_unique<VendorSettingsView>(core.get());
    QTest::keyClicks(view->deepseek().field, "sk-token-1");
    view->deepseek().save->click();
    // The view goes while its save is still out, and idle() then delivers the reply with no view
    // left to update. The request must still have been sent once: closing the pane does not
    // withdraw a save.
    view.reset();
    idle();
    EXPECT_EQ(requestsFor("velkor.vault.set").size(), 1u);
}

}  // namespace
}  // namespace velkor::ui::testing

namespace velkor::ui::testing {
namespace {

// The admin panes' text is as large as the rest of the window's at the same size: the vault's
// 14-point title draws at the kit's 14-point height, not a third larger.
TEST_F(VaultTest, TextIsSizedAsInTheRestOfTheWindow) {
    VendorSettingsView view(core.get());
    QLabel* title = nullptr;
    // The title is found by its text; the assertion after the loop stops the test if the wording
    // has changed, before the pointer is used.
    for (QLabel* l : view.findChildren<QLabel*>())
        if (l->text() == QStringLiteral("SECURE VENDOR VAULT (BYOK)")) title = l;
    ASSERT_NE(title, nullptr);
    // QFontInfo reports the font as resolved, in pixels, so a size given in points and one given
    // in pixels can be compared; QFont::pixelSize() would give -1 for a font set in points.
    EXPECT_EQ(QFontInfo(title->font()).pixelSize(), QFontInfo(ForgeTheme::mono(14)).pixelSize());
    // The same comparison for systemMono itself at three sizes, so a scale error in the helper
    // shows up even at sizes the title does not use.
    for (double size : {9.0, 11.0, 14.0})
        EXPECT_EQ(QFontInfo(admin::systemMono(size, false)).pixelSize(), QFontInfo(ForgeTheme::mono(size)).pixelSize())
            << size;
}

}  // namespace
}  // namespace velkor::ui::testing
