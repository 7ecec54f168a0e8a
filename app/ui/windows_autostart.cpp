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
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    co_await waitForProcessEnd(process);
    if (process.error() == QProcess::FailedToStart) {
        throw CommandError(command, process.errorString());
    }
    // A console tool writes in the OEM code page, not the ANSI one.
    RegResult result;
    result.out = decodeOem(process.readAllStandardOutput());
    result.err = decodeOem(process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit) {
        const QString message = toolMessage(result);
        throw CommandError(command, message.isEmpty() ? process.errorString() : message);
    }
    result.exitCode = process.exitCode();
    co_return result;
}

// "reg query" ends with 0 when the value is there and 1 when it is not; its
// text depends on the language and code page of the system, so only the
// code is read.
QCoro::Task<bool> valueIsAbsent(const QString& valueName) {
    QStringList arguments;
    arguments << QStringLiteral("query") << WindowsAutoStart::runKey << QStringLiteral("/v") << valueName;
    try {
        const RegResult r = co_await runReg(QStringLiteral("reg query"), std::move(arguments));
        co_return r.exitCode == 1;
    } catch (const CommandError&) {
        co_return false;
    }
}

} // namespace

QString WindowsAutoStart::executableName() {
    return windowsPath(systemInfo().executablePath()).split(QLatin1Char('\\')).last();
}

QString WindowsAutoStart::registryValueName() {
    QString name = executableName();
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
        arguments << QStringLiteral("add") << runKey << QStringLiteral("/v") << valueName
                  << QStringLiteral("/t") << QStringLiteral("REG_SZ") << QStringLiteral("/d")
                  << QLatin1Char('"') + path + QLatin1Char('"') << QStringLiteral("/f");
    } else {
        arguments << QStringLiteral("delete") << runKey << QStringLiteral("/v") << valueName
                  << QStringLiteral("/f");
    }
    const QString command = enabled ? QStringLiteral("reg add") : QStringLiteral("reg delete");
    const RegResult r = co_await runReg(command, std::move(arguments));
    if (r.exitCode == 0) {
        co_return;
    }
    // A failed delete of a value that is not there is the state asked for.
    if (!enabled && co_await valueIsAbsent(valueName)) {
        co_return;
    }
    throw CommandError(command, toolMessage(r));
}

} // namespace qor
