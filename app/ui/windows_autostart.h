#pragma once

#include "platform/errors.h"

#include <QCoroTask>
#include <QString>

namespace qor {

// A failed run of an outside command such as "reg add": the command and the
// tool's own message.
class CommandError : public QorError {
public:
    CommandError(QString command, QString message);
    QString command() const { return _command; }
    QString message() const { return _message; }

private:
    QString _command;
    QString _message;
};

// Registers the running program under the user's Run key so that Windows
// starts it at sign-in, or removes that entry. Works through the "reg" tool
// with an argument list (never a shell); holds no data.
class WindowsAutoStart {
public:
    static const QString runKey;

    // File name of the running executable, e.g. "qor_sync.exe".
    static QString executableName();
    // executableName without a final ".exe" (any case); case kept otherwise.
    static QString registryValueName();
    // Completes when "reg" has made the change; raises PlainError when the
    // program is not a Windows .exe (nothing is run) and CommandError when
    // "reg" fails. Removing an entry that is not there succeeds.
    static QCoro::Task<> setEnabled(bool enabled);
};

} // namespace qor
