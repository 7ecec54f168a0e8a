// The cycle with the product's runner: the stand-in as QOR_SYNC.EXE over a
// temporary RUV folder, and the reference service.
#include "core/async.h"
#include "dbf/dbf_reader.h"
#include "dbf/dbf_writer.h"
#include "page/page_test_access.h"
#include "page/server_fixture.h"
#include "runner/qor_sync_ini.h"
#include "support/paths.h"
#include "support/tls_front.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <optional>
#include <stdexcept>

using namespace qortest;
using qor::Json;
using qor::SyncFirm;

namespace {

// XDEL_SIF and KUPCI are PC tables, so their rows travel from the local folder to the server.
// ARTIKLI is a BOTH table, and the tests watch its rows arrive from the server.
const char* const kQorSyncIni = "[SYNC]\r\nDEL_DBF=0\r\n"
                                "[TABLE]\r\nNAME=XDEL_SIF\r\nSOURCE=PC\r\nKEY=TNAME,IDKEY,DT_LAST\r\n"
                                "[TABLE]\r\nNAME=ARTIKLI\r\nSOURCE=BOTH\r\nKEY=SIFRA\r\n"
                                "[TABLE]\r\nNAME=KUPCI\r\nSOURCE=PC\r\nKEY=SIFRA\r\n";

// The column layouts of the two data tables. writeLocal() parses this same text to build its DBF
// files, so the files on disk and the layout given to the sync program cannot drift apart. A
// column changed here changes both.
const char* const kBaseSqlIni =
    "[TABLE]\r\nTABLE=ARTIKLI\r\nSTRUC={{ {\"SIFRA\",\"C\",10,0}, {\"NAZIV\",\"C\",30,0}, "
    "{\"DT_LAST\",\"C\",14,0} }}\r\n"
    "[TABLE]\r\nTABLE=KUPCI\r\nSTRUC={{ {\"SIFRA\",\"C\",10,0}, {\"NAZIV\",\"C\",30,0}, "
    "{\"DT_LAST\",\"C\",14,0} }}\r\n";

// Sets an environment variable for the lifetime of the object; the local
// sync program started meanwhile inherits it.
class ScopedEnv {
public:
    // Keeps the name as a bare pointer, so the caller must pass text that outlives the object; the
    // tests pass literals.
    ScopedEnv(const char* name, const QByteArray& value) : _name(name) {
        // A variable that is set but empty differs from one that is not set. The optional stays
        // empty in the second case, and the destructor then removes the variable instead of
        // leaving it behind as an empty one.
        if (qEnvironmentVariableIsSet(name)) {
            _previous = qgetenv(name);
        }
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (_previous) {
            qputenv(_name, *_previous);
        } else {
            qunsetenv(_name);
        }
    }
    // A copy would restore the old value a second time, possibly while the first object still
    // needs its own value in place.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    std::optional<QByteArray> _previous;
};

// Adds to the base seed one server table, artikli of firm 9 for 2026, with two rows. One name
// holds a letter outside ASCII, as does one of the local KUPCI rows, so text conversion is
// exercised in both directions. The server side spells table names in lower case, the local files
// in upper case.
Json seedWithTables() {
    Json seed = ServerPageFixture::seed();
    seed["tables"] =
        Json::array({{{"firm_id", "9"},
                      {"pos_god", "2026"},
                      {"table", "artikli"},
                      {"key_fields", {"sifra"}},
                      {"rows",
                       {{{"SIFRA", "A1"}, {"NAZIV", "Olovka"}, {"DT_LAST", "20260105093000"}},
                        {{"SIFRA", "A2"}, {"NAZIV", "Čokolada"}, {"DT_LAST", "20260106141500"}}}}}});
    return seed;
}

// Runs whole cycles of the page against a real child process and the reference service. The
// constructor prepares the folder, readyPage() stores settings and firms and loads the page, and
// the tests then compare three places: the page's log and firm state, the DBF files under DATA,
// and the server's own dump.
class PageRealCycleTest : public ServerPageFixture {
protected:
    // Writes KUPCI.DBF but no ARTIKLI.DBF. Rows that readLocal("ARTIKLI") finds after a cycle
    // therefore came from the server, just as kupci rows in the server dump came from this file.
    PageRealCycleTest() : ServerPageFixture(seedWithTables()) {
        ruv.installProgram(binPath("qor_sync_local"));
        ruv.writeAnsi("SYS\\QOR_SYNC.INI", kQorSyncIni);
        ruv.writeAnsi("SYS\\BASE_SQL.INI", kBaseSqlIni);
        writeLocal("KUPCI", {{{"SIFRA", "K1"}, {"NAZIV", "Kupac Jedan"}, {"DT_LAST", "20260110080000"}},
                             {{"SIFRA", "K2"}, {"NAZIV", "Đurđević"}, {"DT_LAST", "20260111090000"}}});
    }

    // The folder names carry the pairing the tests use: local firm 001 and year 2026, the same
    // year as in the server seed. With another firm or year in the path the cycle would not meet
    // these rows.
    void writeLocal(const QString& table, const std::vector<Json>& rows) {
        const auto fields = qor::BaseSqlIni::tableFields(QString::fromLatin1(kBaseSqlIni), table);
        ruv.writeBytes("DATA\\001\\2026\\" + table + ".DBF", qor::DbfWriter(fields).encode(rows));
    }
    std::vector<Json> readLocal(const QString& table) {
        return qor::DbfReader::decode(ruv.readBytes("DATA\\001\\2026\\" + table + ".DBF")).rows;
    }

    // Loaded with the product's runner, signed in with the seeded token,
    // one active firm paired with 001 whose later stages do not apply.
    void readyPage(qor::SyncSettings settings = {}) {
        // Settings and firms have to be in the store before loadPage(), because the page takes
        // them from there. The sign-in is put straight into the page state, so it has to come
        // after the load.
        storeSettings(serverSettings(settings));
        storeFirms({plainFirm("9", "001")});
        loadPage(false);
        state(page)._loginData = seededLogin();
        // Counts the token as renewed at this moment of the page's clock, so the cycle does not
        // begin with a renewal that would add its own log lines or change the token.
        state(page)._lastTokenRenewal = platform.clock->now();
        // Drops whatever the load logged from the view of logSinceMark(), which lets the tests
        // compare the complete list of lines.
        markLog();
    }

    // Reads the server's state through its admin dump and not through the page, so a wrong report
    // by the page cannot hide a missing upload. The table name is compared exactly and must be
    // given in lower case. An unknown table gives an empty array, which the stop test uses to show
    // that nothing was sent.
    qor::Json serverRows(const std::string& table) {
        const Json dump = server->admin("GET", "/admin/dump");
        Json rows = Json::array();
        for (const auto& space : dump.value("tables", Json::array())) {
            if (space.value("table", "") == table && space.value("firm_id", "") == "9") {
                rows = space.value("rows", Json::array());
            }
        }
        return rows;
    }
};

TEST_F(PageRealCycleTest, PcRowsGoUpAndBothRowsComeDown) {
    readyPage();
    runTask(routines(page)._syncNow(), 60s);
    const QStringList log = logSinceMark();
    // One start line, one for PC and one for BOTH. The firm has no later stages, so a fourth line
    // would mean that one of them ran anyway.
    ASSERT_EQ(log.size(), 3) << log.join("\n").toStdString();
    EXPECT_EQ(log[0], "Firma 001 Firma 9 - start.");
    EXPECT_TRUE(log[1].startsWith("Firma 001 PC: PC OK")) << log[1].toStdString();
    EXPECT_TRUE(log[2].startsWith("Firma 001 BOTH: ")) << log[2].toStdString();
    // A good PC and BOTH stage leave the status as it was, here empty.
    EXPECT_EQ(state(page)._firms[0]->status, "");
    // K1 and K2 from the local KUPCI.DBF.
    EXPECT_EQ(serverRows("kupci").size(), 2u);
    const auto artikli = readLocal("ARTIKLI");
    ASSERT_EQ(artikli.size(), 2u);
    EXPECT_FALSE(state(page)._busy);
    EXPECT_EQ(state(page)._activeRunner, nullptr);
}

// The request for the DT_LAST stamps belongs to the PC stage. Its failure is raised as an error
// instead of coming back as a failed result, so the firm is marked with the plain prefix and the
// BOTH stage is not reached.
TEST_F(PageRealCycleTest, AServerFailureOfTheStampsMarksTheFirm) {
    readyPage();
    server->addFault({{"path", "/sync/tables/dt-last"},
                      {"status", 500},
                      {"body", {{"ok", false}, {"detail", "Baza je zauzeta."}}}});
    runTask(routines(page)._syncNow(), 60s);
    const QString status = state(page)._firms[0]->status;
    ASSERT_TRUE(status.startsWith("Greška: ")) << status.toStdString();
    // The status is the prefix plus the error text, while the log line carries the same text after
    // the firm number. Cutting the prefix off here lets the log check below demand that the two
    // agree word for word.
    const QString text = status.mid(QStringLiteral("Greška: ").size());
    EXPECT_TRUE(text.contains("Baza je zauzeta.")) << text.toStdString();
    // A failed firm gets a new sync time as well; the field tells when the firm was last tried,
    // not when it last succeeded.
    EXPECT_EQ(state(page)._firms[0]->lastSync, "14.03.2026 09:26");
    // Exactly two lines, so neither a PC nor a BOTH line follows the error.
    EXPECT_EQ(logSinceMark(), (QStringList{"Firma 001 Firma 9 - start.", "Firma 001: " + text}));
    EXPECT_EQ(storedFirms()[0].status, status);
}

// Stops the automatic sync while the child process hangs in its export. The page must end the
// process itself, log the stop and nothing else, and leave the firm, the stored list and the
// server as they were before the cycle.
TEST_F(PageRealCycleTest, StoppingWhileTheLocalProgramRunsKillsItAndWritesNothing) {
    // Both variables must be set before _startAuto(), since a child process receives its
    // environment when it is started. The limit of 60 seconds is longer than the 20 seconds
    // allowed below, which is how the test tells a kill from a program that finished waiting.
    ScopedEnv hang("QOR_LOCAL_SYNC_HANG", "1");
    ScopedEnv limit("QOR_LOCAL_SYNC_HANG_SECONDS", "60");
    readyPage({.checkIntervalSeconds = 0});
    // The stored text is compared as a whole later, so a save by the stopped cycle would show even
    // if it changed a single field.
    const QString storedBefore = platform.store->getString(qor::prefkeys::syncFirms).value_or(QString());
    page->_startAuto();
    // The export run writes its start line and waits.
    ASSERT_TRUE(waitUntil(
        [&] { return ruv.readBytes("QOR_SYNC\\QORSYNC_001.LOG").contains("[START]=DT_LAST:"); }, 30s));
    const QStringList before = logMessages();
    page->_stopAuto();
    QElapsedTimer clock;
    clock.start();
    // The cycle is a coroutine that still has to wake up and unwind after the kill, so the test
    // waits until the page counts no routine in flight before it looks at the results.
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }, 20s));
    // Ended by the kill, not by the program's own minute.
    EXPECT_LT(clock.elapsed(), 20'000);
    // The run has a start mark but no end mark, so the program did not get to finish its work.
    EXPECT_FALSE(ruv.readBytes("QOR_SYNC\\QORSYNC_001.LOG").contains("[END]"));
    EXPECT_EQ(logMessages().mid(before.size()), QStringList{"Auto sync zaustavljen."});
    EXPECT_EQ(state(page)._firms[0]->status, "");
    EXPECT_EQ(platform.store->getString(qor::prefkeys::syncFirms).value_or(QString()), storedBefore);
    EXPECT_TRUE(serverRows("kupci").empty());
}

// The same hanging export, but the user leaves the program instead of stopping the sync. The exit
// has to go through its steps in order without waiting for the hanging process to run out its
// minute.
TEST_F(PageRealCycleTest, LeavingWhileTheLocalProgramRunsKillsItBeforeTheWindowGoes) {
    ScopedEnv hang("QOR_LOCAL_SYNC_HANG", "1");
    ScopedEnv limit("QOR_LOCAL_SYNC_HANG_SECONDS", "60");
    readyPage({.checkIntervalSeconds = 0});
    page->_startAuto();
    ASSERT_TRUE(waitUntil(
        [&] { return ruv.readBytes("QOR_SYNC\\QORSYNC_001.LOG").contains("[START]=DT_LAST:"); }, 30s));
    // The answer to the question asked before leaving. The marker written next separates the steps
    // of the exit from what the journal already holds.
    dialogs->yesNoAnswers = {true};
    *journal << "asked";
    runTask(page->_requestExit());
    // The order matters: the window must stop holding back its own closing before it can be
    // destroyed, the tray goes before the window, and the exit code comes last.
    EXPECT_EQ(journal->mid(journal->indexOf("asked") + 1),
              (QStringList{"window preventClose:0", "tray destroy", "window destroy", "exit 0"}));
    // The killed run lets the cycle end without a further word.
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }, 20s));
    EXPECT_FALSE(ruv.readBytes("QOR_SYNC\\QORSYNC_001.LOG").contains("[END]"));
    // A killed run would normally be reported as a stopped PC stage; after the exit the stale
    // cycle must keep that to itself.
    EXPECT_FALSE(logSinceMark().contains("Firma 001 PC: Sinhronizacija je zaustavljena."));
}

} // namespace

namespace {

// Both tables have SOURCE=WEB, so there is nothing to export. The PC stage still logs its line,
// which is why "PC" appears among the expected stage labels.
const char* const kEdocQorSyncIni = "[TABLE]\r\nNAME=EOTP\r\nSOURCE=WEB\r\nKEY=ESERV,BOX,EI,ID\r\n"
                                    "[TABLE]\r\nNAME=ERAC\r\nSOURCE=WEB\r\nKEY=ESERV,BOX,ID\r\n";

// The layouts hold the key columns named above, ESERV, BOX, EI and ID for EOTP and ESERV, BOX and
// ID for ERAC, next to the columns that receive the rest of a server row.
const char* const kEdocBaseSqlIni =
    "[TABLE]\r\nTABLE=EOTP\r\nSTRUC={{ {\"ESERV\",\"C\",1,0}, {\"BOX\",\"C\",1,0}, {\"EI\",\"C\",1,0}, "
    "{\"ID\",\"C\",20,0}, {\"BRDOK\",\"C\",20,0}, {\"DT_LAST\",\"C\",14,0} }}\r\n"
    "[TABLE]\r\nTABLE=ERAC\r\nSTRUC={{ {\"ESERV\",\"C\",1,0}, {\"BOX\",\"C\",1,0}, {\"ID\",\"C\",20,0}, "
    "{\"ID_PARENT\",\"C\",40,0}, {\"BRDOK\",\"C\",20,0}, {\"CODE\",\"C\",3,0}, {\"PIB\",\"C\",13,0}, "
    "{\"NAZIV\",\"C\",100,0}, {\"FILE\",\"C\",80,0}, {\"PATH\",\"C\",254,0}, {\"DATIZD\",\"C\",8,0}, "
    "{\"IZNOS\",\"N\",15,2}, {\"DT_LAST\",\"C\",14,0}, {\"GOD\",\"C\",4,0} }}\r\n";

// Gives the later stages something to do: one EOTP row, one ERAC row, one fiscal receipt and one
// document, all for firm 9 and year 2026. A stage that found no data could pass for one that
// worked, so removing an entry weakens the tests that look for its result on disk.
Json seedWithEverything() {
    Json seed = ServerPageFixture::seed();
    seed["eotp"] = Json::array({{{"firm_id", "9"},
                                 {"pos_god", "2026"},
                                 {"rows",
                                  {{{"ESERV", "E"},
                                    {"BOX", "I"},
                                    {"EI", "1"},
                                    {"ID", "OTP-1"},
                                    {"BRDOK", "0001"},
                                    {"DT_LAST", "20260107101500"}}}}}});
    seed["erac"] = Json::array({{{"firm_id", "9"},
                                 {"pos_god", "2026"},
                                 {"rows",
                                  {{{"ESERV", "S"},
                                    {"BOX", "I"},
                                    {"ID", "88001"},
                                    {"ID_PARENT", ""},
                                    {"BRDOK", "F-1"},
                                    {"CODE", "380"},
                                    {"PIB", "404040404"},
                                    {"NAZIV", "Kupac"},
                                    {"DATIZD", "20260108"},
                                    {"IZNOS", "12000,00"},
                                    {"DT_LAST", "20260108120000"}}}}}});
    // Amounts are text with a decimal comma, here with a dot for thousands as well, unlike the
    // plain 12000,00 of the ERAC row.
    seed["fiscal"] = Json::array({{{"firm_id", "9"},
                                   {"pos_god", "2026"},
                                   {"pfr", "AB12CD34-AB12CD34-57"},
                                   {"tip", "PP"},
                                   {"fpib", "109"},
                                   {"fnaziv", "Devet"},
                                   {"datum", "2026-01-15T10:22:33"},
                                   {"dt_last", "20260115102233"},
                                   {"iznos", "1.250,00"},
                                   {"brojac", "57/100PP"}}});
    // The year and the relative path together give the local place: this document is expected as
    // eRacuni\2026\OTP\otpremnica-1.xml.
    seed["documents"] = Json::array({{{"firm_id", "9"},
                                      {"module", "EOTP"},
                                      {"relative_path", "OTP/otpremnica-1.xml"},
                                      {"source", "WEB"},
                                      {"year", "2026"},
                                      {"modified_at", "2026-01-07T10:15:00Z"},
                                      {"content", "<?xml version=\"1.0\"?><otpremnica>1</otpremnica>"}}});
    return seed;
}

// A RUV folder one level down, so that the document tree beside it stays
// inside the temporary folder.
class PageAllStagesTest : public ServerPageFixture {
protected:
    PageAllStagesTest() : ServerPageFixture(seedWithEverything()) {
        ruv.mkdir("RUVSQL");
        ruv.installProgram(binPath("qor_sync_local"), "RUVSQL\\QOR_SYNC.EXE");
        ruv.writeAnsi("RUVSQL\\SYS\\QOR_SYNC.INI", kEdocQorSyncIni);
        ruv.writeAnsi("RUVSQL\\SYS\\BASE_SQL.INI", kEdocBaseSqlIni);
    }

    QString ruvPath() const { return ruv.path("RUVSQL") + "/"; }

    // A prepared draft, old enough to be sent.
    void writeDraft(const QString& relative, const QByteArray& bytes) {
        // Writes below RUVSQL\QOR_SYNC. A path such as EOTP\a.xml lands in the module's common
        // folder, EOTP\002\x.xml in the folder of one local firm.
        ruv.writeBytes("RUVSQL\\QOR_SYNC\\" + relative, bytes);
        QFile file(ruv.path("RUVSQL/QOR_SYNC/" + QString(relative).replace('\\', '/')));
        // Qt sets a file time only through an open file. A failed ASSERT leaves just this helper
        // and the calling test goes on, but it is reported as failed.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The age is measured from the page's clock and not from the real time the file was
        // written at, since the two can be far apart in a test.
        ASSERT_TRUE(file.setFileTime(platform.clock->now().addSecs(-60), QFileDevice::FileModificationTime));
    }

    // Signed in with the seeded token; renewed just now unless renew is set.
    void readyPage(const qor::SyncFirm& firm, const QString& serverUrl = qor::kDefaultServerUrl,
                   bool renew = false) {
        storeSettings(
            serverSettings({.serverUrl = serverUrl, .ruvPath = ruvPath(), .checkIntervalSeconds = 0}));
        storeFirms({firm});
        loadPage(false);
        state(page)._loginData = seededLogin();
        // With renew set, the time of the last renewal stays as the load left it, and the cycle
        // starts by renewing the token. The HTTPS tests use this to send the renewal over the same
        // connection as the stages.
        if (!renew) {
            state(page)._lastTokenRenewal = platform.clock->now();
        }
        markLog();
    }

    // The label of each of the firm's log lines: "PC", "BOTH", ...
    QStringList stageLabels() {
        // Cuts a line at its first colon and drops the firm prefix: "Firma 001 LOCAL EOTP: LOCAL
        // EOTP 001: ..." gives "LOCAL EOTP". The start line has no colon and stays whole as "Firma
        // 9 - start.". An error line begins "Firma 001:" without the space and is left out, so a
        // firm that broke off shows as a shorter list.
        QStringList labels;
        for (const QString& line : logSinceMark()) {
            if (line.startsWith("Firma 001 ")) {
                labels << line.section(':', 0, 0).mid(QStringLiteral("Firma 001 ").size());
            }
        }
        return labels;
    }

    // Cast to a signed type so that it compares with plain integers without a sign warning.
    qsizetype serverDrafts() {
        return qsizetype(server->admin("GET", "/admin/dump").value("drafts", Json::array()).size());
    }
};

// Follows one firm with the letters O, R and F through a full cycle and checks the order of the
// stages, the status they leave, and the traces on disk and on the server.
TEST_F(PageAllStagesTest, AFirmWithEveryLetterRunsEveryStageInOrder) {
    writeDraft("EOTP\\a.xml", "<?xml version=\"1.0\"?><otpremnica/>");
    readyPage(firmRow("9", "001", "ORF"));
    runTask(routines(page)._syncNow(), 120s);

    EXPECT_EQ(stageLabels(), (QStringList{"Firma 9 - start.", "PC", "BOTH", "EOTP", "LOCAL EOTP", "ERAC",
                                          "LOCAL ERAC", "FISK", "WEB dokumenta"}))
        << logSinceMark().join("\n").toStdString();
    const QStringList log = logSinceMark();
    EXPECT_TRUE(log.contains("Firma 001 LOCAL EOTP: LOCAL EOTP 001: preneto XML: 1, obrisano lokalno: 1"))
        << log.join("\n").toStdString();
    // The eRač stage wrote the status last, and the good fiscal and
    // document stages left it.
    const QString eracLine = log.filter(QRegularExpression("^Firma 001 ERAC: ")).value(0);
    const QString eracMessage = eracLine.mid(QStringLiteral("Firma 001 ERAC: ").size());
    // The status joins the import message and the upload message with "; ". No ERAC draft folder
    // was made, and its absence counts as nothing to send, not as a failure.
    EXPECT_EQ(state(page)._firms[0]->status,
              eracMessage + "; LOCAL ERAC 001: folder ne postoji, nema XML fajlova.");
    EXPECT_EQ(state(page)._firms[0]->lastSync, "14.03.2026 09:26");
    EXPECT_EQ(storedFirms()[0].status, state(page)._firms[0]->status);

    // The local draft is deleted and the server holds one draft; checking both shows that the file
    // was moved and not lost.
    EXPECT_FALSE(ruv.exists("RUVSQL\\QOR_SYNC\\EOTP\\a.xml"));
    EXPECT_EQ(serverDrafts(), 1);
    EXPECT_FALSE(QDir(ruv.path("RUVSQL/EFISK")).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(ruv.exists("eRacuni\\2026\\OTP\\otpremnica-1.xml"));
}

// The whole cycle over HTTPS: the reference service behind the TLS front,
// whose certificate the test CA signed, in the protocols on offer and in
// TLS 1.2 alone (what Windows before build 20221 speaks with Qt 6.4).
class PageHttpsCycleTest : public PageAllStagesTest {
protected:
    void SetUp() override {
        if (auto why = qortest::TlsFront::unavailable()) {
            GTEST_SKIP() << why->toStdString();
        }
        ASSERT_EQ(front.error(), QString());
    }

    // Built after the base class, whose server must already have a port for the front to forward
    // to, and destroyed before that server.
    qortest::TlsFront front{server->port()};
};

// The fixture is separate from its parameter because the refusal tests share it with a parameter
// of another type.
class PageHttpsCycle : public PageHttpsCycleTest,
                       public ::testing::WithParamInterface<qortest::TlsFront::Kind> {};

TEST_P(PageHttpsCycle, RunsEveryStage) {
    writeDraft("EOTP\\a.xml", "<?xml version=\"1.0\"?><otpremnica/>");
    // The token is renewed over HTTPS too.
    readyPage(firmRow("9", "001", "ORF"), front.url(GetParam()), true);
    runTask(routines(page)._syncNow(), 120s);

    EXPECT_EQ(stageLabels(), (QStringList{"Firma 9 - start.", "PC", "BOTH", "EOTP", "LOCAL EOTP", "ERAC",
                                          "LOCAL ERAC", "FISK", "WEB dokumenta"}))
        << logSinceMark().join("\n").toStdString();
    EXPECT_FALSE(state(page)._firms[0]->status.startsWith("Greška"))
        << state(page)._firms[0]->status.toStdString();
    // A changed token shows that the renewal went through the front and that its answer was taken
    // over; a failed renewal would have kept the old token and let the cycle go on.
    EXPECT_NE(state(page)._loginData.token, seededLogin().token);
    EXPECT_FALSE(ruv.exists("RUVSQL\\QOR_SYNC\\EOTP\\a.xml"));
    EXPECT_EQ(serverDrafts(), 1);
    EXPECT_FALSE(QDir(ruv.path("RUVSQL/EFISK")).entryList(QDir::Files).isEmpty());
    // The whole content is compared with the seeded document, so a file cut short or changed on
    // the way through TLS would show.
    EXPECT_EQ(ruv.readBytes("eRacuni\\2026\\OTP\\otpremnica-1.xml"),
              "<?xml version=\"1.0\"?><otpremnica>1</otpremnica>");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PageHttpsCycle,
                         ::testing::Values(qortest::TlsFront::Kind::Trusted, qortest::TlsFront::Kind::Tls12),
                         [](const auto& info) {
                             return std::string(info.param == qortest::TlsFront::Kind::Tls12 ? "Tls12"
                                                                                             : "Trusted");
                         });

// The kind of certificate the front presents and the Serbian sentence the user must then see, both
// in the log and in the firm's status.
struct HttpsRefusalCase {
    const char* name;
    qortest::TlsFront::Kind kind;
    const char* text;
};

// Checks both sides of a refusal: what the user is told, and that no draft left the machine, no
// local file was deleted and no document was fetched.
class PageHttpsRefusal : public PageHttpsCycleTest, public ::testing::WithParamInterface<HttpsRefusalCase> {};

// A server whose certificate must not be trusted gets nothing; the user
// reads why in the log and in the firm's status.
TEST_P(PageHttpsRefusal, TheLogAndTheFirmSayWhy) {
    const HttpsRefusalCase& c = GetParam();
    const QString text = QString::fromUtf8(c.text);
    writeDraft("EOTP\\a.xml", "<?xml version=\"1.0\"?><otpremnica/>");
    // Renewal is due, so the first request of the cycle is the renewal and the refusal shows up
    // there before a firm is touched.
    readyPage(firmRow("9", "001", "ORF"), front.url(c.kind), true);
    runTask(routines(page)._syncNow(), 120s);

    const QStringList log = logSinceMark();
    ASSERT_FALSE(log.isEmpty());
    // A failed renewal does not end the cycle: it goes on with the existing token, and the firm
    // then meets the same refusal and is marked for it.
    EXPECT_EQ(log[0], "Automatska obnova tokena trenutno nije uspela; koristim postojeći token. " + text);
    EXPECT_TRUE(state(page)._firms[0]->status.startsWith("Greška"))
        << state(page)._firms[0]->status.toStdString();
    EXPECT_TRUE(state(page)._firms[0]->status.contains(text)) << state(page)._firms[0]->status.toStdString();
    // A draft is deleted after the server took it. Here it was not taken, so it must still be
    // there for a later attempt.
    EXPECT_TRUE(ruv.exists("RUVSQL\\QOR_SYNC\\EOTP\\a.xml"));
    EXPECT_EQ(serverDrafts(), 0);
    EXPECT_FALSE(ruv.exists("eRacuni\\2026\\OTP\\otpremnica-1.xml"));
}

// The two cases keep their own messages, so the user can tell an issuer that is not trusted from a
// certificate made out to another host.
INSTANTIATE_TEST_SUITE_P(Cases, PageHttpsRefusal,
                         ::testing::Values(HttpsRefusalCase{"Untrusted", qortest::TlsFront::Kind::SelfSigned,
                                                            "Sertifikat servera nije pouzdan."},
                                           HttpsRefusalCase{"OtherHost", qortest::TlsFront::Kind::OtherHost,
                                                            "Sertifikat ne pripada serveru 127.0.0.1."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the folder check without a cycle around it. One good and one refused draft lie in the same
// folder, so a refusal must neither stop the good one nor cost the refused file.
TEST_F(PageAllStagesTest, TheFolderWatchSendsDraftsAndMarksAFirmWhoseDraftIsRefused) {
    writeDraft("EOTP\\a.xml", "<?xml version=\"1.0\"?><otpremnica/>");
    writeDraft("EOTP\\b.xml", "not xml at all");
    SyncFirm firm = firmRow("9", "001", "O", true, false, false);
    readyPage(firm);
    runTask(routines(page)._checkDraftFolders());
    const QString status = state(page)._firms[0]->status;
    // Two files were found: a.xml was sent and deleted, giving 1 and 1, and b.xml was refused,
    // giving one error. A single error is enough to mark the firm, even though the other draft
    // went through.
    EXPECT_EQ(status, "Greška LOCAL EOTP: LOCAL EOTP 001: preneto XML: 1, obrisano lokalno: 1, greška: 1");
    EXPECT_EQ(storedFirms()[0].status, status);
    const QStringList log = logSinceMark();
    // The whole report is one log entry with line breaks inside, beginning with the number of
    // files found.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith("LOCAL EOTP 001: pronađeno XML: 2\n")) << log[0].toStdString();
    EXPECT_FALSE(ruv.exists("RUVSQL\\QOR_SYNC\\EOTP\\a.xml"));
    EXPECT_TRUE(ruv.exists("RUVSQL\\QOR_SYNC\\EOTP\\b.xml"));
    EXPECT_EQ(serverDrafts(), 1);

    // An empty folder afterwards says nothing.
    ruv.writeBytes("RUVSQL\\QOR_SYNC\\EOTP\\b.xml", QByteArray());
    QFile::remove(ruv.path("RUVSQL/QOR_SYNC/EOTP/b.xml"));
    markLog();
    runTask(routines(page)._checkDraftFolders());
    EXPECT_TRUE(logSinceMark().isEmpty());
    // The earlier error stays in the status: a check that finds nothing to send does not clear it.
    EXPECT_EQ(state(page)._firms[0]->status, status);
}

// The server pairs firm 9 with "002.": under Windows its draft folder and
// document tree would be firm 002's. Neither the folder watch nor a cycle
// sends or deletes firm 002's draft or mirrors into its tree; the firm is
// marked.
TEST_F(PageAllStagesTest, AServerPairingWithAFinalDotReachesNoOtherFirm) {
    // Takes the firm from the base seed and changes its local number alone, so the rest of the
    // record stays what the page already accepts.
    Json firm9 = ServerPageFixture::seed()["firms"][0];
    firm9["ruvfirm_id"] = "002.";
    server->admin("POST", "/admin/seed", Json{{"firms", {firm9}}});
    ruv.writeAnsi("RUVSQL\\SYS\\FIRME.INI", "[FIRME]\r\n");
    // This draft belongs to firm 002. Windows drops a final dot from a folder name, so a path
    // built from "002." would end up in this very folder.
    writeDraft("EOTP\\002\\firma002-draft.xml", "<?xml version=\"1.0\"?><firma002/>");
    readyPage(firmRow("9", "001", "ORF"));
    // The firm was stored as paired with 001; the refresh replaces that by what the server says.
    runTask(page->_refreshFirmsFromWeb());
    // Looks the firm up by its number at each call, because the refresh may have changed the list
    // and a reference or position kept from before could be out of date. It returns a reference
    // and has no empty answer to give, so a missing firm is thrown.
    const auto firm = [&]() -> qor::SyncFirm& {
        for (auto& f : state(page)._firms) {
            if (f->firmId == "9") {
                return *f;
            }
        }
        throw std::runtime_error("firm 9 is gone");
    };
    // Without the dotted number and an active firm the checks below would pass without testing
    // anything.
    ASSERT_EQ(firm().localFirm, "002.");
    ASSERT_TRUE(firm().active);

    runTask(routines(page)._checkDraftFolders());
    // Both kinds are refused; the eRač one wrote last.
    EXPECT_EQ(firm().status,
              "Greška LOCAL ERAC: LOCAL ERAC: Lokalni broj firme 002. ne može biti deo putanje.");
    // The cycle reaches the same folders by its own stages, so the refusal has to hold there too
    // and not just in the folder check.
    runTask(routines(page)._syncNow(), 120s);
    EXPECT_TRUE(firm().status.startsWith("Greška")) << firm().status.toStdString();

    EXPECT_TRUE(ruv.exists("RUVSQL\\QOR_SYNC\\EOTP\\002\\firma002-draft.xml"));
    EXPECT_EQ(serverDrafts(), 0);
    // F_002 would be the document tree of firm 002, beside RUVSQL. It must not even be created.
    EXPECT_FALSE(QFileInfo::exists(ruv.path("eRacuni/F_002")));
    EXPECT_TRUE(logSinceMark().filter("obrisan lokalni XML").isEmpty())
        << logSinceMark().join("\n").toStdString();
}

} // namespace
