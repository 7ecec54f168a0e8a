#include "platform/child_process.h"

#include "platform/native_path.h"
#include "platform/platform_log.h"

#ifdef Q_OS_WIN
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace qor {

namespace {

#ifdef Q_OS_WIN
// One job for every child of this program, never closed: when this program
// ends in any way the system closes the handle and kills what is in the job.
// The handle is not inheritable, so no child keeps the job alive.
HANDLE killOnCloseJob() {
    static const HANDLE job = [] {
        HANDLE handle = CreateJobObjectW(nullptr, nullptr);
        if (handle == nullptr) {
            qCWarning(lcPlatform) << "CreateJobObject failed:" << GetLastError();
            return HANDLE(nullptr);
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            qCWarning(lcPlatform) << "SetInformationJobObject failed:" << GetLastError();
            CloseHandle(handle);
            return HANDLE(nullptr);
        }
        return handle;
    }();
    return job;
}
#endif

} // namespace

void startTiedToThisProgram(QProcess& process, QIODevice::OpenMode mode) {
#ifdef Q_OS_WIN
    const HANDLE job = killOnCloseJob();
    // Qt keeps the process information it passes to CreateProcess for the
    // life of the process; the child waits suspended until it is in the job,
    // so nothing it starts can escape the job either.
    PROCESS_INFORMATION* info = nullptr;
    if (job != nullptr) {
        process.setCreateProcessArgumentsModifier([&info](QProcess::CreateProcessArguments* args) {
            args->flags |= CREATE_SUSPENDED;
            info = args->processInformation;
        });
    }
    process.start(mode);
    process.setCreateProcessArgumentsModifier({});
    if (info != nullptr && info->hThread != nullptr && process.state() != QProcess::NotRunning) {
        if (!AssignProcessToJobObject(job, info->hProcess)) {
            // Still run it: a sync that works beats one refused because the
            // system would not nest a job.
            qCWarning(lcPlatform) << "AssignProcessToJobObject failed:" << GetLastError();
        }
        ResumeThread(info->hThread);
    }
#elif defined(Q_OS_LINUX)
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        // Runs in the child before exec: only system calls here.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This program ended before the line above took effect.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    });
    process.start(mode);
    process.setChildProcessModifier({});
#else
    process.start(mode);
#endif
}

std::optional<QString> startablePath(const QString& path, const QString& shortForm, qsizetype limit) {
    if (path.size() <= limit) {
        return path;
    }
    if (!shortForm.isEmpty() && shortForm.size() <= limit) {
        return shortForm;
    }
    return std::nullopt;
}

QString shortPathForm(const QString& path) {
#ifdef Q_OS_WIN
    const QString extended = extendedLengthPath(path);
    const auto* wide = reinterpret_cast<const wchar_t*>(extended.utf16());
    const DWORD needed = GetShortPathNameW(wide, nullptr, 0);
    if (needed == 0) {
        return path;
    }
    QString out(static_cast<qsizetype>(needed), Qt::Uninitialized);
    const DWORD written = GetShortPathNameW(wide, reinterpret_cast<wchar_t*>(out.data()), needed);
    if (written == 0 || written >= needed) {
        return path;
    }
    out.truncate(static_cast<qsizetype>(written));
    return withoutExtendedLengthPrefix(out);
#else
    return path;
#endif
}

} // namespace qor
