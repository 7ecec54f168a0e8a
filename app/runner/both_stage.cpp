/*
 * Brings server changes of the chosen tables to the local side in two phases: run() downloads
 * table by table, then starts a single import for the whole list. _readTables, openFirm and
 * _readStructure have to come first, because they fill _tables, _localFirm, _call and _structure,
 * which _download reads. A failed table is noted in _errors and the loop goes on, so the closing
 * message can name several tables; _import is reached only while _errors is empty. Cancelling is
 * polled between the awaited steps and ends the run with the cancelled result.
 */
#include "runner/both_stage.h"

#include "api/sync_api_client.h"
#include "core/errors.h"
#include "platform/native_path.h"
#include "runner/stage_firm.h"
#include "runner/table_stage_helpers.h"

#include <QFileInfo>

namespace qor {

BothStage::BothStage(const StageContext& context, SyncFirm firm)
    : _context(context), _firm(std::move(firm)) {}

QCoro::Task<QorSyncResult> BothStage::run() {
    const stages::ReleaseMemoryAtEnd releaseMemory;
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    // Comes before the firm is opened, so a list without usable BOTH tables ends as ok without
    // opening the firm at all.
    if (auto stop = co_await _readTables()) {
        co_return *stop;
    }
    StageContext::OpenedFirm opened = _context.openFirm(_firm);
    if (opened.stop) {
        co_return *opened.stop;
    }
    _localFirm = std::move(opened.localFirm);
    _call = std::move(opened.call);
    if (auto stop = co_await _readStructure()) {
        co_return *stop;
    }

    for (const auto& table : std::as_const(_tables)) {
        if (_context.cancelled()) {
            co_return QorSyncRunner::_cancelledResult();
        }
        const Went went = co_await _download(table);
        if (went == Went::Cancelled) {
            co_return QorSyncRunner::_cancelledResult();
        }
    }
    // If a cancel makes the last table's stream throw, _download notes an error and returns On.
    // Checking here, ahead of _errors, reports that run as cancelled and not as failed.
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    if (!_errors.isEmpty()) {
        co_return QorSyncResult{.message = QStringLiteral("BOTH WEB -> PC nije uspeo: ") +
                                           _errors.join(QStringLiteral("; ")),
                                .log = _logs.join(QLatin1Char('\n'))};
    }
    co_return co_await _import();
}

QCoro::Task<std::optional<QorSyncResult>> BothStage::_readTables() {
    QList<QorSyncTableConfig> tables;
    std::optional<QString> iniError;
    try {
        tables = co_await QorSyncIni::readFile(_context.settings.qorSyncIniPath());
    } catch (const std::exception& e) {
        iniError = errorText(e);
    }
    if (iniError) {
        co_return QorSyncResult{.message = stages::iniErrorMessage(*iniError)};
    }
    for (const auto& table : tables) {
        // XDEL_SIF only ever goes up; it is never imported.
        if (table.source == QLatin1String("BOTH") && table.name != QLatin1String("XDEL_SIF")) {
            _tables << table;
        }
    }
    if (_tables.isEmpty()) {
        co_return QorSyncResult{.ok = true,
                                .message = QStringLiteral("Nema tabela sa SOURCE=BOTH u QOR_SYNC.INI.")};
    }
    co_return std::nullopt;
}

// Keeps the whole text of the file; the fields of a single table are looked up in it later,
// through the callback _download gives the import writer.
QCoro::Task<std::optional<QorSyncResult>> BothStage::_readStructure() {
    const QString structurePath = _context.settings.normalizedRuvPath() + QStringLiteral("SYS\\BASE_SQL.INI");
    if (!QFileInfo::exists(nativePath(structurePath))) {
        co_return QorSyncResult{.message = QStringLiteral("Ne postoji ") + structurePath};
    }
    _structure = co_await readRuvText(structurePath);
    co_return std::nullopt;
}

QCoro::Task<BothStage::Went> BothStage::_download(QorSyncTableConfig table) {
    const QStringList only{table.name};
    const QorSyncResult get = co_await _context.runner.runQorSync(QStringLiteral("GET"), _localFirm, only,
                                                                  QStringLiteral("WEB"), only);
    if (_context.cancelled()) {
        co_return Went::Cancelled;
    }
    if (!get.ok) {
        _errors << table.name + QStringLiteral(": ") + get.message;
        if (!get.log.isEmpty()) {
            _logs << get.log;
        }
        co_return Went::On;
    }
    // The count belongs to the stamp, so both are replaced together: a stamp with count 12 asks
    // from that stamp with 12, while an empty stamp asks from kZeroStamp with 0, whatever count
    // GET returned.
    const bool hasStamp = !get.maxDtLast.isEmpty();
    const QString fromStamp = hasStamp ? get.maxDtLast : stages::kZeroStamp;
    const qint64 fromCount = hasStamp ? get.count : 0;

    std::optional<QString> error;
    try {
        // The rows go into the import file as they arrive.
        stages::ImportFileWriter file(
            _context.runner.exchangeFilePath(_localFirm, table.name + QStringLiteral("_IMPORT.DBF")),
            [&] { return BaseSqlIni::tableFields(_structure, table.name); });
        file.setRowKeys(table.keys);
        co_await _context.api.streamBothTableChanges(_call, fromStamp, fromCount, table.keys, table.name,
                                                     file);
        // Leaving here skips commit() and the _done entry, so a stream cut short by a cancel is
        // not taken for a finished table.
        if (_context.cancelled()) {
            co_return Went::Cancelled;
        }
        file.commit();
        _done << table.name + QStringLiteral(": ") + QString::number(file.count());
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (error) {
        _errors << table.name + QStringLiteral(": ") + *error;
    }
    co_return Went::On;
}

QCoro::Task<QorSyncResult> BothStage::_import() {
    QStringList names;
    for (const auto& table : std::as_const(_tables)) {
        names << table.name;
    }
    const QorSyncResult import = co_await _context.runner.runQorSync(QStringLiteral("IMPORT"), _localFirm,
                                                                     names, QStringLiteral("WEB"), names);
    // Checked before the cancel flag, so a failed IMPORT reaches the caller with its own message
    // and log.
    if (!import.ok) {
        co_return import;
    }
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    co_return QorSyncResult{.ok = true,
                            .message =
                                QStringLiteral("BOTH WEB -> PC OK: ") + _done.join(QStringLiteral(", ")),
                            .log = import.log};
}

// BothStage holds context by reference, so both live in this coroutine's frame until run() has
// finished. Returning stage.run() without awaiting it would leave the task with a destroyed stage.
QCoro::Task<QorSyncResult> QorSyncRunner::syncBothTables(SyncFirm firm) {
    const StageContext context = _stageContext();
    BothStage stage(context, std::move(firm));
    co_return co_await stage.run();
}

// input ends when the lambda returns; the firm is moved into a by-value coroutine parameter and so
// lives on with the task.
const FirmStage stages::bothImport{"both", [](QorSyncRunner& runner, StageInput input) {
                                       return runner.syncBothTables(std::move(input.firm));
                                   }};

} // namespace qor
