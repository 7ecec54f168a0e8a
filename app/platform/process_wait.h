#pragma once

#include <QCoroTask>
#include <QProcess>

namespace qor {

// Waits, without a time limit and without a nested event loop, until a
// process started just before has ended or failed to start. Call it right
// after start(): a start that failed at once leaves the process not running
// and returns at once. Waits on finished/errorOccurred, never on
// stateChanged or started (their private tag trips the sanitizers).
QCoro::Task<> waitForProcessEnd(QProcess& process);

} // namespace qor
