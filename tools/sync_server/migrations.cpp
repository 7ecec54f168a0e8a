#include "migrations.h"

#include <iterator>
#include <string>

namespace qorsrv {

namespace {

// Version 1: the first schema. Change rows, e-document rows and PC uploads
// share table_rows; `space` keeps them apart ("table", "eotp", "erac").
// `seq` orders changes that share a stamp. Every secret column holds a
// SHA-256 hash.
const char* const kFirstSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    pib TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    user_id TEXT NOT NULL UNIQUE,
    apl TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS firms (
    position INTEGER PRIMARY KEY,
    firm_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    pib TEXT NOT NULL DEFAULT '',
    apl TEXT,
    has_api_eotp INTEGER NOT NULL DEFAULT 0,
    has_api_erac INTEGER NOT NULL DEFAULT 0,
    ruvfirm_id TEXT
);
CREATE TABLE IF NOT EXISTS firm_users (
    firm_id TEXT NOT NULL REFERENCES firms(firm_id) ON DELETE CASCADE,
    user_ref INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    PRIMARY KEY (firm_id, user_ref)
);
CREATE TABLE IF NOT EXISTS login_codes (
    id INTEGER PRIMARY KEY,
    user_ref INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    email TEXT NOT NULL,
    salt TEXT NOT NULL,
    code_hash TEXT NOT NULL,
    created_ms INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL,
    wrong_tries INTEGER NOT NULL DEFAULT 0,
    spent INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY,
    user_ref INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL DEFAULT '',
    legacy_device_id TEXT NOT NULL DEFAULT '',
    device_name TEXT NOT NULL DEFAULT '',
    device_platform TEXT NOT NULL DEFAULT '',
    app_id TEXT NOT NULL DEFAULT '',
    key_hash TEXT NOT NULL,
    registered_ms INTEGER NOT NULL,
    last_seen_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash TEXT PRIMARY KEY,
    device_ref INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    expires_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_by_device ON tokens(device_ref);
CREATE TABLE IF NOT EXISTS table_meta (
    space TEXT NOT NULL,
    firm_id TEXT NOT NULL,
    pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL,
    key_fields TEXT NOT NULL,
    PRIMARY KEY (space, firm_id, pos_god, tbl)
);
CREATE TABLE IF NOT EXISTS table_rows (
    id INTEGER PRIMARY KEY,
    space TEXT NOT NULL,
    firm_id TEXT NOT NULL,
    pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL,
    row_key TEXT NOT NULL,
    dt_last TEXT NOT NULL,
    seq INTEGER NOT NULL,
    data TEXT NOT NULL,
    UNIQUE (space, firm_id, pos_god, tbl, row_key)
);
CREATE INDEX IF NOT EXISTS table_rows_feed ON table_rows(space, firm_id, pos_god, tbl, dt_last, seq);
CREATE INDEX IF NOT EXISTS table_rows_seq ON table_rows(seq);
CREATE TABLE IF NOT EXISTS fiscal (
    firm_id TEXT NOT NULL,
    pfr TEXT NOT NULL,
    pos_god TEXT NOT NULL,
    tip TEXT NOT NULL DEFAULT '',
    fpib TEXT NOT NULL DEFAULT '',
    fnaziv TEXT NOT NULL DEFAULT '',
    datum TEXT NOT NULL DEFAULT '',
    dt_last TEXT NOT NULL DEFAULT '',
    xml TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    acknowledged INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (firm_id, pfr)
);
CREATE TABLE IF NOT EXISTS documents (
    firm_id TEXT NOT NULL,
    module TEXT NOT NULL,
    source TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    year TEXT,
    sha256 TEXT NOT NULL,
    PRIMARY KEY (firm_id, module, source, relative_path)
);
CREATE TABLE IF NOT EXISTS drafts (
    id INTEGER PRIMARY KEY,
    firm_id TEXT NOT NULL,
    document_type TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    file_name TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    stored_path TEXT NOT NULL,
    user_ref INTEGER,
    uploaded_ms INTEGER NOT NULL,
    UNIQUE (firm_id, document_type, sha256)
);
)sql";

// Version 2: a row's id orders changes that share a stamp (a changed row
// gets a new, highest one), so `seq` and its index go. The rows are copied
// in `seq` order, so that their new ids keep it.
const char* const kRowsWithoutSeq = R"sql(
ALTER TABLE table_rows RENAME TO table_rows_first;
DROP INDEX IF EXISTS table_rows_feed;
DROP INDEX IF EXISTS table_rows_seq;
CREATE TABLE table_rows (
    id INTEGER PRIMARY KEY,
    space TEXT NOT NULL,
    firm_id TEXT NOT NULL,
    pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL,
    row_key TEXT NOT NULL,
    dt_last TEXT NOT NULL,
    data TEXT NOT NULL,
    UNIQUE (space, firm_id, pos_god, tbl, row_key)
);
CREATE INDEX table_rows_feed ON table_rows(space, firm_id, pos_god, tbl, dt_last);
INSERT INTO table_rows (space, firm_id, pos_god, tbl, row_key, dt_last, data)
    SELECT space, firm_id, pos_god, tbl, row_key, dt_last, data FROM table_rows_first ORDER BY seq;
DROP TABLE table_rows_first;
)sql";

// Version 3: a row names its table by the id in table_meta, so the feed
// index ends in an integer and a stamp without holding the row's id twice.
// Every stored table keeps its key fields, and the rows their order.
const char* const kRowsByTableRef = R"sql(
ALTER TABLE table_meta RENAME TO table_meta_first;
ALTER TABLE table_rows RENAME TO table_rows_first;
DROP INDEX IF EXISTS table_rows_feed;
CREATE TABLE table_meta (
    id INTEGER PRIMARY KEY,
    space TEXT NOT NULL,
    firm_id TEXT NOT NULL,
    pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL,
    key_fields TEXT NOT NULL,
    UNIQUE (space, firm_id, pos_god, tbl)
);
CREATE TABLE table_rows (
    id INTEGER PRIMARY KEY,
    table_ref INTEGER NOT NULL,
    row_key TEXT NOT NULL,
    dt_last TEXT NOT NULL,
    data TEXT NOT NULL,
    UNIQUE (table_ref, row_key)
);
CREATE INDEX table_rows_feed ON table_rows(table_ref, dt_last);
INSERT INTO table_meta (space, firm_id, pos_god, tbl, key_fields)
    SELECT space, firm_id, pos_god, tbl, key_fields FROM table_meta_first;
INSERT INTO table_rows (table_ref, row_key, dt_last, data)
    SELECT m.id, r.row_key, r.dt_last, r.data FROM table_rows_first r JOIN table_meta m
    ON m.space = r.space AND m.firm_id = r.firm_id AND m.pos_god = r.pos_god AND m.tbl = r.tbl
    ORDER BY r.id;
DROP TABLE table_rows_first;
DROP TABLE table_meta_first;
)sql";

bool hasColumn(Connection& connection, const std::string& table, const std::string& column) {
    auto st = connection.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    st.bindAll(table, column);
    return st.step();
}

void createFirstSchema(Connection& connection) {
    connection.exec(kFirstSchema);
}

void dropSeq(Connection& connection) {
    connection.exec(kRowsWithoutSeq);
}

// Two programs wrote version 2: the one of kRowsWithoutSeq, and the first
// one of version 3's tables, which did not yet count beyond 2. Only the
// first has rows that name their table by its columns.
void nameTablesByRef(Connection& connection) {
    if (hasColumn(connection, "table_rows", "space")) {
        connection.exec(kRowsByTableRef);
    }
}

using Migration = void (*)(Connection&);

// Index i brings version i to version i + 1. Append only: a database keeps
// the number of the last one it ran.
const Migration kMigrations[] = {
    createFirstSchema,
    dropSeq,
    nameTablesByRef,
};

int storedVersion(Connection& connection) {
    auto st = connection.prepare("PRAGMA user_version");
    return st.step() ? static_cast<int>(st.integer(0)) : 0;
}

} // namespace

int latestSchemaVersion() {
    return static_cast<int>(std::size(kMigrations));
}

void migrate(Connection& connection) {
    const int stored = storedVersion(connection);
    if (stored > latestSchemaVersion()) {
        throw DbError("the database is of schema version " + std::to_string(stored) + ", newer than " +
                      std::to_string(latestSchemaVersion()));
    }
    for (int version = stored; version < latestSchemaVersion(); ++version) {
        Transaction step(connection, Transaction::Kind::Write);
        kMigrations[version](connection);
        // Part of the same transaction: a failed step leaves the version
        // it started from.
        connection.exec("PRAGMA user_version=" + std::to_string(version + 1));
        step.commit();
    }
}

} // namespace qorsrv
