#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace qortest {

// Copies the build's fake_program to `target` (a full path; the name the
// caller starts it by) with the steps it carries out, in order, when run.
// Relative paths in the steps are taken from the folder it runs in; "{1}"
// in a path is replaced by the program's first argument.
void installFakeProgram(const QString& target, const QJsonArray& steps);

// The steps of fake_program. Without an exit step it exits with 0; a step
// it cannot carry out ends it with 125 and a message on stderr.
namespace fake {

enum class Stream { Out, Err };

// Its arguments, one per line.
QJsonObject recordArguments(const QString& to);
QJsonObject recordWorkingFolder(const QString& to);
QJsonObject recordPid(const QString& to);
QJsonObject makeFolder(const QString& path);
QJsonObject copyFile(const QString& from, const QString& to, bool append = false);
// The bytes of a file on one of its streams.
QJsonObject print(const QString& from, Stream stream);
QJsonObject printRepeated(char byte, qint64 count, Stream stream);
QJsonObject sleep(qint64 ms);
// A real crash: SIGSEGV on POSIX, an access violation on Windows.
QJsonObject crash();
QJsonObject exitWith(int code);
// The code read from a file when the step runs.
QJsonObject exitWithCodeFrom(const QString& from);

} // namespace fake
} // namespace qortest
