// PC stage: the local program exports every changed row of the tables with
// SOURCE PC or BOTH into one DBF file per table; each file is read and its
// rows are uploaded. XDEL_SIF, the log of deleted rows, goes first and alone
// so that a deletion never reaches the server after a newer insert.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "runner/pc_upload_body.h"
#include "runner/qor_sync_ini.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_firm.h"
#include "runner/table_stage_helpers.h"

#include <QFile>
#include <QFileInfo>
#include <optional>

namespace qor {

namespace {

const QString kXdel = QStringLiteral("XDEL_SIF");

// The match is exact. A table with BOTH passes here and also passes webTableFault, so it takes
// part in both directions.
bool isPcSource(const QorSyncTableConfig& table) {
    return table.source == QLatin1String("PC") || table.source == QLatin1String("BOTH");
}

QStringList namesOf(const QList<QorSyncTableConfig>& tables) {
    QStringList names;
    for (const auto& table : tables) {
        names << table.name;
    }
    return names;
}

QorSyncResult failure(QString message) {
    return QorSyncResult{.ok = false, .message = std::move(message)};
}

} // namespace

// What one exportPcTables call gathers, in the order of events.
struct QorSyncRunner::_PcExport {
    stages::StampMap stamps;
    QString localFirm;
    QString firmId;
    QorSyncOptions options;
    QStringList uploaded;
    // Besides tables without an export file, this takes the note that the local XDEL_SIF table
    // does not exist, which does not count as an error.
    QStringList unchanged;
    // One entry is enough to make the whole stage fail, and an entry from the XDEL_SIF group keeps
    // the main group from starting.
    QStringList errors;
    QStringList logs;
    // Each group that reports a stamp overwrites this, so after both groups it holds the main
    // group's value, or that of XDEL_SIF when the main run reported none.
    QString lastStamp;
};

// An exception from reading the file goes on to the awaiting caller, whereas exportPcTables turns
// the same fault into a failed result.
QCoro::Task<QStringList> QorSyncRunner::pcSourceTableNames() {
    const QList<QorSyncTableConfig> tables = co_await QorSyncIni::readFile(_settings.qorSyncIniPath());
    QStringList names;
    for (const auto& table : tables) {
        if (isPcSource(table)) {
            names << table.name;
        }
    }
    co_return names;
}

QString QorSyncRunner::normalizedDtLast(const QMap<QString, QString>& stamps, const QString& table) {
    return stages::normalizedDtLast(stamps, table);
}

QString QorSyncRunner::makeCmd(const QMap<QString, QString>& stamps, const QStringList& tables) {
    return stages::makeCmd(stamps, tables);
}

bool QorSyncRunner::_looksLikeMissingLocalXdel(const QorSyncResult& result) {
    return stages::looksLikeMissingLocalXdel(result.message, result.log);
}

// Checks the firm and the configuration, then hands XDEL_SIF and the remaining tables to
// runAndUploadGroup as two separate groups. That method returns nothing; it fills `run`, and the
// final result is put together from there.
QCoro::Task<QorSyncResult> QorSyncRunner::exportPcTables(QMap<QString, QString> stamps, SyncFirm firm) {
    // Declared before the other locals so that its destructor runs after theirs, when the lists
    // and `run` have already given up their memory.
    const stages::ReleaseMemoryAtEnd releaseMemory;
    if (_cancelled) {
        co_return _cancelledResult();
    }
    const stages::StageFirm checked = stages::checkStageFirm(firm);
    if (!checked.ok()) {
        co_return failure(stages::stageFirmFaultText(checked, stages::badLocalFirmMessage));
    }
    _PcExport run{.stamps = std::move(stamps), .localFirm = checked.localFirm, .firmId = checked.firmId};

    QList<QorSyncTableConfig> tables;
    std::optional<QString> iniError;
    try {
        tables = co_await QorSyncIni::readFile(_settings.qorSyncIniPath());
        run.options = co_await QorSyncIni::readOptions(_settings.qorSyncIniPath());
    } catch (const std::exception& e) {
        iniError = errorText(e);
    }
    if (iniError) {
        co_return failure(QStringLiteral("Greška u QOR_SYNC.INI: ") + *iniError);
    }

    QList<QorSyncTableConfig> xdelGroup;
    QList<QorSyncTableConfig> mainGroup;
    for (const auto& table : tables) {
        if (!isPcSource(table)) {
            continue;
        }
        (table.name == kXdel ? xdelGroup : mainGroup) << table;
    }
    // Having nothing to send is a success, so a configuration with only WEB tables does not fail
    // the stage.
    if (xdelGroup.isEmpty() && mainGroup.isEmpty()) {
        co_return QorSyncResult{.ok = true,
                                .message = QStringLiteral("Nema tabela sa SOURCE=PC u QOR_SYNC.INI.")};
    }
    if (!xdelGroup.isEmpty()) {
        // The three keys may stand in any order and among others. The check comes before any run,
        // so a wrong XDEL_SIF block holds back the main tables too.
        const QStringList& keys = xdelGroup.front().keys;
        for (const char* key : {"TNAME", "IDKEY", "DT_LAST"}) {
            if (!keys.contains(QLatin1String(key))) {
                co_return failure(
                    QStringLiteral("XDEL_SIF mora imati KEY=TNAME,IDKEY,DT_LAST u QOR_SYNC.INI."));
            }
        }
        co_await runAndUploadGroup(run, xdelGroup, true);
    }
    // Rows must not overtake the deletions, so any XDEL_SIF error stops here. A missing local
    // XDEL_SIF lands in `unchanged` and lets the main group go on.
    if (!_cancelled && run.errors.isEmpty() && !mainGroup.isEmpty()) {
        co_await runAndUploadGroup(run, mainGroup);
    }
    // Cancelling outranks the collected errors and uploads: none of them appear in the result.
    if (_cancelled) {
        co_return _cancelledResult();
    }

    // The log and the last stamp are filled in before success is decided, so a failed result
    // carries them as well.
    QorSyncResult result{.log = run.logs.join(QLatin1Char('\n')), .maxDtLast = run.lastStamp};
    if (!run.errors.isEmpty()) {
        result.message = QStringLiteral("PC slanje nije uspelo: ") + run.errors.join(QStringLiteral("; "));
        co_return result;
    }
    QStringList parts;
    if (!run.uploaded.isEmpty()) {
        parts << run.uploaded.join(QStringLiteral(", "));
    }
    if (!run.unchanged.isEmpty()) {
        parts << QStringLiteral("nema promena: ") + run.unchanged.join(QStringLiteral(", "));
    }
    result.ok = true;
    // With one table sent and one without a file the text reads "PC OK: A (dodato 3, izmenjeno 1,
    // preskočeno 0); nema promena: B".
    result.message = QStringLiteral("PC OK: ") + (parts.isEmpty() ? QStringLiteral("nema EXPORT DBF fajlova")
                                                                  : parts.join(QStringLiteral("; ")));
    co_return result;
}

// Runs the local program once for the whole group, then uploads the files table by table. `run` is
// a reference into the caller's coroutine frame, so the task has to be awaited there and not left
// to run by itself.
QCoro::Task<> QorSyncRunner::runAndUploadGroup(_PcExport& run, QList<QorSyncTableConfig> group,
                                               bool optionalMissingXdel) {
    if (group.isEmpty() || _cancelled) {
        co_return;
    }
    const QStringList names = namesOf(group);
    QString command;
    // A stamp that does not have 14 digits spoils the command for all tables of the group, so the
    // program is not started and the fault is recorded.
    try {
        command = makeCmd(run.stamps, names);
    } catch (const QorSyncConfigError& e) {
        run.errors << e.message();
        co_return;
    }

    const QorSyncResult result = co_await runQorSync(command, run.localFirm, names, QStringLiteral("PC"));
    if (_cancelled) {
        co_return;
    }
    if (!result.log.isEmpty()) {
        run.logs << result.log;
    }
    // An empty stamp must not erase the one an earlier group reported.
    if (!result.maxDtLast.isEmpty()) {
        run.lastStamp = result.maxDtLast;
    }
    if (!result.ok) {
        // Only the XDEL_SIF call sets the flag. Any other failed run is an error, and either way
        // no file is uploaded after it.
        if (optionalMissingXdel && _looksLikeMissingLocalXdel(result)) {
            run.unchanged << QStringLiteral("XDEL_SIF (lokalna tabela ne postoji)");
        } else {
            run.errors << result.message;
        }
        co_return;
    }

    for (const auto& table : group) {
        if (_cancelled) {
            co_return;
        }
        const QString path = exchangeFilePath(run.localFirm, table.name + QStringLiteral("_EXPORT.DBF"));
        // The run succeeded, so a table without a file is reported as having no changes.
        if (!QFileInfo::exists(path)) {
            run.unchanged << table.name;
            continue;
        }
        std::optional<QString> error;
        // Opening, uploading and deleting share one try block, so a fault in any of them counts
        // against this table and the loop goes on to the next.
        try {
            // The body is made from the file's records while the network
            // takes it: a large export never exists as JSON rows or as one
            // text.
            std::unique_ptr<QIODevice> body =
                stages::openPcUploadBody(path, run.firmId, table.keys, table.name, _settings.year);
            const SyncTableUploadResult upload = co_await _api.uploadPcTable(std::move(body), _token);
            // Leaving here keeps the export file on disk, even though the upload has already
            // returned.
            if (_cancelled) {
                co_return;
            }
            // Only rows the server accepted may leave the workstation.
            if (run.options.delDbf) {
                QFile file(path);
                // A file that cannot be deleted makes the table an error although its rows were
                // uploaded, and the table is then not listed in `uploaded`.
                if (!file.remove()) {
                    throw PlatformError(PlatformError::Kind::FileSystem,
                                        path + QStringLiteral(": ") + file.errorString());
                }
            }
            run.uploaded << table.name + QStringLiteral(" (dodato ") + QString::number(upload.inserted) +
                                QStringLiteral(", izmenjeno ") + QString::number(upload.updated) +
                                QStringLiteral(", preskočeno ") + QString::number(upload.skipped) +
                                QLatin1Char(')');
        } catch (const std::exception& e) {
            error = errorText(e);
        }
        if (error) {
            run.errors << table.name + QStringLiteral(": ") + *error;
        }
    }
}

} // namespace qor
