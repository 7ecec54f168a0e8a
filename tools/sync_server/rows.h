#pragma once

#include "database.h"
#include "json_text.h"

#include <optional>
#include <string>
#include <vector>

namespace qorsrv {

// One table of one firm and business year. Its rows are kept as the JSON
// objects that were sent; `space` separates PC/BOTH tables ("table") from
// the e-document feeds ("eotp", "erac").
struct TableRef {
    std::string space;
    std::string firmId;
    std::string year;
    std::string table;
};

struct UpsertCounts {
    int inserted = 0;
    int updated = 0;
    int skipped = 0;
    int deleted = 0;
    std::string maxDtLast;
};

// The fixed keys of the e-document feeds.
std::vector<std::string> edocKeyFields(const std::string& space);

// Records the table's key fields on first use; ApiError 409 when the table
// is already kept under other key fields (its rows would be matched wrongly).
void checkKeyFields(Connection& db, const TableRef& table, const std::vector<std::string>& keyFields);

// A received row made ready for storing without the database: its key text,
// its stamp and the text to store. `usable` is false for a row that is
// skipped (not an object, a key field missing or null).
// NOLINTNEXTLINE(bugprone-exception-escape): Json's move is noexcept; the check follows it into its parts
struct PreparedRow {
    bool usable = false;
    std::string key;
    std::string stamp;
    std::string data;
    Json deletion; // the row itself, for the rows of xdel_sif
};

// `receivedText` is the row as it came (stored as it is, blanks between
// tokens dropped); empty for a row built here (it is written out).
PreparedRow prepareRow(const TableRef& table, const Json& row, std::string_view receivedText,
                       const std::vector<std::string>& keyFields, const std::string& fallbackStamp);

// The same from the row's text alone: parsed only as far as its key fields
// and stamp need, when they are plain values. Nothing when the text is not
// JSON.
std::optional<PreparedRow> prepareReceivedRow(const TableRef& table, std::string_view text,
                                              const std::vector<std::string>& keyFields,
                                              const std::string& fallbackStamp);

// prepareReceivedRow over all rows of an upload, in their order. A large
// upload is split among a few threads: the rows are independent, and their
// parse is most of the upload's time before the database is touched.
// Nothing when a row is not JSON; what the first failing row (in order)
// raises is raised, as a loop over the rows would.
std::optional<std::vector<PreparedRow>> prepareReceivedRows(const TableRef& table,
                                                            const std::vector<std::string_view>& texts,
                                                            const std::vector<std::string>& keyFields,
                                                            const std::string& fallbackStamp);

// Inserts or replaces rows by their key fields, one at a time, inside the
// caller's write transaction (so an upload can be stored while it is being
// parsed). A row counts as skipped when it is not an object, lacks a key
// field, equals the stored row, or is older (by its dt_last) than the stored
// one. A row without a 14-digit dt_last gets `fallbackStamp` there.
// Rows of "xdel_sif" delete the rows they name when finished (see README).
class RowWriter {
public:
    RowWriter(Connection& db, TableRef table, std::vector<std::string> keyFields, std::string fallbackStamp);
    void add(const Json& row);
    void add(PreparedRow row);
    UpsertCounts finish();
    const TableRef& table() const { return _table; }

private:
    Connection& _db;
    TableRef _table;
    std::vector<std::string> _keyFields;
    std::string _fallbackStamp;
    std::int64_t _tableId;
    Statement _find;
    Statement _insert;
    Statement _update;
    UpsertCounts _counts;
    Json _deletions = Json::array();
};

UpsertCounts upsertRows(Connection& db, const TableRef& table, const std::vector<std::string>& keyFields,
                        const Json& rows, const std::string& fallbackStamp);

// The rows changed at or after the stamp, in stamp order, read one at a
// time (the stored rows are JSON text already). The rows stamped exactly
// `fromStamp` are left out when the client already holds all of them
// (`fromCount` equals their number here); otherwise they are sent again,
// which the keyed import takes without harm.
class FeedRows {
public:
    FeedRows(Connection& db, const TableRef& table, const std::string& fromStamp, std::int64_t fromCount);
    // How many rows next() gives, counted first so that the answer can say
    // it before the rows.
    size_t count() const { return _count; }
    // The next row's JSON text; nothing after the last.
    std::optional<std::string> next();

private:
    FeedRows(Connection& db, const TableRef& table, const std::string& fromStamp, bool skipEqual);
    size_t _count = 0;
    Statement _rows;
};

// The newest dt_last of the table, or "00000000000000".
std::string newestStamp(Connection& db, const TableRef& table);

} // namespace qorsrv
