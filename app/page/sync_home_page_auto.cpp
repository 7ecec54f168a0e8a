// Automatic mode: a cycle at once, then a countdown to the next one; and
// the auto-start countdown that switches automatic mode on by itself.
#include "core/async.h"
#include "core/errors.h"
#include "page/page_routine.h"
#include "page/page_runner.h"
#include "page/sync_home_page.h"

namespace qor {

namespace {

// Runs automatic mode as a loop of detached cycles and one-second countdowns. _startAuto starts
// _runAutoCycle, which waits for _syncNow and hands over to _startRepeatCountdown, whose last tick
// starts the next cycle. _autoRunning keeps the loop going, _autoSession tells a restarted loop
// from the old one, and _stopCycle ends it. The auto-start countdown is a second timer that leads
// into _startAuto.
const QString kNotReady =
    QStringLiteral("Sinhronizacija nije moguća: uređaj nije prijavljen. Prvo izvršite Prijavu.");

} // namespace

void SyncHomePage::_startAuto() {
    if (!_deviceReadyForSync()) {
        _appendLog(kNotReady);
        return;
    }
    if (_autoRunning) {
        return;
    }
    // A pending auto-start countdown is dropped, as it would otherwise keep ticking beside the
    // mode it was to start.
    _cancelTimer(_autoStartTimer);
    _autoStartPending = false;
    _autoStartRemaining = 0;
    _autoRunning = true;
    ++_autoSession;
    _repeatRemaining = 0;
    _appendLog(QStringLiteral("Auto sync pokrenut. Interval: ") +
               QString::number(_settings.checkIntervalSeconds) + QStringLiteral(" sekundi."));
    _redraw();
    startDetached(_runAutoCycle(), "automatic cycle");
}

QCoro::Task<> SyncHomePage::_runAutoCycle() {
    PageRoutine routine(this);
    if (!_autoRunning || !_mounted) {
        co_return;
    }
    // A stop and a new start while this cycle runs begin a session of
    // their own; this one must then not start a countdown beside it.
    const int session = _autoSession;
    _cancelTimer(_repeatTimer);
    _repeatRemaining = 0;
    _redraw();
    try {
        // _syncNow also returns normally when the page is busy or no valid token came back, so
        // those cases lead to the countdown and a new try as well.
        co_await _syncNow();
    } catch (const std::exception& error) {
        // A cycle that failed outside its per-firm handling must not end
        // automatic mode silently: it is logged and retried after the pause.
        if (_mounted && _autoRunning && session == _autoSession) {
            _appendLog(QStringLiteral("Greška sinhronizacije: ") + errorText(error));
        }
    }
    if (_mounted && _autoRunning && session == _autoSession) {
        _startRepeatCountdown();
    }
}

void SyncHomePage::_startRepeatCountdown() {
    _cancelTimer(_repeatTimer);
    // With an interval of 0 or less no timer is made: the mode stays on, but no further cycle is
    // started from here.
    if (_settings.checkIntervalSeconds > 0 && _autoRunning) {
        _repeatRemaining = _settings.checkIntervalSeconds;
        if (_mounted) {
            _redraw();
        }
        _repeatTimer = _startSecondsTimer(1, &SyncHomePage::_onRepeatTick);
    } else {
        _repeatRemaining = 0;
        if (_mounted) {
            _redraw();
        }
    }
}

void SyncHomePage::_onRepeatTick() {
    if (!_mounted || !_autoRunning) {
        if (_repeatTimer) {
            _repeatTimer->stop();
        }
        return;
    }
    // An interval of 3 counts 3, 2, 1; the third tick finds 1 and starts the cycle.
    if (_repeatRemaining > 1) {
        --_repeatRemaining;
        _redraw();
        return;
    }
    _cancelTimer(_repeatTimer);
    _repeatRemaining = 0;
    _redraw();
    startDetached(_runAutoCycle(), "automatic cycle");
}

void SyncHomePage::_stopCycle() {
    _autoRunning = false;
    _cancelTimer(_repeatTimer);
    _repeatRemaining = 0;
    // Makes a cycle in flight stale by its number, so its next check ends it.
    ++_runGeneration;
    if (_activeRunner) {
        _activeRunner->cancel();
        _activeRunner.reset();
    }
}

void SyncHomePage::_stopAuto() {
    _stopCycle();
    // The stale cycle will not clear _busy itself, since _syncNow does that only while its run
    // number is current; left set, it would turn away the next cycle.
    _busy = false;
    _appendLog(QStringLiteral("Auto sync zaustavljen."));
    if (_mounted) {
        _redraw();
    }
}

void SyncHomePage::_scheduleAutoStart() {
    _cancelTimer(_autoStartTimer);
    _autoStartPending = false;
    _autoStartRemaining = 0;
    if (!_deviceReadyForSync()) {
        _appendLog(kNotReady);
        if (_mounted) {
            _redraw();
        }
        return;
    }
    if (!_autoRunning && _settings.autoStartSeconds > 0) {
        _autoStartPending = true;
        _autoStartRemaining = _settings.autoStartSeconds;
        _appendLog(QStringLiteral("AutoStart zakazan za ") + QString::number(_settings.autoStartSeconds) +
                   QStringLiteral(" sekundi. Klik na dugme AutoStart prekida čekanje."));
        _redraw();
        _autoStartTimer = _startSecondsTimer(1, &SyncHomePage::_onAutoStartTick);
        return;
    }
    if (_mounted) {
        _redraw();
    }
}

void SyncHomePage::_onAutoStartTick() {
    if (!_mounted) {
        if (_autoStartTimer) {
            _autoStartTimer->stop();
        }
        return;
    }
    if (_autoStartRemaining > 1) {
        --_autoStartRemaining;
        _redraw();
        return;
    }
    _cancelTimer(_autoStartTimer);
    _autoStartPending = false;
    _autoStartRemaining = 0;
    _redraw();
    // _startAuto tests readiness again, as the sign-in may have changed during the countdown.
    _startAuto();
}

void SyncHomePage::_cancelAutoStart() {
    // Without a pending countdown nothing is logged or redrawn.
    if (!_autoStartPending) {
        return;
    }
    _cancelTimer(_autoStartTimer);
    _autoStartPending = false;
    _autoStartRemaining = 0;
    _appendLog(QStringLiteral("AutoStart otkazan od strane korisnika."));
    _redraw();
}

} // namespace qor
