#include "support/process_alive.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <QFile>
#include <csignal>
#include <sys/types.h>
#endif

namespace qortest {

bool processRuns(qint64 pid) {
#ifdef _WIN32
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    DWORD code = 0;
    // A handle can outlive the process: it has an exit code then.
    const bool runs = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return runs;
#else
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    // An orphan killed a moment ago may wait for its new parent to reap it.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end < 0 || line.mid(end + 2, 1) != "Z";
#endif
}

} // namespace qortest
