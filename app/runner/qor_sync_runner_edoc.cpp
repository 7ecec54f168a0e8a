// eOtp and eRač stages: the server's changes of the e-delivery notes (EOTP)
// and e-invoices (ERAC) come down into an import DBF file that one IMPORT
// run of the local program takes in. Fiscal receipt rows of ERAC are left to
// the fiscal stage, and e-invoice amounts are repaired before they are
// written.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "dbf/dbf_writer.h"
#include "platform/native_path.h"
#include "runner/qor_sync_ini.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_firm.h"
#include "runner/table_stage_helpers.h"

#include <QFileInfo>
#include <exception>
#include <optional>

namespace qor {

namespace {

struct EdocTable {
    QString name;
    QString key;
};

EdocTable tableOf(bool eotp) {
    return eotp ? EdocTable{QStringLiteral("EOTP"), QStringLiteral("ESERV,BOX,EI,ID")}
                : EdocTable{QStringLiteral("ERAC"), QStringLiteral("ESERV,BOX,ID")};
}

} // namespace

bool QorSyncRunner::_isFiscalEracRow(const Json& row) {
    return stages::isFiscalEracRow(row);
}

Json QorSyncRunner::_normalizeEracRow(const Json& row) {
    return stages::normalizeEracRow(row);
}

DbfField QorSyncRunner::_normalizeEracDbfField(const DbfField& field) {
    return stages::normalizeEracDbfField(field);
}

QCoro::Task<QList<DbfField>> QorSyncRunner::_edocFields(QString table) {
    const QString structurePath = _settings.normalizedRuvPath() + QStringLiteral("SYS\\BASE_SQL.INI");
    if (!QFileInfo::exists(nativePath(structurePath))) {
        throw PlainError(QStringLiteral("Ne postoji definicija struktura: ") + structurePath);
    }
    const QString structure = co_await readRuvText(structurePath);
    co_return BaseSqlIni::tableFields(structure, table);
}

QCoro::Task<QByteArray> QorSyncRunner::_makeEotpDbf(SyncRows rows) {
    const DbfWriter writer(co_await _edocFields(QStringLiteral("EOTP")));
    co_return writer.encode(std::vector<Json>(rows.begin(), rows.end()));
}

QCoro::Task<QByteArray> QorSyncRunner::_makeEracDbf(SyncRows rows) {
    QList<DbfField> fields = co_await _edocFields(QStringLiteral("ERAC"));
    for (DbfField& field : fields) {
        field = _normalizeEracDbfField(field);
    }
    std::vector<Json> normalized;
    normalized.reserve(std::size_t(rows.size()));
    for (const Json& row : rows) {
        normalized.push_back(_normalizeEracRow(row));
    }
    co_return DbfWriter(std::move(fields)).encode(normalized);
}

QCoro::Task<QorSyncResult> QorSyncRunner::syncEotp(SyncFirm firm) {
    return _syncEdoc(_EdocKind::Eotp, std::move(firm));
}

QCoro::Task<QorSyncResult> QorSyncRunner::syncErac(SyncFirm firm) {
    return _syncEdoc(_EdocKind::Erac, std::move(firm));
}

QCoro::Task<QorSyncResult> QorSyncRunner::_syncEdoc(_EdocKind kind, SyncFirm firm) {
    const stages::ReleaseMemoryAtEnd releaseMemory;
    const EdocTable table = tableOf(kind == _EdocKind::Eotp);
    if (_cancelled) {
        co_return _cancelledResult();
    }

    QorSyncTableConfig config;
    std::optional<QString> iniError;
    try {
        const QList<QorSyncTableConfig> tables = co_await QorSyncIni::readFile(_settings.qorSyncIniPath());
        config = QorSyncIni::requireTable(tables, table.name);
    } catch (const std::exception& e) {
        iniError = errorText(e);
    }
    if (iniError) {
        co_return QorSyncResult{.message = QStringLiteral("Greška u QOR_SYNC.INI: ") + *iniError};
    }
    if (kind == _EdocKind::Eotp && _cancelled) {
        co_return _cancelledResult();
    }
    if (config.source != QLatin1String("WEB") && config.source != QLatin1String("BOTH")) {
        co_return QorSyncResult{.message = QStringLiteral("Tabela ") + table.name +
                                           QStringLiteral(" u QOR_SYNC.INI mora imati SOURCE=WEB.")};
    }
    if (config.key() != table.key) {
        co_return QorSyncResult{.message = QStringLiteral("Tabela ") + table.name +
                                           QStringLiteral(" u QOR_SYNC.INI mora imati KEY=") + table.key +
                                           QLatin1Char('.')};
    }
    const stages::StageFirm checked = stages::checkStageFirm(firm);
    if (!checked.ok()) {
        co_return QorSyncResult{.message = stages::stageFirmFaultText(checked, stages::badLocalFirmMessage)};
    }
    const QString& localFirm = checked.localFirm;
    const FirmCall call{.firmId = checked.firmId, .year = _settings.year, .token = _token};

    const QStringList only{table.name};
    const QorSyncResult get =
        co_await runQorSync(QStringLiteral("GET"), localFirm, only, QStringLiteral("WEB"));
    if (!get.ok) {
        co_return get;
    }
    if (_cancelled) {
        co_return _cancelledResult();
    }
    const bool hasStamp = !get.maxDtLast.isEmpty();
    const QString fromStamp = hasStamp ? get.maxDtLast : stages::kZeroStamp;
    const qint64 fromCount = hasStamp ? get.count : 0;

    // The structure is needed before the rows arrive; a fault in it is
    // still reported only after the answer, as when the file was made from
    // a finished download.
    QList<DbfField> fields;
    std::exception_ptr fieldsError;
    try {
        fields = co_await _edocFields(table.name);
        if (kind == _EdocKind::Erac) {
            for (DbfField& field : fields) {
                field = _normalizeEracDbfField(field);
            }
        }
    } catch (...) {
        fieldsError = std::current_exception();
    }
    stages::ImportFileWriter::RowRule rule;
    if (kind == _EdocKind::Erac) {
        rule = [](Json& row) {
            if (_isFiscalEracRow(row)) {
                return false;
            }
            row = _normalizeEracRow(row);
            return true;
        };
    }
    stages::ImportFileWriter file(
        exchangeFilePath(localFirm, table.name + QStringLiteral("_IMPORT.DBF")),
        [&] {
            if (fieldsError) {
                std::rethrow_exception(fieldsError);
            }
            return fields;
        },
        std::move(rule));
    if (kind == _EdocKind::Eotp) {
        co_await _api.streamEotpChanges(call, fromStamp, fromCount, file);
    } else {
        co_await _api.streamEracChanges(call, fromStamp, fromCount, file);
    }
    if (_cancelled) {
        co_return _cancelledResult();
    }
    const qint64 rows = file.count();
    if (kind == _EdocKind::Erac && rows == 0) {
        co_return QorSyncResult{.ok = true, .message = QStringLiteral("ERAC OK, WEB promena: 0")};
    }
    file.commit();
    if (_cancelled) {
        co_return _cancelledResult();
    }

    const QorSyncResult import =
        co_await runQorSync(QStringLiteral("IMPORT"), localFirm, only, QStringLiteral("WEB"));
    if (!import.ok) {
        co_return import;
    }
    if (_cancelled) {
        co_return _cancelledResult();
    }
    co_return QorSyncResult{.ok = true,
                            .message =
                                table.name + QStringLiteral(" OK, WEB promena: ") + QString::number(rows),
                            .log = import.log,
                            .maxDtLast = import.maxDtLast};
}

} // namespace qor
