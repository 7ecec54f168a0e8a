#include "platform/file_io.h"

#include <QFile>
#include <QSaveFile>

namespace qor {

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
    if (!file.open(QIODevice::WriteOnly)) {
        return WriteFailure{.opened = false, .error = file.errorString()};
    }
    if (options.permissions) {
        file.setPermissions(*options.permissions);
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return WriteFailure{.opened = true, .error = error};
    }
    if (options.modified) {
        // After the last write, so nothing moves the time again.
        file.setFileTime(*options.modified, QFileDevice::FileModificationTime);
    }
    if (!file.commit()) {
        return WriteFailure{.opened = true, .error = file.errorString()};
    }
    return std::nullopt;
}

} // namespace qor
