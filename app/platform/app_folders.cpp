/*
 * Works out where the activity logs belong and describes the running system in one line; it only
 * builds text and creates no folder.
 */
#include "platform/app_folders.h"

#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>

namespace qor {

QString activityLogFolder() {
    const QString overridden = qEnvironmentVariable("QOR_SYNC_LOGS");
    if (!overridden.isEmpty()) {
        return overridden;
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Qt gives an empty string when it finds no such place; the logs then go under the home
    // folder.
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/QOR Sync Manager");
    }
    return base + QStringLiteral("/logs");
}

QString operatingSystemText() {
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + QLatin1Char(' ') +
           QSysInfo::kernelVersion() + QStringLiteral(", ") + QSysInfo::currentCpuArchitecture() +
           QLatin1Char(')');
}

} // namespace qor
