// Sign-in of the workstation: token renewal, a lost registration, login and
// logout.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "page/page_routine.h"
#include "page/page_runner.h"
#include "page/pending_renewal.h"
#include "page/sync_home_page.h"

#include <QCoroSignal>

namespace qor {

namespace {

// A renewal answers from memory for this long after the last good one.
constexpr qint64 kRenewalWindowMs = 20'000;

// Matching is by substring against text already put in lower case, so a phrase added here must be
// in lower case or it can never match.
const QStringList& registrationPhrases() {
    static const QStringList phrases = {
        QStringLiteral("više nije registrovan"),
        QStringLiteral("nije registrovan za operatera"),
        QStringLiteral("uređaj nije registrovan"),
        QStringLiteral("racunar nije registrovan"),
        QStringLiteral("računar nije registrovan"),
        QStringLiteral("odjavljen"),
        QStringLiteral("blokiran"),
    };
    return phrases;
}

QString registeredDevice(const SyncLoginData& login) {
    const QString device = login.registeredDeviceName.trimmed();
    return device.isEmpty() ? QStringLiteral("prethodno registrovani uređaj") : device;
}

} // namespace

// Decides from the wording of an error alone. For example "Uređaj je BLOKIRAN" becomes "uređaj je
// blokiran", contains "blokiran" and gives true; a text with none of the phrases counts as an
// ordinary failure.
bool SyncHomePage::_isRegistrationDeviceError(const QString& errorText) {
    const QString lower = errorText.toLower();
    for (const auto& phrase : registrationPhrases()) {
        if (lower.contains(phrase)) {
            return true;
        }
    }
    return false;
}

// Lets callers share one request: the first to arrive runs _performRenewToken, and those who come
// while it is suspended wait for its result or its exception. Only the first caller's logSuccess
// has an effect.
QCoro::Task<bool> SyncHomePage::_renewToken(bool logSuccess) {
    PageRoutine routine(this);
    if (_loginData.pib.trimmed().isEmpty() || _deviceRegistrationRequired) {
        co_return false;
    }
    if (_lastTokenRenewal) {
        // A clock set back must not keep the window open.
        const qint64 elapsed = _lastTokenRenewal->msecsTo(_now());
        // With the last renewal at 10:00:00, a call 19,999 ms later answers true without a request
        // and one at 20,000 ms asks again. A clock set back a minute gives -60,000 and also asks
        // again.
        if (elapsed >= 0 && elapsed < kRenewalWindowMs) {
            co_return true;
        }
    }
    // The local copy of the shared pointer keeps the record alive through the wait, since the
    // caller that owns the request drops the member before it wakes the others.
    if (auto pending = _renewTokenInFlight) {
        if (!pending->done) {
            co_await qCoro(pending.get(), &PendingRenewal::finished);
        }
        if (pending->error) {
            std::rethrow_exception(pending->error);
        }
        co_return pending->result;
    }

    auto pending = std::make_shared<PendingRenewal>();
    // Published before the first suspension; otherwise a second caller could slip in during the
    // request and send its own.
    _renewTokenInFlight = pending;
    try {
        pending->result = co_await _performRenewToken(logSuccess);
    } catch (...) {
        pending->error = std::current_exception();
    }
    // Dropped before finish() wakes the waiters, so that one of them asking again starts afresh
    // and does not find the completed record.
    if (_renewTokenInFlight == pending) {
        _renewTokenInFlight.reset();
    }
    pending->finish();
    if (pending->error) {
        std::rethrow_exception(pending->error);
    }
    co_return pending->result;
}

// True means that there is a token to work with, not that it is a new one: when the request fails
// for a reason other than a lost registration, the existing token is kept and used.
QCoro::Task<bool> SyncHomePage::_performRenewToken(bool logSuccess) {
    PageRoutine routine(this);
    const SyncLoginData sent = _loginData;
    // A logout or a new sign-in replaced the login while the request ran;
    // its answer belongs to the old login and must neither bring it back
    // nor block the new one.
    const auto replaced = [this, &sent] {
        return _loginData != sent || _deviceRegistrationRequired;
    };

    std::exception_ptr failure;
    std::optional<SyncLoginData> renewed;
    try {
        SyncApiClient client(_settings);
        renewed = co_await client.renewLoginToken(sent);
    } catch (...) {
        // C++ does not allow co_await inside a catch block, so the exception is kept here and
        // dealt with further down, where the registration loss has to be awaited.
        failure = std::current_exception();
    }
    // Must come before anything is written to _loginData. The request's own result or failure is
    // dropped, and the caller learns only whether the present login is ready.
    if (replaced()) {
        co_return _deviceReadyForSync();
    }
    if (renewed) {
        _loginData = *renewed;
        _lastTokenRenewal = _now();
        try {
            co_await _storage.saveLogin(_loginData);
        } catch (...) {
            // A failed save does not undo the renewal: the new token stays in memory and the code
            // below normally reaches the existing-token branch, which answers true.
            failure = std::current_exception();
        }
        if (!failure) {
            if (logSuccess) {
                _appendLog(QStringLiteral("Token je automatski obnovljen za registrovani računar."));
            }
            if (_mounted) {
                _redraw();
            }
            co_return true;
        }
    }

    const QString text = errorText(failure);
    if (_isRegistrationDeviceError(text)) {
        co_await _markDeviceRegistrationRequired();
        _appendLog(
            QStringLiteral("Uređaj više nije prijavljen. Sinhronizacija je blokirana do nove prijave. ") +
            text);
        co_return false;
    }
    if (!_loginData.token.trimmed().isEmpty()) {
        _appendLog(
            QStringLiteral("Automatska obnova tokena trenutno nije uspela; koristim postojeći token. ") +
            text);
        co_return true;
    }
    _appendLog(QStringLiteral("Automatska obnova tokena nije uspela: ") + text);
    _redraw();
    co_return false;
}

// Blocks synchronisation but keeps the rest of the login. Only the token is cleared, so the PIB
// and the registered device name remain for the tray warning and for the messages of _logout.
QCoro::Task<> SyncHomePage::_markDeviceRegistrationRequired() {
    PageRoutine routine(this);
    _cancelSyncForLogout(false);
    // Flag and token change before the save suspends, so a coroutine that resumes meanwhile
    // already sees the block, and it holds in memory even if the save throws.
    _deviceRegistrationRequired = true;
    _loginData.token.clear();
    _lastTokenRenewal.reset();
    co_await _storage.saveLogin(_loginData);
    if (_mounted) {
        _redraw();
    }
}

void SyncHomePage::_cancelSyncForLogout(bool logLogoutReason) {
    // Read first, because _stopCycle and the lines below clear the very state it looks at.
    const bool workWasRunning = _autoRunning || _busy || _activeRunner;

    _cancelTimer(_autoStartTimer);
    _autoStartPending = false;
    _autoStartRemaining = 0;

    _stopCycle();
    if (_draftRunner) {
        // Cancelled before it is released: _checkDraftFolders holds its own pointer to the runner
        // and learns of the stop from cancelled().
        _draftRunner->cancel();
        _draftRunner.reset();
    }

    _busy = false;
    _stopDraftFolderWatch();

    if (workWasRunning && logLogoutReason) {
        _appendLog(QStringLiteral("Sinhronizacija je prekinuta zbog zahteva za odjavu uređaja."));
    }
    if (_mounted) {
        _redraw();
    }
}

QCoro::Task<> SyncHomePage::_login() {
    PageRoutine routine(this);
    if (!_services.dialogs) {
        co_return;
    }
    const std::optional<SyncLoginData> login = co_await _services.dialogs->login(_settings, _loginData);
    // A dismissed dialog, or a page that went away while it was open, leaves the old login
    // untouched.
    if (!login || !_mounted) {
        co_return;
    }
    _loginData = *login;
    _deviceRegistrationRequired = false;
    co_await _storage.saveLogin(_loginData);
    _appendLog(QStringLiteral("Login OK. USER_ID=") + _loginData.userId + QStringLiteral(", OPER_ID=") +
               _loginData.operId + QStringLiteral(", APL=") + _loginData.apl);
    // Signed in now, whatever the firm list's answer.
    if (_mounted) {
        _redraw();
    }
    co_await _refreshFirmsFromWeb();
    if (!_mounted) {
        co_return;
    }
    // Started after the firm list has been refreshed, because the immediate check goes through
    // _firms.
    _startDraftFolderWatch(true);
}

QCoro::Task<> SyncHomePage::_logout() {
    PageRoutine routine(this);
    if (_loginData.pib.trimmed().isEmpty() || _logoutInProgress) {
        co_return;
    }
    // Has to precede the two flags below, since it sets _busy to false itself.
    _cancelSyncForLogout(true);
    _logoutInProgress = true;
    _busy = true;
    _redraw();

    const auto finish = [this] {
        _logoutInProgress = false;
        _busy = false;
        _redraw();
    };

    try {
        // Only a workstation that the server still knows may sign out;
        // otherwise the registration of another device would be dropped.
        std::exception_ptr checkFailure;
        try {
            SyncApiClient client(_settings);
            // Asks the server directly and not through _renewToken, which may answer true from its
            // time window or on the strength of an old token. A failed save below also counts as a
            // failed check and cancels the logout.
            SyncLoginData renewed = co_await client.renewLoginToken(_loginData);
            _loginData = renewed;
            _deviceRegistrationRequired = false;
            co_await _storage.saveLogin(_loginData);
        } catch (...) {
            checkFailure = std::current_exception();
        }
        if (checkFailure) {
            const QString text = errorText(checkFailure);
            if (!_isRegistrationDeviceError(text)) {
                _appendLog(
                    QStringLiteral("Odjava je otkazana: nije moguće proveriti registraciju ovog računara. ") +
                    text);
                finish();
                co_return;
            }
            co_await _markDeviceRegistrationRequired();
            _appendLog(
                QStringLiteral("Odjava nije moguća: ovaj računar nije registrovan za QOR Sync Manager. "
                               "Sinhronizacija je blokirana do nove prijave. Odjava mora biti izvršena na "
                               "prethodno registrovanom uređaju: ") +
                registeredDevice(_loginData) + QStringLiteral("."));
            // Unlocks the page before the dialog, so the buttons do not stay blocked until the
            // user closes it.
            finish();
            co_await _showLogoutFromOtherDeviceDialog();
            co_return;
        }
        // The page is not busy while the question is open, but _logoutInProgress stays set and
        // turns away a second logout. Without a dialog service the answer is no.
        _busy = false;
        _redraw();

        const bool yes = _services.dialogs ? co_await _services.dialogs->askYesNo(logoutQuestion()) : false;
        if (!yes) {
            _logoutInProgress = false;
            _redraw();
            co_return;
        }

        _busy = true;
        _redraw();
        try {
            SyncApiClient client(_settings);
            // The server goes first: if it refuses or cannot be reached, the exception skips the
            // lines below, and the stored login and the one in memory both survive for another
            // try.
            const QString message = co_await client.logoutSyncDevice(_loginData);
            co_await _storage.clearLogin();
            _loginData = SyncLoginData{};
            _deviceRegistrationRequired = true;
            _lastTokenRenewal.reset();
            _appendLog(message);
            _appendLog(
                QStringLiteral("Računar je odjavljen. Za sledeći rad potrebna je prijava email kodom."));
        } catch (...) {
            _appendLog(QStringLiteral("Odjava uređaja nije uspela: ") + errorText(std::current_exception()));
        }
        finish();
    } catch (...) {
        // Whatever escapes must not leave the sign-in buttons locked.
        finish();
        throw;
    }
}

QCoro::Task<> SyncHomePage::_showLogoutFromOtherDeviceDialog() {
    PageRoutine routine(this);
    if (_services.dialogs) {
        co_await _services.dialogs->showInformation(
            logoutFromOtherDeviceMessage(registeredDevice(_loginData)));
    }
}

} // namespace qor
