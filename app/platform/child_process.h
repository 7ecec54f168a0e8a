#pragma once

#include <QProcess>
#include <QString>
#include <optional>

namespace qor {

// Starts `process` so that it cannot outlive this program, however this
// program ends (a normal exit, a crash, SIGTERM or SIGKILL, a kill from the
// task manager). On Windows the child is created suspended, put into a job
// that kills its processes when the last handle to it closes (that handle
// is this program's), and only then let run. On Linux the kernel sends the
// child SIGKILL when this program's main thread ends. Elsewhere it is a
// plain start().
void startTiedToThisProgram(QProcess& process, QIODevice::OpenMode mode = QIODevice::ReadOnly);

// The longest program path Windows starts (MAX_PATH less its final NUL).
inline constexpr qsizetype kLongestStartablePath = 259;

// A path by which Windows can start a program or enter a folder: the path
// itself when it is short enough, else its short (8.3) form when the volume
// keeps those and that form is short enough; nullopt when there is none.
// `shortForm` is the system's short form of `path` (the path itself where
// the volume keeps no short names). Pure, so the rule is testable anywhere.
std::optional<QString> startablePath(const QString& path, const QString& shortForm,
                                     qsizetype limit = kLongestStartablePath);

// The system's short form of an existing path (Windows: GetShortPathNameW,
// also past 260 characters); the path unchanged elsewhere or when the system
// has none.
QString shortPathForm(const QString& path);

} // namespace qor
