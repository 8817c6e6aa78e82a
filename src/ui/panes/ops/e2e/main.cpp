// Test entry: the panes need a widget application (offscreen).
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("velkor-tests");
    QApplication::setApplicationName("ui-ops-e2e");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
