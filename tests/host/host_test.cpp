#include "support/paths.h"
#include "support/zip_reader.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// What a program printed, with the line ends of the system (CR LF on Windows) as "\n".
QString printed(const QByteArray& bytes) {
    return QString::fromUtf8(bytes).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The installed layout in a temporary folder: qor_sync with data/app.so
// (here the stand-in library) and data/assets beside it.
class HostLayout : public ::testing::Test {
protected:
    QTemporaryDir dir;

    void SetUp() override {
        ASSERT_TRUE(QFile::copy(qortest::binPath(QStringLiteral("qor_sync")), exe()));
        QFile::setPermissions(exe(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir(dir.path()).mkpath(QStringLiteral("data/assets"));
        QDir(dir.path()).mkpath(QStringLiteral("home"));
    }
#ifdef _WIN32
    QString exe() const {
        return dir.path() + QStringLiteral("/qor_sync.exe");
    }
#else
    QString exe() const {
        return dir.path() + QStringLiteral("/qor_sync");
    }
#endif
    QString logFile() const {
        return dir.path() + QStringLiteral("/fake.log");
    }
    void installFakeApp() {
#ifdef _WIN32
        ASSERT_TRUE(QFile::copy(qortest::binPath(QStringLiteral("testdata/fake_host_app.dll")),
                                dir.path() + QStringLiteral("/data/app.dll")));
#else
        ASSERT_TRUE(QFile::copy(qortest::binPath(QStringLiteral("testdata/fake_host_app.so")),
                                dir.path() + QStringLiteral("/data/app.so")));
#endif
    }
    QProcessEnvironment env(bool fail = false, bool stay = false, bool ignoreQuit = false) const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("FAKE_APP_LOG"), logFile());
        e.insert(QStringLiteral("FAKE_APP_FAIL"), fail ? QStringLiteral("1") : QStringLiteral("0"));
        e.insert(QStringLiteral("FAKE_APP_STAY"), stay ? QStringLiteral("1") : QStringLiteral("0"));
        e.insert(QStringLiteral("FAKE_APP_IGNORE_QUIT"),
                 ignoreQuit ? QStringLiteral("1") : QStringLiteral("0"));
        // Each test is its own user as far as the one-copy rule goes (on
        // Windows the rule takes the user name and the profile the system
        // gives, so the name is what differs; a full-system test may run the
        // real program beside this one).
        e.insert(QStringLiteral("HOME"), dir.path() + QStringLiteral("/home"));
#ifdef _WIN32
        e.insert(QStringLiteral("USERNAME"), QStringLiteral("host-test-") + QFileInfo(dir.path()).fileName());
#endif
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return e;
    }
    QByteArray log() const {
        return qortest::fileBytes(logFile());
    }
    // Starts the program and waits until it runs its application.
    void startFirst(QProcess& first, const QProcessEnvironment& e) {
        first.setProcessEnvironment(e);
        first.start(exe(), {});
        ASSERT_TRUE(first.waitForStarted());
        for (int i = 0; i < 200 && !log().contains("main "); ++i) {
            QThread::msleep(50);
        }
        ASSERT_TRUE(log().contains("main ")) << log().toStdString();
    }
    // `qor_sync --quit ...` as the installer runs it; returns its exit code.
    int quit(const QStringList& more = {}, const QProcessEnvironment& e = {}) {
        QProcess q;
        q.setProcessEnvironment(e.isEmpty() ? env() : e);
        q.start(exe(), QStringList{QStringLiteral("--quit")} + more);
        EXPECT_TRUE(q.waitForFinished(60000));
        return q.exitStatus() == QProcess::NormalExit ? q.exitCode() : -1;
    }
};

// Exit codes of `qor_sync --quit`, which the installer reads.
constexpr int kQuitNotRunning = 0;
constexpr int kQuitEnded = 3;
constexpr int kQuitStillRunning = 4;

TEST_F(HostLayout, QuitEndsTheRunningCopyAndSaysThatItRan) {
    installFakeApp();
    QProcess first;
    startFirst(first, env(false, true));
    EXPECT_EQ(quit(), kQuitEnded);
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(log().endsWith("quit\n")) << log().toStdString();
    EXPECT_EQ(log().count("main "), 1);
    // Nobody runs now; asking again starts nothing.
    EXPECT_EQ(quit(), kQuitNotRunning);
    EXPECT_EQ(log().count("main "), 1);
}

TEST_F(HostLayout, QuitWithNoCopyRunningStartsNothing) {
    installFakeApp();
    EXPECT_EQ(quit(), kQuitNotRunning);
    EXPECT_EQ(log(), QByteArray());
}

TEST_F(HostLayout, QuitGivesUpOnACopyThatDoesNotEndWithinTheWait) {
    installFakeApp();
    QProcess first;
    startFirst(first, env(false, true, true));
    EXPECT_EQ(quit({QStringLiteral("1")}), kQuitStillRunning);
    EXPECT_TRUE(log().contains("quit\n"));
    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished(20000);
}

TEST_F(HostLayout, QuitRefusesAWaitItCannotRead) {
    installFakeApp();
    for (const QString& wait : {QStringLiteral("ten"), QStringLiteral("-1"), QStringLiteral("601")}) {
        EXPECT_EQ(quit({wait}), 2) << wait.toStdString();
    }
    EXPECT_EQ(quit({QStringLiteral("1"), QStringLiteral("2")}), 2);
    EXPECT_EQ(log(), QByteArray());
}

TEST_F(HostLayout, EndsWithOneAndNoMessageWhenTheLibraryIsMissing) {
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(exe(), {});
    ASSERT_TRUE(p.waitForFinished(20000));
    // The wait above also proves that the program ends by itself instead of staying open.
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(p.readAllStandardOutput(), QByteArray());
}

TEST_F(HostLayout, EndsWithOneWhenTheApplicationCannotStart) {
    installFakeApp();
    QProcess p;
    p.setProcessEnvironment(env(true));
    p.start(exe(), {});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(log().startsWith("main "));
}

TEST_F(HostLayout, StartsTheApplicationInAHiddenWindowAndASecondStartShowsIt) {
    installFakeApp();
    QProcess first;
    first.setProcessEnvironment(env());
    // The second argument has a blank and letters outside ASCII, so it shows that arguments arrive
    // whole and as UTF-8.
    first.start(exe(), {QStringLiteral("--flag"), QStringLiteral("Čačak 1")});
    ASSERT_TRUE(first.waitForStarted());
    // Wait until the first copy runs its application.
    for (int i = 0; i < 200 && !log().contains("main "); ++i) {
        // Polls for at most 200 x 50 ms, about ten seconds, and stops as soon as the line is
        // there.
        QThread::msleep(50);
    }
    const QByteArray started = log();
    // The application gets a window that already has its title and size but is not shown yet.
    EXPECT_TRUE(started.contains("main title=qor_sync visible=0 size=1280x720")) << started.toStdString();
    EXPECT_TRUE(started.contains("assets=" + dir.path().toUtf8() + "/data/assets"));
    EXPECT_TRUE(started.contains(" arg=--flag arg=Čačak 1")) << started.toStdString();

    QProcess second;
    second.setProcessEnvironment(env());
    second.start(exe(), {});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 0);
    // Only one copy started the application; the running one was asked to show.
    EXPECT_EQ(log().count("main "), 1);

    ASSERT_TRUE(first.waitForFinished(20000)) << "the running copy was not asked to show itself";
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(log().endsWith("show\n"));
}

// Copies started at the same moment: the lock lets exactly one run, the
// others reach it and end. The survivor is killed each round, so every
// round after the first also starts over a lock and a socket left behind.
// Three copies started at the same moment, each as one of the users named
// in `users` (a letter a user), each with a temporary folder of its own or
// one shared. A terminal server gives every session its own temporary
// folder: the one-copy rule still holds per user, and two users each keep
// their own copy.
struct StartedAtOnceCase {
    const char* name;
    const char* users;
    bool temporaryFolderPerCopy;
    int staying;
};

class StartedAtOnce : public HostLayout, public ::testing::WithParamInterface<StartedAtOnceCase> {};

TEST_P(StartedAtOnce, OneCopyStaysForEachUser) {
    const auto& c = GetParam();
    installFakeApp();
    const int copiesCount = static_cast<int>(std::strlen(c.users));
    constexpr int kRounds = 5;
    for (int round = 1; round <= kRounds; ++round) {
        std::vector<std::unique_ptr<QProcess>> copies;
        for (int i = 0; i < copiesCount; ++i) {
            copies.push_back(std::make_unique<QProcess>());
            QProcessEnvironment e = env(false, true);
            const QString user = e.value(QStringLiteral("USERNAME"), QStringLiteral("host-test")) +
                                 QLatin1Char('-') + QLatin1Char(c.users[i]);
            e.insert(QStringLiteral("USERNAME"), user);
            if (c.temporaryFolderPerCopy) {
                const QString temp = dir.path() + QStringLiteral("/temp-%1-%2").arg(round).arg(i);
                QDir().mkpath(temp);
                // Windows's names for it; a session there does not change
                // the user's local application data.
                for (const char* name : {"TEMP", "TMP"}) {
                    e.insert(QString::fromLatin1(name), QDir::toNativeSeparators(temp));
                }
            }
            copies.back()->setProcessEnvironment(e);
        }
        for (auto& copy : copies) {
            copy->start(exe(), {});
        }
        for (auto& copy : copies) {
            // Under Wine on a loaded machine a start can take long.
            ASSERT_TRUE(copy->waitForStarted(90000)) << "round " << round;
        }
        // The later copies end by themselves; give the others time to end
        // wrongly. The waits also let QProcess see the ends (there is no
        // event loop here).
        const int ending = copiesCount - c.staying;
        auto endedCount = [&copies](int waitMs) {
            int ended = 0;
            for (auto& copy : copies) {
                ended += copy->state() == QProcess::NotRunning || copy->waitForFinished(waitMs) ? 1 : 0;
            }
            return ended;
        };
        for (int i = 0; i < 200 && endedCount(30) < ending; ++i) {
        }
        endedCount(300);
        int running = 0;
        for (auto& copy : copies) {
            if (copy->state() == QProcess::NotRunning) {
                EXPECT_EQ(copy->exitStatus(), QProcess::NormalExit) << "round " << round;
                EXPECT_EQ(copy->exitCode(), 0) << "round " << round;
            } else {
                ++running;
            }
        }
        EXPECT_EQ(running, c.staying) << "round " << round;
        // A copy that stays writes its start down once its application runs,
        // which can come after the others have ended.
        for (int i = 0; i < 400 && log().count("main ") < c.staying * round; ++i) {
            QThread::msleep(50);
        }
        EXPECT_EQ(log().count("main "), c.staying * round) << "round " << round;
        // Every later copy reached the running one of its user. A copy that
        // took its request writes it down when its loop next runs, which on a
        // loaded machine under Wine can take seconds.
        for (int i = 0; i < 400 && log().count("show") < ending * round; ++i) {
            QThread::msleep(50);
        }
        EXPECT_EQ(log().count("show"), ending * round) << "round " << round;
        for (auto& copy : copies) {
            if (copy->state() != QProcess::NotRunning) {
                copy->kill();
                copy->waitForFinished(20000);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Users, StartedAtOnce,
                         ::testing::Values(StartedAtOnceCase{"OneUser", "aaa", false, 1},
                                           StartedAtOnceCase{"OneUserInSessionsWithTheirOwnTemporaryFolders",
                                                             "aaa", true, 1},
                                           StartedAtOnceCase{"TwoUsersOfATerminalServer", "aba", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLayout, SupportBundleRunsWithoutAWindowAndLeavesARunningCopyAlone) {
    installFakeApp();
    QProcess first;
    first.setProcessEnvironment(env());
    first.start(exe(), {});
    ASSERT_TRUE(first.waitForStarted());
    for (int i = 0; i < 200 && !log().contains("main "); ++i) {
        QThread::msleep(50);
    }
    // The loop also ends when its time runs out, so this makes sure a copy is running before the
    // bundle is asked for.
    ASSERT_TRUE(log().contains("main "));

    // Built from the same env(), so the bundle runs as the same user as the first copy and the
    // one-copy rule could apply to it.
    QProcessEnvironment noDisplay = env();
    // No display is needed: a platform that cannot start would end a GUI program.
    noDisplay.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("none-at-all"));
    QProcess bundle;
    bundle.setProcessEnvironment(noDisplay);
    bundle.start(exe(), {QStringLiteral("--support-bundle"), QStringLiteral("Čačak.zip")});
    ASSERT_TRUE(bundle.waitForFinished(20000));
    // The application's own exit code comes through.
    EXPECT_EQ(bundle.exitCode(), 7);
    // The application gets no host window, and the application object is not a QGuiApplication.
    EXPECT_TRUE(log().contains("bundle window=0 gui=0 arg=--support-bundle arg=Čačak.zip\n"))
        << log().toStdString();
    EXPECT_EQ(log().count("main "), 1);
    EXPECT_FALSE(log().contains("show"));

    // Nobody asked this copy to show itself, so it would not end on its own.
    first.kill();
    first.waitForFinished(20000);
}

TEST_F(HostLayout, SupportBundleWithoutTheLibraryEndsWithOne) {
    QProcess bundle;
    bundle.setProcessEnvironment(env());
    bundle.start(exe(), {QStringLiteral("--support-bundle"), QStringLiteral("x.zip")});
    ASSERT_TRUE(bundle.waitForFinished(20000));
    EXPECT_EQ(bundle.exitCode(), 1);
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/x.zip")));
}

#ifdef _WIN32
const QString kAppLibrary = QStringLiteral("app.dll");
#else
const QString kAppLibrary = QStringLiteral("app.so");
#endif

TEST_F(HostLayout, SupportBundleOfTheRealApplicationHoldsNoSecret) {
    ASSERT_TRUE(QFile::copy(qortest::binPath(QStringLiteral("data/") + kAppLibrary),
                            dir.path() + QStringLiteral("/data/") + kAppLibrary));
    // Both values are planted in the preferences and in the log, and must not turn up in the
    // archive.
    const QByteArray token = "5f2b9c0d4e6a8f1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b";
    const QByteArray deviceKey = "kljuc-uredjaja-1";
    QDir(dir.path()).mkpath(QStringLiteral("ruv/SYS"));
    QDir(dir.path()).mkpath(QStringLiteral("logs"));
    const auto write = [&](const QString& relative, const QByteArray& bytes) {
        QFile f(dir.path() + QLatin1Char('/') + relative);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // ruvPath points into the temporary folder, so the INI file written next is the one the bundle
    // picks up.
    write(QStringLiteral("prefs.json"), "{\"loginPib\": \"100200300\", \"loginToken\": \"" + token +
                                            "\", \"loginApiQor\": \"" + deviceKey + "\", \"ruvPath\": \"" +
                                            dir.path().toUtf8() + "/ruv/\"}");
    write(QStringLiteral("ruv/SYS/QOR_SYNC.INI"), "[SYNC]\r\nDEL_DBF=0\r\n");
    // A line as an older program might have left it, secrets and all.
    const QString logName = QStringLiteral("logs/qor_sync_") +
                            QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                            QStringLiteral(".log");
    write(logName, "01.01.2026. 10:00:00  Odbijeno: " + token + " / " + deviceKey + "\n");

    QProcessEnvironment e = env();
    // These variables send the program to the files above instead of the user's own preferences
    // and logs.
    e.insert(QStringLiteral("QOR_SYNC_PREFS"), dir.path() + QStringLiteral("/prefs.json"));
    e.insert(QStringLiteral("QOR_SYNC_LOGS"), dir.path() + QStringLiteral("/logs"));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("none-at-all"));
    QProcess bundle;
    bundle.setProcessEnvironment(e);
    // The archive is named without a folder, so it is expected in the working directory.
    bundle.setWorkingDirectory(dir.path());
    bundle.start(exe(), {QStringLiteral("--support-bundle"), QStringLiteral("podrska.zip")});
    ASSERT_TRUE(bundle.waitForFinished(60000));
    const QString zip = dir.path() + QStringLiteral("/podrska.zip");
    EXPECT_EQ(bundle.exitCode(), 0) << bundle.readAllStandardError().toStdString();
    // The message gives the full path in the system's own form although only a file name was
    // passed.
    EXPECT_EQ(printed(bundle.readAllStandardOutput()), QStringLiteral("Paket za podršku je snimljen: ") +
                                                           QDir::toNativeSeparators(zip) + QLatin1Char('\n'));

    const QMap<QString, QByteArray> entries = qortest::readZip(zip);
    // QMap returns its keys sorted, so the expected names are in that order. The lists must be
    // equal, so an extra entry fails the test too.
    EXPECT_EQ(entries.keys(),
              (QStringList{logName, QStringLiteral("program.txt"), QStringLiteral("ruv/SYS/QOR_SYNC.INI"),
                           QStringLiteral("settings.json")}));
    // Each secret is replaced by *** and the rest of the line stays, so the log can still be read.
    EXPECT_TRUE(entries.value(logName).contains("Odbijeno: *** / ***"));
    QFile archive(zip);
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    // The raw archive is searched besides the unpacked entries: compression can hide a text in the
    // raw bytes, while names and headers appear only there.
    QByteArrayList haystacks{archive.readAll()};
    for (const QByteArray& bytes : entries) {
        haystacks << bytes;
    }
    for (const QByteArray& bytes : std::as_const(haystacks)) {
        EXPECT_FALSE(bytes.contains(token));
        EXPECT_FALSE(bytes.contains(deviceKey));
    }
}

// The real application ends as after a confirmed exit, with 0, and keeps
// its settings file as it was.
TEST_F(HostLayout, QuitEndsTheRealApplicationWithZero) {
    ASSERT_TRUE(QFile::copy(qortest::binPath(QStringLiteral("data/") + kAppLibrary),
                            dir.path() + QStringLiteral("/data/") + kAppLibrary));
    const QString prefs = dir.path() + QStringLiteral("/prefs.json");
    const QByteArray settings = R"({"checkIntervalSeconds": 77, "year": "2026"})";
    {
        QFile f(prefs);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(settings);
    }
    QProcessEnvironment e = env();
    e.insert(QStringLiteral("QOR_SYNC_PREFS"), prefs);
    e.insert(QStringLiteral("QOR_SYNC_LOGS"), dir.path() + QStringLiteral("/logs"));
    QProcess program;
    program.setProcessEnvironment(e);
    program.start(exe(), {});
    ASSERT_TRUE(program.waitForStarted());
    // Its first log line shows that it holds its lock; it may still be
    // starting, and is then asked until it answers.
    const QDir logs(dir.path() + QStringLiteral("/logs"));
    for (int i = 0; i < 400 && logs.entryList(QDir::Files).isEmpty(); ++i) {
        QThread::msleep(50);
    }
    ASSERT_FALSE(logs.entryList(QDir::Files).isEmpty()) << program.readAllStandardError().toStdString();
    EXPECT_EQ(quit({QStringLiteral("30")}, e), kQuitEnded);
    ASSERT_TRUE(program.waitForFinished(20000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const QJsonObject kept = QJsonDocument::fromJson(qortest::fileBytes(prefs)).object();
    EXPECT_EQ(kept.value(QStringLiteral("checkIntervalSeconds")).toInt(), 77);
}

TEST_F(HostLayout, SupportBundleWithoutAFileNameSaysHowItIsUsed) {
    ASSERT_TRUE(QFile::copy(qortest::binPath(QStringLiteral("data/") + kAppLibrary),
                            dir.path() + QStringLiteral("/data/") + kAppLibrary));
    QProcess bundle;
    bundle.setProcessEnvironment(env());
    bundle.start(exe(), {QStringLiteral("--support-bundle")});
    ASSERT_TRUE(bundle.waitForFinished(60000));
    // Wrong usage gives 2, which sets it apart from the 1 of a missing library.
    EXPECT_EQ(bundle.exitCode(), 2);
    EXPECT_EQ(printed(bundle.readAllStandardError()),
              QStringLiteral("Upotreba: qor_sync --support-bundle FAJL.zip\n"));
}

} // namespace
