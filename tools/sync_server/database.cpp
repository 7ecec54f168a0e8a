/*
 * Wraps SQLite's C interface in owning classes and, when a Database is constructed, creates the
 * tables or converts those of the first schema. Work then runs through a fixed chain: acquire()
 * lends a Connection, a Transaction opens on it, Statements are prepared from it, and the Lease's
 * destructor puts the connection back in the pool. SQLite errors that are checked surface as
 * DbError. Two mutexes are shared: one guards the idle list, the other lines up write
 * transactions. Statements and transactions must end before the lease they run on.
 */
#include "database.h"

#include <sqlite3.h>

namespace qorsrv {

namespace {

// Change rows, e-document rows and PC uploads share table_rows; a row names
// its table by the id in table_meta, where `space` keeps them apart
// ("table", "eotp", "erac"). A row's id orders changes that share a stamp
// (a changed row gets a new, highest one), so the feed index ends in it
// without holding it twice. Every secret column holds a SHA-256 hash.
const char* const kSchema = R"sql(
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
    id INTEGER PRIMARY KEY,
    space TEXT NOT NULL,
    firm_id TEXT NOT NULL,
    pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL,
    key_fields TEXT NOT NULL,
    UNIQUE (space, firm_id, pos_god, tbl)
);
CREATE TABLE IF NOT EXISTS table_rows (
    id INTEGER PRIMARY KEY,
    table_ref INTEGER NOT NULL,
    row_key TEXT NOT NULL,
    dt_last TEXT NOT NULL,
    data TEXT NOT NULL,
    UNIQUE (table_ref, row_key)
);
CREATE INDEX IF NOT EXISTS table_rows_feed ON table_rows(table_ref, dt_last);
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

// The first schema named a row's table by its four columns in every row and
// index, and ordered changes by a `seq` column with an index of its own. Its
// tables are set aside, the current ones made, and the rows copied in their
// order (by that index), so that their new ids keep it. Every stored table
// has its key fields recorded before its first row.
const char* const kSetFirstTablesAside = R"sql(
ALTER TABLE table_meta RENAME TO table_meta_first;
ALTER TABLE table_rows RENAME TO table_rows_first;
DROP INDEX IF EXISTS table_rows_feed;
)sql";
// `order` is pasted into the SQL as a column name, so it may only be a fixed name from the code,
// never outside text. Inserting in that order hands out ascending ids: a row with seq 3 is copied
// before one with seq 7 and gets the smaller id. The inner join leaves behind a row whose table
// has no table_meta entry, and it would go with the dropped table.
std::string copyFirstTables(const char* order) {
    return std::string(R"sql(
INSERT INTO table_meta (space, firm_id, pos_god, tbl, key_fields)
    SELECT space, firm_id, pos_god, tbl, key_fields FROM table_meta_first;
INSERT INTO table_rows (table_ref, row_key, dt_last, data)
    SELECT m.id, r.row_key, r.dt_last, r.data FROM table_rows_first r JOIN table_meta m
    ON m.space = r.space AND m.firm_id = r.firm_id AND m.pos_god = r.pos_god AND m.tbl = r.tbl
    ORDER BY r.)sql") +
           order + R"sql(;
DROP TABLE table_rows_first;
DROP TABLE table_meta_first;
)sql";
}

bool hasColumn(Connection& connection, const std::string& table, const std::string& column) {
    auto st = connection.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    st.bindAll(table, column);
    return st.step();
}

} // namespace

// Only the first statement in `sql` is compiled, because the tail pointer is null. On an error
// SQLite leaves _stmt null, so nothing is left to finalize although the destructor does not run
// after a throw.
Statement::Statement(sqlite3* db, const std::string& sql) : _db(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &_stmt, nullptr) != SQLITE_OK) {
        throw DbError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
}

Statement::~Statement() {
    sqlite3_finalize(_stmt);
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, which lets callers pass temporaries, as the
// const char* overload does. Binding to a statement that has been stepped but not reset fails.
Statement& Statement::bind(int index, const std::string& value) {
    if (sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        throw DbError(std::string("bind: ") + sqlite3_errmsg(_db));
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(_stmt, index, value) != SQLITE_OK) {
        throw DbError(std::string("bind: ") + sqlite3_errmsg(_db));
    }
    return *this;
}

// An empty optional becomes SQL NULL, which stays distinct from an empty string in columns that
// allow NULL.
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(_stmt, index);
    return *this;
}

// Any result other than a row or the end throws, including a lock still busy after the time-out.
bool Statement::step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throw DbError(std::string("step: ") + sqlite3_errmsg(_db));
}

void Statement::run() {
    while (step()) {
    }
}

// The result of sqlite3_reset repeats the last step's error, which step() has already thrown.
// Resetting alone keeps the old bindings; clearing them makes a parameter that is not bound again
// NULL instead of the previous run's value.
void Statement::reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

// The text is fetched before its length, since the fetch may convert the value and the length must
// be that of the converted text. SQLite's buffer lasts only until the next step or reset, hence
// the copy. NULL reads as an empty string.
std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(_stmt, column))) : std::string();
}

// The type is asked first, because it is no longer defined once text() has converted the value.
std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    return text(column);
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(_stmt, column);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

Connection::Connection(const std::string& path, std::mutex* writers) : _writers(writers) {
    // NOMUTEX turns off SQLite's own locking of the connection, so only one thread may use it at a
    // time; the pool provides for that by lending each connection to one lease.
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still leaves a handle that holds the message and has to be closed.
        // The message is copied first, as closing frees it.
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw DbError("cannot open " + path + ": " + message);
    }
    // Writers queue behind each other instead of failing at once.
    sqlite3_busy_timeout(_db, 30000);
    // The busy time-out is already set here because switching to WAL can itself meet a lock. WAL
    // lets readers go on while one writer works.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // Foreign keys are off by default and set per connection; without this line the ON DELETE
    // CASCADE clauses would do nothing.
    exec("PRAGMA foreign_keys=ON");
}

// sqlite3_close refuses to close while prepared statements remain, so every Statement must be
// destroyed earlier.
Connection::~Connection() {
    sqlite3_close(_db);
}

// Runs several statements in turn and stops at the first error; the ones before it stay in effect
// unless a transaction surrounds the call.
void Connection::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DbError(message);
    }
}

std::int64_t Connection::lastInsertId() const {
    return sqlite3_last_insert_rowid(_db);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE, without those removed through a cascade.
int Connection::changes() const {
    return sqlite3_changes(_db);
}

// The mutex is taken before BEGIN. If BEGIN throws, the already built _writing member releases it.
// The mutex is not recursive, so a thread must not open a second write transaction on the same
// Database while holding one.
Transaction::Transaction(Connection& connection, Kind kind) : _connection(connection) {
    if (kind == Kind::Write && connection.writers()) {
        _writing = std::unique_lock(*connection.writers());
    }
    _connection.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

// The rollback runs before the members are destroyed, so the next writer gets the mutex only once
// the database lock is free.
Transaction::~Transaction() {
    if (_open) {
        try {
            _connection.exec("ROLLBACK");
        } catch (const DbError&) {
            // A failed statement may already have ended the transaction.
        }
    }
}

// If COMMIT throws, _open stays true and the destructor rolls back.
void Transaction::commit() {
    _connection.exec("COMMIT");
    _open = false;
    if (_writing.owns_lock()) {
        _writing.unlock();
    }
}

Database::Database(std::string path) : _path(std::move(path)) {
    createSchema();
}

void Database::createSchema() {
    Connection connection(_path);
    Transaction creation(connection, Transaction::Kind::Write);
    // Both column checks run inside the write transaction, so a second process starting at the
    // same time waits and then sees the finished tables. They must precede the renaming. A new
    // file gives false twice and only gets kSchema.
    const bool first = hasColumn(connection, "table_rows", "space");
    const char* order = hasColumn(connection, "table_rows", "seq") ? "seq" : "id";
    if (first) {
        // Index names are unique across the database and an index follows its renamed table, so
        // without the drop in this script kSchema would find table_rows_feed present and skip
        // creating it.
        connection.exec(kSetFirstTablesAside);
    }
    connection.exec(kSchema);
    if (first) {
        connection.exec(copyFirstTables(order));
    }
    creation.commit();
    connection.exec("PRAGMA user_version=2");
}

Database::Lease::Lease(Database& db, std::unique_ptr<Connection> connection)
    : _db(db), _connection(std::move(connection)) {}

// The connection returns as it is, so a transaction still open would pass to the next holder. The
// Database must outlive its leases.
Database::Lease::~Lease() {
    std::lock_guard lock(_db._mutex);
    _db._idle.push_back(std::move(_connection));
}

Database::Lease Database::acquire() {
    {
        std::lock_guard lock(_mutex);
        if (!_idle.empty()) {
            auto connection = std::move(_idle.back());
            _idle.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    // Opened outside the lock, so a slow open does not hold up others. The pool grows to the
    // highest number of simultaneous leases.
    return Lease(*this, std::make_unique<Connection>(_path, &_writers));
}

} // namespace qorsrv
