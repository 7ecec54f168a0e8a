#pragma once

#include <QCoroTask>

namespace qor {

// Starts a routine that nobody waits for. The routine keeps running on the
// event loop; an exception that escapes it is reported on stderr and never
// ends the process.
void startDetached(QCoro::Task<> task, const char* what = nullptr);

} // namespace qor
