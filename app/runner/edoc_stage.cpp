/*
 * Carries one server table, e-delivery notes or e-invoices, into the local program in steps that
 * build on each other. The stamp of the local table decides which changes are asked for, the
 * streamed rows become a DBF file, and a last program run imports it. A step hands back nothing to
 * let run() go on, or a result that ends it there; the members hold what later steps read. A
 * failure of the feed leaves as an exception instead. The two runner entry points share this path
 * and differ only in the Kind they pass.
 */
#include "runner/edoc_stage.h"

#include "api/sync_api_client.h"
#include "core/errors.h"
#include "runner/qor_sync_ini.h"
#include "runner/stage_firm.h"
#include "runner/table_stage_helpers.h"

#include <exception>
#include <optional>

namespace qor {

namespace {

const QString kWeb = QStringLiteral("WEB");

} // namespace

// The key text serves twice: _checkTable() holds it against the INI table, and _downloadChanges()
// splits it at the commas into row keys, four for EOTP and three for ERAC. The split does not
// trim, so a blank here would end up in a field name.
EdocStage::EdocStage(const StageContext& context, Kind kind, SyncFirm firm)
    : _context(context), _kind(kind), _firm(std::move(firm)),
      _table(kind == Kind::Eotp ? QStringLiteral("EOTP") : QStringLiteral("ERAC")),
      _key(kind == Kind::Eotp ? QStringLiteral("ESERV,BOX,EI,ID") : QStringLiteral("ESERV,BOX,ID")) {}

QCoro::Task<QorSyncResult> EdocStage::run() {
    // Declared first, so it is destroyed after run()'s other locals on each way out.
    const stages::ReleaseMemoryAtEnd releaseMemory;
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    if (auto stop = co_await _checkTable()) {
        co_return *stop;
    }
    StageContext::OpenedFirm opened = _context.openFirm(_firm);
    if (opened.stop) {
        co_return *opened.stop;
    }
    // Kept before the next steps: the program runs and the file path need the local firm, the
    // download needs the call.
    _localFirm = std::move(opened.localFirm);
    _call = std::move(opened.call);
    if (auto stop = co_await _readStamp()) {
        co_return *stop;
    }
    if (auto stop = co_await _downloadChanges()) {
        co_return *stop;
    }
    co_return co_await _import();
}

QCoro::Task<std::optional<QorSyncResult>> EdocStage::_checkTable() {
    QorSyncTableConfig config;
    std::optional<QString> iniError;
    try {
        const QList<QorSyncTableConfig> tables =
            co_await QorSyncIni::readFile(_context.settings.qorSyncIniPath());
        config = QorSyncIni::requireTable(tables, _table);
    } catch (const std::exception& e) {
        iniError = errorText(e);
    }
    if (iniError) {
        co_return QorSyncResult{.message = stages::iniErrorMessage(*iniError)};
    }
    // With EOTP a cancel wins over a table fault; ERAC goes straight on to the fault check.
    if (_kind == Kind::Eotp && _context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    if (auto fault = stages::webTableFault(config, _table, _key)) {
        co_return QorSyncResult{.message = *fault};
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QorSyncResult>> EdocStage::_readStamp() {
    const QorSyncResult get =
        co_await _context.runner.runQorSync(QStringLiteral("GET"), _localFirm, QStringList(_table), kWeb);
    if (!get.ok) {
        co_return get;
    }
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    // Stamp and count go together: without a stamp the count of the GET run is dropped too, and
    // the download starts from the zero stamp with 0 rows.
    const bool hasStamp = !get.maxDtLast.isEmpty();
    _fromStamp = hasStamp ? get.maxDtLast : stages::kZeroStamp;
    _fromCount = hasStamp ? get.count : 0;
    co_return std::nullopt;
}

QCoro::Task<std::optional<QorSyncResult>> EdocStage::_downloadChanges() {
    const bool erac = _kind == Kind::Erac;
    // The structure is needed before the rows arrive; a fault in it is
    // still reported only after the answer, as when the file was made from
    // a finished download.
    QList<DbfField> fields;
    std::exception_ptr fieldsError;
    try {
        fields = co_await _context.runner._edocFields(_table);
        if (erac) {
            for (DbfField& field : fields) {
                field = QorSyncRunner::_normalizeEracDbfField(field);
            }
        }
    } catch (...) {
        fieldsError = std::current_exception();
    }
    stages::ImportFileWriter::RowRule rule;
    // The fiscal test sees the row as the server sent it, before the repair rewrites it. EOTP
    // leaves the rule empty.
    if (erac) {
        rule = [](Json& row) {
            if (QorSyncRunner::_isFiscalEracRow(row)) {
                return false;
            }
            row = QorSyncRunner::_normalizeEracRow(row);
            return true;
        };
    }
    // The field callback borrows fields and fieldsError by reference; both are declared before the
    // writer and so outlive it.
    stages::ImportFileWriter file(
        _context.runner.exchangeFilePath(_localFirm, _table + QStringLiteral("_IMPORT.DBF")),
        [&] {
            if (fieldsError) {
                std::rethrow_exception(fieldsError);
            }
            return fields;
        },
        std::move(rule));
    file.setRowKeys(_key.split(QLatin1Char(',')));
    std::optional<QString> badRow;
    // Only a bad row is caught, to name the table; other exceptions pass through unchanged, and
    // neither way reaches commit().
    try {
        if (erac) {
            co_await _context.api.streamEracChanges(_call, _fromStamp, _fromCount, file);
        } else {
            co_await _context.api.streamEotpChanges(_call, _fromStamp, _fromCount, file);
        }
    } catch (const SyncFeedRowError& e) {
        badRow = e.message();
    }
    if (badRow) {
        // The failure goes on to the cycle, which does not name the table.
        throw SyncApiException(_table + QStringLiteral(": ") + *badRow);
    }
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    _rows = file.count();
    // Only ERAC stops here. EOTP with 0 rows still commits its file and runs the IMPORT.
    if (erac && _rows == 0) {
        co_return QorSyncResult{.ok = true, .message = QStringLiteral("ERAC OK, WEB promena: 0")};
    }
    file.commit();
    co_return std::nullopt;
}

QCoro::Task<QorSyncResult> EdocStage::_import() {
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    const QorSyncResult import =
        co_await _context.runner.runQorSync(QStringLiteral("IMPORT"), _localFirm, QStringList(_table), kWeb);
    if (!import.ok) {
        co_return import;
    }
    if (_context.cancelled()) {
        co_return QorSyncRunner::_cancelledResult();
    }
    // The number in the message is the writer's row count from the download, not a figure from the
    // import.
    co_return QorSyncResult{.ok = true,
                            .message = _table + QStringLiteral(" OK, WEB promena: ") + QString::number(_rows),
                            .log = import.log,
                            .maxDtLast = import.maxDtLast};
}

// The stage keeps only a reference to the context, so this coroutine must await run() itself: its
// frame keeps both alive until the stage is done.
QCoro::Task<QorSyncResult> QorSyncRunner::syncEotp(SyncFirm firm) {
    const StageContext context = _stageContext();
    EdocStage stage(context, EdocStage::Kind::Eotp, std::move(firm));
    co_return co_await stage.run();
}

QCoro::Task<QorSyncResult> QorSyncRunner::syncErac(SyncFirm firm) {
    const StageContext context = _stageContext();
    EdocStage stage(context, EdocStage::Kind::Erac, std::move(firm));
    co_return co_await stage.run();
}

const FirmStage stages::eotpImport{"eotp", [](QorSyncRunner& runner, StageInput input) {
                                       return runner.syncEotp(std::move(input.firm));
                                   }};
const FirmStage stages::eracImport{"erac", [](QorSyncRunner& runner, StageInput input) {
                                       return runner.syncErac(std::move(input.firm));
                                   }};

} // namespace qor
