// The firm list: refresh from the server and merge, pairing with local
// firms, the table's switches, firms added by hand; and the settings.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "page/page_routine.h"
#include "page/page_runner.h"
#include "page/sync_home_page.h"

#include <QHash>
#include <algorithm>

namespace qor {

namespace {

// With all three switches off a firm has nothing to sync. The merge, the switch handlers and
// _normalizeActiveFirms use this test to keep such a firm inactive.
bool anySwitch(const SyncFirm& firm) {
    return firm.syncEotp || firm.syncErac || firm.syncFiscal;
}

const QString kPaired = QStringLiteral("Uparena");
const QString kNotPaired = QStringLiteral("Nije uparena sa lokalnom firmom");

// The first problem found wins: missing keys, then missing pairing. If neither applies, an old
// status is kept unless it is out of date. A paired firm with both keys and the status "Greška
// LOCAL EOTP: ..." keeps that error through a refresh. The fiscal permission plays no part here.
QString mergedStatus(const SyncFirm& firm) {
    const bool eotp = firm.canSyncEotp();
    const bool erac = firm.canSyncErac();
    if (!eotp && !erac) {
        return QStringLiteral("Nema API ključa za eOtp/eRač");
    }
    if (!eotp) {
        return QStringLiteral("Nema API ključa za eOtp");
    }
    if (!erac) {
        return QStringLiteral("Nema API ključa za eRač");
    }
    if (firm.localFirm.trimmed().isEmpty()) {
        return kNotPaired;
    }
    const QString status = firm.status.trimmed();
    // At this point both keys and the pairing are known to be present, so an old notice about
    // either of them no longer holds and gives way to the paired text.
    if (status.isEmpty() || status.startsWith(QStringLiteral("Nema API ključa")) || status == kNotPaired) {
        return kPaired;
    }
    return firm.status;
}

} // namespace

// Errors from the request or from the save end in the log and do not reach the caller, so _login
// carries on after a failed refresh.
QCoro::Task<> SyncHomePage::_refreshFirmsFromWeb() {
    PageRoutine routine(this);
    const QString token = _loginData.token.trimmed();
    if (token.isEmpty()) {
        _appendLog(QStringLiteral("Nema tokena. Uradi prvu prijavu email kodom."));
        co_return;
    }
    std::exception_ptr failure;
    try {
        SyncApiClient client(_settings);
        const SyncFirmsResult result = co_await client.fetchAllowedFirms(_loginData.token);
        // If the page went away while the request ran, the answer is dropped before the list or
        // the storage is touched.
        if (!_mounted) {
            co_return;
        }
        _webUserName = result.userName;
        _webUserPib = result.userPib;
        _mergeWebFirms(result.firms);
        co_await _saveFirms();
        _appendLog(QStringLiteral("Firme sa WEB-a osvežene: ") + QString::number(result.firms.size()) +
                   QStringLiteral("."));
        _redraw();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _appendLog(QStringLiteral("Greška kod osvežavanja firmi: ") + errorText(failure));
    }
}

// The server's answer decides which firms exist and how they are paired; a firm missing from it,
// one added by hand included, drops out of _firms. What the user chose or the last run left behind
// (active, switches, status, last sync) is carried over by firm id.
void SyncHomePage::_mergeWebFirms(const QList<SyncFirm>& webFirms) {
    QHash<QString, SyncFirmPtr> current;
    for (const auto& firm : std::as_const(_firms)) {
        const QString id = firm->firmId.trimmed();
        // A firm without an id cannot be matched, so it stays out of the lookup; otherwise a
        // server firm with a blank id would inherit its switches.
        if (!id.isEmpty()) {
            current.insert(id, firm); // a later firm with the same id wins
        }
    }

    QList<SyncFirmPtr> merged;
    merged.reserve(webFirms.size());
    for (const SyncFirm& web : webFirms) {
        // Each merge builds new objects, so a SyncFirmPtr taken before the merge points to a firm
        // that is no longer in _firms.
        auto firm = std::make_shared<SyncFirm>(web);
        if (const auto old = current.value(web.firmId.trimmed())) {
            firm->active = old->active;
            // A switch stays on only if it was on before and the server still permits it. For
            // example, syncEotp true with canSyncEotp() now false gives false, while a switch the
            // user had turned off stays off whatever the server permits.
            firm->syncEotp = old->syncEotp && web.canSyncEotp();
            firm->syncErac = old->syncErac && web.canSyncErac();
            firm->syncFiscal = old->syncFiscal && web.canSyncFiscal();
            firm->status = old->status;
            firm->lastSync = old->lastSync;
        }
        // This also covers firms seen for the first time, whose active flag comes straight from
        // the server's answer.
        if (firm->localFirm.trimmed().isEmpty()) {
            firm->active = false;
        }
        if (!anySwitch(*firm)) {
            firm->active = false;
        }
        // Has to come after the old status is copied in, because mergedStatus decides whether that
        // text may stay.
        firm->status = mergedStatus(*firm);
        merged << firm;
    }
    // Ids are compared as text, so "10" comes before "9". Firms with equal ids keep the server's
    // order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SyncFirmPtr& a, const SyncFirmPtr& b) { return a->firmId < b->firmId; });
    _firms = merged;
    _normalizeActiveFirms();
}

// Returns whether a firm was switched off, so that a caller can tell if the list needs saving.
// _mergeWebFirms ignores the answer because _refreshFirmsFromWeb saves after each merge anyway.
bool SyncHomePage::_normalizeActiveFirms() {
    bool changed = false;
    for (const auto& firm : std::as_const(_firms)) {
        if (firm->active && !anySwitch(*firm)) {
            firm->active = false;
            changed = true;
        }
    }
    return changed;
}

QCoro::Task<> SyncHomePage::_addFirm() {
    PageRoutine routine(this);
    if (!_services.dialogs) {
        co_return;
    }
    const std::optional<SyncFirm> firm = co_await _services.dialogs->editFirm(SyncFirm{});
    // No value means the dialog was cancelled. The dialog can also outlast the page, and then the
    // list stays as it was.
    if (!firm || !_mounted) {
        co_return;
    }
    _firms << std::make_shared<SyncFirm>(*firm);
    co_await _saveFirms();
    _redraw();
}

// Pairs a server firm with a local one, or removes the pairing when the value is absent or blank.
// The server is asked first and the firm changes only after it answers, so a refused request
// leaves the pairing as it was.
QCoro::Task<> SyncHomePage::_setFirmLocalId(SyncFirmPtr firm, std::optional<QString> value) {
    PageRoutine routine(this);
    const QString number = value.value_or(QString()).trimmed();
    if (!number.isEmpty()) {
        for (const auto& other : std::as_const(_firms)) {
            // Firms are told apart by pointer, so choosing the same number again for the same firm
            // passes. If another firm already has local firm "12", then " 12 " is turned down here
            // after trimming, before a request is sent.
            if (other != firm && other->localFirm.trimmed() == number) {
                const QString text = QStringLiteral("Lokalna firma ") + number +
                                     QStringLiteral(" je već uparena sa server firmom ") + other->firmId +
                                     QStringLiteral(".");
                _appendLog(text);
                if (_services.messageBar) {
                    _services.messageBar->showMessage(text);
                }
                co_return;
            }
        }
    }

    // While this is set, _checkDraftFolders returns at once, so a folder check does not start in
    // the middle of the pairing.
    _busy = true;
    _redraw();
    std::exception_ptr failure;
    try {
        SyncApiClient client(_settings);
        const QString paired = co_await client.updateFirmLocalId(firm->firmId, number, _loginData.token);
        // The number the server returns is stored, not the one sent, and whether it is empty
        // decides between the paired and the unpaired state below.
        firm->localFirm = paired;
        if (!paired.isEmpty()) {
            // Pairing makes the firm active at once if it has a switch on; without one it stays
            // inactive until the user turns it on.
            firm->active = anySwitch(*firm);
            firm->status = kPaired;
        } else {
            firm->active = false;
            firm->status = kNotPaired;
        }
        co_await _saveFirms();
        if (!paired.isEmpty()) {
            _appendLog(QStringLiteral("Server firma ") + firm->firmId +
                       QStringLiteral(" uparena je sa lokalnom firmom ") + paired + QStringLiteral("."));
        } else {
            _appendLog(QStringLiteral("Rasparena server firma ") + firm->firmId + QStringLiteral("."));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = errorText(failure);
        _appendLog(QStringLiteral("Uparivanje firme ") + firm->firmId + QStringLiteral(" nije uspelo: ") +
                   text);
        if (_services.messageBar) {
            _services.messageBar->showMessage(QStringLiteral("Uparivanje nije uspelo: ") + text);
        }
    }
    // A cycle started after a stop while the request ran keeps its flag.
    if (!_activeRunner) {
        _busy = false;
    }
    _redraw();
}

// Switching off is allowed in every state. Switching on needs a local firm and at least one
// switch, the same two conditions the merge enforces.
QCoro::Task<> SyncHomePage::_setFirmActive(SyncFirmPtr firm, bool value) {
    PageRoutine routine(this);
    if (value && firm->localFirm.trimmed().isEmpty()) {
        _appendLog(QStringLiteral("Server firma ") + firm->firmId +
                   QStringLiteral(" ne može biti aktivna dok nije uparena sa lokalnom firmom."));
        // Nothing has changed, but the redraw lets the table show the stored value again after the
        // refused click.
        _redraw();
        co_return;
    }
    if (!value || anySwitch(*firm)) {
        firm->active = value;
        co_await _saveFirms();
        _redraw();
        co_return;
    }
    _appendLog(QStringLiteral("Firma ") + firm->localFirm +
               QStringLiteral(" ne može biti aktivna bez čekiranog eOtp, eRač ili Fisk."));
    _redraw();
}

// The eotp flag picks the switch: true for eOtp, false for eRač. Turning off the last switch also
// deactivates the firm, but turning one on does not activate it again; that takes _setFirmActive.
QCoro::Task<> SyncHomePage::_setFirmApp(SyncFirmPtr firm, bool eotp, bool value) {
    PageRoutine routine(this);
    if (eotp) {
        firm->syncEotp = value;
    } else {
        firm->syncErac = value;
    }
    if (!anySwitch(*firm)) {
        firm->active = false;
    }
    co_await _saveFirms();
    _redraw();
}

QCoro::Task<> SyncHomePage::_setFirmFiscal(SyncFirmPtr firm, bool value) {
    PageRoutine routine(this);
    // Without the server's permission the switch stays off even when value is true.
    firm->syncFiscal = value && firm->canSyncFiscal();
    if (!anySwitch(*firm)) {
        firm->active = false;
    }
    co_await _saveFirms();
    _redraw();
}

QCoro::Task<> SyncHomePage::_openSettings() {
    PageRoutine routine(this);
    if (!_services.dialogs) {
        co_return;
    }
    std::optional<SyncSettings> edited = co_await _services.dialogs->editSettings(_settings);
    if (!edited || !_mounted) {
        co_return;
    }
    // The year comes from the page's own field, so it replaces whatever year the dialog returned.
    edited->year = _yearController.trimmed();
    // Kept for two uses: to see whether the system setting has to change at all, and to restore
    // the field if a step below fails.
    const bool oldStartWithSystem = _settings.autoStartWithWindows;
    _settings = *edited;

    std::exception_ptr failure;
    try {
        if (_settings.autoStartWithWindows != oldStartWithSystem && _services.startWithSystem) {
            co_await _services.startWithSystem->setEnabled(_settings.autoStartWithWindows);
        }
        co_await _storage.saveSettings(_settings);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _settings.autoStartWithWindows = oldStartWithSystem;
        if (_services.messageBar) {
            _services.messageBar->showMessage(QStringLiteral("Auto-start nije promenjen: ") +
                                              errorText(failure));
        }
        _redraw();
        co_return;
    }

    // _hideToTray takes the window off the taskbar, so it is put back once the tray option is off.
    // The settings are already saved here, so an error from the window is ignored.
    if (!_settings.startMinimizedToTray && _services.window) {
        try {
            _services.window->setSkipTaskbar(false);
        } catch (...) {
        }
    }
    co_await _ensureSyncFolder();
    _appendLog(QStringLiteral("Podešavanja snimljena."));
    _scheduleAutoStart();
    // The watch timer has to be started again to pick up a changed interval. The false leaves out
    // the immediate check, so the first one comes after a full interval.
    _startDraftFolderWatch(false);
    _redraw();
}

} // namespace qor
