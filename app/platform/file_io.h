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

// Writes `bytes` to a temporary file beside `path` (synced to disk) and
// renames it over `path`. On failure nothing under `path` changed and no
// temporary file is left.
std::optional<WriteFailure> writeThroughTemporaryFile(const QString& path, const QByteArray& bytes,
                                                      const TemporaryWrite& options = {});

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
