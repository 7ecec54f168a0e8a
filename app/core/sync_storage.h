#pragma once

#include "core/sync_models.h"
#include "platform/preferences_store.h"

#include <QCoroTask>
#include <QList>
#include <memory>

namespace qor {

// Keeps the settings, the sign-in, the firm list and the local firm catalog
// under their fixed preference keys. Holds no data of its own: every
// operation goes to the store (the process-wide one unless another is given)
// and completes when the store has taken the last write. Store failures reach
// the caller unchanged.
class SyncStorage {
public:
    explicit SyncStorage(std::shared_ptr<PreferencesStore> store = {});

    QCoro::Task<SyncSettings> loadSettings() const;
    QCoro::Task<> saveSettings(SyncSettings settings) const;

    QCoro::Task<SyncLoginData> loadLogin() const;
    QCoro::Task<> saveLogin(SyncLoginData login) const;
    // Removes the eight login keys; the device id, settings and firms stay.
    QCoro::Task<> clearLogin() const;

    // Invalid JSON under "syncFirms" raises; a value of the wrong shape
    // gives an empty list.
    QCoro::Task<QList<SyncFirm>> loadFirms() const;
    QCoro::Task<> saveFirms(QList<SyncFirm> firms) const;

    // Never fails: every problem yields an empty catalog.
    QCoro::Task<LocalFirmCatalog> loadLocalFirmCatalog() const;
    QCoro::Task<> saveLocalFirmCatalog(LocalFirmCatalog catalog) const;

    PreferencesStore& store() const;

    // The synchronous cores of the operations above.
    static SyncSettings readSettings(const PreferencesStore& store);
    static QList<SyncFirm> parseFirms(const QString& text);
    static LocalFirmCatalog parseCatalog(const QString& text);

private:
    std::shared_ptr<PreferencesStore> _store;
};

namespace prefkeys {
inline const QString serverUrl = QStringLiteral("serverUrl");
inline const QString ruvPath = QStringLiteral("ruvPath");
inline const QString autoStartSeconds = QStringLiteral("autoStartSeconds");
inline const QString checkIntervalSeconds = QStringLiteral("checkIntervalSeconds");
inline const QString draftFolderCheckSeconds = QStringLiteral("draftFolderCheckSeconds");
inline const QString startMinimizedToTray = QStringLiteral("startMinimizedToTray");
inline const QString autoStartWithWindows = QStringLiteral("autoStartWithWindows");
inline const QString downloadServerDocuments = QStringLiteral("downloadServerDocuments");
// Tray balloons on (default) or off; stored only, no control in the dialogs.
inline const QString trayNotifications = QStringLiteral("trayNotifications");
inline const QString year = QStringLiteral("year");
inline const QString loginPib = QStringLiteral("loginPib");
inline const QString loginUserName = QStringLiteral("loginUserName");
inline const QString loginApiQor = QStringLiteral("loginApiQor");
inline const QString loginToken = QStringLiteral("loginToken");
inline const QString loginUserId = QStringLiteral("loginUserId");
inline const QString loginOperId = QStringLiteral("loginOperId");
inline const QString loginApl = QStringLiteral("loginApl");
inline const QString registeredDeviceName = QStringLiteral("registeredDeviceName");
inline const QString syncFirms = QStringLiteral("syncFirms");
inline const QString localFirmCatalog = QStringLiteral("localFirmCatalog");
inline const QString persistentDeviceId = QStringLiteral("qorSyncPersistentDeviceId");
} // namespace prefkeys

} // namespace qor
