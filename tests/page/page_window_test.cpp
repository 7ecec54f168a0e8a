// The window and the tray icon: start-up, hiding to the tray, showing
// again, and the way out of the program.
#include "core/async.h"
#include "page/desktop_shell.h"
#include "page/page_fixture.h"
#include "page/page_test_access.h"

using namespace qortest;

namespace {

// Most tests here start a page over a fake window, tray and dialogs, then compare the exact list
// of calls these recorded. Indexes such as `mid(2)` count from the end of start-up, since
// `startPage()` empties the lists.
class PageWindowTest : public PageFixture {
protected:
    // Settings are stored before the page is made, and the signal is connected before
    // `initState()` so that the end of loading cannot be missed. The wait uses EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    qor::SyncHomePage& startPage(qor::SyncSettings settings = {}) {
        storeSettings(std::move(settings));
        makePage();
        bool loaded = false;
        QObject::connect(page.get(), &qor::SyncHomePage::loadFinished, [&] { loaded = true; });
        page->initState();
        EXPECT_TRUE(waitUntil([&] { return loaded; }));
        window->calls.clear();
        tray->calls.clear();
        journal->clear();
        return *page;
    }
};

TEST_F(PageWindowTest, DesktopStartShowsTheWindowOrKeepsItInTheTray) {
    for (const bool toTray : {false, true}) {
        storeSettings({.startMinimizedToTray = toTray});
        // `prepareDesktop()` runs before there is a page, so each round gets its own window and
        // tray with empty call lists.
        FakeWindow w;
        FakeTray t;
        const qor::SyncSettings settings =
            runTask(qor::prepareDesktop(w, &t, QStringLiteral("/data/assets/tray_icon.ico")));
        EXPECT_EQ(settings.startMinimizedToTray, toTray);
        EXPECT_EQ(t.calls, (QStringList{"icon:/data/assets/tray_icon.ico", "toolTip:QOR Sync Manager",
                                        "menu:open_window,-,exit_app"}));
        ASSERT_TRUE(w.readyCallback);
        // Up to here the window is neither shown nor hidden. That choice is made only in the ready
        // callback, whose calls therefore start at index 2.
        EXPECT_EQ(w.calls, (QStringList{"initialize", "readyToShow"}));
        EXPECT_EQ(w.options->size, QSize(1280, 720));
        w.readyCallback();
        const QStringList shown =
            toTray ? QStringList{"skipTaskbar:1", "hide"} : QStringList{"show", "focus"};
        EXPECT_EQ(w.calls.mid(2), shown);
    }
}

TEST_F(PageWindowTest, TrayThatFailsDoesNotStopTheStart) {
    storeSettings({});
    FakeWindow w;
    FakeTray t;
    t.failOn = {"icon"};
    runTask(qor::prepareDesktop(w, &t, QStringLiteral("/missing/tray_icon.ico")));
    // The failing icon call ends the tray's set-up, so neither tooltip nor menu follows. The
    // window's callback must be registered all the same, or the window would never be shown.
    EXPECT_EQ(t.calls, QStringList{"icon:/missing/tray_icon.ico"});
    EXPECT_TRUE(w.readyCallback);
}

TEST_F(PageWindowTest, TrayMenusGetFreshIdentifiersAndLabels) {
    const auto first = qor::buildTrayMenu();
    const auto second = qor::buildTrayMenu();
    ASSERT_EQ(first.size(), 3);
    EXPECT_EQ(first[0].label, "Otvori QOR Sync Manager");
    EXPECT_TRUE(first[1].separator);
    EXPECT_FALSE(first[1].enabled);
    EXPECT_EQ(first[2].label, "Izlaz");
    // A set drops duplicates, so two menus of three entries give six only if no identifier
    // repeats, the separators' included. Clicks are looked up by identifier, and one from an older
    // menu must not match an entry of a newer one.
    QSet<int> ids;
    for (const auto& menu : {first, second}) {
        for (const auto& entry : menu) {
            ids.insert(entry.id);
        }
    }
    EXPECT_EQ(ids.size(), 6);
}

TEST_F(PageWindowTest, CloseButtonHidesToTrayWhenSetAndNeverAsks) {
    startPage({.startMinimizedToTray = true});
    window->pressClose();
    // Leaves time for a question to appear, since the absence of one is checked below.
    spinFor(10ms);
    EXPECT_EQ(window->calls, (QStringList{"skipTaskbar:1", "hide"}));
    EXPECT_TRUE(dialogs->questions.isEmpty());

    tray->press(qor::TrayIconEvent::LeftPressed);
    EXPECT_EQ(window->calls.mid(2), (QStringList{"skipTaskbar:0", "show", "focus"}));
    for (const auto event : {qor::TrayIconEvent::LeftReleased, qor::TrayIconEvent::RightPressed,
                             qor::TrayIconEvent::RightReleased}) {
        tray->press(event);
    }
    // Two calls from hiding and three from showing; the other three mouse events add none.
    EXPECT_EQ(window->calls.size(), 5);
}

TEST_F(PageWindowTest, CloseBehaviourFollowsTheCurrentSettings) {
    startPage({.startMinimizedToTray = true});
    // Changed after the window was set up, so the close handler passes only if it reads the
    // setting at the moment of the click.
    state(page)._settings.startMinimizedToTray = false;
    window->pressClose();
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    ASSERT_EQ(dialogs->questions.size(), 1);
    EXPECT_EQ(dialogs->questions[0], qor::exitQuestion(false));
    EXPECT_TRUE(exitCodes.isEmpty());
}

TEST_F(PageWindowTest, TrayMenuClicksAreLookedUpInTheCurrentMenu) {
    startPage();
    const int open = tray->idOf("open_window");
    const int exit = tray->idOf("exit_app");
    ASSERT_GT(open, 0);
    tray->clickMenu(open);
    EXPECT_EQ(window->calls, (QStringList{"skipTaskbar:0", "show", "focus"}));

    // An identifier that is in no menu and one that belongs to the separator must both be ignored,
    // neither moving the window nor asking anything.
    tray->clickMenu(9999);
    tray->clickMenu(tray->currentMenu()[1].id); // the separator
    EXPECT_EQ(window->calls.size(), 3);
    EXPECT_TRUE(dialogs->questions.isEmpty());

    // The answer has to be ready before the click, because the click starts the exit routine
    // without waiting for it.
    dialogs->yesNoAnswers = {true};
    tray->clickMenu(exit);
    ASSERT_TRUE(waitUntil([&] { return !exitCodes.isEmpty(); }));
    // Leaving from the tray does not show the window first.
    EXPECT_FALSE(window->calls.contains("show") && window->calls.lastIndexOf("show") > 2);
    EXPECT_EQ(exitCodes, QList<int>{0});
}

TEST_F(PageWindowTest, NoKeepsTimersAndTheProgramRunning) {
    // Fifty seconds keeps the auto-start timer pending for the whole test, so finding it inactive
    // later would mean that the question stopped it.
    startPage({.autoStartSeconds = 50});
    signInFresh();
    page->_scheduleAutoStart();
    routines(page)._startDraftFolderWatch(false);
    ASSERT_TRUE(state(page)._autoStartTimer && state(page)._draftWatchTimer);
    dialogs->yesNoAnswers = {false};
    // Timers may be stopped only after a yes. Asking and getting a no must leave them active and
    // the window untouched.
    runTask(page->_requestExit());
    EXPECT_TRUE(exitCodes.isEmpty());
    EXPECT_TRUE(state(page)._autoStartTimer && state(page)._autoStartTimer->isActive());
    EXPECT_TRUE(state(page)._draftWatchTimer && state(page)._draftWatchTimer->isActive());
    EXPECT_TRUE(window->calls.isEmpty());
}

TEST_F(PageWindowTest, ExitDuringASyncAsksAboutTheSyncEvenIfItEndsBeforeTheAnswer) {
    startPage({.checkIntervalSeconds = 0});
    signInFresh();
    storeFirms({firmRow("1", "001")});
    // Put straight into the state because the page finished loading before the firm was stored.
    state(page)._firms = {std::make_shared<qor::SyncFirm>(firmRow("1", "001"))};
    script->holds = {"both"};
    page->_startAuto();
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "both"; }));
    ASSERT_TRUE(state(page)._busy);

    // Keeps the question open while the sync finishes behind it. The page then has `_busy` down,
    // but the question must remain the one asked while it was up.
    dialogs->holdQuestions = true;
    qor::startDetached(page->_requestExit());
    ASSERT_TRUE(waitUntil([&] { return dialogs->questionOpen(); }));
    script->release("both");
    ASSERT_TRUE(waitUntil([&] { return !state(page)._busy; }));

    ASSERT_EQ(dialogs->questions.size(), 1);
    const qor::YesNoQuestion asked = dialogs->questions[0];
    EXPECT_EQ(asked.title, "Sinhronizacija je u toku");
    EXPECT_EQ(asked.text,
              "Prekid će zaustaviti trenutnu komandu sinhronizacije i zatvoriti QOR Sync Manager.\n\n"
              "Da li želite da prekinete sinhronizaciju i izađete?");
    EXPECT_EQ(asked.noLabel, "Ne");
    EXPECT_EQ(asked.yesLabel, "Da, prekini i izađi");
    EXPECT_FALSE(asked.dismissOnOutsideClick);
    dialogs->answer(false);
    ASSERT_TRUE(waitUntil([&] { return page->routinesInFlight() == 0; }));
    EXPECT_TRUE(exitCodes.isEmpty());

    // The idle wording for contrast: had the question been chosen by the state at answer time,
    // this text would have been the one seen.
    const qor::YesNoQuestion idle = qor::exitQuestion(false);
    EXPECT_EQ(idle.title, "Izlazak iz programa");
    EXPECT_EQ(idle.text, "Da li želite da izađete iz programa?");
    EXPECT_EQ(idle.yesLabel, "Da, izađi");
}

TEST_F(PageWindowTest, LeavingDuringASyncCancelsTheRunnerBeforeTheWindowGoes) {
    startPage({.autoStartSeconds = 30, .checkIntervalSeconds = 0});
    signInFresh();
    state(page)._firms = {std::make_shared<qor::SyncFirm>(firmRow("1", "001"))};
    routines(page)._startDraftFolderWatch(false);
    // The cycle stays inside the export, so there is an active runner to cancel when the exit is
    // confirmed.
    script->holds = {"export"};
    script->pcTables = {"ARTIKLI"};
    page->_startAuto();
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "export"; }));
    // Fetched before the exit, so that its cancelled state can be read once the page has shut
    // down.
    auto runner = state(page)._activeRunner;
    ASSERT_TRUE(runner);
    *journal << "before exit";

    dialogs->yesNoAnswers = {true};
    runTask(page->_requestExit());
    EXPECT_TRUE(runner->cancelled());
    EXPECT_EQ(state(page)._draftWatchTimer, nullptr);
    EXPECT_EQ(state(page)._repeatTimer, nullptr);
    EXPECT_EQ(state(page)._autoStartTimer, nullptr);
    // Window, tray and exit write to one shared journal, which makes their order relative to each
    // other visible. Close prevention is lifted first, then the tray goes, then the window, and
    // the exit code comes last.
    EXPECT_EQ(journal->mid(journal->indexOf("before exit") + 1),
              (QStringList{"window preventClose:0", "tray destroy", "window destroy", "exit 0"}));
}

TEST_F(PageWindowTest, DesktopFailuresOnTheWayOutStillEndWithCodeZero) {
    startPage();
    // `preventClose` is the first step of leaving, so its failure skips destroying the tray and
    // the window. The program must still end, and with code 0.
    window->failOn = {"preventClose"};
    runTask(page->_exitApplication());
    EXPECT_EQ(window->calls, QStringList{"preventClose:0"});
    EXPECT_TRUE(tray->calls.isEmpty());
    EXPECT_EQ(exitCodes, QList<int>{0});
}

TEST_F(PageWindowTest, WindowSetUpFailureIsSwallowed) {
    makePage();
    window->failOn = {"preventClose"};
    // Called directly on a page that was never initialised, so these are the only set-up calls.
    // The failure comes before the tray's menu is set, which is why the tray records nothing.
    runTask(routines(page)._configureDesktopWindow());
    EXPECT_TRUE(tray->calls.isEmpty());
    window->failOn.clear();
    // A failed set-up leaves nothing behind that blocks another: the same routine now gets past
    // the window and sets the menu.
    runTask(routines(page)._configureDesktopWindow());
    EXPECT_EQ(tray->calls, QStringList{"menu:open_window,-,exit_app"});
}

} // namespace
