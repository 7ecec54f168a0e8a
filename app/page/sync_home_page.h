#pragma once

#include "platform/app_api.h"

#include "core/sync_models.h"
#include "core/sync_storage.h"
#include "page/page_interfaces.h"
#include "page/page_state.h"
#include "page/page_view.h"
#include "page/tray_status.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qor {

class ActivityLogFile;
class Clock;
class PageRunner;
class PreferencesStore;

// Makes the runner of one sync cycle or one folder check: the settings of
// the run and the token at its start.
using PageRunnerFactory =
    std::function<std::shared_ptr<PageRunner>(const SyncSettings& settings, const QString& token)>;

// Everything the page takes from outside. Missing desktop services are
// skipped (a machine without a tray still syncs); the rest fall back to
// the product's own.
struct PageServices {
    std::shared_ptr<WindowManager> window;
    std::shared_ptr<TrayIcon> tray;
    std::shared_ptr<PageDialogs> dialogs;
    std::shared_ptr<MessageBar> messageBar;
    std::shared_ptr<StartWithSystem> startWithSystem;
    // Ends the process; the product's ends it for real.
    std::function<void(int code)> exitProcess;
    // The local wall clock; the platform's when empty.
    std::shared_ptr<const Clock> clock;
    // The length of one second for every page timer: the countdowns tick
    // once per `second`, the folder watch every N of them.
    std::chrono::milliseconds second{1000};
    // Where settings, sign-in and firms live; the process-wide store when
    // empty.
    std::shared_ptr<PreferencesStore> store;
    // The runner of a cycle or check; QorSyncRunner when empty.
    PageRunnerFactory makeRunner;
    // Where every log entry is also written, masked; none when empty.
    std::shared_ptr<ActivityLogFile> activityLog;
};

// The main page: all state of the running program and every routine that
// changes it. The widget layer reads the state through view() after each
// stateChanged() and calls the routines from its controls; it keeps no
// state of its own. Everything runs on the main thread; the routines are
// coroutines that re-check the page, the run number and their runner after
// every wait.
class QOR_APP_API SyncHomePage : public QObject, private HomePageState {
    Q_OBJECT
public:
    explicit SyncHomePage(PageServices services = {}, QObject* parent = nullptr);
    ~SyncHomePage() override;
    SyncHomePage(const SyncHomePage&) = delete;
    SyncHomePage& operator=(const SyncHomePage&) = delete;

    // Page start: subscribes to window and tray events and starts the
    // desktop set-up and the load, waiting for neither.
    void initState();
    // Page end: cancels the three timers and unsubscribes. A running cycle
    // is left alone; after this the page counts as no longer shown.
    void dispose();

    // Routines of this page that have started and not yet ended; a page
    // may only be destroyed when this is 0.
    int routinesInFlight() const { return _routinesInFlight; }

    // The read-only face of the state for the widgets.
    PageView view() const { return PageView(*this); }

    // ---- intent methods: what the widgets and the host ask of the page ----
    // "Obriši log".
    void _clearLog();
    // The user typed in the "Godina" field.
    void _setYearText(const QString& text) { _yearController = text; }
    // Runs `follow` (one scroll position moving after the other) unless a
    // follow is already running, so the two views do not chase each other.
    void _followScrollPosition(const std::function<void()>& follow);
    // "Prikaži samo aktivne"; switching it on drops a selected inactive firm.
    void _setShowOnlyActive(bool value);
    // Tapping a row selects it, or clears the selection when it was selected.
    void _toggleFirmSelection(const QString& firmId);

    void _showWindowFromTray();
    QCoro::Task<> _requestExit();
    QCoro::Task<> _exitApplication();

    void _startAuto();
    void _stopAuto();
    void _scheduleAutoStart();
    void _cancelAutoStart();

    QCoro::Task<> _login();
    QCoro::Task<> _logout();

    QCoro::Task<> _refreshFirmsFromWeb();
    QCoro::Task<> _addFirm();
    QCoro::Task<> _setFirmLocalId(SyncFirmPtr firm, std::optional<QString> value);
    QCoro::Task<> _setFirmActive(SyncFirmPtr firm, bool value);
    // `eotp` is true for the eOtp box, false for the eRač box.
    QCoro::Task<> _setFirmApp(SyncFirmPtr firm, bool eotp, bool value);
    QCoro::Task<> _setFirmFiscal(SyncFirmPtr firm, bool value);
    // "Podešavanja".
    QCoro::Task<> _openSettings();

signals:
    // The redraw: the widget layer re-reads the state.
    void stateChanged();
    // A log line was added to _logText: the log view appends it at once.
    // Nothing else is redrawn for a line.
    void logAppended();
    // The shown values of this firm of the list changed; the rest of the
    // screen did not.
    void firmChanged(const qor::SyncFirm* firm);
    // 50 ms after a log line: the log view jumps to its end.
    void logScrollRequested();
    // _load has ended.
    void loadFinished();

private:
    friend class PageRoutine;
    friend class PageView;
    // The tests' way to the state and to the routines below
    // (tests/page/page_test_access.h); nothing in the application defines
    // it.
    friend struct PageTestAccess;

    const PageServices& services() const { return _services; }

    // The signed-in PIB and token are present and the server has not
    // dropped the registration.
    bool _deviceReadyForSync() const;

    // ---- state, load and log ----
    // The whole screen and the tray again, from the state.
    void _redraw();
    // One firm's shown values (status, last sync) changed: its row only.
    void _firmShown(const SyncFirmPtr& firm);
    // Appends one stamped line; the message is kept as it is, line feeds
    // included.
    void _appendLog(const QString& message);
    // day.month.year hour:minute, the firm table's last sync stamp.
    QString _shortNow() const;
    QCoro::Task<> _saveYear();
    QCoro::Task<> _ensureSyncFolder();
    QCoro::Task<> _load();
    // The renewal (logged) and the firm refresh of the start-up, then the
    // folder watch's first check: started by it when watchRunning is false,
    // else run once on the watch _load started.
    QCoro::Task<> _renewAndRefreshAtStart(bool watchRunning);

    // ---- window and tray ----
    QCoro::Task<> _configureDesktopWindow();
    void onWindowClose();
    void _hideToTray();
    void _onTrayIconEvent(TrayIconEvent event);
    void _onTrayMenuItemClick(int id);

    // ---- automatic mode ----
    QCoro::Task<> _runAutoCycle();
    void _startRepeatCountdown();
    // Ends the automatic mode and the running cycle: no repeat pending, the
    // cycle's run number stale, its runner cancelled.
    void _stopCycle();

    // ---- sign-in ----
    QCoro::Task<bool> _renewToken(bool logSuccess = false);
    QCoro::Task<bool> _performRenewToken(bool logSuccess);
    QCoro::Task<> _markDeviceRegistrationRequired();
    void _cancelSyncForLogout(bool logLogoutReason = false);
    static bool _isRegistrationDeviceError(const QString& errorText);
    QCoro::Task<> _showLogoutFromOtherDeviceDialog();

    // ---- firms ----
    void _mergeWebFirms(const QList<SyncFirm>& webFirms);
    bool _normalizeActiveFirms();

    // ---- prepared XML folder watch ----
    void _startDraftFolderWatch(bool checkAtOnce);
    void _stopDraftFolderWatch();
    QCoro::Task<> _checkDraftFolders();

    // ---- sync cycle ----
    QCoro::Task<> _syncNow();

    // ---- tray status ----
    // Tooltip and badge from the state, the failing firms counted again;
    // runs on every redraw.
    void _refreshTray();
    // The same with the count kept since, which a finished firm moved.
    void _showTrayStatus();
    void _trayFirmFinished(const SyncFirm& firm, bool failed);
    // `automatic`: the cycle was started by automatic mode.
    void _trayTokenRefused(bool automatic);
    void _trayTokenAccepted();
    // Shows the balloon unless notifications are off, the window is in
    // front or the tray is gone. Balloons belong to automatic mode; the
    // callers see to that.
    void _showTrayBalloon(const std::optional<TrayBalloon>& balloon);

    QDateTime _now() const;
    std::shared_ptr<PageRunner> _makeRunner(const SyncSettings& settings, const QString& token) const;
    QCoro::Task<> _saveFirms();
    QList<SyncFirm> _firmValues() const;
    void _cancelTimer(QTimer*& timer);
    QTimer* _startSecondsTimer(int seconds, void (SyncHomePage::*tick)());
    void _onAutoStartTick();
    void _onRepeatTick();
    void _onDraftWatchTick();
    bool _isStale(int runNumber, const std::shared_ptr<PageRunner>& runner) const;
    // One firm's turn through the table of stages (sync_home_page_cycle.cpp).
    struct FirmTurn;
    // One firm of a cycle; true when the cycle became stale on the way.
    QCoro::Task<bool> _syncFirm(SyncFirmPtr firm, SyncSettings settings, int runNumber,
                                std::shared_ptr<PageRunner> runner);

    SyncStorage _storage;
    PageServices _services;
    QTimer _logScrollTimer;
    QList<QMetaObject::Connection> _subscriptions;
    int _routinesInFlight = 0;
};

} // namespace qor
