/*
 * Reads and writes whole files, makes folders and replaces files, handing failures back as text or
 * optional values instead of throwing them. Content reaches a final name either through a
 * temporary file that a commit renames, or by a plain unsynced write, a later batch sync that
 * stamps modification times, and a replacing move. In that second path the stamp comes after the
 * sync, so a file whose sync failed keeps the time its writing gave it. Both writers share one
 * write loop, and full-disk errors are folded into one fixed text.
 */
#include "platform/file_io.h"

#include "platform/native_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#endif

namespace qor {

const QString kDiskFullText = QStringLiteral("Nema dovoljno prostora na disku.");

namespace {

// The system's texts of a full disk, as Qt reports a failed write.
bool isDiskFullDescription(const QString& description) {
#ifdef Q_OS_WIN
    static const QStringList texts{qt_error_string(ERROR_DISK_FULL), qt_error_string(ERROR_HANDLE_DISK_FULL)};
#else
    static const QStringList texts{qt_error_string(ENOSPC), qt_error_string(EDQUOT)};
#endif
    // Qt hands over only the finished text here, so it is compared whole with the texts Qt itself
    // makes for the two codes.
    return texts.contains(description);
}

} // namespace

QString fileErrorText(const QFileDevice& file) {
    const QString description = file.errorString();
    return isDiskFullDescription(description) ? kDiskFullText : description;
}

QString fileErrorText(const std::error_code& error) {
    // Compared as a portable condition, so it matches whichever category carries the code.
    if (error == std::errc::no_space_on_device) {
        return kDiskFullText;
    }
#ifdef Q_OS_WIN
    // A bare number means something only within its category, so the category is checked before
    // the Windows codes are compared.
    if (error.category() == std::system_category() &&
        (error.value() == ERROR_DISK_FULL || error.value() == ERROR_HANDLE_DISK_FULL)) {
        return kDiskFullText;
    }
#else
    // std::errc has no name for a full quota, so the errno value is compared, and only in the
    // categories that hold errno values.
    if (error.value() == EDQUOT &&
        (error.category() == std::generic_category() || error.category() == std::system_category())) {
        return kDiskFullText;
    }
#endif
    return QString::fromStdString(error.message());
}

bool writeAll(QFileDevice& file, QByteArrayView bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = file.write(bytes.data() + done, bytes.size() - done);
        // Zero counts as failure too; otherwise a device that takes nothing would keep this loop
        // running forever. Empty input never gets here and succeeds.
        if (written <= 0) {
            return false;
        }
        done += written;
    }
    return true;
}

namespace {

#ifdef Q_OS_WIN
// The system's own text of an error code, in the language of the system.
QString windowsErrorText(DWORD code) {
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
        return kDiskFullText;
    }
    // The system allocates the text and stores its address here, hence the cast of a pointer to
    // the pointer below and the LocalFree after the copy. Trimming drops the line break that
    // system messages end with.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    QString text =
        length > 0 ? QString::fromWCharArray(buffer, static_cast<qsizetype>(length)).trimmed() : QString();
    LocalFree(buffer);
    return text.isEmpty() ? QStringLiteral("Windows error %1").arg(code) : text;
}

// The pointer reaches into `text` and is valid only while that string lives unchanged; a temporary
// lasts just to the end of the calling expression.
const wchar_t* wide(const QString& text) {
    return reinterpret_cast<const wchar_t*>(text.utf16());
}
#endif

} // namespace

FileContent readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {.error = file.errorString()};
    }
    FileContent content{.bytes = file.readAll()};
    // readAll() has no failure result of its own, so the file's error state is asked, and bytes
    // read before a failure are dropped.
    if (file.error() != QFileDevice::NoError) {
        return {.error = file.errorString()};
    }
    return content;
}

std::optional<WriteFailure> writeThroughTemporaryFile(const QString& path, const QByteArray& bytes,
                                                      const TemporaryWrite& options) {
    QSaveFile file(path);
    // Never a write into the final file itself, even where a rename over it
    // is not possible.
    file.setDirectWriteFallback(false);
    // Unbuffered: a buffered write that the disk takes only in part fails
    // at the flush without the system's reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return WriteFailure{.opened = false, .error = fileErrorText(file)};
    }
    // Set while the file is still empty, before any content is written.
    if (options.permissions) {
        file.setPermissions(*options.permissions);
    }
    // The flush is checked here: commit() would not tell a failed one.
    if (!writeAll(file, bytes) || !file.flush()) {
        // The text is taken before the cancel, so that the clean-up cannot replace the reason.
        const QString error = fileErrorText(file);
        file.cancelWriting();
        return WriteFailure{.opened = true, .error = error};
    }
    if (options.modified) {
        // After the last write, so nothing moves the time again.
        file.setFileTime(*options.modified, QFileDevice::FileModificationTime);
    }
    if (!file.commit()) {
        return WriteFailure{.opened = true, .error = fileErrorText(file)};
    }
    return std::nullopt;
}

std::optional<WriteFailure> writeWholeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // Unbuffered for the same reason as above: the system's own error of a
    // short write.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        return WriteFailure{.opened = false, .error = fileErrorText(file)};
    }
    if (!writeAll(file, bytes)) {
        // Closing can reset the file's error, so its text is kept first.
        const QString error = fileErrorText(file);
        file.close();
        QFile::remove(path);
        return WriteFailure{.opened = true, .error = error};
    }
    file.close();
    // Closing can itself report a failure, so success is decided only after it.
    if (file.error() != QFileDevice::NoError) {
        const QString error = fileErrorText(file);
        QFile::remove(path);
        return WriteFailure{.opened = true, .error = error};
    }
    return std::nullopt;
}

std::optional<QString> syncThenStamp(const std::vector<PendingStamp>& files) {
    std::optional<QString> failure;
#ifdef Q_OS_WIN
    for (const PendingStamp& file : files) {
        // Write access is what FlushFileBuffers requires, and the full sharing lets others keep
        // the file open meanwhile.
        const HANDLE handle = CreateFileW(wide(extendedLengthPath(nativePath(file.path))),
                                          GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // value_or keeps the first failure while the loop goes on to the remaining files.
            failure = failure.value_or(file.path + QStringLiteral(": ") + windowsErrorText(GetLastError()));
            continue;
        }
        if (!FlushFileBuffers(handle)) {
            failure = failure.value_or(file.path + QStringLiteral(": ") + windowsErrorText(GetLastError()));
            CloseHandle(handle);
            continue;
        }
        // 100-nanosecond steps since 1601.
        const quint64 ticks = quint64(file.modified.toMSecsSinceEpoch() + 11644473600000LL) * 10000ULL;
        // The count is split into two 32-bit halves: 1970-01-01 UTC is 0 ms, so 116444736000000000
        // ticks, high 0x019DB1DE and low 0xD53E8000.
        FILETIME time;
        time.dwLowDateTime = DWORD(ticks & 0xffffffffULL);
        time.dwHighDateTime = DWORD(ticks >> 32);
        // A time that cannot be set is as when it is not copied: the file
        // is fetched again.
        SetFileTime(handle, nullptr, nullptr, &time);
        CloseHandle(handle);
    }
#else
    // One sync of each file system covers every file on it; that is the
    // whole point of waiting for many files at once.
    std::set<dev_t> synced;
    // File systems whose sync failed: no later file on them is synced or stamped.
    std::set<dev_t> failed;
    for (const PendingStamp& file : files) {
        const QByteArray name = QFile::encodeName(nativePath(file.path));
        struct stat status {};
        if (::stat(name.constData(), &status) != 0) {
            failure = failure.value_or(file.path + QStringLiteral(": ") + qt_error_string(errno));
            continue;
        }
#ifdef __linux__
        // With three files on one file system, the first runs syncfs and the other two go straight
        // to their stamps.
        const bool sync = synced.count(status.st_dev) == 0 && failed.count(status.st_dev) == 0;
#else
        // Without syncfs every file waits for itself.
        const bool sync = failed.count(status.st_dev) == 0;
#endif
        if (sync) {
            const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
#ifdef __linux__
            const bool ok = fd >= 0 && ::syncfs(fd) == 0;
#else
            const bool ok = fd >= 0 && ::fsync(fd) == 0;
#endif
            // Saved at once, because close() may overwrite errno.
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            if (!ok) {
                failed.insert(status.st_dev);
                failure = failure.value_or(file.path + QStringLiteral(": ") + qt_error_string(error));
            } else {
                synced.insert(status.st_dev);
            }
        }
        // Also reached by files that tried no sync themselves because an earlier one on the same
        // file system failed.
        if (failed.count(status.st_dev) != 0) {
            continue;
        }
        const qint64 ms = file.modified.toMSecsSinceEpoch();
        struct timespec times[2];
        // UTIME_OMIT leaves the access time as it is.
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        // Nanoseconds must not be negative, so times before 1970 round down: -1500 ms gives -2 s
        // and 500000000 ns.
        times[1].tv_sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
        times[1].tv_nsec = ((ms % 1000 + 1000) % 1000) * 1000000;
        ::utimensat(AT_FDCWD, name.constData(), times, 0);
    }
#endif
    return failure;
}

std::optional<QString> replaceFile(const QString& from, const QString& to) {
#ifdef Q_OS_WIN
    const QString source = extendedLengthPath(from);
    const QString target = extendedLengthPath(to);
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy,
    // which would not be one step.
    if (!MoveFileExW(wide(source), wide(target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return windowsErrorText(GetLastError());
    }
    return std::nullopt;
#else
    std::error_code error;
    std::filesystem::rename(QFileInfo(from).filesystemAbsoluteFilePath(),
                            QFileInfo(to).filesystemAbsoluteFilePath(), error);
    if (error) {
        return fileErrorText(error);
    }
    return std::nullopt;
#endif
}

std::optional<QString> makeFolderPath(const QString& path) {
#ifdef Q_OS_WIN
    // The missing folders from the innermost up, then made from the top.
    QStringList missing;
    // With only C:/a present, C:/a/b/c collects C:/a/b and then C:/a/b/c, since each parent is put
    // in front.
    for (QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath()); !QFileInfo(folder).isDir();) {
        missing.prepend(folder);
        const QString parent = QFileInfo(folder).absolutePath();
        // A root is its own parent; without this stop a missing drive would loop forever.
        if (parent == folder) {
            break;
        }
        folder = parent;
    }
    for (const QString& folder : missing) {
        if (!CreateDirectoryW(wide(extendedLengthPath(folder)), nullptr)) {
            const DWORD code = GetLastError();
            // Someone else may have made the folder since the check, which is fine; a file of that
            // name is still a failure.
            if (code != ERROR_ALREADY_EXISTS || !QFileInfo(folder).isDir()) {
                return windowsErrorText(code);
            }
        }
    }
    return std::nullopt;
#else
    std::error_code error;
    const std::filesystem::path folder = QFileInfo(path).filesystemAbsoluteFilePath();
    std::filesystem::create_directories(folder, error);
    // A missing error is not taken as proof of a folder: the path is checked again, and anything
    // else there becomes not_a_directory.
    if (!error && !std::filesystem::is_directory(folder, error)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        return fileErrorText(error);
    }
    return std::nullopt;
#endif
}

} // namespace qor
