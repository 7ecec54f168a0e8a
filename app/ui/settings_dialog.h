#pragma once

#include "platform/app_api.h"

#include "core/sync_models.h"

#include <QCoroTask>
#include <QDialog>
#include <optional>

class QCheckBox;
class QLineEdit;

namespace qor {

// Edits the program settings. It only builds a new record with the limits
// applied; the main page stores it and restarts what depends on it.
class QOR_APP_API SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(SyncSettings settings, QWidget* parent = nullptr);

    // The new settings after "Snimi"; nothing otherwise.
    const std::optional<SyncSettings>& settingsResult() const { return _result; }

    static QCoro::Task<std::optional<SyncSettings>> ask(QWidget* parent, SyncSettings settings);

    // A whole decimal number with an optional sign, limited to low..high;
    // `fallback` (before the limits) when the text is not such a number.
    static int parseSeconds(const QString& text, int fallback, int low, int high);

private:
    void _save();

    SyncSettings _settings;
    std::optional<SyncSettings> _result;
    QLineEdit* _serverUrl = nullptr;
    QLineEdit* _ruvPath = nullptr;
    QLineEdit* _autoStart = nullptr;
    QLineEdit* _interval = nullptr;
    QLineEdit* _draftInterval = nullptr;
    QCheckBox* _startMinimizedToTray = nullptr;
    QCheckBox* _autoStartWithWindows = nullptr;
    QCheckBox* _downloadServerDocuments = nullptr;
};

} // namespace qor
