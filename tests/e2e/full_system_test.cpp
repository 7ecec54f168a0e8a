// The whole system as a workstation runs it: the installed program (qor_sync
// with data/app.so) against the reference web service and the stand-in for
// QOR_SYNC.EXE in the demo workspace. The workstation signs in with the code
// from the server's outbox, one automatic cycle runs over two firms, and the
// outcome is read from the disk and from the server; then a restart shows
// what the program kept.
#include "station.h"

#include "dbf/dbf_reader.h"
#include "platform/secret_protection.h"
#include "support/paths.h"
#include "support/tls_front.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

using namespace qore2e;

namespace {

// signIn() sends both to the reference server and stores them as the login in the settings. kPib
// also picks the right line of the outbox, so it must consist of digits.
const QString kPib = QStringLiteral("100200300");
const QString kEmail = QStringLiteral("operater00@demo.invalid");

// An empty variable counts as a missing one. The exception is caught in SetUpTestSuite and becomes
// the failure message of the tests.
QString envPath(const char* name) {
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty()) {
        throw std::runtime_error(std::string(name) + " is not set (CTest sets it)");
    }
    return value;
}

#ifdef Q_OS_WIN
// Copies a folder tree; file times stay as they were (the drafts are dated
// back on purpose).
void copyTree(const QString& from, const QString& to) {
    // Folders are listed too, so empty ones reach the copy. Hidden entries are not, since the
    // filter does not ask for them.
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QDir().mkpath(to);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        if (it.fileInfo().isDir()) {
            // QFile::copy does not overwrite, so the target tree must not hold these files yet.
            // The parent folder is made first because copy does not create it.
            QDir().mkpath(target);
        } else if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source, target)) {
            throw std::runtime_error("cannot copy " + source.toStdString());
        }
    }
}
#endif

// A secret as the program stored it: sealed with the user's key on Windows.
QString storedSecret(const Json& prefs, const char* key) {
    // A missing key or a value that is not a string is treated as an empty secret, so a test sees
    // a failed comparison and not an exception.
    const Json value = prefs.value(key, Json(""));
    return qor::unprotectSecret(QString::fromStdString(value.is_string() ? value.get<std::string>() : ""));
}

std::string str(const QString& text) {
    return text.toStdString();
}

// A JSON value as a text to compare: a string as it is, anything else in
// JSON form.
std::string text(const Json& value) {
    // Unlike get<std::string>() this does not throw on another type. The number 7001 and the
    // string "7001" give the same text, so a comparison through it does not tell them apart.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The workstation shared by the tests: laid out, signed in and through its
// first automatic cycle before the first test runs.
struct Station {
    // Declared first and therefore destroyed last: the folder is removed only after the server
    // member is gone.
    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/qor-e2e-XXXXXX")};
    // Taken once, so the workspace, the settings and the paths in the tests agree even if the year
    // changes during the run.
    QString year = QString::number(QDate::currentDate().year());
    QString program;
    QString ruv; // as the settings hold it, ending with "/"
    ReferenceServer server;
    QString deviceId;
    // The user_token of the sign-in answer, stored in the settings as loginApiQor; the short-named
    // token of the same answer becomes loginToken.
    QString deviceKey;
    // The settings as signIn() wrote them, before the program ever ran; the restart test compares
    // against them.
    Json prefsWritten;
    // The log entries up to the end of the first cycle, copied before the program was told to
    // stop.
    QStringList firstRun;
    Json prefsAfterFirstRun;

    QString path(const QString& relative) const { return root.path() + QLatin1Char('/') + relative; }
    QString prefsPath() const { return path(QStringLiteral("preferences.json")); }
    // Adds no separator: ruv already ends with one.
    QString inRuv(const QString& relative) const { return ruv + relative; }
    // A firm's table for the current year: firm 001 and ARTIKLI give DATA/001/<year>/ARTIKLI.DBF
    // under the RUV folder. The firm is the local number, not the server's 7001.
    QString table(const QString& firm, const QString& name) const {
        return inRuv(QStringLiteral("DATA/%1/%2/%3.DBF").arg(firm, year, name));
    }
    std::vector<Json> rows(const QString& dbf) const {
        return qor::DbfReader::decode(qortest::fileBytes(dbf)).rows;
    }

    // The installed layout: by `cmake --install` of this build, or, under
    // Wine, the Windows program laid out beforehand (QOR_E2E_INSTALLED).
    void install() {
#ifdef Q_OS_WIN
        const QString prefix = envPath("QOR_E2E_INSTALLED");
        program = prefix + QStringLiteral("/qor_sync.exe");
        const QString library = prefix + QStringLiteral("/data/app.dll");
#else
        const QString prefix = path(QStringLiteral("program"));
        // Installs into a prefix inside the temporary folder, so the tests use the layout a user
        // gets and leave the machine's own installation alone.
        runToEnd(envPath("QOR_CMAKE_COMMAND"),
                 {QStringLiteral("--install"), envPath("QOR_BUILD_DIR"), QStringLiteral("--prefix"), prefix},
                 stepLimit());
        program = prefix + QStringLiteral("/qor_sync");
        const QString library = prefix + QStringLiteral("/data/app.so");
#endif
        // Checked here so that an incomplete installation is reported by the name of the missing
        // file and not as a program that never finishes its cycle.
        for (const QString& file : {program, library, prefix + QStringLiteral("/data/assets/ruv_logo.png"),
                                    prefix + QStringLiteral("/data/assets/tray_icon.ico")}) {
            if (!QFileInfo(file).isFile()) {
                throw std::runtime_error("the installed layout lacks " + str(file));
            }
        }
    }

    void layOut() {
#ifdef Q_OS_WIN
        // No shell under Wine: the workspace was laid out beforehand, with the
        // Windows stand-in as QOR_SYNC.EXE (QOR_E2E_WORKSTATION).
        copyTree(envPath("QOR_E2E_WORKSTATION"), path(QStringLiteral("workstation")));
        ruv = path(QStringLiteral("workstation/RUVSQL/"));
#else
        // The script builds the workspace for the given year and prints the path of the RUV
        // folder; that output is the only source of ruv on this branch.
        const QByteArray printed =
            runToEnd(QStringLiteral("bash"),
                     {qortest::sourceDir() + QStringLiteral("/tools/demo/workspace"), QStringLiteral("--bin"),
                      qortest::binDir(), QStringLiteral("--year"), year, path(QStringLiteral("workstation"))},
                     stepLimit());
        ruv = QString::fromUtf8(printed).trimmed();
#endif
        // These three folders are the ones environment() points the program to, so they must exist
        // before it starts.
        QDir(root.path()).mkpath(QStringLiteral("home"));
        QDir(root.path()).mkpath(QStringLiteral("tmp"));
        QDir(root.path()).mkpath(QStringLiteral("runtime"));
        // The XDG rules ask for a runtime folder that only its owner can enter; Qt checks the mode
        // and complains about a wider one.
        QFile::setPermissions(path(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // The sign-in as the login dialog does it, with the device values the
    // program sends itself; the code is read from the outbox.
    void signIn() {
        // The older form of the id is built from the host and user names, with USERNAME asked
        // before USER. A run of other characters becomes one underscore: host "PC 1" and user
        // "ana" give QOR-SYNC-PC_1-ana.
        const QString host = QSysInfo::machineHostName();
        QString user = qEnvironmentVariable("USERNAME");
        if (user.isEmpty()) {
            user = qEnvironmentVariable("USER");
        }
        QString legacyId = QStringLiteral("QOR-SYNC-") + host + QLatin1Char('-') + user;
        legacyId.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]+")), QStringLiteral("_"));
        // 16 random bytes become 32 upper-case hex digits, so each run signs in as a new device.
        QByteArray random(16, Qt::Uninitialized);
        for (char& byte : random) {
            byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
        }
        deviceId = QStringLiteral("QOR-SYNC-") + QString::fromLatin1(random.toHex().toUpper());
        // Merged into both requests below, so the code is confirmed by the same device that asked
        // for it. The platform says windows on Linux too.
        Json device{{"device_id", str(deviceId)},
                    {"legacy_device_id", str(legacyId)},
                    {"device_name", str(host)},
                    {"device_platform", "windows"}};

        Json request{{"pib", str(kPib)}, {"email", str(kEmail)}, {"server_name", "QOR Sync Manager"}};
        request.update(device);
        request["app_id"] = "sync";
        const Json requested = server.call("POST", "/sync/login/request", request);
        // An answer without "ok" counts as a refusal.
        if (requested.value("ok", false) != true) {
            throw std::runtime_error("code request refused: " + requested.dump());
        }
        static const QRegularExpression code(QStringLiteral("pib=(\\d+) code=(\\d{6})"));
        QString sent;
        for (const QString& line :
             QString::fromUtf8(qortest::fileBytes(server.outboxPath())).split(QLatin1Char('\n'))) {
            const auto match = code.match(line);
            if (match.hasMatch() && match.captured(1) == kPib) {
                // A later match replaces an earlier one, so the last code written for kPib is
                // used.
                sent = match.captured(2);
            }
        }
        if (sent.isEmpty()) {
            throw std::runtime_error("no login code in the outbox");
        }
        Json confirm{{"pib", str(kPib)}, {"email", str(kEmail)}, {"code", str(sent)}};
        confirm.update(device);
        confirm["app_id"] = "sync";
        const Json login = server.call("POST", "/sync/login/confirm", confirm);
        if (login.value("ok", false) != true) {
            throw std::runtime_error("sign-in refused: " + login.dump());
        }
        // The answer carries two credentials. This one goes into the settings as loginApiQor; the
        // token below authorizes the pairing call and is stored as loginToken.
        deviceKey = QString::fromStdString(login["user_token"].get<std::string>());
        const std::string token = login["token"].get<std::string>();

        // Firm 7001 comes paired with local firm 001; 7002 is paired here.
        const Json paired = server.call("PATCH", "/sync/firms/7002/ruvfirm", Json{{"ruvfirm_id", "002"}},
                                        QString::fromStdString(token));
        // The null default makes an answer without the field fail as well.
        if (paired.value("ruvfirm_id", Json()) != "002") {
            throw std::runtime_error("pairing refused: " + paired.dump());
        }

        // Firm 7001 with eOtp, eRač and Fisk, firm 7002 with Fisk, both active.
        const auto firm = [](const char* local, const char* id, const char* name, const char* apl,
                             bool eDocs) {
            // eDocs turns on the four e-document switches together, while syncFiscal is on for
            // both firms. lastSync starts empty, and firstCycleSaved() waits for it to be filled.
            return Json{{"active", true},      {"localFirm", local},  {"firmId", id},
                        {"name", name},        {"pib", ""},           {"apl", apl},
                        {"hasEotpApi", eDocs}, {"hasEracApi", eDocs}, {"syncEotp", eDocs},
                        {"syncErac", eDocs},   {"syncFiscal", true},  {"status", ""},
                        {"lastSync", ""}};
        };
        const Json firms = Json::array({firm("001", "7001", "Demo Trgovina d.o.o.", "ORF", true),
                                        firm("002", "7002", "Demo Usluge d.o.o.", "F", false)});
        // autoStartSeconds makes the program begin without a click, and the expected log quotes
        // both the 1 and the 0 of checkIntervalSeconds. The firm list is stored as JSON text
        // inside a JSON string, hence dump(); storedFirms() parses it back.
        prefsWritten = Json{{"serverUrl", str(server.url())},
                            {"ruvPath", str(ruv)},
                            {"year", str(year)},
                            {"autoStartSeconds", 1},
                            {"checkIntervalSeconds", 0},
                            {"draftFolderCheckSeconds", 0},
                            {"downloadServerDocuments", true},
                            {"loginPib", str(kPib)},
                            {"loginUserName", str(kEmail)},
                            {"loginApiQor", str(deviceKey)},
                            {"loginToken", token},
                            {"loginUserId", login["user_id"]},
                            {"loginOperId", "00"},
                            {"loginApl", login["apl"]},
                            {"registeredDeviceName", str(host)},
                            {"qorSyncPersistentDeviceId", str(deviceId)},
                            {"syncFirms", firms.dump()}};
        // Needs the server's address, ruv and the answer of the sign-in, and must happen before
        // the first start, which reads this file.
        writeJsonFile(prefsPath(), prefsWritten);
    }

    // The system's environment with the user's places redirected into the temporary folder, so a
    // run neither reads nor changes the real settings of whoever starts the tests. TMPDIR serves
    // Unix, TEMP and TMP serve Windows and therefore get native separators. The offscreen platform
    // lets Qt run without a display.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("home/.config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("TEMP"), QDir::toNativeSeparators(path(QStringLiteral("tmp"))));
        env.insert(QStringLiteral("TMP"), QDir::toNativeSeparators(path(QStringLiteral("tmp"))));
        env.insert(QStringLiteral("QOR_SYNC_PREFS"), prefsPath());
        env.insert(QStringLiteral("QOR_SYNC_LOGS"), path(QStringLiteral("logs")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QOR_SYNC_ECHO_LOG"), QStringLiteral("1"));
        return env;
    }

    // Each run writes a log file of its own, named after the run. The caller owns the run and
    // stops it.
    std::unique_ptr<ProgramRun> start(const QString& name) const {
        return std::make_unique<ProgramRun>(program, environment(), path(name + QStringLiteral(".log")));
    }

    // This is polled while the program runs, so settings without a usable firm list give an empty
    // array. Text that does not parse gives a discarded value, since exceptions are switched off;
    // it is not an array, and firstCycleSaved() then answers false.
    Json storedFirms() const {
        const Json prefs = readJsonFile(prefsPath());
        if (!prefs.is_object() || !prefs.contains("syncFirms") || !prefs["syncFirms"].is_string()) {
            return Json::array();
        }
        return Json::parse(prefs["syncFirms"].get<std::string>(), nullptr, false);
    }

    // The firm list is saved at the end of a cycle; every firm of this
    // workstation then carries the time of its last stage.
    bool firstCycleSaved() const {
        // signIn() wrote two firms with an empty lastSync, so the settings from before the start
        // cannot pass for a finished cycle.
        const Json firms = storedFirms();
        if (!firms.is_array() || firms.size() != 2) {
            return false;
        }
        for (const Json& firm : firms) {
            if (firm.value("lastSync", std::string()).empty()) {
                return false;
            }
        }
        return true;
    }

    // Starts the program, waits for the cycle to be saved and keeps its log and settings for the
    // tests. Throws with the whole log if the cycle did not end, since the tests would then fail
    // without showing the cause.
    void runFirstCycle() {
        auto run = start(QStringLiteral("first-run"));
        const bool saved = run->waitUntil(
            [&] {
                if (firstCycleSaved()) {
                    return true;
                }
                // These two messages say that the program is not signed in. No cycle can follow,
                // so the wait ends at once and not at the step limit.
                const QString log = run->log().join(QLatin1Char('\n'));
                return log.contains(QStringLiteral("Nema važećeg tokena")) ||
                       log.contains(QStringLiteral("uređaj nije prijavljen"));
            },
            stepLimit());
        // Asked before stop(), after which the answer would no longer tell a hang from an early
        // exit. The log is copied here too, so entries written while closing stay out of the
        // comparisons.
        const bool stillRunning = run->running();
        firstRun = run->log();
        run->stop();
        // Read after the program has stopped, when it no longer saves.
        prefsAfterFirstRun = readJsonFile(prefsPath());
        // saved is also true when the wait ended on one of the log messages, so the settings are
        // checked again.
        if (!saved || !firstCycleSaved()) {
            throw std::runtime_error(std::string("the first cycle did not end (the program ") +
                                     (stillRunning ? "still ran" : "had ended") + "); log:\n" +
                                     str(firstRun.join(QLatin1Char('\n'))));
        }
    }
};

Station* station = nullptr;
// An exception in SetUpTestSuite is kept here as text, and SetUp then fails each test with the
// real cause.
std::string setUpError;

class FullSystem : public ::testing::Test {
protected:
    // The order matters. install() sets program and layOut() sets ruv; signIn() needs ruv and a
    // running server and writes the settings; runFirstCycle() needs the program and those
    // settings. The tests afterwards mostly read what this left behind.
    static void SetUpTestSuite() {
        station = new Station;
        try {
            if (!station->root.isValid()) {
                throw std::runtime_error("no temporary folder");
            }
            station->install();
            station->layOut();
            station->server.start(qortest::binDir(), station->path(QStringLiteral("server")),
                                  qortest::sourceDir() + QStringLiteral("/tools/sync_server/demo-seed.json"));
            station->signIn();
            station->runFirstCycle();
        } catch (const std::exception& e) {
            setUpError = e.what();
        }
    }
    // Destroys the server and the temporary folder with the Station. The null keeps a later suite
    // from meeting the old pointer.
    static void TearDownTestSuite() {
        delete station;
        station = nullptr;
    }
    // A fatal failure in SetUp keeps gtest from running the test body, which would work on a
    // half-built station.
    void SetUp() override { ASSERT_TRUE(setUpError.empty()) << setUpError; }

    static Station& s() { return *station; }
};

// The entries from `first` on, as one text per entry.
std::string entriesFrom(const QStringList& log, const QString& first) {
    // If no entry starts with the text, the search ends at log.end() and the result is empty, so
    // the comparison fails without reading past the list.
    const auto at =
        std::find_if(log.begin(), log.end(), [&](const QString& e) { return e.startsWith(first); });
    return str(QStringList(at, log.end()).join(QStringLiteral("\n")));
}

TEST_F(FullSystem, SignsInWithTheOutboxCodeAndStartsOneAutomaticCycleOverBothFirms) {
    const QStringList& log = s().firstRun;
    // Five opening entries are compared below, and at least one of the cycle has to follow them.
    ASSERT_GE(log.size(), 6) << str(log.join(QLatin1Char('\n')));
    EXPECT_EQ(
        str(log.mid(0, 5).join(QLatin1Char('\n'))),
        // The countdown starts at once; the renewal and the firm list come
        // while it runs.
        str(QStringList{QStringLiteral("Aplikacija pokrenuta. RUV=") + s().ruv,
                        QStringLiteral("AutoStart zakazan za 1 sekundi. Klik na dugme AutoStart prekida "
                                       "čekanje."),
                        QStringLiteral("Token je automatski obnovljen za registrovani računar."),
                        QStringLiteral("Firme sa WEB-a osvežene: 2."),
                        QStringLiteral("Auto sync pokrenut. Interval: 0 sekundi.")}
                .join(QLatin1Char('\n'))));
    EXPECT_TRUE(log.contains(QStringLiteral("Firma 001 Demo Trgovina d.o.o. - start.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Firma 002 Demo Usluge d.o.o. - start.")));
    // indexOf gives -1 for a missing entry, which would pass as smaller; the two checks above make
    // sure both are there.
    EXPECT_LT(log.indexOf(QStringLiteral("Firma 001 Demo Trgovina d.o.o. - start.")),
              log.indexOf(QStringLiteral("Firma 002 Demo Usluge d.o.o. - start.")));

    // The server knows this workstation, and only it, by the id it was given.
    const Json devices = s().server.dump()["devices"];
    // signIn() and the program have both spoken to the server by now. A second device here would
    // mean that the program did not use the id from its settings.
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    EXPECT_EQ(text(devices[0]["device_id"]), str(s().deviceId));
    EXPECT_EQ(text(devices[0]["app_id"]), "sync");
}

TEST_F(FullSystem, LogsEveryStageOfBothFirmsInOrderAndStoresTheirStatuses) {
    // The counts tie in with the other tests: PROMET adds 2 and 1 rows, the numbers found on the
    // server for 7001 and 7002; 2 new receipts and 1 deleted make the 3 fiscal entries of the
    // server; 4 documents are mirrored. Firm 002 has the e-document switches off, so no EOTP, ERAC
    // or WEB dokumenta entry appears for it. An entry that spans two lines stands as one string
    // with a newline.
    const QString expected[] = {
        QStringLiteral("Auto sync pokrenut. Interval: 0 sekundi."),
        QStringLiteral("Firma 001 Demo Trgovina d.o.o. - start."),
        QStringLiteral(
            "Firma 001 PC: PC OK: PROMET (dodato 2, izmenjeno 0, preskočeno 0); nema promena: XDEL_SIF "
            "(lokalna tabela ne postoji), ARTIKLI, KUPCI"),
        QStringLiteral("Firma 001 BOTH: BOTH WEB -> PC OK: ARTIKLI: 3, KUPCI: 2"),
        QStringLiteral("Firma 001 EOTP: EOTP OK, WEB promena: 2"),
        QStringLiteral("LOCAL EOTP 001: pronađeno XML: 1\n"
                       "LOCAL EOTP 001: prenesen i obrisan lokalni XML: otpremnica-0003.xml"),
        QStringLiteral("Firma 001 LOCAL EOTP: LOCAL EOTP 001: preneto XML: 1, obrisano lokalno: 1"),
        QStringLiteral("Firma 001 ERAC: ERAC OK, WEB promena: 2"),
        QStringLiteral("LOCAL ERAC 001: pronađeno XML: 1\n"
                       "LOCAL ERAC 001: prenesen i obrisan lokalni XML: faktura-0101.xml"),
        QStringLiteral("Firma 001 LOCAL ERAC: LOCAL ERAC 001: preneto XML: 1, obrisano lokalno: 1"),
        QStringLiteral("Firma 001 FISK: FISK OK, obrisano: 1, novih računa: 2."),
        QStringLiteral("Firma 001 WEB dokumenta: Dokumenta (disk): preuzeto 4, nepromenjeno 0."),
        QStringLiteral("Firma 002 Demo Usluge d.o.o. - start."),
        QStringLiteral(
            "Firma 002 PC: PC OK: PROMET (dodato 1, izmenjeno 0, preskočeno 0); nema promena: XDEL_SIF "
            "(lokalna tabela ne postoji), ARTIKLI, KUPCI"),
        QStringLiteral("Firma 002 BOTH: BOTH WEB -> PC OK: ARTIKLI: 0, KUPCI: 0"),
        QStringLiteral("Firma 002 FISK: FISK OK, nema novih računa."),
    };
    // Compares everything from the start of the cycle to the end of the log, so an extra or
    // repeated entry fails as well as a missing one.
    EXPECT_EQ(entriesFrom(s().firstRun, expected[0]),
              str(QStringList(std::begin(expected), std::end(expected)).join(QStringLiteral("\n"))));

    // The last e-document stage writes the status of firm 001; Fisk alone
    // writes that of firm 002.
    const Json firms = s().storedFirms();
    ASSERT_EQ(firms.size(), 2u);
    EXPECT_EQ(text(firms[0]["status"]),
              "ERAC OK, WEB promena: 2; LOCAL ERAC 001: preneto XML: 1, obrisano lokalno: 1");
    EXPECT_EQ(text(firms[1]["status"]), "FISK OK, nema novih računa.");
}

TEST_F(FullSystem, UploadsTheLocalPcRowsOfEachFirm) {
    // The program renewed the token during the first run, so it is taken from the settings saved
    // afterwards and not from those signIn() wrote.
    const QString token = storedSecret(s().prefsAfterFirstRun, "loginToken");
    // Asks the server for the PROMET rows of one firm and returns their numbers in the order of
    // the answer. The firm is given by the server's id, so the test also shows that local firms
    // 001 and 002 landed under 7001 and 7002.
    const auto uploaded = [&](const char* firm) {
        const Json answer = s().server.call(
            "GET",
            "/sync/tables/changes?firm_id=" + std::string(firm) + "&pos_god=" + str(s().year) +
                "&table=promet&key_fields=broj&from_dt_last=00000000000000&from_count=0",
            nullptr, token);
        std::vector<std::string> numbers;
        for (const Json& row : answer["rows"]) {
            numbers.push_back(row["broj"].get<std::string>());
        }
        return numbers;
    };
    EXPECT_EQ(uploaded("7001"), (std::vector<std::string>{"1-0001", "1-0002"}));
    EXPECT_EQ(uploaded("7002"), (std::vector<std::string>{"2-0001"}));
    // DEL_DBF=0 keeps the export files.
    EXPECT_TRUE(QFileInfo::exists(
        s().inRuv(QStringLiteral("QOR_SYNC/QORSYNC_001_%1_PROMET_EXPORT.DBF").arg(s().year))));
}

// One text per row in table order, so an index into the result is a row number. A missing field
// gives an empty text, and a value that is not a string is given in its JSON form.
std::vector<std::string> column(const std::vector<Json>& rows, const char* field) {
    std::vector<std::string> out;
    for (const Json& row : rows) {
        const Json value = row.value(field, Json(""));
        out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
    }
    return out;
}

TEST_F(FullSystem, ImportsTheServerChangesOfTheBothTables) {
    const auto artikli = s().rows(s().table(QStringLiteral("001"), QStringLiteral("ARTIKLI")));
    EXPECT_EQ(column(artikli, "sifra"), (std::vector<std::string>{"A001", "A002", "A003"}));
    // Index 2 is the row of A003. The letters outside ASCII show that text survives the way from
    // the server into the table and back through the reader.
    EXPECT_EQ(column(artikli, "naziv")[2], "Čokoladni štapić");
    // KUPCI had no local table: the import made it from BASE_SQL.INI.
    const auto kupci = s().rows(s().table(QStringLiteral("001"), QStringLiteral("KUPCI")));
    EXPECT_EQ(column(kupci, "sifra"), (std::vector<std::string>{"K001", "K002"}));
    EXPECT_EQ(column(kupci, "naziv")[1], "Đurđević i sinovi");
    EXPECT_EQ(column(kupci, "mesto")[1], "Niš");
}

TEST_F(FullSystem, ImportsEDeliveryNotesAndEInvoicesWithoutTheFiscalRows) {
    // Two notes are expected, the same 2 that the EOTP entry of the log reports.
    const auto eotp = s().rows(s().table(QStringLiteral("001"), QStringLiteral("EOTP")));
    EXPECT_EQ(column(eotp, "id"), (std::vector<std::string>{"OTP-0001", "OTP-0002"}));
    std::vector<Json> invoices;
    for (const Json& row : s().rows(s().table(QStringLiteral("001"), QStringLiteral("ERAC")))) {
        // ERAC holds invoices and fiscal receipts together. The rows marked S are the invoices;
        // the receipt test picks those marked F from the same table.
        if (row.value("eserv", "") == "S") {
            invoices.push_back(row);
        }
    }
    // Fatal, because the checks below index the second invoice.
    ASSERT_EQ(column(invoices, "id"), (std::vector<std::string>{"88001", "88002"}));
    // The amount text "1500,00 avans za mart 20260110093000" was taken apart.
    EXPECT_EQ(invoices[1]["izn_bez"], 1500.0);
    EXPECT_EQ(invoices[1]["iznos"], 1500.0);
    EXPECT_EQ(text(invoices[1]["komentar"]), "avans za mart");
}

TEST_F(FullSystem, StoresReceiptCopiesInEfiskAndImportsTheReceipts) {
    // For both new receipts the folder must hold an HTML copy that names the receipt and a file
    // that begins as a PDF does. A leftover .pdf.download would mean that a download was not
    // brought to its end.
    for (const char* pfr : {"AB12CD34-AB12CD34-57", "AB12CD34-AB12CD34-58"}) {
        const QString base = s().inRuv(QStringLiteral("EFISK/") + QLatin1String(pfr));
        const QByteArray html = qortest::fileBytes(base + QStringLiteral(".html"));
        EXPECT_TRUE(html.contains(pfr)) << pfr;
        EXPECT_TRUE(qortest::fileBytes(base + QStringLiteral(".pdf")).startsWith("%PDF-")) << pfr;
        EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral(".pdf.download")));
    }
    std::vector<Json> receipts;
    for (const Json& row : s().rows(s().table(QStringLiteral("001"), QStringLiteral("ERAC")))) {
        if (row.value("eserv", "") == "F") {
            receipts.push_back(row);
        }
    }
    EXPECT_EQ(column(receipts, "id"), (std::vector<std::string>{"57", "58"}));
    EXPECT_EQ(column(receipts, "code"), (std::vector<std::string>{"380", "386"}));
    // The imported row names the HTML copy that was checked above, so the table and the folder
    // must agree.
    EXPECT_EQ(column(receipts, "file"),
              (std::vector<std::string>{"AB12CD34-AB12CD34-57.html", "AB12CD34-AB12CD34-58.html"}));
    // The deleted receipt was applied locally and acknowledged.
    const Json fiscal = s().server.dump()["fiscal"];
    // Three receipts on the server: the two imported ones and the deleted one. Comparing the two
    // flags asks for an acknowledgement of the deleted receipt and for none on the others.
    ASSERT_EQ(fiscal.size(), 3u);
    for (const Json& receipt : fiscal) {
        EXPECT_EQ(receipt["acknowledged"], receipt["deleted"]) << receipt.dump();
    }
}

TEST_F(FullSystem, MirrorsTheServerDocumentsIntoTheEracuniTree) {
    // Beside the RUV folder; with SYS\FIRME.INI one folder per local firm.
    const QString tree = s().path(QStringLiteral("workstation/eRacuni/F_001/") + s().year);
    // The path the server lists and the place under the year's folder where the program must put
    // the file.
    struct Document {
        const char* relativePath;
        const char* local;
    };
    // OTP keeps its name, IN becomes Inbox, and the file from _DAY_CACHE goes into Inbox/SEF/XML.
    // These are the 4 documents the log counts.
    const Document documents[] = {{"OTP/otpremnica-0001.xml", "OTP/otpremnica-0001.xml"},
                                  {"OTP/otpremnica-0002.xml", "OTP/otpremnica-0002.xml"},
                                  {"IN/faktura-88001.xml", "Inbox/faktura-88001.xml"},
                                  {"_DAY_CACHE/sef-88002.xml", "Inbox/SEF/XML/sef-88002.xml"}};
    // The server was started with this same seed, so the expected bytes and times come from it and
    // not from a second copy in the test.
    const Json seed =
        readJsonFile(qortest::sourceDir() + QStringLiteral("/tools/sync_server/demo-seed.json"));
    for (const Document& document : documents) {
        SCOPED_TRACE(document.local);
        const auto entry =
            std::find_if(seed["documents"].begin(), seed["documents"].end(),
                         [&](const Json& d) { return d["relative_path"] == document.relativePath; });
        // Must be fatal: entry is dereferenced right below.
        ASSERT_NE(entry, seed["documents"].end());
        // A seed document either names a file beside the seed or carries its content inline.
        const QByteArray served =
            entry->contains("file")
                ? qortest::fileBytes(qortest::sourceDir() + QStringLiteral("/tools/sync_server/") +
                                     QString::fromStdString((*entry)["file"].get<std::string>()))
                : QByteArray::fromStdString((*entry)["content"].get<std::string>());
        const QString local = tree + QLatin1Char('/') + QLatin1String(document.local);
        EXPECT_EQ(qortest::fileBytes(local), served);
        const QDateTime modified = QDateTime::fromString(
            QString::fromStdString((*entry)["modified_at"].get<std::string>()), Qt::ISODate);
        // The local file must carry the server's time, not the time of the download. Two seconds
        // of slack leave room for file systems that keep times in coarse steps.
        EXPECT_LE(std::abs(QFileInfo(local).lastModified().secsTo(modified)), 2);
    }
}

TEST_F(FullSystem, UploadsThePreparedDraftsAndRemovesThem) {
    // The program removes a draft once it is uploaded. isEmpty() is also true when the folder
    // itself is not there.
    EXPECT_TRUE(QDir(s().inRuv(QStringLiteral("QOR_SYNC/EOTP/001"))).isEmpty());
    EXPECT_TRUE(QDir(s().inRuv(QStringLiteral("QOR_SYNC/ERAC/001"))).isEmpty());
    const Json drafts = s().server.dump()["drafts"];
    ASSERT_EQ(drafts.size(), 2u) << drafts.dump();
    // The content is compared with the drafts in the source tree, because the workspace copies are
    // gone by now. The server lists the delivery note first, in the order of the stages.
    const QString source = qortest::sourceDir() + QStringLiteral("/tools/demo/drafts/");
    EXPECT_EQ(text(drafts[0]["document_type"]), "EOTP");
    EXPECT_EQ(text(drafts[0]["firm_id"]), "7001");
    EXPECT_EQ(QByteArray::fromStdString(drafts[0]["content"].get<std::string>()),
              qortest::fileBytes(source + QStringLiteral("EOTP/001/otpremnica-0003.xml")));
    EXPECT_EQ(text(drafts[1]["document_type"]), "ERAC");
    EXPECT_EQ(QByteArray::fromStdString(drafts[1]["content"].get<std::string>()),
              qortest::fileBytes(source + QStringLiteral("ERAC/001/faktura-0101.xml")));
}

TEST_F(FullSystem, ARestartKeepsSettingsLoginAndFirms) {
    // Read before the new start, so that a change made by the restart can be told from one made by
    // the first run.
    const Json before = readJsonFile(s().prefsPath());
    auto run = s().start(QStringLiteral("restart"));
    const QString lastFirm = QStringLiteral("Firma 002 Demo Usluge d.o.o. - start.");
    // The start of the last firm is enough here: the login and the firm list have been used by
    // then, and the stages themselves are covered by the tests above.
    const bool cycled = run->waitUntil([&] { return run->log().contains(lastFirm); }, stepLimit());
    const QStringList log = run->log();
    run->stop();
    ASSERT_TRUE(cycled) << str(log.join(QLatin1Char('\n')));

    // Signed in and both firms active from the start, without a new sign-in.
    EXPECT_EQ(log.value(0), QStringLiteral("Aplikacija pokrenuta. RUV=") + s().ruv);
    EXPECT_TRUE(log.contains(QStringLiteral("Firme sa WEB-a osvežene: 2.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Firma 001 Demo Trgovina d.o.o. - start.")));
    EXPECT_FALSE(log.join(QLatin1Char('\n')).contains(QStringLiteral("nije potvrđen")));

    const Json after = readJsonFile(s().prefsPath());
    // loginToken is missing from the list because the program renews it at a start, so below it
    // only has to be there. syncFirms is left out too, since its times and statuses change with
    // each cycle; its lasting fields are checked one by one.
    for (const char* key :
         {"serverUrl", "ruvPath", "year", "autoStartSeconds", "checkIntervalSeconds",
          "draftFolderCheckSeconds", "downloadServerDocuments", "loginPib", "loginUserName", "loginApiQor",
          "loginUserId", "loginOperId", "loginApl", "registeredDeviceName", "qorSyncPersistentDeviceId"}) {
        if (std::string(key) == "loginApiQor") {
            // Sealed anew at every save on Windows: the values are compared.
            EXPECT_EQ(storedSecret(after, key),
                      QString::fromStdString(s().prefsWritten[key].get<std::string>()));
            EXPECT_EQ(storedSecret(after, key), storedSecret(before, key));
            continue;
        }
        // The first comparison covers both runs since signIn(), the second the restart alone. A
        // lost key reads as null and fails.
        EXPECT_EQ(after.value(key, Json()), s().prefsWritten[key]) << key;
        EXPECT_EQ(after.value(key, Json()), before.value(key, Json())) << key;
    }
    EXPECT_FALSE(after.value("loginToken", std::string()).empty());
    const Json firms = s().storedFirms();
    ASSERT_EQ(firms.size(), 2u) << firms.dump();
    EXPECT_EQ(text(firms[0]["firmId"]), "7001");
    EXPECT_EQ(text(firms[0]["localFirm"]), "001");
    EXPECT_EQ(text(firms[1]["firmId"]), "7002");
    EXPECT_EQ(text(firms[1]["localFirm"]), "002");
    for (const Json& firm : firms) {
        EXPECT_EQ(firm["active"], true) << firm.dump();
        EXPECT_EQ(firm["syncFiscal"], true) << firm.dump();
    }
    EXPECT_EQ(firms[0]["syncEotp"], true);
    EXPECT_EQ(firms[0]["syncErac"], true);
    // Still one device: the restart signed in under the stored id and did not register another.
    EXPECT_EQ(s().server.dump()["devices"].size(), 1u);
}

struct HttpsCase {
    const char* name;
    qortest::TlsFront::Kind kind;
    // The log entry that ends the wait, and the entry expected (or, with
    // refused false, absent) at the end.
    const char* until;
    // Compared as a whole entry and required in the log in both cases, while until is matched only
    // as the beginning of an entry.
    const char* expected;
    // Also decides where the case runs, and whether error and certificate messages may appear in
    // the log.
    bool refused;
};

// gtest calls the inherited SetUpTestSuite for this suite as well, so the HTTPS cases get a
// Station of their own that has been through a first cycle over the plain address.
class InstalledHttps : public FullSystem, public ::testing::WithParamInterface<HttpsCase> {};

// The installed program over HTTPS with the TLS layer it ships (on Windows
// the system's, through the plugin in the installed layout). Only the
// Windows root store can be given the test CA from outside, so the
// trusted case runs under Wine; the refused one everywhere.
TEST_P(InstalledHttps, TrustsOnlyWhatTheSystemTrusts) {
    const HttpsCase& c = GetParam();
    if (auto why = qortest::TlsFront::unavailable()) {
        GTEST_SKIP() << why->toStdString();
    }
#ifndef Q_OS_WIN
    if (!c.refused) {
        GTEST_SKIP() << "on Linux the installed program trusts only the system's authorities";
    }
#endif
    // The front is given the port of the running reference server, so the program meets the same
    // server and login as before; only the address in its settings changes.
    qortest::TlsFront front(QUrl(s().server.url()).port());
    ASSERT_EQ(front.error(), QString());
    // Kept so that the settings can be put back after the run; only serverUrl differs while the
    // program runs.
    const Json before = readJsonFile(s().prefsPath());
    Json prefs = before;
    prefs["serverUrl"] = str(front.url(c.kind));
    writeJsonFile(s().prefsPath(), prefs);

    auto run = s().start(QStringLiteral("https-") + QString::fromLatin1(c.name));
    const QString until = QString::fromUtf8(c.until);
    const bool reached = run->waitUntil(
        [&] {
            const QStringList log = run->log();
            // A trusted server that fails is not waited for to the end.
            return std::any_of(log.begin(), log.end(), [&](const QString& e) {
                // For the trusted case an error entry also ends the wait. reached is then true,
                // and the checks at the end report the failure with the log, without waiting for
                // the step limit.
                return e.startsWith(until) || (!c.refused && (e.contains(QStringLiteral("Greška")) ||
                                                              e.contains(QStringLiteral("nije uspela"))));
            });
        },
        stepLimit());
    const QStringList log = run->log();
    run->stop();
    // Done after stop(), so the program cannot save over it, and before the first ASSERT, so a
    // failing case still leaves the plain address for the next one. Whatever the program saved
    // during this run is dropped as well.
    writeJsonFile(s().prefsPath(), before);
    const QString all = log.join(QLatin1Char('\n'));
    ASSERT_TRUE(reached) << str(all);

    const QString expected = QString::fromUtf8(c.expected);
    EXPECT_TRUE(log.contains(expected)) << str(all);
    // A refused server has to produce these words, so their absence is asked for only in the
    // trusted case.
    if (!c.refused) {
        EXPECT_FALSE(all.contains(QStringLiteral("Greška"))) << str(all);
        EXPECT_FALSE(all.contains(QStringLiteral("Sertifikat"))) << str(all);
    }
}

// The trusted case waits for the last stage of the last firm, so a whole cycle has gone over HTTPS
// by then. The untrusted one ends with the failed token renewal, whose full entry must name the
// certificate as the reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledHttps,
    ::testing::Values(HttpsCase{"Trusted", qortest::TlsFront::Kind::Trusted, "Firma 002 FISK: ",
                                "Token je automatski obnovljen za registrovani računar.", false},
                      HttpsCase{"Untrusted", qortest::TlsFront::Kind::SelfSigned, "Automatska obnova tokena",
                                "Automatska obnova tokena trenutno nije uspela; koristim postojeći token. "
                                "Sertifikat servera nije pouzdan.",
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
