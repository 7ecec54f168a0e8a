#pragma once

#include "core/text_form.h"

#include <QHash>
#include <QMap>
#include <QString>

#include <initializer_list>
#include <vector>

namespace qor {

// Base URL of the maker's web service built into the program.
extern const QString kDefaultServerUrl;

// The address a user without one of their own starts with: the machine's,
// when an administrator set one at installation (machineServerUrl), and
// otherwise kDefaultServerUrl.
QString defaultServerUrl();

// The calendar year of the local clock, as decimal text.
QString currentYearText();

// Program settings. Build one with designated initializers; every field not
// named keeps its default. `year` defaults to the current year at the moment
// the record is made.
struct SyncSettings {
    QString serverUrl = defaultServerUrl();
    QString ruvPath = QStringLiteral("\\RUV\\RUVSQL\\");
    int autoStartSeconds = 0;
    int checkIntervalSeconds = 300;
    int draftFolderCheckSeconds = 10;
    bool startMinimizedToTray = false;
    bool autoStartWithWindows = false;
    bool downloadServerDocuments = true;
    QString year = currentYearText();

    // ruvPath trimmed, with "\" appended unless it ends in "\" or "/".
    QString normalizedRuvPath() const;
    QString qorSyncExePath() const { return normalizedRuvPath() + QStringLiteral("QOR_SYNC.EXE"); }
    QString qorSyncIniPath() const { return normalizedRuvPath() + QStringLiteral("SYS\\QOR_SYNC.INI"); }
    QString syncFolderPath() const { return normalizedRuvPath() + QStringLiteral("QOR_SYNC\\"); }

    bool operator==(const SyncSettings&) const = default;
};

// The sign-in of this workstation for operator "00".
struct SyncLoginData {
    QString pib;
    QString email;
    QString userToken;
    QString token;
    QString userId;
    QString operId;
    QString apl;
    QString registeredDeviceName;

    bool hasToken() const { return !token.trimmed().isEmpty(); }
    bool hasRegistration() const { return !pib.trimmed().isEmpty(); }

    bool operator==(const SyncLoginData&) const = default;
};

// One server firm, optionally paired with a local RUV firm.
struct SyncFirm {
    bool active = false;
    QString localFirm;
    QString firmId;
    QString name;
    QString pib;
    QString apl;
    bool hasEotpApi = false;
    bool hasEracApi = false;
    bool syncEotp = false;
    bool syncErac = false;
    bool syncFiscal = false;
    QString status;
    QString lastSync;

    // What the firm's application letters and API keys allow.
    bool canSyncEotp() const { return apl.toLower().contains(QLatin1Char('o')) && hasEotpApi; }
    bool canSyncErac() const { return apl.toLower().contains(QLatin1Char('r')) && hasEracApi; }
    bool canSyncFiscal() const { return apl.toLower().contains(QLatin1Char('f')); }
    // A stage runs for the firm when its switch is on and it is allowed.
    bool runsEotp() const { return syncEotp && canSyncEotp(); }
    bool runsErac() const { return syncErac && canSyncErac(); }
    bool runsFiscal() const { return syncFiscal && canSyncFiscal(); }

    // The thirteen keys in field order.
    Json toJson() const;
    // Tolerant: truth values only for the literal true, texts by their text
    // form, missing or null texts empty, other keys ignored.
    static SyncFirm fromJson(const Json& object);

    bool operator==(const SyncFirm&) const = default;
};

// Whom a firm's server request is for: the server firm, the business year and the
// session's token, travelling as one value so that no two of them can be
// swapped at a call.
struct FirmCall {
    QString firmId;
    QString year;
    QString token;
};

// Local firm number -> firm name, in the order the numbers were first set:
// the "Lokal_ID" selector lists them as the stored catalog (or the firm list
// it was seeded from) has them, not sorted. Setting a number again changes
// its name in place.
class LocalFirmCatalog {
public:
    struct Entry {
        QString key;
        QString value;
        bool operator==(const Entry&) const = default;
    };

    LocalFirmCatalog() = default;
    LocalFirmCatalog(std::initializer_list<Entry> entries);

    bool isEmpty() const { return _entries.empty(); }
    qsizetype size() const { return qsizetype(_entries.size()); }
    bool contains(const QString& key) const { return _index.contains(key); }
    QString value(const QString& key) const;
    void insert(const QString& key, const QString& value);
    QString& operator[](const QString& key);

    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

    bool operator==(const LocalFirmCatalog& other) const { return _entries == other._entries; }

private:
    std::vector<Entry> _entries;
    QHash<QString, std::size_t> _index;
};

} // namespace qor
