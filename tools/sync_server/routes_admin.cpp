// Test and demo controls, guarded by the admin token printed at start:
// fault rules, merging more seed data, reading the outbox and the state.
// Never reached by fault rules.
#include "seed.h"
#include "server.h"
#include "store.h"

namespace qorsrv {

void SyncServer::listFaults(const Request& req, Response& res) {
    // Comes first in every handler here, before the body is parsed or any state is touched. Its
    // result isn't used, so a refusal has to be an exception.
    requireAdmin(req);
    http::sendJson(res, Json{{"ok", true}, {"faults", _faults.list()}});
}

void SyncServer::addFaults(const Request& req, Response& res) {
    requireAdmin(req);
    const Json body = parseReceived(req.body);
    if (body.is_discarded()) {
        throw ApiError(400, "Telo zahteva nije ispravan JSON.");
    }
    try {
        _faults.add(body);
    } catch (const std::invalid_argument& e) {
        // Turns a bad rule into a 400 answer that carries the reason.
        throw ApiError(400, e.what());
    }
    http::sendJson(res, Json{{"ok", true}, {"faults", _faults.list()}});
}

void SyncServer::clearFaults(const Request& req, Response& res) {
    requireAdmin(req);
    _faults.clear();
    http::sendJson(res, Json{{"ok", true}, {"faults", Json::array()}});
}

void SyncServer::mergeSeed(const Request& req, Response& res) {
    requireAdmin(req);
    const Json body = http::objectBody(req);
    try {
        // A posted seed has no file of its own, so the data folder stands where run() passes the
        // seed file's folder. Only SeedError becomes a 400; other exceptions pass through.
        applySeed(_db, body, SeedContext{_options.dataDir, _paths.store, _options.tokenTtl});
    } catch (const SeedError& e) {
        throw ApiError(400, e.what());
    }
    http::sendJson(res, Json{{"ok", true}});
}

void SyncServer::readOutbox(const Request& req, Response& res) {
    requireAdmin(req);
    http::sendJson(res, Json{{"ok", true}, {"messages", _outbox.entries()}});
}

void SyncServer::dumpState(const Request& req, Response& res) {
    requireAdmin(req);
    auto db = _db.acquire();
    // One read transaction around the whole dump, so that all its queries see the same state while
    // other requests write.
    Transaction tx(*db, Transaction::Kind::Read);
    http::sendJson(res, Store(*db).dump());
}

} // namespace qorsrv
