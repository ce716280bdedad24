#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

#include <cstdlib>

#include "UI/Localization/QtLocalizer.h"

// Widget tests run offscreen: no display, no window manager.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    harrowmet::QtLocalizer::install(QLocale(QLocale::English));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
