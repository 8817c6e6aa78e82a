// Test entry: the panes need a widget application (offscreen unless QT_QPA_PLATFORM says
// otherwise, so that CTest can list the tests from a shell without a display).
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName("velkor-tests");
    QApplication::setApplicationName("ui-ops-tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
