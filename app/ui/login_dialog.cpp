/*
 * Signs the user in with two requests: one asks the server to mail a code, the other exchanges
 * that code for login data. _loading, _codeSent, _info and _error hold the state, and _redraw
 * derives every control from them, so a change shows only after a redraw. Both requests are
 * coroutines that may outlive the dialog, so after each wait they check that it still exists and
 * is visible. ask() wraps the whole exchange and returns the login data, or nothing when the
 * dialog is cancelled.
 */
#include "ui/login_dialog.h"

#include "api/sync_api_client.h"
#include "core/async.h"
#include "core/errors.h"
#include "page/secret_mask.h"
#include "ui/dialog_support.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qor {

namespace {

// The line starts hidden and takes no room until _redraw has a text for it. Its text can be
// selected, so a message can be copied.
QLabel* statusLine(const QString& name, const QColor& colour) {
    auto* line = new QLabel;
    line->setObjectName(name);
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, colour);
    line->setPalette(p);
    line->hide();
    return line;
}

} // namespace

LoginDialog::LoginDialog(SyncSettings settings, const SyncLoginData& login, QWidget* parent)
    : QDialog(parent), _settings(std::move(settings)) {
    setWindowTitle(QStringLiteral("Prijava QOR Sync Manager"));
    QBoxLayout* layout = nullptr;
    dialogColumn(this, 560, &layout);

    auto* intro =
        new QLabel(QStringLiteral("Prijava mora biti preko emaila operatera 00. Unesite PIB i email, "
                                  "zatim pošaljite zahtev za kod."));
    intro->setObjectName(QStringLiteral("intro"));
    intro->setWordWrap(true);
    layout->addWidget(intro);
    layout->addSpacing(8);

    _pib = addLabelledField(layout, QStringLiteral("PIB korisnika"), login.pib, QStringLiteral("pib"));
    _email =
        addLabelledField(layout, QStringLiteral("Email operatera 00"), login.email, QStringLiteral("email"));

    _requestButton = new QPushButton;
    _requestButton->setObjectName(QStringLiteral("requestCode"));
    // Keeps this button from becoming the one Return presses, which in this form is the login
    // button.
    _requestButton->setAutoDefault(false);
    auto* requestRow = new QHBoxLayout;
    requestRow->addWidget(_requestButton);
    requestRow->addStretch(1);
    layout->addLayout(requestRow);
    layout->addSpacing(8);

    _code = addLabelledField(layout, QStringLiteral("Kod sa emaila"), QString(), QStringLiteral("code"));
    _code->setMaxLength(6);
    // A hint for on-screen keyboards; it doesn't reject other characters typed into the field.
    _code->setInputMethodHints(Qt::ImhDigitsOnly);

    auto* note =
        new QLabel(QStringLiteral("Sync Manager šalje app_id=sync i ne zauzima operatera 00 kao aktivnu "
                                  "eOtpremnice sesiju."));
    note->setObjectName(QStringLiteral("note"));
    note->setWordWrap(true);
    QFont small = note->font();
    small.setPixelSize(12);
    note->setFont(small);
    layout->addWidget(note);

    _infoLine = statusLine(QStringLiteral("info"), QColor(0x2e, 0x7d, 0x32));
    _errorLine = statusLine(QStringLiteral("error"), QColor(0xc6, 0x28, 0x28));
    layout->addWidget(_infoLine);
    layout->addWidget(_errorLine);

    _cancelButton = new QPushButton(QStringLiteral("Odustani"));
    _loginButton = new QPushButton;
    _loginButton->setObjectName(QStringLiteral("login"));
    addButtonRow(layout, _cancelButton, _loginButton);

    connect(_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(_requestButton, &QPushButton::clicked, this,
            [this] { startDetached(_requestCode(), "login code request"); });
    connect(_loginButton, &QPushButton::clicked, this,
            [this] { startDetached(_login(), "login confirmation"); });
    // Gives the two buttons created without text their captions and locks the code field and login
    // until a code has been sent.
    _redraw();
}

void LoginDialog::_redraw() {
    _pib->setEnabled(!_loading);
    _email->setEnabled(!_loading);
    _code->setEnabled(_codeSent && !_loading);
    _requestButton->setText(_loading ? QStringLiteral("Sačekaj...")
                                     : QStringLiteral("Pošalji zahtev za kod"));
    _requestButton->setEnabled(!_loading);
    _cancelButton->setEnabled(!_loading);
    _loginButton->setText(_loading ? QStringLiteral("Provera...") : QStringLiteral("Prijava"));
    _loginButton->setEnabled(_codeSent && !_loading);
    _infoLine->setText(_info);
    _infoLine->setVisible(!_info.isEmpty());
    _errorLine->setText(_error);
    _errorLine->setVisible(!_error.isEmpty());
}

// Messages of the previous attempt go at once, so an old error can't stand beside a running
// request.
void LoginDialog::_startLoading() {
    _loading = true;
    _error.clear();
    _info.clear();
    _redraw();
}

void LoginDialog::_stopLoading() {
    _loading = false;
    _redraw();
}

QCoro::Task<> LoginDialog::_requestCode() {
    // The dialog can be deleted during the wait. The pointer then turns null, and after the wait
    // members are reached only through it.
    QPointer<LoginDialog> self(this);
    _startLoading();
    // The client lives in this frame, so the request may outlast the dialog.
    SyncApiClient client(_settings);
    // The fields are read before the wait, while the dialog surely exists.
    const QString email = _email->text().trimmed();
    const QString pib = _pib->text().trimmed();
    try {
        const QString message = co_await client.requestLoginCode(email, pib);
        // A dialog that was closed but not yet deleted counts as gone too, so a late answer
        // changes nothing in it.
        if (self && self->isVisible()) {
            // Stays set when a later request fails, so a code already received can still be
            // entered.
            self->_codeSent = true;
            self->_info = message.isEmpty() ? QStringLiteral("Kod je poslat na email.") : message;
        }
    } catch (const std::exception& e) {
        if (self && self->isVisible()) {
            self->_error = errorText(e);
        }
    }
    // Reached after success and failure alike; the redraw in _stopLoading is what brings the new
    // message onto the screen.
    if (self && self->isVisible()) {
        self->_stopLoading();
    }
}

QCoro::Task<> LoginDialog::_login() {
    QPointer<LoginDialog> self(this);
    _startLoading();
    SyncApiClient client(_settings);
    const QString code = _code->text().trimmed();
    // The code never reaches the log files, even inside a server's answer.
    secretMask().remember(code);
    const QString email = _email->text().trimmed();
    const QString pib = _pib->text().trimmed();
    try {
        SyncLoginData login = co_await client.confirmLoginCode(code, email, pib);
        if (self && self->isVisible()) {
            // The result must be in place before accept(), because closing lets ask() go on and
            // read it. Returning here leaves the controls locked in a dialog that is already
            // closing.
            self->_result = std::move(login);
            self->accept();
            co_return;
        }
    } catch (const std::exception& e) {
        if (self && self->isVisible()) {
            self->_error = errorText(e);
        }
    }
    // After a failure the fields are unlocked with their text intact, so the user can correct the
    // code and try again.
    if (self && self->isVisible()) {
        self->_stopLoading();
    }
}

QCoro::Task<std::optional<SyncLoginData>> LoginDialog::ask(QWidget* parent, SyncSettings settings,
                                                           SyncLoginData login) {
    QPointer<LoginDialog> dialog = new LoginDialog(std::move(settings), login, parent);
    co_await openAndWait(dialog);
    std::optional<SyncLoginData> result;
    // If the parent was destroyed during the wait, the dialog went with it and the caller gets
    // nothing. Otherwise the result is copied before the deletion is scheduled.
    if (dialog) {
        result = dialog->loginResult();
        dialog->deleteLater();
    }
    co_return result;
}

} // namespace qor
