// One sync cycle over the active firms: PC export, BOTH import, and after
// a good BOTH stage the e-document, fiscal and document stages.
//
// A cycle is stale once its run number is no longer the page's run
// generation, its runner was cancelled or the page is gone. It tests that
// after every wait and then writes nothing more: no log line, no status,
// no save.
#include "core/errors.h"
#include "page/page_routine.h"
#include "page/page_runner.h"
#include "page/sync_home_page.h"

namespace qor {

namespace {

const QString kNotReady =
    QStringLiteral("Sinhronizacija nije moguća: uređaj nije prijavljen. Prvo izvršite Prijavu.");

QString outcome(const QorSyncResult& result) {
    return result.ok ? result.message : QStringLiteral("Greška: ") + result.message;
}

} // namespace

bool SyncHomePage::_isStale(int runNumber, const std::shared_ptr<PageRunner>& runner) const {
    return !_mounted || _runGeneration != runNumber || runner->cancelled();
}

QCoro::Task<> SyncHomePage::_syncNow() {
    PageRoutine routine(this);
    if (_busy) {
        co_return;
    }
    if (!_deviceReadyForSync()) {
        _appendLog(kNotReady);
        co_return;
    }
    const bool automatic = _autoRunning;
    const bool renewed = co_await _renewToken();
    // Another routine (a logout, a pairing) may have taken the page over
    // during the renewal.
    if (!_mounted || _busy) {
        co_return;
    }
    if (!renewed || _loginData.token.trimmed().isEmpty()) {
        _appendLog(QStringLiteral("Nema važećeg tokena. Čekam naredni automatski pokušaj."));
        _trayTokenRefused(automatic);
        co_return;
    }
    _trayTokenAccepted();

    const int runNumber = ++_runGeneration;
    co_await _saveYear();
    if (!_mounted || _runGeneration != runNumber) {
        co_return;
    }
    _busy = true;
    _redraw();

    // A running cycle keeps the settings it started with.
    const SyncSettings settings = _settings;
    std::shared_ptr<PageRunner> runner;
    std::exception_ptr failure;
    try {
        runner = _makeRunner(settings, _loginData.token);
        _activeRunner = runner;

        QList<SyncFirmPtr> active;
        for (const auto& firm : std::as_const(_firms)) {
            if (firm->active) {
                active << firm;
            }
        }
        bool stale = false;
        if (active.isEmpty()) {
            _appendLog(QStringLiteral("Nema aktivnih firmi."));
        } else {
            co_await runner->clearAllSyncLogs();
            stale = _isStale(runNumber, runner);
            for (const auto& firm : std::as_const(active)) {
                if (stale || _isStale(runNumber, runner)) {
                    stale = true;
                    break;
                }
                // A status the firm's stages wrote is new text; one they left
                // alone (a plain success) still shares its data with this copy.
                const QString statusBefore = firm->status;
                stale = co_await _syncFirm(firm, settings, runNumber, runner);
                if (!stale) {
                    const bool written = !firm->status.isSharedWith(statusBefore);
                    _trayFirmFinished(*firm, written && firm->status.startsWith(QStringLiteral("Greška")));
                }
            }
            if (!stale && !_isStale(runNumber, runner)) {
                if (_trayStatus.failingFirms(active) == 0) {
                    _trayStatus.allSucceeded(_now());
                }
                co_await _saveFirms();
                if (_mounted && _runGeneration == runNumber) {
                    _redraw();
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (runner && _activeRunner == runner) {
        _activeRunner.reset();
    }
    if (_mounted && _runGeneration == runNumber) {
        _busy = false;
        _redraw();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<bool> SyncHomePage::_syncFirm(SyncFirmPtr firm, SyncSettings settings, int runNumber,
                                          std::shared_ptr<PageRunner> runner) {
    const QString local = firm->localFirm;
    std::exception_ptr failure;
    try {
        _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(" ") + firm->name +
                   QStringLiteral(" - start."));

        const QStringList tables = co_await runner->pcSourceTableNames();
        if (_isStale(runNumber, runner)) {
            co_return true;
        }
        if (!tables.isEmpty()) {
            const FirmCall call{.firmId = firm->firmId, .year = settings.year, .token = _loginData.token};
            const QMap<QString, QString> dtLast = co_await runner->fetchPcTablesDtLast(call, tables);
            if (_isStale(runNumber, runner)) {
                co_return true;
            }
            const QorSyncResult pc = co_await runner->exportPcTables(dtLast, *firm);
            if (_isStale(runNumber, runner)) {
                co_return true;
            }
            _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(" PC: ") + pc.message);
            if (!pc.ok) {
                firm->status = QStringLiteral("Greška PC sinhronizacije: ") + pc.message;
                firm->lastSync = _shortNow();
                _firmShown(firm);
                co_return false;
            }
        } else {
            _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(" PC: nema tabela sa SOURCE=PC."));
        }

        const QorSyncResult both = co_await runner->syncBothTables(*firm);
        if (_isStale(runNumber, runner)) {
            co_return true;
        }
        _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(" BOTH: ") + both.message);
        if (!both.ok) {
            firm->status = QStringLiteral("Greška BOTH sinhronizacije: ") + both.message;
            firm->lastSync = _shortNow();
            _firmShown(firm);
            co_return false;
        }
        co_return co_await _syncFirmLaterStages(firm, settings, runNumber, runner);
    } catch (...) {
        failure = std::current_exception();
    }
    if (_isStale(runNumber, runner)) {
        co_return true;
    }
    const QString text = errorText(failure);
    firm->status = QStringLiteral("Greška: ") + text;
    firm->lastSync = _shortNow();
    _firmShown(firm);
    _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(": ") + text);
    co_return false;
}

QCoro::Task<bool> SyncHomePage::_syncFirmLaterStages(SyncFirmPtr firm, SyncSettings settings, int runNumber,
                                                     std::shared_ptr<PageRunner> runner) {
    const QString local = firm->localFirm;

    // eOtp and eRač alike: the import, then the drafts prepared locally.
    struct EDocumentStage {
        bool (SyncFirm::*applies)() const;
        QString kind;
        QCoro::Task<QorSyncResult> (PageRunner::*sync)(SyncFirm);
    };
    const EDocumentStage stages[] = {
        {&SyncFirm::runsEotp, QStringLiteral("EOTP"), &PageRunner::syncEotp},
        {&SyncFirm::runsErac, QStringLiteral("ERAC"), &PageRunner::syncErac},
    };
    for (const auto& stage : stages) {
        if (!((*firm).*stage.applies)()) {
            continue;
        }
        const QorSyncResult imported = co_await ((*runner).*stage.sync)(*firm);
        if (_isStale(runNumber, runner)) {
            co_return true;
        }
        _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(" ") + stage.kind +
                   QStringLiteral(": ") + outcome(imported));
        const QorSyncResult drafts = co_await runner->uploadLocalDrafts(stage.kind, *firm);
        if (_isStale(runNumber, runner)) {
            co_return true;
        }
        if (!drafts.log.isEmpty()) {
            _appendLog(drafts.log);
        }
        if (imported.ok && drafts.ok) {
            firm->status = imported.message + QStringLiteral("; ") + drafts.message;
        } else {
            firm->status = QStringLiteral("Greška: ") + (imported.ok ? drafts.message : imported.message);
        }
        firm->lastSync = _shortNow();
        _firmShown(firm);
        _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(" LOCAL ") + stage.kind +
                   QStringLiteral(": ") + drafts.message);
    }

    if (firm->runsFiscal()) {
        const QorSyncResult fiscal = co_await runner->syncFiscal(*firm);
        if (_isStale(runNumber, runner)) {
            co_return true;
        }
        _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(" FISK: ") + outcome(fiscal));
        if (!fiscal.ok) {
            if (!fiscal.log.isEmpty()) {
                _appendLog(fiscal.log);
            }
            firm->status = QStringLiteral("Greška FISK: ") + fiscal.message;
        } else if (!firm->runsErac() && !firm->runsEotp()) {
            firm->status = fiscal.message;
        }
        firm->lastSync = _shortNow();
        _firmShown(firm);
    }

    if (settings.downloadServerDocuments) {
        QStringList modules;
        if (firm->runsEotp()) {
            modules << QStringLiteral("EOTP");
        }
        if (firm->runsErac()) {
            modules << QStringLiteral("ERAC");
        }
        if (!modules.isEmpty()) {
            const QorSyncResult documents = co_await runner->downloadServerDocuments(*firm, modules);
            if (_isStale(runNumber, runner)) {
                co_return true;
            }
            _appendLog(QStringLiteral("Firma ") + local + QStringLiteral(" WEB dokumenta: ") +
                       documents.message);
            if (!documents.log.isEmpty()) {
                _appendLog(documents.log);
            }
            if (!documents.ok) {
                firm->status = QStringLiteral("Greška dokumenata: ") + documents.message;
            }
            firm->lastSync = _shortNow();
            _firmShown(firm);
        }
    }
    co_return false;
}

} // namespace qor
