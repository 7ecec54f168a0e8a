// How a log text is judged: the command block, stamp, count and table errors.
#include "runner/qor_sync_runner.h"

#include <gtest/gtest.h>

using qor::QorSyncRunner;

namespace {

// Without a matching start line, block is the whole text with its line ends untouched; with one,
// it runs from that line to the end and its line ends are "\n".
struct BlockCase {
    const char* name;
    QString text;
    QString command;
    QString block;
    bool startFound;
};

class CommandBlock : public ::testing::TestWithParam<BlockCase> {};

// The second call gets the extracted block and not the whole text, as the two work in sequence:
// the first falls back to the full text when no start matches, and only the second tells that
// apart from a real block.
TEST_P(CommandBlock, StartsAtTheLastStartLineOfTheCommand) {
    const BlockCase& c = GetParam();
    const QString block = QorSyncRunner::_extractCurrentCommandBlock(c.text, c.command);
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(QorSyncRunner::_hasExpectedStart(block, c.command), c.startFound);
}

// With two GET starts, the first and its stamp are dropped, so results of an earlier run do not
// leak in. In the DT_LAST case the later start carries 20250101000000 and the command
// 20240101000000, so it does not match and the block opens at the first line, although the table's
// case differs between the two.
INSTANTIATE_TEST_SUITE_P(
    Logs, CommandBlock,
    ::testing::Values(
        BlockCase{
            .name = "OnlyTheSecondOfTwoStartsCounts",
            .text = "[START]=GET\r\nTABLE=A MAX_DT_LAST=20240101000000\r\n[START]=GET\r\nTABLE=A COUNT=2\r\n",
            .command = "GET",
            .block = "[START]=GET\nTABLE=A COUNT=2\n",
            .startFound = true},
        BlockCase{.name = "LowerCaseStartWithBlanksMatches",
                  .text = "old\n  [start] = get  \nTABLE=A COUNT=1",
                  .command = " get ",
                  .block = "  [start] = get  \nTABLE=A COUNT=1",
                  .startFound = true},
        BlockCase{.name = "StartOfAnotherCommandDoesNotOpenTheBlock",
                  .text = "[START]=IMPORT\r\nTABLE=A COUNT=1\r\n",
                  .command = "GET",
                  .block = "[START]=IMPORT\r\nTABLE=A COUNT=1\r\n",
                  .startFound = false},
        BlockCase{.name = "LoneCarriageReturnsEndLines",
                  .text = "x\r[START]=FISK_DELETE\ry",
                  .command = "FISK_DELETE",
                  .block = "[START]=FISK_DELETE\ny",
                  .startFound = true},
        BlockCase{
            .name = "CommandWithStampsComparedWholeIgnoringCase",
            .text = "[START]=DT_LAST:artikli:20240101000000\n[START]=DT_LAST:ARTIKLI:20250101000000\nok",
            .command = "DT_LAST:artikli:20240101000000",
            .block = "[START]=DT_LAST:artikli:20240101000000\n[START]=DT_LAST:ARTIKLI:20250101000000\nok",
            .startFound = true},
        BlockCase{.name = "StartLineMustBeTheWholeLine",
                  .text = "note [START]=GET\n",
                  .command = "GET",
                  .block = "note [START]=GET\n",
                  .startFound = false},
        BlockCase{.name = "EmptyText", .text = "", .command = "GET", .block = "", .startFound = false}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty stamp and a count of 0 stand for nothing usable found, so a real count of 0 looks the
// same as a missing one.
struct LineCase {
    const char* name;
    QString block;
    QString table;
    QString stamp;
    qint64 count;
};

class StampAndCount : public ::testing::TestWithParam<LineCase> {};

// Stamp and count are read by separate calls over the same block, so one can be found without the
// other and they can come from different lines.
TEST_P(StampAndCount, AreReadFromLinesNamingTheTable) {
    const LineCase& c = GetParam();
    EXPECT_EQ(QorSyncRunner::_extractMaxDtLast(c.block, c.table), c.stamp);
    EXPECT_EQ(QorSyncRunner::_extractMaxDtLastCount(c.block, c.table), c.count);
}

// The table's name matches in any case, but the stamp's key does not: max_dt_last gives no stamp
// while the count 3 on its line is still read. With COUNT=9 on the first line and COUNT=1 beside
// the stamp, the result is 9. A name must match whole, so ARTIKLI2 with its later stamp and count
// 8 is passed over, and a comma after ARTIKLI ends the name. A number too large for qint64 gives
// 0, not a cut-off value.
INSTANTIATE_TEST_SUITE_P(
    Logs, StampAndCount,
    ::testing::Values(LineCase{.name = "OneLine",
                               .block = "TABLE=ARTIKLI MAX_DT_LAST=20250115102233 COUNT=17",
                               .table = "artikli",
                               .stamp = "20250115102233",
                               .count = 17},
                      LineCase{.name = "BlanksAroundEquals",
                               .block = "table=Artikli  MAX_DT_LAST = 20250115102233 COUNT =  4",
                               .table = "ARTIKLI",
                               .stamp = "20250115102233",
                               .count = 4},
                      LineCase{.name = "LowerCaseStampKeyGivesNoStamp",
                               .block = "TABLE=ARTIKLI max_dt_last=20250115102233 COUNT=3",
                               .table = "ARTIKLI",
                               .stamp = "",
                               .count = 3},
                      LineCase{.name = "ThirteenDigitsAreNoStamp",
                               .block = "TABLE=ARTIKLI MAX_DT_LAST=2025011510223",
                               .table = "ARTIKLI",
                               .stamp = "",
                               .count = 0},
                      LineCase{
                          .name = "StampAndCountFromDifferentLines",
                          .block = "TABLE=ARTIKLI COUNT=9\nTABLE=ARTIKLI MAX_DT_LAST=20250115102233 COUNT=1",
                          .table = "ARTIKLI",
                          .stamp = "20250115102233",
                          .count = 9},
                      LineCase{.name = "LinesOfOtherTablesDoNotCount",
                               .block = "TABLE=KUPCI MAX_DT_LAST=20250115102233 COUNT=5",
                               .table = "ARTIKLI",
                               .stamp = "",
                               .count = 0},
                      LineCase{.name = "ALongerNameIsAnotherTable",
                               .block = "TABLE=ARTIKLI2 MAX_DT_LAST=20990101000000 COUNT=8\nTABLE=ARTIKLI, "
                                        "MAX_DT_LAST=20250115102233 "
                                        "COUNT=2",
                               .table = "ARTIKLI",
                               .stamp = "20250115102233",
                               .count = 2},
                      LineCase{.name = "CountBeyondAnIntegerIsZero",
                               .block = "TABLE=EOTP COUNT=99999999999999999999999",
                               .table = "EOTP",
                               .stamp = "",
                               .count = 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One listed table with an error is enough for true, wherever it stands in tables.
struct ErrorCase {
    const char* name;
    QString block;
    QStringList tables;
    bool error;
};

class TableErrors : public ::testing::TestWithParam<ErrorCase> {};

// The word and the table must meet on one line; in either order and any case they count.
TEST_P(TableErrors, NeedErrorAndTheTableOnOneLine) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(QorSyncRunner::_hasErrorForTables(c.block, c.tables), c.error);
}

// Here a name that only begins with the table's counts, unlike for stamps and counts: ARTIKLI_OLD
// raises an error for ARTIKLI. Sharing one match between the two would break one of these suites.
INSTANTIATE_TEST_SUITE_P(
    Logs, TableErrors,
    ::testing::Values(
        ErrorCase{"ErrorOfAListedTable", "[START]=X\nERROR TABLE=ARTIKLI open", {"KUPCI", "artikli"}, true},
        ErrorCase{"LowerCaseError", "table=kupci: error", {"KUPCI"}, true},
        ErrorCase{"ErrorOfAnotherTable", "ERROR TABLE=KUPCI", {"ARTIKLI"}, false},
        ErrorCase{"ErrorAndTableOnDifferentLines", "ERROR\nTABLE=ARTIKLI", {"ARTIKLI"}, false},
        // Errors are judged by the name alone: a false alarm beats a missed error.
        ErrorCase{"ErrorOfTheImportFileName",
                  "ERROR TABLE=ARTIKLI_IMPORT.DBF ne moze da se otvori",
                  {"ARTIKLI"},
                  true},
        ErrorCase{"ErrorOfALongerName", "ERROR TABLE=ARTIKLI_OLD", {"ARTIKLI"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogBytes, DecodeAsWindows1250WithUtf8Fallback) {
    EXPECT_EQ(QorSyncRunner::_decodeLogBytes({}), QString());
    // The byte 9A is š in Windows-1250 and cannot stand alone in UTF-8. The escape ends before the
    // k, which is no hex digit.
    EXPECT_EQ(QorSyncRunner::_decodeLogBytes("Gre\x9aka"), QStringLiteral("Greška"));
    // In UTF-8 the first letter is the bytes C4 90, and Windows-1250 has no character for 90, so
    // this text cannot be read in full as Windows-1250.
    EXPECT_EQ(QorSyncRunner::_decodeLogBytes(QStringLiteral("Đurđevac").toUtf8()),
              QStringLiteral("Đurđevac"));
}

TEST(CancelledResult, IsAFailureWithTheStopMessageOnly) {
    // The whole result is compared, and the fields not named here hold their defaults, so a log
    // text, stamp or count left in a cancelled result would fail. The outer parentheses keep the
    // macro from splitting the braces at the comma.
    EXPECT_EQ(
        QorSyncRunner::_cancelledResult(),
        (qor::QorSyncResult{.ok = false, .message = QStringLiteral("Sinhronizacija je zaustavljena.")}));
}

} // namespace
