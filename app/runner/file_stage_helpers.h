#pragma once

// Pure pieces of the file stages (fiscal receipts, server documents, local
// drafts): which outside values may become file names, the receipt rows for
// the ERAC import, the local layout of server documents and the rules that
// decide whether a file needs work, and the one way downloaded or rendered
// files reach their final name.

#include "core/text_form.h"
#include "runner/stage_firm.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QIODevice;
class QFileDevice;

namespace qor::filestages {

// ---- Fiscal receipts -----------------------------------------------------------

// A member of a server row as text: the lower-case key, else the upper-case
// one; missing and null count as empty. Not trimmed.
QString rowText(const Json& row, const char* lowerKey);

// Only the digits of a text, at most the first `limit` of them.
QString leadingDigits(const QString& text, int limit);

// The receipt number split at its last "-"; nullopt when there is none or it
// is the first or the last character.
struct PfrParts {
    QString idParent;
    QString id;
};
std::optional<PfrParts> splitPfr(const QString& pfr);

// The ERAC row of a fiscal row from "/fisk/list", keys in the order the
// import file expects; nullopt for a row that is skipped (a kind other than
// PP or AP, an empty or unsplittable PFR). "path" is left empty.
std::optional<Json> fiscalEracRow(const Json& fiscalRow, const QString& year);

// The receipt numbers of the deleted rows, trimmed and upper-cased, empty
// ones and repeats dropped, server order.
QStringList distinctDeletedPfrs(const QList<Json>& deletedRows);

// ---- Server documents ------------------------------------------------------------

// The folder of the local program without its last element, as Windows
// reads the path: "C:\RUV\RUVSQL\" gives "C:\RUV", "\RUV\RUVSQL\" gives
// "\RUV", "C:\RUVSQL\" gives "C:\".
QString ruvParentFolder(const QString& normalizedRuvPath);

// a + "\" + b without doubling a separator that a already ends with.
QString joinPath(const QString& a, const QString& b);

// The parts of a relative path (separators "/" or "\") below the year
// folder: for "EOTP" a leading year is dropped; for other modules
// "_DAY_CACHE" leads to "Inbox\SEF\XML", and a leading year and then one
// "IN" or "OUT" are dropped below "Inbox".
QStringList documentPathParts(const QString& module, const QString& relativePath, const QString& year);

// The folder beside each downloaded document that holds its temporary file
// until it takes its name. No manifest entry may name it, so a temporary
// file is never a file the server lists ("d.pdf" and "d.pdf.download").
inline constexpr const char* kDocumentTemporaryFolder = ".qor_download";

// Whether a relative path from a manifest may be used: every part is a
// safe path part (so no empty part, ".", "..", drive, device name or name
// Windows shortens) and not the temporary folder, and something is left to
// name a file once the year and the IN/OUT folder are taken off.
bool isUsableRelativePath(const QString& module, const QString& relativePath, const QString& year);

// The key under which Windows finds the local file of a relative path
// below the year folder (windowsPathKey of its layout parts); nullopt when
// the path has an empty, "." or ".." part and so names no file.
std::optional<QString> documentLocalKey(const QString& module, const QString& relativePath,
                                        const QString& year);

// The full local path of a document. firmListExists tells whether the local
// program keeps one folder per firm (SYS\FIRME.INI exists). Raises
// PlainError when the firm number, the year or the relative path cannot be
// part of a path.
QString documentLocalPath(const QString& normalizedRuvPath, bool firmListExists, const QString& localFirm,
                          const QString& module, const QString& relativePath, const QString& year);

// "modified_at" of a manifest entry: a date, or a date and a time separated
// by "T" or a blank, with optional seconds, fraction and zone ("Z" or
// "+hh:mm"); local time without a zone. nullopt when it does not parse.
std::optional<QDateTime> parseModifiedAt(const QString& text);

// The local copy is taken as it is when its size matches and its time is no
// more than 2 seconds before the server's (or the server gave none).
bool isDocumentUnchanged(qint64 localSize, const QDateTime& localModified, qint64 size,
                         const std::optional<QDateTime>& modified);

// The size a manifest entry gives in "size_bytes": a number (its fraction
// dropped) or a text of an integer; nullopt when the entry gives none or
// nothing readable.
std::optional<qint64> manifestSize(const Json& entry);

// The error text of a download whose size is not the manifest's; nullopt
// when the manifest gives no size or the size matches.
std::optional<QString> downloadSizeError(qint64 received, const std::optional<qint64>& expected);

// Module names upper-cased, repeats dropped, first occurrence kept.
QStringList distinctModules(const QStringList& modules);

// ---- Local drafts ------------------------------------------------------------------

// A file the local program may still be writing: changed less than 3 whole
// seconds before now, or stamped in the future.
bool isDraftTooFresh(const QDateTime& modified, const QDateTime& now);

// Paths ordered by their lower-cased text, code unit by code unit.
void sortDraftPaths(QStringList& paths);

// ---- Writing --------------------------------------------------------------------

// Writes bytes to the file system path + ".download", flushes them to disk,
// gives that file the modification time when one is given (a failure of
// that is ignored), then puts it in place of the file at the path in one
// step. A failure raises PlatformError(FileSystem) and leaves no
// ".download" file behind; the old file then stays as it was.
void writeThroughDownloadFile(const QString& path, const QByteArray& bytes,
                              const std::optional<QDateTime>& modified = std::nullopt);

// The same through a temporary file of the caller's choice on the same
// volume.
void writeThroughTemporary(const QString& path, const QString& temporary, const QByteArray& bytes,
                           const std::optional<QDateTime>& modified = std::nullopt);

// A download on its way to its final name: the bytes go to a temporary file
// on the same volume while they arrive, and only commit() puts a complete
// file in place of the one at the path. Dropped without commit(), it leaves
// no temporary file behind and the old file as it was.
//
// EachFile waits for the disk before the rename. Later does not: the file
// takes its name with provisionalDocumentTime(), which the unchanged check
// rejects, and gets its true time only from syncThenStamp() once its bytes
// are on the disk (see the documents stage).
enum class DiskWait { EachFile, Later };

class DownloadFile {
public:
    // Raises PlatformError(FileSystem) when the temporary file cannot be
    // made.
    DownloadFile(const QString& path, const QString& temporary, DiskWait wait = DiskWait::EachFile);
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    QIODevice& device();
    // Flushes the bytes (to disk with EachFile), gives the file the
    // modification time when one is given (with Later: the provisional one
    // of it; a failure of that is ignored with EachFile and raised with
    // Later) and renames it over the path. Raises PlatformError(FileSystem).
    void commit(const std::optional<QDateTime>& modified);

private:
    QString _path;
    DiskWait _wait;
    std::unique_ptr<QFileDevice> _file;
    bool _committed = false;
};

// The modification time a document carries while its bytes may not yet be
// on the disk: a day before the server's, so that a file torn by a crash in
// that time is never taken as unchanged.
QDateTime provisionalDocumentTime(const QDateTime& modified);

// How far past its manifest size a document download may run before it is
// stopped; the size check after it names the mismatch.
inline constexpr qint64 kDocumentSizeMargin = 64 * 1024;
// The most a document whose manifest gives no size may take on disk.
inline constexpr qint64 kDocumentUnknownSizeLimit = qint64(1) << 30;
// The most bytes the download of a document of that manifest size may
// write.
qint64 documentDownloadLimit(const std::optional<qint64>& expected);

} // namespace qor::filestages
