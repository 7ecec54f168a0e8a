#include "rows.h"

#include "api_error.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

namespace qorsrv {

namespace {

// Sorts before any other 14-digit stamp, so a client that sends it back as its starting point gets
// the whole table.
const char* const kZeroStamp = "00000000000000";

// A member by name, compared case-insensitively (DBF field names arrive in
// upper case, key field names in lower case); the first match wins.
bool sameName(const std::string& key, const std::string& lowerName) {
    // Only the key is lowered, so the other name must already be in lower case. The cast is needed
    // because std::tolower is undefined for negative char values.
    return key.size() == lowerName.size() &&
           std::equal(key.begin(), key.end(), lowerName.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// A scan over all members, because the object's own lookup tells upper from lower case. Gives
// row.end() when nothing matches.
Json::const_iterator findMember(const Json& row, const std::string& lowerName) {
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (sameName(it.key(), lowerName)) {
            return it;
        }
    }
    return row.end();
}

// The 14 digits of a dt_last value, or empty. A numeric DBF field may come as
// a whole floating-point number.
std::string stampOf(const Json& value) {
    std::string text;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Below 1e15 a double holds whole numbers exactly, so the cast loses nothing:
        // 12345678901234.0 gives "12345678901234". Fractions, negatives and infinities leave the
        // text empty.
        if (std::isfinite(d) && d == std::floor(d) && d >= 0 && d < 1e15) {
            text = std::to_string(static_cast<std::int64_t>(d));
        }
    } else if (value.is_string() || value.is_number()) {
        // Separators are dropped: "1234-56-78 90:12:34" gives the same 14 digits as the plain
        // number.
        text = digitsOnly(textForm(value));
    }
    // Only the length is checked, not whether the digits form a real date and time.
    return text.size() == 14 ? text : std::string();
}

// Written as a JSON array so that values cannot run together: the single value "a,b" gives
// ["a,b"], the values "a" and "b" give ["a","b"].
std::string keyText(const std::vector<std::string>& values) {
    return Json(values).dump();
}

// A stored table: its id (what its rows are kept under) and key fields.
struct StoredTable {
    std::int64_t id = 0;
    std::vector<std::string> keyFields;
};

// Empty until checkKeyFields has registered the table. The key fields are kept as one text joined
// by commas, in the order first uploaded.
std::optional<StoredTable> storedTable(Connection& db, const TableRef& table) {
    auto st = db.prepare(
        "SELECT id, key_fields FROM table_meta WHERE space = ? AND firm_id = ? AND pos_god = ? AND tbl = ?");
    st.bindAll(table.space, table.firmId, table.year, table.table);
    if (!st.step()) {
        return std::nullopt;
    }
    return StoredTable{st.integer(0), split(st.text(1), ',')};
}

// 0, which no table has, for a table that has no rows yet.
std::int64_t tableId(Connection& db, const TableRef& table) {
    const auto stored = storedTable(db, table);
    return stored ? stored->id : 0;
}

// XDEL_SIF rows name a deleted row by table (TNAME) and key (IDKEY: the key
// value, or the key values joined by "|"). A deletion older than the row's
// own stamp leaves the row alone: it was written again after the deletion.
int applyDeletions(Connection& db, const TableRef& xdel, const Json& rows, const std::string& fallbackStamp) {
    int deleted = 0;
    auto remove = db.prepare("DELETE FROM table_rows WHERE table_ref = ? AND row_key = ? AND dt_last <= ?");
    for (const auto& row : rows) {
        if (!row.is_object()) {
            continue;
        }
        const auto tname = findMember(row, "tname");
        const auto idkey = findMember(row, "idkey");
        if (tname == row.end() || idkey == row.end() || tname->is_null() || idkey->is_null()) {
            continue;
        }
        // A deletion reaches only tables of its own firm and year, in the "table" space.
        const TableRef target{"table", xdel.firmId, xdel.year, lower(trim(textForm(*tname)))};
        // Deletion rows cannot remove other deletion rows.
        if (target.table.empty() || target.table == xdel.table) {
            continue;
        }
        // Needed for the number and order of the key fields; a table that was never uploaded has
        // nothing to delete.
        const auto stored = storedTable(db, target);
        if (!stored) {
            continue;
        }
        const auto* keyFields = &stored->keyFields;
        std::vector<std::string> parts;
        // With a single key field the text is not split, so a value "A|B" stays whole; with two
        // fields it means "A" and "B".
        if (keyFields->size() == 1) {
            parts.push_back(trim(textForm(*idkey)));
        } else {
            for (const auto& part : split(textForm(*idkey), '|')) {
                parts.push_back(trim(part));
            }
        }
        // A key with too few or too many parts cannot name a row, so the entry is passed over.
        if (parts.size() != keyFields->size()) {
            continue;
        }
        const auto dt = findMember(row, "dt_last");
        std::string stamp = dt == row.end() ? std::string() : stampOf(*dt);
        // A deletion without a usable stamp counts as made at the time of this upload.
        if (stamp.empty()) {
            stamp = fallbackStamp;
        }
        remove.reset();
        // The key must be built just as prepareRow builds it, from trimmed texts in key field
        // order, or no row would be found.
        remove.bindAll(stored->id, keyText(parts), stamp).run();
        deleted += db.changes();
    }
    return deleted;
}

} // namespace

// The eotp space has "ei" as an additional key field; any other space gets the shorter key. The
// order counts, as it does in checkKeyFields.
std::vector<std::string> edocKeyFields(const std::string& space) {
    if (space == "eotp") {
        return {"eserv", "box", "ei", "id"};
    }
    return {"eserv", "box", "id"};
}

// The first upload fixes the key fields of a table. Later ones must send the same names in the
// same order, since the stored row keys depend on both: "box,id" against "id,box" is a 409.
void checkKeyFields(Connection& db, const TableRef& table, const std::vector<std::string>& keyFields) {
    const std::string given = join(keyFields, ",");
    if (const auto stored = storedTable(db, table)) {
        if (join(stored->keyFields, ",") != given) {
            throw ApiError(409, "Tabela " + table.table + " se na serveru vodi sa ključem " +
                                    join(stored->keyFields, ",") + ", a poslat je ključ " + given + ".");
        }
        return;
    }
    db.prepare("INSERT INTO table_meta (space, firm_id, pos_god, tbl, key_fields) VALUES (?, ?, ?, ?, ?)")
        .bindAll(table.space, table.firmId, table.year, table.table, given)
        .run();
}

// The table's id is read once, here. Without a registered table it would be 0 and the rows would
// be stored under no table. The statements are prepared once and reused for each row.
RowWriter::RowWriter(Connection& db, TableRef table, std::vector<std::string> keyFields,
                     std::string fallbackStamp)
    : _db(db), _table(std::move(table)), _keyFields(std::move(keyFields)),
      _fallbackStamp(std::move(fallbackStamp)), _tableId(tableId(db, _table)),
      _find(db.prepare("SELECT id, dt_last, data FROM table_rows WHERE table_ref = ? AND row_key = ?")),
      _insert(db.prepare("INSERT INTO table_rows (table_ref, row_key, dt_last, data) VALUES (?, ?, ?, ?) "
                         "ON CONFLICT (table_ref, row_key) DO NOTHING")),
      // A changed row moves behind every row written before it.
      _update(db.prepare("UPDATE table_rows SET id = (SELECT MAX(id) FROM table_rows) + 1, dt_last = ?, "
                         "data = ? WHERE id = ?")) {}

namespace {

// The text without the blanks between tokens (those inside strings stay),
// copied in runs: a row sent without blanks is one copy.
std::string compact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t kept = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Jumps over a string so that its blanks are kept; the loop's own ++i makes up for the
            // - 1. The minimum stops at the end of the text if stringEnd points beyond it.
            i = std::min(stringEnd(text, i), text.size()) - 1;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Copies the run before the blank and starts the next one behind it: {"a": 1, "b": "x
            // y"} becomes {"a":1,"b":"x y"}.
            out += text.substr(kept, i - kept);
            kept = i + 1;
        }
    }
    out += text.substr(kept);
    return out;
}

} // namespace

// Makes a row ready without touching the database. A row that is no object, or lacks a key value,
// comes back without the usable mark, and RowWriter::add counts it as skipped. receivedText is
// empty when the row did not arrive as text.
PreparedRow prepareRow(const TableRef& table, const Json& row, std::string_view receivedText,
                       const std::vector<std::string>& keyFields, const std::string& fallbackStamp) {
    PreparedRow prepared;
    if (!row.is_object()) {
        return prepared;
    }
    std::vector<std::string> keyValues;
    for (const auto& field : keyFields) {
        const auto it = findMember(row, field);
        if (it == row.end() || it->is_null()) {
            return prepared;
        }
        keyValues.push_back(trim(textForm(*it)));
    }
    prepared.usable = true;
    prepared.key = keyText(keyValues);
    if (table.space == "table" && table.table == "xdel_sif") {
        // The whole row is kept, because finish() needs its table name, key and stamp.
        prepared.deletion = row;
    }
    const auto dt = findMember(row, "dt_last");
    prepared.stamp = dt == row.end() ? std::string() : stampOf(*dt);
    if (prepared.stamp.empty()) {
        // The change feed orders by this stamp, so every row carries one.
        prepared.stamp = fallbackStamp;
        Json stored = row;
        // The stamp goes under the spelling the row already has, such as "DT_LAST", so no second
        // member appears beside it.
        stored[dt == row.end() ? std::string("dt_last") : dt.key()] = prepared.stamp;
        prepared.data = stored.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (receivedText.empty()) {
        prepared.data = row.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        // The received text is kept rather than written anew, so values stay as the client spelled
        // them: 1.50 does not turn into 1.5.
        prepared.data = compact(receivedText);
    }
    return prepared;
}

namespace {

// Reads a received row for the members that make it ready (by lower-case
// name, as findMember finds them) without building the whole row.
// `plain` is false when the row needs the full parse: it is not an object,
// or one of those members holds an array or object.
class WantedMembers : public nlohmann::json_sax<Json> {
public:
    // One slot for each name, in the order given. The names are held by reference and must outlive
    // the object.
    explicit WantedMembers(const std::vector<std::string>& names)
        : values(names.size()), _names(names), _keys(names.size()) {}

    bool plain = true;
    // A slot stays empty when the row lacks the member; a member given as null holds a JSON null.
    std::vector<std::optional<Json>> values;

    bool null() override { return value(Json()); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(std::move(v))); }
    // Has to be defined for the interface, but JSON text has no binary values.
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        // Depth 1 means the row's own members; keys inside nested values are ignored, so an inner
        // "id" is not taken for the row's key.
        if (_depth == 1) {
            _key = std::move(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Makes sax_parse return false, which prepareReceivedRow turns into an empty result.
        return false;
    }

private:
    bool open(bool object) {
        if ((_depth == 0 && !object) || (_depth == 1 && wanted())) {
            plain = false;
        }
        ++_depth;
        return true;
    }
    bool close() {
        --_depth;
        return true;
    }
    // The first spelling of a name that matches counts, with the last value
    // given under it, as in the parsed object.
    bool wanted() const {
        for (size_t i = 0; i < _names.size(); ++i) {
            if (_keys[i] ? *_keys[i] == _key : sameName(_key, _names[i])) {
                return true;
            }
        }
        return false;
    }
    bool value(const Json& v) {
        if (_depth == 0) {
            plain = false;
            return true;
        }
        if (_depth == 1) {
            for (size_t i = 0; i < _names.size(); ++i) {
                if (_keys[i] ? *_keys[i] == _key : sameName(_key, _names[i])) {
                    _keys[i] = _key;
                    values[i] = v;
                }
            }
        }
        return true;
    }

    const std::vector<std::string>& _names;
    std::vector<std::optional<std::string>> _keys;
    std::string _key;
    int _depth = 0;
};

} // namespace

// Takes the short way, reading just the key fields and the stamp, and falls back to the full parse
// where that is not enough. Empty only for broken JSON; a row without its key comes back as not
// usable.
std::optional<PreparedRow> prepareReceivedRow(const TableRef& table, std::string_view text,
                                              const std::vector<std::string>& keyFields,
                                              const std::string& fallbackStamp) {
    // Deletions keep the whole row, and a row without a stamp is written out
    // with one: those take the full parse.
    if (table.space != "table" || table.table != "xdel_sif") {
        std::vector<std::string> names = keyFields;
        // Added last, so that values.back() is the stamp and the slots before it match keyFields
        // by index.
        names.push_back("dt_last");
        WantedMembers members(names);
        if (!Json::sax_parse(text.begin(), text.end(), &members)) {
            return std::nullopt;
        }
        const std::string stamp = members.values.back() ? stampOf(*members.values.back()) : std::string();
        // Without a stamp the text would have to be changed before it is stored, which only
        // prepareRow does.
        if (members.plain && !stamp.empty()) {
            PreparedRow prepared;
            std::vector<std::string> keyValues;
            for (size_t i = 0; i < keyFields.size(); ++i) {
                if (!members.values[i] || members.values[i]->is_null()) {
                    return prepared;
                }
                keyValues.push_back(trim(textForm(*members.values[i])));
            }
            prepared.usable = true;
            prepared.key = keyText(keyValues);
            prepared.stamp = stamp;
            // The same form as prepareRow gives a received row with a stamp. Both ways must agree,
            // or an unchanged row would look changed when it is sent again.
            prepared.data = compact(text);
            return prepared;
        }
    }
    const Json row = Json::parse(text, nullptr, false);
    if (row.is_discarded()) {
        return std::nullopt;
    }
    return prepareRow(table, row, text, keyFields, fallbackStamp);
}

std::optional<std::vector<PreparedRow>> prepareReceivedRows(const TableRef& table,
                                                            const std::vector<std::string_view>& texts,
                                                            const std::vector<std::string>& keyFields,
                                                            const std::string& fallbackStamp) {
    // Below this many rows a thread costs more than it saves.
    constexpr size_t kRowsPerThread = 4096;
    const size_t threads = std::clamp<size_t>(
        std::min<size_t>(std::thread::hardware_concurrency(), texts.size() / kRowsPerThread), 1, 8);
    std::vector<PreparedRow> rows(texts.size());
    // Each part stops at its first failing row and keeps where it was and
    // what was raised there (nothing for a row that is not JSON).
    struct Failure {
        size_t at = SIZE_MAX;
        std::exception_ptr raised;
    };
    std::vector<Failure> failures(threads);
    const auto prepare = [&](size_t part) {
        const size_t from = texts.size() * part / threads;
        const size_t to = texts.size() * (part + 1) / threads;
        for (size_t i = from; i < to; ++i) {
            try {
                auto row = prepareReceivedRow(table, texts[i], keyFields, fallbackStamp);
                if (!row) {
                    failures[part].at = i;
                    return;
                }
                rows[i] = std::move(*row);
            } catch (...) {
                failures[part] = Failure{i, std::current_exception()};
                return;
            }
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (size_t part = 1; part < threads; ++part) {
        try {
            workers.emplace_back(prepare, part);
        } catch (const std::system_error&) {
            // No thread to be had: this part on this one.
            prepare(part);
        }
    }
    prepare(0);
    for (auto& worker : workers) {
        worker.join();
    }
    for (const Failure& failure : failures) {
        if (failure.at != SIZE_MAX) {
            if (failure.raised) {
                std::rethrow_exception(failure.raised);
            }
            return std::nullopt;
        }
    }
    return rows;
}

// For rows already parsed: the empty text makes prepareRow write the data out from the object.
void RowWriter::add(const Json& row) {
    add(prepareRow(_table, row, {}, _keyFields, _fallbackStamp));
}

// Stores one prepared row and counts it as inserted, updated or skipped. Needs a write transaction
// around it, held by the caller.
void RowWriter::add(PreparedRow row) {
    if (!row.usable) {
        ++_counts.skipped;
        return;
    }
    // Collected before the row is compared with the stored one, so a deletion sent again is
    // applied again even if its own row is unchanged.
    if (!row.deletion.is_null()) {
        _deletions.push_back(std::move(row.deletion));
    }
    // A new key is stored by the insert alone; only a key that is there
    // already is looked up and compared.
    _insert.reset();
    _insert.bindAll(_tableId, row.key, row.stamp, row.data).run();
    // No change means the key was there already and the insert did nothing.
    if (_db.changes() > 0) {
        ++_counts.inserted;
    } else {
        _find.reset();
        _find.bindAll(_tableId, row.key);
        _find.step();
        const std::int64_t id = _find.integer(0);
        // Stamps of 14 digits compare as text in the order of time. An older row never replaces a
        // newer one; with an equal stamp the row is written only if its data differ.
        if (row.stamp < _find.text(1) || row.data == _find.text(2)) {
            ++_counts.skipped;
            return;
        }
        _update.reset();
        _update.bindAll(row.stamp, row.data, id).run();
        ++_counts.updated;
    }
    // Only rows inserted or updated get here; skipped ones have returned before.
    if (row.stamp > _counts.maxDtLast) {
        _counts.maxDtLast = row.stamp;
    }
}

// To be called once all rows have been added. The list is emptied afterwards, so a second call
// deletes nothing more and returns the same counts.
UpsertCounts RowWriter::finish() {
    if (!_deletions.empty()) {
        _counts.deleted = applyDeletions(_db, _table, _deletions, _fallbackStamp);
        _deletions = Json::array();
    }
    return _counts;
}

// The whole sequence for rows held in memory. It neither registers the table nor commits: the
// caller calls checkKeyFields first and owns the transaction.
UpsertCounts upsertRows(Connection& db, const TableRef& table, const std::vector<std::string>& keyFields,
                        const Json& rows, const std::string& fallbackStamp) {
    RowWriter writer(db, table, keyFields, fallbackStamp);
    for (const auto& row : rows) {
        writer.add(row);
    }
    return writer.finish();
}

namespace {

// Tells whether the client already has each row with the starting stamp. If it reports 3 and 3 are
// stored, the feed starts after that stamp; if 4 are stored, all 4 are sent again, as the count
// does not say which one is new.
bool skipEqualRows(Connection& db, const TableRef& table, const std::string& fromStamp,
                   std::int64_t fromCount) {
    if (fromCount <= 0) {
        return false;
    }
    auto st = db.prepare("SELECT COUNT(*) FROM table_rows WHERE table_ref = ? AND dt_last = ?");
    st.bindAll(tableId(db, table), fromStamp);
    st.step();
    return st.integer(0) == fromCount;
}

// Shared by the count and the row query, so that the count announced is the number of rows that
// follow.
std::string feedCondition(bool skipEqual) {
    return std::string(" FROM table_rows WHERE table_ref = ? AND dt_last ") + (skipEqual ? ">" : ">=") + " ?";
}

} // namespace

// Settles first where the feed starts, because the row query is prepared with that condition in
// the other constructor.
FeedRows::FeedRows(Connection& db, const TableRef& table, const std::string& fromStamp,
                   std::int64_t fromCount)
    : FeedRows(db, table, fromStamp, skipEqualRows(db, table, fromStamp, fromCount)) {}

FeedRows::FeedRows(Connection& db, const TableRef& table, const std::string& fromStamp, bool skipEqual)
    : _rows(db.prepare("SELECT data" + feedCondition(skipEqual) + " ORDER BY dt_last, id")) {
    auto counted = db.prepare("SELECT COUNT(*)" + feedCondition(skipEqual));
    const std::int64_t id = tableId(db, table);
    counted.bindAll(id, fromStamp);
    counted.step();
    _count = static_cast<size_t>(counted.integer(0));
    // Only bound here; the rows are read by next(), so the connection and its transaction must
    // outlive this object.
    _rows.bindAll(id, fromStamp);
}

// One row per call, given as the stored JSON text, so a long feed is never held in memory as a
// whole.
std::optional<std::string> FeedRows::next() {
    if (!_rows.step()) {
        return std::nullopt;
    }
    return _rows.text(0);
}

std::string newestStamp(Connection& db, const TableRef& table) {
    auto st = db.prepare("SELECT MAX(dt_last) FROM table_rows WHERE table_ref = ?");
    st.bindAll(tableId(db, table));
    st.step();
    // MAX over no rows still gives one row, holding NULL. That covers an empty table as well as an
    // unknown one, which is looked up under id 0.
    return st.isNull(0) ? std::string(kZeroStamp) : st.text(0);
}

} // namespace qorsrv
