// The page's start-up, its activity log and its small shared routines.
#include "core/sync_storage.h"
#include "page/page_fixture.h"
#include "page/page_test_access.h"
#include "platform/native_path.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <cstdio>

using namespace qortest;
using qor::SyncFirm;

namespace {

// Starts the page on a prepared store, folder and clock, without the fixture server, and checks
// what start-up repairs, creates and logs, along with the small routines for the log, the year,
// the firm selection and the view. Tests that load the page store their data first, since the load
// reads it and may write corrected data back. Others only make the page and set its state
// directly. Signals are connected before the action that raises them, and checks that something
// does not happen let the event loop run for a moment first.
class PageStateTest : public PageFixture {};

TEST_F(PageStateTest, FirstStartWithNothingStoredLogsTheStartAndAsksForASignIn) {
    // Only the RUV path is stored, so that the sync folder lands in the
    // temporary folder and not at the root of the machine.
    platform.store->setString(qor::prefkeys::ruvPath, ruv.ruvPath());
    loadPage();

    const QString ruvPath = ruv.ruvPath();
    // The whole list is compared, so the order counts too: the sync folder is made before the
    // start is announced, and the two sign-in notices come last.
    EXPECT_EQ(logMessages(),
              (QStringList{
                  QStringLiteral("Kreiran folder za sinhronizaciju: ") + ruvPath + "QOR_SYNC\\",
                  QStringLiteral("Aplikacija pokrenuta. RUV=") + ruvPath,
                  "Računar još nije potvrđen. Potrebna je prva prijava email kodom.",
                  "Sinhronizacija nije moguća: uređaj nije prijavljen. Prvo izvršite Prijavu.",
              }));
    EXPECT_TRUE(QDir(ruv.path("QOR_SYNC")).exists());
    EXPECT_EQ(state(page)._yearController, QStringLiteral("2026"));
    EXPECT_FALSE(state(page)._autoStartPending);
    EXPECT_TRUE(state(page)._firms.isEmpty());
    EXPECT_TRUE(state(page)._localFirmCatalog.isEmpty());
    // No countdown, no watch, no cycle on a device that is not signed in.
    EXPECT_EQ(state(page)._autoStartTimer, nullptr);
    EXPECT_EQ(state(page)._draftWatchTimer, nullptr);
    EXPECT_EQ(script->runnersMade, 0);

    // The second start finds the folder and says nothing about it.
    closePage();
    loadPage();
    EXPECT_EQ(logMessages().first(), QStringLiteral("Aplikacija pokrenuta. RUV=") + ruvPath);
}

TEST_F(PageStateTest, InitStateSubscribesAndTurnsCloseInterceptionOn) {
    storeSettings({});
    makePage();
    bool loaded = false;
    // Connected before initState(), which starts the load; a later connection could miss the
    // signal and let the wait run out.
    QObject::connect(page.get(), &qor::SyncHomePage::loadFinished, [&] { loaded = true; });
    page->initState();
    ASSERT_TRUE(waitUntil([&] { return loaded; }));
    EXPECT_TRUE(window->calls.contains("preventClose:1"));
    EXPECT_EQ(tray->calls.last(), "menu:open_window,-,exit_app");

    // Disposal unsubscribes: a close request reaches nobody.
    page->dispose();
    window->pressClose();
    // The close request may be handled through the event loop. 30 ms give a handler that is still
    // subscribed time to ask its question, without which the empty list would prove little.
    spinFor(30ms);
    EXPECT_TRUE(dialogs->questions.isEmpty());
}

struct CatalogCase {
    const char* name;
    QList<QPair<QString, QString>> firms; // local firm, name
    qor::LocalFirmCatalog expected;
};

class CatalogRebuild : public PageFixture, public ::testing::WithParamInterface<CatalogCase> {};

TEST_P(CatalogRebuild, IsBuiltFromTheStoredFirmsWhenEmpty) {
    QList<SyncFirm> firms;
    int id = 1;
    for (const auto& [local, name] : GetParam().firms) {
        // The ids count up from 1, so rows that share a local number are still different firms and
        // meet only in the catalog.
        SyncFirm firm = firmRow(QString::number(id++), local);
        firm.name = name;
        firms << firm;
    }
    storeSettings({});
    storeFirms(firms);
    loadPage();
    EXPECT_EQ(state(page)._localFirmCatalog, GetParam().expected);
    const auto stored = runTask(qor::SyncStorage(platform.store).loadLocalFirmCatalog());
    EXPECT_EQ(stored, GetParam().expected);
    // An empty result is not written at all: the key stays absent instead of holding an empty
    // catalog.
    EXPECT_EQ(platform.store->getString(qor::prefkeys::localFirmCatalog).has_value(),
              !GetParam().expected.isEmpty());
}

// A repeated number keeps its first place but takes the later name: 003, 001 "Prva", 002, 001
// "Opet prva" gives 003, 001 "Opet prva", 002. Trimming comes before the length check, so " 002 "
// counts as 002, while "1", "0001" and "00a" are left out.
INSTANTIATE_TEST_SUITE_P(
    Page, CatalogRebuild,
    ::testing::Values(
        CatalogCase{
            "LaterFirmWithTheSameNumberWins", {{"001", "Prva"}, {"001", "Druga"}}, {{"001", "Druga"}}},
        CatalogCase{"OnlyExactlyThreeDigitsAfterTrimming",
                    {{"1", "Jedan"}, {"0001", "Cetiri"}, {" 002 ", "Dva"}, {"00a", "Slovo"}, {"", "Prazan"}},
                    {{"002", "Dva"}}},
        CatalogCase{"NoUsableNumberStoresNothing", {{"1", "Jedan"}}, {}},
        CatalogCase{"KeepsTheOrderOfTheFirmList",
                    {{"003", "Treca"}, {"001", "Prva"}, {"002", "Druga"}, {"001", "Opet prva"}},
                    {{"003", "Treca"}, {"001", "Opet prva"}, {"002", "Druga"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageStateTest, AStoredCatalogIsKeptAsItIs) {
    storeSettings({});
    storeFirms({firmRow("1", "001")});
    // The stored catalog holds 005 and the firm list 001. A rebuild or a merge would bring in 001,
    // so finding 005 alone shows that neither took place.
    runTask(qor::SyncStorage(platform.store).saveLocalFirmCatalog({{"005", "Peta"}}));
    loadPage();
    EXPECT_EQ(state(page)._localFirmCatalog, (qor::LocalFirmCatalog{{"005", "Peta"}}));
}

TEST_F(PageStateTest, LoadDeactivatesFirmsWithoutSwitchesAndSavesThem) {
    // All three switches are off while the firm is still marked active, which is the contradiction
    // the load resolves. The second firm has its switches and shows that the others are left as
    // they are.
    SyncFirm idle = firmRow("1", "001", "orf", false, false, false);
    ASSERT_TRUE(idle.active);
    storeSettings({});
    storeFirms({idle, firmRow("2", "002")});
    loadPage();
    EXPECT_FALSE(state(page)._firms[0]->active);
    EXPECT_TRUE(state(page)._firms[1]->active);
    const auto stored = storedFirms();
    EXPECT_FALSE(stored[0].active);
    EXPECT_TRUE(stored[1].active);
}

TEST_F(PageStateTest, ADamagedFirmListDoesNotStopTheStartUp) {
    storeSettings({.autoStartSeconds = 3});
    platform.store->setString(qor::prefkeys::syncFirms, QStringLiteral("[{not json"));
    loadPage();
    const QStringList log = logMessages();
    ASSERT_FALSE(log.isEmpty());
    // The read error comes before the start line, and the load goes on with an empty list instead
    // of ending there.
    EXPECT_TRUE(log.first().startsWith("Greška pri čitanju liste firmi: ")) << log.first().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Aplikacija pokrenuta. RUV=") + ruv.ruvPath()));
    EXPECT_TRUE(state(page)._firms.isEmpty());
    // The damaged text stays in the store until the list is saved anew.
    EXPECT_EQ(platform.store->getString(qor::prefkeys::syncFirms), QStringLiteral("[{not json"));
}

TEST_F(PageStateTest, SyncFolderThatCannotBeMadeIsLoggedAndTheLoadGoesOn) {
    // A file where the folder should be.
    ruv.writeBytes("QOR_SYNC", "x");
    storeSettings({});
    loadPage();
    const QStringList log = logMessages();
    ASSERT_GE(log.size(), 2);
    EXPECT_TRUE(log[0].startsWith("Greška pri kreiranju foldera QOR_SYNC: ")) << log[0].toStdString();
    // The line must be longer than its prefix, so the reason for the failure has to follow it.
    EXPECT_GT(log[0].size(), QStringLiteral("Greška pri kreiranju foldera QOR_SYNC: ").size());
    EXPECT_EQ(log[1], QStringLiteral("Aplikacija pokrenuta. RUV=") + ruv.ruvPath());
}

TEST_F(PageStateTest, LogLinesAndShortStampsFollowTheLocalClock) {
    makePage();
    platform.clock->set(QDateTime(QDate(2026, 2, 1), QTime(9, 5, 0)));
    EXPECT_EQ(routines(page)._shortNow(), "01.02.2026 09:05");
    routines(page)._appendLog("prvi");
    EXPECT_EQ(state(page)._logText.text(), "01.02.2026. 09:05:00  prvi\n");

    platform.clock->set(QDateTime(QDate(2026, 3, 5), QTime(7, 4, 9)));
    // One call gives one stamp, however many lines the text has. Line breaks inside are kept as
    // they are, and a single newline closes the entry.
    routines(page)._appendLog("blok\n  detalj\nkraj");
    EXPECT_EQ(state(page)._logText.text(),
              "01.02.2026. 09:05:00  prvi\n05.03.2026. 07:04:09  blok\n  detalj\nkraj\n");

    page->_clearLog();
    EXPECT_EQ(state(page)._logText.text(), "");
    // The clock has not moved, so the stamp is the same, and the text starts without a leftover
    // newline from before the clearing.
    routines(page)._appendLog("posle brisanja");
    EXPECT_EQ(state(page)._logText.text(), "05.03.2026. 07:04:09  posle brisanja\n");
}

TEST_F(PageStateTest, EveryLogLineGoesToTheLogViewAloneAndAsksItToScrollSoonAfter) {
    makePage();
    int scrolls = 0;
    int redraws = 0;
    int lines = 0;
    QObject::connect(page.get(), &qor::SyncHomePage::logScrollRequested, [&] { ++scrolls; });
    QObject::connect(page.get(), &qor::SyncHomePage::stateChanged, [&] { ++redraws; });
    QObject::connect(page.get(), &qor::SyncHomePage::logAppended, [&] { ++lines; });
    routines(page)._appendLog("a");
    routines(page)._appendLog("b");
    // The log view takes each line at once; the rest of the screen (the
    // firm table, the tray) is not redrawn for a line, then or later.
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(scrolls, 0);
    ASSERT_TRUE(waitUntil([&] { return scrolls > 0; }, 2s));
    // The two lines share one scroll request, which comes later and not inside the call. The extra
    // 80 ms would let a second request show up, if each line had made its own.
    spinFor(80ms);
    EXPECT_EQ(scrolls, 1);
    EXPECT_EQ(redraws, 0);
}

// Runs `body` with standard error going into a temporary file and returns
// what was written there.
template <typename Body>
QByteArray captureStderr(Body body) {
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    // Text still buffered from before is flushed to the real standard error, or it would end up in
    // the file. The flush after the body is the counterpart: it must come before the descriptor is
    // restored, or the captured text would go to the terminal.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file.handle(), STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptor shares its offset with the file, so after the writes it stands at
    // the end and reading would give nothing.
    file.seek(0);
    return file.readAll();
}

struct EchoCase {
    const char* name;
    const char* value; // nullptr: unset
    bool echoed;
};

class LogEcho : public PageFixture, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(LogEcho, WritesEachLineToStandardErrorOnlyWhenAskedFor) {
    // qgetenv() returns an empty array for an unset variable and for an empty one. The separate
    // flag keeps them apart, so that the variable is put back as it was, or removed again.
    const QByteArray before = qgetenv("QOR_SYNC_ECHO_LOG");
    const bool had = qEnvironmentVariableIsSet("QOR_SYNC_ECHO_LOG");
    if (GetParam().value) {
        qputenv("QOR_SYNC_ECHO_LOG", GetParam().value);
    } else {
        qunsetenv("QOR_SYNC_ECHO_LOG");
    }
    makePage();
    platform.clock->set(QDateTime(QDate(2026, 3, 5), QTime(7, 4, 9)));
    const QByteArray written = captureStderr([&] {
        routines(page)._appendLog("Firma 001 PC: čćžšđ");
        routines(page)._appendLog("dva\nreda");
    });
    if (had) {
        qputenv("QOR_SYNC_ECHO_LOG", before);
    } else {
        qunsetenv("QOR_SYNC_ECHO_LOG");
    }
    if (GetParam().echoed) {
        // The echo has to match the log view byte for byte once decoded as UTF-8, stamps and inner
        // line breaks included.
        EXPECT_EQ(QString::fromUtf8(written), state(page)._logText.text());
    } else {
        EXPECT_EQ(written, QByteArray());
    }
    EXPECT_EQ(state(page)._logText.text(),
              "05.03.2026. 07:04:09  Firma 001 PC: čćžšđ\n05.03.2026. 07:04:09  dva\nreda\n");
}

// Only the value "1" turns the echo on. "yes" is no synonym, and "0" counts the same as an unset
// variable.
INSTANTIATE_TEST_SUITE_P(Page, LogEcho,
                         ::testing::Values(EchoCase{"One", "1", true}, EchoCase{"Unset", nullptr, false},
                                           EchoCase{"Zero", "0", false}, EchoCase{"Yes", "yes", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageStateTest, SaveYearStoresTheTrimmedYearField) {
    storeSettings({.year = "2025"});
    loadPage();
    // The field differs from the stored 2025 in its year and its spaces, so 2024 can come only
    // from the field, trimmed before it reaches the settings and the store.
    state(page)._yearController = " 2024 ";
    runTask(routines(page)._saveYear());
    EXPECT_EQ(state(page)._settings.year, "2024");
    EXPECT_EQ(platform.store->getString(qor::prefkeys::year), QStringLiteral("2024"));
}

TEST_F(PageStateTest, ShowOnlyActiveDropsASelectedInactiveFirmOnly) {
    storeSettings({});
    SyncFirm inactive = firmRow("2", "002");
    inactive.active = false;
    storeFirms({firmRow("1", "001"), inactive});
    loadPage();

    // The filter is turned off first, so that the inactive firm is in view when it is selected.
    // Turning it on again hides that firm, and a selection left on a hidden row would act on
    // something the user can't see.
    page->_setShowOnlyActive(false);
    page->_toggleFirmSelection("2");
    EXPECT_EQ(state(page)._selectedFirmId, QStringLiteral("2"));
    page->_setShowOnlyActive(true);
    EXPECT_EQ(state(page)._selectedFirmId, std::nullopt);

    page->_toggleFirmSelection("1");
    page->_setShowOnlyActive(false);
    page->_setShowOnlyActive(true);
    EXPECT_EQ(state(page)._selectedFirmId, QStringLiteral("1"));
    // Toggling the firm that is already selected clears the selection.
    page->_toggleFirmSelection("1");
    EXPECT_EQ(state(page)._selectedFirmId, std::nullopt);
}

// What the widgets read of the sign-in: the button offers "Odjava" for a
// registered workstation the server still knows, and a cycle may start only
// with a token besides.
struct SignInViewCase {
    std::string name;
    QString pib;
    QString token;
    bool registrationDropped;
    bool signedIn;
    bool ready;
};

class PageViewSignIn : public PageFixture, public ::testing::WithParamInterface<SignInViewCase> {};

TEST_P(PageViewSignIn, FollowsTheSignInState) {
    const SignInViewCase& c = GetParam();
    makePage();
    // The three inputs are set directly on a page that was not loaded, so no start-up step can
    // change them before the view is asked.
    state(page)._loginData.pib = c.pib;
    state(page)._loginData.token = c.token;
    state(page)._deviceRegistrationRequired = c.registrationDropped;
    const qor::PageView view = page->view();
    EXPECT_EQ(view.signedIn(), c.signedIn);
    EXPECT_EQ(view.deviceReadyForSync(), c.ready);
    EXPECT_EQ(view.loginData().pib, c.pib);
}

// A pib of 101 without a token counts as signed in but not ready. Blanks count as empty. A
// registration dropped by the server overrides both, even with pib and token still present.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageViewSignIn,
    ::testing::Values(SignInViewCase{"NeverSignedIn", "", "", false, false, false},
                      SignInViewCase{"RegisteredWithoutToken", "101", "", false, true, false},
                      SignInViewCase{"BlankPibAndToken", "  ", " ", false, false, false},
                      SignInViewCase{"SignedIn", "101", "tok", false, true, true},
                      SignInViewCase{"RegistrationDroppedByTheServer", "101", "tok", true, false, false}),
    [](const auto& info) { return info.param.name; });

// The view reads the page as it is now, not a copy from when it was made.
TEST_F(PageStateTest, TheViewReadsTheLiveState) {
    storeFirms({firmRow("1", "001")});
    loadPage();
    // Taken before the changes below and never fetched again, so a view that had copied the state
    // would still report the old selection, year and filter.
    const qor::PageView view = page->view();
    EXPECT_FALSE(view.isSelected("1"));
    page->_toggleFirmSelection("1");
    EXPECT_TRUE(view.isSelected("1"));
    EXPECT_FALSE(view.isSelected("2"));
    page->_setYearText(QStringLiteral("2025"));
    EXPECT_EQ(view.yearText(), QStringLiteral("2025"));
    page->_setShowOnlyActive(false);
    EXPECT_FALSE(view.showOnlyActive());
    ASSERT_EQ(view.firms().size(), 1);
    EXPECT_EQ(view.firms()[0]->firmId, QStringLiteral("1"));
}

} // namespace
