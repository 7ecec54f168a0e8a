// Runs the GoogleTest cases of one test executable inside a QApplication on
// the offscreen platform, so that timers, processes, sockets and painting
// work as in the product, and keeps tests away from the user's settings.
#include "support/paths.h"

#include <QApplication>
#include <QStandardPaths>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A test that forgets to point the store elsewhere still never touches
    // the real preferences file.
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qor_sync_tests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
