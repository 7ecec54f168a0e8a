#include "ui/qor_sync_app.h"

#include "core/async.h"
#include "core/errors.h"
#include "page/activity_log_file.h"
#include "page/desktop_shell.h"
#include "page/sync_home_page.h"
#include "platform/app_folders.h"
#include "platform/clock.h"
#include "platform/preferences_store.h"
#include "ui/main_window.h"
#include "ui/qt_desktop.h"
#include "ui/theme.h"

#include "core/host_entry.h"
#include "ui/ui_log.h"

#include <QApplication>
#include <QLocale>
#include <QPixmapCache>
#include <QVBoxLayout>

namespace qor {

namespace {
// Room for the pictures of a screenful of rows many times over.
constexpr int kStylePictureCacheKb = 2048;
} // namespace

QorSyncApp::QorSyncApp(QWidget* hostWindow, QObject* parent)
    : QObject(parent), _window(std::make_unique<MainWindow>(hostWindow)),
      _windowManager(std::make_shared<QtWindowManager>(hostWindow ? hostWindow : _window.get())),
      _tray(std::make_shared<QtTrayIcon>()) {
    if (hostWindow) {
        auto* layout = new QVBoxLayout(hostWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(_window.get());
    } else {
        _window->setWindowTitle(QStringLiteral("qor_sync"));
    }
    _windowManager->setTrayCheck([tray = std::weak_ptr<QtTrayIcon>(_tray)] {
        const auto icon = tray.lock();
        return icon && icon->isShown();
    });
}

QorSyncApp::~QorSyncApp() {
    if (_page) {
        _page->dispose();
        _window->setPage(nullptr);
        if (_page->routinesInFlight() > 0) {
            // Routines cut off by the exit still refer to the page; the
            // process is ending, so it is left to the system.
            (void)_page.release();
        }
    }
    if (_activityLog) {
        // Also when the page was left to the system: the last entries reach
        // the file, and the writer thread is gone before the process ends.
        _activityLog->stop();
    }
}

QCoro::Task<> QorSyncApp::start() {
    co_await prepareDesktop(*_windowManager, _tray.get());
    PageServices services{
        .window = _windowManager,
        .tray = _tray,
        .dialogs = std::make_shared<QtPageDialogs>(_window.get()),
        .messageBar = std::make_shared<QtMessageBar>(_window.get()),
        .startWithSystem = std::make_shared<WindowsStartWithSystem>(),
        .exitProcess = [](int code) { QCoreApplication::exit(code); },
    };
    _activityLog = std::make_shared<ActivityLogFile>(activityLogFolder(), clock().now().date());
    services.activityLog = _activityLog;
    _page = std::make_unique<SyncHomePage>(std::move(services));
    _window->setPage(_page.get());
    _windowManager->markContentReady();
    _page->initState();
}

void prepareApplication(QApplication& app) {
    // The application title. No display name: Qt would append it to the
    // window title, which the host gives.
    QApplication::setApplicationName(QStringLiteral("QOR Sync Manager"));
    // The program lives on in the tray with no window shown.
    QApplication::setQuitOnLastWindowClosed(false);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    applyLightTheme(app);
    // The style keeps a picture of every drawn selector of the firm table
    // (each a key of its own), some 15 kB a firm up to the default 10 MB.
    // The rows on screen fit in far less; the others are drawn again when
    // scrolled to.
    QPixmapCache::setCacheLimit(kStylePictureCacheKb);
}

namespace {
// The one running program; it lives until the application quits.
QorSyncApp* runningApp = nullptr;
} // namespace

void startApp(QWidget* hostWindow) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    prepareApplication(*app);
    try {
        preferencesStore();
    } catch (const std::exception& e) {
        qCWarning(lcUi, "preferences store: %s", qPrintable(errorText(e)));
    }
    runningApp = new QorSyncApp(hostWindow);
    // Torn down before the host's window goes, which holds the main screen.
    QObject::connect(app, &QCoreApplication::aboutToQuit, [] {
        delete runningApp;
        runningApp = nullptr;
    });
    startDetached(runningApp->start(), "start-up");
}

int runApp(int argc, char** argv) {
    QApplication app(argc, argv);
    startApp(nullptr);
    const int code = QApplication::exec();
    std::fflush(stderr);
    return code;
}

} // namespace qor

extern "C" int qorAppMain(const QorHostStartData* data) {
    if (data == nullptr || data->structSize < static_cast<int>(sizeof(QorHostStartData)) ||
        qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return 1;
    }
    qor::startApp(static_cast<QWidget*>(data->hostWindow));
    return 0;
}

extern "C" void qorAppShowWindow() {
    if (qor::runningApp != nullptr && qor::runningApp->page() != nullptr) {
        qor::runningApp->page()->_showWindowFromTray();
    }
}

extern "C" void qorAppQuit() {
    if (qor::runningApp != nullptr && qor::runningApp->page() != nullptr) {
        qor::startDetached(qor::runningApp->page()->_exitApplication(), "quit request");
    } else {
        QCoreApplication::exit(0);
    }
}
