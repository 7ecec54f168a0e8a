// The page's side of the desktop window and the tray icon, and the way out
// of the program.
#include "core/async.h"
#include "page/desktop_shell.h"
#include "page/page_routine.h"
#include "page/page_runner.h"
#include "page/sync_home_page.h"

#include <cstdio>
#include <cstdlib>

namespace qor {

// With closing intercepted, onWindowClose can choose between hiding and asking. _exitApplication
// switches the interception off again.
QCoro::Task<> SyncHomePage::_configureDesktopWindow() {
    PageRoutine routine(this);
    try {
        if (_services.window) {
            _services.window->setPreventClose(true);
        }
        if (_services.tray) {
            _services.tray->applyContextMenu(buildTrayMenu());
        }
    } catch (...) {
        // Without close interception the close button simply closes.
    }
    co_return;
}

// The option to start in the tray also rules the close button: with it on, closing only hides the
// window and the sync goes on; with it off, the user is asked about leaving.
void SyncHomePage::onWindowClose() {
    if (_settings.startMinimizedToTray) {
        _hideToTray();
    } else {
        startDetached(_requestExit(), "exit request");
    }
}

void SyncHomePage::_hideToTray() {
    if (!_services.window) {
        return;
    }
    _services.window->setSkipTaskbar(true);
    _services.window->hide();
}

// Undoes _hideToTray, which had removed both the taskbar entry and the window, and then brings the
// window to the front.
void SyncHomePage::_showWindowFromTray() {
    if (!_services.window) {
        return;
    }
    _services.window->setSkipTaskbar(false);
    _services.window->show();
    _services.window->focus();
}

void SyncHomePage::_onTrayIconEvent(TrayIconEvent event) {
    if (event == TrayIconEvent::LeftPressed) {
        _showWindowFromTray();
    }
}

// The id means something only to the tray, which turns it into an entry; an unknown id is ignored.
// The keys compared below must match those set by buildTrayMenu.
void SyncHomePage::_onTrayMenuItemClick(int id) {
    if (!_services.tray) {
        return;
    }
    const auto entry = _services.tray->menuEntry(id);
    if (!entry) {
        return;
    }
    if (entry->key == QLatin1String("open_window")) {
        _showWindowFromTray();
    } else if (entry->key == QLatin1String("exit_app")) {
        startDetached(_requestExit(), "exit request");
    }
}

// Without dialogs the question cannot be asked, and the program then stays open.
QCoro::Task<> SyncHomePage::_requestExit() {
    PageRoutine routine(this);
    if (!_services.dialogs) {
        co_return;
    }
    // The texts follow the state at the moment of asking, even if the run
    // ends while the question is open.
    const bool syncRunning = _busy;
    const bool yes = co_await _services.dialogs->askYesNo(exitQuestion(syncRunning));
    if (yes) {
        co_await _exitApplication();
    }
}

// Timers and the running cycle are stopped first, so that no new work begins while the tray and
// the window are taken down.
QCoro::Task<> SyncHomePage::_exitApplication() {
    PageRoutine routine(this);
    _cancelTimer(_autoStartTimer);
    _cancelTimer(_repeatTimer);
    _cancelTimer(_draftWatchTimer);
    if (_activeRunner) {
        _activeRunner->cancel();
    }
    try {
        if (_services.window) {
            _services.window->setPreventClose(false);
        }
        if (_services.tray) {
            // Set before destroy(), so that _refreshTray and _showTrayBalloon keep away from the
            // icon even if destroying it throws.
            _trayGone = true;
            _services.tray->destroy();
        }
        if (_services.window) {
            _services.window->destroy();
        }
    } catch (...) {
        // Leaving goes on regardless.
    }
    std::fflush(stderr);
    // A supplied exitProcess takes the place of std::exit. If it returns, the coroutine simply
    // ends.
    if (_services.exitProcess) {
        _services.exitProcess(0);
    } else {
        std::exit(0);
    }
    co_return;
}

} // namespace qor
