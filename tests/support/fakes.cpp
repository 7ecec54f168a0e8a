/*
 * Fakes for the clock, system information and preferences, installed together for one scope and
 * shared with the test through its pointers.
 */
#include "support/fakes.h"

namespace qortest {

FakeClock::FakeClock(QDateTime start) : _now(std::move(start)) {}

std::optional<QString> FakeSystemInfo::environment(const QString& name) const {
    auto it = env.find(name);
    // Unset differs from empty: an entry holding "" is returned as "".
    if (it == env.end()) {
        return std::nullopt;
    }
    return it.value();
}

QByteArray FakeSystemInfo::secureRandom(int count) const {
    // Returns fewer than count bytes when randomBytes is shorter.
    if (!randomBytes.isEmpty()) {
        return randomBytes.left(count);
    }
    QByteArray out(count, '\0');
    for (int i = 0; i < count; ++i) {
        out[i] = static_cast<char>(i);
    }
    return out;
}

ScopedPlatform::ScopedPlatform()
    : store(std::make_shared<qor::MemoryPreferencesStore>()), clock(std::make_shared<FakeClock>()),
      system(std::make_shared<FakeSystemInfo>()) {
    qor::setPreferencesStore(store);
    qor::setClock(clock);
    qor::setSystemInfo(system);
}

// Does not bring back earlier fakes, so scopes must not be nested.
ScopedPlatform::~ScopedPlatform() {
    qor::setPreferencesStore(nullptr);
    qor::setClock(nullptr);
    qor::setSystemInfo(nullptr);
}

} // namespace qortest
