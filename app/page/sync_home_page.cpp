// The page's state, its start-up (_load), disposal and the activity log.
#include "page/sync_home_page.h"

#include "core/async.h"
#include "core/errors.h"
#include "page/activity_log_file.h"
#include "page/page_log.h"
#include "page/page_routine.h"
#include "page/page_runner.h"
#include "page/secret_mask.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/native_path.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <limits>

namespace qor {

namespace {

// Starts the page, loads its stored state, ends it again, and holds the activity log and the small
// helpers the page's other routines share. initState starts _load without waiting for it; _load
// fills settings, sign-in, firms and catalog, then renews the token, refreshes the firms, starts
// the folder watch and lastly schedules automatic mode. dispose clears _mounted, and _load stops
// at its next test of that flag. Log lines go through _appendLog, which joins the redraws of a
// burst into one.
const QString kNotSignedIn =
    QStringLiteral("Računar još nije potvrđen. Potrebna je prva prijava email kodom.");

} // namespace

SyncHomePage::SyncHomePage(PageServices services, QObject* parent)
    : QObject(parent), _storage(services.store), _services(std::move(services)) {
    _echoLog = qEnvironmentVariable("QOR_SYNC_ECHO_LOG") == QLatin1String("1");
    _logScrollTimer.setSingleShot(true);
    _logScrollTimer.setInterval(50);
    connect(&_logScrollTimer, &QTimer::timeout, this, &SyncHomePage::logScrollRequested);
}

SyncHomePage::~SyncHomePage() {
    if (_mounted) {
        dispose();
    }
    if (_routinesInFlight > 0) {
        qCWarning(lcPage, "main page destroyed with %d routines still running", _routinesInFlight);
    }
}

void SyncHomePage::initState() {
    if (_services.window) {
        _subscriptions << connect(_services.window.get(), &WindowManager::closeRequested, this,
                                  &SyncHomePage::onWindowClose);
    }
    if (_services.tray) {
        _subscriptions << connect(_services.tray.get(), &TrayIcon::iconEvent, this,
                                  &SyncHomePage::_onTrayIconEvent);
        _subscriptions << connect(_services.tray.get(), &TrayIcon::menuItemClicked, this,
                                  &SyncHomePage::_onTrayMenuItemClick);
        _subscriptions << connect(this, &SyncHomePage::stateChanged, this, &SyncHomePage::_refreshTray);
    }
    startDetached(_configureDesktopWindow(), "window set-up");
    startDetached(_load(), "page load");
}

// Runs from the destructor too when the page is still mounted. A cycle in flight is not stopped
// here, but _isStale sees the cleared _mounted and the cycle ends at its next check.
void SyncHomePage::dispose() {
    _cancelTimer(_autoStartTimer);
    _cancelTimer(_repeatTimer);
    _cancelTimer(_draftWatchTimer);
    for (const auto& connection : std::as_const(_subscriptions)) {
        disconnect(connection);
    }
    _subscriptions.clear();
    _logScrollTimer.stop();
    _mounted = false;
}

bool SyncHomePage::_deviceReadyForSync() const {
    return !_loginData.pib.trimmed().isEmpty() && !_loginData.token.trimmed().isEmpty() &&
           !_deviceRegistrationRequired;
}

QDateTime SyncHomePage::_now() const {
    return _services.clock ? _services.clock->now() : clock().now();
}

std::shared_ptr<PageRunner> SyncHomePage::_makeRunner(const SyncSettings& settings,
                                                      const QString& token) const {
    if (_services.makeRunner) {
        return _services.makeRunner(settings, token);
    }
    return makeQorSyncPageRunner(settings, token);
}

void SyncHomePage::_redraw() {
    emit stateChanged();
}

void SyncHomePage::_firmShown(const SyncFirmPtr& firm) {
    if (firm && _mounted) {
        emit firmChanged(firm.get());
    }
}

void SyncHomePage::_appendLog(const QString& message) {
    const QDateTime now = _now();
    // The screen, the file and the console get the same line, never with a
    // secret in it: a server's refusal may quote the request it refused.
    secretMask().rememberLogin(_loginData);
    const QString line = secretMask().mask(now.toString(QStringLiteral("dd.MM.yyyy. HH:mm:ss")) +
                                           QStringLiteral("  ") + message + QLatin1Char('\n'));
    _logText.append(line);
    if (_services.activityLog) {
        _services.activityLog->append(now.date(), line);
    }
    if (_echoLog) {
        const QByteArray bytes = line.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    }
    // Only the log view takes a line: what else a routine changed it
    // redraws itself, and a firm's row goes by firmChanged().
    emit logAppended();
    _logScrollTimer.start();
}

void SyncHomePage::_clearLog() {
    _logText.clear();
    _redraw();
}

QString SyncHomePage::_shortNow() const {
    return _now().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// Moves the typed year into the settings and stores them all. _syncNow waits for this before it
// copies the settings, so a cycle runs with the year from the field.
QCoro::Task<> SyncHomePage::_saveYear() {
    PageRoutine routine(this);
    _settings.year = _yearController.trimmed();
    co_await _storage.saveSettings(_settings);
}

QCoro::Task<> SyncHomePage::_ensureSyncFolder() {
    PageRoutine routine(this);
    const QString folder = _settings.normalizedRuvPath() + QStringLiteral("QOR_SYNC\\");
    const QString path = nativePath(folder);
    if (!QFileInfo(path).isDir()) {
        // Also past 260 characters on Windows.
        if (const std::optional<QString> error = makeFolderPath(path)) {
            _appendLog(QStringLiteral("Greška pri kreiranju foldera QOR_SYNC: ") + *error);
        } else {
            _appendLog(QStringLiteral("Kreiran folder za sinhronizaciju: ") + folder);
        }
    }
    co_return;
}

QCoro::Task<> SyncHomePage::_load() {
    PageRoutine routine(this);
    _settings = co_await _storage.loadSettings();
    _loginData = co_await _storage.loadLogin();
    secretMask().rememberLogin(_loginData);
    QList<SyncFirm> firms;
    std::exception_ptr firmsError;
    try {
        firms = co_await _storage.loadFirms();
    } catch (...) {
        // A damaged firm list must not stop the start-up; it stays in the
        // store untouched until the list is saved anew.
        firmsError = std::current_exception();
    }
    _firms.clear();
    for (const auto& firm : std::as_const(firms)) {
        _firms << std::make_shared<SyncFirm>(firm);
    }
    _localFirmCatalog = co_await _storage.loadLocalFirmCatalog();
    if (!_mounted) {
        co_return;
    }
    if (firmsError) {
        _appendLog(QStringLiteral("Greška pri čitanju liste firmi: ") + errorText(firmsError));
    }

    if (_localFirmCatalog.isEmpty()) {
        static const QRegularExpression threeDigits(QStringLiteral("^\\d{3}$"));
        for (const auto& firm : std::as_const(_firms)) {
            const QString local = firm->localFirm.trimmed();
            if (threeDigits.match(local).hasMatch()) {
                _localFirmCatalog[local] = firm->name;
            }
        }
        if (!_localFirmCatalog.isEmpty()) {
            co_await _storage.saveLocalFirmCatalog(_localFirmCatalog);
            if (!_mounted) {
                co_return;
            }
        }
    }

    if (_normalizeActiveFirms()) {
        co_await _saveFirms();
        if (!_mounted) {
            co_return;
        }
    }
    _trayStatus.load(_firms);

    _yearController = _settings.year;
    _redraw();

    co_await _ensureSyncFolder();
    if (!_mounted) {
        co_return;
    }
    _appendLog(QStringLiteral("Aplikacija pokrenuta. RUV=") + _settings.normalizedRuvPath());

    if (_loginData.pib.trimmed().isEmpty()) {
        _appendLog(kNotSignedIn);
        _scheduleAutoStart();
    } else if (_deviceReadyForSync()) {
        // A stored token is enough to work with: neither the renewal nor the
        // firm list holds up the automatic start or the folder watch, so a
        // server that stalls at start-up cannot leave the program idle. A
        // cycle or a check that needs the renewal waits for it.
        QCoro::Task<> startUp = _renewAndRefreshAtStart(true);
        _startDraftFolderWatch(false);
        _scheduleAutoStart();
        co_await std::move(startUp);
    } else {
        // Without a token only the renewal can give one; until it has, there
        // is nothing to start.
        co_await _renewAndRefreshAtStart(false);
        if (!_mounted) {
            co_return;
        }
        _scheduleAutoStart();
    }
    if (_mounted) {
        emit loadFinished();
    }
}

QCoro::Task<> SyncHomePage::_renewAndRefreshAtStart(bool watchRunning) {
    PageRoutine routine(this);
    co_await _renewToken(true);
    if (!_mounted || _loginData.token.trimmed().isEmpty()) {
        co_return;
    }
    co_await _refreshFirmsFromWeb();
    if (!_mounted) {
        co_return;
    }
    if (!watchRunning) {
        _startDraftFolderWatch(true);
    } else if (_draftWatchTimer) {
        // The first check goes over the refreshed list; a watch that was
        // stopped meanwhile stays stopped.
        startDetached(_checkDraftFolders(), "folder check");
    }
}

void SyncHomePage::_followScrollPosition(const std::function<void()>& follow) {
    if (_syncingScrollbars) {
        return;
    }
    // Moving one view may call back here while follow runs; the flag makes that nested call return
    // at once.
    _syncingScrollbars = true;
    follow();
    _syncingScrollbars = false;
}

void SyncHomePage::_setShowOnlyActive(bool value) {
    _showOnlyActive = value;
    if (value && _selectedFirmId) {
        for (const auto& firm : std::as_const(_firms)) {
            if (firm->firmId == *_selectedFirmId && !firm->active) {
                _selectedFirmId.reset();
                break;
            }
        }
    }
    _redraw();
}

void SyncHomePage::_toggleFirmSelection(const QString& firmId) {
    if (_selectedFirmId == firmId) {
        _selectedFirmId.reset();
    } else {
        _selectedFirmId = firmId;
    }
    _redraw();
}

QList<SyncFirm> SyncHomePage::_firmValues() const {
    QList<SyncFirm> values;
    values.reserve(_firms.size());
    for (const auto& firm : _firms) {
        values << *firm;
    }
    return values;
}

QCoro::Task<> SyncHomePage::_saveFirms() {
    co_await _storage.saveFirms(_firmValues());
}

// Takes the pointer by reference to null it, so a second call does nothing. Deletion is deferred
// because _onRepeatTick and _onAutoStartTick call this from the timer's own timeout signal.
void SyncHomePage::_cancelTimer(QTimer*& timer) {
    if (timer) {
        timer->stop();
        timer->deleteLater();
        timer = nullptr;
    }
}

QTimer* SyncHomePage::_startSecondsTimer(int seconds, void (SyncHomePage::*tick)()) {
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    // Stored periods are not limited on load; a huge one must not wrap
    // around into a timer that fires all the time.
    const qint64 period = qint64(_services.second.count()) * seconds;
    // With a second of 1000 ms, 3000000 seconds give 3000000000 ms, above the int limit of
    // 2147483647, and are held at that limit. A zero or negative product becomes 1 ms.
    timer->setInterval(int(std::clamp<qint64>(period, 1, std::numeric_limits<int>::max())));
    connect(timer, &QTimer::timeout, this, tick);
    timer->start();
    return timer;
}

} // namespace qor
