/*
 * Keeps the program's settings, sign-in, firm list and local firm catalog in a key-value
 * preferences store. Settings and sign-in take one key per field, while the firm list and the
 * catalog are each a single JSON text. The two sign-in tokens are protected on the way into the
 * store and unprotected on the way out. The coroutines await nothing themselves, so a save writes
 * its keys in one run without giving way to the event loop.
 */
#include "core/sync_storage.h"

#include "platform/secret_protection.h"

namespace qor {

namespace k = prefkeys;

SyncStorage::SyncStorage(std::shared_ptr<PreferencesStore> store) : _store(std::move(store)) {}

// A null store given to the constructor is valid: preferencesStore() is then asked at each use.
PreferencesStore& SyncStorage::store() const {
    if (_store) {
        return *_store;
    }
    return *preferencesStore();
}

SyncSettings SyncStorage::readSettings(const PreferencesStore& s) {
    // Each field falls back by itself, so one missing key doesn't discard the stored values of the
    // others.
    SyncSettings d; // defaults, the year taken from the clock now
    SyncSettings out;
    out.serverUrl = s.getString(k::serverUrl).value_or(d.serverUrl);
    out.ruvPath = s.getString(k::ruvPath).value_or(d.ruvPath);
    out.autoStartSeconds = static_cast<int>(s.getInt(k::autoStartSeconds).value_or(d.autoStartSeconds));
    out.checkIntervalSeconds =
        static_cast<int>(s.getInt(k::checkIntervalSeconds).value_or(d.checkIntervalSeconds));
    out.draftFolderCheckSeconds =
        static_cast<int>(s.getInt(k::draftFolderCheckSeconds).value_or(d.draftFolderCheckSeconds));
    out.startMinimizedToTray = s.getBool(k::startMinimizedToTray).value_or(d.startMinimizedToTray);
    out.autoStartWithWindows = s.getBool(k::autoStartWithWindows).value_or(d.autoStartWithWindows);
    out.downloadServerDocuments = s.getBool(k::downloadServerDocuments).value_or(d.downloadServerDocuments);
    out.year = s.getString(k::year).value_or(d.year);
    return out;
}

QCoro::Task<SyncSettings> SyncStorage::loadSettings() const {
    co_return readSettings(store());
}

// The record is taken by value, so the coroutine owns its copy and doesn't depend on the caller's
// object.
QCoro::Task<> SyncStorage::saveSettings(SyncSettings settings) const {
    PreferencesStore& s = store();
    s.setString(k::serverUrl, settings.serverUrl.trimmed());
    // The path is stored as entered apart from the trimming; normalizedRuvPath() adds the closing
    // separator when the path is used.
    s.setString(k::ruvPath, settings.ruvPath.trimmed());
    s.setInt(k::autoStartSeconds, settings.autoStartSeconds);
    s.setInt(k::checkIntervalSeconds, settings.checkIntervalSeconds);
    s.setInt(k::draftFolderCheckSeconds, settings.draftFolderCheckSeconds);
    s.setBool(k::startMinimizedToTray, settings.startMinimizedToTray);
    s.setBool(k::autoStartWithWindows, settings.autoStartWithWindows);
    s.setBool(k::downloadServerDocuments, settings.downloadServerDocuments);
    s.setString(k::year, settings.year.trimmed());
    co_return;
}

QCoro::Task<SyncLoginData> SyncStorage::loadLogin() const {
    const PreferencesStore& s = store();
    SyncLoginData l;
    l.pib = s.getString(k::loginPib).value_or(QString());
    l.email = s.getString(k::loginUserName).value_or(QString());
    // Some keys are named differently from their fields: userToken is under loginApiQor and email
    // under loginUserName. saveLogin() must use the same pairs. A missing token reaches
    // unprotectSecret as empty text.
    l.userToken = unprotectSecret(s.getString(k::loginApiQor).value_or(QString()));
    l.token = unprotectSecret(s.getString(k::loginToken).value_or(QString()));
    l.userId = s.getString(k::loginUserId).value_or(QString());
    l.operId = s.getString(k::loginOperId).value_or(QString());
    l.apl = s.getString(k::loginApl).value_or(QString());
    l.registeredDeviceName = s.getString(k::registeredDeviceName).value_or(QString());
    co_return l;
}

QCoro::Task<> SyncStorage::saveLogin(SyncLoginData login) const {
    PreferencesStore& s = store();
    s.setString(k::loginPib, login.pib.trimmed());
    s.setString(k::loginUserName, login.email.trimmed());
    // Trimming comes before protection, because spaces around the token can't be removed from the
    // protected form.
    s.setString(k::loginApiQor, protectSecret(login.userToken.trimmed()));
    s.setString(k::loginToken, protectSecret(login.token.trimmed()));
    s.setString(k::loginUserId, login.userId.trimmed());
    s.setString(k::loginOperId, login.operId.trimmed());
    s.setString(k::loginApl, login.apl.trimmed());
    s.setString(k::registeredDeviceName, login.registeredDeviceName.trimmed());
    co_return;
}

QCoro::Task<> SyncStorage::clearLogin() const {
    PreferencesStore& s = store();
    // This list must match the keys that saveLogin() writes; one left out would come back with the
    // next loadLogin(). Settings, firms and the catalog stay.
    for (const QString* key : {&k::loginPib, &k::loginUserName, &k::loginApiQor, &k::loginToken,
                               &k::loginUserId, &k::loginOperId, &k::loginApl, &k::registeredDeviceName}) {
        s.remove(*key);
    }
    co_return;
}

QList<SyncFirm> SyncStorage::parseFirms(const QString& text) {
    // Invalid JSON is an error for the caller: there is no fallback here.
    const Json decoded = Json::parse(text.toStdString());
    QList<SyncFirm> firms;
    // Valid JSON of another shape counts as no firms, and elements that aren't objects are
    // skipped: [1, {"firmId": "7"}] gives one firm.
    if (!decoded.is_array()) {
        return firms;
    }
    for (const auto& item : decoded) {
        if (item.is_object()) {
            firms.append(SyncFirm::fromJson(item));
        }
    }
    return firms;
}

QCoro::Task<QList<SyncFirm>> SyncStorage::loadFirms() const {
    // The default must be "[]", since parseFirms() throws on empty text, which is not valid JSON.
    co_return parseFirms(store().getString(k::syncFirms).value_or(QStringLiteral("[]")));
}

QCoro::Task<> SyncStorage::saveFirms(QList<SyncFirm> firms) const {
    // The new array replaces the stored list whole, so a firm absent from the argument is gone
    // afterwards.
    Json array = Json::array();
    for (const auto& f : firms) {
        array.push_back(f.toJson());
    }
    store().setString(k::syncFirms, QString::fromStdString(array.dump()));
    co_return;
}

LocalFirmCatalog SyncStorage::parseCatalog(const QString& text) {
    LocalFirmCatalog catalog;
    // Here false turns parse exceptions off, and broken text comes back as a discarded value.
    // Unlike the firm list, an unreadable catalog thus ends up empty instead of raising an error.
    const Json decoded = Json::parse(text.toStdString(), nullptr, false);
    if (decoded.is_discarded() || !decoded.is_object()) {
        return catalog;
    }
    for (const auto& [key, value] : decoded.items()) {
        catalog.insert(QString::fromStdString(key), textForm(value));
    }
    return catalog;
}

QCoro::Task<LocalFirmCatalog> SyncStorage::loadLocalFirmCatalog() const {
    QString text = QStringLiteral("{}");
    try {
        // A store that throws on this read is treated like a broken catalog, so the caller gets an
        // empty one.
        text = store().getString(k::localFirmCatalog).value_or(text);
    } catch (...) {
        co_return LocalFirmCatalog{};
    }
    co_return parseCatalog(text);
}

QCoro::Task<> SyncStorage::saveLocalFirmCatalog(LocalFirmCatalog catalog) const {
    Json object = Json::object();
    for (const auto& [key, name] : catalog) {
        // Catalog keys are unique, so no entry overwrites another here.
        object[key.toStdString()] = name.toStdString();
    }
    store().setString(k::localFirmCatalog, QString::fromStdString(object.dump()));
    co_return;
}

} // namespace qor
