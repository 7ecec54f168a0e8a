#include "support/paths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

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
    QString exe() const { return dir.path() + QStringLiteral("/qor_sync"); }
    QString logFile() const { return dir.path() + QStringLiteral("/fake.log"); }
    void installFakeApp() {
        ASSERT_TRUE(QFile::copy(qortest::binPath(QStringLiteral("testdata/fake_host_app.so")),
                                dir.path() + QStringLiteral("/data/app.so")));
    }
    QProcessEnvironment env(bool fail = false, bool stay = false) const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("FAKE_APP_LOG"), logFile());
        e.insert(QStringLiteral("FAKE_APP_FAIL"), fail ? QStringLiteral("1") : QStringLiteral("0"));
        e.insert(QStringLiteral("FAKE_APP_STAY"), stay ? QStringLiteral("1") : QStringLiteral("0"));
        // Each test is its own user as far as the one-copy rule goes.
        e.insert(QStringLiteral("HOME"), dir.path() + QStringLiteral("/home"));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return e;
    }
    QByteArray log() const {
        QFile f(logFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(HostLayout, EndsWithOneAndNoMessageWhenTheLibraryIsMissing) {
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(exe(), {});
    ASSERT_TRUE(p.waitForFinished(20000));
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
    first.start(exe(), {QStringLiteral("--flag"), QStringLiteral("Čačak 1")});
    ASSERT_TRUE(first.waitForStarted());
    // Wait until the first copy runs its application.
    for (int i = 0; i < 200 && !log().contains("main "); ++i) {
        QThread::msleep(50);
    }
    const QByteArray started = log();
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
TEST_F(HostLayout, OfThreeCopiesStartedAtOnceExactlyOneStays) {
    installFakeApp();
    constexpr int kRounds = 5;
    for (int round = 1; round <= kRounds; ++round) {
        std::vector<std::unique_ptr<QProcess>> copies;
        for (int i = 0; i < 3; ++i) {
            copies.push_back(std::make_unique<QProcess>());
            copies.back()->setProcessEnvironment(env(false, true));
        }
        for (auto& copy : copies) {
            copy->start(exe(), {});
        }
        for (auto& copy : copies) {
            ASSERT_TRUE(copy->waitForStarted());
        }
        // Two end by themselves; give the third time to end wrongly. The
        // waits also let QProcess see the ends (there is no event loop here).
        auto endedCount = [&copies](int waitMs) {
            int ended = 0;
            for (auto& copy : copies) {
                ended += copy->state() == QProcess::NotRunning || copy->waitForFinished(waitMs) ? 1 : 0;
            }
            return ended;
        };
        for (int i = 0; i < 200 && endedCount(30) < 2; ++i) {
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
        EXPECT_EQ(running, 1) << "round " << round;
        EXPECT_EQ(log().count("main "), round) << "round " << round;
        // Both later copies reached the running one.
        for (int i = 0; i < 100 && log().count("show") < 2 * round; ++i) {
            QThread::msleep(50);
        }
        EXPECT_EQ(log().count("show"), 2 * round) << "round " << round;
        for (auto& copy : copies) {
            if (copy->state() != QProcess::NotRunning) {
                copy->kill();
                copy->waitForFinished(20000);
            }
        }
    }
}

} // namespace
