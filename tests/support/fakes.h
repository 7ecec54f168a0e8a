#pragma once

#include "platform/clock.h"
#include "platform/preferences_store.h"
#include "platform/system_info.h"

#include <QDateTime>
#include <QMap>
#include <memory>

namespace qortest {

// A clock that stands still until told to move.
class FakeClock : public qor::Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 3, 14), QTime(9, 26, 53)));
    QDateTime now() const override { return _now; }
    void set(QDateTime t) { _now = std::move(t); }
    void advance(qint64 seconds) { _now = _now.addSecs(seconds); }

private:
    QDateTime _now;
};

// Host name, environment, executable path and random bytes as a test sets them.
class FakeSystemInfo : public qor::SystemInfo {
public:
    QString host = QStringLiteral("TEST-PC");
    QMap<QString, QString> env;
    QString exe = QStringLiteral("C:\\Programs\\Sync\\qor_sync.exe");
    // Random bytes are 0, 1, 2, ... unless set.
    QByteArray randomBytes;

    QString hostName() const override { return host; }
    std::optional<QString> environment(const QString& name) const override;
    QString executablePath() const override { return exe; }
    QByteArray secureRandom(int count) const override;
};

// Installs a fresh in-memory preferences store, a fake clock and fake system
// information for the lifetime of the object, and restores the real ones.
class ScopedPlatform {
public:
    ScopedPlatform();
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

    std::shared_ptr<qor::MemoryPreferencesStore> store;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeSystemInfo> system;
};

} // namespace qortest
