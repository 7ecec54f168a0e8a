// The watch of the prepared XML folders: on its own timer, uploads what
// the local program prepared for every active firm with eOtp or eRač.
#include "core/async.h"
#include "core/errors.h"
#include "page/page_routine.h"
#include "page/page_runner.h"
#include "page/sync_home_page.h"

namespace qor {

// Replaces a running watch. The old timer is cancelled before the conditions are tested, so a call
// made while the device is not ready, or with an interval of 0 or 1 second, leaves the watch off.
void SyncHomePage::_startDraftFolderWatch(bool checkAtOnce) {
    _cancelTimer(_draftWatchTimer);
    if (!_deviceReadyForSync()) {
        return;
    }
    const int seconds = _settings.draftFolderCheckSeconds;
    if (seconds <= 1) {
        return;
    }
    _appendLog(QStringLiteral("Nadzor pripremljenih XML foldera uključen. Interval: ") +
               QString::number(seconds) + QStringLiteral(" sekundi."));
    if (checkAtOnce) {
        startDetached(_checkDraftFolders(), "folder check");
    }
    _draftWatchTimer = _startSecondsTimer(seconds, &SyncHomePage::_onDraftWatchTick);
}

void SyncHomePage::_onDraftWatchTick() {
    startDetached(_checkDraftFolders(), "folder check");
}

// Raising the serial disowns a check that is still suspended. If it began as 5, the stop makes 6
// and a new check takes 7; when the old one ends, 5 differs from 7 and it leaves the new check's
// flag alone. Uploads are not cancelled here; _cancelSyncForLogout does that through _draftRunner.
void SyncHomePage::_stopDraftFolderWatch() {
    _cancelTimer(_draftWatchTimer);
    _draftCheckRunning = false;
    ++_draftCheckSerial;
}

// Runs one check at a time: a tick that arrives during another check, or while the page is busy,
// is dropped and not queued.
QCoro::Task<> SyncHomePage::_checkDraftFolders() {
    PageRoutine routine(this);
    if (!_mounted || _draftCheckRunning || _busy || !_deviceReadyForSync()) {
        co_return;
    }
    _draftCheckRunning = true;
    const int serial = ++_draftCheckSerial;
    std::shared_ptr<PageRunner> runner;

    std::exception_ptr failure;
    try {
        const bool renewed = co_await _renewToken();
        // The firms are gathered into a list of their own, so a change to _firms during the
        // uploads cannot disturb the loop, and the shared pointers keep each firm alive.
        QList<SyncFirmPtr> active;
        if (renewed && _mounted) {
            for (const auto& firm : std::as_const(_firms)) {
                if (firm->active) {
                    active << firm;
                }
            }
        }
        if (!active.isEmpty()) {
            runner = _makeRunner(_settings, _loginData.token);
            // Published so that a logout can cancel it; the local pointer keeps the runner valid
            // after the member is reset.
            _draftRunner = runner;
            bool changed = false;
            // The check ends without writing anything once a logout, a
            // lost registration or the end of the page cut it off.
            const auto cutOff = [this, &runner] {
                return !_mounted || runner->cancelled() || _loginData.pib.trimmed().isEmpty() ||
                       _loginData.token.trimmed().isEmpty() || _deviceRegistrationRequired;
            };
            // False means only that the check was cut off. A failed upload still gives true, so
            // the next kind and the next firm get their turn. Firm and kind are taken by value
            // because they must outlive the suspension.
            const auto upload = [&](SyncFirmPtr firm, QString kind) -> QCoro::Task<bool> {
                StageInput input{.firm = *firm, .kind = kind};
                const QorSyncResult result =
                    co_await runner->runStage(stages::draftsUpload, std::move(input));
                if (cutOff()) {
                    co_return false;
                }
                if (!result.log.isEmpty() && !result.message.contains(QStringLiteral("nema XML fajlova"))) {
                    _appendLog(result.log);
                }
                if (!result.ok) {
                    // The status begins with "Greška", the prefix by which TrayStatus recognises a
                    // failure when it reads stored statuses.
                    firm->status =
                        QStringLiteral("Greška LOCAL ") + kind + QStringLiteral(": ") + result.message;
                    firm->lastSync = _shortNow();
                    _firmShown(firm);
                    changed = true;
                }
                co_return true;
            };
            bool cut = false;
            for (const auto& firm : std::as_const(active)) {
                if (cutOff()) {
                    cut = true;
                    break;
                }
                if (firm->runsEotp() && !co_await upload(firm, QStringLiteral("EOTP"))) {
                    cut = true;
                    break;
                }
                if (firm->runsErac() && !co_await upload(firm, QStringLiteral("ERAC"))) {
                    cut = true;
                    break;
                }
            }
            // Successful uploads change no status, so the firms are saved only after a failure was
            // noted.
            if (!cut && changed) {
                co_await _saveFirms();
                if (_mounted) {
                    _redraw();
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && _mounted) {
        _appendLog(QStringLiteral("Nadzor pripremljenih XML foldera: ") + errorText(failure));
    }
    // Compared first, so that a newer check's runner is not released by an older check that ends
    // late.
    if (_draftRunner == runner) {
        _draftRunner.reset();
    }
    // A stop (and a newer check) took the flag over meanwhile.
    if (serial == _draftCheckSerial) {
        _draftCheckRunning = false;
    }
}

} // namespace qor
