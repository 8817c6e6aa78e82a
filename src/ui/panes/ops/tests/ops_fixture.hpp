// A real model over the model's recording fake bridge, with helpers to wait for its background
// sends and read back what the panes sent.
#pragma once

#include "ui/model/model.hpp"
#include "support/ui/fake_bridge.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace velkor::ui::testing {

class OpsTest : public ::testing::Test {
protected:
    OpsTest() {
        VelkorCore::Options o;
        o.connectOnStart = false;
        o.retryPauseMs = 1;
        o.dbPath = dir.filePath("audit.db");
        o.settingsFile = dir.filePath("settings.ini");
        core = std::make_unique<VelkorCore>(bridge, o);
    }
    ~OpsTest() override {
        bridge->close();
        idle();
    }

    // Runs the event loop until every started send has been applied; the cap only keeps a broken
    // test from hanging.
    void idle() {
        QDeadlineTimer cap(30000);
        while (core->busyOperations() > 0 && !cap.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::processEvents();
    }

    std::vector<FakeBridge::Call> rpcCalls() { return bridge->callsNamed("dispatchRpc"); }
    nlohmann::json request(std::size_t i) {
        auto calls = rpcCalls();
        EXPECT_GT(calls.size(), i);
        if (calls.size() <= i) return {};
        return nlohmann::json::parse(calls[i].args[0]);
    }
    nlohmann::json lastRequest() {
        auto n = rpcCalls().size();
        EXPECT_GT(n, 0u);
        return n ? request(n - 1) : nlohmann::json{};
    }

    void saveShot(QWidget* w, const QString& name) {
        QDir().mkpath(QStringLiteral(VELKOR_OPS_SCREENSHOT_DIR));
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        w->grab().save(QStringLiteral(VELKOR_OPS_SCREENSHOT_DIR) + QStringLiteral("/") + name + QStringLiteral(".png"));
    }

    QTemporaryDir dir;
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    std::unique_ptr<VelkorCore> core;
};

}  // namespace velkor::ui::testing
