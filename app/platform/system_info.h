#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace qor {

// What the system asks of the machine it runs on. The product uses the real
// machine; tests install their own answers with setSystemInfo().
class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // Empty when the platform cannot tell.
    virtual QString hostName() const = 0;
    virtual std::optional<QString> environment(const QString& name) const = 0;
    virtual QString executablePath() const = 0;
    // Bytes from the cryptographically secure random source.
    virtual QByteArray secureRandom(int count) const = 0;
};

class RealSystemInfo : public SystemInfo {
public:
    QString hostName() const override;
    std::optional<QString> environment(const QString& name) const override;
    QString executablePath() const override;
    QByteArray secureRandom(int count) const override;
};

SystemInfo& systemInfo();
// nullptr restores the real machine.
void setSystemInfo(std::shared_ptr<SystemInfo> info);

} // namespace qor
