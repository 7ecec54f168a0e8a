// The firms the signed-in user may synchronise, and their pairing with local
// RUV firms.
#include "api/sync_api_client.h"
#include "api/sync_api_http.h"

namespace qor {

using namespace api_detail;

namespace {

// Strict on purpose: a missing key, null, the number 1 and the string "true" all give false. The
// type check precedes get, which would throw on a value of another type.
bool isLiteralTrue(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The server's proposal for one firm; the firm list flow decides how it
// meets the switches already stored.
SyncFirm firmFromServer(const Json& item, const Json& answer) {
    SyncFirm firm;
    // The firm's own apl wins; if it is missing or null, the one at the top level of the answer
    // serves instead.
    firm.apl = hasValue(item, "apl") ? textForm(item["apl"]) : memberText(answer, "apl");
    firm.hasEotpApi = isLiteralTrue(item, "has_api_eotp");
    firm.hasEracApi = isLiteralTrue(item, "has_api_erac");
    firm.localFirm = memberText(item, "ruvfirm_id");
    firm.firmId = memberText(item, "firm_id");
    // Only a missing or null naziv falls back to name; an empty string counts as a value and is
    // kept.
    firm.name = hasValue(item, "naziv") ? textForm(item["naziv"]) : memberText(item, "name");
    firm.pib = memberText(item, "pib");
    firm.syncEotp = firm.canSyncEotp();
    firm.syncErac = firm.canSyncErac();
    firm.syncFiscal = firm.canSyncFiscal();
    firm.active = false;
    firm.status = QStringLiteral("Sa WEB-a");
    return firm;
}

} // namespace

// A failed answer throws in requireSuccess before anything is read. A successful one without a
// firms array gives an empty list, with the user's name and PIB still filled in.
QCoro::Task<SyncFirmsResult> SyncApiClient::fetchAllowedFirms(QString token) {
    HttpRequest request =
        HttpRequest{.url = _baseUrl() + QStringLiteral("/sync/firms"), .headers = _authHeaders(token)};
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    const Json answer = requireSuccess(response);
    SyncFirmsResult result;
    result.userName = memberText(answer, "user_name").trimmed();
    result.userPib = memberText(answer, "user_pib").trimmed();
    auto firms = answer.find("firms");
    if (firms != answer.end() && firms->is_array()) {
        for (const Json& item : *firms) {
            // An entry that is not an object is skipped, so one bad element does not cost the user
            // the other firms.
            if (item.is_object()) {
                result.firms.append(firmFromServer(item, answer));
            }
        }
    }
    co_return result;
}

// Returns the ruvfirm_id that the server reports back, not the one sent, so the caller sees what
// the server answered. The text is empty if the answer has none or holds null.
QCoro::Task<QString> SyncApiClient::updateFirmLocalId(QString firmId, QString localFirm, QString token) {
    const SyncHeaders headers = authJsonHeaders(token);
    Json body = Json::object();
    body["ruvfirm_id"] = jstr(localFirm.trimmed());
    HttpRequest request =
        HttpRequest{.verb = "PATCH",
                    .url = _baseUrl() + QStringLiteral("/sync/firms/") + firmId + QStringLiteral("/ruvfirm"),
                    .headers = headers,
                    .body = jsonBody(body)};
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    const Json answer = requireSuccess(response);
    co_return memberText(answer, "ruvfirm_id");
}

} // namespace qor
