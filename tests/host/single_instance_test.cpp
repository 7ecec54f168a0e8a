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

} // namespace
