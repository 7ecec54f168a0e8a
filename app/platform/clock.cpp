/*
 * Keeps one replaceable clock for the whole process, made on first use; a reference from clock()
 * lasts until setClock().
 */
#include "platform/clock.h"

namespace qor {

namespace {
std::shared_ptr<Clock>& slot() {
    static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
    return c;
}
} // namespace

const Clock& clock() {
    return *slot();
}

void setClock(std::shared_ptr<Clock> c) {
    slot() = c ? std::move(c) : std::make_shared<SystemClock>();
}

} // namespace qor
