#pragma once

#include "platform/app_api.h"

#include "core/sync_models.h"

#include <QCoroTask>
#include <QDialog>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qor {

// Signs the workstation in for operator 00: PIB and e-mail, a code request,
// the e-mailed code, the confirmation. Talks to the server itself and hands
// the new sign-in back; stores nothing.
class QOR_APP_API LoginDialog : public QDialog {
    Q_OBJECT
public:
    LoginDialog(SyncSettings settings, const SyncLoginData& login, QWidget* parent = nullptr);

    // The sign-in returned by the server after "Prijava"; nothing otherwise.
    const std::optional<SyncLoginData>& loginResult() const { return _result; }

    static QCoro::Task<std::optional<SyncLoginData>> ask(QWidget* parent, SyncSettings settings,
                                                         SyncLoginData login);

    bool _loading = false;
    bool _codeSent = false;
    QString _error;
    QString _info;

private:
    // Brings every control in line with the state above.
    void _redraw();
    // The common frame of both requests: the dialog busy and its lines
    // cleared, then back to idle when the answer came.
    void _startLoading();
    void _stopLoading();
    QCoro::Task<> _requestCode();
    QCoro::Task<> _login();

    SyncSettings _settings;
    std::optional<SyncLoginData> _result;
    QLineEdit* _pib = nullptr;
    QLineEdit* _email = nullptr;
    QLineEdit* _code = nullptr;
    QPushButton* _requestButton = nullptr;
    QPushButton* _cancelButton = nullptr;
    QPushButton* _loginButton = nullptr;
    QLabel* _infoLine = nullptr;
    QLabel* _errorLine = nullptr;
};

} // namespace qor
