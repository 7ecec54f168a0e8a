#pragma once

#include "core/host_entry.h"
#include "start_data.h"

#include <QLibrary>
#include <QStringList>
#include <QWidget>
#include <memory>

namespace qor::host {

// The one top-level window of the program. Qt owns the native window, the
// window class and the message loop; this keeps the roles the host gives its
// base window: created hidden, "on create" and "on destroy" steps, and
// quitting the program when it is destroyed with quit-on-close set.
class Win32Window : public QWidget {
public:
    Win32Window();
    ~Win32Window() override;

    // Creates the window hidden with its title, origin and size in logical
    // units (Qt scales them by the DPI of the screen they fall on), applies
    // the title bar theme and runs onCreate(). False when that fails.
    bool create(const QString& title, const QPoint& origin, const QSize& size);
    void setQuitOnClose(bool quit) { _quitOnClose = quit; }

protected:
    virtual bool onCreate() { return true; }
    virtual void onDestroy() {}
    bool event(QEvent* e) override;

private:
    bool _quitOnClose = false;
    bool _destroyed = false;
};

// Where the application lies and what it is started with.
struct EngineStartData {
    QString assetsFolder;
    QString appLibrary;
    QStringList arguments;
};

// The window the application runs in: on create it loads the application
// library and starts its entry routine inside this window.
class EngineWindow : public Win32Window {
public:
    explicit EngineWindow(EngineStartData data);

    // Brings the window back from the tray (a second start asked for it).
    void showFromTray();
    // Ends the program without asking, as a confirmed exit does (the
    // installer asked, to replace the program's files).
    void quitForUpgrade();

protected:
    bool onCreate() override;
    void onDestroy() override;

private:
    EngineStartData _data;
    QLibrary _library;
    QorAppShowWindowFn _showWindow = nullptr;
    QorAppQuitFn _quit = nullptr;
    std::unique_ptr<HostStartData> _start;
};

} // namespace qor::host
