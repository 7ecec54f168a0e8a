/*
 * Runs the JSON preferences store against real files and checks what is left on disk: values after
 * a reopen, permission bits, a broken file set aside and the result of a killed save. The fixture
 * gives each test its own temporary folder, so no state passes between them through the file. The
 * tests of the default path also change the process environment, and unset the variable again
 * before they check the default. The permission tests skip themselves on Windows.
 */
#include "platform/preferences_store.h"
#include "support/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

using qor::JsonFilePreferencesStore;

namespace {

class JsonFileStore : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The conf folder is not created here, so a store given this path has to make it; tests that
    // need it beforehand call mkpath themselves.
    QString file() const { return dir.path() + QStringLiteral("/conf/preferences.json"); }
};

TEST_F(JsonFileStore, KeepsTypesAcrossReopen) {
    {
        // The inner scope ends this store before the second one opens, so the values read below
        // can come only from the file.
        JsonFilePreferencesStore store(file());
        store.setString(QStringLiteral("t"), QStringLiteral("Šabac"));
        store.setInt(QStringLiteral("i"), 300);
        store.setBool(QStringLiteral("b"), true);
        store.setString(QStringLiteral("gone"), QStringLiteral("x"));
        store.remove(QStringLiteral("gone"));
    }
    JsonFilePreferencesStore store(file());
    EXPECT_EQ(store.getString(QStringLiteral("t")), QStringLiteral("Šabac"));
    EXPECT_EQ(store.getInt(QStringLiteral("i")), 300);
    EXPECT_EQ(store.getBool(QStringLiteral("b")), true);
    EXPECT_FALSE(store.get(QStringLiteral("gone")).has_value());
    // A key of another type reads as missing.
    EXPECT_FALSE(store.getString(QStringLiteral("i")).has_value());
}

TEST_F(JsonFileStore, FileAndFolderAreOwnerOnly) {
#ifdef Q_OS_WIN
    GTEST_SKIP()
        << "permission bits are POSIX only; the user's profile folder keeps the file private on Windows";
#endif
    JsonFilePreferencesStore store(file());
    store.setString(QStringLiteral("loginToken"), QStringLiteral("secret"));
    const auto perms = QFileInfo(file()).permissions();
    EXPECT_TRUE(perms & QFileDevice::ReadOwner);
    EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther));
    const auto dirPerms = QFileInfo(QFileInfo(file()).absolutePath()).permissions();
    EXPECT_FALSE(dirPerms & (QFileDevice::ReadOther | QFileDevice::ExeOther));
}

constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kEveryone = kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                               QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                               QFileDevice::WriteOther | QFileDevice::ExeOther;
// The six group and other bits. Masking with them drops the owner bits, and the bits for the
// current user that Qt may report as well.
constexpr QFileDevice::Permissions kOthersBits = kEveryone & ~kOwnerOnly;

struct FolderCase {
    const char* name;
    // Permissions of the folder before the store opens; none: no folder.
    std::optional<QFileDevice::Permissions> before;
    // Passed to the store's constructor: true lets it tighten a folder that already exists, false
    // leaves such a folder alone. A folder the store creates is private even with false.
    bool ownFolder;
    // May be false only when "before" is set, because the test then compares against the earlier
    // bits.
    bool privateAfter;
};

class SettingsFolder : public JsonFileStore, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(SettingsFolder, IsPrivateWhenItIsThePrograms) {
#ifdef _WIN32
    GTEST_SKIP() << "folder permission bits are POSIX only";
#endif
    const FolderCase& c = GetParam();
    const QString folder = QFileInfo(file()).absolutePath();
    if (c.before) {
        ASSERT_TRUE(QDir().mkpath(folder));
        // Set separately because the umask could strip bits from the folder mkpath creates, and
        // the open cases would then start out partly closed.
        ASSERT_TRUE(QFile::setPermissions(folder, *c.before));
    }
    JsonFilePreferencesStore store(file(), c.ownFolder);
    store.setString(QStringLiteral("loginToken"), QStringLiteral("secret"));
    const auto others = QFileInfo(folder).permissions() & kOthersBits;
    if (c.privateAfter) {
        EXPECT_EQ(others, QFileDevice::Permissions());
    } else {
        EXPECT_EQ(others, *c.before & kOthersBits);
    }
    // Holds in all cases: even in a shared folder left at full access, the file with the token is
    // closed to others.
    EXPECT_FALSE(QFileInfo(file()).permissions() & kOthersBits);
}

// The name of each case becomes part of the test name, so it must be unique and without spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFolder,
    ::testing::Values(FolderCase{"OwnFolderOpenToAllIsClosed", kEveryone, true, true},
                      FolderCase{"OwnFolderReadableByGroupIsClosed",
                                 kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ExeGroup, true, true},
                      FolderCase{"NewFolderIsPrivate", std::nullopt, false, true},
                      // A folder named by QOR_SYNC_PREFS may be shared; it is not ours to change.
                      FolderCase{"NamedFolderIsLeftAsItIs", kEveryone, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JsonFileStore, OwnFolderIsClosedAsSoonAsTheStoreOpens) {
#ifdef _WIN32
    GTEST_SKIP() << "folder permission bits are POSIX only";
#endif
    const QString folder = QFileInfo(file()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::setPermissions(folder, kEveryone));
    // Nothing is saved before the check, so opening alone must close the folder.
    JsonFilePreferencesStore store(file(), true);
    EXPECT_EQ(QFileInfo(folder).permissions() & kOthersBits, QFileDevice::Permissions());
}

TEST_F(JsonFileStore, OnlyTheDefaultFolderIsTheProgramsOwn) {
    qputenv("QOR_SYNC_PREFS", file().toLocal8Bit());
    EXPECT_FALSE(qor::defaultPreferencesFolderIsOwn());
    qunsetenv("QOR_SYNC_PREFS");
    EXPECT_TRUE(qor::defaultPreferencesFolderIsOwn());
}

TEST_F(JsonFileStore, UnreadableFileIsKeptAsideAndStoreStartsEmpty) {
    QDir().mkpath(QFileInfo(file()).absolutePath());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The ruvPath pair is complete and only what follows it is malformed; the store must still not
    // salvage the value.
    f.write("{\"ruvPath\": \"C:\\\\RUV\", broken");
    f.close();

    JsonFilePreferencesStore store(file());
    EXPECT_FALSE(store.get(QStringLiteral("ruvPath")).has_value());
    const QStringList aside =
        QDir(QFileInfo(file()).absolutePath()).entryList({QStringLiteral("preferences.json.corrupt-*")});
    // Exactly one copy is expected, and its content is checked below, so the broken text is still
    // there to recover by hand.
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QFileInfo(file()).absolutePath() + QLatin1Char('/') + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_TRUE(kept.readAll().contains("broken"));
}

TEST_F(JsonFileStore, EnvironmentVariableChoosesTheFile) {
    qputenv("QOR_SYNC_PREFS", file().toLocal8Bit());
    EXPECT_EQ(qor::defaultPreferencesPath(), file());
    qunsetenv("QOR_SYNC_PREFS");
    EXPECT_NE(qor::defaultPreferencesPath(), file());
}

// A process killed in the middle of saving never leaves a half-written file
// under the final name: the file read afterwards is always one whole save.
TEST_F(JsonFileStore, KillDuringSaveLeavesAWholeFile) {
    // The waits are 30, 47, 64, 81 and 98 ms, so the kills land at different points of the save
    // loop. All rounds use the same file.
    for (int round = 0; round < 5; ++round) {
        QProcess child;
        child.start(qortest::binPath(QStringLiteral("prefs_save_loop")), {file()});
        // The child prints only after its first text and number are saved, so the file exists by
        // the time of the kill.
        ASSERT_TRUE(child.waitForReadyRead(10000)) << "child did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 17));
        child.kill(); // SIGKILL, or TerminateProcess on Windows: no chance to clean up
        child.waitForFinished(5000);

        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonParseError err{};
        const QJsonObject obj = QJsonDocument::fromJson(f.readAll(), &err).object();
        // Must come before the values are compared: a failed parse gives an empty object, whose n
        // and text would both read as 0 and look equal.
        ASSERT_EQ(err.error, QJsonParseError::NoError) << "round " << round;
        // The child saves the text first, then n. Killed between the two, it can leave 1002
        // characters beside n = 1001, which passes as one save behind; killed after both, it
        // leaves 1002 and 1002.
        const int n = obj.value(QStringLiteral("n")).toInt();
        const int len = obj.value(QStringLiteral("text")).toString().size();
        // "n" is written after "text": the pair is equal or n is one save behind.
        EXPECT_TRUE(len == n || len == n + 1 || (n == 0 && len > 0)) << len << " vs " << n;
    }
}

} // namespace
