/*
 * Locates the build's programs and the source tree for tests, and reads whole files.
 */
#include "support/paths.h"

#include <QCoreApplication>
#include <QFile>

namespace qortest {

QString binDir() {
    const QString dir = qEnvironmentVariable("QOR_BIN_DIR");
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

QString binPath(const QString& name) {
#ifdef Q_OS_WIN
    // A name with a dot counts as complete: qor_sync_server gains .exe, tool.bat does not.
    const QString suffix = name.contains(QLatin1Char('.')) ? QString() : QStringLiteral(".exe");
#else
    const QString suffix;
#endif
    return binDir() + QLatin1Char('/') + name + suffix;
}

// Empty when the variable is unset; there is no fallback.
QString sourceDir() {
    return qEnvironmentVariable("QOR_SOURCE_DIR");
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace qortest
