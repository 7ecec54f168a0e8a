// Cancelling while the local program runs: the stage returns the cancelled
// result at once and writes nothing more.
#include "stage_world.h"
#include "support/run_task.h"

#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using qor::Json;
using qor::QorSyncResult;
using namespace qortest;

namespace {

// One stage to interrupt. The name becomes part of the gtest test name, so it may hold only
// letters, digits and underscores. The callback starts the stage as a task that runTask then
// drives to its end.
struct CancelCase {
    const char* name;
    std::function<QCoro::Task<QorSyncResult>(StageWorld&)> stage;
    // Files that must not appear.
    QStringList files;
};

class CancelDuringRun : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelDuringRun, ReturnsTheCancelledResultAndWritesNothingMore) {
    const CancelCase& c = GetParam();
    // One row serves all three server tables: SIFRA is the artikli key, and ESERV, BOX, EI and ID
    // cover the keys of EOTP and ERAC.
    const Json row{{"SIFRA", "A1"}, {"ESERV", "E"}, {"BOX", "I"},
                   {"EI", "1"},     {"ID", "1"},    {"DT_LAST", "20250101000001"}};
    StageWorld world(Json{{"tables",
                           {{{"firm_id", "7001"},
                             {"pos_god", "2025"},
                             {"table", "artikli"},
                             {"key_fields", {"sifra"}},
                             {"rows", {row}}}}},
                          {"eotp", {{{"firm_id", "7001"}, {"pos_god", "2025"}, {"rows", {row}}}}},
                          {"erac", {{{"firm_id", "7001"}, {"pos_god", "2025"}, {"rows", {row}}}}}});
    // SOURCE=BOTH lets ARTIKLI take part in the PC export as well as in the two-way stage, so one
    // INI fits the four cases.
    world.writeIni(QStringLiteral("[SYNC]\nDEL_DBF=1\n[TABLE]\nNAME=ARTIKLI\nSOURCE=BOTH\nKEY=SIFRA\n"
                                  "[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY=ESERV,BOX,EI,ID\n"
                                  "[TABLE]\nNAME=ERAC\nSOURCE=WEB\nKEY=ESERV,BOX,ID\n"));
    world.writeBaseSql(QStringLiteral("[TABLE]\nTABLE=ARTIKLI\nSTRUC={{\"SIFRA\",\"C\",10,0}}\n"
                                      "[TABLE]\nTABLE=EOTP\nSTRUC={{\"ID\",\"C\",10,0}}\n"
                                      "[TABLE]\nTABLE=ERAC\nSTRUC={{\"ID\",\"C\",10,0}}\n"));
    // The local key L1 differs from the server's A1. If the upload went on after the cancel,
    // artikli on the server would grow from one row to two, which the row count below would show.
    world.writeLocalTable(QStringLiteral("ARTIKLI"), artikliFields(),
                          {artikl("L1", "Lokalni", 1, "20250101000009")});
    const ScopedVariable hang("QOR_LOCAL_SYNC_HANG", "1");
    // The hang of 20 is longer than the 15 s given to runTask, so a stage that waited for the
    // program to end by itself would not finish in time.
    const ScopedVariable limit("QOR_LOCAL_SYNC_HANG_SECONDS", "20");

    QTimer poll;
    poll.setInterval(5);
    // Cancel once the program has started its work (its start line is in
    // the log) and waits.
    QObject::connect(&poll, &QTimer::timeout, [&world] {
        // The timer fires only while an event loop runs, here during runTask. Cancelling before
        // the start line is in the log would test a program that has done nothing yet.
        if (world.runner->isRunning() &&
            world.ruv.readBytes(QStringLiteral("QOR_SYNC\\QORSYNC_001.LOG")).contains("[START]")) {
            world.runner->cancel();
        }
    });
    poll.start();
    const QorSyncResult result = runTask(c.stage(world), 15s);
    poll.stop();

    EXPECT_EQ(result, qor::QorSyncRunner::_cancelledResult());
    // One command means the first run only; a stage that carried on to an IMPORT run would have
    // recorded a second.
    EXPECT_EQ(world.recordedCommands().size(), 1);
    for (const QString& file : c.files) {
        EXPECT_FALSE(world.hasExchangeFile(file)) << file.toStdString();
    }
    EXPECT_EQ(world.server->rows("table", "artikli").size(), 1u);
    // A cancelled runner stays cancelled.
    EXPECT_EQ(runTask(world.runner->syncBothTables(world.firm())), qor::QorSyncRunner::_cancelledResult());
    // Still one: the later call returned its result without starting the program.
    EXPECT_EQ(world.recordedCommands().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, CancelDuringRun,
    ::testing::Values(CancelCase{"PcExport",
                                 [](StageWorld& w) { return w.runner->exportPcTables({}, w.firm()); },
                                 {QStringLiteral("ARTIKLI_EXPORT.DBF")}},
                      CancelCase{"BothGet",
                                 [](StageWorld& w) { return w.runner->syncBothTables(w.firm()); },
                                 {QStringLiteral("ARTIKLI_IMPORT.DBF")}},
                      CancelCase{"EotpGet",
                                 [](StageWorld& w) { return w.runner->syncEotp(w.firm()); },
                                 {QStringLiteral("EOTP_IMPORT.DBF")}},
                      CancelCase{"EracGet",
                                 [](StageWorld& w) { return w.runner->syncErac(w.firm()); },
                                 {QStringLiteral("ERAC_IMPORT.DBF")}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
