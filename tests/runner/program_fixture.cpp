/*
 * Builds a temporary RUV folder with a runner over it, and fills it with a program, old logs and
 * payload files. The constructor fixes one root folder, which the runner's settings share and
 * against which read() and write() resolve their names through path(). A test puts old logs and a
 * program in place first, then calls run(), and reads recordings such as args.txt afterwards.
 * ScopedEnv stands apart from this: it changes the environment of the test process and restores it
 * when destroyed.
 */
#include "program_fixture.h"

#include "support/fake_install.h"
#include "support/paths.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace qortest {

// The pointer is kept, not the text, so the name must outlive the object; a string literal does.
ScopedEnv::ScopedEnv(const char* name, const QByteArray& value) : _name(name) {
    if (qEnvironmentVariableIsSet(name)) {
        _previous = qgetenv(name);
    }
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv() {
    // A variable that was set but empty has a value here and is set to empty again, while one that
    // did not exist is removed.
    if (_previous) {
        qputenv(_name, *_previous);
    } else {
        qunsetenv(_name);
    }
}

ProgramFixture::ProgramFixture(const QString& ruvSubfolder) {
    // The root must end in a slash because path() joins by plain concatenation.
    _ruvPath = ruvSubfolder.isEmpty() ? ruv.ruvPath() : ruv.path(ruvSubfolder) + QLatin1Char('/');
    QDir().mkpath(_ruvPath + QStringLiteral("SYS"));
    const qor::SyncSettings settings{.ruvPath = _ruvPath, .year = QStringLiteral("2025")};
    runner =
        std::make_unique<qor::QorSyncRunner>(settings, qor::SyncApiClient(settings), QStringLiteral("t"));
}

QString ProgramFixture::path(const QString& relative) const {
    return _ruvPath + QString(relative).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QByteArray ProgramFixture::read(const QString& relative) const {
    return qortest::fileBytes(path(relative));
}

void ProgramFixture::write(const QString& relative, const QByteArray& bytes) const {
    const QString target = path(relative);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile f(target);
    // A failed ASSERT leaves this method only; the calling test runs on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << target.toStdString();
    f.write(bytes);
}

void ProgramFixture::installFakeSteps(const QJsonArray& steps) const {
    installFakeProgram(path(QStringLiteral("QOR_SYNC.EXE")), steps);
}

void ProgramFixture::installFake(const QList<LogWrite>& writes, int exitCode, const QByteArray& out,
                                 const QByteArray& err) const {
    // Relative paths only: the program works in the folder it is started in.
    QJsonArray steps{fake::recordArguments(QStringLiteral("args.txt")),
                     fake::recordWorkingFolder(QStringLiteral("cwd.txt")),
                     fake::makeFolder(QStringLiteral("QOR_SYNC"))};
    // The bytes travel through numbered files, since the fake program is told to copy files and is
    // not handed contents.
    for (qsizetype i = 0; i < writes.size(); ++i) {
        const QString payload = QStringLiteral("payload%1.bin").arg(i);
        write(payload, writes[i].bytes);
        // Without `replace` the payload is added after what the log already holds, which is how a
        // test imitates a second run.
        steps.append(
            fake::copyFile(payload, QStringLiteral("QOR_SYNC/") + writes[i].name, !writes[i].replace));
    }
    write(QStringLiteral("out.bin"), out);
    write(QStringLiteral("err.bin"), err);
    steps.append(fake::print(QStringLiteral("out.bin"), fake::Stream::Out));
    steps.append(fake::print(QStringLiteral("err.bin"), fake::Stream::Err));
    steps.append(fake::exitWith(exitCode));
    installFakeSteps(steps);
}

void ProgramFixture::installStandIn() const {
    // The target is given relative to the temporary folder, so with a subfolder "a" it becomes
    // "a/QOR_SYNC.EXE".
    ruv.installProgram(binPath(QStringLiteral("qor_sync_local")),
                       QDir(ruv.path()).relativeFilePath(path(QStringLiteral("QOR_SYNC.EXE"))));
}

void ProgramFixture::addOldLog(const OldLog& log) const {
    const QString relative = QStringLiteral("QOR_SYNC/") + log.name;
    write(relative, log.bytes);
    QFile f(path(relative));
    // ReadWrite keeps the contents, whereas WriteOnly alone would truncate them. The time is set
    // after write() has closed the file, as writing would renew it.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-log.ageSeconds),
                              QFileDevice::FileModificationTime));
}

QStringList ProgramFixture::recordedArguments() const {
    QString text = QString::fromUtf8(read(QStringLiteral("args.txt")));
    // One final line end is dropped so that it does not count as an extra empty argument. An empty
    // recording still gives a list with one empty entry.
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    return text.split(QLatin1Char('\n'));
}

qor::QorSyncResult ProgramFixture::run(const QString& command, const QString& firm, const QStringList& tables,
                                       const QString& source, std::optional<QStringList> filter) {
    return runTask(runner->runQorSync(command, firm, tables, source, std::move(filter)));
}

} // namespace qortest
