// The support bundle after a real sign-in with the reference service: what
// it holds, and that no secret of the session is anywhere in its bytes.
#include "core/sync_storage.h"
#include "page/activity_log_file.h"
#include "page/page_test_access.h"
#include "page/server_fixture.h"
#include "page/support_bundle.h"
#include "platform/errors.h"
#include "support/paths.h"
#include "support/zip_reader.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace qortest;

namespace {

// The ASSERT returns only from this helper: a file that can't be opened marks the test failed, yet
// the calling test runs on. Opening for writing empties an existing file, and the folder must
// already be there, since QFile creates none.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The two paths are only names inside a temporary folder that goes away with the test. Nothing
// exists at either until a test writes it, which is how the later tests get a run without logs and
// settings.
class SupportBundleTest : public ServerPageFixture {
protected:
    QTemporaryDir work;
    QString logFolder() const { return work.filePath(QStringLiteral("logs")); }
    QString prefsFile() const { return work.filePath(QStringLiteral("prefs.json")); }

    // The preferences file the product would hold after this session.
    void writePreferences() {
        // One store serves both the SyncStorage calls and the direct write of the device id at the
        // end, so everything lands in the same file. The login is saved with its real token, which
        // gives the bundle something to mask.
        auto store = std::make_shared<qor::JsonFilePreferencesStore>(prefsFile());
        const qor::SyncStorage storage(store);
        runTask(storage.saveSettings(state(page)._settings));
        runTask(storage.saveLogin(state(page)._loginData));
        QList<qor::SyncFirm> firms;
        for (const auto& firm : state(page)._firms) {
            firms << *firm;
        }
        runTask(storage.saveFirms(firms));
        store->setString(qor::prefkeys::persistentDeviceId, kDeviceId);
    }
};

TEST_F(SupportBundleTest, HoldsLogsSettingsProgramAndIniFilesButNoSecret) {
    // The log has to be set before the page loads, or the start line looked for in today's file
    // would be missing.
    activityLog = std::make_shared<qor::ActivityLogFile>(logFolder(), platform.clock->now().date());
    storeSignedIn();
    loadPage();
    const QString token = state(page)._loginData.token;
    ASSERT_EQ(token.size(), 64);
    // A server that echoes what it was sent puts the secrets into the log.
    server->addFault(
        {{"path", "/sync/firms"},
         {"status", 500},
         {"body",
          {{"ok", false},
           {"detail", qor::ss(QStringLiteral("Bearer ") + token + QStringLiteral(" / ") + kDeviceKey)}}}});
    runTask(page->_refreshFirmsFromWeb());
    // The bundle reads the log from disk, so the error line must have arrived there first.
    activityLog->waitUntilWritten();
    // With the clock at 14.03.2026, this log is 5 days old and goes in; the one from 20.02. is 22
    // days old and stays out, as does the text file that is no log.
    writeFile(logFolder() + QStringLiteral("/qor_sync_2026-03-09.log"), "09.03.2026. 08:00:00  stari dan\n");
    writeFile(logFolder() + QStringLiteral("/qor_sync_2026-02-20.log"), "20.02.2026. 08:00:00  davno\n");
    writeFile(logFolder() + QStringLiteral("/beleske.txt"), "nije log\n");

    const QString qorSyncIni = QStringLiteral("[SYNC]\r\nDEL_DBF=0\r\n; Čačak, Đurđevo\r\n");
    ruv.writeAnsi("SYS\\QOR_SYNC.INI", qorSyncIni);
    ruv.writeAnsi("SYS\\BASE_SQL.INI", QStringLiteral("[TABLE]\r\nTABLE=ARTIKLI\r\n"));
    ruv.writeAnsi("SYS\\FIRME.INI", QStringLiteral("[001]\r\nNAZIV=Devet\r\n"));
    // This secret is neither the session's token nor the device key, so masking just those two
    // values would let it through.
    ruv.writeAnsi("RUV.INI", QStringLiteral("[RUV]\r\nAPI_KEY=tajna-vrednost-99\r\n"));
    ruv.writeAnsi("SYS\\FIRME.DBF", QStringLiteral("nije ini"));
    // Must come before the bundle is written: the sources passed to it name no RUV folder, only
    // this preferences file.
    writePreferences();

    const QString zip = work.filePath(QStringLiteral("podrska.zip"));
    qor::writeSupportBundle(
        zip, {.logFolder = logFolder(), .preferencesFile = prefsFile(), .now = platform.clock->now()});
    EXPECT_FALSE(QFile::exists(zip + QStringLiteral(".part")));
    const QMap<QString, QByteArray> entries = readZip(zip);
    // QMap gives its keys sorted, so the list is in that order, not the archive's. Being an exact
    // match, it also proves that FIRME.DBF, the old log and the text file were left out.
    EXPECT_EQ(entries.keys(), (QStringList{"logs/qor_sync_2026-03-09.log", "logs/qor_sync_2026-03-14.log",
                                           "program.txt", "ruv/RUV.INI", "ruv/SYS/BASE_SQL.INI",
                                           "ruv/SYS/FIRME.INI", "ruv/SYS/QOR_SYNC.INI", "settings.json"}));

    const QJsonObject settings = QJsonDocument::fromJson(entries.value("settings.json")).object();
    EXPECT_EQ(settings.value("loginToken").toString(), "***");
    EXPECT_EQ(settings.value("loginApiQor").toString(), "***");
    EXPECT_EQ(settings.value("loginPib").toString(), kPib);
    EXPECT_EQ(settings.value("serverUrl").toString(), server->url());
    EXPECT_EQ(settings.value("qorSyncPersistentDeviceId").toString(), kDeviceId);

    const QString program = QString::fromUtf8(entries.value("program.txt"));
    EXPECT_TRUE(
        program.startsWith("Program: QOR Sync Manager\nVerzija: " QOR_TEST_VERSION "\nOperativni sistem: "))
        << program.toStdString();
    EXPECT_TRUE(program.contains("Napravljeno: 14.03.2026. 09:26:53\n"));

    // The INI files keep their code page byte for byte; a secret in them is masked.
    EXPECT_EQ(entries.value("ruv/SYS/QOR_SYNC.INI"), ruv.readBytes("SYS\\QOR_SYNC.INI"));
    EXPECT_EQ(entries.value("ruv/RUV.INI"), "[RUV]\r\nAPI_KEY=***\r\n");

    const QString today = QString::fromUtf8(entries.value("logs/qor_sync_2026-03-14.log"));
    EXPECT_TRUE(today.contains("Aplikacija pokrenuta. RUV="));
    EXPECT_TRUE(today.contains("Greška kod osvežavanja firmi: Bearer *** / ***")) << today.toStdString();
    EXPECT_EQ(entries.value("logs/qor_sync_2026-03-09.log"), "09.03.2026. 08:00:00  stari dan\n");

    // Both forms are searched: compression can hide a secret from a search of the raw archive,
    // while the unpacked entries don't show what stands outside their contents.
    QByteArrayList haystacks{qortest::fileBytes(zip)};
    for (const QByteArray& bytes : entries) {
        haystacks << bytes;
    }
    for (const QString& secret : {token, kSeededToken, kDeviceKey, QStringLiteral("tajna-vrednost-99")}) {
        for (const QByteArray& bytes : std::as_const(haystacks)) {
            EXPECT_FALSE(bytes.contains(secret.toUtf8())) << secret.toStdString();
        }
    }
}

TEST_F(SupportBundleTest, WithoutSettingsOrLogsItStillTellsTheProgramAndReplacesAnOldArchive) {
    const QString zip = work.filePath(QStringLiteral("podrska.zip"));
    writeFile(zip, "stara arhiva");
    qor::writeSupportBundle(
        zip, {.logFolder = logFolder(), .preferencesFile = prefsFile(), .now = platform.clock->now()});
    const QMap<QString, QByteArray> entries = readZip(zip);
    ASSERT_EQ(entries.keys(), QStringList{"program.txt"});
    EXPECT_TRUE(entries.value("program.txt").contains("(ne postoji ili nije čitljiv)"));
}

TEST_F(SupportBundleTest, AnArchiveThatCannotBeWrittenLeavesNoFileBehind) {
    const QString zip = work.filePath(QStringLiteral("nema/foldera/podrska.zip"));
    // Built outside EXPECT_THROW because the preprocessor would take the commas between the braces
    // as separators of macro arguments.
    const qor::SupportBundleSources sources{
        .logFolder = logFolder(), .preferencesFile = prefsFile(), .now = platform.clock->now()};
    EXPECT_THROW(qor::writeSupportBundle(zip, sources), qor::PlatformError);
    EXPECT_FALSE(QFile::exists(zip));
    EXPECT_FALSE(QFile::exists(zip + QStringLiteral(".part")));
}

} // namespace
