#pragma once

#include <QtGlobal>

namespace qortest {

// Whether a process of this id is still running; a zombie waiting to be
// reaped counts as ended.
bool processRuns(qint64 pid);

} // namespace qortest
