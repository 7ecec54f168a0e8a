/*
 * Runs the login dialog against a test HTTP server that answers from queued responses.
 * LoginFixture puts the server's address in the settings, starts ask and keeps its task; a test
 * then queues an answer for a path, clicks, and waits until a widget shows the outcome. Control
 * goes from /sync/login/request, which makes the code field usable, to /sync/login/confirm, which
 * ends the task with the login data. An answer has to be queued before the click that needs it,
 * and a fixture serves one run of the dialog, since its task is moved out to be finished.
 */
#include "page/secret_mask.h"
#include "support/fakes.h"
#include "support/run_task.h"
#include "support/test_http_server.h"
#include "ui/login_dialog.h"
#include "ui_driver.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace qortest;
using qor::LoginDialog;
using qor::SyncLoginData;

// The dialog open against a scriptable server; the store, clock and host
// are the test's own.
struct LoginFixture {
    // The default, empty login stands for the state after a logout. The server's address has to be
    // in the settings before ask is called with them.
    LoginFixture(SyncLoginData login = {}) {
        settings.serverUrl = server.baseUrl();
        task.emplace(LoginDialog::ask(nullptr, settings, login));
        dialog = openDialog<LoginDialog>();
        // EXPECT is used because the fatal ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_NE(dialog, nullptr);
    }
    QLineEdit* field(const char* name) const { return child<QLineEdit>(dialog, QString::fromLatin1(name)); }
    QLabel* line(const char* name) const { return child<QLabel>(dialog, QString::fromLatin1(name)); }
    QPushButton* requestButton() const { return child<QPushButton>(dialog, QStringLiteral("requestCode")); }
    QPushButton* loginButton() const { return child<QPushButton>(dialog, QStringLiteral("login")); }
    QAbstractButton* cancelButton() const { return button(dialog, QStringLiteral("Odustani")); }
    // Parses the body of the latest request to reach the server, whatever its path. Wait for the
    // effect of a request before calling this, or an earlier body may be read.
    nlohmann::json lastBody() const { return nlohmann::json::parse(server.lastRequest().body); }

    // Members are destroyed in reverse order, so the task goes before the settings, server and
    // platform that were set up ahead of it.
    ScopedPlatform platform;
    TestHttpServer server;
    qor::SyncSettings settings;
    std::optional<QCoro::Task<std::optional<SyncLoginData>>> task;
    // Valid while the dialog is open; do not use it or the lookups above once the task has
    // finished.
    LoginDialog* dialog = nullptr;
};

const char* kCodeSent = R"({"ok": true, "message": "Kod za prijavu je poslat na email o***@firma.rs."})";

// With no stored login the fields are empty, and just the code request and cancelling are
// possible: a code cannot be entered before one has been asked for.
TEST(LoginDialog, OpensEmptyAfterLogoutWithCodeAndLoginDisabled) {
    LoginFixture f;
    EXPECT_EQ(f.dialog->windowTitle(), QStringLiteral("Prijava QOR Sync Manager"));
    EXPECT_TRUE(f.field("pib")->text().isEmpty());
    EXPECT_TRUE(f.field("email")->text().isEmpty());
    EXPECT_FALSE(f.field("code")->isEnabled());
    EXPECT_FALSE(f.loginButton()->isEnabled());
    EXPECT_EQ(f.loginButton()->text(), QStringLiteral("Prijava"));
    EXPECT_EQ(f.requestButton()->text(), QStringLiteral("Pošalji zahtev za kod"));
    EXPECT_TRUE(f.requestButton()->isEnabled());
    EXPECT_FALSE(f.line("info")->isVisible());
    EXPECT_FALSE(f.line("error")->isVisible());
    EXPECT_EQ(child<QLabel>(f.dialog, QStringLiteral("pibLabel"))->text(), QStringLiteral("PIB korisnika"));
    EXPECT_EQ(child<QLabel>(f.dialog, QStringLiteral("emailLabel"))->text(),
              QStringLiteral("Email operatera 00"));
    EXPECT_EQ(child<QLabel>(f.dialog, QStringLiteral("codeLabel"))->text(), QStringLiteral("Kod sa emaila"));
    EXPECT_EQ(
        child<QLabel>(f.dialog, QStringLiteral("intro"))->text(),
        QStringLiteral("Prijava mora biti preko emaila operatera 00. Unesite PIB i email, zatim pošaljite "
                       "zahtev za kod."));
    EXPECT_EQ(
        child<QLabel>(f.dialog, QStringLiteral("note"))->text(),
        QStringLiteral("Sync Manager šalje app_id=sync i ne zauzima operatera 00 kao aktivnu eOtpremnice "
                       "sesiju."));
    EXPECT_EQ(child<QLabel>(f.dialog, QStringLiteral("note"))->font().pixelSize(), 12);
    // Leaving the dialog lets the task finish within the test, with an empty result.
    click(f.cancelButton());
    EXPECT_FALSE(runTask(std::move(*f.task), 5s).has_value());
}

// Follows one dialog through a successful code request and then a refused one, checking which
// controls are locked at each stage.
TEST(LoginDialog, CodeRequestShowsLoadingThenTheServersMessage) {
    LoginFixture f(SyncLoginData{.pib = QStringLiteral("100200300"), .email = QStringLiteral("op@firma.rs")});
    EXPECT_EQ(f.field("pib")->text(), QStringLiteral("100200300"));
    EXPECT_EQ(f.field("email")->text(), QStringLiteral("op@firma.rs"));
    // The 300 ms delay holds the answer back so that the checks of the locked state run before it
    // arrives.
    f.server.queue("/sync/login/request", {.status = 200, .body = kCodeSent, .delay = 300ms});
    // The blanks must not reach the server: the body checked further down holds the bare address.
    typeInto(f.field("email"), QStringLiteral("  op@firma.rs "));
    click(f.requestButton());
    // While the request runs.
    EXPECT_EQ(f.requestButton()->text(), QStringLiteral("Sačekaj..."));
    EXPECT_EQ(f.loginButton()->text(), QStringLiteral("Provera..."));
    EXPECT_FALSE(f.requestButton()->isEnabled());
    EXPECT_FALSE(f.loginButton()->isEnabled());
    EXPECT_FALSE(f.cancelButton()->isEnabled());
    EXPECT_FALSE(f.field("pib")->isEnabled());
    EXPECT_FALSE(f.field("email")->isEnabled());
    EXPECT_FALSE(f.field("code")->isEnabled());

    ASSERT_TRUE(waitUntil([&] { return f.line("info")->isVisible(); }));
    EXPECT_EQ(f.line("info")->text(), QStringLiteral("Kod za prijavu je poslat na email o***@firma.rs."));
    EXPECT_EQ(f.requestButton()->text(), QStringLiteral("Pošalji zahtev za kod"));
    EXPECT_EQ(f.loginButton()->text(), QStringLiteral("Prijava"));
    EXPECT_TRUE(f.field("code")->isEnabled());
    EXPECT_TRUE(f.loginButton()->isEnabled());
    EXPECT_TRUE(f.cancelButton()->isEnabled());
    const auto body = f.lastBody();
    EXPECT_EQ(body["email"], "op@firma.rs");
    EXPECT_EQ(body["pib"], "100200300");

    // Six characters at most.
    typeInto(f.field("code"), QStringLiteral("12345678"));
    // The eight digits typed are cut to the first six by the field itself.
    EXPECT_EQ(f.field("code")->text(), QStringLiteral("123456"));

    // A later failed request keeps the code field usable.
    f.server.queue("/sync/login/request",
                   CannedResponse::json(R"({"ok": false, "detail": "Previše zahteva."})", 429));
    click(f.requestButton());
    ASSERT_TRUE(waitUntil([&] { return f.line("error")->isVisible(); }));
    EXPECT_EQ(f.line("error")->text(), QStringLiteral("Previše zahteva."));
    // The two lines replace each other: showing the error hides the message of the earlier
    // success.
    EXPECT_FALSE(f.line("info")->isVisible());
    EXPECT_TRUE(f.field("code")->isEnabled());
    EXPECT_TRUE(f.loginButton()->isEnabled());
    QTest::keyClick(f.dialog, Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(*f.task), 5s).has_value());
}

// A refused code leaves the dialog open for another try, and an accepted one closes it with the
// login data.
TEST(LoginDialog, FailedConfirmationShowsTheServersTextAndSuccessReturnsTheLogin) {
    LoginFixture f(SyncLoginData{.pib = QStringLiteral("100200300"), .email = QStringLiteral("op@firma.rs")});
    f.server.queue("/sync/login/request", CannedResponse::json(kCodeSent));
    click(f.requestButton());
    // The login button becomes usable when the answer to the code request has been handled, so
    // this wait marks the point where a code can be typed.
    ASSERT_TRUE(waitUntil([&] { return f.loginButton()->isEnabled(); }));

    f.server.queue(
        "/sync/login/confirm",
        CannedResponse::json(R"({"ok": false, "detail": "Kod nije ispravan. Preostalo pokušaja: 4."})", 400));
    typeInto(f.field("code"), QStringLiteral("111111"));
    click(f.loginButton());
    ASSERT_TRUE(waitUntil([&] { return f.line("error")->isVisible(); }));
    EXPECT_EQ(f.line("error")->text(), QStringLiteral("Kod nije ispravan. Preostalo pokušaja: 4."));
    EXPECT_FALSE(f.line("info")->isVisible());
    // The refused code stays in the field, so a single wrong digit can be corrected.
    EXPECT_EQ(f.field("code")->text(), QStringLiteral("111111"));
    EXPECT_TRUE(f.dialog->isVisible());

    f.server.queue("/sync/login/confirm",
                   CannedResponse::json(R"({"ok": true, "oper_id": "00", "token": "T1", "user_token": "K1",)"
                                        R"( "user_id": "501", "apl": "ORF"})"));
    typeInto(f.field("code"), QStringLiteral("042917"));
    click(f.loginButton());
    // Nothing is clicked to close the dialog: the accepted confirmation alone has to finish the
    // task.
    const std::optional<SyncLoginData> login = runTask(std::move(*f.task), 10s);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->pib, QStringLiteral("100200300"));
    EXPECT_EQ(login->token, QStringLiteral("T1"));
    EXPECT_EQ(login->userToken, QStringLiteral("K1"));
    EXPECT_EQ(login->operId, QStringLiteral("00"));
    // The code travels as text; as a number, 042917 would lose its leading zero.
    EXPECT_EQ(f.lastBody()["code"], "042917");
    // Both codes typed are kept from the log files from now on.
    EXPECT_EQ(qor::secretMask().mask(QStringLiteral("kod 111111 ili 042917")),
              QStringLiteral("kod *** ili ***"));
}

// Escape still works while the cancel button is locked by a running request.
TEST(LoginDialog, ClosingWhileARequestRunsGivesNothingAndTheLateAnswerIsDropped) {
    LoginFixture f(SyncLoginData{.pib = QStringLiteral("1"), .email = QStringLiteral("a@b")});
    f.server.queue("/sync/login/request", {.status = 200, .body = kCodeSent, .delay = 200ms});
    click(f.requestButton());
    // A locked button proves that the request has started, so Escape really does interrupt it.
    ASSERT_FALSE(f.cancelButton()->isEnabled());
    QTest::keyClick(f.dialog, Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(*f.task), 5s).has_value());
    // The answer arrives after the dialog is gone.
    EXPECT_TRUE(waitUntil([&] { return f.server.requestCount() == 1; }));
    // Twice the 200 ms delay, so the answer comes in while events are still handled. There is no
    // value to check: a handler that still used the closed dialog would fail in this interval.
    spinFor(400ms);
}

} // namespace
