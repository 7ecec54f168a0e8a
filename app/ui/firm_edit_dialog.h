#pragma once

#include "platform/app_api.h"

#include "core/sync_models.h"

#include <QCoroTask>
#include <QDialog>
#include <optional>

class QLineEdit;

namespace qor {

// Enter a firm by hand: local firm number, name and PIB. Any text is
// accepted; the local number is padded to three characters.
class QOR_APP_API FirmEditDialog : public QDialog {
    Q_OBJECT
public:
    explicit FirmEditDialog(SyncFirm firm, QWidget* parent = nullptr);

    // The received firm filled in, after "Snimi"; nothing otherwise.
    const std::optional<SyncFirm>& firmResult() const { return _result; }

    // Opens the dialog and completes when it closes.
    static QCoro::Task<std::optional<SyncFirm>> ask(QWidget* parent, SyncFirm firm);

    // "7" -> "007"; longer texts stay whole.
    static QString padLocalFirm(const QString& text);

private:
    void _save();

    SyncFirm _firm;
    std::optional<SyncFirm> _result;
    QLineEdit* _localFirm = nullptr;
    QLineEdit* _name = nullptr;
    QLineEdit* _pib = nullptr;
};

} // namespace qor
