// What the tray tells while the window is away: the tooltip's state line,
// the warning badge and the balloons of automatic mode.
#include "core/async.h"
#include "core/sync_storage.h"
#include "page/page_fixture.h"
#include "page/page_test_access.h"
#include "page/server_fixture.h"
#include "page/tray_status.h"

using namespace qortest;

namespace {

// Follows what the page sends to the tray: a status, made of a tooltip and a warning flag, and
// balloons when automatic synchronisation starts to fail or works again. A test stores settings
// and firms, starts the page, signs in, sets the automatic flag and then runs cycles whose outcome
// is scripted. The tray records statuses and balloons in lists, and the tests compare the latest
// entries or the length of the list. The lost registration is the exception: there the refusal
// comes from the reference service.
const QString kTitle = QStringLiteral("QOR Sync Manager\n");

// A page started as the product starts it (subscribed to its own
// redraws), loaded to the end.
class TrayPageTest : public PageFixture {
protected:
    // The signal is connected before initState, and the test goes on only once the load has ended.
    // Firms and settings must therefore be in the store before this call.
    void startPage() {
        makePage();
        bool loaded = false;
        QObject::connect(page.get(), &qor::SyncHomePage::loadFinished, [&] { loaded = true; });
        page->initState();
        ASSERT_TRUE(waitUntil([&] { return loaded; }));
    }
};

// One row: the BOTH outcome of each automatic cycle, and what the tray did.
struct BalloonCase {
    const char* name;
    // One letter per cycle: "O" ok, "F" failed; lower case while the window
    // is in front.
    const char* cycles;
    // One letter per cycle: "F" failure balloon, "R" recovery balloon, "-" none.
    const char* balloons;
    // The firm's status before the program started.
    const char* storedStatus = "";
    // Only false is written to the store; true leaves the preference alone.
    bool notifications = true;
};

// GoogleTest finds this function by its name and uses it to print the row; without it a failure
// message would show the raw bytes of the struct.
void PrintTo(const BalloonCase& row, std::ostream* out) {
    *out << row.name;
}

class TrayBalloonTest : public TrayPageTest, public ::testing::WithParamInterface<BalloonCase> {};

TEST_P(TrayBalloonTest, FollowsTheFirmFromWorkingToFailingAndBack) {
    const BalloonCase& row = GetParam();
    storeSettings({.checkIntervalSeconds = 0});
    qor::SyncFirm firm = plainFirm("1", "001");
    firm.status = QString::fromUtf8(row.storedStatus);
    storeFirms({firm});
    if (!row.notifications) {
        platform.store->setBool(qor::prefkeys::trayNotifications, false);
    }
    startPage();
    signInFresh();
    state(page)._autoRunning = true;

    QString told;
    for (const char* step = row.cycles; *step; ++step) {
        const bool ok = QChar::fromLatin1(*step).toUpper() == QLatin1Char('O');
        window->inFront = QChar::fromLatin1(*step).isLower();
        script->results[QStringLiteral("both")] = qor::QorSyncResult{
            .ok = ok, .message = ok ? QStringLiteral("BOTH OK") : QStringLiteral("pukla veza")};
        const qsizetype before = tray->balloons.size();
        runTask(routines(page)._syncNow());
        ASSERT_LE(tray->balloons.size(), before + 1);
        if (tray->balloons.size() == before) {
            told += QLatin1Char('-');
        } else {
            told += tray->balloons.last().warning ? QLatin1Char('F') : QLatin1Char('R');
        }
        // The badge shows the last cycle, balloon or not.
        ASSERT_FALSE(tray->statuses.isEmpty());
        EXPECT_EQ(tray->statuses.last().warning, !ok) << "after cycle " << (step - row.cycles + 1);
    }
    EXPECT_EQ(told, QString::fromLatin1(row.balloons));
}

// A stored status starting with "Greška" makes the firm count as failing already, so "FO" gives
// "-R", while "EOTP: 2 dokumenta" counts as working and the failure is news. In "fFoO" the first
// failure goes untold because the window is in front, but it is remembered, so the next one is a
// repeat; the recovery goes the same way. In "FoF" the unseen recovery still counts, which makes
// the last failure new.
INSTANTIATE_TEST_SUITE_P(
    Cycles, TrayBalloonTest,
    ::testing::Values(BalloonCase{"FailFailOkFail", "FFOF", "F-RF"}, BalloonCase{"AlwaysOk", "OOO", "---"},
                      BalloonCase{"FailureThatOutlivedARestart", "FO", "-R", "Greška BOTH sinhronizacije: x"},
                      BalloonCase{"StoredSuccessThenFailure", "F", "F", "EOTP: 2 dokumenta"},
                      BalloonCase{"WindowInFrontHearsNothingAndLaterRepeatsAreQuiet", "fFoO", "----"},
                      BalloonCase{"RecoveryWhileLookingIsNotToldLater", "FoF", "F-F"},
                      BalloonCase{"NotificationsOff", "FOF", "---", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The ending follows the last digits: 1 to 4 take "firme" and the rest "firmi", except that
// numbers ending in 11 or 12 take "firmi" too. So 21 gives "firme", while 111 gives "firmi"
// because its last two digits are 11.
TEST(TrayStatusText, CountsFailingFirmsInSerbian) {
    const std::pair<int, const char*> rows[] = {
        {1, "Greška kod 1 firme"},     {2, "Greška kod 2 firme"},   {4, "Greška kod 4 firme"},
        {5, "Greška kod 5 firmi"},     {11, "Greška kod 11 firmi"}, {12, "Greška kod 12 firmi"},
        {21, "Greška kod 21 firme"},   {22, "Greška kod 22 firme"}, {25, "Greška kod 25 firmi"},
        {111, "Greška kod 111 firmi"},
    };
    for (const auto& [count, text] : rows) {
        EXPECT_EQ(qor::TrayStatus::failuresLine(count), QString::fromUtf8(text)) << count;
    }
}

class TrayToolTipTest : public TrayPageTest {};

TEST_F(TrayToolTipTest, SaysWhatTheProgramDoesInAFewWords) {
    storeSettings({.checkIntervalSeconds = 0});
    storeFirms({plainFirm("1", "001"), plainFirm("2", "002")});
    startPage();
    EXPECT_EQ(tray->statuses.last(),
              (qor::TrayView{kTitle + QStringLiteral("Uređaj nije prijavljen"), false}));

    signInFresh();
    routines(page)._redraw();
    EXPECT_EQ(tray->statuses.last().toolTip, kTitle + QStringLiteral("Sinhronizacija još nije rađena"));

    state(page)._autoRunning = true;
    script->holds = {"both"};
    qor::startDetached(routines(page)._syncNow(), "test cycle");
    ASSERT_TRUE(waitUntil([&] { return script->waitingIn == "both"; }));
    EXPECT_EQ(tray->statuses.last().toolTip, kTitle + QStringLiteral("Sinhronizacija u toku"));
    script->results[QStringLiteral("both@002")] =
        qor::QorSyncResult{.ok = false, .message = QStringLiteral("x")};
    script->release("both");
    ASSERT_TRUE(waitUntil([&] { return !state(page)._busy; }));
    EXPECT_EQ(tray->statuses.last(), (qor::TrayView{kTitle + QStringLiteral("Greška kod 1 firme"), true}));

    // An inactive firm's failure is none of the tray's business.
    state(page)._firms[1]->active = false;
    routines(page)._redraw();
    EXPECT_EQ(tray->statuses.last(),
              (qor::TrayView{kTitle + QStringLiteral("Sinhronizacija još nije rađena"), false}));

    runTask(routines(page)._syncNow());
    EXPECT_EQ(tray->statuses.last().toolTip,
              kTitle + QStringLiteral("Poslednja uspešna sinhronizacija: 09:26"));
    platform.clock->advance(24 * 3600);
    routines(page)._redraw();
    EXPECT_EQ(tray->statuses.last().toolTip,
              kTitle + QStringLiteral("Poslednja uspešna sinhronizacija: 14.03.2026 09:26"));
    // Nothing is set twice: the tray hears only changes.
    const qsizetype shown = tray->statuses.size();
    routines(page)._redraw();
    EXPECT_EQ(tray->statuses.size(), shown);
}

class TrayServerTest : public ServerPageFixture {};

// The reference service refuses the renewal of a workstation it does not
// know: the cycle cannot start, automatic mode stops, and that is told once.
TEST_F(TrayServerTest, ALostRegistrationIsToldOnceAndSoIsTheReturn) {
    storeSettings(serverSettings({.checkIntervalSeconds = 0}));
    storeFirms({plainFirm("9", "001")});
    makePage();
    bool loaded = false;
    QObject::connect(page.get(), &qor::SyncHomePage::loadFinished, [&] { loaded = true; });
    page->initState();
    ASSERT_TRUE(waitUntil([&] { return loaded; }));

    qor::SyncLoginData unknown = seededLogin();
    unknown.userToken = QStringLiteral("not-this-workstation");
    state(page)._loginData = unknown;
    state(page)._autoRunning = true;
    runTask(routines(page)._syncNow());
    EXPECT_FALSE(state(page)._autoRunning);
    runTask(routines(page)._syncNow());
    ASSERT_EQ(tray->balloons.size(), 1);
    EXPECT_EQ(
        tray->balloons[0],
        (qor::TrayBalloon{QStringLiteral("Sinhronizacija nije moguća"),
                          QStringLiteral("Nema važećeg tokena. Čekam naredni automatski pokušaj."), true}));
    EXPECT_EQ(tray->statuses.last(),
              (qor::TrayView{kTitle + QStringLiteral("Uređaj nije prijavljen"), true}));

    // Signed in again.
    state(page)._deviceRegistrationRequired = false;
    state(page)._loginData = seededLogin();
    state(page)._autoRunning = true;
    runTask(routines(page)._syncNow());
    runTask(routines(page)._syncNow());
    ASSERT_EQ(tray->balloons.size(), 2);
    EXPECT_EQ(tray->balloons[1], (qor::TrayBalloon{QStringLiteral("Sinhronizacija ponovo radi"),
                                                   QStringLiteral("Token je ponovo važeći.")}));
    EXPECT_EQ(tray->statuses.last(),
              (qor::TrayView{kTitle + QStringLiteral("Poslednja uspešna sinhronizacija: 09:26"), false}));
}

TEST_F(TrayToolTipTest, FailureBalloonNamesTheFirmAndItsStatus) {
    storeSettings({.checkIntervalSeconds = 0});
    storeFirms({plainFirm("1", "001")});
    startPage();
    signInFresh();
    state(page)._autoRunning = true;
    script->results[QStringLiteral("both")] =
        qor::QorSyncResult{.ok = false, .message = QStringLiteral("pukla veza")};
    runTask(routines(page)._syncNow());
    script->results.remove(QStringLiteral("both"));
    runTask(routines(page)._syncNow());
    ASSERT_EQ(tray->balloons.size(), 2);
    EXPECT_EQ(tray->balloons[0],
              (qor::TrayBalloon{QStringLiteral("Greška sinhronizacije"),
                                QStringLiteral("Firma 001 Firma 1: Greška BOTH sinhronizacije: pukla veza"),
                                true}));
    EXPECT_EQ(tray->balloons[1],
              (qor::TrayBalloon{QStringLiteral("Sinhronizacija ponovo radi"),
                                QStringLiteral("Firma 001 Firma 1 je ponovo uspešno sinhronizovana.")}));
    // The table keeps the old status of a plain success; the tray knows better.
    EXPECT_EQ(state(page)._firms[0]->status, QStringLiteral("Greška BOTH sinhronizacije: pukla veza"));
    EXPECT_FALSE(tray->statuses.last().warning);
}

TEST_F(TrayToolTipTest, NothingReachesTheTrayAfterItWasDestroyed) {
    storeSettings({.checkIntervalSeconds = 0});
    startPage();
    runTask(page->_exitApplication());
    const qsizetype shown = tray->statuses.size();
    signInFresh();
    routines(page)._redraw();
    EXPECT_EQ(tray->statuses.size(), shown);
}

} // namespace

namespace {

// One cycle over `firms` plain firms, the second of which fails its BOTH
// stage: the redraws of the whole screen, the firms whose rows were
// redrawn, and the tray's badge while the firm after the failing one starts.
struct CycleRedraws {
    int redraws = 0;
    QStringList firmRows;
    std::optional<bool> badgeAtNextFirm;
};

class RedrawTest : public TrayPageTest {
protected:
    CycleRedraws runCycle(int firms) {
        storeSettings({.checkIntervalSeconds = 0});
        QList<qor::SyncFirm> rows;
        for (int i = 1; i <= firms; ++i) {
            rows << plainFirm(QString::number(i), QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0')));
        }
        storeFirms(rows);
        script->results[QStringLiteral("both@002")] =
            qor::QorSyncResult{.ok = false, .message = QStringLiteral("pukla veza")};
        startPage();
        signInFresh();
        CycleRedraws seen;
        QObject::connect(page.get(), &qor::SyncHomePage::stateChanged, [&] { ++seen.redraws; });
        QObject::connect(page.get(), &qor::SyncHomePage::firmChanged, [&](const qor::SyncFirm* firm) {
            seen.firmRows << firm->localFirm + QLatin1Char(' ') + firm->status;
        });
        QObject::connect(page.get(), &qor::SyncHomePage::logAppended, [&] {
            if (page->view().logText().endsWith(QStringLiteral("Firma 003 Firma 3 - start.\n")) &&
                !tray->statuses.isEmpty()) {
                seen.badgeAtNextFirm = tray->statuses.last().warning;
            }
        });
        runTask(routines(page)._syncNow());
        // Whatever a line left for later has run by now.
        spinFor(30ms);
        return seen;
    }
};

TEST_F(RedrawTest, LogLinesRedrawNothingButTheLogAndAFailingFirmOnlyItsRowAndTheBadge) {
    const CycleRedraws seen = runCycle(5);
    EXPECT_EQ(seen.firmRows, QStringList{"002 Greška BOTH sinhronizacije: pukla veza"});
    ASSERT_TRUE(seen.badgeAtNextFirm.has_value()) << "the third firm never started";
    EXPECT_TRUE(*seen.badgeAtNextFirm);
    EXPECT_TRUE(tray->statuses.last().warning);
    // Some fifteen log lines, and the screen redrawn only as the cycle
    // starts and ends: as often as for a cycle of two firms.
    const int fiveFirms = seen.redraws;
    closePage();
    EXPECT_EQ(runCycle(2).redraws, fiveFirms);
}

} // namespace
