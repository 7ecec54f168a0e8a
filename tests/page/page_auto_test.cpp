// Automatic mode and the auto-start countdown, on a short second.
#include "page/page_fixture.h"
#include "page/page_test_access.h"

using namespace qortest;

namespace {

// The tests compare log entries with this text as a whole, so a change to the page's wording has
// to be made here as well.
const QString kNotReady = "Sinhronizacija nije moguća: uređaj nije prijavljen. Prvo izvršite Prijavu.";

// Adds a ready page, a recorder for countdown values and a cycle counter to the page fixture.
// Waits are given in the fixture's short `second`, so a countdown of 5 passes quickly.
class PageAutoTest : public PageFixture {
protected:
    // A loaded, signed-in page with one active firm and the given settings.
    void readyPage(qor::SyncSettings settings) {
        // Settings and firms go into the store before the load, because the load reads them.
        // Sign-in follows the load, so the load itself cannot schedule the auto-start and each
        // test calls `_scheduleAutoStart` when it wants one. The log mark comes last, which keeps
        // the load's own messages out of `logSinceMark()`.
        storeSettings(settings);
        storeFirms({plainFirm("1", "001")});
        loadPage();
        signInFresh();
        markLog();
    }

    // Every value the countdown showed, in order.
    QList<int> recordCountdown(int qor::HomePageState::*field) {
        auto shown = std::make_shared<QList<int>>();
        // The lambda holds its own share of the list, so the list lives as long as the connection,
        // and the page as context object ends the connection with the page.
        QObject::connect(page.get(), &qor::SyncHomePage::stateChanged, page.get(), [this, shown, field] {
            const int value = state(page).*field;
            // stateChanged also fires for other changes, so equal neighbours are merged and the
            // final zero is dropped: signals at 3, 3, 2, 1, 0 leave 3, 2, 1.
            if (value > 0 && (shown->isEmpty() || shown->last() != value)) {
                *shown << value;
            }
        });
        _shown = shown;
        return {};
    }
    // Needs an earlier `recordCountdown`, since the pointer is null until then.
    QList<int> shown() const { return *_shown; }

    // A cycle is counted by its call of `clearLogs`. The call counts even when it is scripted to
    // throw, which the retry test relies on.
    int cyclesRun() const { return script->calls.count("clearLogs"); }

private:
    std::shared_ptr<QList<int>> _shown;
};

TEST_F(PageAutoTest, AutoStartCountsDownThenSwitchesAutomaticModeOn) {
    readyPage({.autoStartSeconds = 5, .checkIntervalSeconds = 0});
    // Connected before scheduling, otherwise the opening value 5 could be missed.
    recordCountdown(&qor::HomePageState::_autoStartRemaining);
    page->_scheduleAutoStart();
    // Checked without running the event loop in between: scheduling sets the pending flag and the
    // full count at once, not on the first tick.
    EXPECT_TRUE(state(page)._autoStartPending);
    EXPECT_EQ(state(page)._autoStartRemaining, 5);
    ASSERT_TRUE(waitUntil([&] { return state(page)._autoRunning; }));
    EXPECT_EQ(shown(), (QList<int>{5, 4, 3, 2, 1}));
    EXPECT_FALSE(state(page)._autoStartPending);
    EXPECT_EQ(state(page)._autoStartTimer, nullptr);
    // With interval 0 the cycle has to be waited out here, so that the log is read after the page
    // has come to rest.
    ASSERT_TRUE(waitUntil([&] { return cyclesRun() == 1 && !state(page)._busy; }));
    const QStringList log = logSinceMark();
    // The cycle adds lines of its own after these two, so the size is a lower bound that makes the
    // two index reads valid.
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[0], "AutoStart zakazan za 5 sekundi. Klik na dugme AutoStart prekida čekanje.");
    EXPECT_EQ(log[1], "Auto sync pokrenut. Interval: 0 sekundi.");
}

TEST_F(PageAutoTest, CancellingTheAutoStartStopsItAndAnotherPressRestartsIt) {
    readyPage({.autoStartSeconds = 3});
    page->_scheduleAutoStart();
    // Waits for the first tick, 3 to 2, so the cancel hits a countdown that is really under way.
    ASSERT_TRUE(waitUntil([&] { return state(page)._autoStartRemaining == 2; }));
    page->_cancelAutoStart();
    EXPECT_FALSE(state(page)._autoStartPending);
    EXPECT_EQ(state(page)._autoStartRemaining, 0);
    // Five short seconds outlast the two that were left, so a timer that survived the cancel would
    // have switched automatic mode on by now.
    spinFor(second * 5);
    EXPECT_FALSE(state(page)._autoRunning);
    EXPECT_EQ(logSinceMark().last(), "AutoStart otkazan od strane korisnika.");

    // A cancel with no countdown says nothing.
    page->_cancelAutoStart();
    EXPECT_EQ(logSinceMark().count("AutoStart otkazan od strane korisnika."), 1);

    page->_scheduleAutoStart();
    // A new press begins at the full 3 again, not at the 2 where the cancelled countdown stood.
    EXPECT_EQ(state(page)._autoStartRemaining, 3);
    ASSERT_TRUE(waitUntil([&] { return state(page)._autoRunning; }));
}

TEST_F(PageAutoTest, NoAutoStartSecondsMeansNoCountdownAndNoMessage) {
    readyPage({.autoStartSeconds = 0});
    page->_scheduleAutoStart();
    EXPECT_FALSE(state(page)._autoStartPending);
    EXPECT_EQ(state(page)._autoStartTimer, nullptr);
    EXPECT_TRUE(logSinceMark().isEmpty());
}

TEST_F(PageAutoTest, NotSignedInRefusesToStartOrSchedule) {
    storeSettings({.autoStartSeconds = 5});
    loadPage();
    // The load said it once, for the auto-start.
    EXPECT_EQ(logMessages().count(kNotReady), 1);
    EXPECT_FALSE(state(page)._autoStartPending);
    markLog();
    page->_startAuto();
    EXPECT_EQ(logSinceMark(), QStringList{kNotReady});
    EXPECT_FALSE(state(page)._autoRunning);
    // The refusal comes before a runner is created, so no part of a cycle has begun.
    EXPECT_EQ(script->runnersMade, 0);
}

TEST_F(PageAutoTest, AnIntervalCountsDownToTheNextCycle) {
    readyPage({.checkIntervalSeconds = 3});
    recordCountdown(&qor::HomePageState::_repeatRemaining);
    page->_startAuto();
    // The second cycle can start only after the countdown between the two has run out, so the
    // recorded values are complete here.
    ASSERT_TRUE(waitUntil([&] { return cyclesRun() == 2; }));
    // Just the first three values are compared, because a further countdown may already have added
    // its own 3.
    EXPECT_EQ(shown().mid(0, 3), (QList<int>{3, 2, 1}));
    page->_stopAuto();
    EXPECT_EQ(state(page)._repeatTimer, nullptr);
}

TEST_F(PageAutoTest, IntervalZeroRunsOneCycleAndStaysOnUntilStopped) {
    readyPage({.checkIntervalSeconds = 0});
    page->_startAuto();
    ASSERT_TRUE(waitUntil([&] { return cyclesRun() == 1 && !state(page)._busy; }));
    // Time for several cycles, had zero been taken as a wait of no length instead of as no repeat.
    spinFor(second * 5);
    EXPECT_EQ(cyclesRun(), 1);
    EXPECT_TRUE(state(page)._autoRunning);
    EXPECT_EQ(state(page)._repeatRemaining, 0);
    EXPECT_EQ(state(page)._repeatTimer, nullptr);

    // A second press while on does nothing.
    page->_startAuto();
    EXPECT_EQ(logSinceMark().count("Auto sync pokrenut. Interval: 0 sekundi."), 1);

    page->_stopAuto();
    EXPECT_FALSE(state(page)._autoRunning);
    EXPECT_EQ(logSinceMark().last(), "Auto sync zaustavljen.");
}

TEST_F(PageAutoTest, StopDuringTheRepeatCountdownStopsIt) {
    readyPage({.checkIntervalSeconds = 50});
    page->_startAuto();
    // The repeat timer appears after the first cycle has ended, so the stop falls between two
    // cycles. An interval of 50 leaves ample time for that.
    ASSERT_TRUE(waitUntil([&] { return state(page)._repeatTimer != nullptr; }));
    page->_stopAuto();
    EXPECT_EQ(state(page)._repeatTimer, nullptr);
    EXPECT_EQ(state(page)._repeatRemaining, 0);
    spinFor(second * 3);
    EXPECT_EQ(cyclesRun(), 1);
}

TEST_F(PageAutoTest, StopDuringACycleCutsItOffWithoutAnotherWord) {
    readyPage({.checkIntervalSeconds = 1});
    // A marker value: if the cut-off cycle still wrote a result, this text would be gone at the
    // end.
    state(page)._firms[0]->status = "before";
    // Holds the scripted runner inside its "both" stage, so the stop is sure to land in the middle
    // of a cycle.
    script->holds = {"both"};
    page->_startAuto();
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "both"; }));
    // Kept before the stop, because `_stopAuto` clears `_activeRunner` and the test still has to
    // ask the old runner whether it was cancelled.
    auto runner = state(page)._activeRunner;
    page->_stopAuto();
    EXPECT_TRUE(runner->cancelled());
    EXPECT_FALSE(state(page)._busy);
    EXPECT_EQ(state(page)._activeRunner, nullptr);
    const QStringList atStop = logSinceMark();
    EXPECT_EQ(atStop.last(), "Auto sync zaustavljen.");
    // The page is free at once, but the cancelled routine still has to unwind. After that, three
    // short seconds exceed the interval of 1, so a late message or a repeat would show up.
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    spinFor(second * 3);
    EXPECT_EQ(logSinceMark(), atStop);
    EXPECT_EQ(state(page)._firms[0]->status, "before");
    EXPECT_EQ(state(page)._repeatTimer, nullptr);
    EXPECT_EQ(cyclesRun(), 1);
}

TEST_F(PageAutoTest, NoCountdownRunsWhileTheCycleOfANewStartRuns) {
    readyPage({.checkIntervalSeconds = 50});
    script->holds = {"both"};
    page->_startAuto();
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "both"; }));
    auto oldRunner = state(page)._activeRunner;
    page->_stopAuto();
    page->_startAuto();
    // The old cycle was also held in "both", so the stage name alone proves nothing. The runner
    // must differ from the old one too.
    ASSERT_TRUE(waitUntil([&] {
        return state(page)._activeRunner && state(page)._activeRunner != oldRunner &&
               script->waitingIn == "both";
    }));
    // The old cycle has ended by now; it must not start a countdown beside
    // the new one.
    spinFor(30ms);
    EXPECT_EQ(state(page)._repeatTimer, nullptr);
    EXPECT_TRUE(state(page)._busy);
    script->release("both");
    ASSERT_TRUE(waitUntil([&] { return state(page)._repeatTimer != nullptr; }));
    // The countdown belongs to the new cycle and starts at its full length once that cycle is
    // released.
    EXPECT_EQ(state(page)._repeatRemaining, 50);
}

TEST_F(PageAutoTest, ACycleThatFailsOutsideItsFirmsIsLoggedAndRetried) {
    readyPage({.checkIntervalSeconds = 1});
    script->throws = {{"clearLogs", "log folder unreadable"}};
    page->_startAuto();
    // The first `clearLogs` call throws, so a second one proves that the failure did not end
    // automatic mode.
    ASSERT_TRUE(waitUntil([&] { return cyclesRun() >= 2; }));
    page->_stopAuto();
    EXPECT_TRUE(logSinceMark().contains("Greška sinhronizacije: log folder unreadable"));
    EXPECT_FALSE(state(page)._busy);
}

// One row of the table: the mode at the time of saving, the seconds entered in the dialog and
// whether a countdown must follow. `name` becomes part of the test name, so it has to be unique
// and made of letters, digits or underscores.
struct SettingsSaveCase {
    const char* name;
    bool automatic;
    int autoStartSeconds;
    bool countdownExpected;
};

class SettingsSave : public PageAutoTest, public ::testing::WithParamInterface<SettingsSaveCase> {};

TEST_P(SettingsSave, StartsANewAutoStartCountdownOnlyInManualMode) {
    readyPage({.checkIntervalSeconds = 0});
    if (GetParam().automatic) {
        page->_startAuto();
        // Interval 0 leaves automatic mode on with the page idle after one cycle, so the settings
        // are saved with no cycle running.
        ASSERT_TRUE(waitUntil([&] { return !state(page)._busy; }));
    }
    auto edited = state(page)._settings;
    edited.autoStartSeconds = GetParam().autoStartSeconds;
    // The scripted dialog hands back the edited copy, as if the user had changed the seconds and
    // pressed save.
    dialogs->settingsResults = {edited};
    markLog();
    runTask(page->_openSettings());
    EXPECT_EQ(state(page)._autoStartPending, GetParam().countdownExpected);
    EXPECT_EQ(logSinceMark().first(), "Podešavanja snimljena.");
    // The text names 7 seconds, the one value above zero in the table. The zero row expects no
    // such line.
    EXPECT_EQ(
        logSinceMark().count("AutoStart zakazan za 7 sekundi. Klik na dugme AutoStart prekida čekanje."),
        GetParam().countdownExpected ? 1 : 0);
    // The new value is stored in both modes, even where no countdown starts.
    EXPECT_EQ(platform.store->getInt(qor::prefkeys::autoStartSeconds), GetParam().autoStartSeconds);
}

INSTANTIATE_TEST_SUITE_P(Page, SettingsSave,
                         ::testing::Values(SettingsSaveCase{"Manual", false, 7, true},
                                           SettingsSaveCase{"Automatic", true, 7, false},
                                           SettingsSaveCase{"ManualWithoutAutoStart", false, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
