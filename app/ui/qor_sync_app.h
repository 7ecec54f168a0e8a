#pragma once

#include "platform/app_api.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <memory>

class QApplication;
class QWidget;

namespace qor {

class ActivityLogFile;
class MainWindow;
class QtPageDialogs;
class QtTrayIcon;
class QtWindowManager;
class SyncHomePage;

// The application root: puts the main window, the tray, the dialogs and
// the page together and starts them in the order the start-up needs. It
// keeps no application state; all of that lives in the page.
class QOR_APP_API QorSyncApp : public QObject {
    Q_OBJECT
public:
    // With a host window the main screen goes into it and the window manager
    // drives that window; without one the main screen is its own window,
    // titled as the host would title it.
    explicit QorSyncApp(QWidget* hostWindow = nullptr, QObject* parent = nullptr);
    ~QorSyncApp() override;

    // Window manager, settings, tray, the window-ready callback, then the
    // page. Completes once the page is running.
    QCoro::Task<> start();

    MainWindow* window() const { return _window.get(); }
    QtWindowManager* windowManager() const { return _windowManager.get(); }
    QtTrayIcon* tray() const { return _tray.get(); }
    SyncHomePage* page() const { return _page.get(); }

private:
    std::unique_ptr<MainWindow> _window;
    std::shared_ptr<QtWindowManager> _windowManager;
    std::shared_ptr<QtTrayIcon> _tray;
    std::unique_ptr<SyncHomePage> _page;
    std::shared_ptr<ActivityLogFile> _activityLog;
};

// Names the application, keeps it running with no window shown, sets the
// en-US locale and the light theme.
void prepareApplication(QApplication& app);

// Sets up the running application object (names, light theme, en-US, the
// preferences store) and starts the program in the host's window (or in a
// window of its own). Returns once start-up is under way; the caller runs
// the event loop. The program lives until the process ends.
void startApp(QWidget* hostWindow);

// For development without the host program: makes the application object,
// starts the program and runs it until it is left; returns the exit code.
int runApp(int argc, char** argv);

} // namespace qor

struct QorHostStartData;

// The entries the host program resolves after loading the library
// (core/host_entry.h).
extern "C" Q_DECL_EXPORT int qorAppMain(const QorHostStartData* data);
extern "C" Q_DECL_EXPORT void qorAppShowWindow();
extern "C" Q_DECL_EXPORT void qorAppQuit();
