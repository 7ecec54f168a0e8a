// Runs the real program and walks through it like a user, saving a picture
// of the whole screen at each step: signed out, the login dialog, signed in
// with firms, the settings and firm dialogs, a sync in progress, the exit
// question. Used by scripts/screenshot under Xvfb.
//
//   qor_sync_screens OUT_DIR OUTBOX_FILE PIB EMAIL
//
// The settings (server address, RUV folder) come from the preferences file
// the environment names (QOR_SYNC_PREFS).
#include "page/sync_home_page.h"
#include "platform/wine.h"
#include "ui/firm_edit_dialog.h"
#include "ui/firm_table.h"
#include "ui/login_dialog.h"
#include "ui/main_window.h"
#include "ui/qor_sync_app.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

using namespace std::chrono_literals;

namespace {

// Passed by reference into every step of the walk, so it has to outlive the coroutines; main keeps
// it in its own frame until the event loop returns. A failed step raises failures and the walk
// goes on, and the total decides the exit code at the end.
struct Walk {
    QString out;
    QString outbox;
    QString pib;
    QString email;
    qor::QorSyncApp* app = nullptr;
    int failures = 0;
};

void note(const QString& text) {
    std::fprintf(stderr, "screens: %s\n", qPrintable(text));
}

// Polls on the event loop, so the program under test keeps running between checks. The predicate
// is tried before the first sleep, and a timeout gives false instead of throwing. With the default
// 15 s that is 300 sleeps of 50 ms. Lambdas passed here capture locals by reference, which holds
// because each call is awaited on the spot.
QCoro::Task<bool> until(std::function<bool()> pred, std::chrono::milliseconds limit = 15s) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
        if (pred()) {
            co_return true;
        }
        co_await QCoro::sleepFor(50ms);
    }
    // One last check, so a condition that came true during the final 50 ms still counts.
    co_return pred();
}

QCoro::Task<> shoot(Walk& w, const QString& name) {
    // Leaves the event loop time to paint what the previous step changed before the screen is
    // read.
    co_await QCoro::sleepFor(250ms);
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window id 0 stands for the whole screen, so dialogs that are windows of their own get into
    // the picture too.
    const QPixmap picture = screen->grabWindow(0);
    const QString path = w.out + QLatin1Char('/') + name + QStringLiteral(".png");
    if (picture.isNull() || !picture.save(path)) {
        note(QStringLiteral("could not save ") + path);
        ++w.failures;
    } else {
        note(QStringLiteral("saved ") + path);
    }
}

// Compares the whole label, so a reworded button is no longer found. The search goes only below
// root: "Prijava" is on both the main window and the login dialog, and root decides which one is
// meant.
QAbstractButton* buttonIn(QWidget* root, const QString& text) {
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        if (b->text() == text && b->isVisible()) {
            return b;
        }
    }
    return nullptr;
}

// Finds a dialog by its type among the top-level windows. Hidden ones are passed over, so a dialog
// that was closed but not yet deleted does not count as open.
template <typename D>
D* openDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<D*>(widget); d && d->isVisible()) {
            return d;
        }
    }
    return nullptr;
}

void type(QLineEdit* field, const QString& text) {
    // With everything selected, insert replaces the old contents instead of adding to them.
    field->selectAll();
    field->insert(text);
    emit field->textEdited(text);
}

// A null root is handled like a missing button, so the result of openDialog can be passed straight
// in: a dialog that never opened becomes one counted failure, not a crash.
bool press(Walk& w, QWidget* root, const QString& text) {
    QAbstractButton* b = root ? buttonIn(root, text) : nullptr;
    if (!b) {
        note(QStringLiteral("no button ") + text);
        ++w.failures;
        return false;
    }
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

// Reads the file afresh on each call and lets the last matching line win: after "pib=101
// code=111111" and "pib=101 code=222222" the result is 222222. A file that can't be opened and a
// pib without a code both give an empty string, which the caller's polling takes as "not yet".
QString newestCode(const QString& outbox, const QString& pib) {
    QFile f(outbox);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    QString code;
    static const QRegularExpression pattern(QStringLiteral("pib=(\\S+) code=(\\d{6})"));
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const auto m = pattern.match(line);
        if (m.hasMatch() && m.captured(1) == pib) {
            code = m.captured(2);
        }
    }
    return code;
}

// The steps build on each other: the firm table needs the sign-in, and the sync needs a firm that
// is paired and active. Buttons are found by their Serbian labels and progress is read from the
// log text, so changing either in the program means changing it here.
QCoro::Task<> walk(Walk& w) {
    co_await w.app->start();
    qor::SyncHomePage* page = w.app->page();
    qor::MainWindow* window = w.app->window();
    co_await until([&] { return page->view().logText().contains(QStringLiteral("Aplikacija pokrenuta")); });
    co_await shoot(w, QStringLiteral("01_main_signed_out"));

    press(w, window, QStringLiteral("Prijava"));
    co_await until([] { return openDialog<qor::LoginDialog>() != nullptr; });
    if (auto* login = openDialog<qor::LoginDialog>()) {
        type(login->findChild<QLineEdit*>(QStringLiteral("pib")), w.pib);
        type(login->findChild<QLineEdit*>(QStringLiteral("email")), w.email);
        co_await shoot(w, QStringLiteral("02_login_dialog"));
        press(w, login, QStringLiteral("Pošalji zahtev za kod"));
        // The outbox shows that the code was issued, while _loading shows whether the dialog is
        // done with the request. Both are needed before typing, as the code can be in the file
        // while the dialog is still busy.
        co_await until([&] { return !newestCode(w.outbox, w.pib).isEmpty() && !login->_loading; });
        type(login->findChild<QLineEdit*>(QStringLiteral("code")), newestCode(w.outbox, w.pib));
        co_await shoot(w, QStringLiteral("03_login_code_sent"));
        press(w, login, QStringLiteral("Prijava"));
    }
    // A token alone is not enough, since the steps below work on the firm list.
    if (!co_await until(
            [&] { return page->view().loginData().hasToken() && !page->view().firms().isEmpty(); })) {
        note(QStringLiteral("sign-in did not finish"));
        ++w.failures;
    }
    co_await until([&] { return !page->view().busy(); });

    // Refresh, show every firm, pair the unpaired one through its selector,
    // switch the paired one's e-documents on and make it active, select it.
    press(w, window, QStringLiteral("Osveži firme"));
    // The log keeps its earlier lines, so a single occurrence may come from before this press; the
    // second one is waited for.
    co_await until(
        [&] { return page->view().logText().count(QStringLiteral("Firme sa WEB-a osvežene")) >= 2; });
    QTest::mouseClick(window->findChild<QCheckBox*>(QStringLiteral("onlyActive")), Qt::LeftButton);
    qor::FirmTable* table = window->firmTable();
    // The row count is read again on each pass, because pairing a firm below hands control back to
    // the event loop and the table may change meanwhile.
    for (int row = 0; row < table->rowFirms().size(); ++row) {
        const qor::SyncFirmPtr firm = table->rowFirms()[row];
        if (!firm->localFirm.trimmed().isEmpty()) {
            continue;
        }
        auto* selector = table->table()->cellWidget(row, qor::FirmTable::LocalId)->findChild<QComboBox*>();
        // A selector with one entry has nothing to choose. Otherwise the last entry is taken:
        // index 2 out of 3.
        if (selector && selector->count() > 1) {
            selector->setCurrentIndex(selector->count() - 1);
            // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the
            // user, so it is emitted by hand.
            emit selector->activated(selector->count() - 1);
            co_await until([&] { return !firm->localFirm.isEmpty() && !page->view().busy(); });
        }
    }
    for (const qor::SyncFirmPtr& firm : page->view().firms()) {
        // Only the first firm that can sync eotp and has a local firm is set up; the break leaves
        // the others as they are. Each call is awaited before the next one starts.
        if (firm->canSyncEotp() && !firm->localFirm.trimmed().isEmpty()) {
            co_await page->_setFirmApp(firm, true, true);
            if (firm->canSyncErac()) {
                co_await page->_setFirmApp(firm, false, true);
            }
            co_await page->_setFirmActive(firm, true);
            page->_toggleFirmSelection(firm->firmId);
            break;
        }
    }
    co_await shoot(w, QStringLiteral("04_main_signed_in"));

    press(w, window, QStringLiteral("Podešavanja"));
    co_await until([] { return openDialog<qor::SettingsDialog>() != nullptr; });
    co_await shoot(w, QStringLiteral("05_settings_dialog"));
    press(w, openDialog<qor::SettingsDialog>(), QStringLiteral("Odustani"));

    press(w, window, QStringLiteral("Dodaj firmu"));
    co_await until([] { return openDialog<qor::FirmEditDialog>() != nullptr; });
    if (auto* firm = openDialog<qor::FirmEditDialog>()) {
        type(firm->findChild<QLineEdit*>(QStringLiteral("localFirm")), QStringLiteral("3"));
        type(firm->findChild<QLineEdit*>(QStringLiteral("name")), QStringLiteral("Ručno uneta firma d.o.o."));
        type(firm->findChild<QLineEdit*>(QStringLiteral("pib")), QStringLiteral("123456789"));
        co_await shoot(w, QStringLiteral("06_firm_dialog"));
        // Left through "Odustani" and not "Snimi", as the values are typed only for the picture.
        press(w, firm, QStringLiteral("Odustani"));
    }

    // A cycle may be over before the screen could be read back, so the
    // window draws itself into the picture the moment it shows the run
    // (it redraws first, being connected before this).
    bool shotDuringSync = false;
    const QString duringSync = w.out + QStringLiteral("/07_main_during_sync.png");
    auto connection = QObject::connect(page, &qor::SyncHomePage::stateChanged, window, [&] {
        // The state can change many times in one run, and the flag lets only the first fitting
        // change draw a picture. It is set before saving, so a failed save is counted once and
        // does not hold up the wait below.
        if (!shotDuringSync && page->view().busy() && page->view().autoRunning()) {
            shotDuringSync = true;
            if (window->grab().save(duringSync)) {
                note(QStringLiteral("saved ") + duringSync);
            } else {
                ++w.failures;
            }
        }
    });
    press(w, window, QStringLiteral("Sinhronizacija"));
    if (!co_await until([&] { return shotDuringSync; }, 5s)) {
        note(QStringLiteral("no sync run started"));
        ++w.failures;
    }
    // The lambda refers to locals of this coroutine, so it must not stay connected after the walk
    // ends.
    QObject::disconnect(connection);
    press(w, window, QStringLiteral("Izlaz"));
    co_await shoot(w, QStringLiteral("08_exit_dialog"));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Found by object name, not by type. If no question is open, nothing is pressed and no
        // failure is counted.
        if (widget->objectName() == QStringLiteral("questionDialog") && widget->isVisible()) {
            press(w, widget, QStringLiteral("Ne"));
        }
    }
    // The run goes on behind the exit question, so it gets up to 60 s to finish before the last
    // picture.
    co_await until([&] { return !page->view().busy(); }, 60s);
    co_await shoot(w, QStringLiteral("09_main_after_sync"));
    press(w, window, QStringLiteral("Zaustavi rad"));
    if (!co_await until(
            [&] { return page->view().logText().contains(QStringLiteral("Auto sync zaustavljen.")); })) {
        ++w.failures;
    }
    // Makes exec in main return, with 0 only if no step failed.
    QCoreApplication::exit(w.failures == 0 ? 0 : 1);
}

// The timer that starts this does not await the task, so an exception left inside it would reach
// nobody and the program would sit until the time limit. Here it is printed and ends the run with
// 1.
QCoro::Task<> walkGuarded(Walk& w) {
    try {
        co_await walk(w);
    } catch (const std::exception& e) {
        note(QStringLiteral("walk failed: ") + QString::fromUtf8(e.what()));
        QCoreApplication::exit(1);
    }
}

} // namespace

// Exit codes: 0 for a full walk, 1 for failed steps or an exception, 2 for wrong arguments, 3 for
// the time limit.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OUT_DIR OUTBOX_FILE PIB EMAIL\n", argv[0]);
        return 2;
    }
    // Comes before QApplication, whose constructor loads the platform plugin and its font
    // handling.
    qor::useFreeTypeFontsUnderWine();
    QApplication app(argc, argv);
    qor::prepareApplication(app);
    Walk w{.out = QString::fromLocal8Bit(argv[1]),
           .outbox = QString::fromLocal8Bit(argv[2]),
           .pib = QString::fromLocal8Bit(argv[3]),
           .email = QString::fromLocal8Bit(argv[4])};
    QDir().mkpath(w.out);
    // Declared after app, so it is destroyed first, while QApplication still exists.
    qor::QorSyncApp root;
    w.app = &root;
    // Starts the walk from inside the event loop; an exit call made before exec would have no
    // effect.
    QTimer::singleShot(0, [&w] { walkGuarded(w); });
    // A walk that hangs still ends.
    QTimer::singleShot(180s, [] {
        note(QStringLiteral("time limit reached"));
        QCoreApplication::exit(3);
    });
    return QApplication::exec();
}
