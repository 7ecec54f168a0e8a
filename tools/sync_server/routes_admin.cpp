// Test and demo controls, guarded by the admin token printed at start:
// fault rules, merging more seed data, reading the outbox and the state.
// Never reached by fault rules.
#include "seed.h"
#include "server.h"

#include <iostream>

namespace qorsrv {

namespace {

// Builds one object from the whole database for tests to compare. The caller holds a read
// transaction, so the lists belong to the same moment. Each query has a fixed order, and each
// statement lives in its own block, so it is finished before the next list begins.
Json dumpState(Connection& db) {
    Json users = Json::array();
    {
        auto st = db.prepare("SELECT pib, name, email, user_id, apl FROM users ORDER BY id");
        while (st.step()) {
            users.push_back(Json{{"pib", st.text(0)},
                                 {"name", st.text(1)},
                                 {"email", st.text(2)},
                                 {"user_id", st.text(3)},
                                 {"apl", st.text(4)}});
        }
    }
    Json devices = Json::array();
    {
        // The tokens are counted in a subquery, so a device without tokens is still listed, with
        // 0, and one with several is listed once. Only the number is shown, not the tokens. The
        // times are stored in milliseconds and isoUtc takes seconds, hence the division by 1000.
        auto st =
            db.prepare("SELECT u.pib, d.device_id, d.legacy_device_id, d.device_name, d.device_platform, "
                       "d.app_id, d.registered_ms, d.last_seen_ms, (SELECT COUNT(*) FROM tokens t WHERE "
                       "t.device_ref = d.id) FROM devices d JOIN users u ON u.id = d.user_ref ORDER BY d.id");
        while (st.step()) {
            devices.push_back(Json{{"pib", st.text(0)},
                                   {"device_id", st.text(1)},
                                   {"legacy_device_id", st.text(2)},
                                   {"device_name", st.text(3)},
                                   {"device_platform", st.text(4)},
                                   {"app_id", st.text(5)},
                                   {"registered_at", isoUtc(st.integer(6) / 1000)},
                                   {"last_seen_at", isoUtc(st.integer(7) / 1000)},
                                   {"tokens", st.integer(8)}});
        }
    }
    Json firms = Json::array();
    {
        auto st =
            db.prepare("SELECT firm_id, name, pib, apl, has_api_eotp, has_api_erac, ruvfirm_id FROM firms "
                       "ORDER BY position");
        // Prepared once and run again for each firm of the outer loop.
        auto owners = db.prepare("SELECT u.pib FROM firm_users f JOIN users u ON u.id = f.user_ref WHERE "
                                 "f.firm_id = ? ORDER BY u.id");
        while (st.step()) {
            Json pibs = Json::array();
            // The previous firm has run this statement to its end, so it is rewound before it
            // takes a new firm_id.
            owners.reset();
            owners.bindAll(st.text(0));
            while (owners.step()) {
                pibs.push_back(owners.text(0));
            }
            // A NULL in apl or ruvfirm_id becomes a JSON null, which keeps "not set" apart from an
            // empty text.
            firms.push_back(Json{{"firm_id", st.text(0)},
                                 {"naziv", st.text(1)},
                                 {"pib", st.text(2)},
                                 {"apl", st.isNull(3) ? Json() : Json(st.text(3))},
                                 {"has_api_eotp", st.integer(4) != 0},
                                 {"has_api_erac", st.integer(5) != 0},
                                 {"ruvfirm_id", st.isNull(6) ? Json() : Json(st.text(6))},
                                 {"user_pibs", pibs}});
        }
    }
    Json tables = Json::array();
    {
        // The id is read only to find the rows of the table and is not shown. key_fields is stored
        // as one text joined by commas: "a,b" is listed as two names.
        auto st = db.prepare(
            "SELECT space, firm_id, pos_god, tbl, key_fields, id FROM table_meta ORDER BY space, firm_id, "
            "pos_god, tbl");
        // Rows with the same dt_last fall back to id, so their order does not change from one dump
        // to the next.
        auto rows = db.prepare("SELECT data FROM table_rows WHERE table_ref = ? ORDER BY dt_last, id");
        while (st.step()) {
            Json list = Json::array();
            rows.reset();
            rows.bindAll(st.integer(5));
            while (rows.step()) {
                // The row is stored as JSON text. Parsing it puts an object into the dump; the
                // bare text would appear as one quoted string.
                list.push_back(Json::parse(rows.text(0)));
            }
            tables.push_back(Json{{"space", st.text(0)},
                                  {"firm_id", st.text(1)},
                                  {"pos_god", st.text(2)},
                                  {"table", st.text(3)},
                                  {"key_fields", split(st.text(4), ',')},
                                  {"rows", list}});
        }
    }
    Json fiscal = Json::array();
    {
        // Rows marked deleted are listed as well, with their flag, so a test can tell a deleted
        // row from one that was never there.
        auto st = db.prepare(
            "SELECT firm_id, pfr, pos_god, tip, fpib, fnaziv, datum, dt_last, deleted, acknowledged "
            "FROM fiscal ORDER BY firm_id, dt_last, pfr");
        while (st.step()) {
            fiscal.push_back(Json{{"firm_id", st.text(0)},
                                  {"pfr", st.text(1)},
                                  {"pos_god", st.text(2)},
                                  {"tip", st.text(3)},
                                  {"fpib", st.text(4)},
                                  {"fnaziv", st.text(5)},
                                  {"datum", st.text(6)},
                                  {"dt_last", st.text(7)},
                                  {"deleted", st.integer(8) != 0},
                                  {"acknowledged", st.integer(9) != 0}});
        }
    }
    Json documents = Json::array();
    {
        // A null year means the document belongs to every year, which is how the manifest query
        // treats it. The hash is the one in the database; the stored file is not read here.
        auto st =
            db.prepare("SELECT firm_id, module, source, relative_path, year, sha256 FROM documents ORDER BY "
                       "firm_id, module, relative_path");
        while (st.step()) {
            documents.push_back(Json{{"firm_id", st.text(0)},
                                     {"module", st.text(1)},
                                     {"source", st.text(2)},
                                     {"relative_path", st.text(3)},
                                     {"year", st.isNull(4) ? Json() : Json(st.text(4))},
                                     {"sha256", st.text(5)}});
        }
    }
    Json drafts = Json::array();
    {
        // The one list that also reads the disk: the content comes from the file at stored_path,
        // while size and hash come from the row.
        auto st = db.prepare("SELECT id, firm_id, document_type, file_name, size_bytes, sha256, uploaded_ms, "
                             "stored_path FROM drafts ORDER BY id");
        while (st.step()) {
            std::string content;
            // A file that cannot be read leaves the content empty and the draft still listed, so
            // one missing file does not cost the whole dump.
            try {
                content = readFile(st.text(7));
            } catch (const std::runtime_error&) {
            }
            drafts.push_back(Json{{"id", st.integer(0)},
                                  {"firm_id", st.text(1)},
                                  {"document_type", st.text(2)},
                                  {"file_name", st.text(3)},
                                  {"size_bytes", st.integer(4)},
                                  {"sha256", st.text(5)},
                                  {"uploaded_at", isoUtc(st.integer(6) / 1000)},
                                  {"content", content}});
        }
    }
    return Json{{"ok", true},       {"users", users},   {"devices", devices},     {"firms", firms},
                {"tables", tables}, {"fiscal", fiscal}, {"documents", documents}, {"drafts", drafts}};
}

} // namespace

// Each handler calls requireAdmin before it does anything else, and a new one must do the same.
// The false that closes each route call has no counterpart in the document routes; keep it on new
// admin routes, which fault rules must not reach.
void SyncServer::addAdminRoutes() {
    route(
        Method::Get, "/admin/faults",
        [this](const Request& req, Response& res) {
            requireAdmin(req);
            http::sendJson(res, Json{{"ok", true}, {"faults", _faults.list()}});
        },
        false);
    route(
        Method::Post, "/admin/faults",
        [this](const Request& req, Response& res) {
            requireAdmin(req);
            // Read with parseReceived and not with http::objectBody as the seed is, so the shape
            // of the JSON is left for add to judge.
            const Json body = parseReceived(req.body);
            if (body.is_discarded()) {
                throw ApiError(400, "Telo zahteva nije ispravan JSON.");
            }
            try {
                _faults.add(body);
            } catch (const std::invalid_argument& e) {
                // The same exception ends the program when it comes from the faults file at start;
                // here it becomes a 400 with the message of add, and the server goes on.
                throw ApiError(400, e.what());
            }
            // Answers with the list as it is after the add, so the caller need not ask for it
            // again.
            http::sendJson(res, Json{{"ok", true}, {"faults", _faults.list()}});
        },
        false);
    route(
        Method::Delete, "/admin/faults",
        [this](const Request& req, Response& res) {
            requireAdmin(req);
            _faults.clear();
            // Answers with the empty list that clear leaves instead of reading it back, where a
            // rule added by another request in between could show.
            http::sendJson(res, Json{{"ok", true}, {"faults", Json::array()}});
        },
        false);
    route(
        Method::Post, "/admin/seed",
        [this](const Request& req, Response& res) {
            requireAdmin(req);
            const Json body = http::objectBody(req);
            try {
                // At start the first field is the folder of the seed file. A request body has no
                // folder, so the data folder takes its place. There is no check for a fresh
                // database here: the seed is merged into whatever exists.
                applySeed(_db, body, SeedContext{_options.dataDir, _paths.store, _options.tokenTtl});
            } catch (const SeedError& e) {
                throw ApiError(400, e.what());
            }
            http::sendJson(res, Json{{"ok", true}});
        },
        false);
    route(
        Method::Get, "/admin/outbox",
        [this](const Request& req, Response& res) {
            requireAdmin(req);
            // entries returns a copy made under the outbox's mutex, so a code sent meanwhile
            // cannot change the list while it is written out.
            http::sendJson(res, Json{{"ok", true}, {"messages", _outbox.entries()}});
        },
        false);
    route(
        Method::Get, "/admin/dump",
        [this](const Request& req, Response& res) {
            requireAdmin(req);
            auto db = _db.acquire();
            // Holds one view of the database for all the queries of dumpState; without it a write
            // between two of them could show a draft whose firm is not listed. Declared after db,
            // it is also destroyed before the connection handle.
            Transaction tx(*db, Transaction::Kind::Read);
            http::sendJson(res, dumpState(*db));
        },
        false);
}

} // namespace qorsrv
