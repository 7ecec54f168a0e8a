// Databases written by earlier versions of the server: opened by the current
// one, their rows keep their tables, key fields and change order, and are
// served and written on as the current ones.
#include "server_process.h"

#include <QFile>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

using namespace servertest;

namespace {

// Reads user_version, a number in the database header that SQLite leaves to the application.
// Returns -1 when it cannot be read. The tests call this while the server is stopped, so the value
// is the one the server left behind.
int storedVersion(const QString& file) {
    sqlite3* db = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        version = sqlite3_column_int(st, 0);
    }
    // The pointer is still null if the statement could not be prepared, and finalizing null does
    // nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return version;
}

// Every version's row tables hold the same: table "stare" of firm 10 with
// rows B and A under one stamp (B written first, though its id is higher
// in version 1) and C later; "prazna" with key fields and no rows; and one
// eOtp row of firm 10.
const char* const kVersion1 = R"sql(
DROP TABLE table_rows;
DROP TABLE table_meta;
CREATE TABLE table_meta (
    space TEXT NOT NULL, firm_id TEXT NOT NULL, pos_god TEXT NOT NULL, tbl TEXT NOT NULL,
    key_fields TEXT NOT NULL, PRIMARY KEY (space, firm_id, pos_god, tbl));
INSERT INTO table_meta VALUES ('table', '10', '2026', 'stare', 'sifra'),
    ('table', '10', '2026', 'prazna', 'sifra'), ('eotp', '10', '2026', 'eotp', 'broj');
CREATE TABLE table_rows (
    id INTEGER PRIMARY KEY, space TEXT NOT NULL, firm_id TEXT NOT NULL, pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL, row_key TEXT NOT NULL, dt_last TEXT NOT NULL, seq INTEGER NOT NULL,
    data TEXT NOT NULL, UNIQUE (space, firm_id, pos_god, tbl, row_key));
CREATE INDEX table_rows_feed ON table_rows(space, firm_id, pos_god, tbl, dt_last, seq);
CREATE INDEX table_rows_seq ON table_rows(seq);
INSERT INTO table_rows VALUES
    (1, 'table', '10', '2026', 'stare', '["A"]', '20260101000000', 9, '{"SIFRA":"A","DT_LAST":"20260101000000"}'),
    (2, 'table', '10', '2026', 'stare', '["B"]', '20260101000000', 8, '{"SIFRA":"B","DT_LAST":"20260101000000"}'),
    (3, 'table', '10', '2026', 'stare', '["C"]', '20260102000000', 5, '{"SIFRA":"C","DT_LAST":"20260102000000"}'),
    (4, 'eotp', '10', '2026', 'eotp', '["7"]', '20260103000000', 10, '{"BROJ":"7","DT_LAST":"20260103000000"}');
PRAGMA user_version=1;
)sql";

// Without a seq column the row id alone gives the order of writing: B has id 1 and A id 2, where
// version 1 had the ids the other way round and told the order by seq 8 and 9.
const char* const kVersion2 = R"sql(
DROP TABLE table_rows;
DROP TABLE table_meta;
CREATE TABLE table_meta (
    space TEXT NOT NULL, firm_id TEXT NOT NULL, pos_god TEXT NOT NULL, tbl TEXT NOT NULL,
    key_fields TEXT NOT NULL, PRIMARY KEY (space, firm_id, pos_god, tbl));
INSERT INTO table_meta VALUES ('table', '10', '2026', 'stare', 'sifra'),
    ('table', '10', '2026', 'prazna', 'sifra'), ('eotp', '10', '2026', 'eotp', 'broj');
CREATE TABLE table_rows (
    id INTEGER PRIMARY KEY, space TEXT NOT NULL, firm_id TEXT NOT NULL, pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL, row_key TEXT NOT NULL, dt_last TEXT NOT NULL, data TEXT NOT NULL,
    UNIQUE (space, firm_id, pos_god, tbl, row_key));
CREATE INDEX table_rows_feed ON table_rows(space, firm_id, pos_god, tbl, dt_last);
INSERT INTO table_rows VALUES
    (1, 'table', '10', '2026', 'stare', '["B"]', '20260101000000', '{"SIFRA":"B","DT_LAST":"20260101000000"}'),
    (2, 'table', '10', '2026', 'stare', '["A"]', '20260101000000', '{"SIFRA":"A","DT_LAST":"20260101000000"}'),
    (3, 'table', '10', '2026', 'stare', '["C"]', '20260102000000', '{"SIFRA":"C","DT_LAST":"20260102000000"}'),
    (4, 'eotp', '10', '2026', 'eotp', '["7"]', '20260103000000', '{"BROJ":"7","DT_LAST":"20260103000000"}');
PRAGMA user_version=2;
)sql";

// The first server whose rows name their table by id still wrote 2.
const char* const kVersion2ByTableRef = R"sql(
DROP TABLE table_rows;
DROP TABLE table_meta;
CREATE TABLE table_meta (
    id INTEGER PRIMARY KEY, space TEXT NOT NULL, firm_id TEXT NOT NULL, pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL, key_fields TEXT NOT NULL, UNIQUE (space, firm_id, pos_god, tbl));
INSERT INTO table_meta VALUES (5, 'table', '10', '2026', 'stare', 'sifra'),
    (6, 'table', '10', '2026', 'prazna', 'sifra'), (7, 'eotp', '10', '2026', 'eotp', 'broj');
CREATE TABLE table_rows (
    id INTEGER PRIMARY KEY, table_ref INTEGER NOT NULL, row_key TEXT NOT NULL, dt_last TEXT NOT NULL,
    data TEXT NOT NULL, UNIQUE (table_ref, row_key));
CREATE INDEX table_rows_feed ON table_rows(table_ref, dt_last);
INSERT INTO table_rows VALUES
    (1, 5, '["B"]', '20260101000000', '{"SIFRA":"B","DT_LAST":"20260101000000"}'),
    (2, 5, '["A"]', '20260101000000', '{"SIFRA":"A","DT_LAST":"20260101000000"}'),
    (3, 5, '["C"]', '20260102000000', '{"SIFRA":"C","DT_LAST":"20260102000000"}'),
    (4, 7, '["7"]', '20260103000000', '{"BROJ":"7","DT_LAST":"20260103000000"}');
PRAGMA user_version=2;
)sql";

struct EarlierDatabase {
    const char* name;
    // Run on a database that the current server has just created. It replaces only the two row
    // tables and the version number, so users, devices and logins stay in their current form.
    const char* sql;
};

class ServerEarlierDatabase : public ::testing::TestWithParam<EarlierDatabase> {};

// Lets the current server create a database and sign a device in, puts the row tables of an
// earlier version into it while the server is stopped, and starts the server again to read, write
// and dump the data. The login is made before the exchange, and its token must still work after
// both restarts.
TEST_P(ServerEarlierDatabase, KeepsItsRowsAndServesThem) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    // The script drops and rebuilds tables, so the server must have closed the database before it
    // runs.
    ASSERT_EQ(server.stop(SIGTERM), 0);
    const QString database = server.dataDir() + QStringLiteral("/sync.sqlite");
    executeSql(database, GetParam().sql);

    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    // Asks for all changes from the beginning, with a zero stamp and a zero count, and joins the
    // key of each row in the order received. One short string thus shows both which rows came and
    // in what order; an answer without rows gives an empty string.
    const auto feed = [&](const std::string& path, const std::string& table, const char* key) {
        const Answer answer = server.get(path, session.token,
                                         {{"firm_id", "10"},
                                          {"pos_god", "2026"},
                                          {"table", table},
                                          {"from_dt_last", "00000000000000"},
                                          {"from_count", "0"}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        std::string keys;
        for (const auto& row : answer.json.value("rows", Json::array())) {
            keys += row.value(key, "");
        }
        return keys;
    };
    // Returns only the status, so the same call serves the upload that must pass and the one that
    // must be refused.
    const auto upload = [&](const std::string& table, const std::string& key, const Json& rows) {
        return server
            .post("/sync/tables/upload",
                  Json{{"firm_id", "10"},
                       {"pos_god", "2026"},
                       {"table", table},
                       {"key_fields", Json::array({key})},
                       {"rows", rows}},
                  session.token)
            .status;
    };
    // B and A share the stamp 20260101000000 and must come in the order they were written, and C
    // follows with a later stamp. In version 1 the order by id would give "ABC", and the order by
    // seq alone would put C first with its 5, so the migration has to go by the stamp and then by
    // seq.
    EXPECT_EQ(feed("/sync/tables/changes", "stare", "SIFRA"), "BAC");
    // The eOtp rows have a route of their own, so no table is named here.
    EXPECT_EQ(feed("/sync/eotp/changes", "", "BROJ"), "7");
    // Written now under B's and A's stamp: after both.
    ASSERT_EQ(upload("stare", "sifra", Json::array({Json{{"SIFRA", "D"}, {"DT_LAST", "20260101000000"}}})),
              200);
    // D was written last but carries the stamp of B and A, so it comes after those two and before
    // C, whose stamp is a day later.
    EXPECT_EQ(feed("/sync/tables/changes", "stare", "SIFRA"), "BADC");
    // A table without rows keeps its key fields too.
    EXPECT_EQ(upload("prazna", "naziv", Json::array()), 409);
    const Answer dump = server.admin("GET", "/admin/dump");
    ASSERT_EQ(dump.status, 200) << dump.body;
    std::string tables;
    for (const auto& table : dump.json["tables"]) {
        tables += table["space"].get<std::string>() + "/" + table["table"].get<std::string>() + ":" +
                  table["key_fields"][0].get<std::string>() + ";";
    }
    // Exactly the three tables of the script, by space and then by name, each with its single key
    // field. A table lost, doubled or moved to another space by the migration would change this
    // string.
    EXPECT_EQ(tables, "eotp/eotp:broj;table/prazna:sifra;table/stare:sifra;");
    ASSERT_EQ(server.stop(SIGTERM), 0);
    // The number the current server writes. It has to be raised here together with the server's
    // when the stored format changes again.
    EXPECT_EQ(storedVersion(database), 3);

    // Opened again at the current version: nothing is migrated twice.
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    // The same order after one more start, with D still in its place, shows that the migrated rows
    // were saved in their final order and not only served that way once.
    EXPECT_EQ(feed("/sync/tables/changes", "stare", "SIFRA"), "BADC");
    ASSERT_EQ(server.stop(SIGTERM), 0);
}

// The last two both carry version 2 though their tables have different columns. The number alone
// therefore cannot tell the server how to migrate, and both forms need a case here.
INSTANTIATE_TEST_SUITE_P(Versions, ServerEarlierDatabase,
                         ::testing::Values(EarlierDatabase{"FirstWithSeq", kVersion1},
                                           EarlierDatabase{"SecondWithTableColumns", kVersion2},
                                           EarlierDatabase{"SecondWithTableRef", kVersion2ByTableRef}),
                         [](const auto& info) { return std::string(info.param.name); });

// A database of a later server than this one is left as it is.
TEST(ServerLaterDatabase, IsRefusedAtStart) {
    // The first start only creates a valid database. Its version is then set far above the current
    // one, so that the number is the one thing that can make the next start fail.
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    ASSERT_EQ(server.stop(SIGTERM), 0);
    const QString database = server.dataDir() + QStringLiteral("/sync.sqlite");
    executeSql(database, "PRAGMA user_version=1000;");
    EXPECT_FALSE(server.start());
    // The number must still be there after the refused start: a server that wrote its own version
    // first would make the later data look like its own.
    EXPECT_EQ(storedVersion(database), 1000);
}

} // namespace
