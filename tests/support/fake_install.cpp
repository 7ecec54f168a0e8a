/*
 * Puts a scripted program in place for a test. The builders each return one JSON step, whose "do"
 * member names the action and whose other members are its arguments; installFakeProgram copies the
 * built binary to the target and writes the steps beside it. The program finds them by adding
 * ".json" to its own path, so the two names must stay paired.
 */
#include "support/fake_install.h"

#include "support/paths.h"

#include <QFile>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace qortest {

// A failed ASSERT_TRUE returns only from this function; the test is marked as failed, but the
// caller goes on.
void installFakeProgram(const QString& target, const QJsonArray& steps) {
    const QString source = binPath(QStringLiteral("fake_program"));
    // QFile::copy refuses to overwrite, so an earlier copy has to go first.
    QFile::remove(target);
    ASSERT_TRUE(QFile::copy(source, target)) << source.toStdString() << " -> " << target.toStdString();
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile f(target + QStringLiteral(".json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << f.fileName().toStdString();
    f.write(QJsonDocument(steps).toJson());
}

namespace fake {

namespace {

QString streamName(Stream stream) {
    return stream == Stream::Err ? QStringLiteral("stderr") : QStringLiteral("stdout");
}

} // namespace

QJsonObject recordArguments(const QString& to) {
    return {{"do", "arguments"}, {"to", to}};
}

QJsonObject recordWorkingFolder(const QString& to) {
    return {{"do", "workingFolder"}, {"to", to}};
}

QJsonObject recordPid(const QString& to) {
    return {{"do", "pid"}, {"to", to}};
}

QJsonObject makeFolder(const QString& path) {
    return {{"do", "mkdir"}, {"to", path}};
}

QJsonObject copyFile(const QString& from, const QString& to, bool append) {
    return {{"do", "copy"}, {"from", from}, {"to", to}, {"append", append}};
}

QJsonObject print(const QString& from, Stream stream) {
    return {{"do", "print"}, {"from", from}, {"stream", streamName(stream)}};
}

// The byte travels as a Latin-1 character: 0xE9 is written as U+00E9 and turned back into 0xE9 by
// the program.
QJsonObject printRepeated(char byte, qint64 count, Stream stream) {
    return {{"do", "repeat"},
            {"byte", QString(QLatin1Char(byte))},
            {"count", count},
            {"stream", streamName(stream)}};
}

QJsonObject sleep(qint64 ms) {
    return {{"do", "sleep"}, {"ms", ms}};
}

QJsonObject crash() {
    return {{"do", "crash"}};
}

QJsonObject exitWith(int code) {
    return {{"do", "exit"}, {"code", code}};
}

// Uses the same action as exitWith; a non-empty "from" takes precedence over "code".
QJsonObject exitWithCodeFrom(const QString& from) {
    return {{"do", "exit"}, {"from", from}};
}

} // namespace fake
} // namespace qortest
