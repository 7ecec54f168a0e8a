/*
 * Builds the tray menu and runs the start-up steps that precede the page. prepareDesktop
 * initialises the window manager, awaits the stored settings, sets up the tray if there is one,
 * then registers a callback for the window. The settings are read first because they decide
 * whether that callback shows or hides it.
 */
#include "page/desktop_shell.h"

#include "core/sync_storage.h"
#include "platform/system_info.h"

#include <QFileInfo>

namespace qor {

const QString kAppTitle = QStringLiteral("QOR Sync Manager");
// The project version of the build (CMake).
const QString kAppVersion = QStringLiteral(QOR_VERSION);

QList<TrayMenuEntry> buildTrayMenu() {
    // Shared by all calls and never reset: the first menu gets 1, 2 and 3, the next 4, 5 and 6.
    static int lastId = 0;
    return {
        {.id = ++lastId,
         .key = QStringLiteral("open_window"),
         .label = QStringLiteral("Otvori QOR Sync Manager")},
        {.id = ++lastId, .separator = true, .enabled = false},
        {.id = ++lastId, .key = QStringLiteral("exit_app"), .label = QStringLiteral("Izlaz")},
    };
}

QString defaultTrayIconPath() {
    const QString exe = systemInfo().executablePath();
    return QFileInfo(exe).absolutePath() + QStringLiteral("/data/assets/tray_icon.ico");
}

QCoro::Task<> prepareSystemTray(TrayIcon& tray, QString iconPath) {
    try {
        tray.setIcon(iconPath);
        tray.setToolTip(kAppTitle);
        tray.applyContextMenu(buildTrayMenu());
    } catch (...) {
        // The program runs without (part of) the tray.
    }
    co_return;
}

WindowOptions mainWindowOptions() {
    return WindowOptions{};
}

QCoro::Task<SyncSettings> prepareDesktop(WindowManager& window, TrayIcon* tray, QString iconPath) {
    window.initialize();
    SyncStorage storage;
    const SyncSettings settings = co_await storage.loadSettings();
    if (tray) {
        co_await prepareSystemTray(*tray, iconPath);
    }
    const bool toTray = settings.startMinimizedToTray;
    // The callback may run after this coroutine has ended, so it copies the flag; window is held
    // by reference and must outlive it.
    window.waitUntilReadyToShow(mainWindowOptions(), [&window, toTray] {
        if (toTray) {
            window.setSkipTaskbar(true);
            window.hide();
        } else {
            window.show();
            window.focus();
        }
    });
    co_return settings;
}

} // namespace qor
