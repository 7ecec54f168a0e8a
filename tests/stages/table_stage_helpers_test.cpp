/*
 * Checks, by direct calls without a server or a runner, the rules the table stages share: how
 * change stamps become an export command, how e-invoice rows and fields are repaired, which firm
 * numbers are usable, and how import files are put in place. Most groups are table-driven: a
 * struct holds the input and the expected outcome, an empty fixture class is instantiated with a
 * list of such cases, and the lambda closing the list makes each case's name the test's name, so
 * names must be unique within a list. The groups that write files make a temporary folder inside
 * each test, so no state passes from one test to the next.
 */
#include "core/errors.h"
#include "platform/errors.h"
#include "runner/stage_firm.h"
#include "runner/table_stage_helpers.h"
#include "support/small_disk.h"
#include "support/temp_ruv.h"

#include <QDir>
#include <gtest/gtest.h>

using qor::Json;
using qor::QorSyncConfigError;
namespace st = qor::stages;

namespace {

// Gives UTF-8, the form of the expected literals, and lets a failed comparison print readable
// text.
std::string u8(const QString& s) {
    return s.toStdString();
}

// ---- Stamps and the export command ------------------------------------------

struct StampCase {
    const char* name;
    // Stamps as stored, by table name. The spelling of the key matters: the lookup tries the name
    // as written first, then lower case, and upper case last.
    std::vector<std::pair<const char*, const char*>> map;
    const char* table;
    const char* expected; // nullptr: the DT_LAST error
};

class NormalizedDtLast : public ::testing::TestWithParam<StampCase> {};

TEST_P(NormalizedDtLast, ReducesTheStampToFourteenDigits) {
    const auto& c = GetParam();
    st::StampMap map;
    for (const auto& [k, v] : c.map) {
        map.insert(QString::fromUtf8(k), QString::fromUtf8(v));
    }
    const QString table = QString::fromUtf8(c.table);
    if (c.expected) {
        EXPECT_EQ(u8(st::normalizedDtLast(map, table)), c.expected);
    } else {
        // Caught by hand instead of with EXPECT_THROW because the wording is checked too;
        // ADD_FAILURE is reached only when nothing was thrown.
        try {
            st::normalizedDtLast(map, table);
            ADD_FAILURE() << "no error";
        } catch (const QorSyncConfigError& e) {
            // The message repeats the table name as the caller wrote it ("ARTIKLI"), not the
            // lower-case key under which the bad stamp was found.
            EXPECT_EQ(u8(e.message()), "DT_LAST za tabelu " + std::string(c.table) +
                                           " mora imati 14 cifara (YYYYMMDDHHMMSS).");
        }
    }
}

// Only the ASCII digits of a stamp count, and there must be fourteen or none. "2024-05-01
// 10:20:30" leaves 20240501102030; 8 or 15 digits are refused, not padded or cut. With no digits,
// as in "n/a" or an empty text, the stamp is fourteen zeros. The Arabic-Indic case tells dropping
// from counting: its four digits, if counted, would give the error instead of the zeros.
INSTANTIATE_TEST_SUITE_P(
    Stamps, NormalizedDtLast,
    ::testing::Values(
        StampCase{"MissingStartsFromTheBeginning", {}, "ARTIKLI", "00000000000000"},
        StampCase{
            "DateAndTimeWithSeparators", {{"artikli", "2024-05-01 10:20:30"}}, "ARTIKLI", "20240501102030"},
        StampCase{"EightDigitsFail", {{"artikli", "20240501"}}, "ARTIKLI", nullptr},
        StampCase{"FifteenDigitsFail", {{"artikli", "202405011020301"}}, "ARTIKLI", nullptr},
        StampCase{"NoDigitsStartFromTheBeginning", {{"artikli", "n/a"}}, "ARTIKLI", "00000000000000"},
        StampCase{"EmptyStartsFromTheBeginning", {{"artikli", ""}}, "ARTIKLI", "00000000000000"},
        StampCase{"NameAsWrittenWinsOverLowerCase",
                  {{"Artikli", "20240101000000"}, {"artikli", "20250101000000"}},
                  "Artikli",
                  "20240101000000"},
        StampCase{"UpperCaseIsTheLastLookup", {{"KUPCI", "20230101000000"}}, "kupci", "20230101000000"},
        // Digits of other scripts are not stamp digits.
        StampCase{"ArabicIndicDigitsDoNotCount",
                  {{"artikli", "\u0662\u0660\u0662\u0664"}},
                  "ARTIKLI",
                  "00000000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakeCmd, PairsEveryTableWithItsStampInOrder) {
    const st::StampMap map{{QStringLiteral("artikli"), QStringLiteral("2024-05-01 10:20:30")}};
    // The order is that of the table list, names are written in lower case, and a table without a
    // stamp (KUPCI) still gets its pair, with zeros.
    EXPECT_EQ(u8(st::makeCmd(map, {QStringLiteral("ARTIKLI"), QStringLiteral("KUPCI")})),
              "DT_LAST:artikli:20240501102030,kupci:00000000000000");
    EXPECT_EQ(u8(st::makeCmd(map, {QStringLiteral("XDEL_SIF")})), "DT_LAST:xdel_sif:00000000000000");
}

TEST(MakeCmd, OneBadStampFailsTheWholeCommand) {
    const st::StampMap map{{QStringLiteral("kupci"), QStringLiteral("2024")}};
    // ARTIKLI has no stamp, which is allowed, but the four digits of KUPCI are not. The error must
    // reach the caller rather than yield a command that leaves one table out.
    EXPECT_THROW(st::makeCmd(map, {QStringLiteral("ARTIKLI"), QStringLiteral("KUPCI")}), QorSyncConfigError);
}

// ---- The missing local XDEL_SIF table ---------------------------------------

struct XdelCase {
    const char* name;
    const char* message;
    // Searched together with the message: the table's name may stand in one and the sign of
    // absence in the other.
    const char* log;
    bool missing;
};

class MissingLocalXdel : public ::testing::TestWithParam<XdelCase> {};

TEST_P(MissingLocalXdel, NeedsTheTableAndASignOfAbsence) {
    const auto& c = GetParam();
    EXPECT_EQ(st::looksLikeMissingLocalXdel(QString::fromUtf8(c.message), QString::fromUtf8(c.log)),
              c.missing);
}

// Both halves are needed, in any letter case. "XDEL_SIF disk full" names the table without a sign
// of absence, and "Ne postoji /ruv/QOR_SYNC.EXE" has the sign without the table, so neither counts
// as a missing XDEL_SIF.
INSTANTIATE_TEST_SUITE_P(
    Xdel, MissingLocalXdel,
    ::testing::Values(XdelCase{"SerbianInTheLog", "DT_LAST:... SOURCE=PC greška u LOG fajlu.",
                               "[START]=DT_LAST\nERROR TABLE=XDEL_SIF ne postoji", true},
                      XdelCase{"EnglishInTheMessage", "xdel_sif: dbf not opened", "", true},
                      XdelCase{"OpenError", "", "TABLE=XDEL_SIF OPEN ERROR 2", true},
                      XdelCase{"NoSuchFile", "", "XDEL_SIF: no such file", true},
                      XdelCase{"NotFound", "", "xdel_sif not found", true},
                      XdelCase{"SignAcrossMessageAndLog", "XDEL_SIF", "NE POSTOJI", true},
                      XdelCase{"AnotherTableMissing", "", "TABLE=ARTIKLI NE POSTOJI", false},
                      XdelCase{"XdelFailsOtherwise", "", "ERROR TABLE=XDEL_SIF disk full", false},
                      XdelCase{"ProgramMissing", "Ne postoji /ruv/QOR_SYNC.EXE", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Fiscal e-invoice rows --------------------------------------------------

struct FiscalCase {
    const char* name;
    const char* row;
    bool fiscal;
};

class FiscalEracRow : public ::testing::TestWithParam<FiscalCase> {};

TEST_P(FiscalEracRow, IsToldByTheServiceLetter) {
    EXPECT_EQ(st::isFiscalEracRow(Json::parse(GetParam().row)), GetParam().fiscal);
}

// The value is trimmed and compared without regard to case, and must be the single letter F, so "
// f " passes and "FF" does not. "ESERV" is consulted only when "eserv" is absent, null or empty:
// with "eserv" E and "ESERV" F the answer comes from E and is false.
INSTANTIATE_TEST_SUITE_P(
    Erac, FiscalEracRow,
    ::testing::Values(FiscalCase{"UpperF", R"({"eserv": "F"})", true},
                      FiscalCase{"LowerWithBlanks", R"({"eserv": "  f "})", true},
                      FiscalCase{"EmptyFallsBackToUpperKey", R"({"eserv": "", "ESERV": "F"})", true},
                      FiscalCase{"NullFallsBackToUpperKey", R"({"eserv": null, "ESERV": "f"})", true},
                      FiscalCase{"OnlyUpperKey", R"({"ESERV": "F"})", true},
                      FiscalCase{"LowerKeyWins", R"({"eserv": "E", "ESERV": "F"})", false},
                      FiscalCase{"OtherService", R"({"eserv": "E"})", false},
                      FiscalCase{"LongerText", R"({"eserv": "FF"})", false},
                      FiscalCase{"NoService", R"({"id": 1})", false},
                      FiscalCase{"NullEverywhere", R"({"eserv": null, "ESERV": null})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- E-invoice row repair ---------------------------------------------------

struct RowCase {
    const char* name;
    const char* row;
    // Members that must hold these values afterwards (JSON).
    const char* expected;
};

class NormalizeEracRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(NormalizeEracRow, RepairsAmountsAndNumbers) {
    const Json out = st::normalizeEracRow(Json::parse(GetParam().row));
    const Json expected = Json::parse(GetParam().expected);
    // Only the members a case lists are compared, so a case can stay silent about the rest of the
    // repaired row.
    for (const auto& [key, value] : expected.items()) {
        // A null in the expected text means that the member must be absent, not that it holds
        // null. "IZNOS": null thus proves that the old upper-case name is gone after renaming.
        if (value.is_null()) {
            EXPECT_FALSE(out.contains(key)) << key;
        } else {
            // ASSERT leaves the test when the member is absent, so the lookup below runs only on
            // one that exists; a const value cannot gain it on access.
            ASSERT_TRUE(out.contains(key)) << key;
            EXPECT_EQ(out[key], value) << key;
        }
    }
}

// An "izn_bez" holding more than a number is split. "1500,00 avans za mart 20250115102233" gives
// the amount 1500.00, the note "avans za mart" and the stamp; "iznos", "komentar" and "dt_last"
// take these only if blank. The last free-standing run of exactly 14 digits is the stamp, so an
// earlier one stays in the note and a run of 15 is passed over. Texts keep just their leading
// number ("-3.5e2" becomes "-3.5"), while a JSON number is written out in full (1e-05 becomes
// "0.00001").
INSTANTIATE_TEST_SUITE_P(
    Erac, NormalizeEracRow,
    ::testing::Values(
        RowCase{
            "AmountWithNoteAndStamp",
            R"({"izn_bez": "1500,00 avans za mart 20250115102233", "iznos": "", "dt_last": "", "komentar": ""})",
            R"({"izn_bez": "1500.00", "iznos": "1500.00", "dt_last": "20250115102233",
                    "komentar": "avans za mart"})"},
        RowCase{"AmountWithUnit", R"({"izn_bez": "12,5 kom", "iznos": " ", "dt_last": "x"})",
                R"({"izn_bez": "12.5", "iznos": "12.5", "komentar": "kom", "dt_last": "x"})"},
        RowCase{"ExistingValuesStay",
                R"({"izn_bez": "100 za  april   20250101000000", "iznos": "120",
                    "dt_last": "2025-02-02 10:00:00", "komentar": "moj"})",
                R"({"izn_bez": "100", "iznos": "120", "dt_last": "2025-02-02 10:00:00", "komentar": "moj"})"},
        RowCase{"NoteRunsOfBlanksBecomeOne", R"({"izn_bez": "7 a    b 20250101000000"})",
                R"({"izn_bez": "7", "iznos": "7", "komentar": "a b", "dt_last": "20250101000000"})"},
        RowCase{"OnlyTheLastFreeStandingStampCounts",
                R"({"izn_bez": "5 20240101000000 x 20250101000000 123456789012345"})",
                R"({"dt_last": "20250101000000", "komentar": "20240101000000 x"})"},
        RowCase{"NoLeadingNumberKeepsTheNoteFromTheStart", R"({"izn_bez": "avans 20250101000000"})",
                R"({"izn_bez": "", "iznos": "", "komentar": "avans", "dt_last": "20250101000000"})"},
        RowCase{"PlainNumberIsLeftAlone", R"({"izn_bez": "1500,5", "komentar": ""})",
                R"({"izn_bez": "1500.5", "komentar": ""})"},
        RowCase{"TextIsNotANumber", R"({"rbr": "abc", "pdv_20": "12abc"})", R"({"rbr": "", "pdv_20": "12"})"},
        RowCase{"NumbersBecomeTexts", R"({"rbr": 7, "osn_10": 2.5, "osn_20": 1e-05})",
                R"({"rbr": "7", "osn_10": "2.5", "osn_20": "0.00001"})"},
        RowCase{"MissingAndNullMembersBecomeEmpty", R"({"izn_bez": null})",
                R"({"rbr": "", "izn_bez": "", "iznos": "", "osn_20": "", "osn_10": "", "pdv_20": "",
                    "pdv_10": "", "avans_izn": "", "avans_pdv": "", "komentar": null})"},
        RowCase{"NamesAreLowerCasedAndTheLaterWins", R"({"IZNOS": "1", "Iznos": "2", "ESERV": "E"})",
                R"({"iznos": "2", "eserv": "E", "IZNOS": null})"},
        RowCase{"SignAndExponentText", R"({"iznos": "-3.5e2", "avans_pdv": "+4"})",
                R"({"iznos": "-3.5", "avans_pdv": "+4"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- E-invoice fields -------------------------------------------------------

struct FieldCase {
    const char* name;
    qor::DbfField in;
    qor::DbfField out;
};

class NormalizeEracDbfField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(NormalizeEracDbfField, WidensAmountsAndCutsLongTexts) {
    EXPECT_EQ(st::normalizeEracDbfField(GetParam().in), GetParam().out);
}

qor::DbfField field(const char* name, const char* type, int length, int decimals) {
    return {QString::fromUtf8(name), QString::fromUtf8(type), length, decimals};
}

// Amount fields become type N with a length held between 18 and 20 (15 becomes 18, 25 becomes 20,
// 19 stays) and at least 2 decimals, so 4 are kept. RBR gets the same length rule but no decimals.
// Text is cut to 254, and an integer field is always 4 long without decimals, whatever was
// declared. Names and types come out in upper case.
INSTANTIATE_TEST_SUITE_P(
    Erac, NormalizeEracDbfField,
    ::testing::Values(
        FieldCase{"NarrowAmountIsWidened", field("IZNOS", "N", 15, 2), field("IZNOS", "N", 18, 2)},
        FieldCase{"WideAmountIsNarrowedAndGetsDecimals", field("IZN_BEZ", "N", 25, 0),
                  field("IZN_BEZ", "N", 20, 2)},
        FieldCase{"RowNumberHasNoDecimals", field("RBR", "N", 5, 3), field("RBR", "N", 18, 0)},
        FieldCase{"AmountDeclaredAsTextBecomesANumber", field("pdv_20", "C", 10, 0),
                  field("PDV_20", "N", 18, 2)},
        FieldCase{"AmountKeepsItsDecimals", field("AVANS_PDV", "N", 19, 4), field("AVANS_PDV", "N", 19, 4)},
        FieldCase{"LongTextIsCut", field("OPIS", "C", 300, 0), field("OPIS", "C", 254, 0)},
        FieldCase{"LowerCaseTypeCountsAsText", field("OPIS", "c", 255, 1), field("OPIS", "C", 254, 0)},
        FieldCase{"TextOf254Stays", field("OPIS", "C", 254, 0), field("OPIS", "C", 254, 0)},
        FieldCase{"IntegerIsNormalized", field("BROJ", "i", 10, 2), field("BROJ", "I", 4, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Exchange files ---------------------------------------------------------

TEST(WriteFileReplacing, ReplacesTheOldFileAndLeavesNoTemporaryFile) {
    qortest::TempRuvFolder ruv;
    const QString target = ruv.path(QStringLiteral("QOR_SYNC\\A_IMPORT.DBF"));
    st::writeFileReplacing(target, "first, longer content");
    // Shorter than the first content, so a tail of the old file left behind would show in the
    // comparison.
    st::writeFileReplacing(target, "second");
    EXPECT_EQ(ruv.readBytes(QStringLiteral("QOR_SYNC\\A_IMPORT.DBF")), QByteArray("second"));
    // Hidden files are listed as well, so that a temporary file with a leading dot cannot go
    // unnoticed.
    EXPECT_EQ(QDir(ruv.path(QStringLiteral("QOR_SYNC"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("A_IMPORT.DBF")});
}

TEST(WriteFileReplacing, AFailureKeepsTheOldContentAndRaisesAFileError) {
    qortest::TempRuvFolder ruv;
    // A folder in the place of the file cannot be replaced.
    ruv.mkdir(QStringLiteral("QOR_SYNC\\B_IMPORT.DBF"));
    // Shows afterwards that the folder and its content outlived the failed replacement.
    ruv.writeBytes(QStringLiteral("QOR_SYNC\\B_IMPORT.DBF\\inner"), "keep");
    try {
        st::writeFileReplacing(ruv.path(QStringLiteral("QOR_SYNC\\B_IMPORT.DBF")), "new");
        ADD_FAILURE() << "no error";
    } catch (const qor::PlatformError& e) {
        EXPECT_EQ(e.kind(), qor::PlatformError::Kind::FileSystem);
    }
    EXPECT_EQ(ruv.readBytes(QStringLiteral("QOR_SYNC\\B_IMPORT.DBF\\inner")), QByteArray("keep"));
    // The folder B_IMPORT.DBF is not listed under QDir::Files, so an empty list means that no
    // temporary file stayed beside it.
    EXPECT_EQ(QDir(ruv.path(QStringLiteral("QOR_SYNC"))).entryList(QDir::Files | QDir::Hidden),
              QStringList());
}

// ---- The local firm number -------------------------------------------------

// The number names exchange files, the firm's folders and "/FIRM:"; Windows
// reads "002." as "002", so it is refused like any number that is not 1 to
// 16 letters, digits, "-" or "_".
struct LocalFirmCase {
    const char* name;
    const char* localFirm;
    bool usable;
};

class LocalFirmNumber : public ::testing::TestWithParam<LocalFirmCase> {};

TEST_P(LocalFirmNumber, IsUsableOnlyInTheStrictForm) {
    const LocalFirmCase& c = GetParam();
    qor::SyncFirm firm;
    firm.localFirm = QString::fromUtf8(c.localFirm);
    // The same accepted value in each case, so that the local number alone decides the outcome.
    firm.firmId = QStringLiteral("7001");
    const st::StageFirm checked = st::checkStageFirm(firm);
    EXPECT_EQ(checked.ok(), c.usable);
    if (!c.usable) {
        // One check result is worded in two ways, by the function passed in. Both name the number
        // after trimming, so the expected text trims it too.
        EXPECT_EQ(u8(st::stageFirmFaultText(checked, st::badLocalFirmMessage)),
                  "Neispravan lokalni broj firme: " + u8(firm.localFirm.trimmed()) + ".");
        EXPECT_EQ(u8(st::stageFirmFaultText(checked, st::unsafeLocalFirmText)),
                  "Lokalni broj firme " + u8(firm.localFirm.trimmed()) + " ne može biti deo putanje.");
    }
}

// Blanks around the number are removed before the check, blanks inside it are not. Sixteen
// characters pass and seventeen fail. "con" and "COM1" satisfy the character rule but are device
// names on Windows in any letter case, and "firmač" fails because only ASCII letters count.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFirmNumber,
    ::testing::Values(LocalFirmCase{"ThreeDigits", "001", true}, LocalFirmCase{"Trimmed", " 002 ", true},
                      LocalFirmCase{"LettersDashUnderscore", "Firma_1-a", true},
                      LocalFirmCase{"Sixteen", "0123456789abcdef", true},
                      LocalFirmCase{"Seventeen", "0123456789abcdefg", false},
                      LocalFirmCase{"FinalDot", "002.", false}, LocalFirmCase{"InnerDot", "00.2", false},
                      LocalFirmCase{"InnerBlank", "0 2", false}, LocalFirmCase{"Device", "con", false},
                      LocalFirmCase{"DeviceCom1", "COM1", false},
                      LocalFirmCase{"SerbianLetter", "firmač", false},
                      LocalFirmCase{"Slash", "001/../../X", false}, LocalFirmCase{"Colon", "C:001", false},
                      LocalFirmCase{"InnerNewLine", "0\n01", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The import file streamed onto a full disk: the stage's error names the
// file and the full disk, and nothing is left under its name or beside it.
struct FullImportCase {
    const char* name;
    int rows;
    // Bytes still free when the writer starts; 0 means the disk is already full.
    qint64 leftBefore;
};

class ImportFileOnAFullDisk : public ::testing::TestWithParam<FullImportCase> {};

TEST_P(ImportFileOnAFullDisk, FailsWithItsReasonAndLeavesNoFile) {
    const FullImportCase& c = GetParam();
    qortest::TempRuvFolder ruv;
    qortest::SmallDisk disk(ruv.path(QStringLiteral("QOR_SYNC")), 64);
    // Where no small disk can be mounted the test is reported as skipped with the reason, since on
    // an ordinary disk the commit would succeed.
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason().toStdString();
    }
    disk.fill(c.leftBefore);
    const QString target = ruv.path(QStringLiteral("QOR_SYNC\\ARTIKLI_IMPORT.DBF"));
    st::ImportFileWriter writer(target, [] {
        return QList<qor::DbfField>{
            {.name = QStringLiteral("SIFRA"), .type = QStringLiteral("C"), .length = 10},
            {.name = QStringLiteral("NAZIV"), .type = QStringLiteral("C"), .length = 90}};
    });
    for (int i = 0; i < c.rows; ++i) {
        // A row must report no fault even once the disk has run out: SyncRowFault speaks of the
        // row's content, and the write error is held back until commit().
        ASSERT_EQ(writer.row(R"({"SIFRA": ")" + std::to_string(i) + R"(", "NAZIV": "Artikal"})"),
                  qor::SyncRowFault::None);
    }
    try {
        writer.commit();
        ADD_FAILURE() << "no error";
    } catch (const qor::PlatformError& e) {
        EXPECT_EQ(u8(e.textForm()), u8(target + QStringLiteral(": Nema dovoljno prostora na disku.")));
    }
    // The writer is still in scope here, so the failed commit itself must have removed the partial
    // file; its destructor has not run yet. Only the file that takes up the space remains, and its
    // leading dot is why hidden files are listed.
    EXPECT_EQ(QDir(ruv.path(QStringLiteral("QOR_SYNC"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral(".filler")});
}

// A record takes 1 + 10 + 90 = 101 bytes, so 2000 rows need about 202,000 bytes and overrun the 32
// KB left while rows are still arriving. Three rows are only 303 bytes, little enough to wait in a
// buffer, which covers a failure that first shows at commit.
INSTANTIATE_TEST_SUITE_P(Files, ImportFileOnAFullDisk,
                         ::testing::Values(FullImportCase{"ManyRows", 2000, 32 * 1024},
                                           FullImportCase{"FewRowsOntoAFullDisk", 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
