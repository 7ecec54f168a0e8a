#pragma once

#include "core/text_form.h"
#include "dbf/dbf_field.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace localsync {

using qor::Json;

// One table of the local database: its structure and its rows (keys in
// lower case, as the DBF reader gives them).
struct LocalTable {
    QList<qor::DbfField> fields;
    std::vector<Json> rows;
};

// A DBF file read whole: its own field list and its live rows.
LocalTable readDbfFile(const QString& path);
// Writes the file whole through a temporary file, so no reader ever sees
// half of it.
void writeDbfFile(const QString& path, const LocalTable& table);

// The 14-digit stamp of a row ("00000000000000" when it has none).
QString rowStamp(const Json& row);
// The newest stamp of the rows.
QString newestStamp(const std::vector<Json>& rows);

// The text of a row member for key comparison: trimmed text form, "" when
// missing. Member names are matched in any case.
QString memberText(const Json& row, const QString& name);

struct UpsertCount {
    int inserted = 0;
    int updated = 0;
};
// Puts the incoming rows into the table by the key fields: a row whose keys
// match replaces the values it carries, others are appended.
UpsertCount upsert(LocalTable& table, const std::vector<Json>& incoming, const QStringList& keys);

// Raised for a fault the log reports against a table.
struct TableError {
    QString text;
};

// Text of a file of the RUV side (ANSI code page, UTF-8 fallback), or nullopt
// when there is no file.
std::optional<QString> readRuvTextFile(const QString& path);

} // namespace localsync
