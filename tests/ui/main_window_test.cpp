/*
 * Drives the main screen and its firm table as a user and the page would, and compares what the
 * widgets show with what the page holds. A test writes the page's fields through state(), calls
 * one of its routines such as _redraw(), _appendLog() or _firmShown(), and then reads widgets
 * looked up by object name. Clicks and typed text go the other way and are checked in the page's
 * fields. A field written directly is not seen by the widgets until a routine shows it, so the
 * order is write, call, check. Effects that may need turns of the event loop are awaited with
 * waitUntil() or given time with spinFor() before the check.
 */
#include "page/page_test_access.h"
#include "screen_fixture.h"
#include "support/run_task.h"
#include "ui/firm_table.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace qortest;
using qor::FirmTable;
using qor::SyncFirm;

// What one control shows: its text (unchecked when empty) and whether it
// can be used.
struct Shown {
    // The object name handed to child(). It is decoded as Latin-1, unlike the text below.
    const char* control;
    // Decoded as UTF-8, because labels such as "Podešavanja" hold letters outside ASCII. It is
    // compared just for buttons, so a text given for another kind of widget would go unchecked.
    const char* text;
    bool enabled;
};

struct ScreenCase {
    const char* name;
    // Runs after the test body has set its defaults and before the redraw, so a case can override
    // a default, as AutoStartOffInSettings does with autoStartSeconds.
    std::function<void(ScreenFixture&)> arrange;
    // Controls that a case leaves out are not checked, so a case lists those its state is about.
    std::vector<Shown> expected;
    // nullptr: the countdown line is hidden.
    const char* countdown;
};

// GoogleTest finds this overload by the argument's type when it prints a parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const ScreenCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no members: the test body builds its own ScreenFixture, so no page state passes from one
// case to the next.
class MainScreenState : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(MainScreenState, ShowsAndEnablesTheControlsForTheState) {
    ScreenFixture f;
    // The starting point for the cases: automatic start is allowed in the settings, so whether its
    // button is enabled depends on what the case arranges.
    state(f.page)._settings.autoStartSeconds = 5;
    state(f.page)._yearController = QStringLiteral("2026");
    GetParam().arrange(f);
    // The fields above were written behind the screen's back, so the widgets still show the old
    // state until this call.
    routines(f.page)._redraw();
    for (const Shown& s : GetParam().expected) {
        QWidget* control = child(f.w(), QString::fromLatin1(s.control));
        // Ends the case here when a name is not found, since the lines below use the pointer.
        ASSERT_NE(control, nullptr);
        // The cast gives null for the year field, which is not a button, and the second condition
        // skips an empty text. Such controls still have their enabled state checked below.
        if (auto* button = qobject_cast<QAbstractButton*>(control); button && *s.text) {
            EXPECT_EQ(button->text(), QString::fromUtf8(s.text)) << s.control;
        }
        // Qt also reports a control as disabled when a parent is disabled, so this tests what the
        // user can really use.
        EXPECT_EQ(control->isEnabled(), s.enabled) << s.control;
    }
    auto* countdown = child<QLabel>(f.w(), QStringLiteral("countdown"));
    // isVisible() is true just when the parents are shown as well, so a case that expects a
    // countdown also relies on the fixture's window being on screen.
    EXPECT_EQ(countdown->isVisible(), GetParam().countdown != nullptr);
    if (GetParam().countdown) {
        EXPECT_EQ(countdown->text(), QString::fromUtf8(GetParam().countdown));
    }
}

// Has the signature of ScreenCase::arrange, so a case that needs nothing more than a signed-in
// user can name it directly.
void signedIn(ScreenFixture& f) {
    f.signIn();
}

// Runs the test body once for each case below. The lambda at the end makes the case's name part of
// the test's name, so names must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MainScreenState,
                         ::testing::Values(ScreenCase{"NotSignedIn",
                                                      [](ScreenFixture&) {},
                                                      {{"signIn", "Prijava", true},
                                                       {"settings", "Podešavanja", true},
                                                       {"refreshFirms", "Osveži firme", true},
                                                       {"autoStart", "AutoStart", false},
                                                       {"exit", "Izlaz", true},
                                                       {"main", "Sinhronizacija", false},
                                                       {"addFirm", "Dodaj firmu", true},
                                                       {"year", "", true}},
                                                      nullptr},
                                           ScreenCase{"SignedInIdle",
                                                      signedIn,
                                                      {{"signIn", "Odjava", true},
                                                       {"autoStart", "AutoStart", true},
                                                       {"main", "Sinhronizacija", true},
                                                       {"year", "", true}},
                                                      nullptr},
                                           ScreenCase{"SyncRunning",
                                                      [](ScreenFixture& f) {
                                                          f.signIn();
                                                          // Compared with WaitingForTheNextCycle, which sets
                                                          // _autoRunning alone, this flag is what locks the
                                                          // settings and puts the running message in the
                                                          // countdown line. The main button stays enabled
                                                          // because it now stops the work.
                                                          state(f.page)._busy = true;
                                                          state(f.page)._autoRunning = true;
                                                      },
                                                      {{"signIn", "Odjava", true},
                                                       {"settings", "Podešavanja", false},
                                                       {"refreshFirms", "Osveži firme", false},
                                                       {"autoStart", "AutoStart", false},
                                                       {"exit", "Izlaz", true},
                                                       {"main", "Zaustavi rad", true},
                                                       {"addFirm", "Dodaj firmu", false},
                                                       {"year", "", false}},
                                                      "Sinhronizacija je u toku..."},
                                           ScreenCase{"RegistrationLostDuringRun",
                                                      [](ScreenFixture& f) {
                                                          f.signIn();
                                                          // Takes the token away from a signed-in page in the
                                                          // middle of a run. The sign-in button goes back to
                                                          // "Prijava" but stays disabled while the page is
                                                          // busy, and the main button is disabled under its
                                                          // starting label.
                                                          state(f.page)._loginData.token.clear();
                                                          state(f.page)._deviceRegistrationRequired = true;
                                                          state(f.page)._busy = true;
                                                      },
                                                      {{"signIn", "Prijava", false},
                                                       {"main", "Sinhronizacija", false}},
                                                      nullptr},
                                           ScreenCase{"WaitingForTheNextCycle",
                                                      [](ScreenFixture& f) {
                                                          f.signIn();
                                                          state(f.page)._autoRunning = true;
                                                          // The number is put into the countdown text as it
                                                          // is, so 42 gives "za 42 sekundi". Between cycles
                                                          // the settings can be opened, but the year stays
                                                          // locked.
                                                          state(f.page)._repeatRemaining = 42;
                                                      },
                                                      {{"main", "Zaustavi rad", true},
                                                       {"year", "", false},
                                                       {"settings", "Podešavanja", true},
                                                       {"autoStart", "AutoStart", false}},
                                                      "Ponovna sinhronizacija za 42 sekundi."},
                                           ScreenCase{"AutoStartCountingDownCanBeCancelledEvenWhileBusy",
                                                      [](ScreenFixture& f) {
                                                          f.signIn();
                                                          state(f.page)._autoStartPending = true;
                                                          // These seconds appear in the button's own label, 3
                                                          // giving "AutoStart (3)", and not in the countdown
                                                          // line, which is why the case expects nullptr there.
                                                          state(f.page)._autoStartRemaining = 3;
                                                          // A busy page disables this button in SyncRunning. A
                                                          // pending countdown takes precedence, or the user
                                                          // could not cancel it.
                                                          state(f.page)._busy = true;
                                                      },
                                                      {{"autoStart", "AutoStart (3)", true}},
                                                      nullptr},
                                           ScreenCase{"AutoStartOffInSettings",
                                                      [](ScreenFixture& f) {
                                                          f.signIn();
                                                          // Overrides the 5 set by the test body. With zero
                                                          // seconds the button is disabled although the user
                                                          // is signed in.
                                                          state(f.page)._settings.autoStartSeconds = 0;
                                                      },
                                                      {{"autoStart", "AutoStart", false}},
                                                      nullptr},
                                           ScreenCase{"LogoutRunning",
                                                      [](ScreenFixture& f) {
                                                          f.signIn();
                                                          // The label stays that of a signed-in user until the
                                                          // logout is done, and the button is disabled so that
                                                          // a second logout cannot be started meanwhile.
                                                          state(f.page)._logoutInProgress = true;
                                                      },
                                                      {{"signIn", "Odjava", false}},
                                                      nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MainScreen, InformationLineHoldsTheFixedPiecesAndOptionalUser) {
    ScreenFixture f;
    state(f.page)._settings.serverUrl = QStringLiteral("https://api.example.test");
    // Given without a closing backslash. The expected line has one, so the screen adds it when it
    // is absent.
    state(f.page)._settings.ruvPath = QStringLiteral("C:\\RUV\\RUVSQL");
    routines(f.page)._redraw();
    auto* info = child<QLabel>(f.w(), QStringLiteral("informationLine"));
    EXPECT_EQ(info->text(),
              QStringLiteral("Server: https://api.example.test    Korisnik:     RUV: C:\\RUV\\RUVSQL\\"
                             "    Token: nije prijavljen"));
    // The fixture's user has the id U7, as the expected text shows. Before this the user piece
    // keeps its label with nothing after it, and the PIB piece is left out.
    f.signIn();
    state(f.page)._webUserName = QStringLiteral("Mlekara Čačak");
    state(f.page)._webUserPib = QStringLiteral("101");
    routines(f.page)._redraw();
    EXPECT_EQ(info->text(),
              QStringLiteral("Server: https://api.example.test    Korisnik: U7 - Mlekara Čačak    PIB: 101"
                             "    RUV: C:\\RUV\\RUVSQL\\    Token: OK"));
    // A name of nothing but spaces counts as no name: the piece shrinks from "U7 - Mlekara Čačak"
    // to "U7", without a dangling dash.
    state(f.page)._webUserName = QStringLiteral("  ");
    routines(f.page)._redraw();
    EXPECT_TRUE(info->text().startsWith(
        QStringLiteral("Server: https://api.example.test    Korisnik: U7    PIB: 101")));
}

// QOR_TEST_VERSION has to be defined as a string literal, since it is joined to "ver." at compile
// time.
TEST(MainScreen, TitleBarShowsNameVersionAndTheLogoWithinItsBox) {
    ScreenFixture f;
    EXPECT_EQ(child<QLabel>(f.w(), QStringLiteral("title"))->text(), QStringLiteral("QOR Sync Manager"));
    // The build's own version: "ver.1.0.0" for the first release, and a
    // later release shows its own.
    EXPECT_EQ(child<QLabel>(f.w(), QStringLiteral("version"))->text(),
              QStringLiteral("ver." QOR_TEST_VERSION));
    auto* logo = child<QLabel>(f.w(), QStringLiteral("logo"));
    // An upper bound rather than an exact size, so a logo of other proportions still passes as
    // long as it fits 108 by 48.
    EXPECT_LE(logo->width(), 108);
    EXPECT_LE(logo->height(), 48);
}

TEST(MainScreen, YearFieldWritesThePageAndFollowsIt) {
    ScreenFixture f;
    state(f.page)._yearController = QStringLiteral("2026");
    routines(f.page)._redraw();
    auto* year = child<QLineEdit>(f.w(), QStringLiteral("year"));
    EXPECT_EQ(year->text(), QStringLiteral("2026"));
    // This direction needs no redraw: the typed text must be in the page's field as soon as typing
    // ends.
    typeInto(year, QStringLiteral("2025"));
    EXPECT_EQ(state(f.page)._yearController, QStringLiteral("2025"));
    state(f.page)._yearController = QStringLiteral("2024");
    // In the other direction the field is written first, and the redraw has to replace what the
    // user typed earlier.
    routines(f.page)._redraw();
    EXPECT_EQ(year->text(), QStringLiteral("2024"));
}

TEST(MainScreen, LogShowsThePageLogInMonospaceAndClears) {
    ScreenFixture f;
    auto* log = child<QPlainTextEdit>(f.w(), QStringLiteral("log"));
    auto* clear = button(f.w(), QStringLiteral("Obriši log"));
    // With an empty log there is nothing to clear, so the button starts disabled.
    EXPECT_FALSE(clear->isEnabled());
    // Under Wine the offscreen platform has no font files to pick a
    // monospaced one from.
    if (!qEnvironmentVariableIsSet("QOR_WINE")) {
        // QFontInfo describes the font that was really picked, while the widget's own font is just
        // the request. A missing monospaced font would therefore show here.
        EXPECT_TRUE(QFontInfo(log->font()).fixedPitch());
    }
    routines(f.page)._appendLog(QStringLiteral("Prva linija"));
    // An entry may hold several lines. Text ending in two spaces is put before its first line, the
    // second line is kept as written, and a newline closes the entry, as the check below expects.
    routines(f.page)._appendLog(QStringLiteral("Blok\n  detalj"));
    EXPECT_EQ(log->toPlainText(), state(f.page)._logText.text());
    EXPECT_TRUE(log->toPlainText().contains(QStringLiteral("  Blok\n  detalj\n")));
    EXPECT_TRUE(clear->isEnabled());
    // A reader's selection survives new lines.
    QTextCursor cursor = log->textCursor();
    cursor.setPosition(2);
    // KeepAnchor leaves the anchor at 2 and moves the position to 12, which selects ten
    // characters.
    cursor.setPosition(12, QTextCursor::KeepAnchor);
    log->setTextCursor(cursor);
    const QString selected = log->textCursor().selectedText();
    // Makes sure that something is selected, as the later comparison would also hold between two
    // empty strings.
    ASSERT_EQ(selected.size(), 10);
    routines(f.page)._appendLog(QStringLiteral("Treća"));
    EXPECT_EQ(log->textCursor().selectedText(), selected);
    // Clearing has to empty the page's log and the view together. If one kept its text, the next
    // appended line would leave them different.
    click(clear);
    EXPECT_TRUE(state(f.page)._logText.text().isEmpty());
    EXPECT_TRUE(log->toPlainText().isEmpty());
    EXPECT_FALSE(clear->isEnabled());
    routines(f.page)._appendLog(QStringLiteral("Nova"));
    EXPECT_EQ(log->toPlainText(), state(f.page)._logText.text());
    // The view follows the newest line after the page asks for it.
    for (int i = 0; i < 40; ++i) {
        routines(f.page)._appendLog(QStringLiteral("linija %1").arg(i));
    }
    EXPECT_TRUE(
        waitUntil([&] { return log->verticalScrollBar()->value() == log->verticalScrollBar()->maximum(); }));
    // Shows that the forty lines really overflow the view. If they all fitted, value and maximum
    // would both be 0 and the wait above would prove nothing.
    EXPECT_GT(log->verticalScrollBar()->maximum(), 0);
}

// Past the page's bound the view drops the oldest entries with the page and
// still shows exactly what the page keeps, a reader's selection included.
TEST(MainScreen, LogViewDropsWhatThePageDropsAndKeepsTheRest) {
    ScreenFixture f;
    auto* log = child<QPlainTextEdit>(f.w(), QStringLiteral("log"));
    // A reference, not a copy, so the later checks see the page's log as it is at that moment.
    const qor::LogLines& kept = state(f.page)._logText;
    auto line = [](qsizetype i) {
        // Entries of several lines and characters of two UTF-16 units move
        // the view's positions differently from a count of lines.
        return i % 5 == 0 ? QStringLiteral("blok %1 𝄞\n  detalj").arg(i) : QStringLiteral("linija %1").arg(i);
    };
    qsizetype i = 0;
    // Stops one entry short of the bound. The page must not have dropped anything yet, and the
    // single append after the selection is what sets off the trim.
    while (kept.size() < qor::LogLines::kKeep + qor::LogLines::kTrimBlock - 1) {
        routines(f.page)._appendLog(line(i++));
    }
    ASSERT_EQ(kept.firstNumber(), 0);
    // An ASSERT, because the positions worked out next make sense just when the view matches the
    // page.
    ASSERT_EQ(log->toPlainText(), kept.text());
    // The reader selects part of the newest entries.
    const int end = log->document()->characterCount() - 1;
    QTextCursor cursor = log->textCursor();
    // characterCount() also counts the closing paragraph mark, so end is the last valid cursor
    // position. The 25 UTF-16 units from end - 30 to end - 5 lie in the newest entries, which
    // survive the trim although their positions move down.
    cursor.setPosition(end - 30);
    cursor.setPosition(end - 5, QTextCursor::KeepAnchor);
    log->setTextCursor(cursor);
    const QString selected = log->textCursor().selectedText();
    // This entry reaches kKeep + kTrimBlock, so the oldest ones go while the selection is in
    // place.
    routines(f.page)._appendLog(line(i++));
    ASSERT_GT(kept.firstNumber(), 0) << "the page dropped nothing";
    EXPECT_EQ(log->toPlainText(), kept.text());
    EXPECT_EQ(log->textCursor().selectedText(), selected);
    // Carries on for more than a whole trim block, so the match is also tested well past the first
    // trim.
    for (int n = 0; n < qor::LogLines::kTrimBlock + 10; ++n) {
        routines(f.page)._appendLog(line(i++));
    }
    EXPECT_EQ(log->toPlainText(), kept.text());
    // An entry made by line() takes one or two blocks, so twice the bound on entries limits the
    // blocks. The view's document must not grow with everything ever written.
    EXPECT_LT(log->document()->blockCount(), 2 * (qor::LogLines::kKeep + qor::LogLines::kTrimBlock));
    click(button(f.w(), QStringLiteral("Obriši log")));
    EXPECT_TRUE(log->toPlainText().isEmpty());
    // After a clear that follows a trim, the view has to start again from the page's new first
    // entry instead of counting on from the dropped ones.
    routines(f.page)._appendLog(QStringLiteral("Nova"));
    EXPECT_EQ(log->toPlainText(), kept.text());
    // Counts entries, not lines of text.
    EXPECT_EQ(kept.size(), 1);
}

// Paints of the log view, counted from the outside.
class PaintCounter : public QObject {
public:
    // Does not own the watched widget. Qt takes the filter off by itself when the counter is
    // destroyed, so a counter can live on the test's stack.
    explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
    int paints = 0;
    // Stays at the clock's zero point until the first paint, so a comparison with a later time is
    // false while nothing has been painted.
    std::chrono::steady_clock::time_point lastPaint;

protected:
    // Sees the event before the widget does. It returns false so that the widget still paints;
    // returning true would swallow the very event being counted.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            lastPaint = std::chrono::steady_clock::now();
        }
        return false;
    }
};

TEST(MainScreen, LogBurstIsPaintedAFewTimesAndEndsWithEveryLineShown) {
    ScreenFixture f;
    auto* log = child<QPlainTextEdit>(f.w(), QStringLiteral("log"));
    // Lets the paints caused by opening the window pass before counting starts.
    spinFor(100ms);
    // A scroll area's contents are painted on its viewport, so that is the widget to watch.
    PaintCounter counter(log->viewport());
    // Lines as a cycle writes them: one per turn of the event loop.
    QElapsedTimer burst;
    burst.start();
    int lines = 0;
    // Taken right after each append, so a paint with a later time comes after the last line was in
    // the text.
    std::chrono::steady_clock::time_point lastLine;
    // Goes on until both 300 ms have passed and 20 lines are written, so a slow machine still
    // produces a real burst.
    while (burst.elapsed() < 300 || lines < 20) {
        routines(f.page)._appendLog(QStringLiteral("linija %1").arg(lines++));
        lastLine = std::chrono::steady_clock::now();
        QCoreApplication::processEvents();
        // Every line is in the view's text at once, painted or not.
        ASSERT_EQ(log->toPlainText(), state(f.page)._logText.text());
    }
    const qint64 took = burst.elapsed();
    // Allows one paint per 50 ms and two to spare: a burst of 300 ms may cause at most 300 / 50 +
    // 2 = 8 paints, however many lines it wrote.
    EXPECT_LE(counter.paints, took / 50 + 2) << lines << " lines in " << took << " ms";
    // After the burst the held-back paint comes, and it shows the last line.
    EXPECT_TRUE(waitUntil([&] { return log->updatesEnabled() && counter.lastPaint > lastLine; }, 2s));
    EXPECT_TRUE(
        waitUntil([&] { return log->verticalScrollBar()->value() == log->verticalScrollBar()->maximum(); }));
}

// The screen timing of the cycle benchmark hands the host window's layout
// and paint events on from a filter: each must still be handled, once.
TEST(MainScreen, InAHostWindowWithScreenTimingOnPaintsAndLayoutStillHappenOnce) {
    QLoggingCategory::setFilterRules(QStringLiteral("qor.ui.cost.debug=true"));
    // Logging rules hold for the whole process. The destructor switches the category off even when
    // an ASSERT leaves the test early, so later tests do not run with it on. Being declared before
    // the host, it runs after the widgets are gone.
    struct Restore {
        ~Restore() { QLoggingCategory::setFilterRules(QStringLiteral("qor.ui.cost.debug=false")); }
    } restore;
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    // Without margins the window fills the host exactly, which the size comparisons below depend
    // on.
    layout->setContentsMargins(0, 0, 0, 0);
    // Owned by the host through the parent argument, so it is not deleted here.
    auto* window = new qor::MainWindow(&host);
    layout->addWidget(window);
    host.resize(900, 600);
    host.show();
    auto* log = child<QPlainTextEdit>(window, QStringLiteral("log"));
    ASSERT_TRUE(waitUntil([&] { return window->size() == host.size(); }));
    // The first layout and paints must be over before the counters are attached, or they would be
    // added to the one paint expected.
    spinFor(100ms);

    PaintCounter hostPaints(&host);
    PaintCounter logPaints(log->viewport());
    host.update();
    // Waits for the first paint. The further 100 ms after it give a second, unwanted paint time to
    // arrive and be counted.
    ASSERT_TRUE(waitUntil([&] { return hostPaints.paints > 0; }, 2s));
    spinFor(100ms);
    EXPECT_EQ(hostPaints.paints, 1);
    // A child's paint is done by the host's top-level window too.
    log->viewport()->update();
    ASSERT_TRUE(waitUntil([&] { return logPaints.paints > 0; }, 2s));
    spinFor(100ms);
    EXPECT_EQ(logPaints.paints, 1);

    // Smaller, which every screen allows; the layout follows.
    const QSize before = window->size();
    // From 900 by 600 this asks for 840 by 560.
    host.resize(host.width() - 60, host.height() - 40);
    // Both conditions are needed: equal sizes alone would also hold if neither widget had changed.
    EXPECT_TRUE(waitUntil([&] { return window->size() != before && window->size() == host.size(); }, 2s))
        << host.width() << "x" << host.height();
}

TEST(MainScreen, MessageBarShowsAndGoesAway) {
    ScreenFixture f;
    // Shortened before the message is shown, so the test can watch the bar go away without waiting
    // for the usual time.
    f.window->setMessageDuration(30ms);
    routines(f.page).services().messageBar->showMessage(QStringLiteral("Uparivanje nije uspelo: x"));
    auto* bar = child(f.w(), QStringLiteral("messageBar"));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(child<QLabel>(f.w(), QStringLiteral("messageText"))->text(),
              QStringLiteral("Uparivanje nije uspelo: x"));
    // The bar belongs in the lower half of the window.
    EXPECT_GT(bar->y(), f.w()->height() / 2);
    EXPECT_TRUE(waitUntil([&] { return !bar->isVisible(); }));
}

// --- firm table --------------------------------------------------------------

const qor::LocalFirmCatalog kCatalog{{QStringLiteral("001"), QStringLiteral("Alfa")},
                                     {QStringLiteral("002"), QStringLiteral("Beta")},
                                     {QStringLiteral("003"), QStringLiteral("Gama")}};

// An active firm also gets its eOtp switch turned on, because the page keeps a firm without
// switches inactive. Both API flags are set, so a test that needs a missing one clears it on the
// returned value.
SyncFirm firm(const char* id, const char* local, bool active = false, const char* apl = "orf") {
    return SyncFirm{.active = active,
                    .localFirm = QString::fromLatin1(local),
                    .firmId = QString::fromLatin1(id),
                    .name = QStringLiteral("Firma ") + QString::fromLatin1(id),
                    .apl = QString::fromLatin1(apl),
                    .hasEotpApi = true,
                    .hasEracApi = true,
                    .syncEotp = active};
}

// Keeps the order of the list, so comparing the result checks the order as well as the contents.
QStringList labels(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) {
        out << combo->itemText(i);
    }
    return out;
}

// The selector sits inside a container widget in its cell, hence the search below it. The row must
// be in or near sight: rows farther off have no cell widget, and the call would go through a null
// pointer.
QComboBox* selectorOf(FirmTable* table, int row) {
    return table->table()->cellWidget(row, FirmTable::LocalId)->findChild<QComboBox*>();
}

// Needs a column that holds a switch, and a row that has its controls at the moment.
QCheckBox* boxOf(FirmTable* table, int row, int column) {
    return table->table()->cellWidget(row, column)->findChild<QCheckBox*>();
}

TEST(FirmTable, SelectorListsTheCatalogInItsOwnOrder) {
    ScreenFixture f;
    // The filter is on by default and the firm added here is inactive, so its row would be missing
    // without this.
    state(f.page)._showOnlyActive = false;
    // Deliberately out of numeric order: a selector that sorted its entries would list 001 first
    // and fail.
    state(f.page)._localFirmCatalog = {{QStringLiteral("003"), QStringLiteral("Gama")},
                                       {QStringLiteral("001"), QStringLiteral("Alfa")},
                                       {QStringLiteral("002"), QStringLiteral("Beta")}};
    f.addFirm(firm("10", ""));
    routines(f.page)._redraw();
    EXPECT_EQ(labels(selectorOf(f.window->firmTable(), 0)),
              (QStringList{"Nije uparena", "003 - Gama", "001 - Alfa", "002 - Beta"}));
}

TEST(FirmTable, SelectorOffersFreeNumbersItsOwnAndFlagsUnknownOnes) {
    ScreenFixture f;
    state(f.page)._showOnlyActive = false;
    state(f.page)._localFirmCatalog = kCatalog;
    f.addFirm(firm("10", "001"));
    // The spaces must be ignored. Otherwise 002 would count as free for the other rows, and this
    // row would be flagged as unknown.
    f.addFirm(firm("11", " 002 "));
    f.addFirm(firm("12", ""));
    f.addFirm(firm("13", "009"));
    routines(f.page)._redraw();
    FirmTable* table = f.window->firmTable();
    ASSERT_EQ(table->table()->rowCount(), 4);
    // A row offers the unpaired choice, its own number and the numbers no firm has taken. With 001
    // and 002 in use just 003 is free, so the first row gets 001 and 003. The unknown 009 is kept
    // as a flagged entry, because leaving it out would hide what the firm is paired with.
    const QStringList expected[] = {
        {"Nije uparena", "001 - Alfa", "003 - Gama"},
        {"Nije uparena", "002 - Beta", "003 - Gama"},
        {"Nije uparena", "003 - Gama"},
        {"Nije uparena", "009 - nije u FIRME.INI", "003 - Gama"},
    };
    const char* current[] = {"001 - Alfa", "002 - Beta", "Nije uparena", "009 - nije u FIRME.INI"};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(labels(selectorOf(table, row)), expected[row]) << row;
        EXPECT_EQ(selectorOf(table, row)->currentText(), QString::fromLatin1(current[row])) << row;
    }
    // The list opens wider than the closed selector.
    QComboBox* first = selectorOf(table, 0);
    first->showPopup();
    EXPECT_EQ(first->view()->width(), 435);
    EXPECT_LT(first->width(), 435);
    first->hidePopup();
    // An unpaired firm cannot be ticked active; paired ones can.
    EXPECT_FALSE(boxOf(table, 2, FirmTable::Active)->isEnabled());
    EXPECT_TRUE(boxOf(table, 3, FirmTable::Active)->isEnabled());
    const QStringList headers{"Aktivan", "Server_ID", "Lokal_ID", "Naziv firme", "PIB",
                              "eOtp",    "eRač",      "Fisk",     "Status",      "Zadnji sync"};
    // The texts must stand in the order of the column enum, with one for each column, since
    // headers[c] is read up to ColumnCount.
    for (int c = 0; c < FirmTable::ColumnCount; ++c) {
        EXPECT_EQ(table->table()->horizontalHeaderItem(c)->text(), headers[c]);
    }
}

TEST(FirmTable, SwitchesFollowTheFirmsApplicationsAndSelectorsWaitForASync) {
    ScreenFixture f;
    state(f.page)._showOnlyActive = false;
    // With "O" as its applications and no eRač key, eOtp is the one switch left to this firm.
    SyncFirm onlyOtp = firm("20", "001", false, "O");
    onlyOtp.hasEracApi = false;
    // Has the applications but neither key. Fisk stays available, which shows that it does not
    // depend on those two keys.
    SyncFirm noKeys = firm("21", "002", false, "orf");
    noKeys.hasEotpApi = false;
    noKeys.hasEracApi = false;
    f.addFirm(onlyOtp);
    f.addFirm(noKeys);
    routines(f.page)._redraw();
    FirmTable* table = f.window->firmTable();
    EXPECT_TRUE(boxOf(table, 0, FirmTable::Eotp)->isEnabled());
    EXPECT_FALSE(boxOf(table, 0, FirmTable::Erac)->isEnabled());
    EXPECT_FALSE(boxOf(table, 0, FirmTable::Fisk)->isEnabled());
    EXPECT_FALSE(boxOf(table, 1, FirmTable::Eotp)->isEnabled());
    EXPECT_FALSE(boxOf(table, 1, FirmTable::Erac)->isEnabled());
    EXPECT_TRUE(boxOf(table, 1, FirmTable::Fisk)->isEnabled());

    // A running sync locks the pairing selector, while the switches can still be changed.
    state(f.page)._busy = true;
    routines(f.page)._redraw();
    EXPECT_FALSE(selectorOf(table, 0)->isEnabled());
    EXPECT_TRUE(boxOf(table, 0, FirmTable::Eotp)->isEnabled());
    EXPECT_TRUE(boxOf(table, 0, FirmTable::Active)->isEnabled());

    // Ticks go to the page's routines, which keep a firm without switches
    // inactive.
    click(boxOf(table, 0, FirmTable::Active));
    EXPECT_FALSE(state(f.page)._firms[0]->active);
    // Qt ticks a box by itself when it is clicked, so the table has to take the tick back after
    // the page refuses.
    EXPECT_FALSE(boxOf(table, 0, FirmTable::Active)->isChecked());
    // With one switch on, the same click on Active that was refused above is accepted.
    click(boxOf(table, 0, FirmTable::Eotp));
    EXPECT_TRUE(waitUntil([&] { return state(f.page)._firms[0]->syncEotp; }));
    click(boxOf(table, 0, FirmTable::Active));
    EXPECT_TRUE(waitUntil([&] { return state(f.page)._firms[0]->active; }));
    EXPECT_TRUE(boxOf(table, 0, FirmTable::Active)->isChecked());
    click(boxOf(table, 1, FirmTable::Fisk));
    EXPECT_TRUE(waitUntil([&] { return state(f.page)._firms[1]->syncFiscal; }));
}

TEST(FirmTable, OnlyActiveFilterAndRowSelection) {
    ScreenFixture f;
    f.addFirm(firm("30", "001", true));
    f.addFirm(firm("31", "002", false));
    routines(f.page)._redraw();
    FirmTable* table = f.window->firmTable();
    auto* onlyActive = child<QCheckBox>(f.w(), QStringLiteral("onlyActive"));
    EXPECT_EQ(onlyActive->text(), QStringLiteral("Prikaži samo aktivne"));
    EXPECT_TRUE(onlyActive->isChecked());
    EXPECT_EQ(table->table()->rowCount(), 1);

    click(onlyActive);
    EXPECT_FALSE(state(f.page)._showOnlyActive);
    ASSERT_EQ(table->table()->rowCount(), 2);

    // Clicks in the name column, which holds plain text and no control that would take the click.
    // visualRect() is in viewport coordinates, so the click has to go to the viewport.
    auto clickRow = [&](int row) {
        QTableWidget* t = table->table();
        const QRect cell = t->visualRect(t->model()->index(row, FirmTable::Name));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, cell.center());
    };
    clickRow(1);
    EXPECT_EQ(state(f.page)._selectedFirmId, QStringLiteral("31"));
    // The selection is a background set on the row's items, and a row that is not selected must
    // have no brush at all.
    EXPECT_EQ(table->table()->item(1, FirmTable::Name)->background().color(), qor::selectedRowColour());
    EXPECT_EQ(table->table()->item(0, FirmTable::Name)->background().style(), Qt::NoBrush);
    // The inactive selected firm leaves the selection when the filter comes on.
    click(onlyActive);
    EXPECT_FALSE(state(f.page)._selectedFirmId.has_value());
    EXPECT_EQ(table->table()->rowCount(), 1);

    clickRow(0);
    EXPECT_EQ(state(f.page)._selectedFirmId, QStringLiteral("30"));
    // Switching the filter off and on again keeps the selection, because firm 30 is active and its
    // row is never hidden.
    click(onlyActive);
    click(onlyActive);
    EXPECT_EQ(state(f.page)._selectedFirmId, QStringLiteral("30"));
    // A second click on the selected row clears the selection.
    clickRow(0);
    EXPECT_FALSE(state(f.page)._selectedFirmId.has_value());
}

TEST(FirmTable, ALogLineLeavesTheTableAloneAndAFirmsChangeRedrawsOnlyItsRow) {
    ScreenFixture f;
    f.addFirm(firm("45", "001", true));
    f.addFirm(firm("46", "002", true));
    f.addFirm(firm("47", "003", true));
    routines(f.page)._redraw();
    QTableWidget* table = f.window->firmTable()->table();
    ASSERT_EQ(table->rowCount(), 3);
    // Created after the first redraw, so that one is not counted. It must stay at zero to the end:
    // neither log lines nor _firmShown() may cause a redraw of the whole screen.
    QSignalSpy redraws(f.page.get(), &qor::SyncHomePage::stateChanged);
    QList<int> rowsTouched;
    // The table emits itemChanged when an item's data is set, so a row that is rewritten leaves
    // its number in the list.
    QObject::connect(table, &QTableWidget::itemChanged,
                     [&](QTableWidgetItem* item) { rowsTouched << item->row(); });

    // A status changed without telling the screen stays unseen however many
    // log lines follow: a line redraws the log alone.
    qor::SyncFirm& second = *state(f.page)._firms[1];
    second.status = QStringLiteral("Greška BOTH sinhronizacije: pukla veza");
    second.lastSync = QStringLiteral("01.01.2027 03:00");
    for (int i = 0; i < 40; ++i) {
        routines(f.page)._appendLog(QStringLiteral("Firma 002 BOTH: red %1").arg(i));
    }
    // Gives a delayed refresh time to run, so an untouched table is not just one that has yet to
    // be updated.
    spinFor(80ms);
    EXPECT_TRUE(child<QPlainTextEdit>(f.w(), QStringLiteral("log"))
                    ->toPlainText()
                    .contains(QStringLiteral("Firma 002 BOTH: red 39")));
    EXPECT_EQ(table->item(1, FirmTable::Status)->text(), QString());
    EXPECT_TRUE(rowsTouched.isEmpty());

    // Now the page reports the change, and the texts must be there when the call returns.
    routines(f.page)._firmShown(state(f.page)._firms[1]);
    EXPECT_EQ(table->item(1, FirmTable::Status)->text(),
              QStringLiteral("Greška BOTH sinhronizacije: pukla veza"));
    EXPECT_EQ(table->item(1, FirmTable::LastSync)->text(), QStringLiteral("01.01.2027 03:00"));
    // Needed before the next check, since all_of is true for an empty list.
    EXPECT_FALSE(rowsTouched.isEmpty());
    EXPECT_TRUE(std::all_of(rowsTouched.begin(), rowsTouched.end(), [](int row) { return row == 1; }));
    EXPECT_EQ(redraws.count(), 0);
}

TEST(FirmTable, RowsFarFromSightGetTheirControlsAsTheyComeNear) {
    ScreenFixture f;
    state(f.page)._showOnlyActive = false;
    constexpr int kFirms = 300;
    for (int i = 0; i < kFirms; ++i) {
        const QByteArray id = QByteArray::number(1000 + i);
        // Padded to three digits: i = 7 gives the id "1007" and the number "007", and being odd
        // the firm is inactive.
        const QByteArray local = QString::number(i).rightJustified(3, QLatin1Char('0')).toLatin1();
        f.addFirm(firm(id.constData(), local.constData(), i % 2 == 0));
    }
    routines(f.page)._redraw();
    QCoreApplication::processEvents();
    FirmTable* table = f.window->firmTable();
    QTableWidget* t = table->table();
    ASSERT_EQ(t->rowCount(), kFirms);
    ASSERT_NE(t->cellWidget(0, FirmTable::Active), nullptr);
    // Controls are made for rows in or near sight, so with 300 firms the last row has none yet.
    EXPECT_EQ(t->cellWidget(kFirms - 1, FirmTable::Active), nullptr);
    EXPECT_EQ(t->cellWidget(kFirms - 1, FirmTable::LocalId), nullptr);
    // Every row has its texts, in sight or not.
    EXPECT_EQ(t->item(kFirms - 1, FirmTable::ServerId)->text(), QStringLiteral("1299"));

    // A change while the row has no controls shows once it has them.
    state(f.page)._firms[kFirms - 3]->syncEotp = true;
    // The row has no box to tick at this point. The value must be picked up when its controls are
    // made, which the check on its eOtp box confirms further down.
    routines(f.page)._firmShown(state(f.page)._firms[kFirms - 3]);
    t->verticalScrollBar()->setValue(t->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    ASSERT_NE(t->cellWidget(kFirms - 1, FirmTable::LocalId), nullptr);
    // Controls are also given up again once a row is far away, so their number does not grow as
    // the user scrolls.
    EXPECT_EQ(t->cellWidget(0, FirmTable::Active), nullptr);
    for (const int row : {kFirms - 1, kFirms - 2, kFirms - 3}) {
        EXPECT_EQ(boxOf(table, row, FirmTable::Active)->isChecked(), row % 2 == 0) << row;
        EXPECT_TRUE(boxOf(table, row, FirmTable::Active)->isEnabled()) << row;
        // No catalogue is set in this test, so every pairing is flagged as unknown. The number
        // needs no padding here because these three rows are 297 to 299.
        EXPECT_EQ(selectorOf(table, row)->currentText(),
                  QString::number(row) + QStringLiteral(" - nije u FIRME.INI"))
            << row;
    }
    EXPECT_TRUE(boxOf(table, kFirms - 3, FirmTable::Eotp)->isChecked());

    // Its switches act on its firm.
    click(boxOf(table, kFirms - 1, FirmTable::Eotp));
    EXPECT_TRUE(waitUntil([&] { return state(f.page)._firms[kFirms - 1]->syncEotp; }));

    // Rows made above rows that hold their controls come before them when
    // tabbing: each row's selector leads to the next row's first switch.
    QScrollBar* bar = t->verticalScrollBar();
    // Goes back far enough for rows above to get controls while rows further down still hold
    // theirs, which is the order of creation that could upset tabbing.
    bar->setValue(bar->value() - 30 * t->rowHeight(0));
    QCoreApplication::processEvents();
    // Follows Qt's focus chain and skips widgets that do not take focus by Tab. The chain is a
    // ring, so the walk ends at the starting widget when there is no other stop.
    auto nextTabStop = [](QWidget* from) {
        QWidget* next = from->nextInFocusChain();
        while (next != from && !(next->focusPolicy() & Qt::TabFocus)) {
            next = next->nextInFocusChain();
        }
        return next;
    };
    int checked = 0;
    for (int row = 0; row + 1 < kFirms; ++row) {
        // Compares neighbours that both have controls; at the edges of the range one of the two
        // has none.
        if (t->cellWidget(row, FirmTable::LocalId) && t->cellWidget(row + 1, FirmTable::LocalId)) {
            EXPECT_EQ(nextTabStop(selectorOf(table, row)), boxOf(table, row + 1, FirmTable::Active)) << row;
            ++checked;
        }
    }
    // Without this the loop would pass even if no pair of rows had been compared.
    EXPECT_GT(checked, 50);

    t->verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    ASSERT_NE(t->cellWidget(0, FirmTable::Active), nullptr);
    // The controls of the first rows were made a second time, so their ticks must come from the
    // firms and not from the boxes that were given up.
    EXPECT_TRUE(boxOf(table, 0, FirmTable::Active)->isChecked());
    EXPECT_FALSE(boxOf(table, 1, FirmTable::Active)->isChecked());
    EXPECT_EQ(t->cellWidget(kFirms - 1, FirmTable::Active), nullptr);
}

TEST(FirmTable, UntickingAnActiveFirmWhileOnlyActiveAreShownDropsItsRow) {
    ScreenFixture f;
    f.addFirm(firm("35", "001", true));
    f.addFirm(firm("36", "002", true));
    routines(f.page)._redraw();
    FirmTable* table = f.window->firmTable();
    ASSERT_EQ(table->table()->rowCount(), 2);
    // The box that is clicked goes away with its row while it reports the
    // click.
    click(boxOf(table, 0, FirmTable::Active));
    EXPECT_TRUE(waitUntil([&] { return table->table()->rowCount() == 1; }));
    // The firm itself stays in the page's list at index 0; just its row is gone from the table.
    EXPECT_FALSE(state(f.page)._firms[0]->active);
    EXPECT_EQ(table->table()->item(0, FirmTable::ServerId)->text(), QStringLiteral("36"));
    // Lets work put off to the event loop, such as a delayed deletion of the clicked box, run
    // while the window still exists.
    spinFor(20ms);
}

TEST(FirmTable, LowerScrollbarAndTableMoveTogetherWithoutEcho) {
    ScreenFixture f;
    // Narrow enough that the columns do not fit, so there is something to scroll.
    f.window->resize(700, 720);
    state(f.page)._showOnlyActive = false;
    f.addFirm(firm("40", "001"));
    routines(f.page)._redraw();
    QTest::qWait(1);
    FirmTable* table = f.window->firmTable();
    QScrollBar* inner = table->table()->horizontalScrollBar();
    QScrollBar* lower = table->lowerScrollBar();
    // Makes sure that the positions 150 and 60 used below lie inside the range and are not cut
    // off.
    ASSERT_GT(inner->maximum(), 200);
    EXPECT_EQ(lower->maximum(), inner->maximum());
    EXPECT_EQ(lower->height(), 18);
    EXPECT_TRUE(lower->isVisible());
    EXPECT_EQ(table->table()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    QSignalSpy innerMoves(inner, &QScrollBar::valueChanged);
    QSignalSpy lowerMoves(lower, &QScrollBar::valueChanged);
    lower->setValue(150);
    EXPECT_EQ(inner->value(), 150);
    inner->setValue(60);
    EXPECT_EQ(lower->value(), 60);
    // Two moves were made, one on either bar, and each bar reports one of its own and one made to
    // follow. A higher count would mean a move was echoed back.
    EXPECT_EQ(innerMoves.count(), 2);
    EXPECT_EQ(lowerMoves.count(), 2);
    EXPECT_FALSE(state(f.page)._syncingScrollbars);

    // While one follows the other, a third move is not passed on.
    state(f.page)._syncingScrollbars = true;
    // The flag is set by hand to stand for a move in progress, so the lower bar goes to 10 while
    // the inner one stays at 60.
    lower->setValue(10);
    EXPECT_EQ(inner->value(), 60);
    state(f.page)._syncingScrollbars = false;
}

TEST(FirmTable, FollowingClampsToTheTargetRangeAndNeedsBothBars) {
    qor::SyncHomePage page;
    QScrollBar source(Qt::Horizontal);
    QScrollBar target(Qt::Horizontal);
    source.setRange(0, 500);
    target.setRange(0, 300);
    source.setValue(480);
    // 480 lies beyond the target's range, so the target stops at its maximum of 300.
    qor::syncHorizontalControllers(page, &source, &target);
    EXPECT_EQ(target.value(), 300);
    // Moves the source within the target's range, so a call that wrongly acted with one bar
    // missing could show as 120 instead of 300.
    source.setValue(120);
    qor::syncHorizontalControllers(page, &source, nullptr);
    qor::syncHorizontalControllers(page, nullptr, &target);
    EXPECT_EQ(target.value(), 300);
    // This page was made without the fixture, so the test disposes of it itself.
    page.dispose();
}

} // namespace
