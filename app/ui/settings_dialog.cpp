/*
 * Shows a settings record as a form, reads the fields back into a new record on saving, and hands
 * that record to an awaiting caller. ask() creates the dialog, waits until it has closed and takes
 * settingsResult(), which only _save() fills, so cancelling yields nothing. The record passed in
 * stays unchanged as the source of the initial field values and of what the form does not show.
 * Typed seconds are never refused: parseSeconds() turns any text into a number within limits.
 */
#include "ui/settings_dialog.h"

#include "ui/dialog_support.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>

namespace qor {

namespace {

// One day (24 * 60 * 60), the upper limit of all three seconds fields.
constexpr int kMaxSeconds = 86400;

QLineEdit* numberField(QBoxLayout* layout, const QString& caption, int value, const QString& name) {
    QLineEdit* field = addLabelledField(layout, caption, QString::number(value), name);
    // A hint for on-screen keyboards only: letters can still be typed and
    // fall back to the default when saved.
    field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    return field;
}

} // namespace

// The fields are filled from _settings, since the parameter has already been moved from when the
// body runs.
SettingsDialog::SettingsDialog(SyncSettings settings, QWidget* parent)
    : QDialog(parent), _settings(std::move(settings)) {
    setWindowTitle(QStringLiteral("Podešavanja"));
    QBoxLayout* layout = nullptr;
    dialogColumn(this, 520, &layout);
    _serverUrl =
        addLabelledField(layout, QStringLiteral("WEB API"), _settings.serverUrl, QStringLiteral("serverUrl"));
    _ruvPath = addLabelledField(layout, QStringLiteral("Putokaz RUV-a"), _settings.ruvPath,
                                QStringLiteral("ruvPath"));
    _autoStart = numberField(layout, QStringLiteral("Auto start posle sekundi"), _settings.autoStartSeconds,
                             QStringLiteral("autoStart"));
    _interval = numberField(layout, QStringLiteral("Ponovna provera redovnog Sync-a na sekundi"),
                            _settings.checkIntervalSeconds, QStringLiteral("interval"));
    _draftInterval = numberField(layout, QStringLiteral("Provera pripremljenih XML foldera na sekundi"),
                                 _settings.draftFolderCheckSeconds, QStringLiteral("draftInterval"));
    _startMinimizedToTray =
        addCheckWithNote(layout, QStringLiteral("Pokreni minimizovano u sistemskoj paleti"),
                         QStringLiteral("Aplikacija ostaje aktivna kao ikonica pored sata."),
                         _settings.startMinimizedToTray, QStringLiteral("startMinimizedToTray"));
    _autoStartWithWindows = addCheckWithNote(
        layout, QStringLiteral("Auto-start prilikom pokretanja Windows-a"),
        QStringLiteral("Windows će pokrenuti trenutno korišćeni .EXE fajl nakon prijave korisnika."),
        _settings.autoStartWithWindows, QStringLiteral("autoStartWithWindows"));
    _downloadServerDocuments = addCheckWithNote(
        layout, QStringLiteral("Preuzimaj dokumenta sa servera na lokalni RUV"),
        QStringLiteral("Day i XML2 sa WEB-a; XML, PDF i prilozi samo kada je storage firme WEB ili S3."),
        _settings.downloadServerDocuments, QStringLiteral("downloadServerDocuments"));
    auto* cancel = new QPushButton(QStringLiteral("Odustani"));
    auto* save = new QPushButton(QStringLiteral("Snimi"));
    addButtonRow(layout, cancel, save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Goes through _save() and not straight to accept(), which would close the dialog with no
    // result.
    connect(save, &QPushButton::clicked, this, &SettingsDialog::_save);
}

// With fallback 10 and limits 2..86400, " 90 " gives 90, "1" and "-5" give 2, and "1.5" or an
// empty text gives 10. `low` must not be above `high`, as std::clamp requires.
int SettingsDialog::parseSeconds(const QString& text, int fallback, int low, int high) {
    static const QRegularExpression wholeNumber(QStringLiteral("^([+-]?)([0-9]+)$"));
    const QRegularExpressionMatch m = wholeNumber.match(text.trimmed());
    // 64 bits wide, so that a number beyond int, such as 3000000000, reaches the limits intact and
    // the cast at the end cannot overflow.
    qint64 value = fallback;
    if (m.hasMatch()) {
        bool ok = false;
        value = m.captured(0).toLongLong(&ok);
        if (!ok) {
            // Too many digits for any integer: still a number, so it goes
            // to the limit on its side.
            value = m.captured(1) == QStringLiteral("-") ? low : high;
        }
    }
    return static_cast<int>(std::clamp<qint64>(value, low, high));
}

void SettingsDialog::_save() {
    // `year` has no field in the form and is carried over from the opening record; left out here,
    // it would be reset by each save. Unreadable seconds become 0, 300 and 10 in turn, and only
    // the draft folder check has a lowest value above zero.
    SyncSettings next{
        .serverUrl = _serverUrl->text().trimmed(),
        .ruvPath = _ruvPath->text().trimmed(),
        .autoStartSeconds = parseSeconds(_autoStart->text(), 0, 0, kMaxSeconds),
        .checkIntervalSeconds = parseSeconds(_interval->text(), 300, 0, kMaxSeconds),
        .draftFolderCheckSeconds = parseSeconds(_draftInterval->text(), 10, 2, kMaxSeconds),
        .startMinimizedToTray = _startMinimizedToTray->isChecked(),
        .autoStartWithWindows = _autoStartWithWindows->isChecked(),
        .downloadServerDocuments = _downloadServerDocuments->isChecked(),
        .year = _settings.year,
    };
    // Stored before accept(), so the result is there when the closing dialog lets ask() go on.
    _result = std::move(next);
    accept();
}

QCoro::Task<std::optional<SyncSettings>> SettingsDialog::ask(QWidget* parent, SyncSettings settings) {
    // The dialog belongs to `parent` and can be deleted with it during the wait. The QPointer is
    // then null and the caller gets an empty result, as after a cancel.
    QPointer<SettingsDialog> dialog = new SettingsDialog(std::move(settings), parent);
    co_await openAndWait(dialog);
    std::optional<SyncSettings> result;
    if (dialog) {
        result = dialog->settingsResult();
        // The result has been copied out by now. Deletion is left to the event loop, because a
        // signal handler of the dialog may still be on the stack.
        dialog->deleteLater();
    }
    co_return result;
}

} // namespace qor
