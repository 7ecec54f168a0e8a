/*
 * Pins down the value types of the sync core: the defaults a settings object is built with, the
 * paths it derives from the RUV folder, the login checks, and the JSON form of a firm. The tests
 * build values directly and read them back, with no store in between. Only the first one installs
 * the fake platform, because it checks a default that is taken from the clock.
 */
#include "core/sync_models.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

using qor::Json;
using qor::SyncFirm;
using qor::SyncSettings;

namespace {

TEST(SyncSettings, DefaultsComeFromTheClockAtConstruction) {
    qortest::ScopedPlatform platform;
    // The clock has to be set before `s` is built: the year is filled in at that moment, so
    // setting it afterwards would leave `s` with another year than 2031.
    platform.clock->set(QDateTime(QDate(2031, 1, 2), QTime(0, 0)));
    SyncSettings s;
    EXPECT_EQ(s.ruvPath, QStringLiteral("\\RUV\\RUVSQL\\"));
    EXPECT_EQ(s.year, QStringLiteral("2031"));
    EXPECT_TRUE(s.serverUrl.startsWith(QStringLiteral("https://")));
    EXPECT_EQ(s.checkIntervalSeconds, 300);
}

struct PathCase {
    const char* ruvPath;
    const char* normalized;
    const char* exe;
    const char* ini;
    const char* syncFolder;
};

// The folder is trimmed and gets a closing "\" unless it already ends in a slash of either kind;
// the other three paths are that text with a fixed ending. So "D:/data/" keeps its "/", while the
// parts added behind it still use "\", as in D:/data/SYS\QOR_SYNC.INI. A blank folder trims to
// nothing and becomes "\" alone, which makes the program path \QOR_SYNC.EXE.
class RuvPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(RuvPaths, AreDerivedWithBackslashes) {
    const auto& c = GetParam();
    SyncSettings s{.ruvPath = QString::fromUtf8(c.ruvPath)};
    EXPECT_EQ(s.normalizedRuvPath().toStdString(), c.normalized);
    EXPECT_EQ(s.qorSyncExePath().toStdString(), c.exe);
    EXPECT_EQ(s.qorSyncIniPath().toStdString(), c.ini);
    EXPECT_EQ(s.syncFolderPath().toStdString(), c.syncFolder);
}

INSTANTIATE_TEST_SUITE_P(Settings, RuvPaths,
                         ::testing::Values(PathCase{.ruvPath = R"(C:\RUV\RUVSQL)",
                                                    .normalized = R"(C:\RUV\RUVSQL\)",
                                                    .exe = R"(C:\RUV\RUVSQL\QOR_SYNC.EXE)",
                                                    .ini = R"(C:\RUV\RUVSQL\SYS\QOR_SYNC.INI)",
                                                    .syncFolder = R"(C:\RUV\RUVSQL\QOR_SYNC\)"},
                                           PathCase{.ruvPath = "D:/data/",
                                                    .normalized = "D:/data/",
                                                    .exe = "D:/data/QOR_SYNC.EXE",
                                                    .ini = R"(D:/data/SYS\QOR_SYNC.INI)",
                                                    .syncFolder = R"(D:/data/QOR_SYNC\)"},
                                           PathCase{.ruvPath = "   ",
                                                    .normalized = R"(\)",
                                                    .exe = R"(\QOR_SYNC.EXE)",
                                                    .ini = R"(\SYS\QOR_SYNC.INI)",
                                                    .syncFolder = R"(\QOR_SYNC\)"},
                                           PathCase{.ruvPath = "  C:\\R\\  ",
                                                    .normalized = R"(C:\R\)",
                                                    .exe = R"(C:\R\QOR_SYNC.EXE)",
                                                    .ini = R"(C:\R\SYS\QOR_SYNC.INI)",
                                                    .syncFolder = R"(C:\R\QOR_SYNC\)"}));

TEST(SyncLoginData, RegistrationNeedsOnlyAPib) {
    // Spaces around a value do not count: "  123 " is a pib, while a token of three spaces is no
    // token.
    qor::SyncLoginData login{.pib = QStringLiteral("  123 "), .token = QStringLiteral("   ")};
    EXPECT_TRUE(login.hasRegistration());
    EXPECT_FALSE(login.hasToken());
    EXPECT_FALSE(qor::SyncLoginData{}.hasRegistration());
}

TEST(SyncFirm, JsonHasTheThirteenKeysInOrder) {
    SyncFirm f{.active = true, .localFirm = QStringLiteral("001"), .firmId = QStringLiteral("7")};
    std::vector<std::string> keys;
    const Json json = f.toJson();
    // Keys are collected as the object iterates, so a key that changes place fails the comparison
    // just as a missing one does.
    for (const auto& [k, v] : json.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "localFirm", "firmId", "name", "pib", "apl",
                                              "hasEotpApi", "hasEracApi", "syncEotp", "syncErac",
                                              "syncFiscal", "status", "lastSync"}));
    EXPECT_EQ(SyncFirm::fromJson(f.toJson()), f);
}

TEST(SyncFirm, FromJsonIsTolerant) {
    // Switches accept only a JSON true, so "true" as text and the number 1 both read as false.
    // Texts take a number or a boolean in its written form (1 gives "1"), null and a missing key
    // give an empty text, and the unknown key "extra" is ignored.
    const SyncFirm f = SyncFirm::fromJson(Json::parse(
        R"({"active": "true", "localFirm": 1, "firmId": true, "name": null, "syncEotp": 1, "syncErac": true,
            "apl": "OR", "hasEotpApi": true, "extra": 5})"));
    EXPECT_FALSE(f.active);
    EXPECT_EQ(f.localFirm, QStringLiteral("1"));
    EXPECT_EQ(f.firmId, QStringLiteral("true"));
    EXPECT_EQ(f.name, QString());
    EXPECT_EQ(f.status, QString());
    EXPECT_FALSE(f.syncEotp);
    EXPECT_TRUE(f.syncErac);
    // The switch does not decide this: syncEotp is false here and the firm can still sync, while
    // syncErac is true below and it cannot.
    EXPECT_TRUE(f.canSyncEotp());
    EXPECT_FALSE(f.canSyncErac()); // no eRač API key
}

} // namespace
