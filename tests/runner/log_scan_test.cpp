// A log read in pieces is judged exactly as the whole text would be, however
// the pieces fall (inside a line, between "\r" and "\n"); what it keeps of a
// huge block is bounded; and a run that appends a large log, or prints
// far more than it is worth keeping, is judged from a bounded part of it.
#include "program_fixture.h"

#include "runner/log_scan.h"
#include "support/fake_install.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace qortest;
using qor::LogScan;
using qor::QorSyncResult;
using qor::QorSyncRunner;

namespace {

struct ScanCase {
    const char* name;
    QString text;
    QString command;
    QStringList tables;
};

class ScanInPieces : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanInPieces, MatchesTheWholeText) {
    const ScanCase& c = GetParam();
    const QString block = QorSyncRunner::_extractCurrentCommandBlock(c.text, c.command);
    const QString first = c.tables.isEmpty() ? QStringLiteral("EOTP") : c.tables.first();
    const QStringList all = c.tables.isEmpty() ? QStringList{QStringLiteral("EOTP")} : c.tables;
    for (const qsizetype size : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7), c.text.size() + 1}) {
        SCOPED_TRACE(size);
        LogScan scan(c.command, c.tables);
        for (qsizetype at = 0; at < c.text.size(); at += size) {
            scan.add(c.text.mid(at, size));
        }
        scan.finish();
        EXPECT_EQ(scan.block(), block);
        EXPECT_EQ(scan.startFound(), QorSyncRunner::_hasExpectedStart(block, c.command));
        EXPECT_EQ(scan.stamp(), QorSyncRunner::_extractMaxDtLast(block, first));
        EXPECT_EQ(scan.count(), QorSyncRunner::_extractMaxDtLastCount(block, first));
        EXPECT_EQ(scan.tableError(), QorSyncRunner::_hasErrorForTables(block, all));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, ScanInPieces,
    ::testing::Values(
        ScanCase{
            "SecondStartResetsStampCountAndError",
            "[START]=GET\r\nTABLE=A MAX_DT_LAST=20240101000000 COUNT=9\r\nERROR TABLE=A\r\n[START]=GET\r\n"
            "TABLE=A COUNT=2\r\nTABLE=A MAX_DT_LAST=20250101000000\r\n",
            "GET",
            {"A"}},
        ScanCase{"NoStartKeepsTheWholeTextWithItsLineEnds",
                 "[START]=IMPORT\r\nTABLE=A COUNT=1\r\rTABLE=A MAX_DT_LAST=20250101000000\n",
                 "GET",
                 {"A"}},
        ScanCase{"LoneCarriageReturnsAndNoFinalLineEnd",
                 "x\r[START]=FISK_DELETE\ry\rTABLE=EOTP COUNT=5",
                 "FISK_DELETE",
                 {}},
        ScanCase{
            "LowerCaseKeysAndBlanks",
            "old\n  [start] = get  \ntable=artikli count = 12\nTABLE=ARTIKLI max_dt_last=20250101000000\n"
            "TABLE=ARTIKLI MAX_DT_LAST = 20250202000000\n",
            " get ",
            {" artikli "}},
        ScanCase{"ErrorOfTheSecondTableAndANameThatOnlyBegins",
                 "[START]=IMPORT\nTABLE=ARTIKLI2 MAX_DT_LAST=20250101000000 COUNT=3\nTABLE=ARTIKLI "
                 "COUNT=99999999999999999999\n"
                 "error in TABLE=kupci_IMPORT.DBF\n",
                 "IMPORT",
                 {"ARTIKLI", "KUPCI"}},
        ScanCase{"EmptyText", "", "GET", {}}, ScanCase{"OnlyLineEnds", "\r\n\n\r\r\n", "GET", {}},
        ScanCase{"SerbianLettersInALine",
                 "[START]=GET\nTABLE=EOTP poruka: Šifra ćevapa; MAX_DT_LAST=20250101010101\n",
                 "GET",
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A block far over what is kept: its start line and first lines, a line
// that names how many were left out, and its last lines; the judgement
// still sees every line.
TEST(ScanInPiecesLimit, KeepsTheHeadAndTheTailOfAHugeBlock) {
    LogScan scan(QStringLiteral("GET"), {QStringLiteral("A")});
    scan.add(QStringLiteral("[START]=GET\n"));
    const QString filler = QStringLiteral("INFO ") + QString(95, QLatin1Char('.')) + QLatin1Char('\n');
    const qsizetype lines = 3 * LogScan::kBlockPartChars / filler.size();
    QString chunk;
    for (int i = 0; i < 1000; ++i) {
        chunk += filler;
    }
    for (qsizetype i = 0; i < lines; i += 1000) {
        scan.add(chunk);
    }
    scan.add(QStringLiteral("TABLE=A MAX_DT_LAST=20250101000000\nERROR TABLE=A kraj\n"));
    scan.finish();
    const QString block = scan.block();
    EXPECT_LE(block.size(), 2 * LogScan::kBlockPartChars + 100);
    EXPECT_TRUE(block.startsWith(QStringLiteral("[START]=GET\nINFO ")));
    EXPECT_TRUE(block.endsWith(QStringLiteral("\nTABLE=A MAX_DT_LAST=20250101000000\nERROR TABLE=A kraj\n")));
    EXPECT_TRUE(block.contains(QStringLiteral("[… izostavljeno redova: ")));
    EXPECT_EQ(scan.stamp(), QStringLiteral("20250101000000"));
    EXPECT_TRUE(scan.tableError());
}

// A line without an end is read to its limit and no further; the lines
// after it count again.
TEST(ScanInPiecesLimit, AnEndlessLineIsCutAndTheNextLinesCount) {
    LogScan scan(QStringLiteral("GET"), {});
    scan.add(QStringLiteral("[START]=GET\n"));
    const QString piece(1 << 16, QLatin1Char('x'));
    for (qsizetype sent = 0; sent < 2 * LogScan::kLineChars; sent += piece.size()) {
        scan.add(piece);
    }
    scan.add(QStringLiteral("\nTABLE=EOTP COUNT=4\n"));
    scan.finish();
    EXPECT_EQ(scan.count(), 4);
    EXPECT_LE(scan.block().size(), 2 * LogScan::kBlockPartChars + 100);
    EXPECT_TRUE(scan.block().startsWith(QStringLiteral("[START]=GET")));
    EXPECT_TRUE(scan.block().endsWith(QStringLiteral("\nTABLE=EOTP COUNT=4\n")));
}

QByteArray fillerLines(qsizetype bytes) {
    const QByteArray line = "INFO zapis " + QByteArray(88, '.') + "\r\n";
    QByteArray out;
    out.reserve(bytes + line.size());
    while (out.size() < bytes) {
        out += line;
    }
    return out;
}

// The run appends 64 MB to a log that already held 16 MB of an earlier run
// with an error: only the appended part counts, it is judged to its last
// line, and what the result keeps of it is bounded.
TEST(LargeLog, IsJudgedToItsEndAndKeptBounded) {
    ProgramFixture fx;
    fx.addOldLog({QStringLiteral("QORSYNC_001.LOG"),
                  "[START]=GET\r\nERROR TABLE=EOTP stara greska\r\n" + fillerLines(16 << 20), 10});
    const QByteArray appended = "[START]=GET\r\nTABLE=EOTP MAX_DT_LAST=20250303101010 COUNT=7\r\n" +
                                fillerLines(64 << 20) + "TABLE=EOTP ERROR: uvoz nije uspeo\r\n";
    fx.installFake({{QStringLiteral("QORSYNC_001.LOG"), appended}}, 0);
    const QorSyncResult r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, QStringLiteral("GET SOURCE=WEB greška u LOG fajlu."));
    EXPECT_EQ(r.maxDtLast, QStringLiteral("20250303101010"));
    EXPECT_EQ(r.count, 7);
    EXPECT_LE(r.log.size(), 2 * LogScan::kBlockPartChars + 100);
    EXPECT_TRUE(r.log.startsWith(QStringLiteral("[START]=GET\nTABLE=EOTP MAX_DT_LAST=20250303101010")));
    EXPECT_TRUE(r.log.endsWith(QStringLiteral("\nTABLE=EOTP ERROR: uvoz nije uspeo\n")));
    EXPECT_FALSE(r.log.contains(QStringLiteral("stara greska")));

    // The same appended part without its error line is a success.
    fx.installFake(
        {{QStringLiteral("QORSYNC_001.LOG"),
          "[START]=GET\r\nTABLE=EOTP MAX_DT_LAST=20250404101010 COUNT=1\r\n" + fillerLines(32 << 20)}},
        0);
    const QorSyncResult good =
        fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    EXPECT_TRUE(good.ok) << good.message.toStdString();
    EXPECT_EQ(good.maxDtLast, QStringLiteral("20250404101010"));
}

// Output far over what is kept: the program is never blocked, and the
// fallback text is the last part of each stream.
TEST(LargeOutput, KeepsTheLastMegabytesOfEachStream) {
    ProgramFixture fx;
    fx.write(QStringLiteral("tail.txt"), "\nKRAJ IZLAZA");
    fx.write(QStringLiteral("errtail.txt"), "\nKRAJ GRESAKA");
    fx.installFakeSteps({fake::printRepeated('o', 12 << 20, fake::Stream::Out),
                         fake::print(QStringLiteral("tail.txt"), fake::Stream::Out),
                         fake::printRepeated('e', 12 << 20, fake::Stream::Err),
                         fake::print(QStringLiteral("errtail.txt"), fake::Stream::Err), fake::exitWith(0)});
    const QorSyncResult r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    EXPECT_EQ(r.message, QStringLiteral("GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl."));
    EXPECT_LE(r.log.size(), 2 * (4 << 20) + 1);
    EXPECT_TRUE(r.log.contains(QStringLiteral("o\nKRAJ IZLAZA\ne")));
    EXPECT_TRUE(r.log.endsWith(QStringLiteral("e\nKRAJ GRESAKA")));
}

} // namespace
