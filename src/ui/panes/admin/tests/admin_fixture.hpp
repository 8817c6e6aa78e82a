// A real model over the model's recording fake bridge, with helpers to wait for its background
// sends and read back what the panes sent.
#pragma once

#include "ui/model/model.hpp"
#include "ui/model/tests/fake_bridge.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QPixmap>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace velkor::ui::testing {

class AdminTest : public ::testing::Test {
protected:
    AdminTest() {
        VelkorCore::Options o;
        o.connectOnStart = false;
        o.retryPauseMs = 1;
        o.dbPath = dir.filePath("audit.db");
        o.settingsFile = dir.filePath("settings.ini");
        core = std::make_unique<VelkorCore>(bridge, o);
    }
    ~AdminTest() override {
        bridge->close();
        idle();
    }

    // Runs the event loop until every started send has been applied; the cap only keeps a broken
    // test from hanging.
    void idle() {
        QDeadlineTimer cap(30000);
        while (core->busyOperations() > 0 && !cap.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::processEvents();
        QApplication::processEvents();
    }

    std::vector<FakeBridge::Call> rpcCalls() { return bridge->callsNamed("dispatchRpc"); }
    std::vector<nlohmann::json> requestsFor(const std::string& method) {
        std::vector<nlohmann::json> out;
        for (auto& c : rpcCalls()) {
            auto j = nlohmann::json::parse(c.args[0]);
            if (j.value("method", "") == method) out.push_back(j);
        }
        return out;
    }

    void saveShot(QWidget* w, const QString& name) {
        // Screenshots go to the build folder; the on-screen run names its own folder.
        QString folder = qEnvironmentVariable("VELKOR_ADMIN_SHOT_DIR", QStringLiteral(VELKOR_ADMIN_SCREENSHOT_DIR));
        QDir().mkpath(folder);
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        // The panes draw no background of their own: shoot them over the page colour.
        QPixmap shot(w->size());
        shot.fill(QColor(0x14, 0x13, 0x11));
        w->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        shot.save(folder + QStringLiteral("/") + name + QStringLiteral(".png"));
    }

    QTemporaryDir dir;
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    std::unique_ptr<VelkorCore> core;
};

}  // namespace velkor::ui::testing
