// The firm list: merging the server's list, pairing with local firms, the
// switches of the table, firms added by hand, and the settings dialog.
#include "core/sync_storage.h"
#include "page/page_test_access.h"
#include "page/server_fixture.h"

using namespace qortest;
using qor::SyncFirm;

namespace {

// Adds lookups by server id to the fixture with a server. Both helpers read the page's list at the
// moment of the call and in its own order, so comparing firmIds() with a list checks the sorting
// as well as the content.
class PageFirmsTest : public ServerPageFixture {
protected:
    QStringList firmIds() const {
        QStringList ids;
        for (const auto& firm : state(page)._firms) {
            ids << firm->firmId;
        }
        return ids;
    }
    // Returns the pointer the page itself holds, so a write such as firm("9")->active = true
    // changes the page's state without saving it. An id that is not listed gives nullptr; with
    // equal ids the first one is returned.
    qor::SyncFirmPtr firm(const QString& id) const {
        for (const auto& f : state(page)._firms) {
            if (f->firmId == id) {
                return f;
            }
        }
        return nullptr;
    }
};

// Builds a firm in the shape the merge receives from the server. The active flag is not set here,
// because in these cases it comes from the stored firm.
SyncFirm serverFirm(const QString& id, const QString& local, const QString& apl, bool eotpKey, bool eracKey) {
    SyncFirm firm{
        .localFirm = local,
        .firmId = id,
        .name = "Server " + id,
        .apl = apl,
        .hasEotpApi = eotpKey,
        .hasEracApi = eracKey,
        .status = "Sa WEB-a",
    };
    // The switches are worked out from the firm itself, so its letters and key flags must be
    // filled in before these calls.
    firm.syncEotp = firm.canSyncEotp();
    firm.syncErac = firm.canSyncErac();
    // Fisk depends only on the letter, in either case, and needs no key: "f" with both keys
    // missing still switches it on.
    firm.syncFiscal = apl.toLower().contains('f');
    return firm;
}

// One merge: the firm the page already has, or nullopt when the server lists it for the first
// time, the server's version of it, and then the active flag, switches and status expected
// afterwards. Pairing, name and last sync need no column, since the test takes them from the two
// firms.
struct MergeCase {
    const char* name;
    std::optional<SyncFirm> before;
    SyncFirm fromServer;
    bool active;
    bool eotp, erac, fiscal;
    QString status;
};

// Uses id "5", the same as the server firms in the rows, because the id is what joins the two. The
// name is left unset, so a merged name can only have come from the server, and the fixed lastSync
// shows whether the stored time survives.
SyncFirm stored(const QString& local, bool active, bool e, bool r, bool f, const QString& status) {
    SyncFirm firm{.active = active,
                  .localFirm = local,
                  .firmId = "5",
                  .syncEotp = e,
                  .syncErac = r,
                  .syncFiscal = f,
                  .status = status,
                  .lastSync = "02.02.2026 10:00"};
    return firm;
}

// Pure list rules: a page without a server.
class MergeWebFirms : public PageFixture, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeWebFirms, CarriesTheSwitchesOverAndGivesTheStatus) {
    const MergeCase& row = GetParam();
    makePage();
    if (row.before) {
        // The row is const and belongs to the test parameters, so the page gets a copy that it may
        // change.
        state(page)._firms = {std::make_shared<SyncFirm>(*row.before)};
    }
    // Called directly with a ready list, so neither a sign-in nor a request is needed.
    routines(page)._mergeWebFirms({row.fromServer});
    ASSERT_EQ(state(page)._firms.size(), 1);
    const SyncFirm& merged = *state(page)._firms[0];
    EXPECT_EQ(merged.active, row.active);
    EXPECT_EQ(merged.syncEotp, row.eotp);
    EXPECT_EQ(merged.syncErac, row.erac);
    EXPECT_EQ(merged.syncFiscal, row.fiscal);
    EXPECT_EQ(merged.status, row.status);
    // Pairing, name and letters always come from the server.
    EXPECT_EQ(merged.localFirm, row.fromServer.localFirm);
    EXPECT_EQ(merged.name, row.fromServer.name);
    // The last sync time is carried over from the stored firm; a firm seen for the first time has
    // none.
    EXPECT_EQ(merged.lastSync, row.before ? row.before->lastSync : QString());
}

// The four flags after each server firm are active, eOtp, eRač and Fisk. In
// DroppedEotpKeyTakesTheLastSwitchAndTheActiveFlag the stored firm is active with eOtp alone; the
// server no longer reports that key, so eOtp goes off, and with no switch left active goes off
// too. eRač has its key but stays off, because the stored switch was off. Without a local firm the
// switches survive and only active is lost. A sync error stays as the status, while an outdated
// key or pairing status turns into "Uparena".
INSTANTIATE_TEST_SUITE_P(
    Page, MergeWebFirms,
    ::testing::Values(
        MergeCase{"ActiveEotpFirmStaysSo", stored("001", true, true, false, false, "Uparena"),
                  serverFirm("5", "001", "or", true, true), true, true, false, false, "Uparena"},
        MergeCase{"DroppedEotpKeyTakesTheLastSwitchAndTheActiveFlag",
                  stored("001", true, true, false, false, "Uparena"),
                  serverFirm("5", "001", "or", false, true), false, false, false, false,
                  "Nema API ključa za eOtp"},
        MergeCase{"EotpWithoutEracLetter", stored("001", false, true, false, false, ""),
                  serverFirm("5", "001", "o", true, true), false, true, false, false,
                  "Nema API ključa za eRač"},
        MergeCase{"NeitherUsable", std::nullopt, serverFirm("5", "001", "f", false, false), false, false,
                  false, true, "Nema API ključa za eOtp/eRač"},
        MergeCase{"BothKeysWithoutLocalFirm", stored("001", true, true, true, false, "Uparena"),
                  serverFirm("5", "", "or", true, true), false, true, true, false,
                  "Nije uparena sa lokalnom firmom"},
        MergeCase{"SyncStatusIsKept", stored("001", true, true, true, false, "Greška PC sinhronizacije: x"),
                  serverFirm("5", "001", "or", true, true), true, true, true, false,
                  "Greška PC sinhronizacije: x"},
        MergeCase{"KeyStatusBecomesPaired",
                  stored("001", false, false, false, false, "Nema API ključa za eOtp"),
                  serverFirm("5", "001", "or", true, true), false, false, false, false, "Uparena"},
        MergeCase{"UnpairedStatusBecomesPaired",
                  stored("001", false, true, false, false, "Nije uparena sa lokalnom firmom"),
                  serverFirm("5", "001", "or", true, true), false, true, false, false, "Uparena"},
        MergeCase{"NewFirmKeepsItsServerStatus", std::nullopt, serverFirm("5", "001", "OR", true, true),
                  false, true, true, false, "Sa WEB-a"},
        MergeCase{"FiscalNeedsItsLetter", stored("001", true, false, false, true, "Uparena"),
                  serverFirm("5", "001", "or", true, true), false, false, false, false, "Uparena"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageFirmsTest, MergeSortsByIdAsTextAndDropsWhatTheServerNoLongerLists) {
    makePage();
    // This firm has no server id, so nothing in the server's list can match it and the merge drops
    // it.
    SyncFirm byHand{.localFirm = "004", .name = "Rucno"};
    SyncFirm twin1 = stored("001", true, true, false, false, "prvi");
    SyncFirm twin2 = stored("001", true, true, false, false, "drugi");
    // The spaces check that ids are trimmed before matching: this firm must count as another "5".
    twin2.firmId = " 5 ";
    state(page)._firms = {std::make_shared<SyncFirm>(byHand), std::make_shared<SyncFirm>(twin1),
                          std::make_shared<SyncFirm>(twin2)};
    routines(page)._mergeWebFirms(
        {serverFirm("9", "", "f", false, false), serverFirm("100", "", "f", false, false),
         serverFirm("5", "001", "or", true, true), serverFirm("10", "", "f", false, false)});
    // Text order puts "100" before "5", because the characters are compared from the left; numeric
    // order would give 5, 9, 10, 100.
    EXPECT_EQ(firmIds(), (QStringList{"10", "100", "5", "9"}));
    // Of two stored firms with the same id the later one counts.
    EXPECT_EQ(firm("5")->status, "drugi");
}

// Covers the refresh that loading the page performs when signed in, then an explicit second one.
// The first shows the statuses new firms get, the second that changes made on the page survive a
// merge.
TEST_F(PageFirmsTest, RefreshReadsTheServerListAndSavesIt) {
    storeSignedIn();
    loadPage();
    ASSERT_EQ(firmIds(), (QStringList{"10", "100", "9"}));
    EXPECT_EQ(state(page)._webUserName, "Test Knjige");
    EXPECT_EQ(state(page)._webUserPib, kPib);
    EXPECT_EQ(firm("9")->status, "Sa WEB-a");
    EXPECT_EQ(firm("10")->status, "Nema API ključa za eOtp/eRač");
    EXPECT_EQ(firm("100")->status, "Nema API ključa za eRač");
    EXPECT_EQ(storedFirms().size(), 3);

    // A later refresh keeps the user's switches and a status of the cycle.
    firm("9")->active = true;
    firm("9")->status = "Greška BOTH sinhronizacije: x";
    // Marks the log after loading, so the comparison below sees just the messages of the second
    // refresh.
    markLog();
    runTask(page->_refreshFirmsFromWeb());
    EXPECT_EQ(logSinceMark(), QStringList{"Firme sa WEB-a osvežene: 3."});
    EXPECT_TRUE(firm("9")->active);
    EXPECT_EQ(firm("9")->status, "Greška BOTH sinhronizacije: x");
}

// Runs two failures in a row, an invalid token and a blank one. Each has its own message, and
// after the first both the list in memory and the saved one must be unchanged.
TEST_F(PageFirmsTest, RefreshFailuresLeaveTheListAsItWas) {
    storeSignedIn();
    loadPage();
    // Taken before the failure as whole firms, so a change to any compared field would show, not
    // just a different count.
    const QList<SyncFirm> before = storedFirms();
    state(page)._loginData.token = "not-a-valid-token";
    markLog();
    runTask(page->_refreshFirmsFromWeb());
    EXPECT_EQ(logSinceMark(),
              QStringList{"Greška kod osvežavanja firmi: Token nije važeći. Obnovite prijavu."});
    EXPECT_EQ(state(page)._firms.size(), 3);
    EXPECT_EQ(storedFirms(), before);

    // A single space counts as no token at all, which leads to a different message than a
    // malformed one.
    state(page)._loginData.token = " ";
    runTask(page->_refreshFirmsFromWeb());
    // The mark was set before the first failure, so the log since then holds both messages and
    // only the last belongs to this step.
    EXPECT_EQ(logSinceMark().last(), "Nema tokena. Uradi prvu prijavu email kodom.");
}

TEST_F(PageFirmsTest, PairingWithANumberInUseIsRefusedWithoutARequest) {
    storeSignedIn();
    loadPage();
    // The fault serves as a counter: faultsApplied() staying at 0 shows that no request reached a
    // path under /sync/firms/.
    server->addFault({{"path", "/sync/firms/*"}, {"delay_ms", 1}, {"times", 0}});
    markLog();
    // Firm 9 already holds 001. The spaces check that the number is trimmed before it is compared
    // and before it is put into the message.
    runTask(page->_setFirmLocalId(firm("10"), " 001 "));
    const QString text = "Lokalna firma 001 je već uparena sa server firmom 9.";
    EXPECT_EQ(logSinceMark(), QStringList{text});
    EXPECT_EQ(messageBar->messages, QStringList{text});
    EXPECT_EQ(server->faultsApplied(), QList<int>{0});
    EXPECT_EQ(firm("10")->localFirm, "");
    // A refusal must not leave the page marked as busy.
    EXPECT_FALSE(state(page)._busy);
}

TEST_F(PageFirmsTest, PairingActivatesAFirmWithASwitchAndUnpairingDeactivatesIt) {
    storeSignedIn();
    loadPage();
    // Busy is already off again when runTask() returns, so it has to be caught on the way: each
    // stateChanged signal adds the current value, and one true is enough.
    bool busyDuringRequest = false;
    QObject::connect(page.get(), &qor::SyncHomePage::stateChanged,
                     [&] { busyDuringRequest |= state(page)._busy; });
    markLog();

    // Firm 10 has only Fisk switched on.
    ASSERT_TRUE(firm("10")->syncFiscal);
    runTask(page->_setFirmLocalId(firm("10"), "002"));
    EXPECT_TRUE(busyDuringRequest);
    EXPECT_FALSE(state(page)._busy);
    EXPECT_EQ(firm("10")->localFirm, "002");
    EXPECT_TRUE(firm("10")->active);
    // Pairing replaces the earlier status, which for this firm spoke of missing API keys.
    EXPECT_EQ(firm("10")->status, "Uparena");

    // Firm 100 with no switch stays inactive.
    firm("100")->syncEotp = false;
    runTask(page->_setFirmLocalId(firm("100"), "003"));
    EXPECT_FALSE(firm("100")->active);
    EXPECT_EQ(firm("100")->status, "Uparena");

    // nullopt asks for unpairing. The local number becomes empty and the firm inactive, since an
    // active firm needs a pairing.
    runTask(page->_setFirmLocalId(firm("10"), std::nullopt));
    EXPECT_EQ(firm("10")->localFirm, "");
    EXPECT_FALSE(firm("10")->active);
    EXPECT_EQ(firm("10")->status, "Nije uparena sa lokalnom firmom");

    EXPECT_EQ(logSinceMark(), (QStringList{"Server firma 10 uparena je sa lokalnom firmom 002.",
                                           "Server firma 100 uparena je sa lokalnom firmom 003.",
                                           "Rasparena server firma 10."}));
    const auto saved = storedFirms();
    // Index 1 is firm 100, because the list is ordered 10, 100, 9.
    EXPECT_EQ(saved[1].localFirm, "003");
    // The server holds the pairing too.
    runTask(page->_refreshFirmsFromWeb());
    EXPECT_EQ(firm("100")->localFirm, "003");
    EXPECT_EQ(firm("10")->localFirm, "");
}

// The number must not stay on the firm when the server says no. The log names the firm in its
// message, while the message bar shows a shorter text.
TEST_F(PageFirmsTest, APairingTheServerRefusesIsLoggedAndShown) {
    storeSignedIn();
    loadPage();
    // Added to the page's list only; the server does not grant this user access to firm 777, so
    // the request itself is what fails.
    state(page)._firms << std::make_shared<SyncFirm>(SyncFirm{.firmId = "777", .name = "Tudja"});
    markLog();
    runTask(page->_setFirmLocalId(state(page)._firms.last(), "009"));
    EXPECT_EQ(logSinceMark(), QStringList{"Uparivanje firme 777 nije uspelo: Nemate pristup firmi 777."});
    EXPECT_EQ(messageBar->messages, QStringList{"Uparivanje nije uspelo: Nemate pristup firmi 777."});
    EXPECT_EQ(state(page)._firms.last()->localFirm, "");
    EXPECT_FALSE(state(page)._busy);
}

// One click on a switch: the starting firm, the page method to call, whether the firm ends up
// active, whether the list was written to the store, and the complete log expected. A refused
// click is told from an accepted one by saved being false and a message in the log.
struct SwitchCase {
    const char* name;
    SyncFirm firm;
    std::function<QCoro::Task<>(qor::SyncHomePage&, qor::SyncFirmPtr)> action;
    bool active;
    bool saved;
    QStringList log;
};

// Flags come in the order active, eOtp, eRač, Fisk. The default letters include all three, so a
// row passes its own letters only when the letters are what it tests.
SyncFirm switches(const QString& local, bool active, bool e, bool r, bool f, const QString& apl = "orf") {
    return SyncFirm{.active = active,
                    .localFirm = local,
                    .firmId = "5",
                    .apl = apl,
                    .syncEotp = e,
                    .syncErac = r,
                    .syncFiscal = f};
}

class FirmSwitches : public PageFixture, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(FirmSwitches, NeverLeaveAFirmActiveWithoutASwitch) {
    makePage();
    // The list and the action share this one object, as the action is meant to work on a firm of
    // the page; the checks below therefore see its changes directly.
    auto target = std::make_shared<SyncFirm>(GetParam().firm);
    state(page)._firms = {target};
    runTask(GetParam().action(*page, target));
    EXPECT_EQ(target->active, GetParam().active);
    // Tests for the key being there at all: nothing stores firms before the action, so a value
    // means the action saved.
    EXPECT_EQ(platform.store->getString(qor::prefkeys::syncFirms).has_value(), GetParam().saved);
    if (GetParam().saved) {
        // Compares the whole firm, so the saved copy must match the one in memory and not merely
        // exist.
        EXPECT_EQ(storedFirms().value(0), *target);
    }
    // Uses the full log without a mark, so creating the page must not log anything either.
    EXPECT_EQ(logMessages(), GetParam().log);
}

// A blank local number such as " " counts as unpaired. In _setFirmApp the first flag picks the
// switch, true for eOtp and false for eRač, and the second is its new value: (true, false) turns
// off the only switch of an active firm, so the firm becomes inactive and is saved. Turning a
// switch on does not activate a firm. Asking for Fisk with the letters "or" leaves it off, which
// costs the firm its active flag, while a capital "F" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Page, FirmSwitches,
    ::testing::Values(
        SwitchCase{"ActiveNeedsALocalFirm",
                   switches(" ", false, true, false, false),
                   [](auto& p, auto f) { return p._setFirmActive(f, true); },
                   false,
                   false,
                   {"Server firma 5 ne može biti aktivna dok nije uparena sa lokalnom firmom."}},
        SwitchCase{"ActiveNeedsASwitch",
                   switches("001", false, false, false, false),
                   [](auto& p, auto f) { return p._setFirmActive(f, true); },
                   false,
                   false,
                   {"Firma 001 ne može biti aktivna bez čekiranog eOtp, eRač ili Fisk."}},
        SwitchCase{"ActiveWithASwitch",
                   switches("001", false, false, true, false),
                   [](auto& p, auto f) { return p._setFirmActive(f, true); },
                   true,
                   true,
                   {}},
        SwitchCase{"InactiveAlways",
                   switches("", true, false, false, false),
                   [](auto& p, auto f) { return p._setFirmActive(f, false); },
                   false,
                   true,
                   {}},
        SwitchCase{"LastAppSwitchOffDeactivates",
                   switches("001", true, true, false, false),
                   [](auto& p, auto f) { return p._setFirmApp(f, true, false); },
                   false,
                   true,
                   {}},
        SwitchCase{"AppSwitchOnNeverActivates",
                   switches("001", false, false, false, false),
                   [](auto& p, auto f) { return p._setFirmApp(f, false, true); },
                   false,
                   true,
                   {}},
        SwitchCase{"OtherSwitchKeepsItActive",
                   switches("001", true, true, true, false),
                   [](auto& p, auto f) { return p._setFirmApp(f, false, false); },
                   true,
                   true,
                   {}},
        SwitchCase{"FiscalNeedsItsLetter",
                   switches("001", true, false, false, true, "or"),
                   [](auto& p, auto f) { return p._setFirmFiscal(f, true); },
                   false,
                   true,
                   {}},
        SwitchCase{"FiscalOnKeepsItActive",
                   switches("001", true, false, false, false, "F"),
                   [](auto& p, auto f) { return p._setFirmFiscal(f, true); },
                   true,
                   true,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageFirmsTest, AFirmAddedByHandIsAppendedAndDroppedByTheNextRefresh) {
    storeSignedIn();
    loadPage();
    dialogs->fillFirm = [](SyncFirm firm) -> std::optional<SyncFirm> {
        // The dialog must start from an empty firm. EXPECT is used because ASSERT returns without
        // a value and would not compile in a lambda that returns one.
        EXPECT_EQ(firm, SyncFirm{});
        firm.localFirm = "007";
        firm.name = "Rucno";
        return firm;
    };
    runTask(page->_addFirm());
    EXPECT_EQ(state(page)._firms.size(), 4);
    EXPECT_EQ(storedFirms().last().name, "Rucno");

    // With no function set the fake dialog gives no result, as when the user cancels, and the list
    // must stay at four firms.
    dialogs->fillFirm = nullptr;
    runTask(page->_addFirm());
    EXPECT_EQ(state(page)._firms.size(), 4);

    // The firm added by hand has no server id, so the merge finds no counterpart for it and leaves
    // the server's three.
    runTask(page->_refreshFirmsFromWeb());
    EXPECT_EQ(firmIds(), (QStringList{"10", "100", "9"}));
}

TEST_F(PageFirmsTest, SettingsAreSavedWithTheYearOfTheMainScreen) {
    storeSignedIn({.startMinimizedToTray = true});
    loadPage();
    // The year field of the main screen wins over the year in the dialog's result and is trimmed
    // before it is kept and stored.
    state(page)._yearController = " 2024 ";
    auto edited = state(page)._settings;
    edited.draftFolderCheckSeconds = 30;
    edited.startMinimizedToTray = false;
    edited.autoStartWithWindows = true;
    dialogs->settingsResults = {edited};
    markLog();
    runTask(page->_openSettings());
    // Auto-start goes from off to on, so the system is asked exactly once.
    EXPECT_EQ(startWithSystem->calls, QList<bool>{true});
    EXPECT_EQ(state(page)._settings.year, "2024");
    EXPECT_EQ(platform.store->getString(qor::prefkeys::year), QStringLiteral("2024"));
    EXPECT_EQ(platform.store->getBool(qor::prefkeys::autoStartWithWindows), true);
    // Turning off the start in the tray must bring the window back to the taskbar.
    EXPECT_TRUE(window->calls.contains("skipTaskbar:0"));
    EXPECT_EQ(logSinceMark(),
              (QStringList{"Podešavanja snimljena.",
                           "Nadzor pripremljenih XML foldera uključen. Interval: 30 sekundi."}));
    // The running timer takes the new interval as soon as the settings are saved, without a
    // restart of the page.
    EXPECT_EQ(state(page)._draftWatchTimer->interval(), 30 * second.count());

    // Saving again unchanged does not touch the registration.
    dialogs->settingsResults = {state(page)._settings};
    runTask(page->_openSettings());
    EXPECT_EQ(startWithSystem->calls.size(), 1);
}

// The registration with the system may fail, and then nothing may be stored, so that the saved
// settings do not claim an auto-start that was not set.
TEST_F(PageFirmsTest, AStartWithSystemChangeThatFailsSavesNothing) {
    storeSignedIn();
    loadPage();
    auto edited = state(page)._settings;
    edited.autoStartWithWindows = true;
    // A second, unrelated change shows what happens to the rest of the edit when the registration
    // fails.
    edited.checkIntervalSeconds = 60;
    dialogs->settingsResults = {edited};
    startWithSystem->failure = "Auto-start je dostupan samo kada je pokrenuta Windows .EXE aplikacija.";
    markLog();
    runTask(page->_openSettings());
    EXPECT_EQ(
        messageBar->messages,
        QStringList{
            "Auto-start nije promenjen: Exception: Auto-start je dostupan samo kada je pokrenuta Windows "
            ".EXE aplikacija."});
    // Only this flag goes back to its old value, because the system did not accept it.
    EXPECT_FALSE(state(page)._settings.autoStartWithWindows);
    // The other values stay in effect in memory, unsaved.
    EXPECT_EQ(state(page)._settings.checkIntervalSeconds, 60);
    // The store still has 300 while memory has 60, which shows that the save was not reached.
    EXPECT_EQ(platform.store->getInt(qor::prefkeys::checkIntervalSeconds), 300);
    // No "Podešavanja snimljena." may appear; the failure is reported in the message bar alone.
    EXPECT_TRUE(logSinceMark().isEmpty());
}

} // namespace
