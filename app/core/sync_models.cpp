/*
 * Supplies the defaults that depend on the machine and the clock, turns firm records into JSON and
 * back, and implements the catalog of local firms. The catalog keeps its entries in a vector for
 * order and their positions in a hash for lookup, and additions pass through operator[] so that
 * the two stay in step.
 */
#include "core/sync_models.h"

#include "platform/clock.h"
#include "platform/machine_settings.h"

namespace qor {

// Set when the program is built (QOR_DEFAULT_SERVER_URL); unset, it is an
// address that never resolves.
const QString kDefaultServerUrl = QStringLiteral(QOR_DEFAULT_SERVER_URL);

QString defaultServerUrl() {
    return machineServerUrl().value_or(kDefaultServerUrl);
}

QString currentYearText() {
    return QString::number(clock().now().date().year());
}

QString SyncSettings::normalizedRuvPath() const {
    // "C:\RUV" becomes "C:\RUV\" and "D:/RUV/" stays as it is. An empty path becomes "\", the root
    // of the current drive.
    QString path = ruvPath.trimmed();
    if (path.endsWith(QLatin1Char('\\')) || path.endsWith(QLatin1Char('/'))) {
        return path;
    }
    return path + QLatin1Char('\\');
}

Json SyncFirm::toJson() const {
    Json j = Json::object();
    j["active"] = active;
    j["localFirm"] = ss(localFirm);
    j["firmId"] = ss(firmId);
    j["name"] = ss(name);
    j["pib"] = ss(pib);
    j["apl"] = ss(apl);
    j["hasEotpApi"] = hasEotpApi;
    j["hasEracApi"] = hasEracApi;
    j["syncEotp"] = syncEotp;
    j["syncErac"] = syncErac;
    j["syncFiscal"] = syncFiscal;
    j["status"] = ss(status);
    j["lastSync"] = ss(lastSync);
    return j;
}

SyncFirm SyncFirm::fromJson(const Json& object) {
    auto flag = [&](const char* key) {
        auto it = object.find(key);
        // The type is tested before get, which would throw on another type; 1 or "true" therefore
        // reads as false.
        return it != object.end() && it->is_boolean() && it->get<bool>();
    };
    auto text = [&](const char* key) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) {
            return QString();
        }
        return textForm(*it);
    };
    SyncFirm f;
    if (!object.is_object()) {
        return f;
    }
    f.active = flag("active");
    f.localFirm = text("localFirm");
    f.firmId = text("firmId");
    f.name = text("name");
    f.pib = text("pib");
    f.apl = text("apl");
    f.hasEotpApi = flag("hasEotpApi");
    f.hasEracApi = flag("hasEracApi");
    f.syncEotp = flag("syncEotp");
    f.syncErac = flag("syncErac");
    f.syncFiscal = flag("syncFiscal");
    f.status = text("status");
    f.lastSync = text("lastSync");
    return f;
}

LocalFirmCatalog::LocalFirmCatalog(std::initializer_list<Entry> entries) {
    // A repeated key keeps its first place and takes the last name: 1=A, 2=B, 1=C gives 1=C, 2=B.
    for (const Entry& entry : entries) {
        insert(entry.key, entry.value);
    }
}

QString LocalFirmCatalog::value(const QString& key) const {
    const auto found = _index.constFind(key);
    // Unlike operator[], a lookup of an unknown key adds no entry.
    return found == _index.cend() ? QString() : _entries[*found].value;
}

void LocalFirmCatalog::insert(const QString& key, const QString& value) {
    (*this)[key] = value;
}

QString& LocalFirmCatalog::operator[](const QString& key) {
    const auto found = _index.constFind(key);
    if (found != _index.cend()) {
        return _entries[*found].value;
    }
    // The size before the append is the new entry's position, 0 for the first. Positions stay
    // right when the vector reallocates, but a reference returned earlier does not, so use it
    // before adding another key.
    _index.insert(key, _entries.size());
    _entries.push_back({key, QString()});
    return _entries.back().value;
}

} // namespace qor
