#include "core/async.h"

#include "core/errors.h"

#include <cstdio>

namespace qor {

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, const char* what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qor_sync: %s failed: %s\n", what ? what : "background routine",
                     qPrintable(errorText(e)));
    } catch (...) {
        std::fprintf(stderr, "qor_sync: %s failed\n", what ? what : "background routine");
    }
}

} // namespace

void startDetached(QCoro::Task<> task, const char* what) {
    guarded(std::move(task), what);
}

} // namespace qor
