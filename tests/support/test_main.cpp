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
#include <cstdio>
#include <gtest/gtest.h>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A test that forgets to point the store elsewhere still never touches
    // the real preferences file.
    QStandardPaths::setTestModeEnabled(true);
    int result = 0;
    {
        TestApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("qor_sync_tests"));
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
#ifdef Q_OS_WIN
    // The results are written and the application object is gone. Under
    // Wine the loader's teardown of the Qt libraries after main can hang for
    // good; nothing of the tests is left to run there, so the process ends
    // here with the result.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
#endif
    return result;
}
