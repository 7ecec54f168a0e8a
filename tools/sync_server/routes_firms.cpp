// The firms a signed-in user may synchronise, and their pairing with a local
// firm number.
#include "server.h"

namespace qorsrv {

// The two routes share one field: the list hands out ruvfirm_id as stored, and the patch route
// sets or clears it.
void SyncServer::addFirmRoutes() {
    route(Method::Get, "/sync/firms", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        // Opened before the caller is authenticated, so the session check and both queries read
        // the same state.
        Transaction tx(*db, Transaction::Kind::Read);
        const Caller caller = authenticate(*db, req);
        // This statement stays on its row while the firm loop runs; its columns are read only when
        // the answer is built.
        auto user = db->prepare("SELECT name, pib, apl FROM users WHERE id = ?");
        user.bindAll(caller.userRef);
        user.step();
        Json firms = Json::array();
        // The join limits the list to firms linked to the caller in firm_users.
        auto st = db->prepare(
            "SELECT f.firm_id, f.name, f.pib, f.apl, f.ruvfirm_id, f.has_api_eotp, f.has_api_erac "
            "FROM firms f JOIN firm_users u ON u.firm_id = f.firm_id WHERE u.user_ref = ? "
            "ORDER BY f.position");
        st.bindAll(caller.userRef);
        while (st.step()) {
            Json firm = {{"firm_id", st.text(0)}, {"naziv", st.text(1)}, {"pib", st.text(2)}};
            // A missing apl leaves the member out, while an unpaired ruvfirm_id is sent as null,
            // so a client can rely on that member being there.
            if (!st.isNull(3)) {
                firm["apl"] = st.text(3);
            }
            firm["ruvfirm_id"] = st.isNull(4) ? Json() : Json(st.text(4));
            firm["has_api_eotp"] = st.integer(5) != 0;
            firm["has_api_erac"] = st.integer(6) != 0;
            firms.push_back(firm);
        }
        http::sendJson(res, Json{{"ok", true},
                                 {"user_name", user.text(0)},
                                 {"user_pib", user.text(1)},
                                 {"apl", user.text(2)},
                                 {"firms", firms}});
    });

    // The pattern takes one path segment: /sync/firms/12/ruvfirm gives "12".
    route(Method::Patch, R"(/sync/firms/([^/]+)/ruvfirm)", [this](const Request& req, Response& res) {
        const std::string firmId = http::firmId(trim(req.matches[1].str()));
        const Json body = http::objectBody(req);
        // A missing field is an error because an empty one has a meaning: it removes the pairing.
        if (!body.contains("ruvfirm_id")) {
            throw ApiError(400, "Nedostaje polje ruvfirm_id.");
        }
        const std::string local = http::optionalText(body, "ruvfirm_id");
        // The limit counts bytes, not characters.
        if (local.size() > 32 || hasControlCharacter(local)) {
            throw ApiError(400, "Neispravan lokalni broj firme (ruvfirm_id).");
        }
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Write);
        const Caller caller = authenticate(*db, req);
        requireFirm(*db, caller, firmId);
        // Empty text becomes NULL, which the list route reports as null.
        const std::optional<std::string> stored = local.empty() ? std::nullopt : std::optional(local);
        db->prepare("UPDATE firms SET ruvfirm_id = ? WHERE firm_id = ?").bindAll(stored, firmId).run();
        tx.commit();
        http::sendJson(
            res, Json{{"ok", true}, {"firm_id", firmId}, {"ruvfirm_id", stored ? Json(*stored) : Json()}});
    });
}

} // namespace qorsrv
