#include "ui/qor_sync_app.h"

#include "core/async.h"
#include "core/errors.h"
#include "page/desktop_shell.h"
#include "page/sync_home_page.h"
#include "platform/preferences_store.h"
#include "ui/main_window.h"
#include "ui/qt_desktop.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLocale>
#include <cstdio>

namespace qor {

QorSyncApp::QorSyncApp(QString windowTitle, QObject* parent)
    : QObject(parent), _window(std::make_unique<MainWindow>()),
      _windowManager(std::make_shared<QtWindowManager>(_window.get())),
      _tray(std::make_shared<QtTrayIcon>()) {
    _window->setWindowTitle(windowTitle);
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
}

int runApp(int argc, char** argv) {
    QApplication app(argc, argv);
    prepareApplication(app);
    try {
        preferencesStore();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qor_sync: preferences store: %s\n", qPrintable(errorText(e)));
    }
    int code = 0;
    {
        QorSyncApp root;
        startDetached(root.start(), "start-up");
        code = QApplication::exec();
    }
    std::fflush(stderr);
    return code;
}

} // namespace qor

extern "C" int qorAppMain(int argc, char** argv) {
    return qor::runApp(argc, argv);
}
