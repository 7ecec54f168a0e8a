/*
 * Wraps SQLite handles in objects that release them and turn error codes into DbError. A caller
 * takes a Lease from Database::acquire(), opens a Transaction on its connection and runs
 * Statements made by Connection::prepare(). Pooled connections share one writers mutex, which a
 * write transaction holds from before BEGIN until it ends. Objects must end in reverse order:
 * statements, then the transaction, then the lease, which puts the connection back for the next
 * caller.
 */
#include "database.h"

#include "migrations.h"

#include <sqlite3.h>

namespace qorsrv {

Statement::Statement(sqlite3* db, const std::string& sql) : _db(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &_stmt, nullptr) != SQLITE_OK) {
        throw DbError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
}

Statement::~Statement() {
    sqlite3_finalize(_stmt);
}

Statement& Statement::bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may end before the statement
    // runs.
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

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(_stmt, index);
    return *this;
}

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

// sqlite3_reset alone keeps the old values, so they are cleared too; a parameter not bound again
// is NULL in the next run.
void Statement::reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

// A NULL column gives an empty string; optionalText() tells the two apart. The text must be
// fetched before its byte count, because fetching may convert the value.
std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(_stmt, column))) : std::string();
}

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
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails; the message is copied before
        // that handle is closed.
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw DbError("cannot open " + path + ": " + message);
    }
    // Writers queue behind each other instead of failing at once.
    sqlite3_busy_timeout(_db, 30000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // SQLite keeps this setting per connection, so each new one must turn it on.
    exec("PRAGMA foreign_keys=ON");
}

Connection::~Connection() {
    sqlite3_close(_db);
}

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

int Connection::changes() const {
    return sqlite3_changes(_db);
}

// If BEGIN throws, the destructor does not run, but _writing is already a complete member and
// releases the mutex.
Transaction::Transaction(Connection& connection, Kind kind) : _connection(connection) {
    if (kind == Kind::Write && connection.writers()) {
        _writing = std::unique_lock(*connection.writers());
    }
    _connection.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
    if (_open) {
        try {
            _connection.exec("ROLLBACK");
        } catch (const DbError&) {
            // A failed statement may already have ended the transaction.
        }
    }
}

void Transaction::commit() {
    // When COMMIT throws, _open stays true, so the destructor still tries a rollback while the
    // mutex is held.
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
    migrate(connection);
}

Database::Lease::Lease(Database& db, std::unique_ptr<Connection> connection)
    : _db(db), _connection(std::move(connection)) {}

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
    // Opened outside the lock, so a slow open does not hold up other leases.
    return Lease(*this, std::make_unique<Connection>(_path, &_writers));
}

} // namespace qorsrv
