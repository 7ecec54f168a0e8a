// BOTH stage end to end: server changes come down into import files that
// the stand-in imports into its local tables.
#include "stage_world.h"
#include "support/run_task.h"

#include <functional>
#include <gtest/gtest.h>

using qor::Json;
using qor::QorSyncResult;
using namespace qortest;

namespace {

// Gives UTF-8, so messages with letters such as š compare equal to the literals and print readably
// when a test fails.
std::string u8(const QString& s) {
    return s.toStdString();
}

const QString kIni = QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=BOTH\nKEY=SIFRA\n");
// The stage needs this structure to write a table's import file. An entry gives name, type, width
// and decimals, so CENA is a number 12 wide with 2 decimals.
const QString kStructures = QStringLiteral(
    "[TABLE]\nTABLE=ARTIKLI\n"
    "STRUC={{\"SIFRA\",\"C\",10,0},{\"NAZIV\",\"C\",40,0},{\"CENA\",\"N\",12,2},{\"DT_LAST\",\"C\",14,0}}\n");

// Firm and year must be those the stage syncs for, or the seeded rows would never reach it.
Json serverTable(const char* table, std::vector<Json> rows) {
    return Json{{"firm_id", "7001"},
                {"pos_god", "2025"},
                {"table", table},
                {"key_fields", {"sifra"}},
                {"rows", std::move(rows)}};
}

// Built from kIni when the program starts, which works because constants of one file are
// initialised in the order they are defined.
const QString kTwoTables = kIni + QStringLiteral("[TABLE]\nNAME=KUPCI\nSOURCE=BOTH\nKEY=SIFRA\n");
const QString kTwoStructures =
    kStructures + QStringLiteral("[TABLE]\nTABLE=KUPCI\nSTRUC={{\"SIFRA\",\"C\",10,0}}\n");

TEST(BothImport, ServerChangesLandInTheLocalTablesAndATableWithoutChangesIsImportedToo) {
    // Only ARTIKLI is seeded; KUPCI is set up below but has nothing on the server.
    StageWorld world(Json{{"tables",
                           {serverTable("artikli", {artikl("A1", "Olovka", 45.5, "20250101000001"),
                                                    artikl("A2", "Štapić", 10, "20250101000002")})}}});
    world.writeIni(kTwoTables);
    world.writeBaseSql(kTwoStructures);

    const QorSyncResult first = runTask(world.runner->syncBothTables(world.firm()));
    EXPECT_TRUE(first.ok) << u8(first.message);
    EXPECT_EQ(u8(first.message), "BOTH WEB -> PC OK: ARTIKLI: 2, KUPCI: 0");
    EXPECT_TRUE(first.log.contains(QStringLiteral("[START]=IMPORT"))) << u8(first.log);
    // One GET for each table and then a single IMPORT for both, so the import starts only after
    // the last table has been fetched.
    EXPECT_EQ(world.recordedCommands(),
              (QStringList{QStringLiteral("GET"), QStringLiteral("GET"), QStringLiteral("IMPORT")}));
    // The file exists with no rows in it: a table without changes still gets an import file.
    EXPECT_EQ(world.exchangeRows(QStringLiteral("KUPCI_IMPORT.DBF")).size(), 0u);
    // Compared by key, so the order of the rows plays no part.
    EXPECT_EQ(byKey(world.localRows(QStringLiteral("ARTIKLI"))),
              byKey(world.server->rows("table", "artikli")));

    // The next cycle asks from the local stamp and count on: nothing new,
    // and both tables still take part in the import.
    world.renewRunner();
    // The newest local stamp is 20250101000002 with one row, A2, so the server has nothing to add
    // and both counts are 0.
    const QorSyncResult second = runTask(world.runner->syncBothTables(world.firm()));
    EXPECT_EQ(u8(second.message), "BOTH WEB -> PC OK: ARTIKLI: 0, KUPCI: 0");
    // The record runs on across runners; mid(3) leaves out the three commands of the first cycle.
    EXPECT_EQ(world.recordedCommands().mid(3),
              (QStringList{QStringLiteral("GET"), QStringLiteral("GET"), QStringLiteral("IMPORT")}));
    EXPECT_EQ(byKey(world.localRows(QStringLiteral("ARTIKLI"))),
              byKey(world.server->rows("table", "artikli")));
}

TEST(BothImport, AfterPcAndBothStagesTheLocalAndServerTablesHoldTheSameRows) {
    StageWorld world;
    world.writeIni(QStringLiteral("[SYNC]\nDEL_DBF=1\n") + kIni);
    world.writeBaseSql(kStructures);
    world.writeLocalTable(
        QStringLiteral("ARTIKLI"), artikliFields(),
        {artikl("A1", "Olovka", 45.5, "20250102000001"), artikl("A2", "Sveska", 120, "20250102000002")});

    // A SOURCE=BOTH table also goes up in the PC stage. This puts A1 and A2 on the server before
    // the web touches them.
    const QorSyncResult pc = runTask(world.runner->exportPcTables(world.serverStamps(), world.firm()));
    EXPECT_TRUE(pc.ok) << u8(pc.message);
    // Meanwhile the web changes A2 and adds A3.
    const qor::FirmCall call{.firmId = kFirmId, .year = kYear, .token = kToken};
    // A2 gets 20250103000000 here against 20250102000002 locally, so the web's version is the
    // newer one and must win.
    runTask(world.api->uploadPcTable(
        call, {QStringLiteral("sifra")},
        {artikl("A2", "Sveska (web)", 150, "20250103000000"), artikl("A3", "Lenjir", 60, "20250103000001")},
        QStringLiteral("artikli")));
    const QorSyncResult both = runTask(world.runner->syncBothTables(world.firm()));
    EXPECT_TRUE(both.ok) << u8(both.message);

    const auto local = byKey(world.localRows(QStringLiteral("ARTIKLI")));
    EXPECT_EQ(local, byKey(world.server->rows("table", "artikli")));
    // A1 stays, A2 is replaced and A3 is added. The size also rules out two tables that are equal
    // only because both are empty.
    EXPECT_EQ(local.size(), 3u);
    // Equal tables alone would not tell which A2 survived; this shows that the web text replaced
    // the local one.
    EXPECT_NE(local.at("A2").find("Sveska (web)"), std::string::npos);
}

// ---- Failures and special outcomes ------------------------------------------

struct BothCase {
    const char* name;
    QString ini;
    // A null string means that BASE_SQL.INI is not written at all.
    QString structures;
    // Runs after the INI files are written and just before the stage starts.
    std::function<void(StageWorld&)> arrange;
    bool ok;
    std::string message;
    QStringList commands;
    std::function<void(qor::SyncFirm&)> editFirm = nullptr;
    std::function<void(StageWorld&)> check = nullptr;
    std::vector<std::pair<const char*, QByteArray>> env = {};
};

class BothOutcome : public ::testing::TestWithParam<BothCase> {};

TEST_P(BothOutcome, IsReportedWithTheStagesMessage) {
    const BothCase& c = GetParam();
    // Both tables have one row on the server, so an import file with one row proves that its table
    // was really fetched.
    StageWorld world(Json{{"tables",
                           {serverTable("artikli", {artikl("A1", "Olovka", 1, "20250101000001")}),
                            serverTable("kupci", {artikl("K1", "Kupac", 1, "20250101000001")})}}});
    // The guards stay in this vector until the test ends, so the variables are still set while the
    // stage runs.
    std::vector<std::unique_ptr<ScopedVariable>> env;
    for (const auto& [name, value] : c.env) {
        env.push_back(std::make_unique<ScopedVariable>(name, value));
    }
    world.writeIni(c.ini);
    // isNull and not isEmpty: an empty but non-null text would still be written as a file.
    if (!c.structures.isNull()) {
        world.writeBaseSql(c.structures);
    }
    if (c.arrange) {
        c.arrange(world);
    }
    qor::SyncFirm firm = world.firm();
    if (c.editFirm) {
        c.editFirm(firm);
    }
    const QorSyncResult result = runTask(world.runner->syncBothTables(firm));
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(u8(result.message), c.message);
    // The message alone does not show how far the stage got; the commands do.
    EXPECT_EQ(world.recordedCommands(), c.commands);
    if (c.check) {
        c.check(world);
    }
}

// INI and firm errors end the stage before any command. A table that fails later does not keep the
// next one from being fetched, but it does prevent the IMPORT, so none of the failing cases lists
// one.
INSTANTIATE_TEST_SUITE_P(
    Both, BothOutcome,
    ::testing::Values(
        BothCase{"NoBothTableEvenWithoutALocalFirm",
                 QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=PC\nKEY=SIFRA\n"
                                "[TABLE]\nNAME=XDEL_SIF\nSOURCE=BOTH\nKEY=TNAME,IDKEY,DT_LAST\n"),
                 kStructures,
                 nullptr,
                 true,
                 "Nema tabela sa SOURCE=BOTH u QOR_SYNC.INI.",
                 {},
                 [](qor::SyncFirm& f) {
                     // An empty local firm is an error elsewhere, yet this case succeeds: the
                     // stage looks for BOTH tables first. XDEL_SIF does not count as one, although
                     // its SOURCE is BOTH.
                     f.localFirm.clear();
                 }},
        BothCase{"IniError",
                 QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=BOTH\n"),
                 kStructures,
                 nullptr,
                 false,
                 "Greška u QOR_SYNC.INI: Tabela ARTIKLI nema KEY.",
                 {}},
        BothCase{"NoLocalFirm",
                 kIni,
                 kStructures,
                 nullptr,
                 false,
                 "Nije upisan lokalni broj firme.",
                 {},
                 [](qor::SyncFirm& f) {
                     // A blank instead of an empty string, so the number must be trimmed before it
                     // is judged missing.
                     f.localFirm = QStringLiteral(" ");
                 }},
        BothCase{"NoServerFirm",
                 kIni,
                 kStructures,
                 nullptr,
                 false,
                 "Nije pronađen WEB firm_id.",
                 {},
                 [](qor::SyncFirm& f) {
                     f.firmId = QStringLiteral(" ");
                 }},
        BothCase{"LocalFirmThatWouldLeaveTheSyncFolder",
                 kIni,
                 kStructures,
                 nullptr,
                 false,
                 "Neispravan lokalni broj firme: 001\\..\\X.",
                 {},
                 [](qor::SyncFirm& f) {
                     // As a folder name this would step out of 001 and into its neighbour X, so it
                     // is refused before any path is used.
                     f.localFirm = QStringLiteral("001\\..\\X");
                 }},
        BothCase{"MissingStructureOfOneTableStopsTheImport",
                 kTwoTables,
                 kStructures,
                 nullptr,
                 false,
                 "BOTH WEB -> PC nije uspeo: KUPCI: Tabela KUPCI nije pronađena u BASE_SQL.INI.",
                 {QStringLiteral("GET"), QStringLiteral("GET")},
                 nullptr,
                 [](StageWorld& w) {
                     // ARTIKLI was fetched and its file written, yet the local table stays empty
                     // because the import never ran.
                     EXPECT_EQ(w.exchangeRows(QStringLiteral("ARTIKLI_IMPORT.DBF")).size(), 1u);
                     EXPECT_FALSE(w.hasExchangeFile(QStringLiteral("KUPCI_IMPORT.DBF")));
                     EXPECT_TRUE(w.localRows(QStringLiteral("ARTIKLI")).empty());
                 }},
        BothCase{"ServerRefusal",
                 kTwoTables,
                 kTwoStructures,
                 [](StageWorld& w) {
                     // The fault meets only the first request, the one for ARTIKLI; KUPCI is then
                     // answered normally. The detail text has to turn up in the stage's message.
                     w.server->addFault(Json{{"path", "/sync/tables/changes"},
                                             {"status", 503},
                                             {"body", {{"detail", "Servis je zauzet."}}}});
                 },
                 false,
                 "BOTH WEB -> PC nije uspeo: ARTIKLI: Servis je zauzet.",
                 {QStringLiteral("GET"), QStringLiteral("GET")},
                 nullptr,
                 [](StageWorld& w) {
                     // KUPCI was fetched although ARTIKLI before it had been refused.
                     EXPECT_EQ(w.exchangeRows(QStringLiteral("KUPCI_IMPORT.DBF")).size(), 1u);
                 }},
        BothCase{"GetRunFails",
                 kIni,
                 kStructures,
                 nullptr,
                 false,
                 "BOTH WEB -> PC nije uspeo: ARTIKLI: GET SOURCE=WEB greška (exit code 3).",
                 {QStringLiteral("GET")},
                 nullptr,
                 [](StageWorld& w) { EXPECT_FALSE(w.hasExchangeFile(QStringLiteral("ARTIKLI_IMPORT.DBF"))); },
                 {{"QOR_LOCAL_SYNC_EXIT_CODE", "3"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike a single table missing from the file, which shows only after the GET runs, a missing file
// stops the stage before its first command.
TEST(BothMissingStructureFile, IsNamedWithItsPath) {
    StageWorld world;
    world.writeIni(kIni);
    const QorSyncResult result = runTask(world.runner->syncBothTables(world.firm()));
    EXPECT_FALSE(result.ok);
    // ruvPath() already ends with a separator, so SYS follows it directly.
    EXPECT_EQ(u8(result.message), "Ne postoji " + u8(world.ruv.ruvPath()) + "SYS\\BASE_SQL.INI");
    EXPECT_TRUE(world.recordedCommands().isEmpty());
}

} // namespace
