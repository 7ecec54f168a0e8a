/*
 * Runs a coroutine that nobody awaits: guarded awaits it and turns whatever it throws into a
 * logged warning.
 */
#include "core/async.h"

#include "core/core_log.h"
#include "core/errors.h"

namespace qor {

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, const char* what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qCWarning(lcCore, "%s failed: %s", what ? what : "background routine", qPrintable(errorText(e)));
    } catch (...) {
        qCWarning(lcCore, "%s failed", what ? what : "background routine");
    }
}

} // namespace

void startDetached(QCoro::Task<> task, const char* what) {
    // Dropping the returned task does not cancel it; a QCoro coroutine outlives its Task.
    guarded(std::move(task), what);
}

} // namespace qor
