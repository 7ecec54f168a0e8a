// Registration of the workstation for operator "00": code request, code
// confirmation, token renewal and sign-out. These endpoints take no bearer
// token; the body names the workstation.
#include "api/sync_api_client.h"
#include "api/sync_api_http.h"

namespace qor {

using namespace api_detail;

namespace {

// Fills the step member "server_name" of the code request; the confirmation puts the typed code in
// that place instead.
const QString kAppName = QStringLiteral("QOR Sync Manager");

// Gathered whole before a body is built, so loginBody can stay a plain function with nothing to
// wait for.
struct DeviceValues {
    QString id;
    QString legacyId;
    QString name;
};

} // namespace

// The device values are asked for in this order before anything is sent.
static QCoro::Task<DeviceValues> deviceValues(const SyncApiClient& client) {
    // One value is awaited before the next is asked for, and an exception from any of them leaves
    // before a request exists.
    DeviceValues out;
    out.id = co_await client.deviceId();
    out.legacyId = co_await client.legacyDeviceId();
    out.name = co_await client.deviceName();
    co_return out;
}

// Both sign-in requests: the firm and address, the one member of the step
// (the program's name or the code), then the device, in this key order.
static Json loginBody(const QString& pib, const QString& email, const char* stepKey, const QString& stepValue,
                      const DeviceValues& device) {
    Json body = Json::object();
    body["pib"] = jstr(pib);
    body["email"] = jstr(email);
    body[stepKey] = jstr(stepValue);
    body["device_id"] = jstr(device.id);
    body["legacy_device_id"] = jstr(device.legacyId);
    body["device_name"] = jstr(device.name);
    body["device_platform"] = "windows";
    body["app_id"] = "sync";
    return body;
}

// Sets no limit, so the sign-in requests run without a total time limit, unlike the table
// requests. The path must start with a slash, as it is joined straight to the base URL.
static HttpRequest loginRequest(const SyncApiClient& client, const char* path, const Json& body) {
    return HttpRequest{.verb = "POST",
                       .url = client._baseUrl() + QLatin1String(path),
                       .headers = SyncApiClient::_jsonHeaders(),
                       .body = jsonBody(body)};
}

// Returns the text to show the user. A refusal by the server arrives as SyncApiException from
// requireSuccess and a transport fault as PlatformError from send; neither is caught here. Email
// and pib are sent as given, without trimming.
QCoro::Task<QString> SyncApiClient::requestLoginCode(QString email, QString pib) {
    const DeviceValues device = co_await deviceValues(*this);
    const Json body = loginBody(pib, email, "server_name", kAppName, device);
    HttpRequest request = loginRequest(*this, "/sync/login/request", body);
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    const Json answer = requireSuccess(response);
    // The hasValue test must come first: answer is const, and operator[] on a const JSON object
    // must not be given a missing key.
    co_return hasValue(answer, "message") ? textForm(answer["message"])
                                          : QStringLiteral("Kod je poslat na email.");
}

// Builds the login record from the caller's pib and email and the server's answer. Nothing is
// stored here, so the caller has to keep the returned record.
QCoro::Task<SyncLoginData> SyncApiClient::confirmLoginCode(QString code, QString email, QString pib) {
    const DeviceValues device = co_await deviceValues(*this);
    const Json body = loginBody(pib, email, "code", code, device);
    HttpRequest request = loginRequest(*this, "/sync/login/confirm", body);
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    const Json answer = requireSuccess(response);

    // A missing or null oper_id becomes an empty text and fails the same comparison, so the error
    // then names no operator. The comparison is on text: " 00 " passes after trimming, "0" does
    // not.
    const QString oper = memberText(answer, "oper_id").trimmed();
    if (oper != QStringLiteral("00")) {
        throw SyncApiException(
            QStringLiteral("Sync Manager može da radi samo preko operatera 00. Vraćen operater je ") + oper +
            QStringLiteral("."));
    }
    // Both values are trimmed before the test, so one made of blanks counts as missing. The second
    // is the key that renewLoginToken and logoutSyncDevice send later.
    const QString token = memberText(answer, "token").trimmed();
    const QString deviceKey = memberText(answer, "user_token").trimmed();
    if (token.isEmpty() || deviceKey.isEmpty()) {
        throw SyncApiException(QStringLiteral("Server nije vratio token ili trajni ključ uređaja."));
    }
    SyncLoginData login;
    login.pib = pib;
    login.email = email;
    login.userToken = deviceKey;
    login.token = token;
    login.userId = memberText(answer, "user_id");
    login.operId = QStringLiteral("00");
    login.apl = memberText(answer, "apl");
    login.registeredDeviceName = co_await deviceName();
    co_return login;
}

// Exchanges the stored registration for a new token and returns a fresh record; the caller must
// save it, since the server may have replaced the device key as well.
QCoro::Task<SyncLoginData> SyncApiClient::renewLoginToken(SyncLoginData login) {
    const QString pib = login.pib.trimmed();
    const QString deviceKey = login.userToken.trimmed();
    if (pib.isEmpty()) {
        throw SyncApiException(QStringLiteral("Nema sačuvanog PIB-a za potvrđeni uređaj."));
    }
    const DeviceValues device = co_await deviceValues(*this);
    // Built by hand because it differs from loginBody: no email, no app_id and no step member, and
    // a device key that may be left out.
    Json body = Json::object();
    body["pib"] = jstr(pib);
    // Without a stored key the member is left out rather than sent empty. The server must then
    // return a user_token, because the fallback below is empty too and the check after it raises.
    if (!deviceKey.isEmpty()) {
        body["user_token"] = jstr(deviceKey);
    }
    body["device_id"] = jstr(device.id);
    body["legacy_device_id"] = jstr(device.legacyId);
    body["device_name"] = jstr(device.name);
    body["device_platform"] = "windows";
    HttpRequest request = loginRequest(*this, "/sync/login/renew", body);
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    const Json answer = requireSuccess(response);

    // A null token counts as none rather than as the text "null".
    const QString newToken = memberText(answer, "token").trimmed();
    // The stored key stays in use when the answer has none. A user_token that is present but blank
    // does not fall back: it trims to empty and is rejected below.
    const QString newKey =
        (hasValue(answer, "user_token") ? textForm(answer["user_token"]) : deviceKey).trimmed();
    const QString oper = memberText(answer, "oper_id").trimmed();
    if (newToken.isEmpty() || newKey.isEmpty() || oper != QStringLiteral("00")) {
        throw SyncApiException(QStringLiteral("Server nije vratio ispravan Sync token za operatera 00."));
    }
    // Only a missing or null member falls back to the stored value. An empty text from the server
    // wins: stored apl "or" with "apl": "" in the answer gives an empty apl.
    auto orStored = [&answer](const char* key, const QString& stored) {
        return (hasValue(answer, key) ? textForm(answer[key]) : stored).trimmed();
    };
    SyncLoginData out;
    out.pib = orStored("user_pib", pib);
    out.email = login.email;
    out.userToken = newKey;
    out.token = newToken;
    out.userId = orStored("user_id", login.userId);
    out.operId = QStringLiteral("00");
    out.apl = orStored("apl", login.apl);
    out.registeredDeviceName = co_await deviceName();
    co_return out;
}

// Only tells the server; the locally stored login is left for the caller to clear. Unlike renewal,
// it needs the device key as well as the pib, and raises before sending anything if either is
// blank.
QCoro::Task<QString> SyncApiClient::logoutSyncDevice(SyncLoginData login) {
    const QString pib = login.pib.trimmed();
    const QString deviceKey = login.userToken.trimmed();
    if (pib.isEmpty() || deviceKey.isEmpty()) {
        throw SyncApiException(QStringLiteral("Nema sačuvanih podataka za odjavu uređaja."));
    }
    const DeviceValues device = co_await deviceValues(*this);
    Json body = Json::object();
    body["pib"] = jstr(pib);
    body["user_token"] = jstr(deviceKey);
    body["device_id"] = jstr(device.id);
    body["legacy_device_id"] = jstr(device.legacyId);
    HttpRequest request = loginRequest(*this, "/sync/login/logout", body);
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    const Json answer = requireSuccess(response);
    co_return hasValue(answer, "message") ? textForm(answer["message"])
                                          : QStringLiteral("Uređaj je odjavljen.");
}

} // namespace qor
