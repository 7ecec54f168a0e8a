/*
 * Keeps typed preferences in a map, either in memory alone or mirrored in a JSON file, and holds
 * the one store the process shares. The file store reads its file once, in the constructor; after
 * that reads are served from the map, and a change rewrites the whole file before it counts as
 * made. When that write fails, the map goes back to its former state and the error reaches the
 * caller. Changes made to the file by another program are therefore not seen, and the next save
 * overwrites them.
 */
#include "platform/preferences_store.h"

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/platform_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStandardPaths>
#include <QThread>
#include <QtGlobal>

namespace qor {

std::optional<QString> PreferencesStore::getString(const QString& key) const {
    auto v = get(key);
    // The type is matched exactly and nothing is converted: a number stored as the text "5" is
    // found here but not by getInt().
    if (v && std::holds_alternative<QString>(*v)) {
        return std::get<QString>(*v);
    }
    return std::nullopt;
}

std::optional<qint64> PreferencesStore::getInt(const QString& key) const {
    auto v = get(key);
    if (v && std::holds_alternative<qint64>(*v)) {
        return std::get<qint64>(*v);
    }
    return std::nullopt;
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const {
    auto v = get(key);
    if (v && std::holds_alternative<bool>(*v)) {
        return std::get<bool>(*v);
    }
    return std::nullopt;
}

std::optional<PreferencesStore::Value> MemoryPreferencesStore::get(const QString& key) const {
    auto it = _values.find(key);
    if (it == _values.end()) {
        return std::nullopt;
    }
    return it->second;
}

void MemoryPreferencesStore::set(const QString& key, const Value& value) {
    _values[key] = value;
}

void MemoryPreferencesStore::remove(const QString& key) {
    _values.erase(key);
}

JsonFilePreferencesStore::JsonFilePreferencesStore(QString filePath, bool ownFolder)
    : _filePath(std::move(filePath)), _ownFolder(ownFolder) {
    // The folder is closed to others before the file in it is read. load() may throw, and then no
    // store comes into being.
    if (_ownFolder) {
        makeFolderPrivate();
    }
    load();
}

void JsonFilePreferencesStore::makeFolderPrivate() const {
#ifndef Q_OS_WIN
    // The file is private already; the folder must not let others list,
    // add or swap files beside it. A folder of another owner cannot be
    // changed and is left as it is.
    const QString folder = QFileInfo(_filePath).absolutePath();
    const QFileDevice::Permissions owner =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    const QFileInfo info(folder);
    // A link is passed over because the new rights would land on the folder it points to. A folder
    // that already gives group and others nothing is not touched.
    if (info.isDir() && !info.isSymLink() && (info.permissions() & others)) {
        QFile::setPermissions(folder, owner);
    }
#endif
}

std::optional<PreferencesStore::Value> JsonFilePreferencesStore::get(const QString& key) const {
    auto it = _values.find(key);
    if (it == _values.end()) {
        return std::nullopt;
    }
    return it->second;
}

void JsonFilePreferencesStore::set(const QString& key, const Value& value) {
    // The old value is copied before the overwrite, since afterwards the map holds only the new
    // one. An empty `previous` means the key was absent, so undoing the change must erase it.
    auto old = _values.find(key);
    std::optional<Value> previous;
    if (old != _values.end()) {
        previous = old->second;
    }
    _values[key] = value;
    try {
        save();
    } catch (...) {
        // Keep memory and file in step: a value the file did not take is not kept.
        if (previous) {
            _values[key] = *previous;
        } else {
            _values.erase(key);
        }
        throw;
    }
}

void JsonFilePreferencesStore::remove(const QString& key) {
    auto it = _values.find(key);
    // Removing an absent key changes nothing and so does not rewrite the file.
    if (it == _values.end()) {
        return;
    }
    // Erasing invalidates the iterator, so the value is copied out first for the way back.
    Value previous = it->second;
    _values.erase(it);
    try {
        save();
    } catch (...) {
        _values[key] = previous;
        throw;
    }
}

void JsonFilePreferencesStore::load() {
    QFile file(_filePath);
    // A missing file is a normal first start: the store is empty and the first save creates the
    // file.
    if (!file.exists()) {
        return;
    }
    const FileContent content = readWholeFile(_filePath);
    // A file that exists but cannot be read stops the start. Beginning empty instead would let the
    // next save replace the user's values.
    if (content.error) {
        throw PlatformError(
            PlatformError::Kind::Store,
            QStringLiteral("Cannot open preferences file %1: %2").arg(_filePath, *content.error));
    }
    const QByteArray& bytes = content.bytes;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // An empty file or a top-level array comes here as well as broken JSON.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        // Never lose what the user had: keep the unreadable file under a new name.
        const QString aside = _filePath + QStringLiteral(".corrupt-") +
                              QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
        QFile::rename(_filePath, aside);
        qCWarning(lcPlatform, "preferences file %s could not be read; kept as %s, starting empty",
                  qPrintable(_filePath), qPrintable(aside));
        return;
    }
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const QJsonValue v = it.value();
        // Null, arrays and nested objects match no branch and are not taken over, so the next save
        // writes the file without them.
        if (v.isBool()) {
            _values[it.key()] = v.toBool();
        } else if (v.isString()) {
            _values[it.key()] = v.toString();
        } else if (v.isDouble()) {
            // toInteger covers the 64-bit range; toInt would give its default 0 for 3000000000.
            _values[it.key()] = static_cast<qint64>(v.toInteger());
        }
    }
}

void JsonFilePreferencesStore::save() const {
    QJsonObject obj;
    for (const auto& [key, value] : _values) {
        // Each alternative of the variant becomes its own JSON type, which is how load() finds the
        // same type again.
        std::visit([&obj, &key = key](const auto& v) { obj.insert(key, QJsonValue(v)); }, value);
    }
    const QFileInfo info(_filePath);
    QDir dir = info.absoluteDir();
    if (!dir.exists()) {
        // Creates the folder itself together with any missing parents.
        if (!dir.mkpath(QStringLiteral("."))) {
            throw PlatformError(PlatformError::Kind::Store,
                                QStringLiteral("Cannot create folder %1").arg(dir.absolutePath()));
        }
#ifndef Q_OS_WIN
        QFile::setPermissions(dir.absolutePath(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#endif
    } else if (_ownFolder) {
        // Repeated at each save, because the folder's rights may have been widened since the store
        // was opened.
        makeFolderPrivate();
    }
    const QByteArray bytes = QJsonDocument(obj).toJson(QJsonDocument::Indented);
    // On Windows a reader that has the file open for a moment (a scanner, a
    // backup, another program) makes the replacing rename fail; the next
    // try a little later goes through.
#ifdef Q_OS_WIN
    constexpr int kTries = 10;
#else
    constexpr int kTries = 1;
#endif
    for (int attempt = 1;; ++attempt) {
        const auto failure = writeThroughTemporaryFile(
            _filePath, bytes, {.permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner});
        if (!failure) {
            return;
        }
        // The pauses grow by 20 ms each: 20, 40, up to 180 after the ninth try, 900 ms in all,
        // during which the calling thread is blocked. The tenth failure throws, as does a failure
        // without `opened` at once. With kTries at 1 the first failure is final.
        if (failure->opened && attempt < kTries) {
            QThread::msleep(20 * attempt);
            continue;
        }
        throw PlatformError(
            PlatformError::Kind::Store,
            QStringLiteral("Cannot write preferences file %1: %2").arg(_filePath, failure->error));
    }
}

QString defaultPreferencesPath() {
    QString overridden = qEnvironmentVariable("QOR_SYNC_PREFS");
    if (!overridden.isEmpty()) {
        return overridden;
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty()) {
        base = QDir::homePath();
    }
    return base + QStringLiteral("/QOR Sync Manager/preferences.json");
}

// Has to test the variable just as defaultPreferencesPath() does; otherwise a folder named by the
// user could have its rights narrowed.
bool defaultPreferencesFolderIsOwn() {
    return qEnvironmentVariable("QOR_SYNC_PREFS").isEmpty();
}

namespace {
// A static inside the function is built at the first call, so other static objects may use the
// store during their own start.
std::shared_ptr<PreferencesStore>& storeSlot() {
    static std::shared_ptr<PreferencesStore> slot;
    return slot;
}
} // namespace

std::shared_ptr<PreferencesStore> preferencesStore() {
    auto& slot = storeSlot();
    // The slot is filled only after the constructor succeeds: if loading throws, it stays empty
    // and the next call tries again. The check takes no lock, so first use and replacement must
    // not run at the same time on two threads.
    if (!slot) {
        slot = std::make_shared<JsonFilePreferencesStore>(defaultPreferencesPath(),
                                                          defaultPreferencesFolderIsOwn());
    }
    // Returned as a shared pointer, so a caller's store stays alive when the slot is given another
    // one.
    return slot;
}

void setPreferencesStore(std::shared_ptr<PreferencesStore> store) {
    // A null store empties the slot, and the next preferencesStore() builds the default one afresh
    // from the file.
    storeSlot() = std::move(store);
}

} // namespace qor
