/*
 * Checks the modal that fetches the protocol document with velkor.spec.get and shows it as plain,
 * selectable text. It counts as loading from construction until the reply has been handled, so a
 * test queues the reply, builds and shows the modal, and runs idle() before it reads the body. A
 * new modal fetches again instead of reusing an earlier document.
 */
#include "ui/panes/admin/spec_modal.hpp"

#include "admin_fixture.hpp"
#include "ui/kit/rack_button.hpp"

#include <QPlainTextEdit>
#include <QSignalSpy>

namespace velkor::ui::testing {
namespace {

using admin::SpecModal;

class SpecModalTest : public AdminTest {};

TEST_F(SpecModalTest, ShowsTheDocumentVerbatimOnceLoaded) {
    // Markdown signs, a table and a trailing line break are included to show that nothing is
    // rendered or trimmed.
    const std::string doc = "# VELKOR protocol\n\n| method | params |\n|---|---|\n**velkor.spec.get** `{}`\n";
    bridge->repliesFor["velkor.spec.get"].push_back(
        nlohmann::json{{"jsonrpc", "2.0"}, {"result", {{"content", doc}}}, {"id", "1"}}.dump());
    SpecModal modal(core.get());
    EXPECT_TRUE(modal.isLoading());
    modal.show();
    EXPECT_TRUE(modal.isLoading());
    idle();
    EXPECT_FALSE(modal.isLoading());
    EXPECT_EQ(modal.body()->toPlainText().toStdString(), doc);
    EXPECT_TRUE(modal.body()->textInteractionFlags() & Qt::TextSelectableByMouse);
    auto sent = requestsFor("velkor.spec.get");
    ASSERT_EQ(sent.size(), 1u);
    // The params must be an empty object, not null or left out.
    EXPECT_EQ(sent[0]["params"], nlohmann::json::object());
    saveShot(&modal, "spec_modal");

    QSignalSpy closed(&modal, &SpecModal::closeRequested);
    modal.closeButton()->click();
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(SpecModalTest, MissingContentSaysUnavailableButEmptyContentIsAnEmptyPage) {
    // An error reply, a content of the wrong type and text that is not JSON all give the notice;
    // an empty string is a valid document and must not.
    struct Case {
        std::string reply;
        QString shown;
    } cases[] = {
        {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"x"},"id":"1"})", QString::fromUtf8(SpecModal::kUnavailable)},
        {R"({"jsonrpc":"2.0","result":{"content":7},"id":"1"})", QString::fromUtf8(SpecModal::kUnavailable)},
        {"garbage", QString::fromUtf8(SpecModal::kUnavailable)},
        {R"({"jsonrpc":"2.0","result":{"content":""},"id":"1"})", QString()},
    };
    for (auto& c : cases) {
        bridge->repliesFor["velkor.spec.get"].push_back(c.reply);
        SpecModal modal(core.get());
        modal.show();
        idle();
        EXPECT_FALSE(modal.isLoading());
        EXPECT_EQ(modal.body()->toPlainText(), c.shown) << c.reply;
    }
    EXPECT_EQ(requestsFor("velkor.spec.get").size(), 4u);  // every presentation fetches again
}

}  // namespace
}  // namespace velkor::ui::testing
