// The whole program (qor_sync_dev) signed in with the reference service is
// killed in the middle of a cycle, while QOR_SYNC.EXE works: every entry it
// logged before is in the file, none cut in half and none with a secret;
// the next start goes on in the same file. However the program ends, the
// QOR_SYNC.EXE it started ends with it.
#include "page/activity_log_file.h"
#include "page/server_fixture.h"
#include "support/paths.h"
#include "support/process_alive.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

using namespace qortest;

namespace {

const char* const kQorSyncIni = "[TABLE]\r\nNAME=KUPCI\r\nSOURCE=PC\r\nKEY=SIFRA\r\n";

class KilledProgramTest : public ServerPageFixture {
protected:
    QTemporaryDir work;

    QString logFile() const {
        return work.filePath(QStringLiteral("logs/") +
                             qor::ActivityLogFile::fileName(QDateTime::currentDateTime().date()));
    }
    QByteArray logBytes() const { return qortest::fileBytes(logFile()); }
    QString prefsFile() const { return work.filePath(QStringLiteral("prefs.json")); }

    void writePreferences() {
        const qor::SyncFirm firm = plainFirm("9", "001");
        const QJsonObject prefs{
            {"serverUrl", server->url()},
            {"ruvPath", ruv.ruvPath()},
            {"autoStartSeconds", 1},
            {"checkIntervalSeconds", 0},
            {"draftFolderCheckSeconds", 3600},
            {"loginPib", kPib},
            {"loginUserName", kEmail},
            {"loginApiQor", kDeviceKey},
            {"loginToken", kSeededToken},
            {"loginUserId", "7"},
            {"loginOperId", "00"},
            {"loginApl", "ORF"},
            {"registeredDeviceName", "TEST-PC"},
            {"qorSyncPersistentDeviceId", kDeviceId},
            {"syncFirms", QString::fromStdString(qor::Json::array({firm.toJson()}).dump())},
        };
        QFile file(prefsFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(prefs).toJson());
    }

    QString pidFile() const { return work.filePath(QStringLiteral("qor_sync_exe.pid")); }

    void start(QProcess& program, bool hang) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QOR_LOCAL_SYNC_PID"), pidFile());
        env.insert(QStringLiteral("QOR_SYNC_PREFS"), prefsFile());
        env.insert(QStringLiteral("QOR_SYNC_LOGS"), work.filePath(QStringLiteral("logs")));
        env.insert(QStringLiteral("HOME"), work.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), work.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), work.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (hang) {
            // QOR_SYNC.EXE hangs, and ends by itself once the test is over.
            env.insert(QStringLiteral("QOR_LOCAL_SYNC_HANG"), QStringLiteral("1"));
            env.insert(QStringLiteral("QOR_LOCAL_SYNC_HANG_SECONDS"), QStringLiteral("20"));
        }
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(binPath(QStringLiteral("qor_sync_dev")), {});
        ASSERT_TRUE(program.waitForStarted());
    }

    bool waitForLog(QProcess& program, const QByteArray& text, int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (logBytes().contains(text)) {
                return true;
            }
            if (program.state() == QProcess::NotRunning) {
                return logBytes().contains(text);
            }
            program.waitForFinished(50);
        }
        return false;
    }
};

TEST_F(KilledProgramTest, EntriesBeforeTheKillAreInTheFileAndTheNextStartAppends) {
    ruv.installProgram(binPath("qor_sync_local"));
    ruv.writeAnsi("SYS\\QOR_SYNC.INI", kQorSyncIni);
    writePreferences();

    QProcess first;
    start(first, true);
    // The firm takes its name from the server's list ("Devet").
    ASSERT_TRUE(waitForLog(first, " - start.\n", 60)) << logBytes().toStdString();
    // The cycle waits for the local program now.
    ASSERT_TRUE(
        waitUntil([&] { return ruv.readBytes("QOR_SYNC\\QORSYNC_001.LOG").contains("[START]"); }, 30s));
    first.kill();
    ASSERT_TRUE(first.waitForFinished(20000));

    const QByteArray killed = logBytes();
    const QList<QByteArray> expected{
        "Aplikacija pokrenuta. RUV=",
        "AutoStart zakazan za 1 sekundi.",
        "Token je automatski obnovljen za registrovani računar.",
        "Firma 001 Devet - start.",
    };
    qsizetype at = 0;
    for (const QByteArray& line : expected) {
        const qsizetype found = killed.indexOf(line, at);
        EXPECT_GE(found, at) << line.toStdString() << " missing in\n" << killed.toStdString();
        at = std::max(at, found);
    }
    // The automatic mode starts a second after the countdown, whether or not
    // the renewal is back by then.
    EXPECT_TRUE(killed.contains("Auto sync pokrenut. Interval: 0 sekundi.")) << killed.toStdString();
    EXPECT_TRUE(killed.endsWith("Firma 001 Devet - start.\n")) << killed.toStdString();

    // The renewed token of this session, stored by the program, is nowhere
    // in the file. On Windows the store holds it sealed with the user's key.
#ifndef _WIN32
    QFile prefs(prefsFile());
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    const QString renewed = QJsonDocument::fromJson(prefs.readAll()).object().value("loginToken").toString();
    ASSERT_EQ(renewed.size(), 64);
    EXPECT_FALSE(killed.contains(renewed.toUtf8()));
#endif
    EXPECT_FALSE(killed.contains(kDeviceKey.toUtf8()));

    QProcess second;
    start(second, false);
    ASSERT_TRUE(waitForLog(second, "Firma 001 PC:", 60)) << logBytes().toStdString();
    second.kill();
    second.waitForFinished(20000);
    const QByteArray after = logBytes();
    EXPECT_TRUE(after.startsWith(killed));
    EXPECT_TRUE(after.mid(killed.size()).contains("Aplikacija pokrenuta. RUV="));
}

struct EndCase {
    const char* name;
    // SIGTERM, which a service manager or a shutdown sends; else SIGKILL
    // (TerminateProcess on Windows), which nothing can catch.
    bool terminate;
};

class EndedProgramTest : public KilledProgramTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndedProgramTest, ItsRunningQorSyncExeEndsWithIt) {
#ifdef _WIN32
    if (GetParam().terminate) {
        GTEST_SKIP() << "Windows has no SIGTERM; terminate() asks the window to close";
    }
#endif
    ruv.installProgram(binPath("qor_sync_local"));
    ruv.writeAnsi("SYS\\QOR_SYNC.INI", kQorSyncIni);
    writePreferences();

    QProcess program;
    start(program, true);
    // The stand-in hangs (for 20 s at most) once it has written its id.
    ASSERT_TRUE(waitUntil([&] { return fileBytes(pidFile()).endsWith('\n'); }, 60s))
        << logBytes().toStdString();
    const qint64 pid = fileBytes(pidFile()).trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(processRuns(pid));

    if (GetParam().terminate) {
        program.terminate();
    } else {
        program.kill();
    }
    ASSERT_TRUE(program.waitForFinished(20000));
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pid); }, 5s)) << "QOR_SYNC.EXE outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Ways, EndedProgramTest,
                         ::testing::Values(EndCase{"Sigterm", true}, EndCase{"Sigkill", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
