#pragma once

#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <variant>

namespace qor {

// The key-value preferences store: typed values (text, integer, truth
// value) by key. Reads of a key holding another type give nullopt, as if
// the key were missing. Failures of the store raise PlatformError.
class PreferencesStore {
public:
    using Value = std::variant<QString, qint64, bool>;

    virtual ~PreferencesStore() = default;

    std::optional<QString> getString(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    void setString(const QString& key, const QString& value) { set(key, value); }
    void setInt(const QString& key, qint64 value) { set(key, value); }
    void setBool(const QString& key, bool value) { set(key, value); }

    virtual std::optional<Value> get(const QString& key) const = 0;
    virtual void set(const QString& key, const Value& value) = 0;
    virtual void remove(const QString& key) = 0;
};

// Keeps values in memory only; for tests.
class MemoryPreferencesStore : public PreferencesStore {
public:
    std::optional<Value> get(const QString& key) const override;
    void set(const QString& key, const Value& value) override;
    void remove(const QString& key) override;

private:
    std::map<QString, Value> _values;
};

// One JSON object of key -> typed value in a file that only its owner may
// read. Every change replaces the whole file atomically, so a crash during a
// save leaves the previous file intact. A file that cannot be parsed is moved
// aside under a new name (never deleted) and the store starts empty.
//
// The folder is made private to its owner (0700, POSIX only) when the store
// creates it, and also when it already exists and ownFolder says that it
// belongs to the program (the default folder, not one named by
// QOR_SYNC_PREFS, which may be shared).
class JsonFilePreferencesStore : public PreferencesStore {
public:
    explicit JsonFilePreferencesStore(QString filePath, bool ownFolder = false);

    std::optional<Value> get(const QString& key) const override;
    void set(const QString& key, const Value& value) override;
    void remove(const QString& key) override;

    const QString& filePath() const { return _filePath; }

private:
    void load();
    void save() const;
    void makeFolderPrivate() const;

    QString _filePath;
    bool _ownFolder = false;
    std::map<QString, Value> _values;
};

// The file the product uses: $QOR_SYNC_PREFS when set, otherwise
// "preferences.json" in the user's application data folder.
QString defaultPreferencesPath();
// Whether defaultPreferencesPath() lies in the program's own folder (no
// $QOR_SYNC_PREFS).
bool defaultPreferencesFolderIsOwn();

// The process-wide store. Created on first use from defaultPreferencesPath();
// tests replace it with setPreferencesStore().
std::shared_ptr<PreferencesStore> preferencesStore();
void setPreferencesStore(std::shared_ptr<PreferencesStore> store);

} // namespace qor
