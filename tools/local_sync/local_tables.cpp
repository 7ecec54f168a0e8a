#include "local_tables.h"

#include "dbf/dbf_reader.h"
#include "dbf/dbf_writer.h"
#include "platform/file_io.h"
#include "platform/text_codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

namespace localsync {

namespace {

const QString kNoStamp = QStringLiteral("00000000000000");

QString keyOf(const Json& row, const QStringList& keys) {
    QStringList parts;
    for (const QString& key : keys) {
        parts << memberText(row, key);
    }
    // The separator keeps the parts apart: without it "1","23" and "12","3" would both give "123".
    return parts.join(QChar(0x1F));
}

Json lowerKeys(const Json& row) {
    Json out = Json::object();
    for (const auto& [key, value] : row.items()) {
        out[qor::ss(qor::qs(key).toLower())] = value;
    }
    return out;
}

} // namespace

LocalTable readDbfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw TableError{
            QStringLiteral("ne mogu da otvorim %1: %2").arg(QFileInfo(path).fileName(), file.errorString())};
    }
    const QByteArray bytes = file.readAll();
    LocalTable table;
    // The view borrows the buffer without copying it, so bytes must stay alive while records is in
    // use.
    const qor::DbfRecords records(std::string_view(bytes.constData(), bytes.size()));
    for (const qor::DbfReadField& f : records.fields()) {
        table.fields << qor::DbfField{f.name, f.type, f.length, f.decimals};
    }
    table.rows = qor::DbfReader::decode(bytes).rows;
    return table;
}

void writeDbfFile(const QString& path, const LocalTable& table) {
    const QByteArray bytes = qor::DbfWriter(table.fields).encode(table.rows);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        throw TableError{QStringLiteral("ne mogu da upišem %1: %2")
                             .arg(QFileInfo(path).fileName(), qor::fileErrorText(file))};
    }
    // A short write or a failed flush (a full disk) must fail the table:
    // commit() alone would rename a cut file into place.
    if (!qor::writeAll(file, bytes) || !file.flush() || !file.commit()) {
        const QString error = qor::fileErrorText(file);
        file.cancelWriting();
        throw TableError{QStringLiteral("ne mogu da upišem %1: %2").arg(QFileInfo(path).fileName(), error)};
    }
}

QString memberText(const Json& row, const QString& name) {
    const std::string wanted = qor::ss(name.toLower());
    for (const auto& [key, value] : row.items()) {
        if (qor::qs(key).toLower().toStdString() == wanted) {
            return value.is_null() ? QString() : qor::textForm(value).trimmed();
        }
    }
    return {};
}

QString rowStamp(const Json& row) {
    QString digits;
    for (QChar c : memberText(row, QStringLiteral("DT_LAST"))) {
        // "2024-01-31 12:00:00" becomes 20240131120000. isDigit also accepts digits of other
        // scripts, hence the second test. A bare date has only 8 digits and counts as no stamp;
        // digits beyond 14 are cut.
        if (c.isDigit() && c.unicode() < 128) {
            digits += c;
        }
    }
    return digits.size() >= 14 ? digits.left(14) : kNoStamp;
}

QString newestStamp(const std::vector<Json>& rows) {
    QString newest = kNoStamp;
    for (const Json& row : rows) {
        // The stamps have equal length, so the greatest text is also the latest time.
        newest = std::max(newest, rowStamp(row));
    }
    return newest;
}

UpsertCount upsert(LocalTable& table, const std::vector<Json>& incoming, const QStringList& keys) {
    QHash<QString, std::size_t> index;
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        // insert replaces an earlier entry, so among local rows with the same key the last one
        // gets the update.
        index.insert(keyOf(table.rows[i], keys), i);
    }
    UpsertCount count;
    for (const Json& row : incoming) {
        const Json lower = lowerKeys(row);
        const QString key = keyOf(lower, keys);
        const auto found = index.constFind(key);
        if (found == index.constEnd()) {
            // Indexing the new row lets a later incoming row with the same key update it instead
            // of adding a second. The size before push_back is its position.
            index.insert(key, table.rows.size());
            table.rows.push_back(lower);
            ++count.inserted;
            continue;
        }
        Json& target = table.rows[found.value()];
        // Lower-casing first keeps one member per name; otherwise "NAZIV" and "naziv" could stand
        // side by side. Members the incoming row lacks keep their values.
        target = lowerKeys(target);
        for (const auto& [name, value] : lower.items()) {
            target[name] = value;
        }
        ++count.updated;
    }
    return count;
}

std::optional<QString> readRuvTextFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw TableError{
            QStringLiteral("ne mogu da otvorim %1: %2").arg(QFileInfo(path).fileName(), file.errorString())};
    }
    return qor::decodeAnsi(file.readAll());
}

} // namespace localsync
