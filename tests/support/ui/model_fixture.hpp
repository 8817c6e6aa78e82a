/*
 * Gives each model test a core wired to a fake bridge, with its database and settings paths in a
 * temporary folder of its own. A test queues replies on the bridge, acts on the core or feeds it
 * event text, then runs the Qt event loop with idle or until before checking the result. Requests
 * the core sent are read back from the bridge's recorded calls.
 */
#pragma once

#include "ui/model/model.hpp"
#include "support/ui/fake_bridge.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace velkor::ui::testing {

class ModelTest : public ::testing::Test {
protected:
    ModelTest() {
        VelkorCore::Options o;
        // The core does not connect by itself, so a test decides when that happens; the 1 ms pause
        // keeps retries from slowing it down.
        o.connectOnStart = false;
        o.retryPauseMs = 1;
        o.dbPath = dir.filePath("audit.db");
        o.settingsFile = dir.filePath("settings.ini");
        options = o;
        core = std::make_unique<VelkorCore>(bridge, o);
    }
    ~ModelTest() override {
        // Closing comes first: a thread blocked in bridgeNextEvent returns only on an event or on
        // close, and idle could otherwise wait out its cap.
        bridge->close();
        idle();
    }

    // Runs the event loop until every started operation has been applied (a safety cap only
    // keeps a broken test from hanging).
    void idle() {
        QDeadlineTimer cap(30000);
        while ((core->busyOperations() > 0) && !cap.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // One more pass, for events still queued once the count has reached zero.
        QCoreApplication::processEvents();
    }
    template <typename Pred>
    void until(Pred pred) {
        QDeadlineTimer cap(30000);
        while (!pred() && !cap.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Evaluates the condition once more, so running into the cap fails the test. The assertion
        // returns from this function only; the calling test goes on.
        ASSERT_TRUE(pred());
    }

    void feed(const std::string& text) {
        // Decodes the text first, so input that does not decode fails here and never reaches the
        // core.
        auto payload = decodeHarnessEvent(text);
        ASSERT_TRUE(payload) << text;
        core->handleHarnessEvent(*payload, text);
    }
    void feed(const char* text) { feed(std::string(text)); }
    void feedJson(const nlohmann::json& value) { feed(value.dump()); }

    // The params object of the n-th request sent (all requests when n < 0 are not needed).
    nlohmann::json sentParams(std::size_t index) {
        auto calls = bridge->callsNamed("dispatchRpc");
        EXPECT_GT(calls.size(), index);
        // EXPECT does not stop the function, so this return keeps a missing request from being
        // indexed.
        if (calls.size() <= index) return {};
        return nlohmann::json::parse(calls[index].args[0])["params"];
    }
    std::string sentMethod(std::size_t index) {
        auto calls = bridge->callsNamed("dispatchRpc");
        if (calls.size() <= index) return {};
        return nlohmann::json::parse(calls[index].args[0])["method"];
    }
    std::size_t sentCount() { return bridge->callsNamed("dispatchRpc").size(); }

    // Members are destroyed in reverse order: the core goes first, while the bridge and the folder
    // it was given still exist.
    QTemporaryDir dir;
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    VelkorCore::Options options;
    std::unique_ptr<VelkorCore> core;
};

}  // namespace velkor::ui::testing
