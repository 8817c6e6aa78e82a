/*
 * Builds a VelkorCore directly on a fake bridge, with options that keep it from connecting at
 * start, and checks its plain state: the values it begins with, the order of signals when a
 * published value is written, the silence of writes to the per-turn indexes, and access through
 * Qt's property names. Each test makes its own core, so nothing carries over.
 */
#include "ui/model/model.hpp"
#include "support/ui/fake_bridge.hpp"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace velkor::ui {
namespace {

VelkorCore::Options quiet() {
    VelkorCore::Options o;
    o.connectOnStart = false;
    o.dbPath = "/nonexistent/audit.db";
    return o;
}

TEST(ModelState, FreshModelHoldsTheInitialValues) {
    VelkorCore core(std::make_shared<testing::FakeBridge>(), quiet());
    EXPECT_EQ(core.focusedTrackId(), "main");
    EXPECT_EQ(core.atlasJson(), R"({"sections":[]})");
    EXPECT_EQ(core.connectorsJson(), "[]");
    EXPECT_EQ(core.lastEventSeq(), 0);
    EXPECT_EQ(VelkorCore::defaultPort, 8787);
    EXPECT_FALSE(core.isDaemonRunning());
    EXPECT_FALSE(core.isBridgeConnected());
    EXPECT_FALSE(core.atlasEditMode());
    EXPECT_FALSE(core.hintsEnabled());
    EXPECT_TRUE(core.events().empty());
    EXPECT_TRUE(core.wireLog().empty());
    EXPECT_TRUE(core.tracks().empty());
    EXPECT_TRUE(core.vuLevels().isEmpty());
    EXPECT_TRUE(core.unseenTracks().isEmpty());
    EXPECT_FALSE(core.activeTurnId().has_value());
    EXPECT_FALSE(core.bridgeDownReason().has_value());
    EXPECT_FALSE(core.pendingToolUse().has_value());
    EXPECT_FALSE(core.lastAutosaveAt().has_value());
    EXPECT_EQ(core.taskMutationTick(), 0);
    EXPECT_TRUE(core.turnVendor().isEmpty());
}

TEST(ModelState, PublishedWriteAnnouncesBeforeStoringAndPlainWriteIsSilent) {
    VelkorCore core(std::make_shared<testing::FakeBridge>(), quiet());
    // A fresh prompt text is empty, so this marker differs from it and shows whether the slot ran
    // at all.
    QString seenBefore = "unset";
    QObject::connect(&core, &VelkorCore::objectWillChange, [&] { seenBefore = core.consolePromptText(); });
    QSignalSpy changed(&core, &VelkorCore::consolePromptTextChanged);
    core.setConsolePromptText("hello");
    EXPECT_EQ(seenBefore, "");  // still the old value when observers hear of the change
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(core.consolePromptText(), "hello");

    QSignalSpy will(&core, &VelkorCore::objectWillChange);
    // These accessors give the stored index itself, so an insert changes the model without passing
    // through a setter, and observers aren't told.
    core.turnVendor().insert("t1", "openai");
    core.turnTrack().insert("t1", "main");
    core.streamingStartedAt().insert("t1", QDateTime::currentDateTimeUtc());
    EXPECT_EQ(will.count(), 0);
}

TEST(ModelState, PropertiesAreReachableByName) {
    VelkorCore core(std::make_shared<testing::FakeBridge>(), quiet());
    // Qt returns true only for a declared property it could write; an unknown name gives false,
    // even though Qt then stores it as a dynamic property.
    EXPECT_TRUE(core.setProperty("hintsEnabled", true));
    EXPECT_TRUE(core.hintsEnabled());
    EXPECT_EQ(core.property("focusedTrackId").toString(), "main");
}

}  // namespace
}  // namespace velkor::ui
