// eOtp and eRač stages end to end: e-document changes of the reference
// service come down into an import file that the stand-in imports.
#include "dbf/dbf_reader.h"
#include "stage_world.h"
#include "support/run_task.h"

#include <functional>
#include <gtest/gtest.h>

using qor::Json;
using qor::QorSyncResult;
using namespace qortest;

namespace {

std::string u8(const QString& s) {
    return s.toStdString();
}

// ERAC is SOURCE=BOTH while EOTP is WEB, so the tests that use this text also show that the ERAC
// stage accepts BOTH. The keys differ by EI, which ERAC lacks, and both stages insist on their
// exact key.
const QString kIni = QStringLiteral("[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY=ESERV,BOX,EI,ID\n"
                                    "[TABLE]\nNAME=ERAC\nSOURCE=BOTH\nKEY=ESERV,BOX,ID\n");
// Four ERAC fields are declared here in a shape the import file does not take over: RBR N 5,3,
// IZN_BEZ N 15,2, IZNOS N 25,0 and KOMENTAR C 300. The test with the fiscal rows lists what the
// file has instead.
const QString kStructures = QStringLiteral(
    "[TABLE]\nTABLE=EOTP\nSTRUC={{\"ESERV\",\"C\",1,0},{\"BOX\",\"C\",1,0},{\"EI\",\"C\",1,0},"
    "{\"ID\",\"C\",20,0},{\"IZNOS\",\"N\",15,2},{\"DT_LAST\",\"C\",14,0}}\n"
    "[TABLE]\nTABLE=ERAC\nSTRUC={{\"ESERV\",\"C\",1,0},{\"BOX\",\"C\",1,0},{\"ID\",\"C\",20,0},"
    "{\"RBR\",\"N\",5,3},{\"IZN_BEZ\",\"N\",15,2},{\"IZNOS\",\"N\",25,0},{\"KOMENTAR\",\"C\",300,0},"
    "{\"DT_LAST\",\"C\",14,0}}\n");

// The local ERAC table as RUV keeps it (a text field of 300 cannot be a
// DBF field).
void writeLocalErac(StageWorld& world) {
    // These widths are the ones expected of ERAC_IMPORT.DBF, so rows can be compared between the
    // file and the local table. The empty row list makes a table that exists but holds nothing, so
    // what it holds later came from the import.
    world.writeLocalTable(QStringLiteral("ERAC"),
                          {{QStringLiteral("ESERV"), QStringLiteral("C"), 1, 0},
                           {QStringLiteral("BOX"), QStringLiteral("C"), 1, 0},
                           {QStringLiteral("ID"), QStringLiteral("C"), 20, 0},
                           {QStringLiteral("RBR"), QStringLiteral("N"), 18, 0},
                           {QStringLiteral("IZN_BEZ"), QStringLiteral("N"), 18, 2},
                           {QStringLiteral("IZNOS"), QStringLiteral("N"), 20, 2},
                           {QStringLiteral("KOMENTAR"), QStringLiteral("C"), 254, 0},
                           {QStringLiteral("DT_LAST"), QStringLiteral("C"), 14, 0}},
                          {});
}

Json edocSeed(const char* space, std::vector<Json> rows) {
    return Json{{space, {{{"firm_id", "7001"}, {"pos_god", "2025"}, {"rows", std::move(rows)}}}}};
}

Json eotpRow(const char* id, const char* stamp) {
    return Json{{"ESERV", "E"}, {"BOX", "I"},       {"EI", "1"},
                {"ID", id},     {"IZNOS", 12000.0}, {"DT_LAST", stamp}};
}

// Zero changes is a success for eOtp: the file is written with no records and the IMPORT run still
// follows the GET run. ERAC differs here when its filter leaves nothing, see
// OnlyFiscalRowsWriteNoFileAndImportNothing.
TEST(EotpImport, WithoutChangesStillWritesAnEmptyFileAndImports) {
    StageWorld world;
    world.writeIni(kIni);
    world.writeBaseSql(kStructures);
    const QorSyncResult result = runTask(world.runner->syncEotp(world.firm()));
    EXPECT_TRUE(result.ok) << u8(result.message);
    EXPECT_EQ(u8(result.message), "EOTP OK, WEB promena: 0");
    EXPECT_TRUE(world.hasExchangeFile(QStringLiteral("EOTP_IMPORT.DBF")));
    EXPECT_EQ(world.exchangeRows(QStringLiteral("EOTP_IMPORT.DBF")).size(), 0u);
    EXPECT_EQ(world.recordedCommands(), (QStringList{QStringLiteral("GET"), QStringLiteral("IMPORT")}));
    EXPECT_TRUE(result.log.contains(QStringLiteral("TABLE=EOTP"))) << u8(result.log);
}

TEST(EotpImport, ChangesLandInTheLocalTable) {
    StageWorld world(
        edocSeed("eotp", {eotpRow("OTP-1", "20250107101500"), eotpRow("OTP-2", "20250109090000")}));
    world.writeIni(kIni);
    world.writeBaseSql(kStructures);
    const QorSyncResult result = runTask(world.runner->syncEotp(world.firm()));
    EXPECT_EQ(u8(result.message), "EOTP OK, WEB promena: 2");
    // The higher stamp of the two rows, the one of OTP-2; OTP-1 has 20250107101500.
    EXPECT_EQ(u8(result.maxDtLast), "20250109090000");
    EXPECT_EQ(byKey(world.localRows(QStringLiteral("EOTP")), "id"), byKey(world.server->rows("eotp"), "id"));
}

TEST(EracImport, FiscalRowsNeverReachTheImportFileAndAmountsAreRepaired) {
    // Rows 57 and 58 carry F in ESERV, the second one as " f " under a lower-case field name, so
    // the filter has to ignore field name case, value case and surrounding spaces. Row 88001 has
    // plain comma amounts; row 88002 has a letter after its number, a comment and a stamp inside
    // the amount, an empty IZNOS and no stamp of its own.
    StageWorld world(edocSeed(
        "erac", {Json{{"ESERV", "S"},
                      {"BOX", "I"},
                      {"ID", "88001"},
                      {"RBR", 1},
                      {"IZN_BEZ", "10000,00"},
                      {"IZNOS", "12000,00"},
                      {"DT_LAST", "20250108120000"}},
                 Json{{"ESERV", "S"},
                      {"BOX", "I"},
                      {"ID", "88002"},
                      {"RBR", "2x"},
                      {"IZN_BEZ", "1500,00 avans za mart 20250115102233"},
                      {"IZNOS", ""},
                      {"DT_LAST", ""}},
                 Json{{"ESERV", "F"}, {"BOX", "I"}, {"ID", "57"}, {"DT_LAST", "20250115102233"}},
                 Json{{"eserv", " f "}, {"BOX", "I"}, {"ID", "58"}, {"DT_LAST", "20250115102234"}}}));
    world.writeIni(kIni);
    world.writeBaseSql(kStructures);
    writeLocalErac(world);

    const QorSyncResult result = runTask(world.runner->syncErac(world.firm()));
    EXPECT_TRUE(result.ok) << u8(result.message);
    EXPECT_EQ(u8(result.message), "ERAC OK, WEB promena: 2");

    const QByteArray image = world.ruv.readBytes(world.exchangePath(QStringLiteral("ERAC_IMPORT.DBF")));
    // A string_view owns nothing, so the bytes are kept in the named image for as long as records
    // is read.
    const qor::DbfRecords records(std::string_view(image.constData(), std::size_t(image.size())));
    std::vector<std::string> declared;
    for (const auto& f : records.fields()) {
        declared.push_back(
            QStringLiteral("%1 %2 %3.%4").arg(f.name, f.type).arg(f.length).arg(f.decimals).toStdString());
    }
    // Expected as name, type, length and decimals. ESERV, BOX, ID and DT_LAST keep their declared
    // size, while RBR goes from 5.3 to 18.0, IZN_BEZ from 15.2 to 18.2, IZNOS from 25.0 to 20.2
    // and KOMENTAR from 300 to 254.
    EXPECT_EQ(declared, (std::vector<std::string>{"ESERV C 1.0", "BOX C 1.0", "ID C 20.0", "RBR N 18.0",
                                                  "IZN_BEZ N 18.2", "IZNOS N 20.2", "KOMENTAR C 254.0",
                                                  "DT_LAST C 14.0"}));

    const auto rows = byKey(world.exchangeRows(QStringLiteral("ERAC_IMPORT.DBF")), "id");
    // Asserted, not just expected, because at() below throws for an id that is absent.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at("88001"), "box=I;dt_last=20250108120000;eserv=S;id=88001;izn_bez=10000.0;iznos=12000.0;"
                                "komentar=;rbr=1;");
    // The service stamps a row that came without a stamp, so the one in the
    // amount text does not replace it.
    std::string serverStamp;
    for (const Json& row : world.server->rows("erac")) {
        if (row.value("ID", "") == "88002") {
            serverStamp = row.value("DT_LAST", "");
        }
    }
    // Guards the next check: were the stamp left empty, the expected text would merely contain an
    // empty dt_last and could match a wrong row.
    EXPECT_EQ(serverStamp.size(), 14u);
    // Traced from the seed: IZN_BEZ "1500,00 avans za mart 20250115102233" yields the amount
    // 1500.0 and the comment "avans za mart", the 14 digits are dropped from the text, the empty
    // IZNOS takes the same 1500.0, and RBR "2x" becomes 2.
    EXPECT_EQ(rows.at("88002"),
              "box=I;dt_last=" + serverStamp +
                  ";eserv=S;id=88002;izn_bez=1500.0;iznos=1500.0;komentar=avans za mart;rbr=2;");
    EXPECT_EQ(byKey(world.localRows(QStringLiteral("ERAC")), "id"), rows);
}

TEST(EracImport, OnlyFiscalRowsWriteNoFileAndImportNothing) {
    StageWorld world(
        edocSeed("erac", {Json{{"ESERV", "F"}, {"BOX", "I"}, {"ID", "57"}, {"DT_LAST", "20250115102233"}}}));
    world.writeIni(kIni);
    world.writeBaseSql(kStructures);
    const QorSyncResult result = runTask(world.runner->syncErac(world.firm()));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(u8(result.message), "ERAC OK, WEB promena: 0");
    EXPECT_FALSE(world.hasExchangeFile(QStringLiteral("ERAC_IMPORT.DBF")));
    // A lone GET: with no row left after the filter, the stage ends before the file and the IMPORT
    // run.
    EXPECT_EQ(world.recordedCommands(), QStringList{QStringLiteral("GET")});
}

// ---- Refusals before anything is written ------------------------------------

struct EdocCase {
    const char* name;
    bool eotp;
    QString ini;
    std::string message;
    std::function<void(qor::SyncFirm&)> editFirm = nullptr;
    std::vector<std::pair<const char*, QByteArray>> env = {};
    // Program runs expected; the default 0 means that the refusal has to come before the program
    // is started.
    int runs = 0;
};

class EdocRefusal : public ::testing::TestWithParam<EdocCase> {};

TEST_P(EdocRefusal, EndsTheStageWithItsMessage) {
    const EdocCase& c = GetParam();
    // A change is waiting on the server in each case, so a stage that missed its refusal would
    // have something to write into the file checked below.
    StageWorld world(edocSeed(c.eotp ? "eotp" : "erac", {eotpRow("X", "20250101000000")}));
    // Pointers keep the ScopedVariable objects in place when the vector grows, and the vector
    // holds them until the test body ends, past the stage call.
    std::vector<std::unique_ptr<ScopedVariable>> env;
    for (const auto& [name, value] : c.env) {
        env.push_back(std::make_unique<ScopedVariable>(name, value));
    }
    world.writeIni(c.ini);
    world.writeBaseSql(kStructures);
    qor::SyncFirm firm = world.firm();
    if (c.editFirm) {
        c.editFirm(firm);
    }
    const QorSyncResult result =
        runTask(c.eotp ? world.runner->syncEotp(firm) : world.runner->syncErac(firm));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(u8(result.message), c.message);
    EXPECT_EQ(world.recordedCommands().size(), c.runs);
    EXPECT_FALSE(world.hasExchangeFile(c.eotp ? QStringLiteral("EOTP_IMPORT.DBF")
                                              : QStringLiteral("ERAC_IMPORT.DBF")));
}

// Order matters in KEY: BOX,ESERV,EI,ID names the right fields and is still refused. An unlisted
// table is reported with the prefix "Greška u QOR_SYNC.INI: ", while the stage's own rules for
// SOURCE and KEY have messages without it. GetRunFails is the one case that reaches the program:
// its first run ends with code 4, so runs is 1.
INSTANTIATE_TEST_SUITE_P(
    Edoc, EdocRefusal,
    ::testing::Values(EdocCase{"EotpWithSourcePc", true,
                               QStringLiteral("[TABLE]\nNAME=EOTP\nSOURCE=PC\nKEY=ESERV,BOX,EI,ID\n"),
                               "Tabela EOTP u QOR_SYNC.INI mora imati SOURCE=WEB."},
                      EdocCase{"EracWithTheEotpKey", false,
                               QStringLiteral("[TABLE]\nNAME=ERAC\nSOURCE=WEB\nKEY=ESERV,BOX,EI,ID\n"),
                               "Tabela ERAC u QOR_SYNC.INI mora imati KEY=ESERV,BOX,ID."},
                      EdocCase{"EotpKeyInAnotherOrder", true,
                               QStringLiteral("[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY=BOX,ESERV,EI,ID\n"),
                               "Tabela EOTP u QOR_SYNC.INI mora imati KEY=ESERV,BOX,EI,ID."},
                      EdocCase{"EracNotListed", false,
                               QStringLiteral("[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY=ESERV,BOX,EI,ID\n"),
                               "Greška u QOR_SYNC.INI: Tabela ERAC nije navedena u QOR_SYNC.INI."},
                      EdocCase{"NoLocalFirm", true, kIni, "Nije upisan lokalni broj firme.",
                               [](qor::SyncFirm& f) {
                                   f.localFirm.clear();
                               }},
                      EdocCase{"NoServerFirm", false, kIni, "Nije pronađen WEB firm_id.",
                               [](qor::SyncFirm& f) {
                                   f.firmId.clear();
                               }},
                      EdocCase{"LocalFirmWithADriveColon", true, kIni,
                               "Neispravan lokalni broj firme: C:001.",
                               [](qor::SyncFirm& f) {
                                   // A colon after a letter reads as a drive on Windows, so such a
                                   // number could point a path elsewhere; the message quotes the
                                   // refused text.
                                   f.localFirm = QStringLiteral("C:001");
                               }},
                      EdocCase{"GetRunFails",
                               false,
                               kIni,
                               "GET SOURCE=WEB greška (exit code 4).",
                               nullptr,
                               {{"QOR_LOCAL_SYNC_EXIT_CODE", "4"}},
                               1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures that reach the cycle ------------------------------------------

TEST(EdocFailures, AMissingStructureFileAndAServerRefusalPropagate) {
    // No BASE_SQL.INI is written at first. Both failures here leave the stage as exceptions,
    // unlike the refusals above, which come back as results with ok false, so a caller has to
    // handle both ways.
    StageWorld world;
    world.writeIni(kIni);
    try {
        runTask(world.runner->syncEotp(world.firm()));
        ADD_FAILURE() << "no error";
    } catch (const qor::PlainError& e) {
        EXPECT_EQ(u8(e.textForm()), "Exception: Ne postoji definicija struktura: " + u8(world.ruv.ruvPath()) +
                                        "SYS\\BASE_SQL.INI");
    }
    // The same world and runner go on after the exception, so a failed stage must leave the runner
    // usable.
    world.writeBaseSql(kStructures);
    world.server->addFault(
        Json{{"path", "/sync/erac/changes"}, {"status", 500}, {"body", {{"detail", "Kvar."}}}});
    try {
        runTask(world.runner->syncErac(world.firm()));
        ADD_FAILURE() << "no error";
    } catch (const qor::SyncApiException& e) {
        // The detail of the 500 answer becomes the message as it stands.
        EXPECT_EQ(u8(e.message()), "Kvar.");
    }
    EXPECT_FALSE(world.hasExchangeFile(QStringLiteral("ERAC_IMPORT.DBF")));
}

} // namespace
