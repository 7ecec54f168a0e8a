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

// Drives the runner through the stages and turns their results into firm statuses, log lines and
// tray updates. _syncNow takes the run number, the _busy flag and the runner, then hands the
// active firms one after another to _syncFirm, which ends in _syncFirmLaterStages. Both return
// true only for a stale cycle; a failed stage is written to the firm and returns false, so the
// next firm still gets its turn. An error outside a firm reaches the caller of _syncNow after the
// clean-up.
const QString kNotReady =
    QStringLiteral("Sinhronizacija nije moguća: uređaj nije prijavljen. Prvo izvršite Prijavu.");

QString outcome(const QorSyncResult& result) {
    return result.ok ? result.message : QStringLiteral("Greška: ") + result.message;
}

} // namespace

// The runner must not be null; _syncNow tests its run number by hand until it has made one.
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
    // Read before the first wait, because automatic mode may be switched during the renewal.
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

    // Of two calls that both got past the _busy tests, the later number wins: the first takes 5
    // and waits for the save, the second takes 6, and the first then finds 6 and leaves before it
    // sets _busy.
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

        // Fixed once per cycle: switching a firm on or off during a wait does not change this
        // list, and the shared pointers keep these firms alive even if _firms is refilled.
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
                    // Sharing is tested, not text. An old "Greška: x" that a good run left alone
                    // still shares its data and counts as no failure, while a new error with the
                    // same words has its own data and does count.
                    const bool written = !firm->status.isSharedWith(statusBefore);
                    _trayFirmFinished(*firm, written && firm->status.startsWith(QStringLiteral("Greška")));
                }
            }
            if (!stale && !_isStale(runNumber, runner)) {
                // Asked after the cycle's firms were reported through _trayFirmFinished, so the
                // success time is set only when none of them is failing.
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
        // Kept and thrown again at the end, so a failed cycle also gives back its runner and
        // _busy.
        failure = std::current_exception();
    }

    // A newer cycle may have put its own runner here, and that one must stay.
    if (runner && _activeRunner == runner) {
        _activeRunner.reset();
    }
    // A stale cycle leaves _busy alone, as the flag may by now belong to a newer cycle.
    if (_mounted && _runGeneration == runNumber) {
        _busy = false;
        _redraw();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// One firm's turn through the stages of a cycle. Each step runs its stage,
// writes its log lines and the firm's status, and says how the turn goes
// on; the steps run in the order of kSteps.
struct SyncHomePage::FirmTurn {
    enum class After { Next, EndTurn, Stale };
    using Step = QCoro::Task<After> (*)(FirmTurn& turn);

    SyncHomePage& page;
    const SyncFirmPtr firm;
    const SyncSettings& settings;
    const int runNumber;
    const std::shared_ptr<PageRunner> runner;
    const QString local = firm->localFirm;

    static const Step kSteps[];

    bool stale() const { return page._isStale(runNumber, runner); }
    // "Firma <local> <what>: <text>".
    void log(const QString& what, const QString& text) const {
        page._appendLog(QStringLiteral("Firma ") + local + QLatin1Char(' ') + what + QStringLiteral(": ") +
                        text);
    }
    void logDetail(const QString& detail) const {
        if (!detail.isEmpty()) {
            page._appendLog(detail);
        }
    }
    // The firm's row shows its new status and the time of this stage.
    void stamp() const {
        firm->lastSync = page._shortNow();
        page._firmShown(firm);
    }
    // A table stage's result is logged; its failure is the firm's status
    // and ends the firm's turn.
    After endTableStage(const QString& what, const QorSyncResult& result) const {
        log(what, result.message);
        if (result.ok) {
            return After::Next;
        }
        firm->status =
            QStringLiteral("Greška ") + what + QStringLiteral(" sinhronizacije: ") + result.message;
        stamp();
        return After::EndTurn;
    }
    // `input` is built in a named variable by the caller: GCC 12 destroys
    // an aggregate made inside a co_await expression twice.
    QCoro::Task<QorSyncResult> run(const FirmStage& stage, StageInput input) const {
        input.firm = *firm;
        return runner->runStage(stage, std::move(input));
    }
    QCoro::Task<QorSyncResult> run(const FirmStage& stage) const {
        StageInput input;
        return run(stage, std::move(input));
    }

    static QCoro::Task<After> pc(FirmTurn& turn);
    static QCoro::Task<After> both(FirmTurn& turn);
    static QCoro::Task<After> eotp(FirmTurn& turn);
    static QCoro::Task<After> erac(FirmTurn& turn);
    static QCoro::Task<After> fiscal(FirmTurn& turn);
    static QCoro::Task<After> documents(FirmTurn& turn);

    // eOtp and eRač alike: the import, then the drafts prepared locally.
    static QCoro::Task<After> edocument(FirmTurn& turn, const FirmStage& import, const QString& kind);
};

const SyncHomePage::FirmTurn::Step SyncHomePage::FirmTurn::kSteps[] = {
    &FirmTurn::pc, &FirmTurn::both, &FirmTurn::eotp, &FirmTurn::erac, &FirmTurn::fiscal, &FirmTurn::documents,
};

QCoro::Task<SyncHomePage::FirmTurn::After> SyncHomePage::FirmTurn::pc(FirmTurn& turn) {
    const QStringList tables = co_await turn.runner->pcSourceTableNames();
    if (turn.stale()) {
        co_return After::Stale;
    }
    if (tables.isEmpty()) {
        turn.log(QStringLiteral("PC"), QStringLiteral("nema tabela sa SOURCE=PC."));
        co_return After::Next;
    }
    const FirmCall call{
        .firmId = turn.firm->firmId, .year = turn.settings.year, .token = turn.page._loginData.token};
    QMap<QString, QString> dtLast = co_await turn.runner->fetchPcTablesDtLast(call, tables);
    if (turn.stale()) {
        co_return After::Stale;
    }
    StageInput input{.stamps = std::move(dtLast)};
    const QorSyncResult pc = co_await turn.run(stages::pcExport, std::move(input));
    if (turn.stale()) {
        co_return After::Stale;
    }
    co_return turn.endTableStage(QStringLiteral("PC"), pc);
}

QCoro::Task<SyncHomePage::FirmTurn::After> SyncHomePage::FirmTurn::both(FirmTurn& turn) {
    const QorSyncResult both = co_await turn.run(stages::bothImport);
    if (turn.stale()) {
        co_return After::Stale;
    }
    co_return turn.endTableStage(QStringLiteral("BOTH"), both);
}

QCoro::Task<SyncHomePage::FirmTurn::After> SyncHomePage::FirmTurn::eotp(FirmTurn& turn) {
    if (!turn.firm->runsEotp()) {
        co_return After::Next;
    }
    co_return co_await edocument(turn, stages::eotpImport, QStringLiteral("EOTP"));
}

QCoro::Task<SyncHomePage::FirmTurn::After> SyncHomePage::FirmTurn::erac(FirmTurn& turn) {
    if (!turn.firm->runsErac()) {
        co_return After::Next;
    }
    co_return co_await edocument(turn, stages::eracImport, QStringLiteral("ERAC"));
}

QCoro::Task<SyncHomePage::FirmTurn::After>
SyncHomePage::FirmTurn::edocument(FirmTurn& turn, const FirmStage& import, const QString& kind) {
    const QorSyncResult imported = co_await turn.run(import);
    if (turn.stale()) {
        co_return After::Stale;
    }
    turn.log(kind, outcome(imported));
    StageInput draftsInput{.kind = kind};
    const QorSyncResult drafts = co_await turn.run(stages::draftsUpload, std::move(draftsInput));
    if (turn.stale()) {
        co_return After::Stale;
    }
    turn.logDetail(drafts.log);
    if (imported.ok && drafts.ok) {
        turn.firm->status = imported.message + QStringLiteral("; ") + drafts.message;
    } else {
        turn.firm->status = QStringLiteral("Greška: ") + (imported.ok ? drafts.message : imported.message);
    }
    turn.stamp();
    turn.log(QStringLiteral("LOCAL ") + kind, drafts.message);
    co_return After::Next;
}

QCoro::Task<SyncHomePage::FirmTurn::After> SyncHomePage::FirmTurn::fiscal(FirmTurn& turn) {
    if (!turn.firm->runsFiscal()) {
        co_return After::Next;
    }
    const QorSyncResult fiscal = co_await turn.run(stages::fiscalSync);
    if (turn.stale()) {
        co_return After::Stale;
    }
    turn.log(QStringLiteral("FISK"), outcome(fiscal));
    if (!fiscal.ok) {
        turn.logDetail(fiscal.log);
        turn.firm->status = QStringLiteral("Greška FISK: ") + fiscal.message;
    } else if (!turn.firm->runsErac() && !turn.firm->runsEotp()) {
        turn.firm->status = fiscal.message;
    }
    turn.stamp();
    co_return After::Next;
}

QCoro::Task<SyncHomePage::FirmTurn::After> SyncHomePage::FirmTurn::documents(FirmTurn& turn) {
    if (!turn.settings.downloadServerDocuments) {
        co_return After::Next;
    }
    StageInput input;
    if (turn.firm->runsEotp()) {
        input.modules << QStringLiteral("EOTP");
    }
    if (turn.firm->runsErac()) {
        input.modules << QStringLiteral("ERAC");
    }
    if (input.modules.isEmpty()) {
        co_return After::Next;
    }
    const QorSyncResult documents = co_await turn.run(stages::documentsDownload, std::move(input));
    if (turn.stale()) {
        co_return After::Stale;
    }
    turn.log(QStringLiteral("WEB dokumenta"), documents.message);
    turn.logDetail(documents.log);
    if (!documents.ok) {
        turn.firm->status = QStringLiteral("Greška dokumenata: ") + documents.message;
    }
    turn.stamp();
    co_return After::Next;
}

QCoro::Task<bool> SyncHomePage::_syncFirm(SyncFirmPtr firm, SyncSettings settings, int runNumber,
                                          std::shared_ptr<PageRunner> runner) {
    FirmTurn turn{
        .page = *this, .firm = firm, .settings = settings, .runNumber = runNumber, .runner = runner};
    std::exception_ptr failure;
    try {
        _appendLog(QStringLiteral("Firma ") + turn.local + QStringLiteral(" ") + firm->name +
                   QStringLiteral(" - start."));
        for (const FirmTurn::Step step : FirmTurn::kSteps) {
            const FirmTurn::After after = co_await step(turn);
            if (after != FirmTurn::After::Next) {
                co_return after == FirmTurn::After::Stale;
            }
        }
        co_return false;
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
    _appendLog(QStringLiteral("Firma ") + turn.local + QStringLiteral(": ") + text);
    co_return false;
}

} // namespace qor
