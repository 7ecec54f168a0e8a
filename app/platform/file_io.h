#pragma once

// The two ways the application reads and writes whole files: read at once
// with the platform's description of a failure, and written through a
// temporary file beside the target that replaces it in one step, so the
// final name never holds a partial file.

#include <QByteArray>
#include <QDateTime>
#include <QFileDevice>
#include <QString>
#include <optional>
#include <system_error>
#include <vector>

namespace qor {

struct FileContent {
    QByteArray bytes;
    // The platform's description when the file could not be opened or read.
    std::optional<QString> error;
};

// `path` is a file system path (see nativePath()).
FileContent readWholeFile(const QString& path);

struct TemporaryWrite {
    // Given: the file's permissions. On POSIX set on the temporary file, so
    // the content is never readable by others even for a moment.
    std::optional<QFileDevice::Permissions> permissions;
    // Given: the modification time, set after the last byte.
    std::optional<QDateTime> modified;
};

struct WriteFailure {
    // False: the temporary file could not even be made.
    bool opened = false;
    QString error;
};

// What a full disk (or a full quota) reads as in every file message.
extern const QString kDiskFullText;

// The description of a file's last error: kDiskFullText for a full disk,
// otherwise the platform's own words.
QString fileErrorText(const QFileDevice& file);
// The same for an error of std::filesystem.
QString fileErrorText(const std::error_code& error);

// Writes all of `bytes` at the file's position. A write that stops short
// (the disk filled up under it) is continued, so that the failure is the
// system's own error and not a short count without one. False on failure.
bool writeAll(QFileDevice& file, QByteArrayView bytes);

// Writes `bytes` to a temporary file beside `path` (synced to disk) and
// renames it over `path`. On failure nothing under `path` changed and no
// temporary file is left.
std::optional<WriteFailure> writeThroughTemporaryFile(const QString& path, const QByteArray& bytes,
                                                      const TemporaryWrite& options = {});

// Writes `bytes` to `path` (made or emptied) without waiting for the disk,
// for a file that is itself a temporary one. On failure the file is removed.
std::optional<WriteFailure> writeWholeFile(const QString& path, const QByteArray& bytes);

// A file written without waiting for the disk and the modification time it
// takes once its bytes are known to be there.
struct PendingStamp {
    QString path;
    QDateTime modified;
};

// Waits until the bytes of the files are on the disk, then gives each its
// modification time. On Linux one sync of each file system they are on;
// on Windows each file's own flush. A file that cannot be flushed is not
// stamped; the platform's description of the first failure.
std::optional<QString> syncThenStamp(const std::vector<PendingStamp>& files);

// Moves the file `from` over `to` in one step, replacing a file there, so
// `to` shows either the old or the new file. On Windows it works past 260
// characters (Qt's QFile::rename never replaces). The platform's
// description on failure.
std::optional<QString> replaceFile(const QString& from, const QString& to);

// Creates a folder and its missing parents, also past 260 characters on
// Windows. An existing folder is success; the platform's description on
// failure.
std::optional<QString> makeFolderPath(const QString& path);

} // namespace qor
