// qor_sync: the program the user starts. It holds no logic of its own: it
// opens the window, loads the application library from the "data" folder
// beside it and starts the application inside that window.
#include "engine_window.h"
#include "platform/wine.h"
#include "single_instance.h"
#include "support_bundle_option.h"

#include <QApplication>
#include <QDir>

#ifdef Q_OS_WIN
#include "win/win_host.h"
#endif

namespace {

QStringList hostArguments(int argc, char** argv) {
    QStringList out;
#ifdef Q_OS_WIN
    (void)argc;
    (void)argv;
    for (const std::string& arg : qor::win::commandLineArguments()) {
        out.append(QString::fromStdString(arg));
    }
#else
    for (int i = 1; i < argc; ++i) {
        out.append(QString::fromLocal8Bit(argv[i]));
    }
#endif
    return out;
}

// `qor_sync --quit [SECONDS]`: asks the copy running in this session to end
// and waits for it (10 seconds unless told), for the installer, which
// replaces the program's files. Exit code 0: no copy ran; 3: it ran and has
// ended (the installer starts it again); 4: it still runs; 2: bad usage.
constexpr int kQuitNotRunning = 0;
constexpr int kQuitEnded = 3;
constexpr int kQuitStillRunning = 4;
constexpr int kQuitUsage = 2;

bool isQuitRequest(const QStringList& arguments) {
    return !arguments.isEmpty() && arguments.first() == QStringLiteral("--quit");
}

int runQuit(const QStringList& arguments) {
    int seconds = 10;
    if (arguments.size() > 2) {
        return kQuitUsage;
    }
    if (arguments.size() == 2) {
        bool ok = false;
        seconds = arguments.at(1).toInt(&ok);
        if (!ok || seconds < 0 || seconds > 600) {
            return kQuitUsage;
        }
    }
    switch (qor::host::SingleInstance::askRunningCopyToQuit(seconds * 1000)) {
    case qor::host::SingleInstance::Quit::NotRunning:
        return kQuitNotRunning;
    case qor::host::SingleInstance::Quit::Ended:
        return kQuitEnded;
    case qor::host::SingleInstance::Quit::StillRunning:
        break;
    }
    return kQuitStillRunning;
}

// The one copy's window and its event loop; the lock and the window are
// gone when this returns.
int runWindow(const QStringList& arguments) {
    // The window does not exist yet; requests to show it wait in the event
    // loop until it does.
    qor::host::EngineWindow* shown = nullptr;
    qor::host::SingleInstance instance;
    const auto show = [&shown] {
        if (shown) {
            shown->showFromTray();
        }
    };
    const auto quit = [&shown] {
        if (shown) {
            shown->quitForUpgrade();
        } else {
            QCoreApplication::quit();
        }
    };
    if (instance.start(show, quit) == qor::host::SingleInstance::Start::AnotherRuns) {
        return 0;
    }

    const QString dataDir = QCoreApplication::applicationDirPath() + QStringLiteral("/data");
    const QString library = qor::host::applicationLibraryPath();
    qor::host::EngineWindow window({dataDir + QStringLiteral("/assets"), library, arguments});
    shown = &window;
    if (!window.create(QStringLiteral("qor_sync"), QPoint(10, 10), QSize(1280, 720))) {
        return 1;
    }
    window.setQuitOnClose(true);
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
#ifdef Q_OS_WIN
    qor::win::attachConsole();
    qor::win::initializeCom();
#endif
    const QStringList arguments = hostArguments(argc, argv);
    // A support bundle needs no window, no display and no running copy.
    if (qor::host::isSupportBundleRequest(arguments)) {
        QCoreApplication core(argc, argv);
        return qor::host::runSupportBundle(arguments);
    }
    if (isQuitRequest(arguments)) {
        QCoreApplication core(argc, argv);
        return runQuit(arguments);
    }
    qor::useFreeTypeFontsUnderWine();
    QApplication app(argc, argv);
    const int code = runWindow(arguments);
#ifdef Q_OS_WIN
    qor::win::uninitializeCom();
    // The lock is free, the window gone and everything saved: the process
    // ends here rather than in the DLLs' unload, which can wait for ever.
    qor::win::endProcess(code);
#endif
    return code;
}
