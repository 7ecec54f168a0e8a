#pragma once

#include "core/sync_models.h"
#include "page/page_interfaces.h"

#include <QCoroTask>
#include <QList>
#include <QString>

namespace qor {

// The application's title and the tray icon's tooltip.
extern const QString kAppTitle;
// The program's version ("1.0.0"), the same as its Windows version block
// and its installer give.
extern const QString kAppVersion;

// The tray's context menu: "open_window", a separator and "exit_app", each
// with an identifier no earlier menu used.
QList<TrayMenuEntry> buildTrayMenu();

// "assets/tray_icon.ico" in the data folder beside the running executable.
QString defaultTrayIconPath();

// Icon, tooltip and menu of the tray, in this order. Never fails: the
// first failing step ends it and the program goes on without (part of)
// the tray.
QCoro::Task<> prepareSystemTray(TrayIcon& tray, QString iconPath = defaultTrayIconPath());

// The size and placement of the main window when it first shows.
WindowOptions mainWindowOptions();

// The start-up of the desktop before the page opens: initialises the window
// manager, reads the settings, prepares the tray and asks for the window to
// be shown (or kept hidden in the tray when startMinimizedToTray is set)
// once it is ready. Returns the settings it read. `tray` may be null.
QCoro::Task<SyncSettings> prepareDesktop(WindowManager& window, TrayIcon* tray,
                                         QString iconPath = defaultTrayIconPath());

} // namespace qor
