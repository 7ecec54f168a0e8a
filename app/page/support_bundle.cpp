/*
 * Collects the settings, a program description, the kept activity logs and the INI files of the
 * RUV folder, masks them, and packs them into a zip. supportBundleEntries() builds the whole
 * content in memory and writeZipArchive() stores it through minizip, whose file access runs over
 * QFile. The settings are handled first because they supply both the secrets that the later
 * entries are masked with and the path of the RUV folder.
 */
#include "page/support_bundle.h"

#include <zip.h>

#include "core/sync_models.h"
#include "core/sync_storage.h"
#include "page/activity_log_file.h"
#include "page/desktop_shell.h"
#include "page/secret_mask.h"
#include "page/status_texts.h"
#include "platform/app_folders.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/native_path.h"
#include "platform/secret_protection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <memory>

namespace qor {

namespace {

// Settings whose values are secrets: the two sign-in keys by name, and
// any other key that names a secret.
bool isSecretKey(const QString& key) {
    // Searched anywhere in the key and in any letter case, so a longer key that contains one of
    // these words counts too.
    static const QRegularExpression named(QStringLiteral("token|secret|password|passw|api_?key|apiqor"),
                                          QRegularExpression::CaseInsensitiveOption);
    return key == prefkeys::loginToken || key == prefkeys::loginApiQor || named.match(key).hasMatch();
}

QByteArray readWhole(const QString& path) {
    // A file that cannot be read gives empty bytes, so one bad file does not stop the bundle.
    FileContent content = readWholeFile(path);
    return content.error ? QByteArray() : std::move(content.bytes);
}

// INI files are in the ANSI code page; Latin-1 maps every byte to one
// character and back, so masking leaves all other bytes as they were.
QByteArray maskBytes(const SecretMask& mask, const QByteArray& bytes) {
    // The "***" put in is plain ASCII and survives the way back to Latin-1.
    return mask.mask(QString::fromLatin1(bytes)).toLatin1();
}

// The INI files directly in `folder`, in name order.
QStringList iniFiles(const QString& folder) {
    QDir dir(folder);
    // QDir matches name filters without regard to case unless told otherwise, so "X.INI" is found
    // as well.
    dir.setNameFilters({QStringLiteral("*.ini")});
    dir.setFilter(QDir::Files | QDir::NoSymLinks);
    dir.setSorting(QDir::Name | QDir::IgnoreCase);
    QStringList out;
    for (const QString& name : dir.entryList()) {
        out << dir.filePath(name);
    }
    return out;
}

// The SYS folder as it is spelled on disk (letter case matters off Windows).
QString sysFolder(const QString& ruvFolder) {
    // Gives the bare folder name, not a path, or an empty string when there is no such folder; the
    // caller uses it both for the path and for the name in the archive.
    const QStringList dirs = QDir(ruvFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : dirs) {
        if (name.compare(QStringLiteral("SYS"), Qt::CaseInsensitive) == 0) {
            return name;
        }
    }
    return {};
}

} // namespace

// Fills a mask of its own from the settings file, so the result does not depend on what the
// process-wide mask has collected. The order of the steps matters: secrets are remembered before
// any text is masked.
QList<SupportBundleEntry> supportBundleEntries(const SupportBundleSources& sources) {
    QList<SupportBundleEntry> entries;
    SecretMask mask;

    // Settings: read as they lie, never through the store (which would
    // move an unreadable file aside).
    const QByteArray prefsBytes = readWhole(sources.preferencesFile);
    // Empty or malformed bytes give a document that is not an object. The bundle then has no
    // settings.json, and program.txt carries a note beside the settings path instead.
    const QJsonDocument prefs = QJsonDocument::fromJson(prefsBytes);
    QJsonObject settings;
    if (prefs.isObject()) {
        settings = prefs.object();
        // Both the stored form and the result of unprotectSecret are remembered, since either
        // could turn up in another file. This must come before the next loop, which overwrites
        // these two values with "***".
        for (const QString* key : {&prefkeys::loginToken, &prefkeys::loginApiQor}) {
            const QString stored = settings.value(*key).toString();
            mask.remember(stored);
            mask.remember(unprotectSecret(stored));
        }
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (isSecretKey(it.key())) {
                it.value() = SecretMask::kHidden;
            } else if (it.value().isString()) {
                // Other strings stay readable, so paths can still be checked; only remembered
                // values inside them are replaced.
                it.value() = mask.maskValues(it.value().toString());
            }
        }
        entries << SupportBundleEntry{QStringLiteral("settings.json"),
                                      QJsonDocument(settings).toJson(QJsonDocument::Indented)};
    }

    // Without a string under the path key, ruv keeps the path that a new SyncSettings starts with,
    // and normalizedRuvPath() works from that.
    SyncSettings ruv;
    if (settings.value(prefkeys::ruvPath).isString()) {
        ruv.ruvPath = settings.value(prefkeys::ruvPath).toString();
    }
    const QString ruvFolder = nativePath(ruv.normalizedRuvPath());

    const QString program = texts::bundleProgram + kAppTitle + QLatin1Char('\n') + texts::bundleVersion +
                            kAppVersion + QLatin1Char('\n') + texts::bundleSystem + operatingSystemText() +
                            QLatin1Char('\n') + texts::bundleMade +
                            sources.now.toString(QStringLiteral("dd.MM.yyyy. HH:mm:ss")) + QLatin1Char('\n') +
                            texts::bundleSettingsFile + sources.preferencesFile +
                            (prefs.isObject() ? QString() : QLatin1Char(' ') + texts::bundleNoSettings) +
                            QLatin1Char('\n') + texts::bundleLogFolder + sources.logFolder +
                            QLatin1Char('\n') + texts::bundleRuvFolder + ruvFolder + QLatin1Char('\n');
    // The paths in this text come from the machine, so it goes through the full mask as well.
    entries << SupportBundleEntry{QStringLiteral("program.txt"), mask.mask(program).toUtf8()};

    for (const QString& path : ActivityLogFile::keptFiles(sources.logFolder, sources.now.date())) {
        // Written masked already; masked again for the values known now.
        const QString text = QString::fromUtf8(readWhole(path));
        // Only the file name is kept, which places the logs side by side under logs/.
        entries << SupportBundleEntry{QStringLiteral("logs/") + QFileInfo(path).fileName(),
                                      mask.mask(text).toUtf8()};
    }

    // The empty item stands for the RUV folder itself, whose files go under ruv/; those of a
    // folder spelled "Sys" go under ruv/Sys/.
    QStringList folders{QString()};
    const QString sys = sysFolder(ruvFolder);
    if (!sys.isEmpty()) {
        folders << sys;
    }
    for (const QString& folder : std::as_const(folders)) {
        const QString base =
            folder.isEmpty() ? QStringLiteral("ruv/") : QStringLiteral("ruv/") + folder + '/';
        for (const QString& path : iniFiles(QDir(ruvFolder).filePath(folder))) {
            entries << SupportBundleEntry{base + QFileInfo(path).fileName(),
                                          maskBytes(mask, readWhole(path))};
        }
    }
    return entries;
}

// ---- zip --------------------------------------------------------------------

namespace {

// minizip's file operations over QFile, so that a path outside the ANSI code
// page works on Windows too. The "file name" handed to zipOpen2_64 is the
// QString of the path.
voidpf zipOpen(voidpf, const void* filename, int mode) {
    // The unique_ptr frees the file if opening fails. On success release() hands it to minizip as
    // the stream, and zipCloseFile() deletes it.
    auto file = std::make_unique<QFile>(*static_cast<const QString*>(filename));
    QIODevice::OpenMode open;
    // The filter keeps the read and write bits. minizip sets both when it creates or appends, so
    // only a pure read compares equal here; creating an archive reaches the truncating branch.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        open = QIODevice::ReadOnly;
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        open = QIODevice::ReadWrite;
    } else {
        open = QIODevice::WriteOnly | QIODevice::Truncate;
    }
    if (!file->open(open)) {
        return nullptr;
    }
    return file.release();
}

// minizip compares the returned count with the size it asked for, so QFile's -1 must not be cast
// to a huge unsigned number; 0 reports the failure.
uLong zipRead(voidpf, voidpf stream, void* buf, uLong size) {
    const qint64 got = static_cast<QFile*>(stream)->read(static_cast<char*>(buf), qint64(size));
    return got < 0 ? 0 : uLong(got);
}

// A short count tells minizip that the write failed, and an error is reported as 0.
uLong zipWrite(voidpf, voidpf stream, const void* buf, uLong size) {
    const qint64 put = static_cast<QFile*>(stream)->write(static_cast<const char*>(buf), qint64(size));
    return put < 0 ? 0 : uLong(put);
}

ZPOS64_T zipTell(voidpf, voidpf stream) {
    return ZPOS64_T(static_cast<QFile*>(stream)->pos());
}

// Turns minizip's origin and offset into the absolute position QFile::seek needs: offset 10 from
// the current position 100 gives 110. An origin other than current or end takes the offset as it
// is. minizip expects 0 for success.
long zipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<QFile*>(stream);
    qint64 target = qint64(offset);
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        target += file->pos();
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        target += file->size();
    }
    return file->seek(target) ? 0 : -1;
}

int zipCloseFile(voidpf, voidpf stream) {
    auto* file = static_cast<QFile*>(stream);
    // QFile buffers writes and close() returns nothing, so the explicit flush is what lets a full
    // disk show up as an error.
    const bool ok = file->flush();
    file->close();
    delete file;
    return ok ? 0 : -1;
}

int zipError(voidpf, voidpf stream) {
    return static_cast<QFile*>(stream)->error() == QFileDevice::NoError ? 0 : -1;
}

PlatformError zipFailure(const QString& what, const QString& path) {
    return PlatformError(PlatformError::Kind::FileSystem, what + QStringLiteral(" ") + path);
}

} // namespace

// Writes to a ".part" file beside the target and renames it at the end, so an existing archive is
// not touched until the new one is complete. Failures are thrown as PlatformError, and the partial
// file is removed on the way out once it has been created.
void writeZipArchive(const QString& zipPath, const QList<SupportBundleEntry>& entries, const QDateTime& now) {
    const QString partial = zipPath + QStringLiteral(".part");
    zlib_filefunc64_def io{};
    io.zopen64_file = zipOpen;
    io.zread_file = zipRead;
    io.zwrite_file = zipWrite;
    io.ztell64_file = zipTell;
    io.zseek64_file = zipSeek;
    io.zclose_file = zipCloseFile;
    io.zerror_file = zipError;

    zipFile zip = zipOpen2_64(&partial, APPEND_STATUS_CREATE, nullptr, &io);
    if (!zip) {
        throw zipFailure(QStringLiteral("cannot create"), partial);
    }
    zip_fileinfo info{};
    const QDate day = now.date();
    const QTime time = now.time();
    // minizip takes the full year and subtracts 1980 itself.
    info.tmz_date.tm_year = uInt(day.year());
    // Months count from 0 here, so December, 12 in QDate, becomes 11.
    info.tmz_date.tm_mon = uInt(day.month() - 1);
    info.tmz_date.tm_mday = uInt(day.day());
    info.tmz_date.tm_hour = uInt(time.hour());
    info.tmz_date.tm_min = uInt(time.minute());
    // Zip times have a step of two seconds: 59 is stored as 58.
    info.tmz_date.tm_sec = uInt(time.second());

    bool ok = true;
    for (const SupportBundleEntry& entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        // Bit 11: the names are UTF-8.
        ok = zipOpenNewFileInZip4_64(zip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, 0, 1 << 11, 1) == ZIP_OK;
        // minizip takes the length as unsigned int, so the bytes go in pieces of at most 1 MiB:
        // 2500000 bytes are written as 1048576, 1048576 and 402848. An empty entry skips the loop
        // and is stored with no content.
        for (qsizetype done = 0; ok && done < entry.bytes.size();) {
            const unsigned chunk = unsigned(std::min<qsizetype>(entry.bytes.size() - done, 1 << 20));
            ok = zipWriteInFileInZip(zip, entry.bytes.constData() + done, chunk) == ZIP_OK;
            done += chunk;
        }
        // The call stands left of && so that the entry is closed even after a failed write, while
        // an earlier failure still keeps ok false.
        ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
        if (!ok) {
            break;
        }
    }
    // Also runs after a failure: it writes the central directory and closes the QFile, which
    // Windows requires before the partial file can be deleted.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    if (!ok) {
        QFile::remove(partial);
        throw zipFailure(QStringLiteral("cannot write"), partial);
    }
    // QFile::rename does not overwrite, so the old archive has to go first. If it cannot be
    // removed, it stays and the new one is discarded.
    if (QFileInfo::exists(zipPath) && !QFile::remove(zipPath)) {
        QFile::remove(partial);
        throw zipFailure(QStringLiteral("cannot replace"), zipPath);
    }
    if (!QFile::rename(partial, zipPath)) {
        QFile::remove(partial);
        throw zipFailure(QStringLiteral("cannot rename to"), zipPath);
    }
}

void writeSupportBundle(const QString& zipPath, const SupportBundleSources& sources) {
    // The entries are complete before the zip is opened, so an exception while collecting them
    // leaves the disk untouched. One time stamp serves the description, the choice of logs and the
    // zip entries.
    writeZipArchive(zipPath, supportBundleEntries(sources), sources.now);
}

} // namespace qor
