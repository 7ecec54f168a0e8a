// The watch of the prepared XML folders, over scripted runners and a
// short second.
#include "core/async.h"
#include "page/page_test_access.h"

#include "page/page_fixture.h"
#include <algorithm>
#include <limits>

using namespace qortest;
using qor::QorSyncResult;
using qor::SyncFirm;

namespace {

// Filled in with the period the page was given, so a period of 3 must log "Interval: 3 sekundi."
// Tests compare whole lists of log lines with it, which means one extra line from the page fails
// them too.
const QString kWatchOn = "Nadzor pripremljenih XML foldera uključen. Interval: %1 sekundi.";

class PageWatchTest : public PageFixture {
protected:
    // The order matters: settings and firms go into storage before the page loads, because loading
    // reads them from there. The log is marked last, so that `logSinceMark()` leaves out whatever
    // start-up and sign-in wrote.
    void readyPage(const QList<SyncFirm>& firms, int seconds = 3) {
        storeSettings({.draftFolderCheckSeconds = seconds});
        storeFirms(firms);
        loadPage();
        signInFresh();
        markLog();
    }
    // Counts upload calls, not checks: a firm marked "or" adds two to each full check, one for
    // EOTP and one for ERAC.
    int uploads() const {
        return int(std::count_if(script->calls.begin(), script->calls.end(),
                                 [](const QString& c) { return c.startsWith("drafts:"); }));
    }
};

TEST_F(PageWatchTest, StartsWithAMessageChecksAtOnceAndThenOnItsTimer) {
    // Firm 001 uploads twice, 002 once and the plain 003 not at all, so one full check makes 2 + 1
    // + 0 = 3 calls.
    readyPage({firmRow("1", "001", "or"), firmRow("2", "002", "o"), plainFirm("3", "003")});
    // This result carries a detail text and the next one has none. The log must stay silent about
    // both.
    script->results["drafts:EOTP"] = {true, "EOTP: nema XML fajlova", "folder prazan"};
    script->results["drafts:ERAC"] = {true, "ERAC: nema XML fajlova"};
    routines(page)._startDraftFolderWatch(true);
    EXPECT_EQ(logSinceMark(), QStringList{kWatchOn.arg(3)});
    // The count alone is not enough: the third call is recorded while the check may still be
    // running, and the runner is looked at next.
    ASSERT_TRUE(waitUntil([&] { return uploads() == 3 && !state(page)._draftCheckRunning; }));
    EXPECT_EQ(script->calls.mid(0, 3),
              (QStringList{"drafts:EOTP 001", "drafts:ERAC 001", "drafts:EOTP 002"}));
    EXPECT_EQ(state(page)._draftRunner, nullptr);
    // Then every three seconds; empty folders say nothing, check after check.
    ASSERT_TRUE(waitUntil([&] { return uploads() >= 9; }));
    EXPECT_EQ(logSinceMark(), QStringList{kWatchOn.arg(3)});
    EXPECT_EQ(state(page)._firms[0]->status, "");
    // Nine uploads at three a check mean at least three checks, each with a runner of its own. The
    // timer may already have begun a fourth, hence no exact count.
    EXPECT_GE(script->runnersMade, 3);
}

TEST_F(PageWatchTest, WithoutCheckAtOnceTheFirstCheckWaitsForTheTimer) {
    readyPage({firmRow("1", "001", "o")}, 50);
    routines(page)._startDraftFolderWatch(false);
    // Gives a check that wrongly started at once the time to show itself before the count is read.
    spinFor(50ms);
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(state(page)._draftWatchTimer->interval(), 50 * second.count());
}

TEST_F(PageWatchTest, AFailedUploadMarksTheFirmAndSavesTheList) {
    readyPage({firmRow("1", "001", "or"), firmRow("2", "002", "o")});
    // The "@001" suffix ties the result to one firm, so 002 gets the script's default answer and
    // its status must stay empty.
    script->results["drafts:EOTP@001"] =
        QorSyncResult{false, "LOCAL XML greška: HTTP 500", "a.xml: HTTP 500"};
    script->results["drafts:ERAC@001"] = QorSyncResult{true, "ERAC: poslato 1", "b.xml poslat"};
    runTask(routines(page)._checkDraftFolders());
    // The message goes into the status behind the stage's prefix, while the detail text goes to
    // the log. The good ERAC upload that follows for the same firm must not wipe out the EOTP
    // failure.
    EXPECT_EQ(state(page)._firms[0]->status, "Greška LOCAL EOTP: LOCAL XML greška: HTTP 500");
    // A failed upload stamps the time as well, taken from the fixture's clock.
    EXPECT_EQ(state(page)._firms[0]->lastSync, "14.03.2026 09:26");
    EXPECT_EQ(state(page)._firms[1]->status, "");
    EXPECT_EQ(logSinceMark(), (QStringList{"a.xml: HTTP 500", "b.xml poslat"}));
    EXPECT_EQ(storedFirms()[0].status, state(page)._firms[0]->status);

    // A later good upload leaves the status as it was.
    script->results.clear();
    runTask(routines(page)._checkDraftFolders());
    EXPECT_EQ(state(page)._firms[0]->status, "Greška LOCAL EOTP: LOCAL XML greška: HTTP 500");
}

TEST_F(PageWatchTest, NoCheckStartsWhileASyncCycleRuns) {
    readyPage({firmRow("1", "001", "o")});
    state(page)._busy = true;
    runTask(routines(page)._checkDraftFolders());
    EXPECT_EQ(script->runnersMade, 0);
    // Each guard is tried alone: with `_busy` down again, only `_draftCheckRunning` can turn the
    // second call away. No runner may be made in either case.
    state(page)._busy = false;
    state(page)._draftCheckRunning = true;
    runTask(routines(page)._checkDraftFolders());
    EXPECT_EQ(script->runnersMade, 0);
}

TEST_F(PageWatchTest, ARaisedErrorIsLoggedAndTheWatchGoesOn) {
    readyPage({firmRow("1", "001", "o")});
    script->throws["drafts:EOTP"] = "Ne postoji folder";
    routines(page)._startDraftFolderWatch(true);
    // Three lines are the start message, the error of the immediate check and the error of a check
    // begun by the timer. The repeated error is what proves that the watch survived the first one.
    ASSERT_TRUE(waitUntil([&] { return logSinceMark().size() >= 3; }));
    EXPECT_EQ(logSinceMark().mid(0, 3),
              (QStringList{kWatchOn.arg(3), "Nadzor pripremljenih XML foldera: Ne postoji folder",
                           "Nadzor pripremljenih XML foldera: Ne postoji folder"}));
    EXPECT_NE(state(page)._draftWatchTimer, nullptr);
    // Were the flag left up after an error, every later check would be turned away as if one were
    // still running.
    EXPECT_FALSE(state(page)._draftCheckRunning);
}

TEST_F(PageWatchTest, ALogoutStopsTheWatchAndTheRunningCheckWritesNothing) {
    readyPage({firmRow("1", "001", "or")});
    script->results["drafts:EOTP"] = QorSyncResult{false, "pao", "detalji"};
    // Holding the script inside the EOTP upload makes the logout land in the middle of a check,
    // with ERAC still to come.
    script->holds = {"drafts:EOTP"};
    routines(page)._startDraftFolderWatch(true);
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "drafts:EOTP"; }));
    // Fetched before the logout, so that the runner can still be asked afterwards whatever the
    // page does with its own field.
    const auto runner = state(page)._draftRunner;
    ASSERT_TRUE(runner);
    routines(page)._cancelSyncForLogout(true);
    EXPECT_TRUE(runner->cancelled());
    EXPECT_EQ(state(page)._draftWatchTimer, nullptr);
    // The flag falls with the stop itself, although the held routine has not ended yet. That is
    // what allows a new check right after signing in again.
    EXPECT_FALSE(state(page)._draftCheckRunning);
    script->holds.clear();
    // Only when the old routine has really ended does it mean anything that it wrote nothing: its
    // scripted result is a failure, which would otherwise have set the firm's status.
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    // The check had not started eRač and wrote nothing of its upload.
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(state(page)._firms[0]->status, "");
    // Only the watch ran: no sync was stopped, so nothing is said.
    EXPECT_TRUE(logSinceMark().mid(1).isEmpty());
}

TEST_F(PageWatchTest, ACheckThatOutlivedAStopLeavesANewerCheckAlone) {
    readyPage({firmRow("1", "001", "o")});
    script->holds = {"drafts:EOTP"};
    // Started detached because the routine stops at the hold; waiting for it here would block the
    // test.
    qor::startDetached(routines(page)._checkDraftFolders());
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "drafts:EOTP"; }));
    routines(page)._cancelSyncForLogout(false);
    // Signed in again, a new check starts before the old one has ended.
    signInFresh();
    qor::startDetached(routines(page)._checkDraftFolders());
    ASSERT_TRUE(state(page)._draftCheckRunning);
    ASSERT_TRUE(waitUntil([&] { return script->runnersMade == 2 && state(page)._draftRunner != nullptr; }));
    // Lets the event loop run with both checks begun. If the cancelled one finishes now, its
    // clean-up must not lower the flag or drop the runner, as both belong to the newer check.
    spinFor(20ms);
    EXPECT_TRUE(state(page)._draftCheckRunning);
    EXPECT_NE(state(page)._draftRunner, nullptr);
    script->holds.clear();
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    EXPECT_FALSE(state(page)._draftCheckRunning);
}

TEST_F(PageWatchTest, AHugeStoredPeriodWaitsAsLongAsATimerCan) {
    // QTimer keeps its interval as an int of milliseconds, at most 2,147,483,647. At 1000 ms a
    // second this period would be 200,000,000,000 ms, so the page has to cap it; a wrapped value
    // could turn into a short or negative interval.
    readyPage({firmRow("1", "001", "o")}, 200'000'000);
    routines(page)._startDraftFolderWatch(false);
    ASSERT_NE(state(page)._draftWatchTimer, nullptr);
    EXPECT_EQ(state(page)._draftWatchTimer->interval(), std::numeric_limits<int>::max());
    spinFor(50ms);
    EXPECT_EQ(uploads(), 0);
}

// Each row has a single reason for no watch: the first two are signed in with a period too short,
// the last has a usable period but no login.
struct NoWatchCase {
    const char* name;
    int seconds;
    bool signedIn;
};

class NoWatch : public PageWatchTest, public ::testing::WithParamInterface<NoWatchCase> {};

TEST_P(NoWatch, RunsAndSaysNothing) {
    readyPage({firmRow("1", "001", "o")}, GetParam().seconds);
    if (!GetParam().signedIn) {
        // Emptied only now because `readyPage()` always signs in.
        state(page)._loginData = {};
    }
    // An existing watch is stopped all the same.
    state(page)._draftWatchTimer = new QTimer(page.get());
    state(page)._draftWatchTimer->start(1000);
    // Asks for a check at once, so the missing runner shows that the refusal covers the immediate
    // check as well as the timer.
    routines(page)._startDraftFolderWatch(true);
    EXPECT_EQ(state(page)._draftWatchTimer, nullptr);
    spinFor(50ms);
    EXPECT_TRUE(logSinceMark().isEmpty());
    EXPECT_EQ(script->runnersMade, 0);
}

// The row's name ends the test's name, as in Page/NoWatch.RunsAndSaysNothing/IntervalOne, so names
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Page, NoWatch,
                         ::testing::Values(NoWatchCase{"IntervalOne", 1, true},
                                           NoWatchCase{"IntervalZero", 0, true},
                                           NoWatchCase{"NotSignedIn", 10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
