#pragma once

// The upload body of an export file, written straight from its records.
//
// An export of a large table would need several times its size in memory
// as a list of JSON rows; here every value goes from the record bytes to
// the JSON text at once. The text is exactly what the API client makes of
// the rows the DBF reader returns (same keys, order, value types, number
// forms and escapes), and the same format faults are raised before any byte
// is produced.

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <memory>
#include <string_view>

namespace qor::stages {

// Appends the JSON array of the rows of a DBF image to out.
void appendDbfRowsJson(std::string_view dbf, QByteArray& out);

// The whole "/sync/tables/upload" body of a DBF image.
QByteArray pcUploadBody(std::string_view dbf, const QString& firmId, const QStringList& keyFields,
                        const QString& table, const QString& year);

// The same for an export file on disk (a file system path). A missing file
// fails like the DBF reader: "Ne postoji DBF fajl: " + path. The file's
// bytes are released before the body is returned.
QByteArray pcUploadBodyFromDbfFile(const QString& path, const QString& firmId, const QStringList& keyFields,
                                   const QString& table, const QString& year);

// The same body as a device that makes it a piece at a time while it is
// read, over the file's mapped records: memory stays flat whatever the
// table's size. size() is the body's length, known when the device is
// made; reset() starts it again. Fails as pcUploadBodyFromDbfFile before
// any byte is given; the file must not change while the device lives.
std::unique_ptr<QIODevice> openPcUploadBody(const QString& path, const QString& firmId,
                                            const QStringList& keyFields, const QString& table,
                                            const QString& year);

} // namespace qor::stages
