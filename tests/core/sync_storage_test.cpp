/*
 * Runs the storage layer against the preference store of the fake platform. The tests work from
 * both ends: they save through the storage and look at the raw keys, or plant raw values and load
 * them through the storage. The storage calls give tasks, and runTask brings each to its end
 * before the next check. Cleaning up belongs to saving, since loading hands out what is stored.
 * Damaged JSON is an error for the firms, but an empty result for the catalog.
 */
#include "core/sync_storage.h"
#include "support/fakes.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace qor;
using qortest::runTask;

namespace {

// The order of the members matters: the platform is built first and destroyed last, so the fakes
// are in place for as long as the storage lives. GoogleTest builds a new fixture for each test, so
// nothing saved by one is meant to reach the next.
class SyncStorageTest : public ::testing::Test {
protected:
    qortest::ScopedPlatform platform;
    SyncStorage storage;
};

TEST_F(SyncStorageTest, FreshStoreGivesDefaults) {
    const SyncSettings s = runTask(storage.loadSettings());
    // Both sides are built under the same fake clock, so their years agree. This comparison alone
    // would not notice a changed default, as it would change on both sides; the literals below
    // hold the actual values.
    EXPECT_EQ(s, SyncSettings{});
    EXPECT_EQ(s.year, QStringLiteral("2026"));
    EXPECT_EQ(s.ruvPath, QStringLiteral("\\RUV\\RUVSQL\\"));
    EXPECT_EQ(s.autoStartSeconds, 0);
    EXPECT_EQ(s.checkIntervalSeconds, 300);
    EXPECT_EQ(s.draftFolderCheckSeconds, 10);
    EXPECT_FALSE(s.startMinimizedToTray);
    EXPECT_FALSE(s.autoStartWithWindows);
    EXPECT_TRUE(s.downloadServerDocuments);
    EXPECT_EQ(s.serverUrl, kDefaultServerUrl);
    EXPECT_EQ(runTask(storage.loadLogin()), SyncLoginData{});
    EXPECT_TRUE(runTask(storage.loadFirms()).isEmpty());
    EXPECT_TRUE(runTask(storage.loadLocalFirmCatalog()).isEmpty());
}

TEST_F(SyncStorageTest, SavingTrimsTextsAndKeepsTypes) {
    SyncSettings s{.serverUrl = QStringLiteral("  https://x.test/ "),
                   .ruvPath = QStringLiteral(" C:\\RUV "),
                   .autoStartSeconds = 5,
                   .startMinimizedToTray = true,
                   .year = QStringLiteral(" 2025 ")};
    runTask(storage.saveSettings(s));
    // Read from the raw store to show that the text was trimmed on its way in; going through
    // loadSettings would not tell at which end it happened.
    EXPECT_EQ(platform.store->getString(prefkeys::serverUrl), QStringLiteral("https://x.test/"));
    EXPECT_EQ(platform.store->getInt(prefkeys::autoStartSeconds), 5);
    EXPECT_EQ(platform.store->getBool(prefkeys::startMinimizedToTray), true);
    const SyncSettings back = runTask(storage.loadSettings());
    EXPECT_EQ(back.ruvPath, QStringLiteral("C:\\RUV"));
    EXPECT_EQ(back.year, QStringLiteral("2025"));

    runTask(storage.saveLogin(SyncLoginData{.pib = QStringLiteral(" 123 "), .token = QStringLiteral(" t ")}));
    const SyncLoginData login = runTask(storage.loadLogin());
    EXPECT_EQ(login.pib, QStringLiteral("123"));
    EXPECT_EQ(login.token, QStringLiteral("t"));
}

// Loading neither trims nor corrects a range, so code that uses the settings must cope with an
// interval of -5 or a padded path. The path getters of SyncSettings do their own trimming.
TEST_F(SyncStorageTest, LoadTakesStoredValuesAsTheyAre) {
    platform.store->setInt(prefkeys::checkIntervalSeconds, -5);
    platform.store->setString(prefkeys::ruvPath, QStringLiteral("  x  "));
    const SyncSettings s = runTask(storage.loadSettings());
    EXPECT_EQ(s.checkIntervalSeconds, -5);
    EXPECT_EQ(s.ruvPath, QStringLiteral("  x  "));
}

TEST_F(SyncStorageTest, ClearLoginKeepsTheDeviceIdAndSettings) {
    platform.store->setString(prefkeys::persistentDeviceId, QStringLiteral("QOR-SYNC-00"));
    runTask(storage.saveSettings(SyncSettings{}));
    runTask(storage.saveLogin(SyncLoginData{.pib = QStringLiteral("1"), .token = QStringLiteral("t")}));
    runTask(storage.clearLogin());
    EXPECT_EQ(runTask(storage.loadLogin()), SyncLoginData{});
    // An empty login would also be equal to the default one, so this checks that the key itself is
    // gone and not merely blank.
    EXPECT_FALSE(platform.store->get(prefkeys::loginPib).has_value());
    EXPECT_EQ(platform.store->getString(prefkeys::persistentDeviceId), QStringLiteral("QOR-SYNC-00"));
    // The settings saved above were all defaults, and the path key is there nevertheless: saving
    // writes it even when it holds the default.
    EXPECT_TRUE(platform.store->get(prefkeys::ruvPath).has_value());
}

struct FirmsCase {
    const char* name;
    const char* stored;
    int count;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from the fixture.
class StoredFirms : public SyncStorageTest, public ::testing::WithParamInterface<FirmsCase> {};

TEST_P(StoredFirms, LoadOnlyObjectsOfAnArray) {
    platform.store->setString(prefkeys::syncFirms, QString::fromUtf8(GetParam().stored));
    EXPECT_EQ(runTask(storage.loadFirms()).size(), GetParam().count);
}

// Valid JSON of the wrong shape is no error: anything but an array gives no firms, and elements
// that are not objects are dropped, so [1, {"firmId": 7}] loads as one firm.
INSTANTIATE_TEST_SUITE_P(Shapes, StoredFirms,
                         ::testing::Values(FirmsCase{"EmptyObject", "{}", 0},
                                           FirmsCase{"String", R"("x")", 0},
                                           FirmsCase{"NumberAndObject", R"([1, {"firmId": 7}])", 1},
                                           FirmsCase{"Empty", "[]", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncStorageTest, FirmsRoundTripAndInvalidJsonRaises) {
    QList<SyncFirm> firms{
        SyncFirm{.active = true, .localFirm = QStringLiteral("001"), .name = QStringLiteral("Čačak")},
        SyncFirm{.firmId = QStringLiteral("9")}};
    runTask(storage.saveFirms(firms));
    EXPECT_EQ(runTask(storage.loadFirms()), firms);
    // Firm numbers are texts: taken as a number, "001" would come back as "1".
    EXPECT_EQ(runTask(storage.loadFirms())[0].localFirm, QStringLiteral("001"));

    // Text that does not parse raises instead of giving an empty list, so a damaged list can be
    // told from a store without firms.
    platform.store->setString(prefkeys::syncFirms, QStringLiteral("[{"));
    EXPECT_ANY_THROW(runTask(storage.loadFirms()));
}

TEST_F(SyncStorageTest, CatalogNeverFails) {
    platform.store->setString(prefkeys::localFirmCatalog, QStringLiteral("not json"));
    EXPECT_TRUE(runTask(storage.loadLocalFirmCatalog()).isEmpty());
    platform.store->setString(prefkeys::localFirmCatalog, QStringLiteral("[1]"));
    EXPECT_TRUE(runTask(storage.loadLocalFirmCatalog()).isEmpty());
    // Values that are not texts are taken in their JSON form, so 5 gives "5" and null gives the
    // word "null". A null in a firm differs: there it becomes an empty text.
    platform.store->setString(prefkeys::localFirmCatalog, QStringLiteral(R"({"001": 5, "002": null})"));
    const LocalFirmCatalog c = runTask(storage.loadLocalFirmCatalog());
    EXPECT_EQ(c.value(QStringLiteral("001")), QStringLiteral("5"));
    EXPECT_EQ(c.value(QStringLiteral("002")), QStringLiteral("null"));

    runTask(storage.saveLocalFirmCatalog(LocalFirmCatalog{{QStringLiteral("003"), QStringLiteral("Đak")}}));
    EXPECT_EQ(runTask(storage.loadLocalFirmCatalog()).value(QStringLiteral("003")), QStringLiteral("Đak"));
}

TEST_F(SyncStorageTest, CatalogKeepsTheOrderItWasStoredIn) {
    // The keys are deliberately out of order: a container sorted by key would give 001, 003, 005
    // and fail both checks below.
    const QString stored = QStringLiteral(R"({"005":"Peta","001":"Prva","003":"Treca"})");
    platform.store->setString(prefkeys::localFirmCatalog, stored);
    const LocalFirmCatalog c = runTask(storage.loadLocalFirmCatalog());
    QStringList keys;
    for (const auto& entry : c) {
        keys << entry.key;
    }
    EXPECT_EQ(keys, (QStringList{"005", "001", "003"}));
    runTask(storage.saveLocalFirmCatalog(c));
    // Compared as raw text, so a load followed by a save must keep the order and also the compact
    // form without spaces.
    EXPECT_EQ(platform.store->getString(prefkeys::localFirmCatalog), stored);
}

} // namespace
