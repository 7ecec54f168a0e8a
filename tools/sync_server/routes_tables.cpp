// Table sync: stamps of the PC tables, keyed upload, the change feed of BOTH
// tables and the eOtp and eRač feeds.
#include "rows.h"
#include "server.h"

namespace qorsrv {

namespace {

std::string tableName(const std::string& value) {
    const std::string name = lower(trim(value));
    if (name.empty() || name.size() > 64 || hasControlCharacter(name)) {
        throw ApiError(400, "Neispravan naziv tabele: " + trim(value));
    }
    return name;
}

std::int64_t fromCount(const httplib::Request& req) {
    const std::string text = http::optionalParam(req, "from_count");
    if (text.empty()) {
        return 0;
    }
    if (!isDigits(text) || text.size() > 12) {
        throw ApiError(400, "Parametar from_count mora biti nenegativan ceo broj.");
    }
    return std::stoll(text);
}

} // namespace

void SyncServer::addTableRoutes() {
    route(Method::Get, "/sync/tables/dt-last", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Read);
        const Caller caller = authenticate(*db, req);
        const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
        const std::string year = http::year(http::requiredParam(req, "pos_god"));
        std::vector<std::string> names;
        for (const auto& piece : split(http::requiredParam(req, "tables"), ',')) {
            if (trim(piece).empty()) {
                continue;
            }
            const std::string name = tableName(piece);
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
        requireFirm(*db, caller, firmId);
        Json stamps = Json::object();
        for (const auto& name : names) {
            stamps[name] = newestStamp(*db, TableRef{"table", firmId, year, name});
        }
        http::sendJson(res, Json{{"ok", true}, {"dt_last_by_table", stamps}});
    });

    route(Method::Post, "/sync/tables/upload", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        const Caller caller = authenticate(*db, req);
        const Json body = http::objectBody(req);
        const std::string firmId = http::firmId(http::requiredText(body, "firm_id"));
        const std::string year = http::year(http::requiredText(body, "pos_god"));
        const std::string table = tableName(http::requiredText(body, "table"));
        const auto keys = body.find("key_fields");
        if (keys == body.end() || !keys->is_array() || keys->empty()) {
            throw ApiError(400, "Polje key_fields mora biti neprazna lista naziva polja.");
        }
        std::vector<std::string> keyFields;
        for (const auto& key : *keys) {
            if (!key.is_string() || trim(key.get<std::string>()).empty()) {
                throw ApiError(400, "Polje key_fields mora biti neprazna lista naziva polja.");
            }
            keyFields.push_back(lower(trim(key.get<std::string>())));
        }
        const auto rows = body.find("rows");
        if (rows == body.end() || !rows->is_array()) {
            throw ApiError(400, "Polje rows mora biti lista redova.");
        }
        Transaction tx(*db, Transaction::Kind::Write);
        requireFirm(*db, caller, firmId);
        const TableRef ref{"table", firmId, year, table};
        checkKeyFields(*db, ref, keyFields);
        const UpsertCounts counts = upsertRows(*db, ref, keyFields, *rows, stampNow());
        const std::string newest = newestStamp(*db, ref);
        tx.commit();
        http::sendJson(res, Json{{"ok", true},
                                 {"table", table},
                                 {"inserted", counts.inserted},
                                 {"updated", counts.updated},
                                 {"skipped", counts.skipped},
                                 {"deleted", counts.deleted},
                                 {"max_dt_last", newest}});
    });

    route(Method::Get, "/sync/tables/changes", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Read);
        const Caller caller = authenticate(*db, req);
        const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
        const std::string year = http::year(http::requiredParam(req, "pos_god"));
        const std::string table = tableName(http::requiredParam(req, "table"));
        const std::string from = http::stamp(http::requiredParam(req, "from_dt_last"), "from_dt_last");
        const std::int64_t count = fromCount(req);
        requireFirm(*db, caller, firmId);
        const TableRef ref{"table", firmId, year, table};
        const Json rows = changedRows(*db, ref, from, count);
        http::sendJson(res, Json{{"ok", true},
                                 {"table", table},
                                 {"count", rows.size()},
                                 {"max_dt_last", newestStamp(*db, ref)},
                                 {"rows", rows}});
    });

    for (const std::string space : {"eotp", "erac"}) {
        route(Method::Get, "/sync/" + space + "/changes", [this, space](const Request& req, Response& res) {
            auto db = _db.acquire();
            Transaction tx(*db, Transaction::Kind::Read);
            const Caller caller = authenticate(*db, req);
            const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
            const std::string year = http::year(http::requiredParam(req, "pos_god"));
            const std::string from = http::stamp(http::requiredParam(req, "from_dt_last"), "from_dt_last");
            const std::int64_t count = fromCount(req);
            requireFirm(*db, caller, firmId);
            const TableRef ref{space, firmId, year, space};
            const Json rows = changedRows(*db, ref, from, count);
            http::sendJson(res, Json{{"ok", true},
                                     {"count", rows.size()},
                                     {"max_dt_last", newestStamp(*db, ref)},
                                     {"rows", rows}});
        });
    }
}

} // namespace qorsrv
