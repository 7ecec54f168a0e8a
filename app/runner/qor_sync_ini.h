#pragma once

#include "dbf/dbf_field.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

namespace qor {

// One [TABLE] block of QOR_SYNC.INI.
struct QorSyncTableConfig {
    // Trimmed and upper-case, never empty.
    QString name;
    // "WEB", "PC" or "BOTH".
    QString source;
    // Trimmed and upper-case, in the order written, never empty.
    QStringList keys;

    QString key() const { return keys.join(QLatin1Char(',')); }

    bool operator==(const QorSyncTableConfig&) const = default;
};

// The [SYNC] section of QOR_SYNC.INI.
struct QorSyncOptions {
    // Delete each export file once its rows are uploaded.
    bool delDbf = false;

    bool operator==(const QorSyncOptions&) const = default;
};

// Reader of QOR_SYNC.INI. It keeps nothing: every stage reads the file again,
// so an edit counts from the next stage on. Faults of the file's content
// raise QorSyncConfigError with the message the user sees.
class QorSyncIni {
public:
    // The table blocks in file order. A missing file fails with a file
    // system error "Ne postoji QOR_SYNC.INI" naming the path.
    static QCoro::Task<QList<QorSyncTableConfig>> readFile(QString path);
    static QList<QorSyncTableConfig> parse(const QString& text);
    // The block of the table (name trimmed, any case) or a configuration
    // error.
    static QorSyncTableConfig requireTable(const QList<QorSyncTableConfig>& tables, const QString& name);

    static QCoro::Task<QorSyncOptions> readOptions(QString path);
    // Never fails.
    static QorSyncOptions parseOptions(const QString& text);
};

// Reader of the table structures in BASE_SQL.INI.
class BaseSqlIni {
public:
    // The fields of a table, normalized, never empty; configuration errors
    // otherwise.
    static QList<DbfField> tableFields(const QString& text, const QString& table);
};

// The whole text of a file of the RUV side: the ANSI code page, UTF-8 when
// that does not decode. Raises a file system error when it cannot be read.
QCoro::Task<QString> readRuvText(QString path);

} // namespace qor
