#pragma once

#include "core/sync_models.h"
#include "page/log_lines.h"
#include "page/tray_status.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

class QTimer;

namespace qor {

class PageRunner;
class PendingRenewal;

using SyncFirmPtr = std::shared_ptr<SyncFirm>;

// The main page's state in small groups. The page holds them as one
// private base, so its routines use the names as they are and nothing
// outside the page reaches them; the widgets read a PageView.

// Settings of the program and the "Godina" field.
struct PageSetupState {
    SyncSettings _settings;
    // Text of the "Godina" field as the user typed it; saved at a cycle's start.
    QString _yearController;
};

struct PageSignInState {
    SyncLoginData _loginData;
    QString _webUserName;
    QString _webUserPib;
    bool _deviceRegistrationRequired = false;
    bool _logoutInProgress = false;
    std::shared_ptr<PendingRenewal> _renewTokenInFlight;
    std::optional<QDateTime> _lastTokenRenewal;
};

struct PageFirmsState {
    QList<SyncFirmPtr> _firms;
    LocalFirmCatalog _localFirmCatalog;
    std::optional<QString> _selectedFirmId;
    bool _showOnlyActive = true;
};

// The running sync cycle.
struct PageCycleState {
    bool _busy = false;
    std::shared_ptr<PageRunner> _activeRunner;
    int _runGeneration = 0;
};

struct PageAutoModeState {
    QTimer* _autoStartTimer = nullptr;
    QTimer* _repeatTimer = nullptr;
    bool _autoRunning = false;
    bool _autoStartPending = false;
    int _autoStartRemaining = 0;
    int _repeatRemaining = 0;
    // Counts the switch-ons of automatic mode.
    int _autoSession = 0;
};

// The watch of the prepared XML folders.
struct PageFolderWatchState {
    QTimer* _draftWatchTimer = nullptr;
    bool _draftCheckRunning = false;
    std::shared_ptr<PageRunner> _draftRunner;
    // Counts folder checks and stops of the watch, so that a check that
    // outlived a stop leaves the flags of a newer one alone.
    int _draftCheckSerial = 0;
};

struct PageLogState {
    // The newest entries only; the day files keep them all.
    LogLines _logText;
    bool _echoLog = false;
};

struct PageTrayState {
    TrayStatus _trayStatus;
    std::optional<TrayView> _trayShown;
    bool _trayGone = false;
};

struct PageScreenState {
    // false once the page was disposed.
    bool _mounted = true;
    // Guard while one horizontal scroll position follows the other. The
    // positions themselves live in the views.
    bool _syncingScrollbars = false;
};

struct HomePageState : PageSetupState,
                       PageSignInState,
                       PageFirmsState,
                       PageCycleState,
                       PageAutoModeState,
                       PageFolderWatchState,
                       PageLogState,
                       PageTrayState,
                       PageScreenState {};

} // namespace qor
