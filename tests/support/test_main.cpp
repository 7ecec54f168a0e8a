// Runs the GoogleTest cases of one test executable inside the application
// object its module needs (on the offscreen platform where it draws), so that
// timers, processes, sockets and painting work as in the product, and keeps
// tests away from the user's settings.
#include "support/paths.h"

#if defined(QOR_TEST_WIDGETS)
#include <QApplication>
using TestApplication = QApplication;
#elif defined(QOR_TEST_GUI)
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif
#include <QStandardPaths>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A test that forgets to point the store elsewhere still never touches
    // the real preferences file.
    QStandardPaths::setTestModeEnabled(true);
    TestApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qor_sync_tests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
