// PC stage end to end: the stand-in exports local rows, the stage uploads
// them to the reference service.
#include "stage_world.h"
#include "support/run_task.h"

#include <functional>
#include <gtest/gtest.h>

using qor::Json;
using qor::QorSyncResult;
using namespace qortest;

namespace {

// Gives UTF-8 bytes, so messages with letters such as č compare equal to the plain literals here
// and stay readable when an expectation fails.
std::string u8(const QString& s) {
    return s.toStdString();
}

// Puts a [SYNC] section with DEL_DBF=Da or DEL_DBF=ne ahead of the given [TABLE] sections. Cases
// that pass the table text alone leave the setting out of the INI.
QString iniWith(bool delDbf, const QString& tables) {
    return QStringLiteral("[SYNC]\nDEL_DBF=%1\n\n")
               .arg(delDbf ? QStringLiteral("Da") : QStringLiteral("ne")) +
           tables;
}

const QString kArtikliBoth = QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=BOTH\nKEY=SIFRA\n");

// Asks the server for its stamps right before the export, so a second call continues from what the
// first one uploaded. Tests that need a fixed or empty stamp map call exportPcTables themselves.
QorSyncResult exportNow(StageWorld& world) {
    return runTask(world.runner->exportPcTables(world.serverStamps(), world.firm()));
}

// The parameter is the DEL_DBF setting. Rows and messages must come out the same either way; only
// the fate of the export file differs.
class PcUpload : public ::testing::TestWithParam<bool> {};

TEST_P(PcUpload, LocalRowsReachTheServerAndTheNextRunSendsOnlyNewerOnes) {
    const bool delDbf = GetParam();
    StageWorld world;
    world.writeIni(iniWith(delDbf, kArtikliBoth));
    // The stamps rise by one from row to row, so the greatest, 20250101000003 of A3, is what
    // maxDtLast and the next DT_LAST command must show.
    std::vector<Json> local{artikl("A1", "Olovka", 45.5, "20250101000001"),
                            artikl("A2", "Sveska", 120, "20250101000002"),
                            artikl("A3", "Čokolada", 89.9, "20250101000003")};
    world.writeLocalTable(QStringLiteral("ARTIKLI"), artikliFields(), local);

    const QorSyncResult first = exportNow(world);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(u8(first.message), "PC OK: ARTIKLI (dodato 3, izmenjeno 0, preskočeno 0)");
    EXPECT_EQ(u8(first.maxDtLast), "20250101000003");
    // With no rows on the server yet, the table starts from fourteen zeros, which sort below the
    // stamps of the local rows. The command has the table in lower case although the INI writes it
    // in upper case.
    EXPECT_TRUE(first.log.contains(QStringLiteral("[START]=DT_LAST:artikli:00000000000000")))
        << u8(first.log);
    // byKey turns both sides into maps, so row order and the case of field names don't matter,
    // while name, price and stamp of each key must survive the trip.
    EXPECT_EQ(byKey(world.server->rows("table", "artikli")),
              byKey(world.localRows(QStringLiteral("ARTIKLI"))));
    EXPECT_EQ(world.hasExchangeFile(QStringLiteral("ARTIKLI_EXPORT.DBF")), !delDbf);

    // A2 gets a stamp above 20250101000003 and A4 is new, while A1 and A3 keep stamps that are not
    // above it. Only two rows are due, which gives one added and one changed.
    local[1] = artikl("A2", "Sveska A4", 130, "20250102000000");
    local.push_back(artikl("A4", "Gumica", 20, "20250102000001"));
    world.writeLocalTable(QStringLiteral("ARTIKLI"), artikliFields(), local);
    world.renewRunner();

    const QorSyncResult second = exportNow(world);
    EXPECT_EQ(u8(second.message), "PC OK: ARTIKLI (dodato 1, izmenjeno 1, preskočeno 0)");
    EXPECT_EQ(world.recordedCommands(), (QStringList{QStringLiteral("DT_LAST:artikli:00000000000000"),
                                                     QStringLiteral("DT_LAST:artikli:20250101000003")}));
    EXPECT_EQ(byKey(world.server->rows("table", "artikli")),
              byKey(world.localRows(QStringLiteral("ARTIKLI"))));
}

INSTANTIATE_TEST_SUITE_P(Pc, PcUpload, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? "DeletingExportFiles" : "KeepingExportFiles";
});

// XDEL_SIF stands second here, so seeing it run first cannot be a result of the INI order. Its KEY
// has the three fields the stage insists on; the XdelWithoutItsKeys case leaves out DT_LAST and is
// refused.
const QString kXdelAfterArtikli =
    QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=PC\nKEY=SIFRA\n\n"
                   "[TABLE]\nNAME=XDEL_SIF\nSOURCE=PC\nKEY=TNAME,IDKEY,DT_LAST\n");

QList<qor::DbfField> xdelFields() {
    return {{QStringLiteral("TNAME"), QStringLiteral("C"), 10, 0},
            {QStringLiteral("IDKEY"), QStringLiteral("C"), 20, 0},
            {QStringLiteral("DT_LAST"), QStringLiteral("C"), 14, 0}};
}

// The INI lists XDEL_SIF but no local table is written for it. The stage has to go on to ARTIKLI,
// keep ok true and mention the absent table only among those without changes.
TEST(PcXdel, GoesFirstAndAloneAndAMissingLocalTableIsNoError) {
    StageWorld world;
    world.writeIni(iniWith(true, kXdelAfterArtikli));
    world.writeLocalTable(QStringLiteral("ARTIKLI"), artikliFields(),
                          {artikl("A1", "Olovka", 1, "20250101000001")});

    const QorSyncResult result = exportNow(world);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(u8(result.message),
              "PC OK: ARTIKLI (dodato 1, izmenjeno 0, preskočeno 0); nema promena: XDEL_SIF "
              "(lokalna tabela ne postoji)");
    // Two commands mean two runs of the program: XDEL_SIF has one to itself, and ARTIKLI follows
    // in the next. Ordinary tables share a run, as the cases with kThreeTables and one run show.
    EXPECT_EQ(world.recordedCommands(), (QStringList{QStringLiteral("DT_LAST:xdel_sif:00000000000000"),
                                                     QStringLiteral("DT_LAST:artikli:00000000000000")}));
    EXPECT_EQ(world.server->rows("table", "artikli").size(), 1u);
}

TEST(PcXdel, DeletionsReachTheServerBeforeTheOtherTables) {
    // The server starts with A1 and A2 already stored for the same firm and year that the world
    // uses; otherwise the deletion below would have nothing to hit.
    StageWorld world(Json{
        {"tables",
         {{{"firm_id", "7001"},
           {"pos_god", "2025"},
           {"table", "artikli"},
           {"key_fields", {"sifra"}},
           {"rows",
            {artikl("A1", "Olovka", 1, "20250101000001"), artikl("A2", "Sveska", 2, "20250101000001")}}}}}});
    world.writeIni(iniWith(false, kXdelAfterArtikli));
    // One deletion record: key A1 of table ARTIKLI. No local ARTIKLI is written, so a change in
    // the server's articles can come only from this row.
    world.writeLocalTable(QStringLiteral("XDEL_SIF"), xdelFields(),
                          {Json{{"TNAME", "ARTIKLI"}, {"IDKEY", "A1"}, {"DT_LAST", "20250105000000"}}});

    const QorSyncResult result = exportNow(world);
    // The deletion record itself counts as one added row of XDEL_SIF; the message has no separate
    // count for what it removed.
    EXPECT_EQ(u8(result.message),
              "PC OK: XDEL_SIF (dodato 1, izmenjeno 0, preskočeno 0); nema promena: ARTIKLI");
    const auto rows = byKey(world.server->rows("table", "artikli"));
    // The size and the key are both checked: one row left could also mean that A2 was removed
    // instead of A1.
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.count("A2"), 1u);
}

// ---- Failures and special outcomes ------------------------------------------

struct PcCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the list.
    const char* name;
    QString ini;
    std::function<void(StageWorld&)> arrange;
    bool ok;
    std::string message;
    // Runs of the stand-in the stage made.
    int runs;
    // Unset means an empty map, not the server's stamps: these cases never ask the server where to
    // start.
    std::optional<QMap<QString, QString>> stamps = std::nullopt;
    std::function<void(qor::SyncFirm&)> editFirm = nullptr;
    std::function<void(StageWorld&)> check = nullptr;
    // Fault variables of the stand-in for this case.
    std::vector<std::pair<const char*, QByteArray>> env = {};
};

class PcOutcome : public ::testing::TestWithParam<PcCase> {};

TEST_P(PcOutcome, IsReportedWithTheStagesMessage) {
    const PcCase& c = GetParam();
    StageWorld world;
    // ScopedVariable can be neither copied nor moved, hence the pointers. They live until the test
    // ends, because the program inherits the variables when the export starts it.
    std::vector<std::unique_ptr<ScopedVariable>> env;
    for (const auto& [name, value] : c.env) {
        env.push_back(std::make_unique<ScopedVariable>(name, value));
    }
    // A null text writes no INI at all, whereas an empty but non-null one would write an empty
    // file.
    if (!c.ini.isNull()) {
        world.writeIni(c.ini);
    }
    if (c.arrange) {
        c.arrange(world);
    }
    qor::SyncFirm firm = world.firm();
    if (c.editFirm) {
        c.editFirm(firm);
    }
    const QMap<QString, QString> stamps = c.stamps ? *c.stamps : QMap<QString, QString>{};
    const QorSyncResult result = runTask(world.runner->exportPcTables(stamps, firm));
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(u8(result.message), c.message);
    // Counting runs separates a refusal before the program starts, 0, from a failure during or
    // after its run, 1.
    EXPECT_EQ(world.recordedCommands().size(), c.runs);
    if (c.check) {
        c.check(world);
    }
}

// Two tables with SOURCE=PC and one with BOTH, all in the same run. Their order here is also the
// order of the uploads, on which the fault cases below rely.
const QString kThreeTables = QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=PC\nKEY=SIFRA\n"
                                            "[TABLE]\nNAME=KUPCI\nSOURCE=PC\nKEY=SIFRA\n"
                                            "[TABLE]\nNAME=MESTA\nSOURCE=BOTH\nKEY=SIFRA\n");

// Gives each table one row, X1, newer than the empty starting stamp, so that each yields an export
// file to upload.
void threeLocalTables(StageWorld& world) {
    for (const char* table : {"ARTIKLI", "KUPCI", "MESTA"}) {
        world.writeLocalTable(QString::fromLatin1(table), artikliFields(),
                              {artikl("X1", table, 1, "20250101000001")});
    }
}

// The cases go roughly from settings refused before any run to failures of the program and of the
// uploads.
INSTANTIATE_TEST_SUITE_P(
    Pc, PcOutcome,
    ::testing::Values(
        PcCase{"NoPcTables", QStringLiteral("[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY=ESERV,BOX,EI,ID\n"), nullptr,
               true, "Nema tabela sa SOURCE=PC u QOR_SYNC.INI.", 0},
        PcCase{
            "IniError", QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=XX\nKEY=SIFRA\n"), nullptr, false,
            "Greška u QOR_SYNC.INI: Tabela ARTIKLI ima neispravan SOURCE=XX. Dozvoljeno je WEB, PC ili BOTH.",
            0},
        PcCase{"NoLocalFirm", kArtikliBoth, nullptr, false, "Nije upisan lokalni broj firme.", 0,
               std::nullopt,
               [](qor::SyncFirm& f) {
                   // Blanks alone must count as no number entered, so testing the field for
                   // emptiness without trimming would fail this case.
                   f.localFirm = QStringLiteral("  ");
               }},
        PcCase{"NoServerFirm", kArtikliBoth, nullptr, false, "Nije pronađen WEB firm_id.", 0, std::nullopt,
               [](qor::SyncFirm& f) {
                   f.firmId.clear();
               }},
        PcCase{"LocalFirmThatWouldLeaveTheSyncFolder", kArtikliBoth, nullptr, false,
               "Neispravan lokalni broj firme: 001/../../X.", 0, std::nullopt,
               [](qor::SyncFirm& f) {
                   // The local firm number becomes part of a path, so one with separators and
                   // parent steps has to be refused before the program runs.
                   f.localFirm = QStringLiteral("001/../../X");
               }},
        PcCase{"BadStampStopsBeforeAnyRun", kArtikliBoth, nullptr, false,
               "PC slanje nije uspelo: DT_LAST za tabelu ARTIKLI mora imati 14 cifara (YYYYMMDDHHMMSS).", 0,
               QMap<QString, QString>{{QStringLiteral("artikli"), QStringLiteral("20240501")}}},
        PcCase{"StampWithSeparatorsIsUsedAsDigits", kArtikliBoth,
               [](StageWorld& w) {
                   // A1 has exactly the starting stamp and A2 is one second past it. Only A2 is
                   // sent, so the comparison is strictly greater: 20240501102031 passes and
                   // 20240501102030 does not.
                   w.writeLocalTable(
                       QStringLiteral("ARTIKLI"), artikliFields(),
                       {artikl("A1", "Star", 1, "20240501102030"), artikl("A2", "Nov", 1, "20240501102031")});
               },
               true, "PC OK: ARTIKLI (dodato 1, izmenjeno 0, preskočeno 0)", 1,
               QMap<QString, QString>{{QStringLiteral("artikli"), QStringLiteral("2024-05-01 10:20:30")}},
               nullptr,
               [](StageWorld& w) {
                   // The separators of "2024-05-01 10:20:30" are dropped, which leaves the 14
                   // digits 20240501102030. The previous case has just 8 digits and is refused.
                   EXPECT_EQ(w.recordedCommands(),
                             QStringList{QStringLiteral("DT_LAST:artikli:20240501102030")});
               }},
        PcCase{"XdelWithoutItsKeys", QStringLiteral("[TABLE]\nNAME=XDEL_SIF\nSOURCE=PC\nKEY=TNAME,IDKEY\n"),
               nullptr, false, "XDEL_SIF mora imati KEY=TNAME,IDKEY,DT_LAST u QOR_SYNC.INI.", 0},
        PcCase{"XdelFailingOtherwiseStopsTheMainGroup",
               kXdelAfterArtikli,
               [](StageWorld& w) {
                   // The ordinary tables have rows waiting, so a count of one run shows that the
                   // XDEL failure held them back, not a lack of work.
                   threeLocalTables(w);
                   // The table exists but is empty, which rules out the tolerated case of an
                   // absent table. The failure comes from the exit code 3 set in env.
                   w.writeLocalTable(QStringLiteral("XDEL_SIF"), xdelFields(), {});
               },
               false,
               "PC slanje nije uspelo: DT_LAST:XDEL_SIF:00000000000000 SOURCE=PC greška (exit code 3).",
               1,
               std::nullopt,
               nullptr,
               nullptr,
               {{"QOR_LOCAL_SYNC_EXIT_CODE", "3"}}},
        PcCase{"NoExportFileMeansNoChanges", kThreeTables, nullptr, true,
               "PC OK: nema promena: ARTIKLI, KUPCI, MESTA", 1},
        PcCase{"OneTableRefusedByTheServer", iniWith(true, kThreeTables),
               [](StageWorld& w) {
                   threeLocalTables(w);
                   // The skip lets the first upload, ARTIKLI, pass and makes KUPCI the one that
                   // gets status 500. The detail text of the answer ends up in the stage's message
                   // after the table's name.
                   w.server->addFault(Json{{"path", "/sync/tables/upload"},
                                           {"skip", 1},
                                           {"status", 500},
                                           {"body", {{"detail", "Baza je zauzeta."}}}});
               },
               false, "PC slanje nije uspelo: KUPCI: Baza je zauzeta.", 1, std::nullopt, nullptr,
               [](StageWorld& w) {
                   // Only the refused file stays for the next cycle.
                   EXPECT_FALSE(w.hasExchangeFile(QStringLiteral("ARTIKLI_EXPORT.DBF")));
                   EXPECT_TRUE(w.hasExchangeFile(QStringLiteral("KUPCI_EXPORT.DBF")));
                   EXPECT_FALSE(w.hasExchangeFile(QStringLiteral("MESTA_EXPORT.DBF")));
                   // MESTA comes after the refused table and still arrives, so one refusal fails
                   // the result without ending the loop over the files.
                   EXPECT_EQ(w.server->rows("table", "mesta").size(), 1u);
               }},
        // The server drops the first upload without an answer, once: the
        // client does not send it again, the stage says so and the file
        // stays for the next cycle.
        PcCase{"DroppedUploadIsNotSentAgain", iniWith(true, kThreeTables),
               [](StageWorld& w) {
                   threeLocalTables(w);
                   w.server->addFault(Json{{"path", "/sync/tables/upload"}, {"drop", true}});
               },
               false, "PC slanje nije uspelo: ARTIKLI: Connection closed", 1, std::nullopt, nullptr,
               [](StageWorld& w) {
                   EXPECT_TRUE(w.hasExchangeFile(QStringLiteral("ARTIKLI_EXPORT.DBF")));
                   // The fault works once, so a repeated upload would have been accepted and left
                   // a row here.
                   EXPECT_TRUE(w.server->rows("table", "artikli").empty());
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// The local program stopped while it wrote the export: the header counts
// two records, the file holds one and a half. Nothing of it may reach the
// server, or the server's stamp would pass the lost row for good.
TEST(PcCutExport, IsNotUploadedAndTheServerStampStays) {
    StageWorld world;
    world.writeIni(iniWith(true, kArtikliBoth));
    world.writeLocalTable(QStringLiteral("ARTIKLI"), artikliFields(),
                          {artikl("A1", "Olovka", 1, "20250101000001")});
    // A fatal check, since the rest needs this first cycle to have set the server's stamp to
    // 20250101000001.
    ASSERT_TRUE(exportNow(world).ok);
    const QMap<QString, QString> before = world.serverStamps();
    ASSERT_EQ(u8(before.value(QStringLiteral("artikli"))), "20250101000001");

    // A1 is not newer than the server's stamp, so the next export holds A2 and A3 only: the two
    // records of the header.
    const std::vector<Json> local{artikl("A1", "Olovka", 1, "20250101000001"),
                                  artikl("A2", "Sveska", 2, "20250102000000"),
                                  artikl("A3", "Gumica", 3, "20250103000000")};
    world.writeLocalTable(QStringLiteral("ARTIKLI"), artikliFields(), local);
    world.renewRunner();
    {
        // The end mark and half of the last 77-byte record.
        const ScopedVariable cut("QOR_LOCAL_SYNC_CUT_EXPORT", "40");
        // The cut of 40 bytes takes the one-byte end mark and 39 of the last record's 77 bytes,
        // which leaves 38 of them and one whole record before it.
        const QorSyncResult result = exportNow(world);
        EXPECT_FALSE(result.ok);
        const QString file = world.runner->exchangeFilePath(kLocalFirm, QStringLiteral("ARTIKLI_EXPORT.DBF"));
        EXPECT_EQ(u8(result.message), "PC slanje nije uspelo: ARTIKLI: " + u8(file) +
                                          ": DBF fajl je skraćen (zapisa u zaglavlju: 2, celih u fajlu: 1).");
    }
    // The one row is A1 from the first cycle. Even the record that is whole in the cut file must
    // not be sent.
    EXPECT_EQ(world.server->rows("table", "artikli").size(), 1u);
    EXPECT_EQ(world.serverStamps(), before);
    // DEL_DBF deletes only what the server took.
    EXPECT_TRUE(world.hasExchangeFile(QStringLiteral("ARTIKLI_EXPORT.DBF")));

    // The next cycle asks from the same stamp and sends both rows.
    world.renewRunner();
    // The variable went out of scope with the block above, so this run writes a complete export.
    const QorSyncResult next = exportNow(world);
    EXPECT_EQ(u8(next.message), "PC OK: ARTIKLI (dodato 2, izmenjeno 0, preskočeno 0)");
    EXPECT_EQ(byKey(world.server->rows("table", "artikli")),
              byKey(world.localRows(QStringLiteral("ARTIKLI"))));
}

TEST(PcMissingIni, IsAnIniError) {
    StageWorld world;
    const QorSyncResult result = runTask(world.runner->exportPcTables({}, world.firm()));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.startsWith(QStringLiteral("Greška u QOR_SYNC.INI: Ne postoji QOR_SYNC.INI")))
        << u8(result.message);
    // The same missing INI shows in two ways: the export puts it into its result, while the query
    // for table names throws.
    EXPECT_THROW(runTask(world.runner->pcSourceTableNames()), qor::QorError);
}

TEST(PcProgramMissing, FailsTheGroupWithTheRunsMessage) {
    StageWorld world;
    world.writeIni(kArtikliBoth);
    // The INI is valid, so the stage gets as far as starting the program. The failure must come
    // back as a result with the full path, not as an exception.
    QFile::remove(world.ruv.path(QStringLiteral("QOR_SYNC.EXE")));
    const QorSyncResult result = runTask(world.runner->exportPcTables({}, world.firm()));
    EXPECT_EQ(u8(result.message),
              "PC slanje nije uspelo: Ne postoji " + u8(world.ruv.ruvPath()) + "QOR_SYNC.EXE");
}

} // namespace
