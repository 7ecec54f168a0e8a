/*
 * Turns the server's sign-in, firm, receipt, document and draft questions into SQL on the shared
 * _db, and rows back into structs or JSON. Sign-in state passes through the tables: replaceCodes
 * writes what latestCode reads, replaceDevice gives the id that addToken stores, and tokenOwner
 * leads from a token hash back to device and user. The put methods insert or update by natural
 * key, so the same data can be loaded repeatedly, and dump reads the tables back as one JSON
 * object. No method opens a transaction, so a caller whose steps must hold together has to wrap
 * them in one. Values from callers are bound as parameters, not pasted into the SQL.
 */
#include "store.h"

#include "clock.h"
#include "file_io.h"
#include "text.h"

namespace qorsrv {

namespace {

// Keeps SQL NULL apart from empty text: NULL becomes JSON null, while an empty string stays "".
Json optionalJson(const Statement& st, int column) {
    return st.isNull(column) ? Json() : Json(st.text(column));
}

// Reads by position, so a query used with it must select pfr, tip, fpib, fnaziv, datum, dt_last in
// exactly this order.
Json receiptRow(const Statement& st) {
    return Json{{"pfr", st.text(0)},    {"tip", st.text(1)},   {"fpib", st.text(2)},
                {"fnaziv", st.text(3)}, {"datum", st.text(4)}, {"dt_last", st.text(5)}};
}

// Expects a statement that is bound but not yet stepped, and runs it to its end.
Json receiptRows(Statement& st) {
    // Starting from an array makes a query without rows answer [] and not null.
    Json rows = Json::array();
    while (st.step()) {
        rows.push_back(receiptRow(st));
    }
    return rows;
}

} // namespace

// Yields at most one user, since pib is the conflict key that putUser relies on. An unknown pib
// gives nullopt, which leaves the answer to the caller.
std::optional<Store::User> Store::userByPib(const std::string& pib) {
    auto st = _db.prepare("SELECT id, email FROM users WHERE pib = ?");
    st.bindAll(pib);
    if (!st.step()) {
        return std::nullopt;
    }
    return User{st.integer(0), st.text(1)};
}

// The userRef must be the id of an existing user, for example one from userByPib or tokenOwner,
// because the row is read without a check that one was found.
Store::Profile Store::profile(std::int64_t userRef) {
    auto st = _db.prepare("SELECT pib, user_id, apl, name FROM users WHERE id = ?");
    st.bindAll(userRef);
    st.step();
    return Profile{st.text(0), st.text(1), st.text(2), st.text(3)};
}

// Leaves the user with one usable code. Older codes are spent whatever e-mail they were sent to,
// so a code requested for a second address also ends the one for the first.
void Store::replaceCodes(std::int64_t userRef, const std::string& email, const std::string& salt,
                         const std::string& hash, std::int64_t createdMs, std::int64_t expiresMs) {
    // Must come before the insert; the other way round it would spend the new code as well.
    _db.prepare("UPDATE login_codes SET spent = 1 WHERE user_ref = ? AND spent = 0").bindAll(userRef).run();
    _db.prepare("INSERT INTO login_codes (user_ref, email, salt, code_hash, created_ms, expires_ms) "
                "VALUES (?, ?, ?, ?, ?, ?)")
        .bindAll(userRef, email, salt, hash, createdMs, expiresMs)
        .run();
}

// Finds a code only under the e-mail it was issued for. Expiry is not part of the query: an
// expired code is still returned, with its expiry time and wrong tries, and the caller has to
// judge both.
std::optional<Store::Code> Store::latestCode(std::int64_t userRef, const std::string& email) {
    auto st = _db.prepare("SELECT id, salt, code_hash, expires_ms, wrong_tries FROM login_codes "
                          "WHERE user_ref = ? AND email = ? AND spent = 0 ORDER BY id DESC LIMIT 1");
    st.bindAll(userRef, email);
    if (!st.step()) {
        return std::nullopt;
    }
    return Code{st.integer(0), st.text(1), st.text(2), st.integer(3), static_cast<int>(st.integer(4))};
}

// Marks the code instead of deleting it; latestCode skips spent rows, so the code cannot be found
// again.
void Store::spendCode(std::int64_t codeRef) {
    _db.prepare("UPDATE login_codes SET spent = 1 WHERE id = ?").bindAll(codeRef).run();
}

// Stores the count as given and does not add to it, so the caller passes the new total: after
// wrong_tries 2, the next failure passes 3. The spent flag is written both ways, so false on a
// spent code would make it usable again.
void Store::countWrongTry(std::int64_t codeRef, int tries, bool spent) {
    _db.prepare("UPDATE login_codes SET wrong_tries = ?, spent = ? WHERE id = ?")
        .bindAll(tries, spent ? 1 : 0, codeRef)
        .run();
}

// Matches the hash of the device key within one user. The stored ids come back with each match so
// that the caller can compare them with what the device reports.
std::vector<Store::Device> Store::devicesWithKey(std::int64_t userRef, const std::string& keyHash) {
    auto st = _db.prepare(
        "SELECT id, device_id, legacy_device_id FROM devices WHERE user_ref = ? AND key_hash = ?");
    st.bindAll(userRef, keyHash);
    std::vector<Device> devices;
    while (st.step()) {
        devices.push_back(Device{st.integer(0), st.text(1), st.text(2)});
    }
    return devices;
}

// Keeps one device per user: registering a new one removes the earlier ones, and their tokens go
// by the foreign key cascade. A sign-in on a second device therefore ends the session on the
// first.
std::int64_t Store::replaceDevice(std::int64_t userRef, const NewDevice& device, std::int64_t nowMs) {
    _db.prepare("DELETE FROM devices WHERE user_ref = ?").bindAll(userRef).run();
    _db.prepare("INSERT INTO devices (user_ref, device_id, legacy_device_id, device_name, device_platform, "
                "app_id, key_hash, registered_ms, last_seen_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bindAll(userRef, device.deviceId, device.legacyId, device.name, device.platform, device.appId,
                 device.keyHash, nowMs, nowMs)
        .run();
    // Has to be read straight after the insert, as another insert on this connection would change
    // it.
    return _db.lastInsertId();
}

// Refreshes a known device without touching its key hash or tokens. An empty legacyId or name
// means "not given" and keeps the stored value, while deviceId is always overwritten.
void Store::renewDevice(std::int64_t deviceRef, const std::string& deviceId, const std::string& legacyId,
                        const std::string& name, std::int64_t nowMs) {
    // The legacy id and the name are each bound twice, once for the test against '' and once for
    // the value, so the argument order has to follow the placeholders.
    _db.prepare("UPDATE devices SET device_id = ?, legacy_device_id = CASE WHEN ? = '' THEN legacy_device_id "
                "ELSE ? END, device_name = CASE WHEN ? = '' THEN device_name ELSE ? END, last_seen_ms = ? "
                "WHERE id = ?")
        .bindAll(deviceId, legacyId, legacyId, name, name, nowMs, deviceRef)
        .run();
}

void Store::removeDevice(std::int64_t deviceRef) {
    // Its tokens go with it (foreign key cascade).
    _db.prepare("DELETE FROM devices WHERE id = ?").bindAll(deviceRef).run();
}

// Adds a token beside the device's live ones, so renewing does not end a token still in use.
void Store::addToken(std::int64_t deviceRef, const std::string& tokenHash, std::int64_t expiresMs,
                     std::int64_t nowMs) {
    // Clears out this device's expired tokens so they do not pile up. The bound is inclusive: at
    // nowMs 1000 a token expiring at 1000 goes and one expiring at 1001 stays.
    _db.prepare("DELETE FROM tokens WHERE device_ref = ? AND expires_ms <= ?")
        .bindAll(deviceRef, nowMs)
        .run();
    _db.prepare("INSERT INTO tokens (token_hash, device_ref, expires_ms) VALUES (?, ?, ?)")
        .bindAll(tokenHash, deviceRef, expiresMs)
        .run();
}

// Looks the token up by its hash, the only form stored. An expired token is still found until
// addToken clears it, so the caller must compare the returned expiry with the present time.
std::optional<Store::TokenOwner> Store::tokenOwner(const std::string& tokenHash) {
    auto st = _db.prepare("SELECT t.expires_ms, d.id, d.user_ref FROM tokens t JOIN devices d ON d.id = "
                          "t.device_ref WHERE t.token_hash = ?");
    st.bindAll(tokenHash);
    if (!st.step()) {
        return std::nullopt;
    }
    return TokenOwner{st.integer(0), st.integer(1), st.integer(2)};
}

// False both for a firm that does not exist and for one linked only to other users; the two cases
// cannot be told apart here.
bool Store::ownsFirm(std::int64_t userRef, const std::string& firmId) {
    auto st = _db.prepare("SELECT 1 FROM firm_users WHERE firm_id = ? AND user_ref = ?");
    st.bindAll(firmId, userRef);
    return st.step();
}

// Lists the firms linked to the user in the order of their position column.
Json Store::firmsOf(std::int64_t userRef) {
    auto st =
        _db.prepare("SELECT f.firm_id, f.name, f.pib, f.apl, f.ruvfirm_id, f.has_api_eotp, f.has_api_erac "
                    "FROM firms f JOIN firm_users u ON u.firm_id = f.firm_id WHERE u.user_ref = ? "
                    "ORDER BY f.position");
    st.bindAll(userRef);
    Json firms = Json::array();
    while (st.step()) {
        Json firm = {{"firm_id", st.text(0)}, {"naziv", st.text(1)}, {"pib", st.text(2)}};
        // A missing apl leaves the member out altogether, whereas a missing ruvfirm_id is sent as
        // null; readers of this answer see the two cases differently.
        if (!st.isNull(3)) {
            firm["apl"] = st.text(3);
        }
        firm["ruvfirm_id"] = optionalJson(st, 4);
        firm["has_api_eotp"] = st.integer(5) != 0;
        firm["has_api_erac"] = st.integer(6) != 0;
        firms.push_back(firm);
    }
    return firms;
}

// Does not check ownership; an unknown firm id simply matches no row.
void Store::setLocalFirm(const std::string& firmId, const std::optional<std::string>& localId) {
    _db.prepare("UPDATE firms SET ruvfirm_id = ? WHERE firm_id = ?").bindAll(localId, firmId).run();
}

// Returns the newest receipts that fit the limit, but oldest first. The inner query sorts
// downwards to pick them and the outer one turns them round: with dt_last 1, 2, 3 and limit 2 it
// picks 3, 2 and returns 2, 3. Sorting upwards in the inner query would return the oldest ones
// instead. The pfr breaks ties, so the cut is the same on each call.
Json Store::receipts(const std::string& firmId, const std::string& year, int limit) {
    auto st =
        _db.prepare("SELECT pfr, tip, fpib, fnaziv, datum, dt_last FROM (SELECT * FROM fiscal WHERE "
                    "firm_id = ? AND pos_god = ? AND deleted = 0 ORDER BY dt_last DESC, pfr DESC LIMIT ?) "
                    "ORDER BY dt_last, pfr");
    st.bindAll(firmId, year, limit);
    return receiptRows(st);
}

// Finds deleted receipts too and reports the flag, so the caller can tell a deleted receipt from
// one that never existed, which gives nullopt.
std::optional<Store::Receipt> Store::receipt(const std::string& firmId, const std::string& pfr) {
    auto st = _db.prepare("SELECT xml, deleted FROM fiscal WHERE firm_id = ? AND pfr = ?");
    st.bindAll(firmId, pfr);
    if (!st.step()) {
        return std::nullopt;
    }
    return Receipt{st.text(0), st.integer(1) != 0};
}

// Lists a deletion again on each call until acknowledgeDeletions marks it, so a client that missed
// an answer gets it the next time.
Json Store::unacknowledgedDeletions(const std::string& firmId, const std::string& year) {
    auto st = _db.prepare("SELECT pfr, tip, fpib, fnaziv, datum, dt_last FROM fiscal WHERE firm_id = ? AND "
                          "pos_god = ? AND deleted = 1 AND acknowledged = 0 ORDER BY dt_last, pfr");
    st.bindAll(firmId, year);
    return receiptRows(st);
}

// Returns how many deletions were newly acknowledged, not how many were named. Live receipts,
// unknown ones, those of another year and repeats count as 0, so sending the same list twice is
// harmless. With A deleted and B live, the list A, A, B gives 1 + 0 + 0 = 1.
int Store::acknowledgeDeletions(const std::string& firmId, const std::string& year,
                                const std::vector<std::string>& pfrs) {
    auto ack =
        _db.prepare("UPDATE fiscal SET acknowledged = 1 WHERE firm_id = ? AND pos_god = ? AND pfr = ? AND "
                    "deleted = 1 AND acknowledged = 0");
    int acknowledged = 0;
    for (const auto& pfr : pfrs) {
        // The one prepared statement serves the whole list; SQLite accepts new bindings only after
        // a reset.
        ack.reset();
        ack.bindAll(firmId, year, pfr).run();
        // The count belongs to the latest update, so it must be added before the next one runs. It
        // is 0 or 1, as firm and pfr together are unique.
        acknowledged += _db.changes();
    }
    return acknowledged;
}

// A document without a year belongs to every year and is listed whichever one is asked for. The
// same path may appear once per source, and the ordering puts those entries next to each other.
std::vector<Store::Document> Store::documents(const std::string& firmId, const std::string& module,
                                              const std::string& year) {
    auto st = _db.prepare("SELECT relative_path, source FROM documents WHERE firm_id = ? AND module = ? AND "
                          "(year IS NULL OR year = ?) ORDER BY relative_path, source");
    st.bindAll(firmId, module, year);
    std::vector<Document> documents;
    while (st.step()) {
        documents.push_back(Document{st.text(0), st.text(1)});
    }
    return documents;
}

// Compares the path as exact text with the recorded one, so another spelling of the same path does
// not match. It looks at the record only, not at the file on disk.
bool Store::hasDocument(const std::string& firmId, const std::string& module, const std::string& source,
                        const std::string& relativePath) {
    auto st = _db.prepare("SELECT 1 FROM documents WHERE firm_id = ? AND module = ? AND source = ? AND "
                          "relative_path = ?");
    st.bindAll(firmId, module, source, relativePath);
    return st.step();
}

// Recognises content already uploaded for this firm and document type. The file name plays no
// part, so a renamed copy is found, while the same bytes under another type are not.
std::optional<std::int64_t> Store::draftWithHash(const std::string& firmId, const std::string& type,
                                                 const std::string& sha256) {
    auto st = _db.prepare("SELECT id FROM drafts WHERE firm_id = ? AND document_type = ? AND sha256 = ?");
    st.bindAll(firmId, type, sha256);
    if (!st.step()) {
        return std::nullopt;
    }
    return st.integer(0);
}

// Records the draft with an empty stored_path, because the file's name contains the id that only
// this insert creates. Once the id is known, setDraftPath fills in the path.
std::int64_t Store::addDraft(const NewDraft& draft, std::int64_t nowMs) {
    _db.prepare("INSERT INTO drafts (firm_id, document_type, sha256, file_name, size_bytes, stored_path, "
                "user_ref, uploaded_ms) VALUES (?, ?, ?, ?, ?, '', ?, ?)")
        .bindAll(draft.firmId, draft.type, draft.sha256, draft.fileName, draft.sizeBytes, draft.userRef,
                 nowMs)
        .run();
    return _db.lastInsertId();
}

void Store::setDraftPath(std::int64_t draftRef, const std::string& storedPath) {
    _db.prepare("UPDATE drafts SET stored_path = ? WHERE id = ?").bindAll(storedPath, draftRef).run();
}

bool Store::hasFirm(const std::string& firmId) {
    auto st = _db.prepare("SELECT 1 FROM firms WHERE firm_id = ?");
    st.bindAll(firmId);
    return st.step();
}

// Updates in place when the pib is known. The user keeps the same id, so devices, codes and firm
// links that refer to it stay valid; deleting and inserting anew would break them.
void Store::putUser(const std::string& pib, const std::string& name, const std::string& email,
                    const std::string& userId, const std::string& apl) {
    _db.prepare(
           "INSERT INTO users (pib, name, email, user_id, apl) VALUES (?, ?, ?, ?, ?) ON CONFLICT(pib) DO "
           "UPDATE SET name = excluded.name, email = excluded.email, user_id = excluded.user_id, "
           "apl = excluded.apl")
        .bindAll(pib, name, email, userId, apl)
        .run();
}

// Leaves position out of both the insert and the update, so a known firm keeps its place in the
// lists. The ruvfirm_id is overwritten, which replaces a pairing made through setLocalFirm.
void Store::putFirm(const SeedFirm& firm) {
    _db.prepare("INSERT INTO firms (firm_id, name, pib, apl, has_api_eotp, has_api_erac, ruvfirm_id) VALUES "
                "(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(firm_id) DO UPDATE SET name = excluded.name, pib = "
                "excluded.pib, apl = excluded.apl, has_api_eotp = excluded.has_api_eotp, has_api_erac = "
                "excluded.has_api_erac, ruvfirm_id = excluded.ruvfirm_id")
        .bindAll(firm.firmId, firm.name, firm.pib, firm.apl, firm.hasApiEotp ? 1 : 0, firm.hasApiErac ? 1 : 0,
                 firm.localId)
        .run();
}

// Only adds links: an existing pair is ignored, and owners missing from a later seed are not
// removed.
void Store::addFirmOwner(const std::string& firmId, std::int64_t userRef) {
    _db.prepare("INSERT OR IGNORE INTO firm_users (firm_id, user_ref) VALUES (?, ?)")
        .bindAll(firmId, userRef)
        .run();
}

// Unlike addToken, accepts a hash that is already stored and gives it the new device and expiry;
// it does not clear out expired tokens.
void Store::putToken(std::int64_t deviceRef, const std::string& tokenHash, std::int64_t expiresMs) {
    _db.prepare("INSERT OR REPLACE INTO tokens (token_hash, device_ref, expires_ms) VALUES (?, ?, ?)")
        .bindAll(tokenHash, deviceRef, expiresMs)
        .run();
}

// An acknowledgement survives only while the deleted flag stays the same. Loading a deleted,
// acknowledged receipt again as deleted keeps acknowledged at 1; going from live to deleted sets
// it to 0, so the deletion is reported to clients. In the CASE, fiscal.deleted is the value before
// the update, even though the same statement also sets that column.
void Store::putReceipt(const SeedReceipt& r) {
    _db.prepare(
           "INSERT INTO fiscal (firm_id, pfr, pos_god, tip, fpib, fnaziv, datum, dt_last, xml, deleted) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(firm_id, pfr) DO UPDATE SET pos_god = "
           "excluded.pos_god, tip = excluded.tip, fpib = excluded.fpib, fnaziv = excluded.fnaziv, datum = "
           "excluded.datum, dt_last = excluded.dt_last, xml = excluded.xml, acknowledged = CASE WHEN "
           "excluded.deleted = fiscal.deleted THEN fiscal.acknowledged ELSE 0 END, deleted = "
           "excluded.deleted")
        .bindAll(r.firmId, r.pfr, r.year, r.tip, r.fpib, r.fnaziv, r.datum, r.dtLast, r.xml,
                 r.deleted ? 1 : 0)
        .run();
}

// Firm, module, source and path identify a document; year and hash are replaced when it is loaded
// again. Only the record is written here, so the file has to be stored separately.
void Store::putDocument(const std::string& firmId, const std::string& module, const std::string& source,
                        const std::string& relativePath, const std::optional<std::string>& year,
                        const std::string& sha256) {
    _db.prepare(
           "INSERT INTO documents (firm_id, module, source, relative_path, year, sha256) VALUES (?, ?, ?, "
           "?, ?, ?) ON CONFLICT(firm_id, module, source, relative_path) DO UPDATE SET year = excluded.year, "
           "sha256 = excluded.sha256")
        .bindAll(firmId, module, source, relativePath, year, sha256)
        .run();
}

// Login codes are not part of the result, and the parts are read by separate queries, so they show
// one common state only if nothing writes in between.
Json Store::dump() {
    return Json{{"ok", true},
                {"users", dumpUsers()},
                {"devices", dumpDevices()},
                {"firms", dumpFirms()},
                {"tables", dumpTables()},
                {"fiscal", dumpFiscal()},
                {"documents", dumpDocuments()},
                {"drafts", dumpDrafts()}};
}

Json Store::dumpUsers() {
    auto st = _db.prepare("SELECT pib, name, email, user_id, apl FROM users ORDER BY id");
    Json users = Json::array();
    while (st.step()) {
        users.push_back(Json{{"pib", st.text(0)},
                             {"name", st.text(1)},
                             {"email", st.text(2)},
                             {"user_id", st.text(3)},
                             {"apl", st.text(4)}});
    }
    return users;
}

// Gives the number of tokens in place of their hashes. Expired tokens count until addToken clears
// them.
Json Store::dumpDevices() {
    auto st =
        _db.prepare("SELECT u.pib, d.device_id, d.legacy_device_id, d.device_name, d.device_platform, "
                    "d.app_id, d.registered_ms, d.last_seen_ms, (SELECT COUNT(*) FROM tokens t WHERE "
                    "t.device_ref = d.id) FROM devices d JOIN users u ON u.id = d.user_ref ORDER BY d.id");
    Json devices = Json::array();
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
    return devices;
}

// Runs a second query per firm for its owners while the outer one stays on its row. Unlike
// firmsOf, it writes a missing apl as null.
Json Store::dumpFirms() {
    auto st = _db.prepare("SELECT firm_id, name, pib, apl, has_api_eotp, has_api_erac, ruvfirm_id FROM firms "
                          "ORDER BY position");
    auto owners = _db.prepare("SELECT u.pib FROM firm_users f JOIN users u ON u.id = f.user_ref WHERE "
                              "f.firm_id = ? ORDER BY u.id");
    Json firms = Json::array();
    while (st.step()) {
        Json pibs = Json::array();
        // Without the reset, the statement could not be bound again for the second firm.
        owners.reset();
        owners.bindAll(st.text(0));
        while (owners.step()) {
            pibs.push_back(owners.text(0));
        }
        firms.push_back(Json{{"firm_id", st.text(0)},
                             {"naziv", st.text(1)},
                             {"pib", st.text(2)},
                             {"apl", optionalJson(st, 3)},
                             {"has_api_eotp", st.integer(4) != 0},
                             {"has_api_erac", st.integer(5) != 0},
                             {"ruvfirm_id", optionalJson(st, 6)},
                             {"user_pibs", pibs}});
    }
    return firms;
}

// Lists each table with its rows, joined through table_meta.id, which is selected last and read as
// column 5.
Json Store::dumpTables() {
    auto st =
        _db.prepare("SELECT space, firm_id, pos_god, tbl, key_fields, id FROM table_meta ORDER BY space, "
                    "firm_id, pos_god, tbl");
    auto rows = _db.prepare("SELECT data FROM table_rows WHERE table_ref = ? ORDER BY dt_last, id");
    Json tables = Json::array();
    while (st.step()) {
        Json list = Json::array();
        rows.reset();
        rows.bindAll(st.integer(5));
        while (rows.step()) {
            // Rows are stored as JSON text; parsing them puts objects into the answer instead of
            // quoted strings.
            list.push_back(Json::parse(rows.text(0)));
        }
        tables.push_back(Json{{"space", st.text(0)},
                              {"firm_id", st.text(1)},
                              {"pos_god", st.text(2)},
                              {"table", st.text(3)},
                              {"key_fields", split(st.text(4), ',')},
                              {"rows", list}});
    }
    return tables;
}

// Includes deleted receipts with both flags, which the client lists do not show, and leaves out
// the xml.
Json Store::dumpFiscal() {
    auto st =
        _db.prepare("SELECT firm_id, pfr, pos_god, tip, fpib, fnaziv, datum, dt_last, deleted, acknowledged "
                    "FROM fiscal ORDER BY firm_id, dt_last, pfr");
    Json fiscal = Json::array();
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
    return fiscal;
}

// Describes the records only; the contents of the files are not read.
Json Store::dumpDocuments() {
    auto st =
        _db.prepare("SELECT firm_id, module, source, relative_path, year, sha256 FROM documents ORDER BY "
                    "firm_id, module, relative_path");
    Json documents = Json::array();
    while (st.step()) {
        documents.push_back(Json{{"firm_id", st.text(0)},
                                 {"module", st.text(1)},
                                 {"source", st.text(2)},
                                 {"relative_path", st.text(3)},
                                 {"year", optionalJson(st, 4)},
                                 {"sha256", st.text(5)}});
    }
    return documents;
}

// Reads each draft's file from disk, so the size of the answer grows with the uploaded files.
Json Store::dumpDrafts() {
    auto st = _db.prepare("SELECT id, firm_id, document_type, file_name, size_bytes, sha256, uploaded_ms, "
                          "stored_path FROM drafts ORDER BY id");
    Json drafts = Json::array();
    while (st.step()) {
        // A draft whose file is gone is listed with empty content.
        std::string content;
        // Only std::runtime_error is absorbed, so that one unreadable file does not end the dump;
        // other exceptions still pass to the caller.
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
    return drafts;
}

} // namespace qorsrv
