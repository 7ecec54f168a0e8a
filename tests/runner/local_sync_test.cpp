// The stand-in for the local sync program as a real child process, driven
// through the runner.
#include "program_fixture.h"

#include "dbf/dbf_reader.h"
#include "dbf/dbf_writer.h"
#include "runner/qor_sync_ini.h"
#include "support/paths.h"
#include "support/run_task.h"
#include "support/small_disk.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace qortest;
using qor::Json;
using qor::QorSyncResult;

namespace {

// SOURCE decides which commands cover a table: an unfiltered GET takes the WEB and BOTH entries
// (ARTIKLI, EOTP, ERAC) and leaves out the PC ones. KEY names the columns an import matches rows
// by. XDEL_SIF is listed here but has no structure in kBaseSqlIni, and its test counts on the
// table not existing.
const char* const kQorSyncIni = "[SYNC]\r\nDEL_DBF=0\r\n"
                                "[TABLE]\r\nNAME=XDEL_SIF\r\nSOURCE=PC\r\nKEY=TNAME,IDKEY,DT_LAST\r\n"
                                "[TABLE]\r\nNAME=ARTIKLI\r\nSOURCE=BOTH\r\nKEY=SIFRA\r\n"
                                "[TABLE]\r\nNAME=KUPCI\r\nSOURCE=PC\r\nKEY=SIFRA\r\n"
                                "[TABLE]\r\nNAME=EOTP\r\nSOURCE=WEB\r\nKEY=ESERV,BOX,EI,ID\r\n"
                                "[TABLE]\r\nNAME=ERAC\r\nSOURCE=WEB\r\nKEY=ESERV,BOX,ID\r\n";

// Each STRUC entry is name, type, width and decimals. The program reads this text from the RUV
// folder and fields() parses the same constant, so a test table and the program's idea of it
// change together.
const char* const kBaseSqlIni =
    "[TABLE]\r\nTABLE=ARTIKLI\r\nSTRUC={{ {\"SIFRA\",\"C\",10,0}, {\"NAZIV\",\"C\",30,0}, "
    "{\"CENA\",\"N\",12,2}, "
    "{\"DT_LAST\",\"C\",14,0} }}\r\n"
    "[TABLE]\r\nTABLE=KUPCI\r\nSTRUC={{ {\"SIFRA\",\"C\",10,0}, {\"DT_LAST\",\"C\",14,0} }}\r\n"
    "[TABLE]\r\nTABLE=EOTP\r\nSTRUC={{ {\"ESERV\",\"C\",1,0}, {\"BOX\",\"C\",1,0}, {\"EI\",\"C\",1,0}, "
    "{\"ID\",\"C\",20,0}, {\"DT_LAST\",\"C\",14,0} }}\r\n"
    "[TABLE]\r\nTABLE=ERAC\r\nSTRUC={{ {\"ESERV\",\"C\",1,0}, {\"BOX\",\"C\",1,0}, {\"ID\",\"C\",20,0}, "
    "{\"ID_PARENT\",\"C\",40,0}, {\"DT_LAST\",\"C\",14,0} }}\r\n";

// A RUV folder with the stand-in as QOR_SYNC.EXE, both INI files and local
// tables of firm 001, year 2025.
class StandIn : public ProgramFixture {
public:
    // Puts the program and both INI files in place but makes no DATA table and no exchange file.
    // Each test adds the tables it needs, so a table that is not written counts as missing.
    StandIn() {
        installStandIn();
        write(QStringLiteral("SYS/QOR_SYNC.INI"), kQorSyncIni);
        write(QStringLiteral("SYS/BASE_SQL.INI"), kBaseSqlIni);
    }

    // Firm and year are fixed and must agree with the firm that run() passes: "ARTIKLI" gives
    // DATA/001/2025/ARTIKLI.DBF under the RUV folder.
    static QString localTable(const QString& table) {
        return QStringLiteral("DATA/001/2025/") + table + QStringLiteral(".DBF");
    }
    // The suffix carries table, direction and extension: "KUPCI_EXPORT.DBF" gives
    // QOR_SYNC/QORSYNC_001_2025_KUPCI_EXPORT.DBF. FISK_DELETE.DBF has no table part.
    static QString exchangeFile(const QString& suffix) {
        return QStringLiteral("QOR_SYNC/QORSYNC_001_2025_") + suffix;
    }
    // Parses the constant, not the INI file on disk, so a test that rewrites files under SYS still
    // gets the original layout here.
    QList<qor::DbfField> fields(const QString& table) const {
        return qor::BaseSqlIni::tableFields(QString::fromLatin1(kBaseSqlIni), table);
    }
    // Path and table are separate because an exchange file has the layout of its table under
    // another name. Row keys are the field names in lower case.
    void writeDbf(const QString& relative, const QString& table, const std::vector<Json>& rows) const {
        write(relative, qor::DbfWriter(fields(table)).encode(rows));
    }
    // Takes the layout from the DBF bytes themselves, so it also reads files whose columns differ
    // from kBaseSqlIni.
    std::vector<Json> readDbf(const QString& relative) const {
        return qor::DbfReader::decode(read(relative)).rows;
    }
    bool exists(const QString& relative) const { return QFileInfo::exists(path(relative)); }
    // Hides the base class's run(), which also takes the firm. A test for another firm has to call
    // fx.ProgramFixture::run explicitly. A filter of nullopt means no table list is given, which
    // is a different case from naming tables.
    QorSyncResult run(const QString& command, const QStringList& tables, const QString& source,
                      std::optional<QStringList> filter = std::nullopt) {
        return ProgramFixture::run(command, QStringLiteral("001"), tables, source, std::move(filter));
    }
};

// The stamp is 14 digits, year first, so comparing two stamps as text gives their order in time.
Json artikal(const char* sifra, const char* naziv, double cena, const char* stamp) {
    return Json{{"sifra", sifra}, {"naziv", naziv}, {"cena", cena}, {"dt_last", stamp}};
}

// BOX is fixed to "I". As the key of ERAC is ESERV,BOX,ID, two rows made here are distinct when
// eserv or id differs; parent plays no part in the key.
Json erac(const char* eserv, const char* id, const char* parent, const char* stamp) {
    return Json{{"eserv", eserv}, {"box", "I"}, {"id", id}, {"id_parent", parent}, {"dt_last", stamp}};
}

// Several tests depend on these stamps: A1 lies before 20250101000000 and A2 and A3 after it, and
// A3 alone carries the newest, 20250115102233. Changing one shifts the expected stamps, counts and
// exports.
std::vector<Json> seededArtikli() {
    return {artikal("A1", "Čaj", 120.5, "20240105080000"), artikal("A2", "Šećer", 99, "20250110101010"),
            artikal("A3", "Džem", 310, "20250115102233")};
}

// Keeps the row order, so comparing a column also checks the order of rows in the file. Numbers
// come out in their text form: a price of 105 reads as "105.0".
QStringList column(const std::vector<Json>& rows, const char* name) {
    QStringList out;
    for (const Json& row : rows) {
        out << qor::textForm(row.at(name));
    }
    return out;
}

// One successful command: arrange fills the RUV folder, the command runs once, the result is
// compared, then check looks at the files left behind. The cases use designated initializers, so
// their fields must stay in the order declared here.
struct CommandCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold nothing
    // but letters, digits and underscores.
    const char* name;
    std::function<void(StandIn&)> arrange;
    // Passed as written, lower-case table names included; the expected message has them in upper
    // case.
    QString command;
    QStringList tables;
    QString source;
    std::optional<QStringList> filter;
    QString message;
    // The newest DT_LAST the run reports, or 14 zeros when there was no row to take it from.
    QString stamp;
    // How many rows carry the newest stamp, not how many were moved. The export case writes A2 and
    // A3 but expects 1, since A3 alone has 20250115102233.
    qint64 count;
    std::function<void(StandIn&)> check;
};

// Carries the parameter alone. The test body builds its own StandIn, so every case starts with a
// RUV folder set up from scratch.
class StandInCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(StandInCommand, SucceedsAndReportsStampAndCount) {
    const CommandCase& c = GetParam();
    StandIn fx;
    c.arrange(fx);
    const QorSyncResult r = fx.run(c.command, c.tables, c.source, c.filter);
    EXPECT_TRUE(r.ok) << r.log.toStdString();
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.maxDtLast, c.stamp);
    EXPECT_EQ(r.count, c.count);
    // The start line repeats the command exactly as it was passed, while the message has it in
    // upper case. For the export case the log begins with "DT_LAST:artikli:" and the message with
    // "DT_LAST:ARTIKLI:".
    EXPECT_TRUE(r.log.startsWith(QStringLiteral("[START]=") + c.command)) << r.log.toStdString();
    c.check(fx);
}

// The cases cover DT_LAST (export), GET, IMPORT and FISK_DELETE. The lambda at the end names each
// test after its case instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Commands, StandInCommand,
    ::testing::Values(
        CommandCase{.name = "ExportWritesOnlyTablesWithNewerRows",
                    .arrange =
                        [](StandIn& fx) {
                            // The export takes rows strictly newer than the stamp given for their
                            // table. With 20250101000000, A1 (2024) stays behind and A2 and A3 go
                            // out; the KUPCI row equals its limit of 20240101000000 and so is no
                            // change.
                            fx.writeDbf(StandIn::localTable("ARTIKLI"), "ARTIKLI", seededArtikli());
                            fx.writeDbf(StandIn::localTable("KUPCI"), "KUPCI",
                                        {Json{{"sifra", "K1"}, {"dt_last", "20240101000000"}}});
                            // Left by an earlier run: no changes now must mean no file.
                            fx.writeDbf(StandIn::exchangeFile("KUPCI_EXPORT.DBF"), "KUPCI",
                                        {Json{{"sifra", "K1"}, {"dt_last", "20240101000000"}}});
                        },
                    .command = "DT_LAST:artikli:20250101000000,kupci:20240101000000",
                    .tables = {"ARTIKLI", "KUPCI"},
                    .source = "PC",
                    .filter = std::nullopt,
                    .message = "DT_LAST:ARTIKLI:20250101000000,KUPCI:20240101000000 SOURCE=PC OK",
                    .stamp = "20250115102233",
                    .count = 1,
                    .check =
                        [](StandIn& fx) {
                            const auto rows = fx.readDbf(StandIn::exchangeFile("ARTIKLI_EXPORT.DBF"));
                            EXPECT_EQ(column(rows, "sifra"), (QStringList{"A2", "A3"}));
                            EXPECT_EQ(column(rows, "naziv"), (QStringList{"Šećer", "Džem"}));
                            EXPECT_FALSE(fx.exists(StandIn::exchangeFile("KUPCI_EXPORT.DBF")));
                            // The bridge finds it under the name the program used.
                            EXPECT_TRUE(QFileInfo::exists(
                                fx.runner->exchangeFilePath(" 001 ", "ARTIKLI_EXPORT.DBF")));
                        }},
        CommandCase{.name = "ExportOfATableNotMadeYetIsNoChange",
                    .arrange = [](StandIn&) {},
                    .command = "DT_LAST:kupci:00000000000000",
                    .tables = {"KUPCI"},
                    .source = "PC",
                    .filter = std::nullopt,
                    .message = "DT_LAST:KUPCI:00000000000000 SOURCE=PC OK",
                    .stamp = "00000000000000",
                    .count = 0,
                    .check =
                        [](StandIn& fx) {
                            // KUPCI is listed and has a structure but no DBF yet. That is a
                            // successful run with a zero stamp and no export file, whereas a
                            // missing XDEL_SIF is an error.
                            EXPECT_FALSE(fx.exists(StandIn::exchangeFile("KUPCI_EXPORT.DBF")));
                        }},
        CommandCase{.name = "GetReportsTheNewestStampAndHowManyRowsCarryIt",
                    .arrange =
                        [](StandIn& fx) {
                            // A4 shares its stamp with A3, so two of the four rows carry the
                            // newest one: COUNT=2 with ROWS=4.
                            auto rows = seededArtikli();
                            rows.push_back(artikal("A4", "Med", 450, "20250115102233"));
                            fx.writeDbf(StandIn::localTable("ARTIKLI"), "ARTIKLI", rows);
                        },
                    .command = "GET",
                    .tables = {"ARTIKLI"},
                    .source = "WEB",
                    .filter = QStringList{"artikli"},
                    .message = "GET SOURCE=WEB OK",
                    .stamp = "20250115102233",
                    .count = 2,
                    .check =
                        [](StandIn& fx) {
                            EXPECT_TRUE(
                                fx.read("QOR_SYNC/QORSYNC_001.LOG")
                                    .contains("TABLE=ARTIKLI MAX_DT_LAST=20250115102233 COUNT=2 ROWS=4\r\n"));
                        }},
        CommandCase{.name = "GetWithoutFilterCoversTheServerFedTables",
                    .arrange =
                        [](StandIn& fx) {
                            // Of the tables an unfiltered GET covers, ERAC alone exists. Its
                            // newest stamp, 20250302000000, is on row 2 only, hence a count of 1.
                            fx.writeDbf(
                                StandIn::localTable("ERAC"), "ERAC",
                                {erac("E", "1", "", "20250301000000"), erac("E", "2", "", "20250302000000")});
                        },
                    .command = "GET",
                    .tables = {"ERAC"},
                    .source = "WEB",
                    .filter = std::nullopt,
                    .message = "GET SOURCE=WEB OK",
                    .stamp = "20250302000000",
                    .count = 1,
                    .check =
                        [](StandIn& fx) {
                            // Without a filter the SOURCE entries choose the tables. EOTP (WEB)
                            // and ARTIKLI (BOTH) are reported although they have no file, EOTP
                            // with a zero stamp; the PC tables must not appear at all.
                            const QByteArray log = fx.read("QOR_SYNC/QORSYNC_001.LOG");
                            EXPECT_TRUE(log.contains("TABLE=EOTP MAX_DT_LAST=00000000000000 COUNT=0"));
                            EXPECT_TRUE(log.contains("TABLE=ARTIKLI "));
                            EXPECT_FALSE(log.contains("TABLE=KUPCI"));
                            EXPECT_FALSE(log.contains("TABLE=XDEL_SIF"));
                        }},
        CommandCase{
            .name = "ImportUpsertsByKey",
            .arrange =
                [](StandIn& fx) {
                    // By the key SIFRA, the incoming A2 matches a row and replaces its values,
                    // while A9 matches none and is added.
                    fx.writeDbf(StandIn::localTable("ARTIKLI"), "ARTIKLI", seededArtikli());
                    fx.writeDbf(StandIn::exchangeFile("ARTIKLI_IMPORT.DBF"), "ARTIKLI",
                                {artikal("A2", "Šećer kristal", 105, "20250201000000"),
                                 artikal("A9", "Đumbir", 40, "20250202000000")});
                },
            .command = "IMPORT",
            .tables = {"ARTIKLI"},
            .source = "WEB",
            .filter = QStringList{"ARTIKLI"},
            .message = "IMPORT SOURCE=WEB OK",
            .stamp = "20250202000000",
            .count = 1,
            .check =
                [](StandIn& fx) {
                    const auto rows = fx.readDbf(StandIn::localTable("ARTIKLI"));
                    // The changed row keeps its place and the new one goes to the end, so A2 stays
                    // second and A9 comes last.
                    EXPECT_EQ(column(rows, "sifra"), (QStringList{"A1", "A2", "A3", "A9"}));
                    EXPECT_EQ(column(rows, "naziv"), (QStringList{"Čaj", "Šećer kristal", "Džem", "Đumbir"}));
                    EXPECT_EQ(column(rows, "cena"), (QStringList{"120.5", "105.0", "310.0", "40.0"}));
                    // Two rows read, one added (DODATO), one changed (IZMENJENO). The count in the
                    // result is 1 because A9 alone has the newest stamp.
                    EXPECT_TRUE(
                        fx.read("QOR_SYNC/QORSYNC_001.LOG").contains("IMPORT=2 DODATO=1 IZMENJENO=1"));
                    // The bridge's file stays where it was.
                    EXPECT_TRUE(fx.exists(StandIn::exchangeFile("ARTIKLI_IMPORT.DBF")));
                }},
        CommandCase{.name = "ImportWithoutFilterTakesTheEDocumentFiles",
                    .arrange =
                        [](StandIn& fx) {
                            // This is the only import file in the folder. Without a filter the run
                            // still ends OK; a table named in the filter without its file is an
                            // error, as TableFaultsBecomeErrorLinesOfThatTable shows.
                            fx.writeDbf(StandIn::exchangeFile("EOTP_IMPORT.DBF"), "EOTP",
                                        {Json{{"eserv", "E"},
                                              {"box", "U"},
                                              {"ei", "1"},
                                              {"id", "77"},
                                              {"dt_last", "20250405060708"}}});
                        },
                    .command = "IMPORT",
                    .tables = {},
                    .source = "WEB",
                    .filter = std::nullopt,
                    .message = "IMPORT SOURCE=WEB OK",
                    .stamp = "20250405060708",
                    .count = 1,
                    .check =
                        [](StandIn& fx) {
                            // No local EOTP table was written beforehand, so being able to read it
                            // shows that the import created it.
                            EXPECT_EQ(column(fx.readDbf(StandIn::localTable("EOTP")), "id"),
                                      QStringList{"77"});
                        }},
        CommandCase{.name = "FiscalDeleteRemovesOnlyTheListedFiscalRows",
                    .arrange =
                        [](StandIn& fx) {
                            // A listed PFR is ID_PARENT, a dash and ID, compared without regard to
                            // case. "ab12cd34-ab12cd34-57" hits the first row; the second differs
                            // in ID, and the third has the same two values but ESERV "E", so it
                            // must stay.
                            fx.writeDbf(StandIn::localTable("ERAC"), "ERAC",
                                        {erac("F", "57", "AB12CD34-AB12CD34", "20250101000000"),
                                         erac("F", "58", "AB12CD34-AB12CD34", "20250102000000"),
                                         erac("E", "57", "AB12CD34-AB12CD34", "20250103000000")});
                            // The list has its own layout, which kBaseSqlIni does not describe, so
                            // the fields are given here. Its rows leave out DT_LAST, and XX-1
                            // matches no row, which must not fail the run.
                            fx.write(StandIn::exchangeFile("FISK_DELETE.DBF"),
                                     qor::DbfWriter({{"PFR", "C", 40, 0}, {"DT_LAST", "C", 14, 0}})
                                         .encode(std::vector<Json>{Json{{"pfr", "ab12cd34-ab12cd34-57"}},
                                                                   Json{{"pfr", "XX-1"}}}));
                        },
                    .command = "FISK_DELETE",
                    .tables = {"ERAC"},
                    .source = "WEB",
                    .filter = std::nullopt,
                    .message = "FISK_DELETE SOURCE=WEB OK",
                    .stamp = "20250103000000",
                    .count = 1,
                    .check =
                        [](StandIn& fx) {
                            // Of the two rows left, the "E" row has the newest stamp,
                            // 20250103000000. The reported stamp and count therefore describe the
                            // table after the delete.
                            const auto rows = fx.readDbf(StandIn::localTable("ERAC"));
                            EXPECT_EQ(column(rows, "eserv"), (QStringList{"F", "E"}));
                            EXPECT_EQ(column(rows, "id"), (QStringList{"58", "57"}));
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs qor_dbf to its end and returns its standard output.
QByteArray qorDbf(const QStringList& arguments, const QByteArray& input = {}) {
    // Closing the write channel gives the child end of input; a command that reads its rows from
    // standard input would otherwise keep waiting until the 30 seconds run out. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    QProcess p;
    p.start(binPath("qor_dbf"), arguments);
    p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

TEST(StandInTables, AreSeededAndReadWithQorDbf) {
    StandIn fx;
    // The table is written by another process and not through the fixture's write(), so its folder
    // is made first.
    QDir().mkpath(fx.path("DATA/001/2025"));
    // NAZIV is not in the KUPCI structure of kBaseSqlIni; the layout comes from --fields alone.
    // The dump below still expects NAZIV, so an export has to carry the columns of the local table
    // itself.
    qorDbf({"write", "--fields", "SIFRA:C:10:0,NAZIV:C:30:0,DT_LAST:C:14:0", "--out",
            fx.path(StandIn::localTable("KUPCI"))},
           QStringLiteral("{\"sifra\":\"K1\",\"naziv\":\"Žika\",\"dt_last\":\"20250101000000\"}\n"
                          "{\"sifra\":\"K2\",\"naziv\":\"Đorđe\",\"dt_last\":\"20250301000000\"}\n")
               .toUtf8());
    // The limit lies between the two stamps: K1 (January) is older and K2 (March) is newer, so one
    // row goes out.
    const QorSyncResult r = fx.run("DT_LAST:kupci:20250201000000", {"KUPCI"}, "PC");
    EXPECT_TRUE(r.ok) << r.log.toStdString();
    EXPECT_EQ(r.count, 1);
    // Compares the whole output, so an extra row, another field order or a letter lost between
    // UTF-8 and the DBF text fails the test.
    EXPECT_EQ(QString::fromUtf8(qorDbf({"dump", fx.path(StandIn::exchangeFile("KUPCI_EXPORT.DBF"))})),
              QStringLiteral("{\"sifra\":\"K2\",\"naziv\":\"Đorđe\",\"dt_last\":\"20250301000000\"}\n"));
}

// XDEL_SIF is listed in QOR_SYNC.INI but has no DBF. Unlike KUPCI in
// ExportOfATableNotMadeYetIsNoChange, this absence fails the run, through an ERROR line in the
// log.
TEST(StandInTables, MissingXdelSifIsReportedAsTheRealProgramDoes) {
    StandIn fx;
    const QorSyncResult r = fx.run("DT_LAST:xdel_sif:00000000000000", {"XDEL_SIF"}, "PC");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "DT_LAST:XDEL_SIF:00000000000000 SOURCE=PC greška u LOG fajlu.");
    EXPECT_TRUE(r.log.contains("ERROR TABLE=XDEL_SIF XDEL_SIF NE POSTOJI")) << r.log.toStdString();
}

// Three runs over one folder, each with a different fault. The later ones build on what the first
// left, so their order matters.
TEST(StandInTables, TableFaultsBecomeErrorLinesOfThatTable) {
    StandIn fx;
    fx.writeDbf(StandIn::localTable("ARTIKLI"), "ARTIKLI", seededArtikli());
    // No import file for KUPCI; ARTIKLI's own import still happens.
    fx.writeDbf(StandIn::exchangeFile("ARTIKLI_IMPORT.DBF"), "ARTIKLI",
                {artikal("A4", "Med", 1, "20250301000000")});
    QorSyncResult r = fx.run("IMPORT", {"ARTIKLI", "KUPCI"}, "WEB", QStringList{"ARTIKLI", "KUPCI"});
    EXPECT_EQ(r.message, "IMPORT SOURCE=WEB greška u LOG fajlu.");
    EXPECT_TRUE(r.log.contains("ERROR TABLE=KUPCI ne postoji QORSYNC_001_2025_KUPCI_IMPORT.DBF"))
        << r.log.toStdString();
    // Three seeded rows and the new A4. The fault of KUPCI did not undo or prevent the import of
    // ARTIKLI.
    EXPECT_EQ(fx.readDbf(StandIn::localTable("ARTIKLI")).size(), 4u);

    // A table QOR_SYNC.INI does not list has no keys to import by.
    fx.write("SYS/QOR_SYNC.INI", "[TABLE]\r\nNAME=KUPCI\r\nSOURCE=PC\r\nKEY=SIFRA\r\n");
    // ARTIKLI_IMPORT.DBF is still in place from the first run, as an import leaves it there. The
    // missing entry in the INI is thus what fails this run, not a missing file.
    r = fx.run("IMPORT", {"ARTIKLI"}, "WEB", QStringList{"ARTIKLI"});
    EXPECT_EQ(r.message, "IMPORT SOURCE=WEB greška u LOG fajlu.");
    EXPECT_TRUE(r.log.contains("ERROR TABLE=ARTIKLI Tabela ARTIKLI nije navedena u QOR_SYNC.INI."))
        << r.log.toStdString();

    // A stamp that is not 14 digits.
    r = fx.run("DT_LAST:artikli:2025", {"ARTIKLI"}, "PC");
    EXPECT_EQ(r.message, "DT_LAST:ARTIKLI:2025 SOURCE=PC greška u LOG fajlu.");
}

// A table that does not fit on the disk is an error of that table: the
// local table keeps what it held, the run is not reported as imported, and
// the other table's import still happens.
TEST(StandInTables, AFullDiskFailsTheImportOfThatTable) {
    // The small disk covers the year folder alone. The exchange folder lies outside it, so the
    // large import file can be written and space runs out in the local table.
    StandIn fx;
    // Must come before the first table is written: files already in the folder would be hidden by
    // the mount.
    qortest::SmallDisk disk(fx.path(QStringLiteral("DATA/001/2025")), 32);
    // Where such a disk cannot be mounted the test is skipped with the reason, since without it
    // the import would simply succeed.
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason().toStdString();
    }
    fx.writeDbf(StandIn::localTable("ARTIKLI"), "ARTIKLI", seededArtikli());
    std::vector<Json> many;
    // A record takes 67 bytes (delete flag 1, then 10+30+12+14), so 1000 rows need about 67,000
    // bytes against 201 for the seeded three. The codes N0 to N999 match no existing key, so each
    // row would be an addition.
    for (int i = 0; i < 1000; ++i) {
        many.push_back(artikal(qPrintable(QStringLiteral("N%1").arg(i)), "Artikal", i, "20250301000000"));
    }
    fx.writeDbf(StandIn::exchangeFile("ARTIKLI_IMPORT.DBF"), "ARTIKLI", many);
    fx.writeDbf(StandIn::exchangeFile("ERAC_IMPORT.DBF"), "ERAC", {erac("E", "1", "", "20250301000000")});

    // ERAC comes after the table that fails, which shows that the run goes on with the next one.
    const QorSyncResult r = fx.run("IMPORT", {"ARTIKLI", "ERAC"}, "WEB", QStringList{"ARTIKLI", "ERAC"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "IMPORT SOURCE=WEB greška u LOG fajlu.");
    EXPECT_TRUE(r.log.contains(QStringLiteral(
        "ERROR TABLE=ARTIKLI ne mogu da upišem ARTIKLI.DBF: Nema dovoljno prostora na disku.")))
        << r.log.toStdString();
    // The summary line of an import must be missing for ARTIKLI, so that the log does not report
    // rows which never reached the table.
    EXPECT_FALSE(r.log.contains(QStringLiteral("TABLE=ARTIKLI IMPORT="))) << r.log.toStdString();
    EXPECT_EQ(column(fx.readDbf(StandIn::localTable("ARTIKLI")), "sifra"), (QStringList{"A1", "A2", "A3"}));
    EXPECT_EQ(fx.readDbf(StandIn::localTable("ERAC")).size(), 1u);
    // No partly written file may remain beside the tables. entryList sorts by name, so the list
    // can be compared as it stands.
    EXPECT_EQ(QDir(fx.path(QStringLiteral("DATA/001/2025"))).entryList(QDir::Files),
              (QStringList{"ARTIKLI.DBF", "ERAC.DBF"}));
}

// Two equal runs share one log, so the second must add to it: two start lines are expected at the
// end.
TEST(StandInLog, IsWindows1250AndAppendedRunByRun) {
    StandIn fx;
    // The environment holds local 8-bit text: UTF-8 here, the ANSI code page on Windows.
    const ScopedEnv line("QOR_LOCAL_SYNC_ERROR_LINE",
                         QStringLiteral("NAPOMENA Greška čitanja").toLocal8Bit());
    fx.run("GET", {"ARTIKLI"}, "WEB", QStringList{"ARTIKLI"});
    const QorSyncResult second = fx.run("GET", {"ARTIKLI"}, "WEB", QStringList{"ARTIKLI"});
    // The extra line does not begin with ERROR, so it appears in the log without failing the run.
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(second.log.contains(QStringLiteral("NAPOMENA Greška čitanja")));
    const QByteArray bytes = fx.read("QOR_SYNC/QORSYNC_001.LOG");
    // In Windows-1250 š is the byte 9A and č is E8. Each escape ends where it should because the
    // next letter, k or i, is not a hex digit.
    EXPECT_TRUE(bytes.contains("NAPOMENA Gre\x9aka \xe8itanja\r\n"));
    EXPECT_EQ(bytes.count("[START]=GET\r\n"), 2);
}

// Uses the plain ProgramFixture with a blank in the folder name, to show that /PATH arrives as one
// argument.
TEST(StandInLog, RecordsItsArgumentsWhenAsked) {
    ProgramFixture fx(QStringLiteral("Moj RUV"));
    fx.installStandIn();
    const QString record = fx.path("runs.jsonl");
    const ScopedEnv env("QOR_LOCAL_SYNC_RECORD", record.toUtf8());
    const QorSyncResult r = fx.run("GET", "001", {"EOTP"}, "WEB", QStringList{"eotp"});
    EXPECT_TRUE(r.ok) << r.log.toStdString();
    // The whole file is parsed as one JSON document, so a second recorded run would make the parse
    // fail.
    const Json args = Json::parse(fx.read("runs.jsonl").toStdString());
    // The order of the arguments is checked too, and the filter "eotp" has to arrive in upper
    // case.
    EXPECT_EQ(args, (Json{"/PG:2025", "/FIRM:001", qor::ss("/PATH:" + fx.ruvPath()), "/SOURCE:WEB",
                          "/TABLE:EOTP", "/CMD:GET"}));
}

// For firm 000 the log name has no firm part: QORSYNC.LOG instead of QORSYNC_001.LOG. The call
// names the base class because StandIn::run fixes the firm to 001.
TEST(StandInLog, PlainLogForFirm000) {
    StandIn fx;
    const QorSyncResult r = fx.ProgramFixture::run("GET", "000", {"ARTIKLI"}, "WEB", QStringList{"ARTIKLI"});
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_TRUE(fx.exists("QOR_SYNC/QORSYNC.LOG"));
}

// One way for the program to misbehave, switched on through environment variables, and the verdict
// expected from the runner. Some of these cases are expected to succeed.
struct FaultCase {
    const char* name;
    QList<QPair<const char*, QByteArray>> env;
    // A long log of earlier runs lies there before.
    bool earlierLog;
    bool ok;
    QString message;
    QString inLog;
};

class StandInFault : public ::testing::TestWithParam<FaultCase> {};

// Each case runs the same GET over the same three rows, so differences in the result come from the
// environment and the earlier log.
TEST_P(StandInFault, IsJudgedByTheRunner) {
    const FaultCase& c = GetParam();
    StandIn fx;
    // The old block is 55 bytes, repeated to 1100, so the log is long before the run starts. Its
    // stamp from 2020 occurs in no seeded row, which makes it recognisable if the runner takes old
    // text for new.
    if (c.earlierLog) {
        fx.addOldLog(
            {"QORSYNC_001.LOG",
             QByteArray("[START]=GET\r\nTABLE=ARTIKLI MAX_DT_LAST=20200101000000\r\n").repeated(20)});
    }
    fx.writeDbf(StandIn::localTable("ARTIKLI"), "ARTIKLI", seededArtikli());
    // The settings must stay alive until the run has ended, so they are kept in a vector that
    // lives as long as the test body.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
        env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    const QorSyncResult r = fx.run("GET", {"ARTIKLI"}, "WEB", QStringList{"ARTIKLI"});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.log.contains(c.inLog)) << r.log.toStdString();
    // Whatever the fault, an earlier run's stamp never comes through.
    EXPECT_NE(r.maxDtLast, "20200101000000");
}

// A non-zero exit code fails the run even when the log is complete, as ExitCode shows with its
// normal ARTIKLI line. With exit code 0 the log decides: it needs a start line of this run, in
// either case and with blanks around the equals sign, and no ERROR line. NewLogFile and
// ReplacedShorterLog succeed, so the runner must find the new text in another file or in one that
// became shorter than the 1100 bytes before.
INSTANTIATE_TEST_SUITE_P(
    Faults, StandInFault,
    ::testing::Values(FaultCase{.name = "ExitCode",
                                .env = {{"QOR_LOCAL_SYNC_EXIT_CODE", "3"}},
                                .earlierLog = true,
                                .ok = false,
                                .message = "GET SOURCE=WEB greška (exit code 3).",
                                .inLog = "TABLE=ARTIKLI MAX_DT_LAST=20250115102233 COUNT=1 ROWS=3"},
                      FaultCase{.name = "NoLogFile",
                                .env = {{"QOR_LOCAL_SYNC_NO_LOG", "1"}},
                                .earlierLog = false,
                                .ok = false,
                                .message = "GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl.",
                                .inLog = "[START]=GET"},
                      FaultCase{.name = "NoLogBesideAnEarlierOne",
                                .env = {{"QOR_LOCAL_SYNC_NO_LOG", "1"}},
                                .earlierLog = true,
                                .ok = false,
                                .message = "GET SOURCE=WEB: LOG nema [START]=GET.",
                                .inLog = ""},
                      FaultCase{.name = "ErrorLine",
                                .env = {{"QOR_LOCAL_SYNC_ERROR_LINE", "ERROR TABLE=ARTIKLI indeks ostecen"}},
                                .earlierLog = true,
                                .ok = false,
                                .message = "GET SOURCE=WEB greška u LOG fajlu.",
                                .inLog = "ERROR TABLE=ARTIKLI indeks ostecen"},
                      FaultCase{.name = "LowerCaseStartLine",
                                .env = {{"QOR_LOCAL_SYNC_LOWERCASE_START", "1"}},
                                .earlierLog = true,
                                .ok = true,
                                .message = "GET SOURCE=WEB OK",
                                .inLog = "[start] = GET"},
                      FaultCase{.name = "NewLogFile",
                                .env = {{"QOR_LOCAL_SYNC_LOG_NAME", "QORSYNC_001_2.LOG"}},
                                .earlierLog = true,
                                .ok = true,
                                .message = "GET SOURCE=WEB OK",
                                .inLog = "MAX_DT_LAST=20250115102233"},
                      FaultCase{.name = "ReplacedShorterLog",
                                .env = {{"QOR_LOCAL_SYNC_REPLACE_LOG", "1"}},
                                .earlierLog = true,
                                .ok = true,
                                .message = "GET SOURCE=WEB OK",
                                .inLog = "MAX_DT_LAST=20250115102233"},
                      FaultCase{.name = "HangThatEndsItself",
                                .env = {{"QOR_LOCAL_SYNC_HANG", "1"}, {"QOR_LOCAL_SYNC_HANG_SECONDS", "1"}},
                                .earlierLog = true,
                                .ok = false,
                                .message = "GET SOURCE=WEB greška (exit code 124).",
                                .inLog = "[START]=GET"}),
    [](const auto& info) { return std::string(info.param.name); });

// The name would put the log in the RUV folder itself, one level above QOR_SYNC. The program
// writes no log at all then, so the runner reports it as missing.
TEST(StandInFaults, ALogNameThatIsAPathIsRefused) {
    StandIn fx;
    const ScopedEnv name("QOR_LOCAL_SYNC_LOG_NAME", "../QORSYNC_001.LOG");
    const QorSyncResult r = fx.run("GET", {"ARTIKLI"}, "WEB");
    EXPECT_EQ(r.message, "GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl.");
    EXPECT_FALSE(fx.exists("QORSYNC_001.LOG"));
}

TEST(StandInArguments, UnsafeOrWrongValuesEndTheRunBeforeAnyFile) {
    StandIn fx;
    // A firm number that would lead the log and the tables out of their folders.
    QorSyncResult r = fx.ProgramFixture::run("GET", "../001", {}, "WEB");
    EXPECT_EQ(r.message, "GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl.");
    // No log file exists in this case, yet the reason still has to reach r.log for the user to see
    // what was wrong.
    EXPECT_TRUE(r.log.contains("neispravan /FIRM:../001")) << r.log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(fx.path("QOR_SYNC")));

    // A command that does not fit its source is an error of the run.
    r = fx.run("GET", {"ARTIKLI"}, "PC");
    EXPECT_EQ(r.message, "GET SOURCE=PC greška (exit code 2).");
    EXPECT_TRUE(r.log.contains(QStringLiteral("ERROR: komanda GET traži /SOURCE:WEB")))
        << r.log.toStdString();
}

TEST(StandInCancel, KillsAHangingRunWithinASecondAndWritesNothingMore) {
    StandIn fx;
    fx.writeDbf(StandIn::localTable("ARTIKLI"), "ARTIKLI", seededArtikli());
    // No HANG_SECONDS is set here, in contrast to the HangThatEndsItself case, so the test relies
    // on cancel() to end the run.
    const ScopedEnv hang("QOR_LOCAL_SYNC_HANG", "1");
    // Also serves as the flag for "already cancelled": it is invalid until started.
    QElapsedTimer sinceCancel;
    // Cancel as soon as the program has written its start line.
    QTimer poll;
    // Fires from the event loop that runs while runTask waits. The isValid() check lets cancel()
    // be called once, however often the timer fires afterwards. The lambda holds references to fx
    // and sinceCancel, so both must be declared before poll and outlive it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!sinceCancel.isValid() && fx.read("QOR_SYNC/QORSYNC_001.LOG").contains("[START]")) {
            sinceCancel.start();
            fx.runner->cancel();
        }
    });
    poll.start(5);
    const QorSyncResult r =
        runTask(fx.runner->runQorSync("DT_LAST:artikli:00000000000000", "001", {"ARTIKLI"}, "PC"), 20s);
    // ASSERT, because elapsed() has no meaning on a timer that was not started; that happens when
    // the start line was never seen.
    ASSERT_TRUE(sinceCancel.isValid());
    EXPECT_LT(sinceCancel.elapsed(), 1000);
    EXPECT_EQ(r, qor::QorSyncRunner::_cancelledResult());
    // With a limit of all zeros the three seeded rows would be exported, so the missing file shows
    // that the program was stopped before its work.
    EXPECT_FALSE(fx.exists(StandIn::exchangeFile("ARTIKLI_EXPORT.DBF")));
    EXPECT_FALSE(fx.read("QOR_SYNC/QORSYNC_001.LOG").contains("[END]"));
}

} // namespace
