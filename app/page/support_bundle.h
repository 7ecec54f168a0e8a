#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace qor {

// Where the support bundle takes its parts from.
struct SupportBundleSources {
    QString logFolder;
    // The preferences file of the program (JSON), read without changing it.
    QString preferencesFile;
    QDateTime now;
};

// One file of the archive.
struct SupportBundleEntry {
    // Inside the archive, with "/".
    QString name;
    QByteArray bytes;
};

// Everything a support person needs to see what the program did, with no
// secret in it: the kept activity log files ("logs/…"), the settings with
// every secret value replaced by "***" ("settings.json"), the program's
// version and the operating system ("program.txt") and the INI files of
// the RUV folder and its SYS folder ("ruv/…"). Besides the secret settings,
// the sign-in's token and device key and anything shaped like a secret are
// masked in every part.
QList<SupportBundleEntry> supportBundleEntries(const SupportBundleSources& sources);

// Writes the entries as a zip archive at `zipPath`. The archive is built
// under a temporary name beside it and takes the final name only when it
// is complete. Raises PlatformError when it cannot be written.
void writeZipArchive(const QString& zipPath, const QList<SupportBundleEntry>& entries, const QDateTime& now);

// Both of the above.
void writeSupportBundle(const QString& zipPath, const SupportBundleSources& sources);

} // namespace qor
