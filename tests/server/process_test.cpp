// The server as a program: start with the demo seed, the loopback-only
// socket, a clean stop on signals with its data kept, and refusals of bad
// seeds and options before it listens.
#include "server_process.h"

#include "support/paths.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>

using namespace servertest;

namespace {

// The seed is read from the source tree, so the firm numbers, receipt numbers and file paths in
// the test below have to stay in step with that file.
QString demoSeed() {
    return qortest::sourceDir() + QStringLiteral("/tools/sync_server/demo-seed.json");
}

// The local addresses of the listening sockets on the port, from the
// kernel's table (hexadecimal, e.g. 0100007F for 127.0.0.1).
std::vector<std::string> listeningAddresses(int port) {
    // Each listening socket adds one entry, so the result shows how many sockets hold the port as
    // well as where they are bound.
    std::vector<std::string> out;
    // An IPv6 socket is listed only in the second table, so both are read. A table that can't be
    // opened is skipped; with neither readable the result is empty, and a comparison with an
    // expected address fails.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        char hexPort[8];
        // The kernel prints ports as four upper-case hexadecimal digits, padded with zeros: 8080
        // becomes 1F90 and 80 becomes 0050. The text has to match that form exactly.
        std::snprintf(hexPort, sizeof hexPort, "%04X", port);
        for (const QByteArray& line : file.readAll().split('\n')) {
            // The columns are padded with runs of blanks. Folding these to single blanks puts the
            // local address at index 1 and the socket state at index 3.
            const QList<QByteArray> fields = line.simplified().split(' ');
            // State 0A is a listening socket; connections already accepted on the same port have
            // other states and are left out. The size check covers the empty piece after the last
            // newline, and the heading line drops out because its fourth word is no state number.
            if (fields.size() > 3 && fields[1].endsWith(QByteArray(":") + hexPort) && fields[3] == "0A") {
                // Only the part before the colon is kept: 0100007F:1F90 gives 0100007F.
                out.push_back(fields[1].left(fields[1].indexOf(':')).toStdString());
            }
        }
    }
    return out;
}

TEST(ServerProgram, DemoSeedServesEveryEndpointTheClientUses) {
    ServerProcess server(Json(), {"--seed", demoSeed()});
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    // The whole list is compared, not searched: a second socket on the port, on another address or
    // on IPv6, would add an entry and fail here.
    EXPECT_EQ(listeningAddresses(server.port()), (std::vector<std::string>{"0100007F"}));

    // Every later request needs this token, so the test stops below when the login leaves it
    // empty.
    const Session session =
        login(server, "100200300", "operater00@demo.invalid", "QOR-SYNC-0123456789ABCDEF0123456789ABCDEF");
    ASSERT_FALSE(session.token.empty());
    // The demo data has to offer rows for whatever year the test runs in, because an empty "rows"
    // array fails in the loop below.
    const std::string year = std::to_string(QDate::currentDate().year());
    // Fourteen zeros sort before any real stamp of the form 20260101000000, so the change feeds
    // are asked for from their very beginning.
    const std::string zero = "00000000000000";
    const Answer firms = server.get("/sync/firms", session.token);
    ASSERT_EQ(firms.status, 200);
    EXPECT_EQ(firms.json["firms"].size(), 2u);
    // Each entry is a path with its query parameters. The loop treats all entries alike, so a
    // further read endpoint needs only an entry here.
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> gets = {
        {"/sync/tables/dt-last",
         {{"firm_id", "7001"}, {"pos_god", year}, {"tables", "artikli,kupci,xdel_sif"}}},
        {"/sync/tables/changes",
         {{"firm_id", "7001"},
          {"pos_god", year},
          {"table", "artikli"},
          {"key_fields", "sifra"},
          {"from_dt_last", zero},
          {"from_count", "0"}}},
        {"/sync/eotp/changes",
         {{"firm_id", "7001"}, {"pos_god", year}, {"from_dt_last", zero}, {"from_count", "0"}}},
        {"/sync/erac/changes",
         {{"firm_id", "7001"}, {"pos_god", year}, {"from_dt_last", zero}, {"from_count", "0"}}},
        {"/fisk/list", {{"firm_id", "7001"}, {"pos_god", year}, {"limit", "5000"}}},
        {"/fisk/deleted", {{"firm_id", "7001"}, {"pos_god", year}}},
        {"/fisk/file", {{"firm_id", "7001"}, {"pos_god", year}, {"pfr", "AB12CD34-AB12CD34-57"}}},
        {"/sync/documents/manifest", {{"firm_id", "7001"}, {"pos_god", year}, {"module", "EOTP"}}},
        {"/sync/documents/file",
         {{"firm_id", "7001"},
          {"module", "EOTP"},
          {"source", "WEB"},
          {"relative_path", "OTP/otpremnica-0002.xml"}}},
    };
    for (const auto& [path, query] : gets) {
        const Answer answer = server.get(path, session.token, query);
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        // An answer that is not a JSON object is judged by its status alone. The check for
        // emptiness applies only where the answer has a "rows" key; lists under other names are
        // not looked into.
        if (answer.json.is_object()) {
            EXPECT_EQ(answer.json["ok"], true) << path;
            if (answer.json.contains("rows")) {
                EXPECT_FALSE(answer.json["rows"].empty()) << path;
            }
        }
    }
    // The writes come after the reads, so the loop above sees the data as the seed left it. The
    // key field is sent as sifra and the column as SIFRA: the two spellings are expected to be
    // accepted as the same name.
    EXPECT_EQ(server
                  .post("/sync/tables/upload",
                        Json{{"firm_id", "7001"},
                             {"pos_god", year},
                             {"table", "artikli"},
                             {"key_fields", {"sifra"}},
                             {"rows", Json::array({Json{{"SIFRA", "A009"}, {"DT_LAST", "20260201000000"}}})}},
                        session.token)
                  .status,
              200);
    // One receipt number is sent and one has to be counted; a status of 200 alone would not show
    // that the server recognised the receipt.
    EXPECT_EQ(server
                  .post("/fisk/deleted/ack",
                        Json{{"firm_id", "7001"}, {"pos_god", year}, {"pfrs", {"AB12CD34-AB12CD34-55"}}},
                        session.token)
                  .json["acknowledged"],
              1);
    EXPECT_EQ(server.patch("/sync/firms/7002/ruvfirm", Json{{"ruvfirm_id", "002"}}, session.token).status,
              200);
    EXPECT_EQ(server.uploadDraft(session.token, "7001", "EOTP", "otp.xml", "<otp/>").status, 200);
}

TEST(ServerProgram, StopsCleanlyOnSignalsAndKeepsItsData) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    // The new value differs from the seed's 001 on purpose: after the restart, 005 can only come
    // from the stored data.
    ASSERT_EQ(server.patch("/sync/firms/10/ruvfirm", Json{{"ruvfirm_id", "005"}}, session.token).status, 200);
    // The return value is compared with 0, so a stop that ends in any other result fails the test,
    // even when the data survives.
    EXPECT_EQ(server.stop(SIGTERM), 0);

    // Started again on the same folder: the seed (which pairs firm 10 with
    // 001) is not applied over what the clients changed.
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    // The token is the one from before the restart, with no new login. A 200 here means that
    // sign-ins are kept on disk along with the firms.
    const Answer firms = server.get("/sync/firms", session.token);
    ASSERT_EQ(firms.status, 200) << firms.body;
    EXPECT_EQ(firms.json["firms"][0]["ruvfirm_id"], "005");
    // The renewal sends the device key from the first login, so the registration of the
    // workstation has to outlast the restart as well.
    EXPECT_EQ(server.post("/sync/login/renew", renewBody("111", session)).status, 200);
    // The first stop used SIGTERM and this one uses SIGINT, so both signals are covered by one
    // test.
    EXPECT_EQ(server.stop(SIGINT), 0);
}

// The tables of rows as the first version kept them: every row names its
// table by four columns, changes are ordered by a `seq` column. B was
// written after A under the same stamp, though its id is lower.
const char* const kFirstSchemaRows = R"sql(
DROP TABLE table_rows;
DROP TABLE table_meta;
CREATE TABLE table_meta (
    space TEXT NOT NULL, firm_id TEXT NOT NULL, pos_god TEXT NOT NULL, tbl TEXT NOT NULL,
    key_fields TEXT NOT NULL, PRIMARY KEY (space, firm_id, pos_god, tbl));
INSERT INTO table_meta VALUES ('table', '10', '2026', 'stare', 'sifra'), ('table', '10', '2026', 'prazna', 'sifra');
CREATE TABLE table_rows (
    id INTEGER PRIMARY KEY, space TEXT NOT NULL, firm_id TEXT NOT NULL, pos_god TEXT NOT NULL,
    tbl TEXT NOT NULL, row_key TEXT NOT NULL, dt_last TEXT NOT NULL, seq INTEGER NOT NULL,
    data TEXT NOT NULL, UNIQUE (space, firm_id, pos_god, tbl, row_key));
CREATE INDEX table_rows_feed ON table_rows(space, firm_id, pos_god, tbl, dt_last, seq);
CREATE INDEX table_rows_seq ON table_rows(seq);
INSERT INTO table_rows VALUES
    (1, 'table', '10', '2026', 'stare', '["B"]', '20260101000000', 9, '{"SIFRA":"B","DT_LAST":"20260101000000"}'),
    (2, 'table', '10', '2026', 'stare', '["A"]', '20260101000000', 8, '{"SIFRA":"A","DT_LAST":"20260101000000"}'),
    (3, 'table', '10', '2026', 'stare', '["C"]', '20260102000000', 5, '{"SIFRA":"C","DT_LAST":"20260102000000"}');
PRAGMA user_version=1;
)sql";

// The first start lets the server create its database and register a workstation. The row tables
// are then replaced by the old layout with user_version 1, and the second start has to convert
// them before it can serve the feed.
TEST(ServerProgram, OpensADatabaseOfTheFirstSchema) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    // The login is made before the tables are swapped. The script drops only the two row tables,
    // so this token is still used after the restart.
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    // The server has to be down before the script runs, because executeSql opens the same file
    // with a connection of its own.
    ASSERT_EQ(server.stop(SIGTERM), 0);
    const QString database = server.dataDir() + QStringLiteral("/sync.sqlite");
    executeSql(database, kFirstSchemaRows);

    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    // Joins the SIFRA values in the order the server sends them, so one string checks both the
    // content and the order. An answer without "rows" gives an empty string, with the body shown
    // by the status check.
    const auto feed = [&] {
        const Answer answer = server.get("/sync/tables/changes", session.token,
                                         {{"firm_id", "10"},
                                          {"pos_god", "2026"},
                                          {"table", "stare"},
                                          {"key_fields", "sifra"},
                                          {"from_dt_last", "00000000000000"},
                                          {"from_count", "0"}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        std::string keys;
        for (const auto& row : answer.json.value("rows", Json::array())) {
            keys += row.value("SIFRA", "");
        }
        return keys;
    };
    // Returns only the status, so refusals can be compared as easily as successes. The last call
    // below expects 409 because the table is stored with the key sifra and the upload names naziv;
    // its row list is empty, so no row can be the cause.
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
    // A and B share a stamp, so their seq decides: 8 before 9, although their ids are 2 and 1. C
    // has the lowest seq, 5, but its stamp is a day later, so it comes last.
    EXPECT_EQ(feed(), "ABC");
    // Written now under A's stamp: after A and B.
    ASSERT_EQ(upload("stare", "sifra", Json::array({Json{{"SIFRA", "D"}, {"DT_LAST", "20260101000000"}}})),
              200);
    // D shares the stamp of A and B but was written later, so it follows them; C still closes the
    // feed with its later stamp. New rows therefore have to be numbered after the converted ones.
    EXPECT_EQ(feed(), "ABDC");
    // A table without rows keeps its key fields too.
    EXPECT_EQ(upload("prazna", "naziv", Json::array()), 409);
    ASSERT_EQ(server.stop(SIGTERM), 0);
}

// One start that must be refused. The name becomes part of the test's name, so it has to be unique
// and hold only letters and digits.
struct StartRefusal {
    const char* name;
    // A null value means that no seed file is written and no --seed option is passed.
    Json seed;
    QStringList args;
    // In the cases below, 1 stands for a seed that was refused and 2 for a command line that was
    // refused.
    int exitCode;
    // A part of the expected error text: it is searched for in the output, so the rest of the
    // wording may change.
    const char* message;
};

class ServerStartRefusal : public ::testing::TestWithParam<StartRefusal> {};

TEST_P(ServerStartRefusal, EndsBeforeListeningWithAReason) {
    const StartRefusal& c = GetParam();
    QTemporaryDir dir;
    // Port 0 names no fixed port, so a port already in use can't be what ends the program.
    QStringList args = {"--data", dir.filePath("data"), "--port", "0"};
    if (!c.seed.is_null()) {
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the server is started to read it.
        std::ofstream(dir.filePath("seed.json").toStdString()) << c.seed.dump();
        args << "--seed" << dir.filePath("seed.json");
    }
    args << c.args;
    QProcess process;
    process.start(qortest::binPath("qor_sync_server"), args);
    // A server that accepts the bad input would keep running, so the wait is limited to 20 seconds
    // and then fails the test. It also fails when the program can't be started at all.
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), c.exitCode);
    // The program ending is not enough: this line would also catch a server that opened its socket
    // first and gave up afterwards.
    EXPECT_FALSE(process.readAllStandardOutput().contains("listening on"));
    const QString error = QString::fromUtf8(process.readAllStandardError());
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.message))) << error.toStdString();
}

// Each seed aims at one rule. FirmIdWithSlash and RowWithoutKey include a valid user, so that the
// check of the firm's owner can't refuse them first; RowWithoutKey gives ID but leaves out ESERV,
// BOX and EI.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerStartRefusal,
    ::testing::Values(
        StartRefusal{.name = "FirmWithoutOwner",
                     .seed = Json{{"firms", Json::array({Json{{"firm_id", "1"}}})}},
                     .args = {},
                     .exitCode = 1,
                     .message = "firms[0]: \"user_pib\" or \"user_pibs\" is required"},
        StartRefusal{.name = "FirmOfUnknownUser",
                     .seed = Json{{"firms", Json::array({Json{{"firm_id", "1"}, {"user_pib", "9"}}})}},
                     .args = {},
                     .exitCode = 1,
                     .message = "user 9 is not in the seed's users"},
        StartRefusal{.name = "FirmIdWithSlash",
                     .seed = Json{{"users", Json::array({Json{{"pib", "1"}, {"email", "a@b.invalid"}}})},
                                  {"firms", Json::array({Json{{"firm_id", "../1"}, {"user_pib", "1"}}})}},
                     .args = {},
                     .exitCode = 1,
                     .message = "firms[0]: \"firm_id\" may hold only"},
        StartRefusal{.name = "RowWithoutKey",
                     .seed = Json{{"users", Json::array({Json{{"pib", "1"}, {"email", "a@b.invalid"}}})},
                                  {"firms", Json::array({Json{{"firm_id", "1"}, {"user_pib", "1"}}})},
                                  {"eotp", Json::array({Json{{"firm_id", "1"},
                                                             {"pos_god", "2026"},
                                                             {"rows", Json::array({Json{{"ID", "1"}}})}}})}},
                     .args = {},
                     .exitCode = 1,
                     .message = "eotp[0]: every row needs the key fields eserv,box,ei,id"},
        StartRefusal{.name = "UnknownSection",
                     .seed = Json{{"user", Json::array()}},
                     .args = {},
                     .exitCode = 1,
                     .message = "unknown section \"user\""},
        StartRefusal{.name = "UnknownOption",
                     .seed = Json(),
                     .args = {"--verbose"},
                     .exitCode = 2,
                     .message = "unknown option --verbose"},
        StartRefusal{.name = "BadDuration",
                     .seed = Json(),
                     .args = {"--token-ttl", "zauvek"},
                     .exitCode = 2,
                     .message = "bad duration"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
