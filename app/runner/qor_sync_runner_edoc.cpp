// The import file images of the eOtp and eRač tables with the fields of
// BASE_SQL.INI; the stages themselves are in edoc_stage.cpp.
#include "core/errors.h"
#include "dbf/dbf_writer.h"
#include "platform/native_path.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_firm.h"
#include "runner/table_stage_helpers.h"

#include <QFileInfo>

namespace qor {

bool QorSyncRunner::_isFiscalEracRow(const Json& row) {
    return stages::isFiscalEracRow(row);
}

Json QorSyncRunner::_normalizeEracRow(const Json& row) {
    return stages::normalizeEracRow(row);
}

DbfField QorSyncRunner::_normalizeEracDbfField(const DbfField& field) {
    return stages::normalizeEracDbfField(field);
}

// Reads SYS\BASE_SQL.INI again on every call, so a changed structure counts from the next image
// on. The explicit check makes a missing file fail with an error that names the definition, before
// any read is tried.
QCoro::Task<QList<DbfField>> QorSyncRunner::_edocFields(QString table) {
    const QString structurePath = _settings.normalizedRuvPath() + QStringLiteral("SYS\\BASE_SQL.INI");
    if (!QFileInfo::exists(nativePath(structurePath))) {
        throw PlainError(QStringLiteral("Ne postoji definicija struktura: ") + structurePath);
    }
    const QString structure = co_await readRuvText(structurePath);
    co_return BaseSqlIni::tableFields(structure, table);
}

QCoro::Task<QByteArray> QorSyncRunner::_makeEotpDbf(SyncRows rows) {
    // The rows go to the writer as they come; only ERAC has a normalizing step for fields and
    // rows.
    const DbfWriter writer(co_await _edocFields(QStringLiteral("EOTP")));
    co_return writer.encode(std::vector<Json>(rows.begin(), rows.end()));
}

QCoro::Task<QByteArray> QorSyncRunner::_makeEracDbf(SyncRows rows) {
    QList<DbfField> fields = co_await _edocFields(QStringLiteral("ERAC"));
    // Fields and rows must be normalized together, because the writer lays out the row values by
    // this field list. Both are finished before the writer is built, and the rows go into a new
    // vector in the same order.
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

} // namespace qor
