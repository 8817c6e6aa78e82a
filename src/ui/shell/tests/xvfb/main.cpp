// Runs the on-screen tests in one QApplication on the X server xvfb-run provides, with the theme's
// fonts loaded as the application loads them.
#include <QApplication>

#include <gtest/gtest.h>

#include "ui/kit/theme.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    velkor::ui::ForgeTheme::loadFonts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
