#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qorsrv {

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One prepared statement. Values are bound by position (from 1); every
// outside value reaches SQL only this way.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& value);
    Statement& bind(int index, const char* value) { return bind(index, std::string(value)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bindNull(int index);

    template <typename... Values>
    Statement& bindAll(const Values&... values) {
        int index = 1;
        (bind(index++, values), ...);
        return *this;
    }

    // Steps once; true while a row is there.
    bool step();
    // Steps to the end (for statements without rows).
    void run();
    void reset();

    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::int64_t integer(int column) const;
    bool isNull(int column) const;

private:
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// One connection with the schema's settings (WAL, foreign keys, busy wait).
class Connection {
public:
    // `writers` (may be null) is held by every write transaction on it.
    explicit Connection(const std::string& path, std::mutex* writers = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const std::string& sql);
    Statement prepare(const std::string& sql) { return Statement(_db, sql); }
    std::int64_t lastInsertId() const;
    int changes() const;

    std::mutex* writers() const { return _writers; }

private:
    sqlite3* _db = nullptr;
    std::mutex* _writers = nullptr;
};

// BEGIN IMMEDIATE for writers (they wait for the write lock at the start,
// not in the middle), BEGIN DEFERRED for readers; rolled back unless
// committed. Writers of one process queue on the connection's mutex first:
// SQLite's busy wait would fail a writer after its time-out however long the
// queue, and retries at random instead of in turn.
class Transaction {
public:
    enum class Kind { Read, Write };
    Transaction(Connection& connection, Kind kind);
    ~Transaction();
    void commit();

private:
    Connection& _connection;
    std::unique_lock<std::mutex> _writing;
    bool _open = true;
};

// The database file under the data folder and a pool of connections, one per
// request at a time, so that requests on different threads never share one.
class Database {
public:
    explicit Database(std::string path);

    class Lease {
    public:
        Lease(Database& db, std::unique_ptr<Connection> connection);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() { return *_connection; }
        Connection* operator->() { return _connection.get(); }

    private:
        Database& _db;
        std::unique_ptr<Connection> _connection;
    };

    Lease acquire();

private:
    void createSchema();

    std::string _path;
    std::mutex _mutex;
    std::mutex _writers;
    std::vector<std::unique_ptr<Connection>> _idle;
};

} // namespace qorsrv
