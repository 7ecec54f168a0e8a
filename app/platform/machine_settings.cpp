/*
 * Reads the service address set for the whole machine from the registry on Windows and hands it
 * out only when it passes the address check; the registry is read anew on each call, and other
 * systems answer nothing without a lookup.
 */
#include "platform/machine_settings.h"

#include <QSettings>
#include <QUrl>
#include <algorithm>

namespace qor {

std::optional<QString> usableServerUrl(const QString& value) {
    const QString url = value.trimmed();
    if (!url.startsWith(QLatin1String("https://")) ||
        std::any_of(url.begin(), url.end(), [](QChar c) { return c.isSpace(); })) {
        return std::nullopt;
    }
    // Strict mode refuses malformed text that the default tolerant mode would repair.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

namespace {
QString& keyOverride() {
    static QString key;
    return key;
}
} // namespace

void setMachineSettingsKey(const QString& key) {
    keyOverride() = key;
}

std::optional<QString> machineServerUrl() {
#ifdef Q_OS_WIN
    // The 64-bit view, where a 64-bit MSI writes; a missing key reads as
    // an empty value.
    const QString key = keyOverride().isEmpty() ? QString::fromLatin1(kMachineSettingsKey) : keyOverride();
    const QSettings machine(key, QSettings::Registry64Format);
    return usableServerUrl(machine.value(QStringLiteral("ServerUrl")).toString());
#else
    return std::nullopt;
#endif
}

} // namespace qor
