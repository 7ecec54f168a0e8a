#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <memory>

class QApplication;

namespace qor {

class MainWindow;
class QtPageDialogs;
class QtTrayIcon;
class QtWindowManager;
class SyncHomePage;

// The application root: puts the main window, the tray, the dialogs and
// the page together and starts them in the order the start-up needs. It
// keeps no application state; all of that lives in the page.
class QorSyncApp : public QObject {
    Q_OBJECT
public:
    // The host gives the window its title.
    explicit QorSyncApp(QString windowTitle = QStringLiteral("qor_sync"), QObject* parent = nullptr);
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
};

// Names the application, keeps it running with no window shown, sets the
// en-US locale and the light theme.
void prepareApplication(QApplication& app);

// Sets up the application object (title, light theme, en-US), starts the
// program and runs it until it is left; returns the exit code. Expects no
// QApplication to exist yet.
int runApp(int argc, char** argv);

} // namespace qor

// The entry that the host program calls after loading the library.
extern "C" Q_DECL_EXPORT int qorAppMain(int argc, char** argv);
