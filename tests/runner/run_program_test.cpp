// Running the program and judging its run, with the fake program doing what
// a test lists where a log shape is easiest to write by hand.
#include "program_fixture.h"

#include "core/errors.h"
#include "platform/errors.h"
#include "support/fake_install.h"
#include "support/process_alive.h"
#include "support/run_task.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>
#include <gtest/gtest.h>

using namespace qortest;
using qor::QorSyncResult;

namespace {

// The tests run the sync runner end to end in a temporary RUV folder. A test installs a fake
// QOR_SYNC.EXE with listed log writes, output, steps and exit code, lets the runner start it, and
// compares the QorSyncResult with what the log, the streams and the exit code should give. The
// LogShape suite covers how a log decides a run; the single tests cover arguments, guards,
// failures, output, cancelling and clearing logs. Each test builds its own ProgramFixture, so no
// run leaves files for the next. Old logs and the program must be in place before the run, and
// recorded files are read after it.
const QByteArray kOldGetRun = "[START]=GET\r\nTABLE=EOTP MAX_DT_LAST=20200101000000 COUNT=1\r\n";

// One row of the LogShape table: firm to tables are what the run is given, ok to count what it
// must return. The rows use designated initialisers, which must follow the order of declaration,
// so moving a field here breaks every row that names it. There is no field for changed because
// every row expects 0.
struct ShapeCase {
    // Becomes the last part of the test name, so it must be unique in the table and hold only
    // characters GoogleTest accepts there, such as letters and digits.
    const char* name;
    QString firm;
    // Logs already in the folder when the program starts. They show that content from before the
    // run does not count, even when it holds a fitting start line.
    QList<OldLog> before;
    QList<LogWrite> writes;
    int exitCode;
    // The tables examined in this run. An ERROR line fails the run when it names one of them, also
    // as part of a file name: ARTIKLI_IMPORT.DBF counts for ARTIKLI. An ERROR line for KUPCI is
    // ignored when only ARTIKLI is listed.
    QStringList tables;
    bool ok;
    QString message;
    // With a matching start line this is the text from the last such line on, with CRLF turned
    // into LF. Without one it is the whole new part, its CRLF kept. Without a log file it is the
    // two streams joined by a newline.
    QString log;
    // The key MAX_DT_LAST must be in capitals, although the start line matches in either case. A
    // log with max_dt_last gives an empty stamp and the run is still a success.
    QString stamp;
    qint64 count;
};

class LogShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(LogShape, DecidesTheRun) {
    const ShapeCase& c = GetParam();
    ProgramFixture fx;
    // This must come before the run, so that the runner can tell what was there from what the
    // program adds. An old log is dated an hour back by default, which makes a log written by the
    // run the newer one.
    for (const OldLog& log : c.before) {
        fx.addOldLog(log);
    }
    // Both streams get text so that a row shows where its log came from. Without a log file the
    // result is "out\n", a newline and "err\n"; with a log that gained nothing it is empty, so the
    // streams stand in only when the file is missing.
    fx.installFake(c.writes, c.exitCode, "out\n", "err\n");
    // The source goes in as lower case "web" while the expected messages say SOURCE=WEB, so each
    // row also checks that it is put in capitals.
    const QorSyncResult r = fx.run(QStringLiteral("GET"), c.firm, c.tables, QStringLiteral("web"));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.log, c.log);
    EXPECT_EQ(r.maxDtLast, c.stamp);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.changed, 0);
}

// Some rows rest on sizes and bytes. The appended case starts after the 60 bytes of kOldGetRun, so
// its count is 7 and not 1. The replaced log shrinks from 180 bytes to 50, so reading on from the
// old size would find nothing and it is read from the start. With two start lines the second wins:
// count 5, and no stamp, because the stamp of the first part is not carried over. The byte 0x9A
// must come out as š, as in Windows-1250; read as UTF-8 it would be broken.
INSTANTIATE_TEST_SUITE_P(
    Runs, LogShape,
    ::testing::Values(
        ShapeCase{.name = "PlainRun",
                  .firm = "001",
                  .before = {},
                  .writes = {{"QORSYNC_001.LOG",
                              "[START]=GET\r\nTABLE=EOTP MAX_DT_LAST=20250115102233 COUNT=4\r\n"}},
                  .exitCode = 0,
                  .tables = {},
                  .ok = true,
                  .message = "GET SOURCE=WEB OK",
                  .log = "[START]=GET\nTABLE=EOTP MAX_DT_LAST=20250115102233 COUNT=4\n",
                  .stamp = "20250115102233",
                  .count = 4},
        ShapeCase{.name = "Firm000ReadsOnlyThePlainLog",
                  .firm = "000",
                  .before = {},
                  .writes = {{"QORSYNC_000.LOG", "[START]=GET\n"}},
                  .exitCode = 0,
                  .tables = {},
                  .ok = false,
                  .message = "GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl.",
                  .log = "out\n\nerr\n",
                  .stamp = "",
                  .count = 0},
        ShapeCase{.name = "EmptyFirmUsesThePlainLog",
                  .firm = " ",
                  .before = {},
                  .writes = {{"QORSYNC.LOG", "[START]=GET\nTABLE=EOTP COUNT=2\n"}},
                  .exitCode = 0,
                  .tables = {},
                  .ok = true,
                  .message = "GET SOURCE=WEB OK",
                  .log = "[START]=GET\nTABLE=EOTP COUNT=2\n",
                  .stamp = "",
                  .count = 2},
        ShapeCase{.name = "Firm001NeverReadsThePlainLog",
                  .firm = "001",
                  .before = {},
                  .writes = {{"QORSYNC.LOG", "[START]=GET\n"}},
                  .exitCode = 0,
                  .tables = {},
                  .ok = false,
                  .message = "GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl.",
                  .log = "out\n\nerr\n",
                  .stamp = "",
                  .count = 0},
        ShapeCase{.name = "NewestLogOfTheFirmWinsAndIsReadWhole",
                  .firm = "001",
                  .before = {{"QORSYNC_001.LOG", kOldGetRun}},
                  .writes = {{"QORSYNC_001_2.LOG",
                              "earlier line\n[START]=GET\nTABLE=EOTP MAX_DT_LAST=20250115102233\n"}},
                  .exitCode = 0,
                  .tables = {},
                  .ok = true,
                  .message = "GET SOURCE=WEB OK",
                  .log = "[START]=GET\nTABLE=EOTP MAX_DT_LAST=20250115102233\n",
                  .stamp = "20250115102233",
                  .count = 0},
        ShapeCase{.name = "AnEarlierRunInTheLogNeverCounts",
                  .firm = "001",
                  .before = {{"QORSYNC_001.LOG", kOldGetRun}},
                  .writes = {},
                  .exitCode = 0,
                  .tables = {},
                  .ok = false,
                  .message = "GET SOURCE=WEB: LOG nema [START]=GET.",
                  .log = "",
                  .stamp = "",
                  .count = 0},
        ShapeCase{.name = "OnlyTheAppendedPartIsRead",
                  .firm = "001",
                  .before = {{"QORSYNC_001.LOG", kOldGetRun}},
                  .writes = {{"QORSYNC_001.LOG", "[START]=IMPORT\r\nTABLE=EOTP COUNT=7\r\n"}},
                  .exitCode = 0,
                  .tables = {},
                  .ok = false,
                  .message = "GET SOURCE=WEB: LOG nema [START]=GET.",
                  .log = "[START]=IMPORT\r\nTABLE=EOTP COUNT=7\r\n",
                  .stamp = "",
                  .count = 7},
        ShapeCase{
            .name = "AShorterReplacedLogIsReadFromItsStart",
            .firm = "001",
            .before = {{"QORSYNC_001.LOG", kOldGetRun + kOldGetRun + kOldGetRun}},
            .writes = {{"QORSYNC_001.LOG", "[START]=GET\nTABLE=EOTP MAX_DT_LAST=20250115102233\n", true}},
            .exitCode = 0,
            .tables = {},
            .ok = true,
            .message = "GET SOURCE=WEB OK",
            .log = "[START]=GET\nTABLE=EOTP MAX_DT_LAST=20250115102233\n",
            .stamp = "20250115102233",
            .count = 0},
        ShapeCase{.name = "TwoStartLinesOnlyTheSecondCounts",
                  .firm = "001",
                  .before = {},
                  .writes = {{"QORSYNC_001.LOG", "[START]=GET\nTABLE=EOTP MAX_DT_LAST=20240101000000 "
                                                 "COUNT=3\n[START]=GET\nTABLE=EOTP COUNT=5\n"}},
                  .exitCode = 0,
                  .tables = {},
                  .ok = true,
                  .message = "GET SOURCE=WEB OK",
                  .log = "[START]=GET\nTABLE=EOTP COUNT=5\n",
                  .stamp = "",
                  .count = 5},
        ShapeCase{
            .name = "LowerCaseStartLineMatches",
            .firm = "001",
            .before = {},
            .writes = {{"QORSYNC_001.LOG", "  [start] = get \nTABLE=EOTP MAX_DT_LAST=20250115102233\n"}},
            .exitCode = 0,
            .tables = {},
            .ok = true,
            .message = "GET SOURCE=WEB OK",
            .log = "  [start] = get \nTABLE=EOTP MAX_DT_LAST=20250115102233\n",
            .stamp = "20250115102233",
            .count = 0},
        ShapeCase{
            .name = "ErrorLineFailsAnExitZeroRun",
            .firm = "001",
            .before = {},
            .writes = {{"QORSYNC_001.LOG", "[START]=GET\nERROR TABLE=ARTIKLI Gre\x9aka pri otvaranju\n"}},
            .exitCode = 0,
            .tables = {"KUPCI", "ARTIKLI"},
            .ok = false,
            .message = "GET SOURCE=WEB greška u LOG fajlu.",
            .log = "[START]=GET\nERROR TABLE=ARTIKLI Greška pri otvaranju\n",
            .stamp = "",
            .count = 0},
        ShapeCase{.name = "ErrorNamingTheImportFileFailsTheRun",
                  .firm = "001",
                  .before = {},
                  .writes = {{"QORSYNC_001.LOG",
                              "[START]=GET\nERROR TABLE=ARTIKLI_IMPORT.DBF ne moze da se otvori\n"}},
                  .exitCode = 0,
                  .tables = {"ARTIKLI"},
                  .ok = false,
                  .message = "GET SOURCE=WEB greška u LOG fajlu.",
                  .log = "[START]=GET\nERROR TABLE=ARTIKLI_IMPORT.DBF ne moze da se otvori\n",
                  .stamp = "",
                  .count = 0},
        ShapeCase{.name = "ErrorOfATableNotExaminedIsIgnored",
                  .firm = "001",
                  .before = {},
                  .writes = {{"QORSYNC_001.LOG", "[START]=GET\nERROR TABLE=KUPCI\nTABLE=ARTIKLI COUNT=1\n"}},
                  .exitCode = 0,
                  .tables = {"ARTIKLI"},
                  .ok = true,
                  .message = "GET SOURCE=WEB OK",
                  .log = "[START]=GET\nERROR TABLE=KUPCI\nTABLE=ARTIKLI COUNT=1\n",
                  .stamp = "",
                  .count = 1},
        ShapeCase{.name = "LowerCaseStampKeyGivesNoStamp",
                  .firm = "001",
                  .before = {},
                  .writes = {{"QORSYNC_001.LOG",
                              "[START]=GET\nTABLE=ARTIKLI max_dt_last=20250115102233 COUNT=2\n"}},
                  .exitCode = 0,
                  .tables = {"ARTIKLI"},
                  .ok = true,
                  .message = "GET SOURCE=WEB OK",
                  .log = "[START]=GET\nTABLE=ARTIKLI max_dt_last=20250115102233 COUNT=2\n",
                  .stamp = "",
                  .count = 2},
        ShapeCase{.name = "ExitCodeIsReported",
                  .firm = "001",
                  .before = {},
                  .writes = {{"QORSYNC_001.LOG", "[START]=GET\n"}},
                  .exitCode = 3,
                  .tables = {},
                  .ok = false,
                  .message = "GET SOURCE=WEB greška (exit code 3).",
                  .log = "[START]=GET\n",
                  .stamp = "",
                  .count = 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each value is trimmed, but not changed alike. Source and table names are put in capitals and the
// blank filter entry is dropped, which gives /TABLE:ARTIKLI,KUPCI. The command keeps its lower
// case in /CMD and appears in capitals only in the message.
TEST(RunArguments, GoInOrderTrimmedAndUnchangedByAnyShell) {
    // Blanks and quotes in the RUV path must reach the program as they are.
#ifdef _WIN32
    // A Windows file name cannot hold a double quote.
    ProgramFixture fx(QStringLiteral("Moj RUV 2025 $HOME 'x' %PATH%"));
#else
    // A shell would expand $HOME and take the quotes away, so a path that arrives unchanged shows
    // that the arguments were handed over without one.
    ProgramFixture fx(QStringLiteral("Moj RUV \"2025\" $HOME 'x'"));
#endif
    // The start line has to name the whole command with its parameters, without the blanks around
    // it, or the run would fail for want of a start line.
    fx.installFake({{"QORSYNC_001.LOG", "[START]=DT_LAST:artikli:20240101000000\n"}}, 0);
    const QorSyncResult r =
        fx.run(QStringLiteral("  DT_LAST:artikli:20240101000000 "), QStringLiteral(" 001 "),
               {QStringLiteral("ARTIKLI")}, QStringLiteral(" pc "),
               QStringList{QStringLiteral(" artikli "), QString(), QStringLiteral("kupci")});
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(r.message, QStringLiteral("DT_LAST:ARTIKLI:20240101000000 SOURCE=PC OK"));
    // Whole lists are compared, so a changed order or an extra argument fails too. The path with
    // its blanks must arrive as one entry.
    EXPECT_EQ(fx.recordedArguments(),
              (QStringList{QStringLiteral("/PG:2025"), QStringLiteral("/FIRM:001"),
                           QStringLiteral("/PATH:") + fx.ruvPath(), QStringLiteral("/SOURCE:PC"),
                           QStringLiteral("/TABLE:ARTIKLI,KUPCI"),
                           QStringLiteral("/CMD:DT_LAST:artikli:20240101000000")}));
    // Started in the folder that holds it.
    EXPECT_EQ(QFileInfo(QString::fromUtf8(fx.read(QStringLiteral("cwd.txt")).trimmed())).canonicalFilePath(),
              QFileInfo(fx.ruvPath()).canonicalFilePath());
}

// A RUV folder deep in an office share: past the 260 characters Windows
// starts a program from, the program still starts, in its own folder, and
// gets the path as it is.
TEST(RunLongPath, StartsFromARuvPathOfThreeHundredCharacters) {
    QStringList parts;
    // Each part has 54 characters, so five of them with four slashes make 274, and the temporary
    // folder in front brings the total past 300. Splitting the length over five folders keeps each
    // name below the usual limit of 255.
    for (int i = 1; i <= 5; ++i) {
        parts << QStringLiteral("Knjigovodstvo firme %1 za godine 2024 i 2025 sa arhivom").arg(i);
    }
    ProgramFixture fx(parts.join(QLatin1Char('/')));
    // With a short temporary folder the path could stay below the length under test and the rest
    // would prove nothing, so the test stops here.
    ASSERT_GT(QFileInfo(fx.ruvPath()).absoluteFilePath().size(), 300);
    fx.installFake({{"QORSYNC_001.LOG", "[START]=GET\nTABLE=EOTP MAX_DT_LAST=20250101000000 COUNT=2\n"}}, 0);
    // Declared outside the try block because the checks after it read the result.
    QorSyncResult r;
    try {
        r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    } catch (const qor::PlatformError& e) {
#ifdef _WIN32
        // Where the system cannot even by the short form (Wine, a volume
        // without 8.3 names), the reason names the limit.
        const QString program = QFileInfo(fx.path(QStringLiteral("QOR_SYNC.EXE"))).absoluteFilePath();
        // The arg call belongs to the last literal only, so a percent sign in the path is left
        // alone. The length is taken before the separators are changed, which swaps one character
        // for one and keeps the number right. 259 is the 260 limit less the closing null.
        EXPECT_EQ(qor::errorText(e),
                  QStringLiteral("QOR_SYNC.EXE se ne može pokrenuti: putanja ") +
                      QDir::toNativeSeparators(program) +
                      QStringLiteral(" ima %1 znakova, a Windows pokreće program samo sa putanje od najviše "
                                     "259 znakova (ograničenje od 260), ni preko kratkog (8.3) imena. "
                                     "Premestite RUV u kraću putanju.")
                          .arg(program.size()));
        // On such a system the exact error text is the whole expectation; the checks below need a
        // run that took place.
        return;
#else
        FAIL() << qor::errorText(e).toStdString();
#endif
    }
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(r.maxDtLast, QStringLiteral("20250101000000"));
    EXPECT_EQ(r.count, 2);
    EXPECT_TRUE(fx.recordedArguments().contains(QStringLiteral("/PATH:") + fx.ruvPath()));
    EXPECT_EQ(QFileInfo(QString::fromUtf8(fx.read(QStringLiteral("cwd.txt")).trimmed())).canonicalFilePath(),
              QFileInfo(fx.ruvPath()).canonicalFilePath());
}

TEST(RunArguments, AFilterOfBlanksOrNoneGivesNoTableArgument) {
    // The three filters are no list at all, an empty list and a list with nothing but blanks. They
    // differ as values but must give the same arguments, with no empty /TABLE: among them.
    for (const std::optional<QStringList>& filter :
         {std::optional<QStringList>{}, std::optional<QStringList>{QStringList{}},
          std::optional<QStringList>{QStringList{QStringLiteral("  "), QString()}}}) {
        // A new folder for each filter, so args.txt cannot be left over from the round before.
        ProgramFixture fx;
        // The program writes no log, so the run itself does not succeed. Its result is not looked
        // at, as only the recorded arguments matter here.
        fx.installFake({}, 0);
        fx.run(QStringLiteral("IMPORT"), QStringLiteral("001"), {}, QStringLiteral("WEB"), filter);
        EXPECT_EQ(fx.recordedArguments(),
                  (QStringList{QStringLiteral("/PG:2025"), QStringLiteral("/FIRM:001"),
                               QStringLiteral("/PATH:") + fx.ruvPath(), QStringLiteral("/SOURCE:WEB"),
                               QStringLiteral("/CMD:IMPORT")}));
    }
}

// The three guards are met one after the other on one fixture. The bad source is reported while
// the program is missing as well, which fixes the order: the source is checked before the program
// is looked for.
TEST(RunGuards, BadSourceMissingProgramAndCancelStartNothing) {
    ProgramFixture fx;
    QorSyncResult r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral(" both "));
    // The whole result is compared, so the fields not named here must have kept their defaults.
    // The message quotes the source as given, with its blanks.
    EXPECT_EQ(
        r, (QorSyncResult{.message = QStringLiteral("Neispravan SOURCE= both . Dozvoljeno je WEB ili PC.")}));

    r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    EXPECT_EQ(r, (QorSyncResult{.message = QStringLiteral("Ne postoji ") + fx.ruvPath() +
                                           QStringLiteral("QOR_SYNC.EXE")}));

    fx.installFake({{"QORSYNC_001.LOG", "[START]=GET\n"}}, 0);
    // Nothing is running at this point. The cancel must still hold for a run started afterwards,
    // which then returns the cancelled result instead of starting.
    fx.runner->cancel();
    EXPECT_TRUE(fx.runner->cancelled());
    r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    EXPECT_EQ(r, qor::QorSyncRunner::_cancelledResult());
    // The fake program writes args.txt when it runs, so a missing file shows that it was not
    // started.
    EXPECT_FALSE(QFileInfo::exists(fx.path(QStringLiteral("args.txt"))));
}

TEST(RunFailures, AProgramThatCannotStartRaisesAtOnce) {
    ProgramFixture fx;
    // Plain text under the program's name, without the right to execute, passes the check that the
    // file exists and fails only when the system tries to start it.
    fx.write(QStringLiteral("QOR_SYNC.EXE"), "not a program");
    QFile::setPermissions(fx.path(QStringLiteral("QOR_SYNC.EXE")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(runTask(fx.runner->runQorSync(QStringLiteral("GET"), QStringLiteral("001"), {},
                                               QStringLiteral("WEB")),
                         10s),
                 qor::PlatformError);
    // Well below the 10 seconds given to runTask, so the exception has to come from the failed
    // start and not from waiting.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_FALSE(fx.runner->isRunning());
}

TEST(RunFailures, ACrashIsNeverASuccess) {
    ProgramFixture fx;
    fx.write(QStringLiteral("start.bin"), "[START]=GET\n");
    // The steps run in this order: the folder has to exist before the log is copied into it, and
    // the log has to be complete before the crash. With a fitting start line and no error line,
    // only the way the program ended can fail the run.
    fx.installFakeSteps(
        {fake::makeFolder(QStringLiteral("QOR_SYNC")),
         fake::copyFile(QStringLiteral("start.bin"), QStringLiteral("QOR_SYNC/QORSYNC_001.LOG"), true),
         fake::crash()});
    const QorSyncResult r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    EXPECT_FALSE(r.ok);
    // The number for a crash depends on the platform, so the text is compared only up to it.
    EXPECT_TRUE(r.message.startsWith(QStringLiteral("GET SOURCE=WEB greška (exit code ")))
        << r.message.toStdString();
}

TEST(RunOutput, BothStreamsAreDrainedWhileTheProgramRuns) {
    // Far more than a pipe holds: a program writing it would block forever
    // if nobody read while it ran.
    ProgramFixture fx;
    // All of stdout is written before stderr begins. A reader that waited for the end of stdout
    // before touching stderr would leave the program stuck in the second step.
    fx.installFakeSteps({fake::printRepeated('o', 3000000, fake::Stream::Out),
                         fake::printRepeated('e', 3000000, fake::Stream::Err), fake::exitWith(0)});
    const QorSyncResult r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    EXPECT_EQ(r.message, QStringLiteral("GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl."));
    // 3000000 characters from each stream and the one newline between them: nothing was cut off.
    EXPECT_EQ(r.log.size(), 6000001);
    EXPECT_TRUE(r.log.startsWith(QLatin1Char('o')));
    EXPECT_TRUE(r.log.endsWith(QLatin1Char('e')));
}

TEST(RunOutput, AStartLineOnStdoutDoesNotReplaceTheLog) {
    ProgramFixture fx;
    fx.installFake({}, 0, "[START]=GET\nTABLE=EOTP COUNT=3\n");
    // No log file exists, so the text of stdout becomes the log of the result and its COUNT=3 is
    // still read. The start line in it does not make the run a success.
    const QorSyncResult r = fx.run(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, QStringLiteral("GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl."));
    EXPECT_EQ(r.log, QStringLiteral("[START]=GET\nTABLE=EOTP COUNT=3\n\n"));
    EXPECT_EQ(r.count, 3);
}

TEST(RunCancel, KillsAHangingProgramAndReturnsTheCancelledResult) {
    ProgramFixture fx;
    // The pid is recorded before the sleep, so that the test can find the process. The sleep is
    // three times the 20 seconds given to runTask, so only a kill ends the run in time.
    fx.installFakeSteps({fake::recordPid(QStringLiteral("pid.txt")), fake::sleep(60000)});
    QElapsedTimer sinceCancel;
    int ticks = 0;
    QTimer ticker;
    // Counts turns of the event loop. A run that blocked the thread would leave the count near
    // zero, and the poll timer below could not fire either.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    // Cancelled once it surely runs: some time on and its pid written (a
    // program can take long to start under load or an emulator).
    QElapsedTimer sinceStart;
    sinceStart.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The closing newline shows that the pid is written in full; without it a half-written
        // number could be read.
        if (sinceStart.elapsed() < 300 || !fx.read(QStringLiteral("pid.txt")).endsWith('\n')) {
            return;
        }
        // Stopped before the cancel, so that a later tick does not cancel again or restart the
        // clock.
        poll.stop();
        // A failing ASSERT leaves only this lambda, not the test. The cancel is then skipped and
        // the time limit of runTask ends the wait.
        ASSERT_TRUE(fx.runner->isRunning());
        sinceCancel.start();
        fx.runner->cancel();
    });
    poll.start(20);
    const QorSyncResult r = runTask(
        fx.runner->runQorSync(QStringLiteral("GET"), QStringLiteral("001"), {}, QStringLiteral("WEB")), 20s);
    EXPECT_LT(sinceCancel.elapsed(), 1000);
    EXPECT_EQ(r, qor::QorSyncRunner::_cancelledResult());
    EXPECT_GT(ticks, 5) << "the event loop must keep running while the program runs";
    EXPECT_FALSE(fx.runner->isRunning());
    const qint64 pid = fx.read(QStringLiteral("pid.txt")).trimmed().toLongLong();
    // toLongLong gives 0 for text that is no number, and asking about process 0 would say nothing
    // about the program.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(processRuns(pid)) << "the program is still there";
}

TEST(ClearLogs, DeletesOnlyTheProgramsLogFiles) {
    ProgramFixture fx;
    // Nothing to clear and no folder: no error.
    runTask(fx.runner->clearAllSyncLogs());
    // The first three names must go, one of them in lower case, so the match ignores case. The
    // other three differ in the ending or in the beginning of the name and must stay.
    for (const char* name : {"QORSYNC.LOG", "QORSYNC_001.LOG", "qorsync_002_2.log", "QORSYNC_001.TXT",
                             "OTHER.LOG", "QORSYNC_001_2025_ARTIKLI_EXPORT.DBF"}) {
        fx.write(QStringLiteral("QOR_SYNC/") + QLatin1String(name), "x");
    }
    // A folder whose name fits the pattern. Only files may be deleted, so it has to be in the list
    // of what is left.
    QDir().mkpath(fx.path(QStringLiteral("QOR_SYNC/QORSYNC_DIR.LOG")));
    runTask(fx.runner->clearAllSyncLogs());
    QStringList left =
        QDir(fx.path(QStringLiteral("QOR_SYNC"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // Sorted so that the comparison does not depend on the order in which the folder is listed.
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("OTHER.LOG"), QStringLiteral("QORSYNC_001.TXT"),
                                 QStringLiteral("QORSYNC_001_2025_ARTIKLI_EXPORT.DBF"),
                                 QStringLiteral("QORSYNC_DIR.LOG")}));
}

} // namespace
