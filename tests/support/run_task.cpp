/*
 * Runs a local event loop until a single-shot timer ends it.
 */
#include "support/run_task.h"

namespace qortest {

void spinFor(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace qortest
