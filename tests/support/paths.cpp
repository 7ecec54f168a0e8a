#include "support/paths.h"

#include <QCoreApplication>

namespace qortest {

QString binDir() {
    const QString dir = qEnvironmentVariable("QOR_BIN_DIR");
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

QString binPath(const QString& name) {
    return binDir() + QLatin1Char('/') + name;
}

QString sourceDir() {
    return qEnvironmentVariable("QOR_SOURCE_DIR");
}

} // namespace qortest
