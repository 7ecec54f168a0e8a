#include "platform/file_io.h"

#include <QFile>
#include <QSaveFile>
#include <cerrno>
#ifdef Q_OS_WIN
#include <windows.h>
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

} // namespace qor
