// The firms a signed-in user may synchronise, and their pairing with a local
// firm number.
#include "server.h"
#include "store.h"

namespace qorsrv {

// Profile and firm list are read in one read transaction, so both describe the same state of the
// database.
void SyncServer::listFirms(const Request& req, Response& res) {
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Read);
    const Caller caller = authenticate(*db, req);
    Store store(*db);
    const Store::Profile user = store.profile(caller.userRef);
    http::sendJson(res, Json{{"ok", true},
                             {"user_name", user.name},
                             {"user_pib", user.pib},
                             {"apl", user.apl},
                             {"firms", store.firmsOf(caller.userRef)}});
}

void SyncServer::pairLocalFirm(const Request& req, Response& res) {
    // This is the first capture group of the route's pattern, so the route must be registered with
    // one.
    const std::string firmId = http::firmId(trim(req.matches[1].str()));
    const Json body = http::objectBody(req);
    // Leaving the field out is an error, because an empty value has a meaning of its own: it
    // removes the pairing.
    if (!body.contains("ruvfirm_id")) {
        throw ApiError(400, "Nedostaje polje ruvfirm_id.");
    }
    const std::string local = http::optionalText(body, "ruvfirm_id");
    if (local.size() > 32 || hasControlCharacter(local)) {
        throw ApiError(400, "Neispravan lokalni broj firme (ruvfirm_id).");
    }
    // The input has been checked by now, so a malformed request never takes the write lock.
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Write);
    const Caller caller = authenticate(*db, req);
    requireFirm(*db, caller, firmId);
    // An empty number is stored as no value, and the answer then carries a JSON null.
    const std::optional<std::string> stored = local.empty() ? std::nullopt : std::optional(local);
    Store(*db).setLocalFirm(firmId, stored);
    tx.commit();
    http::sendJson(res,
                   Json{{"ok", true}, {"firm_id", firmId}, {"ruvfirm_id", stored ? Json(*stored) : Json()}});
}

} // namespace qorsrv
