/*
 * Answers questions about the machine through one replaceable object, created on first use. Code
 * reaches it through systemInfo(), whose reference lasts until setSystemInfo() installs another.
 */
#include "platform/system_info.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QtGlobal>

namespace qor {

QString RealSystemInfo::hostName() const {
    return QSysInfo::machineHostName();
}

std::optional<QString> RealSystemInfo::environment(const QString& name) const {
    const QByteArray key = name.toLocal8Bit();
    // Tells an unset variable, which gives nullopt, from one set to an empty value, which gives an
    // empty string.
    if (!qEnvironmentVariableIsSet(key.constData())) {
        return std::nullopt;
    }
    return qEnvironmentVariable(key.constData());
}

QString RealSystemInfo::executablePath() const {
    return QCoreApplication::applicationFilePath();
}

QByteArray RealSystemInfo::secureRandom(int count) const {
    QByteArray out(count, '\0');
    for (int i = 0; i < count; ++i) {
        // bounded(256) yields 0 to 255, the full range of a byte; system() draws from the
        // operating system's generator, not a seeded sequence.
        out[i] = static_cast<char>(QRandomGenerator::system()->bounded(256));
    }
    return out;
}

namespace {
std::shared_ptr<SystemInfo>& slot() {
    static std::shared_ptr<SystemInfo> info = std::make_shared<RealSystemInfo>();
    return info;
}
} // namespace

SystemInfo& systemInfo() {
    return *slot();
}

void setSystemInfo(std::shared_ptr<SystemInfo> info) {
    slot() = info ? std::move(info) : std::make_shared<RealSystemInfo>();
}

} // namespace qor
