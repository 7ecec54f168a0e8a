/*
 * Adds or deletes the program's value under the user's Run key by running "reg" and judging its
 * exit code and output. setEnabled() checks the program, builds the arguments, awaits runReg() and
 * turns the outcome into a plain return or a CommandError. runReg() throws when the tool is
 * missing, does not start or crashes; after a normal exit it returns whatever code came back, for
 * setEnabled() to judge. No state is kept between calls.
 */
#include "ui/windows_autostart.h"

#include "core/errors.h"
#include "platform/process_wait.h"
#include "platform/system_info.h"
#include "platform/text_codec.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace qor {

const QString WindowsAutoStart::runKey =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// The base is initialised first, so its text, such as "reg add: ...", is put together before the
// strings are moved into the members.
CommandError::CommandError(QString command, QString message)
    : QorError(command + QStringLiteral(": ") + message), _command(std::move(command)),
      _message(std::move(message)) {}

namespace {

struct RegResult {
    int exitCode = 0;
    QString out;
    QString err;
};

// The executable path with Windows separators; Qt reports "/" even there.
QString windowsPath(QString path) {
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return path;
}

QString toolMessage(const RegResult& r) {
    const QString err = r.err.trimmed();
    return err.isEmpty() ? r.out.trimmed() : err;
}

// Runs "reg" from the search path only: a program of that name in the
// working folder is never picked up.
QCoro::Task<RegResult> runReg(const QString& command, QStringList arguments) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("reg"));
    if (program.isEmpty()) {
        throw CommandError(command, QStringLiteral("program \"reg\" was not found on the search path"));
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(std::move(arguments));
    process.start(QIODevice::ReadOnly);
    co_await waitForProcessEnd(process);
    // Checked before anything is read: a process that never started has neither output nor an exit
    // code.
    if (process.error() == QProcess::FailedToStart) {
        throw CommandError(command, process.errorString());
    }
    RegResult result;
    result.out = decodeAnsi(process.readAllStandardOutput());
    result.err = decodeAnsi(process.readAllStandardError());
    // The exit code of a crashed process means nothing, so this throws, with the tool's own words
    // if there are any and Qt's description otherwise.
    if (process.exitStatus() != QProcess::NormalExit) {
        const QString message = toolMessage(result);
        throw CommandError(command, message.isEmpty() ? process.errorString() : message);
    }
    result.exitCode = process.exitCode();
    co_return result;
}

// Searches both streams, in lower case, so a phrase added here must be lower case too. The text is
// needed because "reg" gives the same exit code for other failures.
bool saysValueIsAbsent(const RegResult& r) {
    const QString text = (r.err + QLatin1Char('\n') + r.out).toLower();
    return text.contains(QStringLiteral("unable to find")) ||
           text.contains(QStringLiteral("nije moguće pronaći")) ||
           text.contains(QStringLiteral("cannot find"));
}

} // namespace

QString WindowsAutoStart::executableName() {
    return windowsPath(systemInfo().executablePath()).split(QLatin1Char('\\')).last();
}

// The folder plays no part in the name, so a copy of the program started from elsewhere replaces
// the same entry instead of adding a second one.
QString WindowsAutoStart::registryValueName() {
    const QString name = executableName();
    if (name.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) {
        return name.left(name.size() - 4);
    }
    return name;
}

QCoro::Task<> WindowsAutoStart::setEnabled(bool enabled) {
    const QString reported = systemInfo().executablePath();
    if (!reported.toLower().endsWith(QStringLiteral(".exe"))) {
        throw PlainError(
            QStringLiteral("Auto-start je dostupan samo kada je pokrenuta Windows .EXE aplikacija. "
                           "Trenutno je pokrenuto: ") +
            reported);
    }
    const QString path = windowsPath(reported);
    const QString valueName = registryValueName();
    // The argument lists are built before any co_await: GCC 12 cannot keep
    // braced lists alive across a suspension point.
    QStringList arguments;
    if (enabled) {
        // The quotes become part of the stored value, so that a path with spaces, such as C:\My
        // Apps\qor_sync.exe, is read as one program at sign-in. Without /f, "reg" would ask before
        // overwriting or deleting, and nobody is there to answer.
        arguments << QStringLiteral("add") << runKey << QStringLiteral("/v") << valueName
                  << QStringLiteral("/t") << QStringLiteral("REG_SZ") << QStringLiteral("/d")
                  << QLatin1Char('"') + path + QLatin1Char('"') << QStringLiteral("/f");
    } else {
        arguments << QStringLiteral("delete") << runKey << QStringLiteral("/v") << valueName
                  << QStringLiteral("/f");
    }
    const QString command = enabled ? QStringLiteral("reg add") : QStringLiteral("reg delete");
    const RegResult r = co_await runReg(command, std::move(arguments));
    // The text about a missing value counts as success only when deleting; for an add, any code
    // other than 0 is an error.
    if (r.exitCode == 0 || (!enabled && saysValueIsAbsent(r))) {
        co_return;
    }
    throw CommandError(command, toolMessage(r));
}

} // namespace qor
