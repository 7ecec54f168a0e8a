#include "rows.h"

#include <cmath>

namespace qorsrv {

namespace {

const char* const kZeroStamp = "00000000000000";

// A member by name, compared case-insensitively (DBF field names arrive in
// upper case, key field names in lower case); the first match wins.
Json::const_iterator findMember(const Json& row, const std::string& lowerName) {
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (lower(it.key()) == lowerName) {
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
        if (std::isfinite(d) && d == std::floor(d) && d >= 0 && d < 1e15) {
            text = std::to_string(static_cast<std::int64_t>(d));
        }
    } else if (value.is_string() || value.is_number()) {
        text = digitsOnly(textForm(value));
    }
    return text.size() == 14 ? text : std::string();
}

std::string keyText(const std::vector<std::string>& values) {
    return Json(values).dump();
}

std::optional<std::vector<std::string>> storedKeyFields(Connection& db, const TableRef& table) {
    auto st = db.prepare(
        "SELECT key_fields FROM table_meta WHERE space = ? AND firm_id = ? AND pos_god = ? AND tbl = ?");
    st.bindAll(table.space, table.firmId, table.year, table.table);
    if (!st.step()) {
        return std::nullopt;
    }
    return split(st.text(0), ',');
}

// XDEL_SIF rows name a deleted row by table (TNAME) and key (IDKEY: the key
// value, or the key values joined by "|"). A deletion older than the row's
// own stamp leaves the row alone: it was written again after the deletion.
int applyDeletions(Connection& db, const TableRef& xdel, const Json& rows, const std::string& fallbackStamp) {
    int deleted = 0;
    auto remove =
        db.prepare("DELETE FROM table_rows WHERE space = 'table' AND firm_id = ? AND pos_god = ? AND "
                   "tbl = ? AND row_key = ? AND dt_last <= ?");
    for (const auto& row : rows) {
        if (!row.is_object()) {
            continue;
        }
        const auto tname = findMember(row, "tname");
        const auto idkey = findMember(row, "idkey");
        if (tname == row.end() || idkey == row.end() || tname->is_null() || idkey->is_null()) {
            continue;
        }
        const TableRef target{"table", xdel.firmId, xdel.year, lower(trim(textForm(*tname)))};
        if (target.table.empty() || target.table == xdel.table) {
            continue;
        }
        const auto keyFields = storedKeyFields(db, target);
        if (!keyFields) {
            continue;
        }
        std::vector<std::string> parts;
        if (keyFields->size() == 1) {
            parts.push_back(trim(textForm(*idkey)));
        } else {
            for (const auto& part : split(textForm(*idkey), '|')) {
                parts.push_back(trim(part));
            }
        }
        if (parts.size() != keyFields->size()) {
            continue;
        }
        const auto dt = findMember(row, "dt_last");
        std::string stamp = dt == row.end() ? std::string() : stampOf(*dt);
        if (stamp.empty()) {
            stamp = fallbackStamp;
        }
        remove.reset();
        remove.bindAll(target.firmId, target.year, target.table, keyText(parts), stamp).run();
        deleted += db.changes();
    }
    return deleted;
}

} // namespace

std::vector<std::string> edocKeyFields(const std::string& space) {
    if (space == "eotp") {
        return {"eserv", "box", "ei", "id"};
    }
    return {"eserv", "box", "id"};
}

void checkKeyFields(Connection& db, const TableRef& table, const std::vector<std::string>& keyFields) {
    const std::string given = join(keyFields, ",");
    if (const auto stored = storedKeyFields(db, table)) {
        if (join(*stored, ",") != given) {
            throw ApiError(409, "Tabela " + table.table + " se na serveru vodi sa ključem " +
                                    join(*stored, ",") + ", a poslat je ključ " + given + ".");
        }
        return;
    }
    db.prepare("INSERT INTO table_meta (space, firm_id, pos_god, tbl, key_fields) VALUES (?, ?, ?, ?, ?)")
        .bindAll(table.space, table.firmId, table.year, table.table, given)
        .run();
}

UpsertCounts upsertRows(Connection& db, const TableRef& table, const std::vector<std::string>& keyFields,
                        const Json& rows, const std::string& fallbackStamp) {
    UpsertCounts counts;
    std::int64_t seq = 0;
    {
        auto st = db.prepare("SELECT COALESCE(MAX(seq), 0) FROM table_rows");
        st.step();
        seq = st.integer(0);
    }
    auto find = db.prepare("SELECT id, dt_last, data FROM table_rows WHERE space = ? AND firm_id = ? AND "
                           "pos_god = ? AND tbl = ? AND row_key = ?");
    auto insert =
        db.prepare("INSERT INTO table_rows (space, firm_id, pos_god, tbl, row_key, dt_last, seq, data) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    auto update = db.prepare("UPDATE table_rows SET dt_last = ?, seq = ?, data = ? WHERE id = ?");

    for (const auto& row : rows) {
        if (!row.is_object()) {
            ++counts.skipped;
            continue;
        }
        std::vector<std::string> keyValues;
        for (const auto& field : keyFields) {
            const auto it = findMember(row, field);
            if (it == row.end() || it->is_null()) {
                break;
            }
            keyValues.push_back(trim(textForm(*it)));
        }
        if (keyValues.size() != keyFields.size()) {
            ++counts.skipped;
            continue;
        }
        Json stored = row;
        const auto dt = findMember(row, "dt_last");
        std::string stamp = dt == row.end() ? std::string() : stampOf(*dt);
        if (stamp.empty()) {
            // The change feed orders by this stamp, so every row carries one.
            stamp = fallbackStamp;
            stored[dt == row.end() ? std::string("dt_last") : dt.key()] = stamp;
        }
        const std::string data = stored.dump(-1, ' ', false, Json::error_handler_t::replace);
        const std::string key = keyText(keyValues);

        find.reset();
        find.bindAll(table.space, table.firmId, table.year, table.table, key);
        if (find.step()) {
            const std::int64_t id = find.integer(0);
            if (stamp < find.text(1) || data == find.text(2)) {
                ++counts.skipped;
                continue;
            }
            update.reset();
            update.bindAll(stamp, ++seq, data, id).run();
            ++counts.updated;
        } else {
            insert.reset();
            insert.bindAll(table.space, table.firmId, table.year, table.table, key, stamp, ++seq, data).run();
            ++counts.inserted;
        }
        if (stamp > counts.maxDtLast) {
            counts.maxDtLast = stamp;
        }
    }
    if (table.space == "table" && table.table == "xdel_sif") {
        counts.deleted = applyDeletions(db, table, rows, fallbackStamp);
    }
    return counts;
}

Json changedRows(Connection& db, const TableRef& table, const std::string& fromStamp,
                 std::int64_t fromCount) {
    bool skipEqual = false;
    if (fromCount > 0) {
        auto st =
            db.prepare("SELECT COUNT(*) FROM table_rows WHERE space = ? AND firm_id = ? AND pos_god = ? AND "
                       "tbl = ? AND dt_last = ?");
        st.bindAll(table.space, table.firmId, table.year, table.table, fromStamp);
        st.step();
        skipEqual = st.integer(0) == fromCount;
    }
    auto st = db.prepare(
        std::string("SELECT data FROM table_rows WHERE space = ? AND firm_id = ? AND pos_god = ? AND "
                    "tbl = ? AND dt_last ") +
        (skipEqual ? ">" : ">=") + " ? ORDER BY dt_last, seq");
    st.bindAll(table.space, table.firmId, table.year, table.table, fromStamp);
    Json rows = Json::array();
    while (st.step()) {
        rows.push_back(Json::parse(st.text(0)));
    }
    return rows;
}

std::string newestStamp(Connection& db, const TableRef& table) {
    auto st =
        db.prepare("SELECT MAX(dt_last) FROM table_rows WHERE space = ? AND firm_id = ? AND pos_god = ? AND "
                   "tbl = ?");
    st.bindAll(table.space, table.firmId, table.year, table.table);
    st.step();
    return st.isNull(0) ? std::string(kZeroStamp) : st.text(0);
}

} // namespace qorsrv
