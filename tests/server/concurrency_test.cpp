// Several clients at once: uploads, feeds, downloads and drafts in parallel
// leave a whole database with every row in it.
#include "server_process.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

using namespace servertest;

namespace {

// Has the same fourteen digits as the DT_LAST values of the uploaded rows. Together with a
// from_count of "0" it asks for the feed from its very beginning.
const std::string kZero = "00000000000000";

// Gives "ok" for a sound database, otherwise the first problem SQLite reports. "cannot open"
// stands until a result row replaces it, so it also comes back when the statement cannot be
// prepared or yields no row. Opening read-only makes a missing file an error instead of creating
// an empty database that would pass.
std::string integrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            // The text belongs to the statement and is gone after sqlite3_finalize, so it is
            // copied into the string first.
            result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    // Closed outside the if because SQLite usually hands out a handle even when opening fails, and
    // that handle has to be released too.
    sqlite3_close(db);
    return result;
}

TEST(ServerConcurrency, ParallelClientsDoNotCorruptTheDatabase) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session first =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    const Session second =
        login(server, "222", "op2@test.invalid", "QOR-SYNC-FFEEDDCCBBAA99887766554433221100");

    constexpr int kClients = 6;
    constexpr int kRounds = 15;
    constexpr int kRows = 40;
    // Atomic because all client threads add to both counters.
    std::atomic<int> failures{0};
    std::atomic<int> newDrafts{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value: the loop changes it while the threads run. Everything else is
        // taken by reference, which holds only because the threads are joined before these locals
        // go away.
        clients.emplace_back([&, c] {
            const Session& session = c % 2 == 0 ? first : second;
            const std::string firm = c % 2 == 0 ? "10" : "20";
            // Records a bad status and goes on, so one failed call does not end the client's
            // remaining rounds. ADD_FAILURE is used because the ASSERT macros need a function
            // returning void, and this lambda returns the answer.
            const auto check = [&](const Answer& answer) {
                if (answer.status != 200) {
                    ++failures;
                    ADD_FAILURE() << "client " << c << ": " << answer.status << " " << answer.body;
                }
                return answer;
            };
            for (int r = 0; r < kRounds; ++r) {
                Json rows = Json::array();
                for (int i = 0; i < kRows; ++i) {
                    // Client, round and index make the key unique, e.g. "3-7-12", so no two
                    // uploads collide on these rows. The day runs from 1 to 9 and then repeats:
                    // rounds 0 and 9 both give "20260101000000", so many rows share one DT_LAST.
                    rows.push_back(
                        Json{{"SIFRA", std::to_string(c) + "-" + std::to_string(r) + "-" + std::to_string(i)},
                             {"NAZIV", "red"},
                             {"DT_LAST", "2026010" + std::to_string(1 + r % 9) + "000000"}});
                }
                // Every client also rewrites one row that all of them share.
                rows.push_back(Json{{"SIFRA", "ZAJEDNICKI"},
                                    {"NAZIV", "klijent " + std::to_string(c)},
                                    {"DT_LAST", "20260201000000"}});
                // Sends 41 rows: 40 of the client's own and the shared one. The rows spell the key
                // "SIFRA" while key_fields says "sifra", so the row count at the end relies on the
                // server matching field names in any case.
                check(server.post("/sync/tables/upload",
                                  Json{{"firm_id", firm},
                                       {"pos_god", "2026"},
                                       {"table", "zajednicka"},
                                       {"key_fields", {"sifra"}},
                                       {"rows", rows}},
                                  session.token));
                // Reads the whole table from the start while the other clients are still writing
                // to it.
                check(server.get("/sync/tables/changes", session.token,
                                 {{"firm_id", firm},
                                  {"pos_god", "2026"},
                                  {"table", "zajednicka"},
                                  {"key_fields", "sifra"},
                                  {"from_dt_last", kZero},
                                  {"from_count", "0"}}));
                check(server.get("/sync/tables/dt-last", session.token,
                                 {{"firm_id", firm}, {"pos_god", "2026"}, {"tables", "zajednicka"}}));
                check(server.get("/fisk/list", session.token,
                                 {{"firm_id", firm}, {"pos_god", "2026"}, {"limit", "5000"}}));
                // The requested document is stored under firm 10, so the clients of firm 20 skip
                // this step.
                if (firm == "10") {
                    check(server.get("/sync/documents/file", session.token,
                                     {{"firm_id", "10"},
                                      {"module", "EOTP"},
                                      {"source", "WEB"},
                                      {"relative_path", "OTP/prva otpremnica.xml"}}));
                }
                // The content depends on the round alone, so the three clients of a firm send
                // identical bytes, e.g. "<isti>7</isti>" in round 7, and race to be the first.
                const Answer draft = check(server.uploadDraft(session.token, firm, "ERAC", "isti.xml",
                                                              "<isti>" + std::to_string(r) + "</isti>"));
                // A missing field reads as true, so an answer without it is not counted as a new
                // draft.
                if (draft.json.value("already_exists", true) == false) {
                    ++newDrafts;
                }
                // Renews in rounds 0, 5 and 10. The clients of a firm share one session and go on
                // using the same token, so it must still be accepted after a renewal by any of
                // them.
                if (r % 5 == 0) {
                    check(server.post("/sync/login/renew", renewBody(c % 2 == 0 ? "111" : "222", session)));
                }
            }
        });
    }
    // Joining comes before the counters are read: only then are all the additions in.
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Each firm got each round's draft once, however many clients sent it.
    EXPECT_EQ(newDrafts.load(), 2 * kRounds);

    for (const auto& [firm, token] : {std::pair{"10", first.token}, std::pair{"20", second.token}}) {
        const Answer feed = server.get("/sync/tables/changes", token,
                                       {{"firm_id", firm},
                                        {"pos_god", "2026"},
                                        {"table", "zajednicka"},
                                        {"key_fields", "sifra"},
                                        {"from_dt_last", kZero},
                                        {"from_count", "0"}});
        ASSERT_EQ(feed.status, 200);
        // 6 / 2 clients * 15 rounds * 40 rows + 1 = 1801: the firm's own rows, and the shared row
        // once although it was written 45 times. The feed must deliver them all in one answer.
        EXPECT_EQ(feed.json["rows"].size(), static_cast<size_t>(kClients / 2 * kRounds * kRows + 1)) << firm;
    }
    // The server is stopped first, so that the check reads the file when the server no longer
    // writes to it.
    ASSERT_EQ(server.stop(), 0);
    EXPECT_EQ(integrityCheck(server.dataDir().toStdString() + "/sync.sqlite"), "ok");
}

} // namespace
