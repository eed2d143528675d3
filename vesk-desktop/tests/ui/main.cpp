#include <gtest/gtest.h>

#include <QApplication>

#include "ui/typeface.hpp"
#include "ui/views.hpp"

int main(int argc, char** argv) {
    // The views need a GUI application but never a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vesk::desktop::ui::install_typeface();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
