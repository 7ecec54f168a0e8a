/*
 * Pins down how the two INI texts of a RUV folder are read: the table blocks and options of
 * QOR_SYNC.INI, and the field lists of BASE_SQL.INI. The case tables feed raw text to the parsers
 * and compare one short string for each case. For tables and fields, summary() builds that string
 * from the result and outcome() turns a configuration error into its message, so the exact wording
 * of the messages is tested as well. The last tests read real files in a temporary RUV folder, for
 * missing files and encodings, and take a field name that the parser accepts on to the DBF writer.
 */
#include "core/errors.h"
#include "dbf/dbf_writer.h"
#include "platform/errors.h"
#include "runner/qor_sync_ini.h"
#include "support/fakes.h"
#include "support/run_task.h"
#include "support/temp_ruv.h"

#include <gtest/gtest.h>

using namespace qor;
using qortest::runTask;

namespace {

// "NAME/SOURCE/KEY|..." or "error: message".
template <typename F>
std::string outcome(F&& read) {
    // Only configuration errors become text. Any other exception leaves this function and fails
    // the test, so it cannot pass for an expected message.
    try {
        return read();
    } catch (const QorSyncConfigError& e) {
        return "error: " + errorText(e).toStdString();
    }
}

// The order of the list is kept, so a case also checks that tables come out in file order.
std::string summary(const QList<QorSyncTableConfig>& tables) {
    QStringList parts;
    for (const auto& t : tables) {
        parts.append(t.name + QLatin1Char('/') + t.source + QLatin1Char('/') + t.key());
    }
    return parts.join(QLatin1Char('|')).toStdString();
}

std::string summary(const QList<DbfField>& fields) {
    QStringList parts;
    for (const auto& f : fields) {
        // Gives name, type, length and decimals, as in "CENA N 12.2" for a numeric field 12 wide
        // with 2 decimals.
        parts.append(QStringLiteral("%1 %2 %3.%4").arg(f.name, f.type).arg(f.length).arg(f.decimals));
    }
    return parts.join(QLatin1Char('|')).toStdString();
}

// Shared by two suites: `expected` is a summary or an error message for SyncIniParse, and "true"
// or "false" for SyncIniOptions.
struct IniCase {
    const char* name;
    const char* text;
    const char* expected;
};

// gtest accepts only letters, digits and underscores here and wants each name once in a suite, so
// case names are written without blanks.
std::string caseName(const ::testing::TestParamInfo<IniCase>& info) {
    return info.param.name;
}

class SyncIniParse : public ::testing::TestWithParam<IniCase> {};

TEST_P(SyncIniParse, ReadsTheTableBlocks) {
    const IniCase& c = GetParam();
    EXPECT_EQ(outcome([&] { return summary(QorSyncIni::parse(QString::fromUtf8(c.text))); }), c.expected);
}

// Names, sources and keys come out trimmed and in upper case. A section line closes the open
// block: after [SYNC] the line KEY=ID no longer belongs to table A, which then has no KEY. An
// entry is split at its first equals sign, so NAME=b=c gives B=C and replaces the earlier A. A
// block with nothing usable, even with KEY= , , in it, is dropped without an error, while one that
// has a SOURCE but no NAME is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, SyncIniParse,
    ::testing::Values(
        IniCase{"BlocksInFileOrder",
                "; comment\r\nNAME=IGNORED\r\n[TABLE]\r\nNAME = Artikli \r\nSOURCE=Pc\r\nKEY=Sifra\r\n"
                "[TABLE]\nname=eotp\nsource=web\nkey=eserv,box,ei,id\n",
                "ARTIKLI/PC/SIFRA|EOTP/WEB/ESERV,BOX,EI,ID"},
        IniCase{"LowerCaseSectionOpensABlock", "[table]\nNAME=a\nSOURCE=both\nKEY=id", "A/BOTH/ID"},
        IniCase{"BlanksInsideBracketsMakeAnotherSection",
                "[TABLE]\nNAME=A\nSOURCE=PC\nKEY=ID\n[ TABLE ]\nNAME=B\nSOURCE=PC\nKEY=ID", "A/PC/ID"},
        IniCase{"OtherSectionClosesTheBlock", "[TABLE]\nNAME=A\nSOURCE=PC\n[SYNC]\nKEY=ID",
                "error: Tabela A nema KEY."},
        IniCase{"EmptyBlocksAreDropped",
                "[TABLE]\n[TABLE]\nFOO=1\nKEY= , ,\n[TABLE]\nNAME=A\nSOURCE=WEB\nKEY=X", "A/WEB/X"},
        IniCase{"KeyPiecesTrimmedAndEmptyOnesDropped",
                "[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY = eserv, box ,, id", "EOTP/WEB/ESERV,BOX,ID"},
        IniCase{"LinesWithoutAnEntryAreIgnored",
                "[TABLE]\n=NAME\nNAME=A\nplain line\n;KEY=Z\n#SOURCE=WEB\nSOURCE=PC\nKEY=ID", "A/PC/ID"},
        IniCase{"RepeatedKeyReplacesAndValueKeepsEquals", "[TABLE]\nNAME=A\nNAME=b=c\nSOURCE=PC\nKEY=ID",
                "B=C/PC/ID"},
        IniCase{"MissingName", "[TABLE]\nSOURCE=PC\nKEY=ID", "error: U jednom [TABLE] bloku nedostaje NAME."},
        IniCase{"WrongSource", "[TABLE]\nNAME=a\nSOURCE=local\nKEY=ID",
                "error: Tabela A ima neispravan SOURCE=LOCAL. Dozvoljeno je WEB, PC ili BOTH."},
        IniCase{"MissingSource", "[TABLE]\nNAME=A\nKEY=ID",
                "error: Tabela A ima neispravan SOURCE=. Dozvoljeno je WEB, PC ili BOTH."},
        IniCase{"MissingKey", "[TABLE]\nNAME=A\nSOURCE=PC\nKEY=,", "error: Tabela A nema KEY."},
        IniCase{"SameNameInAnyCase",
                "[TABLE]\nNAME=Artikli\nSOURCE=PC\nKEY=ID\n[TABLE]\nNAME=ARTIKLI\nSOURCE=WEB\nKEY=ID",
                "error: Tabela ARTIKLI je navedena više puta u QOR_SYNC.INI."},
        // Blocks are checked as they close; repeated names only at the end.
        IniCase{
            "BlockErrorBeforeRepeatedName",
            "[TABLE]\nNAME=A\nSOURCE=PC\nKEY=ID\n[TABLE]\nNAME=A\nSOURCE=PC\nKEY=ID\n[TABLE]\nNAME=C\nKEY=ID",
            "error: Tabela C ima neispravan SOURCE=. Dozvoljeno je WEB, PC ili BOTH."},
        IniCase{"NoBlocks", "[SYNC]\nDEL_DBF=1\n", ""}),
    caseName);

class SyncIniOptions : public ::testing::TestWithParam<IniCase> {};

TEST_P(SyncIniOptions, ReadsDelDbf) {
    const IniCase& c = GetParam();
    // The flag is turned into a word so that these cases can use the same struct as the table
    // blocks.
    EXPECT_EQ(QorSyncIni::parseOptions(QString::fromUtf8(c.text)).delDbf ? "true" : "false",
              std::string(c.expected));
}

// Only the first word of the value counts, so "yes please" is true, while 2 is not a yes. The last
// DEL_DBF line in any [SYNC] section decides: 0 followed by Y in a second [SYNC] gives true.
// Without such a line, or with an empty value, the option is false.
INSTANTIATE_TEST_SUITE_P(
    Texts, SyncIniOptions,
    ::testing::Values(IniCase{"Da", "[SYNC]\nDEL_DBF = Da", "true"},
                      IniCase{"FirstWordDecides", "[SYNC]\nDEL_DBF=yes please", "true"},
                      IniCase{"Two", "[SYNC]\nDEL_DBF=2", "false"},
                      IniCase{"LowerCaseSectionAndKey", "[sync]\ndel_dbf=t", "true"},
                      IniCase{"LaterLineWins", "[SYNC]\nDEL_DBF=1\nDEL_DBF=0", "false"},
                      IniCase{"LaterSectionAgain", "[SYNC]\nDEL_DBF=0\n[X]\n[SYNC]\nDEL_DBF=Y", "true"},
                      IniCase{"OutsideTheSection", "DEL_DBF=1\n[TABLE]\nDEL_DBF=1", "false"},
                      IniCase{"AfterTheSectionEnds", "[SYNC]\n[OTHER]\nDEL_DBF=1", "false"},
                      IniCase{"EmptyValue", "[SYNC]\nDEL_DBF=", "false"},
                      IniCase{"NoSyncSection", "[TABLE]\nNAME=A", "false"}, IniCase{"Empty", "", "false"}),
    caseName);

// Like IniCase, with the table to look up added, since BASE_SQL.INI is read for one table at a
// time.
struct StructureCase {
    const char* name;
    const char* text;
    const char* table;
    const char* expected;
};

class BaseSqlFields : public ::testing::TestWithParam<StructureCase> {};

TEST_P(BaseSqlFields, ReadsTheFieldsOfATable) {
    const StructureCase& c = GetParam();
    EXPECT_EQ(outcome([&] {
                  return summary(
                      BaseSqlIni::tableFields(QString::fromUtf8(c.text), QString::fromUtf8(c.table)));
              }),
              c.expected);
}

// The second section line is in lower case and so does not start a new chunk. Both tables fall
// into one chunk that belongs to A, its first TABLE line: asking for A gives field X, and asking
// for B finds nothing.
const char* const kTwoTables = "[TABLE]\r\nTABLE=A\r\nSTRUC={{{\"x\",\"C\",1,0}}}\r\n"
                               "[table]\r\nTABLE=B\r\nSTRUC={{{\"y\",\"C\",1,0}}}\r\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, BaseSqlFields,
    ::testing::Values(
        StructureCase{
            "FieldsNormalized",
            "[TABLE]\nTABLE = Artikli \nSTRUC = {{ {\"sifra\",\"c\",10,0},\n  { \"Cena\" , \"N\" , 12 , 2 },"
            "{\"id\",\"i\",10,2} }}",
            " artikli ", "SIFRA C 10.0|CENA N 12.2|ID I 4.0"},
        StructureCase{"ChosenByTheFirstTableLineOfAChunk",
                      "[TABLE]\nTABLE=A\nTABLE=B\nSTRUC={{{\"a\",\"C\",1,0}}}\n  [TABLE]  "
                      "\nTABLE=B\nstruc={{{\"b\",\"N\",2,0}}}",
                      "b", "B N 2.0"},
        StructureCase{"TextBeforeTheFirstBlockIsAChunk", "TABLE=A\nSTRUC={{{\"a\",\"L\",1,0}}}", "A",
                      "A L 1.0"},
        StructureCase{"LowerCaseSectionStartsNoChunk", kTwoTables, "B",
                      "error: Tabela B nije pronađena u BASE_SQL.INI."},
        StructureCase{"FirstStrucOfTheChunk", kTwoTables, "A", "X C 1.0"},
        StructureCase{"StrucEndsAtTheFirstClosing",
                      "TABLE=A\nSTRUC={{{\"a\",\"C\",1,0}}}, {\"b\",\"C\",1,0}}}", "A", "A C 1.0"},
        StructureCase{"NoStruc", "[TABLE]\nTABLE=A\nFIELDS={{}}", "A",
                      "error: STRUC definicija za tabelu A nije pronađena u BASE_SQL.INI."},
        StructureCase{"StrucNeverClosed", "[TABLE]\nTABLE=A\nSTRUC={{{\"a\",\"C\",1,0}", "A",
                      "error: STRUC definicija za tabelu A nije pronađena u BASE_SQL.INI."},
        StructureCase{"NameOfTenAccepted", "TABLE=A\nSTRUC={{{\"abcdefghij\",\"C\",1,0}}}", "A",
                      "ABCDEFGHIJ C 1.0"},
        StructureCase{"NameOfElevenRefused",
                      "TABLE=A\nSTRUC={{{\"abcdefghij\",\"C\",1,0},{\"abcdefghijk\",\"C\",1,0}}}", "a",
                      "error: Polje ABCDEFGHIJK u tabeli a ima više od 10 znakova i ne može u DBF."},
        StructureCase{
            "NonTuplesSkipped",
            "TABLE=A\nSTRUC={{{\"ab\",\"CC\",1,0},{\"x\",\"C\",-1,0},{\"\",\"C\",1,0},{\"ok\",\"D\",8,0}}}",
            "A", "OK D 8.0"},
        StructureCase{"NoTupleLeft", "TABLE=A\nSTRUC={{{\"ab\",\"CC\",1,0},{\"x\",\"C\",-1,0}}}", "A",
                      "error: Nijedno polje nije pročitano za tabelu A iz BASE_SQL.INI."},
        // Such a width reaches the writer, which refuses it.
        StructureCase{"HugeWidthKeptOutOfRange", "TABLE=A\nSTRUC={{{\"a\",\"C\",99999999999999999999,0}}}",
                      "A", "A C 2147483647.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyncIni, RequireTableTrimsAndUpperCases) {
    const auto tables = QorSyncIni::parse(QStringLiteral("[TABLE]\nNAME=ERAC\nSOURCE=WEB\nKEY=ESERV,BOX,ID"));
    EXPECT_EQ(QorSyncIni::requireTable(tables, QStringLiteral(" erac ")).key(),
              QStringLiteral("ESERV,BOX,ID"));
    EXPECT_EQ(outcome([&] {
                  // The message shows the name as it was looked up, trimmed and in upper case: "
                  // eotp " becomes EOTP.
                  return QorSyncIni::requireTable(tables, QStringLiteral(" eotp ")).name.toStdString();
              }),
              "error: Tabela EOTP nije navedena u QOR_SYNC.INI.");
}

TEST(SyncIni, ReadsFilesInTheAnsiCodePageOrUtf8) {
    qortest::TempRuvFolder ruv;
    const QString iniPath = ruv.ruvPath() + QStringLiteral("SYS\\QOR_SYNC.INI");
    // The plus sign turns each lambda into a plain function pointer. Two lambdas have different
    // types and could not share one list otherwise.
    for (auto read : {+[](QString p) { runTask(QorSyncIni::readFile(p)); },
                      +[](QString p) {
                          runTask(QorSyncIni::readOptions(p));
                      }}) {
        try {
            read(iniPath);
            FAIL() << "a missing file was read";
        } catch (const PlatformError& e) {
            // A missing file is a PlatformError, not a configuration error, so outcome() would not
            // catch it and the test needs its own try block.
            EXPECT_EQ(e.kind(), PlatformError::Kind::FileSystem);
            EXPECT_EQ(errorText(e), QStringLiteral("Ne postoji QOR_SYNC.INI: ") + iniPath);
        }
    }

    // One file serves both readers: readFile() takes the [TABLE] block and readOptions() takes the
    // [SYNC] section.
    ruv.writeAnsi(
        QStringLiteral("SYS\\QOR_SYNC.INI"),
        QStringLiteral("[TABLE]\r\nNAME=Čačak\r\nSOURCE=PC\r\nKEY=šifra\r\n[SYNC]\r\nDEL_DBF=da\r\n"));
    // Upper-casing has to cover letters outside ASCII too, so č becomes Č and š becomes Š.
    EXPECT_EQ(summary(runTask(QorSyncIni::readFile(iniPath))), "ČAČAK/PC/ŠIFRA");
    EXPECT_TRUE(runTask(QorSyncIni::readOptions(iniPath)).delDbf);

    // Replaces the same file with UTF-8 bytes that have no byte order mark, so the reader has to
    // recognise the encoding from the content.
    ruv.writeBytes(QStringLiteral("SYS\\QOR_SYNC.INI"),
                   QStringLiteral("[TABLE]\nNAME=Đurđevac\nSOURCE=BOTH\nKEY=id\n").toUtf8());
    EXPECT_EQ(summary(runTask(QorSyncIni::readFile(iniPath))), "ĐURĐEVAC/BOTH/ID");

    ruv.writeAnsi(QStringLiteral("SYS\\BASE_SQL.INI"),
                  QStringLiteral("TABLE=A\nSTRUC={{{\"žiro\",\"C\",3,0}}}"));
    // BaseSqlIni works on text, so the file is read and decoded first. This text has no [TABLE]
    // line and counts as one chunk.
    const QString structure = runTask(readRuvText(ruv.ruvPath() + QStringLiteral("SYS\\BASE_SQL.INI")));
    EXPECT_EQ(summary(BaseSqlIni::tableFields(structure, QStringLiteral("A"))), "ŽIRO C 3.0");
}

TEST(SyncIni, StructureFieldsTheWriterCannotTakeFailAtTheWrite) {
    qortest::ScopedPlatform platform;
    // ŠIFRA has five characters, well within the limit of ten, so the parser lets it through.
    const auto fields = BaseSqlIni::tableFields(QStringLiteral("TABLE=A\nSTRUC={{{\"šifra\",\"C\",3,0}}}"),
                                                QStringLiteral("A"));
    try {
        // No rows are needed, since the writer objects to the field name itself. The message names
        // the character that is not ASCII.
        DbfWriter(fields).encode(Json::array());
        FAIL() << "encode did not fail";
    } catch (const PlatformError& e) {
        EXPECT_EQ(errorText(e), QStringLiteral("Naziv polja ŠIFRA ima znakove koji nisu ASCII: Š."));
    }
}

} // namespace
