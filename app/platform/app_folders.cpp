/*
 * Works out where the activity logs and the system fonts are and describes the operating system in
 * one line; each function asks the system anew and only builds a string, creating no folder.
 */
#include "platform/app_folders.h"

#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>

#ifdef Q_OS_WIN
// windows.h first: the two below need its definitions.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace qor {

QString activityLogFolder() {
    // The override is used exactly as given, without "/logs" added.
    QString overridden = qEnvironmentVariable("QOR_SYNC_LOGS");
    if (!overridden.isEmpty()) {
        return overridden;
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/QOR Sync Manager");
    }
    return base + QStringLiteral("/logs");
}

QString systemFontsFolder() {
#ifdef Q_OS_WIN
    PWSTR folder = nullptr;
    QString path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, KF_FLAG_DEFAULT, nullptr, &folder))) {
        path = QString::fromWCharArray(folder);
    }
    // Freed whether or not the call succeeded; CoTaskMemFree accepts a null pointer.
    CoTaskMemFree(folder);
    if (path.isEmpty()) {
        const QString windows = qEnvironmentVariable("WINDIR");
        if (!windows.isEmpty()) {
            path = windows + QStringLiteral("\\Fonts");
        }
    }
    // "C:\Windows\Fonts\" becomes "C:\Windows\Fonts", so callers can append a separator and a file
    // name without doubling it.
    while (path.endsWith(QLatin1Char('\\')) || path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return path;
#else
    return {};
#endif
}

QString operatingSystemText() {
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + QLatin1Char(' ') +
           QSysInfo::kernelVersion() + QStringLiteral(", ") + QSysInfo::currentCpuArchitecture() +
           QLatin1Char(')');
}

} // namespace qor
