// The engine over the core's terminal handle when the core fails.
#include "ui/terminal/bridge_engine.hpp"

#include "ui/bridge/velkor_gui_bridge.hpp"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velkor::ui::terminal {
namespace {

std::vector<std::string>* capturedWarnings = nullptr;
void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (capturedWarnings && type == QtWarningMsg) capturedWarnings->push_back(text.toStdString());
}

// A handle with no core terminal behind it fails every call: each operation still answers (an
// empty picture, empty text), and each failure is logged once with its reason and counted after.
TEST(BridgeEngineTest, FailuresOfTheCoreAreAnsweredLoggedOnceAndCounted) {
    std::vector<std::string> warnings;
    capturedWarnings = &warnings;
    const auto previous = qInstallMessageHandler(captureWarning);
    {
        BridgeTerminalEngine engine{bridge::TerminalHandle(bridge::NoPointer{})};
        using Op = BridgeTerminalEngine::Op;
        for (int round = 0; round < 3; ++round) {
            engine.feed({'a', 'b'});
            EXPECT_EQ(engine.snapshot(), TerminalSnapshot::empty());
            engine.resize(-4, 80);
            engine.sendInput({'x'});
            engine.selectRange(-1, 0, 2, 3);
            engine.clearSelection();
            EXPECT_EQ(engine.copySelection(), "");
        }
        for (Op op : {Op::feed, Op::snapshot, Op::resize, Op::sendInput, Op::selectRange, Op::clearSelection,
                      Op::copySelection})
            EXPECT_EQ(engine.failureCount(op), 3u);
    }
    qInstallMessageHandler(previous);
    capturedWarnings = nullptr;
    EXPECT_EQ(warnings.size(), 7u);
    for (const char* op : {"feed", "snapshot", "resize", "sendInput", "selectRange", "clearSelection", "copySelection"}) {
        const std::string head = std::string("terminal engine: ") + op + " failed: ";
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [&](const std::string& w) { return w.rfind(head, 0) == 0 && w.size() > head.size(); }),
                  1)
            << op;
    }
}

// A working core terminal takes bytes and answers with its picture; nothing is counted.
TEST(BridgeEngineTest, AWorkingCoreTerminalCountsNoFailure) {
    BridgeTerminalEngine engine;
    engine.resize(4, 20);
    engine.feed({'h', 'i'});
    const TerminalSnapshot picture = engine.snapshot();
    ASSERT_FALSE(picture.rows.empty());
    EXPECT_EQ(picture.rows[0].cells[0].text, "h");
    EXPECT_EQ(engine.failureCount(BridgeTerminalEngine::Op::feed), 0u);
    EXPECT_EQ(engine.failureCount(BridgeTerminalEngine::Op::snapshot), 0u);
}

}  // namespace
}  // namespace velkor::ui::terminal
