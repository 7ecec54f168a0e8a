#include "single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A copy that was ended without unlocking leaves its lock file; when the
// next copy gets the same process number (Wine hands out the same numbers
// after each restart, Windows reuses them too), the file names a running
// process of the same name: this very one.
TEST(SingleInstance, StartsOverALockLeftByAnEarlierProcessWithItsOwnNumber) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // A user of this test's own, so no real copy's lock is touched.
    qputenv("HOME", home.path().toUtf8());
    qputenv("USERNAME",
            QByteArray("single-instance-test-") + QByteArray::number(QCoreApplication::applicationPid()));
    const QString path = qor::host::SingleInstance::lockPath();
    // Made by the first start; here the earlier copy comes first.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));

    QByteArray leftBehind;
    {
        QLockFile earlier(path);
        ASSERT_TRUE(earlier.tryLock(0));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        leftBehind = f.readAll();
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(leftBehind);
    f.close();

    qor::host::SingleInstance instance;
    EXPECT_EQ(instance.start({}), qor::host::SingleInstance::Start::First);
    // The lock is this copy's now: a second one in the same user is kept out.
    QLockFile other(path);
    other.setStaleLockTime(0);
    EXPECT_FALSE(other.tryLock(0));
}

// The one-copy rule holds per user session: on a terminal server every user,
// and every session of one user, runs a copy of their own.
struct NameCase {
    const char* name;
    QString user, home, session;
    QString otherUser, otherHome, otherSession;
    bool same;
};

class ServerName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServerName, IsSharedOnlyByTheSameUserProfileAndSession) {
    const NameCase& c = GetParam();
    const QString a = qor::host::SingleInstance::serverName(c.user, c.home, c.session);
    const QString b = qor::host::SingleInstance::serverName(c.otherUser, c.otherHome, c.otherSession);
    EXPECT_EQ(a == b, c.same) << a.toStdString() << " / " << b.toStdString();
    // A name a local socket takes on every system: no path characters.
    EXPECT_TRUE(a.startsWith(QStringLiteral("qor_sync-")));
    EXPECT_FALSE(a.contains(QLatin1Char('/')) || a.contains(QLatin1Char('\\')));
}

const QString kHome = QStringLiteral("C:/Users/marko");

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerName,
    ::testing::Values(
        NameCase{"SameUserSameSession", "marko", kHome, "2", "marko", kHome, "2", true},
        NameCase{"SameUserOtherSession", "marko", kHome, "2", "marko", kHome, "3", false},
        NameCase{"OtherUserSameSessionNumber", "marko", kHome, "2", "ana", "C:/Users/ana", "2", false},
        NameCase{"SameNameOtherProfile", "marko", kHome, "2", "marko", "D:/Profiles/marko", "2", false},
        NameCase{"NoSessionWhereTheSystemHasNone", "marko", "/home/marko", "", "marko", "/home/marko", "",
                 true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

} // namespace
