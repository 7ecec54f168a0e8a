/*
 * Sends local tables to the server: the tables whose source is PC or BOTH are exported to DBF
 * files by a local sync run, and each file found is then uploaded. run() checks the firm, has
 * _readTables split the configured tables into XDEL_SIF and the rest, and passes each group to
 * _exportAndUpload, XDEL_SIF first. The steps share lists of errors, uploads, unchanged tables and
 * logs, which _summary turns into one result. An error in the first group keeps the second from
 * starting, while a failed upload does not stop the other tables of its group.
 */
#include "runner/pc_stage.h"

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

// The match is exact and case-sensitive, so a source written "pc" would not count.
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

// XDEL_SIF is listed like the others when its source fits. An error in reading the ini is not
// caught here and reaches the caller.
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

PcStage::PcStage(const StageContext& context, QMap<QString, QString> stamps, SyncFirm firm)
    : _context(context), _stamps(std::move(stamps)), _firm(std::move(firm)) {}

// The order matters: _localFirm and _firmId must be set before _exportAndUpload, which names the
// exchange files with the one and fills the upload bodies with the other.
QCoro::Task<QorSyncResult> PcStage::run() {
    const stages::ReleaseMemoryAtEnd releaseMemory;
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    StageContext::OpenedFirm opened = _context.openFirm(_firm);
    if (opened.stop) {
        co_return *opened.stop;
    }
    _localFirm = std::move(opened.localFirm);
    _firmId = std::move(opened.call.firmId);
    if (auto stop = co_await _readTables()) {
        co_return *stop;
    }
    if (!_xdelGroup.isEmpty()) {
        // The three keys may stand in any order and beside others: DT_LAST,TNAME,IDKEY passes,
        // TNAME,IDKEY does not. A missing key ends the stage before anything is exported, the main
        // tables included.
        const QStringList& keys = _xdelGroup.front().keys;
        for (const char* key : {"TNAME", "IDKEY", "DT_LAST"}) {
            if (!keys.contains(QLatin1String(key))) {
                co_return failure(
                    QStringLiteral("XDEL_SIF mora imati KEY=TNAME,IDKEY,DT_LAST u QOR_SYNC.INI."));
            }
        }
        co_await _exportAndUpload(_xdelGroup, true);
    }
    // An XDEL_SIF table missing locally is noted as unchanged, not as an error, so the main group
    // still runs after it.
    if (!_context.cancelled() && _errors.isEmpty() && !_mainGroup.isEmpty()) {
        co_await _exportAndUpload(_mainGroup);
    }
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    co_return _summary();
}

// Appends to the two groups, so it is meant to run once per stage. A returned result ends the
// stage, either as a failure or as a success with nothing to send; nullopt means go on.
QCoro::Task<std::optional<QorSyncResult>> PcStage::_readTables() {
    QList<QorSyncTableConfig> tables;
    std::optional<QString> iniError;
    try {
        tables = co_await QorSyncIni::readFile(_context.settings.qorSyncIniPath());
        _options = co_await QorSyncIni::readOptions(_context.settings.qorSyncIniPath());
    } catch (const std::exception& e) {
        iniError = errorText(e);
    }
    if (iniError) {
        co_return failure(stages::iniErrorMessage(*iniError));
    }
    for (const auto& table : tables) {
        if (isPcSource(table)) {
            (table.name == kXdel ? _xdelGroup : _mainGroup) << table;
        }
    }
    if (_xdelGroup.isEmpty() && _mainGroup.isEmpty()) {
        co_return QorSyncResult{.ok = true,
                                .message = QStringLiteral("Nema tabela sa SOURCE=PC u QOR_SYNC.INI.")};
    }
    co_return std::nullopt;
}

// The group is taken by value so that the coroutine owns its list across every suspension. One
// command exports the whole group, then its files are uploaded one after another.
QCoro::Task<> PcStage::_exportAndUpload(QList<QorSyncTableConfig> group, bool optionalMissingXdel) {
    if (group.isEmpty() || _context.cancelled()) {
        co_return;
    }
    const QStringList names = namesOf(group);
    QString command;
    try {
        command = QorSyncRunner::makeCmd(_stamps, names);
    } catch (const QorSyncConfigError& e) {
        // Stamps that give no valid command become an error of the stage, and the local program is
        // not started.
        _errors << e.message();
        co_return;
    }
    const QorSyncResult result =
        co_await _context.runner.runQorSync(command, _localFirm, names, QStringLiteral("PC"));
    // Cancellation is tested first, so the result of a cancelled run leaves no log, stamp or error
    // behind.
    if (_context.cancelled() || !_takeExportRun(result, optionalMissingXdel)) {
        co_return;
    }
    for (const auto& table : group) {
        if (_context.cancelled()) {
            co_return;
        }
        co_await _upload(table);
    }
}

// Log and stamp are kept from a failed run too. A later run replaces the stamp only when it brings
// one, so an empty stamp from the main group leaves that of XDEL_SIF in place.
bool PcStage::_takeExportRun(const QorSyncResult& result, bool optionalMissingXdel) {
    if (!result.log.isEmpty()) {
        _logs << result.log;
    }
    if (!result.maxDtLast.isEmpty()) {
        _lastStamp = result.maxDtLast;
    }
    if (result.ok) {
        return true;
    }
    if (optionalMissingXdel && QorSyncRunner::_looksLikeMissingLocalXdel(result)) {
        _unchanged << QStringLiteral("XDEL_SIF (lokalna tabela ne postoji)");
    } else {
        _errors << result.message;
    }
    return false;
}

QCoro::Task<> PcStage::_upload(QorSyncTableConfig table) {
    const QString path =
        _context.runner.exchangeFilePath(_localFirm, table.name + QStringLiteral("_EXPORT.DBF"));
    // No export file means the table had nothing to send, which is not an error.
    if (!QFileInfo::exists(path)) {
        _unchanged << table.name;
        co_return;
    }
    std::optional<QString> error;
    try {
        // The body is made from the file's records while the network takes
        // it: a large export never exists as JSON rows or as one text.
        std::unique_ptr<QIODevice> body = _openBody(path, table);
        const SyncTableUploadResult upload =
            co_await _context.api.uploadPcTable(std::move(body), _context.token);
        // When cancelled here the export file stays on disk, even if the server has already
        // answered.
        if (_context.cancelled()) {
            co_return;
        }
        // Only rows the server accepted may leave the workstation.
        if (_options.delDbf) {
            QFile file(path);
            if (!file.remove()) {
                // A file that cannot be removed puts the table among the errors and not among the
                // uploads, although its rows were already accepted.
                throw PlatformError(PlatformError::Kind::FileSystem,
                                    path + QStringLiteral(": ") + file.errorString());
            }
        }
        _uploaded << table.name + QStringLiteral(" (dodato ") + QString::number(upload.inserted) +
                         QStringLiteral(", izmenjeno ") + QString::number(upload.updated) +
                         QStringLiteral(", preskočeno ") + QString::number(upload.skipped) + QLatin1Char(')');
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    // The error is only noted, so the loop in _exportAndUpload goes on with the next table.
    if (error) {
        _errors << table.name + QStringLiteral(": ") + *error;
    }
}

std::unique_ptr<QIODevice> PcStage::_openBody(const QString& path, const QorSyncTableConfig& table) const {
    try {
        return stages::openPcUploadBody(path, _firmId, table.keys, table.name, _context.settings.year);
    } catch (const PlatformError& e) {
        // A damaged export fails before any of it is sent; its message
        // names the file, so that it can be found and looked at.
        if (e.kind() == PlatformError::Kind::Format) {
            throw PlatformError(PlatformError::Kind::Format, path + QStringLiteral(": ") + e.textForm());
        }
        // Rethrows the same exception object, so other kinds keep their type and text.
        throw;
    }
}

// One error makes the whole result a failure, and its message then names only the errors, though
// log and stamp are still returned. Otherwise uploads come before unchanged tables, as in "PC OK:
// A (dodato 3, izmenjeno 1, preskočeno 0); nema promena: B".
QorSyncResult PcStage::_summary() const {
    QorSyncResult result{.log = _logs.join(QLatin1Char('\n')), .maxDtLast = _lastStamp};
    if (!_errors.isEmpty()) {
        result.message = QStringLiteral("PC slanje nije uspelo: ") + _errors.join(QStringLiteral("; "));
        return result;
    }
    QStringList parts;
    if (!_uploaded.isEmpty()) {
        parts << _uploaded.join(QStringLiteral(", "));
    }
    if (!_unchanged.isEmpty()) {
        parts << QStringLiteral("nema promena: ") + _unchanged.join(QStringLiteral(", "));
    }
    result.ok = true;
    result.message = QStringLiteral("PC OK: ") + (parts.isEmpty() ? QStringLiteral("nema EXPORT DBF fajlova")
                                                                  : parts.join(QStringLiteral("; ")));
    return result;
}

QCoro::Task<QorSyncResult> QorSyncRunner::exportPcTables(QMap<QString, QString> stamps, SyncFirm firm) {
    const StageContext context = _stageContext();
    PcStage stage(context, std::move(stamps), std::move(firm));
    // Awaiting here, and not handing out the task of run(), keeps context and stage alive in this
    // frame until the run has ended.
    co_return co_await stage.run();
}

const FirmStage stages::pcExport{"export", [](QorSyncRunner& runner, StageInput input) {
                                     return runner.exportPcTables(std::move(input.stamps),
                                                                  std::move(input.firm));
                                 }};

} // namespace qor
