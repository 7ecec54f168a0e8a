// Table sync: stamps of the PC tables, keyed upload, the change feed of BOTH
// tables and the eOtp and eRač feeds.
#include "rows.h"
#include "server.h"

#include <memory>

namespace qorsrv {

namespace {

// Names are kept in lower case, so "Artikli" and "artikli" address the same table in upload,
// stamps and change feed. The limit of 64 counts bytes.
std::string tableName(const std::string& value) {
    std::string name = lower(trim(value));
    if (name.empty() || name.size() > 64 || hasControlCharacter(name)) {
        throw ApiError(400, "Neispravan naziv tabele: " + trim(value));
    }
    return name;
}

// The distinct table names of a comma-separated list, in their order.
std::vector<std::string> tableNames(const std::string& list) {
    std::vector<std::string> names;
    // For example, "Artikli, ,kupci,artikli" gives "artikli" and "kupci": blank pieces are skipped
    // and repeats dropped. A list of commas alone gives no names, and tableStamps then answers
    // with an empty object.
    for (const auto& piece : split(list, ',')) {
        if (trim(piece).empty()) {
            continue;
        }
        const std::string name = tableName(piece);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    return names;
}

// Returns the error instead of throwing it, so the throw stays visible where it is used. Broken
// JSON thus gets one text, whether it is found in the body, a member or a row.
ApiError notJson() {
    return ApiError(400, "Telo zahteva nije ispravan JSON.");
}

// An upload's members besides its rows, parsed, and the texts of its rows,
// not yet parsed: a large upload is parsed a row at a time.
struct UploadBody {
    Json header = Json::object();
    // These are views into the request body and own nothing, so the body must stay alive and
    // unchanged for as long as they are used.
    std::vector<std::string_view> rows;
};

UploadBody uploadBody(std::string_view body) {
    // The nesting is checked before the body is split. When either step fails, the body is parsed
    // once more only to tell broken JSON from valid JSON that is not an object.
    const auto members = nestingWithin(body) ? objectMembers(body) : std::nullopt;
    if (!members) {
        if (parseReceived(body).is_discarded()) {
            throw notJson();
        }
        throw ApiError(400, "Telo zahteva mora biti JSON objekat.");
    }
    UploadBody upload;
    std::optional<std::string_view> rowsText;
    for (const auto& [keyText, valueText] : *members) {
        const Json key = Json::parse(keyText, nullptr, false);
        if (!key.is_string()) {
            throw notJson();
        }
        if (key.get<std::string>() == "rows") {
            // Only the text is remembered here. If a member occurs twice, the last one wins, for
            // rows as for the header fields.
            rowsText = valueText;
            continue;
        }
        Json value = Json::parse(valueText, nullptr, false);
        if (value.is_discarded()) {
            throw notJson();
        }
        upload.header[key.get<std::string>()] = std::move(value);
    }
    // Splits the list into the texts of its items. A missing member and one that is not a list
    // share a message; text that cannot be parsed is reported as broken JSON. A fault inside a
    // single row may surface only when uploadTable prepares the rows.
    auto rowTexts = rowsText ? arrayItems(*rowsText) : std::nullopt;
    if (!rowTexts) {
        if (rowsText && Json::parse(*rowsText, nullptr, false).is_discarded()) {
            throw notJson();
        }
        throw ApiError(400, "Polje rows mora biti lista redova.");
    }
    upload.rows = std::move(*rowTexts);
    return upload;
}

// The key fields an upload names: a non-empty list of names, lower case.
std::vector<std::string> uploadKeyFields(const Json& header) {
    const auto keys = header.find("key_fields");
    if (keys == header.end() || !keys->is_array() || keys->empty()) {
        throw ApiError(400, "Polje key_fields mora biti neprazna lista naziva polja.");
    }
    std::vector<std::string> keyFields;
    for (const auto& key : *keys) {
        // One blank or non-text name refuses the whole upload, since dropping it would change
        // which rows count as the same.
        if (!key.is_string() || trim(key.get<std::string>()).empty()) {
            throw ApiError(400, "Polje key_fields mora biti neprazna lista naziva polja.");
        }
        keyFields.push_back(lower(trim(key.get<std::string>())));
    }
    return keyFields;
}

std::int64_t fromCount(const httplib::Request& req) {
    const std::string text = http::optionalParam(req, "from_count");
    if (text.empty()) {
        return 0;
    }
    // Twelve digits fit easily into 64 bits, so std::stoll cannot overflow. A sign is not a digit,
    // so "-1" is refused here too.
    if (!isDigits(text) || text.size() > 12) {
        throw ApiError(400, "Parametar from_count mora biti nenegativan ceo broj.");
    }
    return std::stoll(text);
}

// One change feed being written: its own connection and read transaction
// live as long as the answer is being sent, so the rows come from one
// snapshot and go to the socket as they are read, a piece at a time.
struct FeedStream {
    FeedStream(Database& database) : db(database.acquire()), tx(*db, Transaction::Kind::Read) {}
    // The order of the members matters: the transaction is built on the connection, and
    // destruction runs backwards, so the rows go first, then the transaction, then the lease.
    Database::Lease db;
    Transaction tx;
    // Empty until sendFeed fills it, because the request is checked on this connection before the
    // rows can be asked for.
    std::optional<FeedRows> rows;
    std::string head;
    // True once a row has been written, across all pieces, so that a comma goes before every row
    // but the first.
    bool begun = false;
};

// Writes the JSON by hand instead of building it as a whole. Everything before the rows is
// prepared here, while an exception can still become an error answer; the rows follow from the
// callback.
void sendFeed(httplib::Response& res, const std::shared_ptr<FeedStream>& feed, const TableRef& ref,
              const std::string& from, std::int64_t fromCount, bool named) {
    feed->rows.emplace(*feed->db, ref, from, fromCount);
    feed->head = "{\"ok\":true,";
    if (named) {
        // The table name comes from the client, so it is quoted and escaped as JSON. Invalid UTF-8
        // is replaced, since the default handler would throw.
        feed->head +=
            "\"table\":" + Json(ref.table).dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
    }
    // The count and newest stamp precede the rows they describe, which works only because all
    // three are read in the same transaction.
    feed->head += "\"count\":" + std::to_string(feed->rows->count()) +
                  ",\"max_dt_last\":" + Json(newestStamp(*feed->db, ref)).dump() + ",\"rows\":[";
    res.status = 200;
    // The callback runs after the handler has returned, and once for each piece. Its copy of the
    // shared pointer is what keeps the connection and transaction alive until then.
    res.set_chunked_content_provider("application/json", [feed](size_t, httplib::DataSink& sink) {
        constexpr size_t kPiece = 64 * 1024;
        std::string piece = std::move(feed->head);
        // A moved-from string has no guaranteed content, so it is cleared; otherwise the opening
        // could be sent again with the second piece.
        feed->head.clear();
        // The size is tested before a row is added, so a piece may exceed 64 KiB by part of its
        // last row; rows are never split.
        while (piece.size() < kPiece) {
            const auto row = feed->rows->next();
            if (!row) {
                piece += "]}";
                // The result of the last write is kept and returned, so a broken connection is
                // reported even when all rows have been read.
                const bool written = sink.write(piece.data(), piece.size());
                sink.done();
                return written;
            }
            if (feed->begun) {
                piece += ',';
            }
            feed->begun = true;
            piece += *row;
        }
        return sink.write(piece.data(), piece.size());
    });
}

} // namespace

void SyncServer::tableStamps(const Request& req, Response& res) {
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Read);
    const Caller caller = authenticate(*db, req);
    const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
    const std::string year = http::year(http::requiredParam(req, "pos_god"));
    const std::vector<std::string> names = tableNames(http::requiredParam(req, "tables"));
    requireFirm(*db, caller, firmId);
    Json stamps = Json::object();
    for (const auto& name : names) {
        stamps[name] = newestStamp(*db, TableRef{"table", firmId, year, name});
    }
    http::sendJson(res, Json{{"ok", true}, {"dt_last_by_table", stamps}});
}

void SyncServer::uploadTable(const Request& req, Response& res) {
    // The whole body is read and every row made ready before the write lock
    // is taken: parsing a large upload under it would make parallel uploads
    // wait out the database's busy time-out.
    auto db = _db.acquire();
    const Caller caller = authenticate(*db, req);
    const UploadBody upload = uploadBody(req.body);
    const std::string firmId = http::firmId(http::requiredText(upload.header, "firm_id"));
    const std::string year = http::year(http::requiredText(upload.header, "pos_god"));
    const std::string table = tableName(http::requiredText(upload.header, "table"));
    const std::vector<std::string> keyFields = uploadKeyFields(upload.header);
    const TableRef ref{"table", firmId, year, table};
    // Taken once and passed to both the preparation and the writer, so all rows of one upload that
    // need it share the same stamp.
    const std::string fallbackStamp = stampNow();
    auto rows = prepareReceivedRows(ref, upload.rows, keyFields, fallbackStamp);
    if (!rows) {
        throw notJson();
    }

    Transaction tx(*db, Transaction::Kind::Write);
    // The firm and the key fields are checked inside the write transaction and before the first
    // row, so a refusal leaves the table untouched.
    requireFirm(*db, caller, firmId);
    checkKeyFields(*db, ref, keyFields);
    RowWriter writer(*db, ref, keyFields, fallbackStamp);
    for (auto& row : *rows) {
        writer.add(std::move(row));
    }
    const UpsertCounts counts = writer.finish();
    // Read after the writer has finished and before the commit, on the same connection, so it
    // takes in the rows just written and no later upload by others.
    const std::string newest = newestStamp(*db, writer.table());
    tx.commit();
    http::sendJson(res, Json{{"ok", true},
                             {"table", writer.table().table},
                             {"inserted", counts.inserted},
                             {"updated", counts.updated},
                             {"skipped", counts.skipped},
                             {"deleted", counts.deleted},
                             {"max_dt_last", newest}});
}

// All checks come before sendFeed, because once the answer has begun its status of 200 cannot be
// taken back.
void SyncServer::tableChanges(const Request& req, Response& res) {
    auto feed = std::make_shared<FeedStream>(_db);
    const Caller caller = authenticate(*feed->db, req);
    const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
    const std::string year = http::year(http::requiredParam(req, "pos_god"));
    const std::string table = tableName(http::requiredParam(req, "table"));
    const std::string from = http::stamp(http::requiredParam(req, "from_dt_last"), "from_dt_last");
    const std::int64_t count = fromCount(req);
    requireFirm(*feed->db, caller, firmId);
    sendFeed(res, feed, TableRef{"table", firmId, year, table}, from, count, true);
}

void SyncServer::eotpChanges(const Request& req, Response& res) {
    edocChanges(req, res, "eotp");
}

void SyncServer::eracChanges(const Request& req, Response& res) {
    edocChanges(req, res, "erac");
}

// Serves both document feeds in the manner of tableChanges. The space doubles as the table name,
// as the client names no table, and for the same reason the answer leaves out the "table" member.
void SyncServer::edocChanges(const Request& req, Response& res, const std::string& space) {
    auto feed = std::make_shared<FeedStream>(_db);
    const Caller caller = authenticate(*feed->db, req);
    const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
    const std::string year = http::year(http::requiredParam(req, "pos_god"));
    const std::string from = http::stamp(http::requiredParam(req, "from_dt_last"), "from_dt_last");
    const std::int64_t count = fromCount(req);
    requireFirm(*feed->db, caller, firmId);
    sendFeed(res, feed, TableRef{space, firmId, year, space}, from, count, false);
}

} // namespace qorsrv
