// The sync cycle over scripted runners: the per-firm stages, what they
// log and write into the firm, and a cycle cut off after any of its waits.
#include "core/async.h"
#include "core/errors.h"
#include "core/sync_storage.h"
#include "page/page_fixture.h"
#include "page/page_test_access.h"

using namespace qortest;
using qor::QorSyncResult;
using qor::SyncFirm;

namespace {

// A stage result that reports failure in the ordinary way. A raised error is scripted through
// script->throws instead, and the page words the two differently.
QorSyncResult failed(const QString& message, const QString& log = QString()) {
    return QorSyncResult{.ok = false, .message = message, .log = log};
}

// Replaces the runner by a script, so a test decides what a stage answers and sees which were
// called. An entry in results, throws or holds is named after the operation, as "both", and may be
// narrowed to one firm, as "both@001". The stamps are asked for by the server's firm number, so
// their entry reads "dtLast@1" and not "dtLast@001". An operation without an entry answers with
// its own name and "OK".
class PageCycleTest : public PageFixture {
protected:
    // The store is filled before the page loads from it, the sign-in follows the load, and the
    // mark comes last so that the tests see the lines of the cycle alone.
    void readyPage(const QList<SyncFirm>& firms, qor::SyncSettings settings = {}) {
        storeSettings(settings);
        storeFirms(firms);
        loadPage();
        signInFresh();
        markLog();
    }
    // Runs one cycle to its end.
    void cycle() { runTask(routines(page)._syncNow()); }
    // The calls of the stages, without the listing of tables and the logs.
    QStringList stageCalls() const {
        QStringList calls;
        for (const auto& call : script->calls) {
            if (!call.startsWith("clearLogs") && !call.startsWith("pcTables")) {
                calls << call;
            }
        }
        return calls;
    }
};

TEST_F(PageCycleTest, NoActiveFirmsSaysSoAndClearsNoLogs) {
    SyncFirm inactive = firmRow("1", "001");
    inactive.active = false;
    readyPage({inactive});
    cycle();
    EXPECT_EQ(logSinceMark(), QStringList{"Nema aktivnih firmi."});
    EXPECT_FALSE(state(page)._busy);
    EXPECT_EQ(state(page)._activeRunner, nullptr);
    // Compared with the unfiltered list: with no active firm not even the log clearing is called.
    EXPECT_TRUE(script->calls.isEmpty());
}

// The first firm's export fails with an ordinary result. Its BOTH stage must not run, while the
// second firm goes through PC and BOTH as if nothing had happened.
TEST_F(PageCycleTest, APcFailureSkipsTheRestOfThatFirmOnly) {
    readyPage({plainFirm("1", "001"), plainFirm("2", "002")});
    script->pcTables = {"XDEL_SIF", "ARTIKLI"};
    script->results["export@001"] = failed("EXPORT SOURCE=PC greška (exit code 3).");
    // The year comes from the page's field: it is passed on when the stamps are fetched, and the
    // cycle also stores it as the chosen year.
    state(page)._yearController = "2025";
    cycle();
    EXPECT_EQ(state(page)._firms[0]->status,
              "Greška PC sinhronizacije: EXPORT SOURCE=PC greška (exit code 3).");
    EXPECT_EQ(state(page)._firms[0]->lastSync, "14.03.2026 09:26");
    EXPECT_EQ(state(page)._firms[1]->status, "");
    // There is no "both 001": after a failed export the firm is left at once.
    EXPECT_EQ(stageCalls(), (QStringList{"dtLast 1 XDEL_SIF,ARTIKLI 2025", "export 001",
                                         "dtLast 2 XDEL_SIF,ARTIKLI 2025", "export 002", "both 002"}));
    EXPECT_EQ(logSinceMark(), (QStringList{
                                  "Firma 001 Firma 1 - start.",
                                  "Firma 001 PC: EXPORT SOURCE=PC greška (exit code 3).",
                                  "Firma 002 Firma 2 - start.",
                                  "Firma 002 PC: export OK",
                                  "Firma 002 BOTH: both OK",
                              }));
    // The cycle saved what it wrote, and the year it ran for.
    EXPECT_EQ(storedFirms()[0].status, state(page)._firms[0]->status);
    EXPECT_EQ(platform.store->getString(qor::prefkeys::year), QStringLiteral("2025"));
    // The logs are cleared once for the cycle and not again for the second firm.
    EXPECT_EQ(script->calls.count("clearLogs"), 1);
}

// An empty list of PC tables is not an error. Stamps and export are skipped with a line in the
// log, and the BOTH stage still runs.
TEST_F(PageCycleTest, NoPcTablesStillRunsBoth) {
    readyPage({plainFirm("1", "001")});
    cycle();
    EXPECT_EQ(logSinceMark(),
              (QStringList{"Firma 001 Firma 1 - start.", "Firma 001 PC: nema tabela sa SOURCE=PC.",
                           "Firma 001 BOTH: both OK"}));
    EXPECT_EQ(stageCalls(), QStringList{"both 001"});
}

TEST_F(PageCycleTest, ABothFailureMarksTheFirm) {
    readyPage({firmRow("1", "001")});
    script->results["both"] = failed("GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl.");
    cycle();
    EXPECT_EQ(state(page)._firms[0]->status,
              "Greška BOTH sinhronizacije: GET SOURCE=WEB: QOR_SYNC.EXE nije napravio LOG fajl.");
    // Nothing is called for the firm after its failed BOTH stage.
    EXPECT_EQ(stageCalls(), QStringList{"both 001"});
}

// A raised error carries no stage name: the status is "Greška: " plus the text, and the log line
// has the firm number alone. A failed result would have said "Greška PC sinhronizacije: " instead.
// The error is caught around the one firm, so the second still gets its turn.
TEST_F(PageCycleTest, AnErrorRaisedByAStageMarksTheFirmAndTheNextFirmGoesOn) {
    readyPage({plainFirm("1", "001"), plainFirm("2", "002")});
    script->pcTables = {"ARTIKLI"};
    script->throws["dtLast@1"] = "WEB DT_LAST greška: HTTP 500";
    cycle();
    EXPECT_EQ(state(page)._firms[0]->status, "Greška: WEB DT_LAST greška: HTTP 500");
    EXPECT_EQ(state(page)._firms[0]->lastSync, "14.03.2026 09:26");
    const QStringList log = logSinceMark();
    EXPECT_EQ(log[1], "Firma 001: WEB DT_LAST greška: HTTP 500");
    EXPECT_EQ(log.last(), "Firma 002 BOTH: both OK");
}

// Clearing the logs comes before the firms, so there is no firm to mark and the error goes on to
// the caller. The busy flag and the runner must be given up first, or the page would refuse the
// next cycle as already running.
TEST_F(PageCycleTest, AFailureOutsideTheFirmsReachesTheCallerAfterTheEndSteps) {
    readyPage({firmRow("1", "001")});
    script->throws["clearLogs"] = "cannot list";
    EXPECT_THROW(cycle(), qor::SyncApiException);
    EXPECT_FALSE(state(page)._busy);
    EXPECT_EQ(state(page)._activeRunner, nullptr);
}

TEST_F(PageCycleTest, GuardsStopACycleBeforeItStarts) {
    readyPage({firmRow("1", "001")});
    // A second cycle is turned away without a word, since the running one already speaks for
    // itself.
    state(page)._busy = true;
    cycle();
    EXPECT_TRUE(logSinceMark().isEmpty());
    state(page)._busy = false;

    // A token of spaces counts as no token. Unlike the busy case, this one is told to the user.
    state(page)._loginData.token = " ";
    cycle();
    EXPECT_EQ(logSinceMark(),
              QStringList{"Sinhronizacija nije moguća: uređaj nije prijavljen. Prvo izvršite Prijavu."});
    EXPECT_EQ(script->runnersMade, 0);
    // The run number must stay the same. Raising it before the guards would make a cycle that is
    // already running look stale.
    EXPECT_EQ(state(page)._runGeneration, 0);
}

// One row of the stages after a good BOTH stage.
struct StagesCase {
    const char* name;
    SyncFirm firm;
    bool documents;
    // Keyed by operation; one that is not listed succeeds with its default message, such as "erac
    // OK".
    QMap<QString, QorSyncResult> results;
    QString status;
    QStringList calls;
    QStringList logs; // logged after the BOTH line
};

// A module runs when three things agree: its letter in apl, its API key and its switch. Fiscal
// needs the letter and the switch. The rows below turn them off separately to show that one
// missing part is enough to skip a stage.
SyncFirm withLetters(const QString& apl, bool eotpKey, bool eracKey, bool e, bool r, bool f) {
    SyncFirm firm = firmRow("1", "001", apl);
    firm.hasEotpApi = eotpKey;
    firm.hasEracApi = eracKey;
    firm.syncEotp = e;
    firm.syncErac = r;
    firm.syncFiscal = f;
    firm.active = true;
    // Marks that a cycle would not write by itself, so an untouched status or time can be told
    // from one that was cleared or set again.
    firm.status = "pre ciklusa";
    firm.lastSync = "01.01.2026 08:00";
    return firm;
}

class LaterStages : public PageCycleTest, public ::testing::WithParamInterface<StagesCase> {};

TEST_P(LaterStages, WriteTheFirmStatusAsTheLastStageLeftIt) {
    const StagesCase& row = GetParam();
    readyPage({row.firm}, {.downloadServerDocuments = row.documents});
    script->results = row.results;
    cycle();
    QStringList calls = stageCalls();
    // Checked before takeFirst(), which must not be called on an empty list.
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.takeFirst(), "both 001");
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(state(page)._firms[0]->status, row.status);
    // The sync time moves when at least one later stage ran. A firm with PC and BOTH alone keeps
    // its old time, just as it keeps its old status.
    EXPECT_EQ(state(page)._firms[0]->lastSync, row.calls.isEmpty() ? "01.01.2026 08:00" : "14.03.2026 09:26");
    const QStringList log = logSinceMark();
    // The expected lines start after the BOTH line; if that line is missing, the slice below would
    // mean nothing, so the test ends here.
    const qsizetype both = log.indexOf("Firma 001 BOTH: both OK");
    ASSERT_GE(both, 0);
    EXPECT_EQ(log.mid(both + 1), row.logs);
    EXPECT_EQ(storedFirms()[0].status, row.status);
}

// The rows fix who has the last word on the status. A module writes "import; upload" when both are
// good, as in "EOTP 3 reda; nema XML fajlova", and otherwise the error. The upload runs even after
// a failed import. ERAC overwrites EOTP, failures included. A good fiscal stage writes its message
// if no module ran before it, and otherwise leaves the status alone; a failed one replaces it.
// Documents write on failure alone. Both modules share one documents call, and without a module
// that ran there is none.
INSTANTIATE_TEST_SUITE_P(
    Page, LaterStages,
    ::testing::Values(
        StagesCase{"NoneApplyKeepsTheStatus",
                   withLetters("", false, false, true, true, true),
                   true,
                   {},
                   "pre ciklusa",
                   {},
                   {}},
        StagesCase{"EotpOnly",
                   withLetters("o", true, false, true, false, false),
                   false,
                   {{"eotp", {true, "EOTP 3 reda"}}, {"drafts:EOTP", {true, "nema XML fajlova"}}},
                   "EOTP 3 reda; nema XML fajlova",
                   {"eotp 001", "drafts:EOTP 001"},
                   {"Firma 001 EOTP: EOTP 3 reda", "Firma 001 LOCAL EOTP: nema XML fajlova"}},
        StagesCase{"EracReplacesAFailedEotp",
                   withLetters("or", true, true, true, true, false),
                   false,
                   {{"eotp", failed("E pao")}},
                   "erac OK; drafts:ERAC OK",
                   {"eotp 001", "drafts:EOTP 001", "erac 001", "drafts:ERAC 001"},
                   {"Firma 001 EOTP: Greška: E pao", "Firma 001 LOCAL EOTP: drafts:EOTP OK",
                    "Firma 001 ERAC: erac OK", "Firma 001 LOCAL ERAC: drafts:ERAC OK"}},
        StagesCase{"FailedImportWithAGoodUploadNamesTheImport",
                   withLetters("o", true, false, true, false, false),
                   false,
                   {{"eotp", failed("E pao", "detalji uvoza")},
                    {"drafts:EOTP", {true, "Poslato 2", "a.xml\nb.xml"}}},
                   "Greška: E pao",
                   {"eotp 001", "drafts:EOTP 001"},
                   {"Firma 001 EOTP: Greška: E pao", "a.xml\nb.xml", "Firma 001 LOCAL EOTP: Poslato 2"}},
        StagesCase{"FailedUploadAfterAGoodImport",
                   withLetters("r", false, true, false, true, false),
                   false,
                   {{"drafts:ERAC", failed("U pao")}},
                   "Greška: U pao",
                   {"erac 001", "drafts:ERAC 001"},
                   {"Firma 001 ERAC: erac OK", "Firma 001 LOCAL ERAC: U pao"}},
        StagesCase{"FiscalFailureAfterEDocuments",
                   withLetters("of", true, false, true, false, true),
                   false,
                   {{"fiscal", failed("F pao", "racun 12")}},
                   "Greška FISK: F pao",
                   {"eotp 001", "drafts:EOTP 001", "fiscal 001"},
                   {"Firma 001 EOTP: eotp OK", "Firma 001 LOCAL EOTP: drafts:EOTP OK",
                    "Firma 001 FISK: Greška: F pao", "racun 12"}},
        StagesCase{"FiscalOnly",
                   withLetters("f", false, false, false, false, true),
                   true,
                   {{"fiscal", {true, "FISK: 4 računa"}}},
                   "FISK: 4 računa",
                   {"fiscal 001"},
                   {"Firma 001 FISK: FISK: 4 računa"}},
        StagesCase{
            "GoodFiscalKeepsTheEDocumentStatus",
            withLetters("rf", false, true, false, true, true),
            false,
            {{"fiscal", {true, "FISK ok", "ignored"}}},
            "erac OK; drafts:ERAC OK",
            {"erac 001", "drafts:ERAC 001", "fiscal 001"},
            {"Firma 001 ERAC: erac OK", "Firma 001 LOCAL ERAC: drafts:ERAC OK", "Firma 001 FISK: FISK ok"}},
        StagesCase{"DocumentsFailureReplacesEverything",
                   withLetters("r", false, true, false, true, false),
                   true,
                   {{"documents", failed("D pao", "manifest")}},
                   "Greška dokumenata: D pao",
                   {"erac 001", "drafts:ERAC 001", "documents 001 ERAC"},
                   {"Firma 001 ERAC: erac OK", "Firma 001 LOCAL ERAC: drafts:ERAC OK",
                    "Firma 001 WEB dokumenta: D pao", "manifest"}},
        StagesCase{"UpperCaseLettersRunBothModulesInOneDocumentsCall",
                   withLetters("OR", true, true, true, true, false),
                   true,
                   {{"documents", {true, "Dokumenta: 5 novih"}}},
                   "erac OK; drafts:ERAC OK",
                   {"eotp 001", "drafts:EOTP 001", "erac 001", "drafts:ERAC 001", "documents 001 EOTP,ERAC"},
                   {"Firma 001 EOTP: eotp OK", "Firma 001 LOCAL EOTP: drafts:EOTP OK",
                    "Firma 001 ERAC: erac OK", "Firma 001 LOCAL ERAC: drafts:ERAC OK",
                    "Firma 001 WEB dokumenta: Dokumenta: 5 novih"}},
        StagesCase{"EotpSwitchWithoutItsKeyRunsOnlyFiscal",
                   withLetters("of", false, false, true, false, true),
                   true,
                   {},
                   "fiscal OK",
                   {"fiscal 001"},
                   {"Firma 001 FISK: fiscal OK"}},
        StagesCase{"DocumentsOffMeansNoCallAndNoWord",
                   withLetters("o", true, false, true, false, false),
                   false,
                   {},
                   "eotp OK; drafts:EOTP OK",
                   {"eotp 001", "drafts:EOTP 001"},
                   {"Firma 001 EOTP: eotp OK", "Firma 001 LOCAL EOTP: drafts:EOTP OK"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A cycle cut off while it waits in one operation.
struct CutOffCase {
    const char* name;
    // The scripted operation that stays open until the test releases it.
    QString heldIn;
    // Chooses between the two ways of stopping, a logout and the end of the automatic sync, which
    // leave different lines in the log.
    bool byLogout;
};

// A cycle waits in many places, and after each of them it has to notice that it was stopped. The
// rows hold it in a different operation in turn, so a missing check after one wait shows up as one
// named failing case.
class CutOff : public PageCycleTest, public ::testing::WithParamInterface<CutOffCase> {};

TEST_P(CutOff, AStaleCycleWritesNothingMore) {
    // The firm has all later stages, so that each held operation can be reached. The second firm
    // is there to show that a stopped cycle does not move on to the next one.
    SyncFirm firm = withLetters("orf", true, true, true, true, true);
    readyPage({firm, firmRow("2", "002")});
    const QString storedBefore = platform.store->getString(qor::prefkeys::syncFirms).value_or(QString());
    // With no PC table the stamps and the export would be skipped, and the rows that hold them
    // would wait for something that does not come.
    script->pcTables = {"ARTIKLI"};
    script->holds = {GetParam().heldIn};
    state(page)._autoRunning = true;
    // Started detached because the test has to act while the cycle is still waiting; running it to
    // its end here would block on the held operation.
    qor::startDetached(routines(page)._syncNow());
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == GetParam().heldIn.section('@', 0, 0); }));
    ASSERT_TRUE(state(page)._busy);
    // A copy of the pointer, so the runner can still be asked after the cut, when the page may
    // have let go of it.
    const auto runner = state(page)._activeRunner;
    const QStringList before = logMessages();
    if (GetParam().byLogout) {
        routines(page)._cancelSyncForLogout(true);
    } else {
        page->_stopAuto();
    }
    EXPECT_TRUE(runner->cancelled());
    // The stop itself clears the flag while the old cycle is still held, so a new one could start
    // without waiting for it.
    EXPECT_FALSE(state(page)._busy);
    // Everything is noted after the stop has written its own line and before the release. What
    // differs later was written by the stale cycle.
    const QStringList atCut = logMessages();
    const QString statusAtCut = state(page)._firms[0]->status;
    const QString lastSyncAtCut = state(page)._firms[0]->lastSync;
    EXPECT_EQ(atCut.mid(before.size()),
              QStringList{GetParam().byLogout ? "Sinhronizacija je prekinuta zbog zahteva za odjavu uređaja."
                                              : "Auto sync zaustavljen."});
    // Lets the held operation return, so the cycle wakes up and has to find out by itself that it
    // is no longer wanted.
    script->release(GetParam().heldIn);
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    EXPECT_EQ(logMessages(), atCut);
    EXPECT_EQ(state(page)._firms[0]->status, statusAtCut);
    EXPECT_EQ(state(page)._firms[0]->lastSync, lastSyncAtCut);
    // The save at the end of a cycle must not happen either.
    EXPECT_EQ(platform.store->getString(qor::prefkeys::syncFirms).value_or(QString()), storedBefore);
    // The stale cycle must leave the flag alone, since by then it could belong to a newer one.
    EXPECT_FALSE(state(page)._busy);
}

INSTANTIATE_TEST_SUITE_P(
    Page, CutOff,
    ::testing::Values(CutOffCase{"ClearingLogs", "clearLogs", false},
                      CutOffCase{"ListingTables", "pcTables", false},
                      CutOffCase{"FetchingStamps", "dtLast", true}, CutOffCase{"Exporting", "export", false},
                      CutOffCase{"Importing", "both", true}, CutOffCase{"ImportingEotp", "eotp", false},
                      CutOffCase{"UploadingEotpDrafts", "drafts:EOTP", false},
                      CutOffCase{"ImportingErac", "erac", true},
                      CutOffCase{"UploadingEracDrafts", "drafts:ERAC", false},
                      CutOffCase{"Fiscal", "fiscal", false}, CutOffCase{"Documents", "documents", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Here nobody cancels the runner; the run number is the one sign that the cycle is old. Its late
// error must then be swallowed: no log line, no status, nothing for the caller.
TEST_F(PageCycleTest, AnErrorOfACycleThatANewerOneReplacedIsNotWritten) {
    readyPage({plainFirm("1", "001")});
    script->holds = {"both"};
    script->throws["both"] = "late failure";
    qor::startDetached(routines(page)._syncNow());
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "both"; }));
    // A newer run number alone makes the cycle stale; its runner still
    // answers, here with an error.
    ++state(page)._runGeneration;
    script->release("both");
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    EXPECT_EQ(logSinceMark(),
              (QStringList{"Firma 001 Firma 1 - start.", "Firma 001 PC: nema tabela sa SOURCE=PC."}));
    EXPECT_EQ(state(page)._firms[0]->status, "");
    // The runner belongs to this cycle and is let go even though the cycle is stale.
    EXPECT_EQ(state(page)._activeRunner, nullptr);
    // Only the routine that made it stale may clear the busy flag.
    EXPECT_TRUE(state(page)._busy);
    // Nothing else in this test clears the flag, because no newer cycle really exists.
    state(page)._busy = false;
}

// A firm finished before the stop keeps its new status in memory, although the stopped cycle does
// not save it.
TEST_F(PageCycleTest, StatusesWrittenBeforeAStopAreSavedWithTheNextSave) {
    readyPage({plainFirm("1", "001"), plainFirm("2", "002")});
    script->results["both@001"] = failed("B1");
    script->holds = {"both@002"};
    qor::startDetached(routines(page)._syncNow());
    // The script reports the operation without the firm. The hold names firm 002, so the wait ends
    // in the second firm, when the first already has its error.
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "both"; }));
    page->_stopAuto();
    // Removing the hold lets the waiting operation return, so the cycle can unwind.
    script->holds.clear();
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    EXPECT_EQ(state(page)._firms[0]->status, "Greška BOTH sinhronizacije: B1");
    // The store still has the status from before the cycle, while the page shows the error.
    EXPECT_EQ(storedFirms()[0].status, "");
    // A change to the second firm saves the list as a whole, and the first firm's waiting status
    // goes into the store with it.
    runTask(page->_setFirmFiscal(state(page)._firms[1], false));
    EXPECT_EQ(storedFirms()[0].status, "Greška BOTH sinhronizacije: B1");
}

} // namespace
