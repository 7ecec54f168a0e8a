/*
 * Runs an application library inside a native Qt window. create() makes the window, still hidden,
 * then onCreate() loads the library, looks up its functions and calls its main one with the start
 * data and this window. Later requests to show or quit go to the library's functions if they were
 * found, else to Qt.
 */
#include "engine_window.h"

#include <QCoreApplication>
#include <QEvent>

#ifdef Q_OS_WIN
#include "win/win_host.h"
#endif

namespace qor::host {

Win32Window::Win32Window() : QWidget(nullptr) {}

Win32Window::~Win32Window() = default;

bool Win32Window::create(const QString& title, const QPoint& origin, const QSize& size) {
    setWindowTitle(title);
    setGeometry(QRect(origin, size));
    // The native window exists from here on, still hidden.
    winId();
#ifdef Q_OS_WIN
    qor::win::applyTitleBarTheme(reinterpret_cast<void*>(winId()));
#endif
    return onCreate();
}

// A second close event skips onDestroy() and the quit, because _destroyed is already set; QWidget
// still handles it.
bool Win32Window::event(QEvent* e) {
    if (e->type() == QEvent::Close && !_destroyed) {
        // Only the application's exit path destroys the window; a close
        // that reaches us (interception off) ends the program the same way.
        _destroyed = true;
        onDestroy();
        if (_quitOnClose) {
            QCoreApplication::quit();
        }
    }
#ifdef Q_OS_WIN
    // create() themes the title bar just once, so a palette or theme switch at run time must apply
    // it again.
    if (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::ThemeChange) {
        qor::win::applyTitleBarTheme(reinterpret_cast<void*>(winId()));
    }
#endif
    return QWidget::event(e);
}

EngineWindow::EngineWindow(EngineStartData data) : _data(std::move(data)) {}

bool EngineWindow::onCreate() {
    _library.setFileName(_data.appLibrary);
    if (!_library.load()) {
        return false;
    }
    auto appMain = reinterpret_cast<QorAppMainFn>(_library.resolve(kQorAppMainSymbol));
    _showWindow = reinterpret_cast<QorAppShowWindowFn>(_library.resolve(kQorAppShowWindowSymbol));
    _quit = reinterpret_cast<QorAppQuitFn>(_library.resolve(kQorAppQuitSymbol));
    // Only the main function is required; the other two may stay null and are tested before use.
    if (appMain == nullptr) {
        return false;
    }
    // Held in a member so the start data outlives the appMain call.
    _start = std::make_unique<HostStartData>(_data.assetsFolder, _data.appLibrary, _data.arguments,
                                             static_cast<QWidget*>(this));
    // The library reports success as 0, so a return of 1 makes create() give false.
    return appMain(_start->get()) == 0;
}

void EngineWindow::onDestroy() {}

void EngineWindow::showFromTray() {
    if (_showWindow != nullptr) {
        _showWindow();
    } else {
        show();
        raise();
        activateWindow();
    }
}

void EngineWindow::quitForUpgrade() {
    if (_quit != nullptr) {
        _quit();
    } else {
        QCoreApplication::quit();
    }
}

} // namespace qor::host
