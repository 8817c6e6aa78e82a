// The model's test fixture (a real model over its recording fake bridge) with what the pane tests
// add: reading back what the panes sent, and screenshots.
#pragma once

#include "support/ui/model_fixture.hpp"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>
#include <gtest/gtest.h>

namespace velkor::ui::testing {

class AdminTest : public ModelTest {
protected:
    // Runs the event loop until every started send has been applied, and once more for what the
    // panes queued in turn.
    void idle() {
        ModelTest::idle();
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
};

}  // namespace velkor::ui::testing
