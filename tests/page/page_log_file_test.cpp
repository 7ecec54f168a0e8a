// The activity log on disk: one file a day, kept for two weeks, across a
// restart, and never with a secret in it.
#include "page/activity_log_file.h"
#include "page/log_lines.h"
#include "page/page_test_access.h"
#include "page/secret_mask.h"
#include "page/server_fixture.h"
#include "support/paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace qortest;

namespace {

class LogFileTest : public ServerPageFixture {
protected:
    QTemporaryDir logs;

    // A page whose log also goes to the folder, as in the product.
    qor::SyncHomePage& loadLoggedPage() {
        log = std::make_shared<qor::ActivityLogFile>(logs.path(), platform.clock->now().date());
        activityLog = log;
        return loadPage();
    }
    QByteArray written() {
        log->waitUntilWritten();
        return qortest::fileBytes(
            logs.filePath(qor::ActivityLogFile::fileName(platform.clock->now().date())));
    }

    std::shared_ptr<qor::ActivityLogFile> log;
};

TEST_F(LogFileTest, EntriesSurviveARestartInTheFileOfTheirDay) {
    storeSettings({});
    loadLoggedPage();
    routines(page)._appendLog(QStringLiteral("Detalji:\nred 1\nred 2"));
    const QString firstRun = state(page)._logText.text();
    closePage();
    activityLog.reset();
    log.reset();

    platform.clock->advance(60);
    loadLoggedPage();
    const QByteArray file = written();
    EXPECT_EQ(QString::fromUtf8(file), firstRun + state(page)._logText.text());
    EXPECT_TRUE(file.startsWith("14.03.2026. 09:26:53  "));
    EXPECT_TRUE(file.contains("14.03.2026. 09:27:53  Aplikacija pokrenuta. RUV="));
    // "Obriši log" empties the screen only.
    page->_clearLog();
    EXPECT_EQ(written(), file);
}

TEST_F(LogFileTest, MidnightStartsTheFileOfTheNextDay) {
    platform.clock->set(QDateTime(QDate(2026, 3, 14), QTime(23, 59, 59)));
    storeSettings({});
    loadLoggedPage();
    routines(page)._appendLog(QStringLiteral("pre ponoći"));
    platform.clock->advance(2);
    routines(page)._appendLog(QStringLiteral("posle ponoći"));
    log->waitUntilWritten();
    const QByteArray before = qortest::fileBytes(logs.filePath(QStringLiteral("qor_sync_2026-03-14.log")));
    const QByteArray after = qortest::fileBytes(logs.filePath(QStringLiteral("qor_sync_2026-03-15.log")));
    EXPECT_TRUE(before.endsWith("14.03.2026. 23:59:59  pre ponoći\n"));
    EXPECT_EQ(after, "15.03.2026. 00:00:01  posle ponoći\n");
}

TEST(LogFileRetention, RemovesOnlyLogFilesOfTwoWeeksAndMore) {
    QTemporaryDir dir;
    const QDate today(2026, 3, 14);
    const QStringList names{
        "qor_sync_2026-03-14.log", "qor_sync_2026-03-13.log",
        "qor_sync_2026-03-01.log", "qor_sync_2026-02-28.log",
        "qor_sync_2025-12-01.log", "qor_sync_2026-02-30.log",
        "qor_sync_old.log",        "notes.txt",
    };
    for (const QString& name : names) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x\n");
    }
    {
        qor::ActivityLogFile log(dir.path(), today);
        log.waitUntilWritten();
    }
    QStringList left = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(left, (QStringList{"notes.txt", "qor_sync_2026-02-30.log", "qor_sync_2026-03-01.log",
                                 "qor_sync_2026-03-13.log", "qor_sync_2026-03-14.log", "qor_sync_old.log"}));
    EXPECT_EQ(qor::ActivityLogFile::keptFiles(dir.path(), today),
              (QStringList{dir.filePath("qor_sync_2026-03-01.log"), dir.filePath("qor_sync_2026-03-13.log"),
                           dir.filePath("qor_sync_2026-03-14.log")}));
}

TEST(LogFileRetention, AFolderThatCannotBeMadeIsSkippedQuietly) {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("logs"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qor::ActivityLogFile log(dir.filePath("logs"), QDate(2026, 3, 14));
    log.append(QDate(2026, 3, 14), QStringLiteral("red\n"));
    log.waitUntilWritten();
    EXPECT_EQ(qortest::fileBytes(dir.filePath("logs")), QByteArray());
}

// At the program's exit the writer thread ends (a thread left running can
// keep a Windows process from ending); a page cut off mid-routine may log
// after that, and its entries still reach the file, at once.
TEST(LogFileStop, WritesWhatWasQueuedThenLaterEntriesAtOnce) {
    QTemporaryDir dir;
    const QDate today(2026, 3, 14);
    qor::ActivityLogFile log(dir.path(), today);
    log.append(today, QStringLiteral("pre kraja\n"));
    log.stop();
    const QString file = dir.filePath(qor::ActivityLogFile::fileName(today));
    EXPECT_EQ(qortest::fileBytes(file), "pre kraja\n");
    log.append(today, QStringLiteral("posle kraja\n"));
    EXPECT_EQ(qortest::fileBytes(file), "pre kraja\nposle kraja\n");
    log.stop();
    log.waitUntilWritten();
}

// The secrets of a real sign-in with the reference service (the seeded
// token, the renewed ones and the device key) never reach the screen's log
// or the file, even when a server puts them into its answer.
TEST_F(LogFileTest, SecretsOfARealSignInNeverReachTheScreenOrTheFile) {
    storeSignedIn();
    loadLoggedPage();
    const QString first = state(page)._loginData.token;
    ASSERT_NE(first, kSeededToken);
    ASSERT_EQ(first.size(), 64);

    const auto echo = [&](const QString& path, const QString& text) {
        server->addFault(
            {{"path", qor::ss(path)}, {"status", 500}, {"body", {{"ok", false}, {"detail", qor::ss(text)}}}});
    };
    echo("/sync/firms", QStringLiteral("Odbijeno: Authorization: Bearer ") + first +
                            QStringLiteral(", ranije ") + kSeededToken + QStringLiteral(", ključ ") +
                            kDeviceKey);
    runTask(page->_refreshFirmsFromWeb());

    state(page)._lastTokenRenewal.reset();
    ASSERT_TRUE(runTask(routines(page)._renewToken()));
    const QString second = state(page)._loginData.token;
    ASSERT_NE(second, first);
    echo("/sync/firms", QStringLiteral("token=") + second + QStringLiteral(" stari ") + first);
    runTask(page->_refreshFirmsFromWeb());

    const QByteArray file = written();
    const QString screen = state(page)._logText.text();
    for (const QString& secret : {first, second, kSeededToken, kDeviceKey}) {
        EXPECT_FALSE(file.contains(secret.toUtf8())) << secret.toStdString();
        EXPECT_FALSE(screen.contains(secret)) << secret.toStdString();
    }
    EXPECT_TRUE(file.contains("Odbijeno: Authorization: Bearer ***, ranije ***, ključ ***"))
        << file.toStdString();
    EXPECT_TRUE(file.contains("token=*** stari ***")) << file.toStdString();
    // The screen shows what the file holds.
    EXPECT_EQ(QString::fromUtf8(file), screen);
}

// Months of cycles: the screen keeps the newest entries only, the day's file
// every one of them, and "Obriši log" still empties the screen.
TEST_F(LogFileTest, ScreenKeepsTheNewestEntriesAndTheFileKeepsAll) {
    storeSettings({});
    loadLoggedPage();
    const QString startUp = state(page)._logText.text();
    const qsizetype startUpEntries = state(page)._logText.size();
    constexpr qsizetype kAppended = qor::LogLines::kKeep + qor::LogLines::kTrimBlock + 500;
    for (qsizetype i = 0; i < kAppended; ++i) {
        // Some entries span lines, as a server's detail may.
        routines(page)._appendLog(i % 7 == 0
                                      ? QStringLiteral("blok %1\n  detalj").arg(i, 6, 10, QLatin1Char('0'))
                                      : QStringLiteral("linija %1").arg(i, 6, 10, QLatin1Char('0')));
    }
    const qor::LogLines& shown = state(page)._logText;
    const qsizetype total = startUpEntries + kAppended;
    EXPECT_GE(shown.size(), qor::LogLines::kKeep);
    EXPECT_LT(shown.size(), qor::LogLines::kKeep + qor::LogLines::kTrimBlock);
    EXPECT_EQ(shown.endNumber(), total);

    const QString file = QString::fromUtf8(written());
    const QString screen = shown.text();
    EXPECT_TRUE(file.startsWith(startUp));
    EXPECT_TRUE(file.contains(QStringLiteral("  blok 000000\n  detalj\n")));
    EXPECT_FALSE(screen.contains(QStringLiteral("blok 000000")));
    // The screen is the file's last entries, character for character.
    EXPECT_TRUE(file.endsWith(screen));
    EXPECT_TRUE(screen.startsWith(QStringLiteral("14.03.2026. ")));
    EXPECT_TRUE(screen.endsWith(QStringLiteral("  linija %1\n").arg(kAppended - 1, 6, 10, QLatin1Char('0'))));
    const qsizetype firstShown = total - shown.size() - startUpEntries;
    const QString firstMessage =
        firstShown % 7 == 0 ? QStringLiteral("  blok %1\n").arg(firstShown, 6, 10, QLatin1Char('0'))
                            : QStringLiteral("  linija %1\n").arg(firstShown, 6, 10, QLatin1Char('0'));
    EXPECT_EQ(screen.indexOf(firstMessage), QStringLiteral("14.03.2026. 09:26:53").size());

    page->_clearLog();
    EXPECT_TRUE(state(page)._logText.isEmpty());
    routines(page)._appendLog(QStringLiteral("posle brisanja"));
    EXPECT_EQ(state(page)._logText.text(), QStringLiteral("14.03.2026. 09:26:53  posle brisanja\n"));
    EXPECT_EQ(QString::fromUtf8(written()), file + state(page)._logText.text());
}

// What a view following the log relies on: entry numbers and character
// positions across drops and clears.
TEST(LogLines, DropsTheOldestBlockAndCountsWhatWentBefore) {
    qor::LogLines log(3, 2);
    // "𝄞" is two UTF-16 units, as a document counts it too.
    const QStringList entries{"a\n", "bb\n", "𝄞\n", "d\nd\n", "e\n", "f\n"};
    for (qsizetype i = 0; i < 4; ++i) {
        log.append(entries[i]);
    }
    EXPECT_EQ(log.size(), 4);
    EXPECT_EQ(log.firstNumber(), 0);
    log.append(entries[4]);
    // Five held: the oldest two go.
    EXPECT_EQ(log.text(), QStringLiteral("𝄞\nd\nd\ne\n"));
    EXPECT_EQ(log.firstNumber(), 2);
    EXPECT_EQ(log.endNumber(), 5);
    EXPECT_EQ(log.droppedChars(), 5);
    EXPECT_EQ(log.endChars(), 5 + 3 + 4 + 2);
    EXPECT_EQ(log.textFrom(4), QStringLiteral("e\n"));
    EXPECT_EQ(log.textFrom(0), log.text());
    EXPECT_EQ(log.textFrom(9), QString());

    const quint64 clears = log.clears();
    log.clear();
    EXPECT_TRUE(log.isEmpty());
    EXPECT_EQ(log.clears(), clears + 1);
    EXPECT_EQ(log.firstNumber(), 0);
    EXPECT_EQ(log.endChars(), 0);
    log.append(entries[5]);
    EXPECT_EQ(log.text(), QStringLiteral("f\n"));
    EXPECT_EQ(log.endNumber(), 1);
}

// A refusal of the renewal that quotes the request (its device key under
// "user_token") or the answer's new token: on the screen as in the file.
struct RefusedRenewalCase {
    const char* name;
    int status;
    const char* body; // "KEY" stands for the device key
    const char* shown;
};

class RefusedRenewal : public LogFileTest, public ::testing::WithParamInterface<RefusedRenewalCase> {};

TEST_P(RefusedRenewal, ShowsNoSecret) {
    const RefusedRenewalCase& c = GetParam();
    storeSignedIn();
    loadLoggedPage();
    QString body = QString::fromUtf8(c.body);
    body.replace(QStringLiteral("KEY"), kDeviceKey);
    server->addFault({{"path", "/sync/login/renew"}, {"status", c.status}, {"body", qor::ss(body)}});
    state(page)._lastTokenRenewal.reset();
    runTask(routines(page)._renewToken());

    const QString screen = state(page)._logText.text();
    EXPECT_FALSE(screen.contains(kDeviceKey)) << screen.toStdString();
    EXPECT_TRUE(screen.contains(QString::fromUtf8(c.shown))) << screen.toStdString();
    EXPECT_EQ(QString::fromUtf8(written()), screen);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedRenewal,
    ::testing::Values(RefusedRenewalCase{"RequestQuotedAsText", 502,
                                         R"(upstream refused {"pib": "100200300", "user_token": "KEY"})",
                                         R"(upstream refused {"pib": "100200300", "user_token": "***"})"},
                      RefusedRenewalCase{"KeyInTheDetail", 400,
                                         R"({"ok": false, "detail": "Ključ KEY nije važeći."})",
                                         "Ključ *** nije važeći."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretMaskMemory, KeepsTheNewestValuesOfWeeksOfRenewals) {
    qor::SecretMask mask;
    mask.remember(QStringLiteral("device-key-1"));
    for (int i = 0; i < 1000; ++i) {
        mask.remember(QStringLiteral("token-%1").arg(i, 4, 10, QLatin1Char('0')));
        // Every log entry remembers the sign-in again.
        mask.remember(QStringLiteral("device-key-1"));
    }
    EXPECT_EQ(mask.remembered().size(), qor::SecretMask::kMaxRemembered);
    // The device key and the 63 newest tokens.
    EXPECT_EQ(mask.mask(QStringLiteral("device-key-1 token-0999 token-0937")), QStringLiteral("*** *** ***"));
    EXPECT_EQ(mask.mask(QStringLiteral("token-0936")), QStringLiteral("token-0936"));
}

struct MaskCase {
    const char* name;
    const char* text;
    const char* masked;
};

void PrintTo(const MaskCase& row, std::ostream* out) {
    *out << row.name;
}

class SecretMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SecretMaskTest, HidesHeldValuesAndSecretShapes) {
    qor::SecretMask mask;
    mask.remember(QStringLiteral("device-key-1"));
    mask.remember(QStringLiteral("042917"));
    mask.remember(QStringLiteral("ab"));
    EXPECT_EQ(mask.mask(QString::fromUtf8(GetParam().text)), QString::fromUtf8(GetParam().masked));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SecretMaskTest,
    ::testing::Values(
        MaskCase{"HeldValueAnywhere", "ključ xdevice-key-1y", "ključ x***y"},
        MaskCase{"ShortHeldValueOnlyAsAWord", "kod 042917, stamp 20260304291700 i 1042917",
                 "kod ***, stamp 20260304291700 i 1042917"},
        MaskCase{"TooShortToHide", "ab abc", "ab abc"},
        MaskCase{"Bearer", "Authorization: Bearer abc.def-1", "Authorization: Bearer ***"},
        MaskCase{"KeyedValues", "token=abc \"user_token\": \"xyz\" password: tajna apiKey=k1",
                 "token=*** \"user_token\": \"***\" password: *** apiKey=***"},
        MaskCase{"SerbianWordsStay", "Nema važećeg tokena. Token je automatski obnovljen.",
                 "Nema važećeg tokena. Token je automatski obnovljen."},
        MaskCase{"LoginCodeInJson", "{\"code\": \"123456\", \"pib\": \"100200300\"}",
                 "{\"code\": \"***\", \"pib\": \"100200300\"}"},
        MaskCase{"LongHex", "id 0123456789abcdef0123456789ABCDEF kraj", "id *** kraj"},
        MaskCase{"ShortHexAndStampsStay", "0123456789abcdef 20260314092653",
                 "0123456789abcdef 20260314092653"},
        MaskCase{"RandomBase64", "k=Zm9vYmFyQmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWpr", "k=***"},
        MaskCase{"FileNamesStay", "C:\\RUV\\QOR_SYNC\\QORSYNC_001_2026_ARTIKLI_DOKUMENTI_IMPORT_STAVKE.DBF",
                 "C:\\RUV\\QOR_SYNC\\QORSYNC_001_2026_ARTIKLI_DOKUMENTI_IMPORT_STAVKE.DBF"},
        MaskCase{"Jwt", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "jwt ***"},
        // A long RUV folder looks random to the shapes; a path part is never a secret.
        MaskCase{"LongFolderOfAWindowsPath",
                 "RUV=C:\\Knjigovodstvo2024FirmaBeogradCentarIDrugiDeloviImena\\RUV\\",
                 "RUV=C:\\Knjigovodstvo2024FirmaBeogradCentarIDrugiDeloviImena\\RUV\\"},
        MaskCase{"LongFolderAfterABlankInAPath",
                 "Cannot start C:\\Moj Folder\\Knjigovodstvo2024FirmaBeogradCentarIDrugiDelovi"
                 "\\QOR_SYNC.EXE: greška",
                 "Cannot start C:\\Moj Folder\\Knjigovodstvo2024FirmaBeogradCentarIDrugiDelovi"
                 "\\QOR_SYNC.EXE: greška"},
        MaskCase{"HexFileNameInAPath", "EFISK\\0123456789abcdef0123456789ABCDEF.pdf",
                 "EFISK\\0123456789abcdef0123456789ABCDEF.pdf"},
        MaskCase{"LongPartOfASlashPath",
                 "RUV=/home/op/Knjigovodstvo2024FirmaBeogradCentarIDrugiDeloviImena/ruv/",
                 "RUV=/home/op/Knjigovodstvo2024FirmaBeogradCentarIDrugiDeloviImena/ruv/"},
        MaskCase{"TokenInAWebAddressStaysHidden",
                 "GET https://host/x/Zm9vYmFyQmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWpr/y",
                 "GET https://host/x/***/y"},
        MaskCase{"Base64WithASlashStaysHidden",
                 "k Zm9vYmFyQmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWpr/Zm9vYmFyQmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdo",
                 "k ***/***"},
        MaskCase{"HeldValueInAPathStaysHidden", "C:\\device-key-1\\x", "C:\\***\\x"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
