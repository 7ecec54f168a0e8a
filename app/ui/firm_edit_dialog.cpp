/*
 * Shows a form filled from a copy of a firm and hands back an edited copy. _save starts from the
 * received firm, so members the form has no field for come through unchanged. The result stays
 * empty until _save sets it, so cancelling yields nothing, and ask() copies it out before
 * releasing the dialog.
 */
#include "ui/firm_edit_dialog.h"

#include "ui/dialog_support.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qor {

FirmEditDialog::FirmEditDialog(SyncFirm firm, QWidget* parent) : QDialog(parent), _firm(std::move(firm)) {
    setWindowTitle(QStringLiteral("Firma"));
    QBoxLayout* layout = nullptr;
    dialogColumn(this, 460, &layout);
    _localFirm = addLabelledField(layout, QStringLiteral("Lokalna firma, npr. 001"), _firm.localFirm,
                                  QStringLiteral("localFirm"));
    _name = addLabelledField(layout, QStringLiteral("Naziv firme"), _firm.name, QStringLiteral("name"));
    _pib = addLabelledField(layout, QStringLiteral("PIB"), _firm.pib, QStringLiteral("pib"));
    auto* cancel = new QPushButton(QStringLiteral("Odustani"));
    auto* save = new QPushButton(QStringLiteral("Snimi"));
    addButtonRow(layout, cancel, save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, &FirmEditDialog::_save);
}

QString FirmEditDialog::padLocalFirm(const QString& text) {
    // Trimming comes first, so " 12 " gives "012"; "0012" already exceeds three characters and
    // stays whole.
    return text.trimmed().rightJustified(3, QLatin1Char('0'));
}

void FirmEditDialog::_save() {
    SyncFirm filled = _firm;
    filled.localFirm = padLocalFirm(_localFirm->text());
    filled.name = _name->text().trimmed();
    filled.pib = _pib->text().trimmed();
    _result = std::move(filled);
    accept();
}

QCoro::Task<std::optional<SyncFirm>> FirmEditDialog::ask(QWidget* parent, SyncFirm firm) {
    QPointer<FirmEditDialog> dialog = new FirmEditDialog(std::move(firm), parent);
    co_await openAndWait(dialog);
    std::optional<SyncFirm> result;
    // A parent destroyed during the wait takes the dialog with it; the pointer is then null and
    // the answer stays empty.
    if (dialog) {
        result = dialog->firmResult();
        dialog->deleteLater();
    }
    co_return result;
}

} // namespace qor
