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
#include <filesystem>
#include <system_error>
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
    return texts.contains(description);
}

} // namespace

QString fileErrorText(const QFileDevice& file) {
    const QString description = file.errorString();
    return isDiskFullDescription(description) ? kDiskFullText : description;
}

QString fileErrorText(const std::error_code& error) {
    if (error == std::errc::no_space_on_device) {
        return kDiskFullText;
    }
#ifdef Q_OS_WIN
    if (error.category() == std::system_category() &&
        (error.value() == ERROR_DISK_FULL || error.value() == ERROR_HANDLE_DISK_FULL)) {
        return kDiskFullText;
    }
#else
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
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    QString text =
        length > 0 ? QString::fromWCharArray(buffer, static_cast<qsizetype>(length)).trimmed() : QString();
    LocalFree(buffer);
    return text.isEmpty() ? QStringLiteral("Windows error %1").arg(code) : text;
}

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
    if (options.permissions) {
        file.setPermissions(*options.permissions);
    }
    // The flush is checked here: commit() would not tell a failed one.
    if (!writeAll(file, bytes) || !file.flush()) {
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

std::optional<QString> replaceFile(const QString& from, const QString& to) {
#ifdef Q_OS_WIN
    const QString source = extendedLengthPath(from);
    const QString target = extendedLengthPath(to);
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
    for (QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath()); !QFileInfo(folder).isDir();) {
        missing.prepend(folder);
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder) {
            break;
        }
        folder = parent;
    }
    for (const QString& folder : missing) {
        if (!CreateDirectoryW(wide(extendedLengthPath(folder)), nullptr)) {
            const DWORD code = GetLastError();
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
