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

// The stored rows are JSON text already; the answer is put together around
// them instead of parsing and writing every row again.
void sendFeed(httplib::Response& res, FeedText feed, const std::string& newest,
              const std::optional<std::string>& table) {
    std::string body = "{\"ok\":true,";
    if (table) {
        body += "\"table\":" + Json(*table).dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
    }
    body +=
        "\"count\":" + std::to_string(feed.count) + ",\"max_dt_last\":" + Json(newest).dump() + ",\"rows\":";
    body += feed.rows;
    body += '}';
    feed.rows.clear();
    feed.rows.shrink_to_fit();
    res.status = 200;
    res.body = std::move(body);
    res.set_header("Content-Type", "application/json");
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
        // The rows are stored while the body is parsed, one by one, so a large
        // upload never exists as a whole document in memory. That needs the
        // other members first, which is the order the client sends them in;
        // rows that come earlier are kept and stored after parsing.
        Json header = Json::object();
        std::string member;
        std::optional<Transaction> tx;
        std::optional<RowWriter> writer;
        const std::string fallbackStamp = stampNow();
        const auto begin = [&] {
            const std::string firmId = http::firmId(http::requiredText(header, "firm_id"));
            const std::string year = http::year(http::requiredText(header, "pos_god"));
            const std::string table = tableName(http::requiredText(header, "table"));
            const auto keys = header.find("key_fields");
            if (keys == header.end() || !keys->is_array() || keys->empty()) {
                throw ApiError(400, "Polje key_fields mora biti neprazna lista naziva polja.");
            }
            std::vector<std::string> keyFields;
            for (const auto& key : *keys) {
                if (!key.is_string() || trim(key.get<std::string>()).empty()) {
                    throw ApiError(400, "Polje key_fields mora biti neprazna lista naziva polja.");
                }
                keyFields.push_back(lower(trim(key.get<std::string>())));
            }
            tx.emplace(*db, Transaction::Kind::Write);
            requireFirm(*db, caller, firmId);
            const TableRef ref{"table", firmId, year, table};
            checkKeyFields(*db, ref, keyFields);
            writer.emplace(*db, ref, keyFields, fallbackStamp);
        };
        bool streaming = false;
        bool sawRows = false;
        const auto onEvent = [&](int depth, Json::parse_event_t event, Json& parsed) {
            using Event = Json::parse_event_t;
            if (depth == 1 && event == Event::key) {
                member = parsed.get<std::string>();
                if (member == "rows") {
                    sawRows = true;
                    streaming = header.contains("firm_id") && header.contains("pos_god") &&
                                header.contains("table") && header.contains("key_fields");
                    if (streaming) {
                        begin();
                    }
                }
                return true;
            }
            if (depth == 1 && member != "rows" &&
                (event == Event::value || event == Event::object_end || event == Event::array_end)) {
                header[member] = parsed;
                return true;
            }
            const bool rowDone = depth == 2 && (event == Event::value || event == Event::object_end ||
                                                event == Event::array_end);
            if (streaming && member == "rows" && rowDone) {
                writer->add(parsed);
                return false;
            }
            return true;
        };
        Json body = Json::parse(req.body, onEvent, false);
        if (body.is_discarded()) {
            throw ApiError(400, "Telo zahteva nije ispravan JSON.");
        }
        if (!body.is_object()) {
            throw ApiError(400, "Telo zahteva mora biti JSON objekat.");
        }
        const auto rows = body.find("rows");
        if (!sawRows || rows == body.end() || !rows->is_array()) {
            throw ApiError(400, "Polje rows mora biti lista redova.");
        }
        if (!streaming) {
            begin();
            for (const auto& row : *rows) {
                writer->add(row);
            }
        }
        const UpsertCounts counts = writer->finish();
        const std::string newest = newestStamp(*db, writer->table());
        tx->commit();
        http::sendJson(res, Json{{"ok", true},
                                 {"table", writer->table().table},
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
        sendFeed(res, changedRows(*db, ref, from, count), newestStamp(*db, ref), table);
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
            sendFeed(res, changedRows(*db, ref, from, count), newestStamp(*db, ref), std::nullopt);
        });
    }
}

} // namespace qorsrv
