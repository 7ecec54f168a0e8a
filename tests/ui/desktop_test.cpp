/*
 * Checks how the window, the tray icon and the exit question work together, from start-up to exit.
 * The dialog tests press a control on a ScreenFixture, find the dialog with question() and answer
 * it; the StartUp tests run a whole QorSyncApp on settings saved beforehand. Page state such as
 * _busy is set directly, so no real synchronisation is needed. Work goes on after a click, which
 * is why results are awaited with waitUntil() and running routines are left to finish where a test
 * started them through initState() or start().
 */
#include "core/sync_storage.h"
#include "page/desktop_shell.h"
#include "page/page_test_access.h"
#include "screen_fixture.h"
#include "support/paths.h"
#include "support/run_task.h"
#include "support/test_http_server.h"
#include "ui/qor_sync_app.h"

#include <QAction>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace qortest;

// Searches the top-level widgets because the dialog is a window of its own. A hidden dialog does
// not count, so a null result also serves as the sign that the question has been answered. The
// cast relies on the object name being used for a QDialog only.
QDialog* question() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QStringLiteral("questionDialog") && w->isVisible()) {
            return static_cast<QDialog*>(w);
        }
    }
    return nullptr;
}

QString questionText(QDialog* d) {
    return child<QLabel>(d, QStringLiteral("questionText"))->text();
}

TEST(ExitDialog, DuringASyncKeepsItsTextsAndNoLeavesEverythingRunning) {
    ScreenFixture f;
    f.signIn();
    // Both flags are set by hand and take effect on the screen through _redraw(). _busy selects
    // the wording of the question; _autoRunning is there to show at the end that "Ne" did not stop
    // the automatic runs.
    state(f.page)._busy = true;
    state(f.page)._autoRunning = true;
    routines(f.page)._redraw();
    click(button(f.w(), QStringLiteral("Izlaz")));
    QDialog* d = question();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Sinhronizacija je u toku"));
    EXPECT_EQ(questionText(d),
              QStringLiteral("Prekid će zaustaviti trenutnu komandu sinhronizacije i zatvoriti QOR "
                             "Sync Manager.\n\nDa li želite da prekinete sinhronizaciju i izađete?"));
    // The run ends while the question is open: the texts stay.
    state(f.page)._busy = false;
    routines(f.page)._redraw();
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Sinhronizacija je u toku"));
    auto buttons = d->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Ne"));
    EXPECT_EQ(buttons[1]->text(), QStringLiteral("Da, prekini i izađi"));
    click(buttons[0]);
    EXPECT_TRUE(waitUntil([] { return question() == nullptr; }));
    // An exit would come only after the dialog has closed. Without this short spell of event
    // handling the check below could pass before a wrong exit had its chance to happen.
    spinFor(20ms);
    EXPECT_FALSE(f.exitCode.has_value());
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_TRUE(state(f.page)._autoRunning);
}

TEST(ExitDialog, YesLeavesWithCodeZeroAndTakesWindowAndTrayAway) {
    ScreenFixture f;
    runTask(routines(f.page)._configureDesktopWindow());
    // Confirms that closing is blocked beforehand; otherwise the later check that the exit lifts
    // the block would prove nothing.
    EXPECT_TRUE(f.windowManager->preventClose());
    click(button(f.w(), QStringLiteral("Izlaz")));
    QDialog* d = question();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Izlazak iz programa"));
    EXPECT_EQ(questionText(d), QStringLiteral("Da li želite da izađete iz programa?"));
    click(button(d, QStringLiteral("Da, izađi")));
    EXPECT_TRUE(waitUntil([&] { return f.exitCode.has_value(); }));
    // exitCode is an optional, and an empty one does not equal 0, so this also fails when no exit
    // was reported.
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_FALSE(f.window->isVisible());
    EXPECT_FALSE(f.windowManager->preventClose());
    EXPECT_EQ(f.tray->systemTrayIcon(), nullptr);
}

TEST(ExitDialog, ClosingItAnotherWayAnswersNo) {
    ScreenFixture f;
    click(button(f.w(), QStringLiteral("Izlaz")));
    QDialog* d = question();
    ASSERT_NE(d, nullptr);
    // Escape makes a QDialog reject itself without a click on either button, so this covers the
    // path where no button supplies the answer.
    QTest::keyClick(d, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([] { return question() == nullptr; }));
    spinFor(20ms);
    EXPECT_FALSE(f.exitCode.has_value());
}

// One state of the page with the label its confirming button then carries. The label is UTF-8 text
// and is decoded with fromUtf8() before the button is looked up.
struct ReturnCase {
    const char* name;
    bool busy;
    const char* yesLabel;
};

class ExitDialogReturn : public ::testing::TestWithParam<ReturnCase> {};

// Keeps two things apart that are easily tied together: the look of a button, held in the
// "emphasised" property, and its role as default button. "Da" has the first and "Ne" the second,
// so a hasty Return does not end the program.
TEST_P(ExitDialogReturn, AnswersNoWhileTheYesButtonStaysEmphasised) {
    ScreenFixture f;
    state(f.page)._busy = GetParam().busy;
    routines(f.page)._redraw();
    click(button(f.w(), QStringLiteral("Izlaz")));
    QDialog* d = question();
    ASSERT_NE(d, nullptr);
    auto* no = qobject_cast<QPushButton*>(button(d, QStringLiteral("Ne")));
    auto* yes = qobject_cast<QPushButton*>(button(d, QString::fromUtf8(GetParam().yesLabel)));
    ASSERT_TRUE(no && yes);
    EXPECT_TRUE(yes->property("emphasised").toBool());
    EXPECT_FALSE(no->property("emphasised").toBool());
    EXPECT_TRUE(no->isDefault());
    EXPECT_FALSE(yes->isDefault());
    // Return goes where the keyboard is: the focused button, else the dialog.
    QWidget* target = d->focusWidget() ? d->focusWidget() : d;
    EXPECT_NE(target, yes);
    QTest::keyClick(target, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([] { return question() == nullptr; }));
    spinFor(20ms);
    EXPECT_FALSE(f.exitCode.has_value());
    EXPECT_TRUE(f.window->isVisible());
    state(f.page)._busy = false;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitDialogReturn,
                         ::testing::Values(ReturnCase{"Idle", false, "Da, izađi"},
                                           ReturnCase{"DuringASync", true, "Da, prekini i izađi"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseButton, HidesToTheTrayOrAsksDependingOnTheSetting) {
    ScreenFixture f;
    f.page->initState();
    // The block on closing is set up by a routine that initState() starts. Calling close() before
    // it is in place would test an ordinary close instead.
    EXPECT_TRUE(waitUntil([&] { return f.windowManager->preventClose(); }));
    state(f.page)._settings.startMinimizedToTray = true;
    // close() returns false because the close event is refused, even though the window disappears:
    // it is hidden, not closed.
    EXPECT_FALSE(f.window->close());
    EXPECT_FALSE(f.window->isVisible());
    EXPECT_TRUE(f.windowManager->skipTaskbar());
    EXPECT_EQ(question(), nullptr);

    // A left click on the tray icon brings it back with its taskbar button.
    emit f.tray->systemTrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_FALSE(f.windowManager->skipTaskbar());

    // The setting is read at the moment of closing, so changing it on the running page is enough
    // to turn the same close() into a question.
    state(f.page)._settings.startMinimizedToTray = false;
    EXPECT_FALSE(f.window->close());
    EXPECT_TRUE(f.window->isVisible());
    QDialog* d = question();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Izlazak iz programa"));
    click(button(d, QStringLiteral("Ne")));
    // The routine behind the question goes on after the click; it has to end before the fixture is
    // destroyed.
    EXPECT_TRUE(waitUntil([&] { return f.page->routinesInFlight() == 0; }));
}

TEST(TrayIcon, MenuHasItsThreeEntriesAndReportsClicks) {
    ScreenFixture f;
    QTemporaryDir dir;
    const QString icon = sourceDir() + QStringLiteral("/app/assets/tray_icon.ico");
    runTask(qor::prepareSystemTray(*f.tray, icon));
    EXPECT_FALSE(f.tray->systemTrayIcon()->icon().isNull());
    EXPECT_EQ(f.tray->systemTrayIcon()->toolTip(), QStringLiteral("QOR Sync Manager"));
    QMenu* menu = f.tray->menu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    // The separator counts as an action, so "Izlaz" is at index 2 and the entry that opens the
    // window at index 0. The triggers below depend on these positions.
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Otvori QOR Sync Manager"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Izlaz"));

    f.page->initState();
    // "Izlaz" from the tray asks even while the window is hidden.
    routines(f.page)._hideToTray();
    f.tray->menu()->actions()[2]->trigger();
    QDialog* d = question();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Izlazak iz programa"));
    click(button(d, QStringLiteral("Ne")));
    EXPECT_TRUE(waitUntil([] { return question() == nullptr; }));
    // The window is still hidden from _hideToTray() at this point, since "Ne" does not bring it
    // back. Its visibility afterwards is therefore due to this entry.
    f.tray->menu()->actions()[0]->trigger();
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_TRUE(waitUntil([&] { return f.page->routinesInFlight() == 0; }));
}

TEST(TrayIcon, AMissingIconFileIsAFailureTheStartUpSurvives) {
    qor::QtTrayIcon tray;
    EXPECT_THROW(tray.setIcon(QStringLiteral("/nonexistent/tray_icon.ico")), std::exception);
    // The same failure that setIcon() throws must not come out of prepareSystemTray(). The menu
    // stays null, which shows that the preparation ends at the icon and does not go on to the
    // menu.
    runTask(qor::prepareSystemTray(tray, QStringLiteral("/nonexistent/tray_icon.ico")));
    EXPECT_EQ(tray.menu(), nullptr);
}

// A broken renewal answer at every start must not end the program: the
// renewal fails with a text and the stored token stays in use.
TEST(StartUp, SurvivesARenewalAnswerNestedTenThousandDeep) {
    ScopedPlatform platform;
    platform.system->exe = binPath(QStringLiteral("qor_sync_dev"));
    TestHttpServer server;
    // 10000 opening and 10000 closing brackets balance, so the text is well-formed JSON and only
    // its depth is unusual. The second route wraps it in an object, one level deeper.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    server.route("/sync/login/renew", CannedResponse::json(deep));
    server.route("/sync/firms", CannedResponse::json(R"({"ok": true, "detail": )" + deep + "}"));
    QTemporaryDir ruv;
    // Settings and login are saved before the application object exists, because start-up takes
    // the server address and the old token from the store.
    runTask(qor::SyncStorage().saveSettings(
        {.serverUrl = server.baseUrl(), .ruvPath = ruv.path() + QLatin1Char('/')}));
    runTask(qor::SyncStorage().saveLogin({.pib = QStringLiteral("123456789"),
                                          .email = QStringLiteral("op00@firma.rs"),
                                          .userToken = QStringLiteral("key-1"),
                                          .token = QStringLiteral("stari-token"),
                                          .operId = QStringLiteral("00")}));
    qor::QorSyncApp app;
    runTask(app.start());
    ASSERT_NE(app.page(), nullptr);
    // The trailing "[[[" is the beginning of the server's answer: the log line has to quote it,
    // which ties the message to this very answer and not to some other failure.
    const QString renewal =
        QStringLiteral("Automatska obnova tokena trenutno nije uspela; koristim postojeći token. "
                       "[[[");
    EXPECT_TRUE(waitUntil([&] { return state(app.page())._logText.text().contains(renewal); }));
    EXPECT_TRUE(waitUntil([&] { return app.page()->routinesInFlight() == 0; }));
    EXPECT_GE(server.requestCount(), 1u);
    EXPECT_EQ(state(app.page())._loginData.token, QStringLiteral("stari-token"));
}

TEST(TrayIcon, StatusSetsTheTwoLineToolTipAndTheWarningBadge) {
    qor::QtTrayIcon tray;
    tray.setIcon(sourceDir() + QStringLiteral("/app/assets/tray_icon.ico"));
    // The picture without a badge is the reference for the comparisons below. At 32 by 32 pixels
    // the two 12-pixel squares cover 0 to 11 and 20 to 31, so they do not overlap.
    const QImage plain = tray.systemTrayIcon()->icon().pixmap(32, 32).toImage();

    tray.setStatus({QStringLiteral("QOR Sync Manager\nGreška kod 2 firme"), true});
    EXPECT_EQ(tray.systemTrayIcon()->toolTip(), QStringLiteral("QOR Sync Manager\nGreška kod 2 firme"));
    EXPECT_TRUE(tray.showsWarning());
    const QImage badged = tray.systemTrayIcon()->icon().pixmap(32, 32).toImage();
    EXPECT_NE(badged, plain);
    // The mark sits in the lower right corner; the upper left is the icon's own.
    EXPECT_EQ(badged.copy(0, 0, 12, 12), plain.copy(0, 0, 12, 12));
    EXPECT_NE(badged.copy(20, 20, 12, 12), plain.copy(20, 20, 12, 12));

    tray.setStatus({QStringLiteral("QOR Sync Manager\nSinhronizacija u toku"), false});
    // Exact equality shows that clearing the warning restores the original icon and leaves no
    // trace of the badge.
    EXPECT_EQ(tray.systemTrayIcon()->icon().pixmap(32, 32).toImage(), plain);
    // Without a notification area a balloon is simply not shown.
    tray.showBalloon({QStringLiteral("Greška sinhronizacije"), QStringLiteral("Firma 001"), true});
    tray.destroy();
    // No expectation follows: a status that arrives after destroy() must simply do no harm, and
    // reaching the end of the test is the check.
    tray.setStatus({QStringLiteral("x"), true});
}

struct StartCase {
    const char* name;
    bool startMinimizedToTray;
    // Whether a tray icon is there to bring the window back.
    bool trayShown;
    // The expected outcome, true only when the setting asks for the tray and an icon is there.
    bool hidden;
};

class StartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartUp, ShowsTheWindowOrKeepsItInTheTray) {
    ScopedPlatform platform;
    platform.system->exe = binPath(QStringLiteral("qor_sync_dev"));
    QTemporaryDir ruv;
    runTask(qor::SyncStorage().saveSettings(
        {.ruvPath = ruv.path() + QLatin1Char('/'), .startMinimizedToTray = GetParam().startMinimizedToTray}));
    qor::QorSyncApp app;
    const bool trayShown = GetParam().trayShown;
    // Replaces the question whether a tray icon shows with the answer of the case. It has to be
    // set before start(), which decides by it how the window appears.
    app.windowManager()->setTrayCheck([trayShown] { return trayShown; });
    runTask(app.start());
    ASSERT_NE(app.page(), nullptr);
    EXPECT_TRUE(waitUntil(
        [&] { return state(app.page())._logText.text().contains(QStringLiteral("Aplikacija pokrenuta")); }));
    EXPECT_TRUE(waitUntil([&] { return app.windowManager()->preventClose(); }));
    spinFor(20ms);
    // With the setting on and an icon present, the window is invisible and off the taskbar. With
    // the setting on and no icon, it is minimised, which Qt still counts as visible, and keeps its
    // taskbar button.
    EXPECT_EQ(app.window()->isVisible(), !GetParam().hidden);
    EXPECT_EQ(app.windowManager()->skipTaskbar(), GetParam().hidden);
    EXPECT_EQ(app.window()->isMinimized(), GetParam().startMinimizedToTray && !GetParam().trayShown);
    EXPECT_EQ(app.window()->size(), QSize(1280, 720));
    EXPECT_EQ(app.window()->windowTitle(), QStringLiteral("qor_sync"));
    EXPECT_FALSE(app.tray()->systemTrayIcon()->icon().isNull());
    EXPECT_EQ(app.tray()->menu()->actions().size(), 3);
    // The click must end in a visible window with a taskbar button from all three starting states,
    // including the one where it was already shown.
    emit app.tray()->systemTrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_FALSE(app.windowManager()->skipTaskbar());
    EXPECT_TRUE(waitUntil([&] { return app.page()->routinesInFlight() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUp,
                         ::testing::Values(StartCase{"Shown", false, true, false},
                                           StartCase{"HiddenInTheTray", true, true, true},
                                           // Hidden with no icon to click it would be lost for good.
                                           StartCase{"MinimisedWhenNoTrayIconShows", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
