/*
 * Unpacks a whole archive into memory with minizip, entry by entry; an entry that can't be opened,
 * read in full or verified clears the result, so a damaged archive gives no partial map.
 */
#include "support/zip_reader.h"

#include <QFile>
#include <unzip.h>

namespace qortest {

QMap<QString, QByteArray> readZip(const QString& path) {
    QMap<QString, QByteArray> entries;
    const QByteArray local = QFile::encodeName(path);
    unzFile zip = unzOpen64(local.constData());
    if (!zip) {
        return entries;
    }
    for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[512] = {};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(zip) != UNZ_OK) {
            entries.clear();
            break;
        }
        QByteArray bytes(qsizetype(info.uncompressed_size), '\0');
        const int got = bytes.isEmpty() ? 0 : unzReadCurrentFile(zip, bytes.data(), unsigned(bytes.size()));
        // minizip reports a checksum mismatch only on closing an entry that was read to its end,
        // so the close result must be checked too.
        const bool crcOk = unzCloseCurrentFile(zip) == UNZ_OK;
        if (got != bytes.size() || !crcOk) {
            entries.clear();
            break;
        }
        entries.insert(QString::fromUtf8(name), bytes);
    }
    unzClose(zip);
    return entries;
}

} // namespace qortest
