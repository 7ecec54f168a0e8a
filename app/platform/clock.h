#pragma once

#include <QDateTime>
#include <memory>

namespace qor {

// The local wall clock. The product reads the real one; tests set a clock of
// their own so that stamps and the default year are predictable.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

const Clock& clock();
// nullptr restores the system clock.
void setClock(std::shared_ptr<Clock> clock);

} // namespace qor
