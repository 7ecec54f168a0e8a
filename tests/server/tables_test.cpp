// Table sync against the real server: keyed upload with its counts, stamps,
// the change feed order, deletions through XDEL_SIF and the e-document feeds.
#include "server_process.h"

#include <gtest/gtest.h>

using namespace servertest;

namespace {

// Rows are posted to the upload endpoint, then read back through the change feed, and the tests
// compare counts, order and text. A test that uploads uses table names no other test uses, so its
// counts start from an empty table. ServerTables holds the shared requests, and the two
// parameterised suites build on it. Where the exact bytes matter, such as doubled members, cut
// bodies or blanks, the body is written by hand and sent as text instead of going through
// upload(). The fourteen zeros below ask for a feed from its start and are also the newest stamp
// of a table without rows.
const std::string kZero = "00000000000000";

class ServerTables : public SharedServer {
protected:
    // The answer comes back unchecked, so that tests can also look at refusals such as 403 and
    // 409. The default for keys becomes the JSON array ["sifra"], not a plain string. It is lower
    // case while row() writes SIFRA, so almost every upload also relies on key names matching
    // without letter case.
    Answer upload(const std::string& table, const Json& rows, const Json& keys = {"sifra"},
                  const std::string& year = "2026", const std::string& firm = "10") const {
        return server->post(
            "/sync/tables/upload",
            Json{
                {"firm_id", firm}, {"pos_god", year}, {"table", table}, {"key_fields", keys}, {"rows", rows}},
            session->token);
    }
    // from and count together say where the client stands: the last stamp it has seen and how many
    // rows of that stamp it holds. The defaults ask for the whole feed of firm 10 in 2026.
    Json changes(const std::string& table, const std::string& from = kZero, const std::string& count = "0",
                 const std::string& year = "2026", const std::string& firm = "10") const {
        const Answer answer = server->get("/sync/tables/changes", session->token,
                                          {{"firm_id", firm},
                                           {"pos_god", year},
                                           {"table", table},
                                           {"key_fields", "sifra"},
                                           {"from_dt_last", from},
                                           {"from_count", count}});
        // A status other than 200 is recorded as a failure but does not stop the test. Callers
        // that expect an empty feed need this check, because an answer object without "rows" also
        // gives an empty array.
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.value("rows", Json::array());
    }
    // Takes one member from the rows in feed order. The name must match in letter case, and a row
    // without it gives "", so the result has as many entries as the feed has rows. A value that is
    // not a string throws.
    static std::vector<std::string> column(const Json& rows, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            out.push_back(row.value(name, ""));
        }
        return out;
    }
};

Json row(const std::string& key, const std::string& name, const std::string& stamp) {
    return Json{{"SIFRA", key}, {"NAZIV", name}, {"DT_LAST", stamp}};
}

// After a first upload of A and B, one more upload and the counts it gets.
struct UpsertCase {
    // Becomes part of both the table name and the test name, so it must be unique and hold just
    // letters, digits and underscores.
    const char* name;
    Json rows;
    // The three counts are those of the second upload alone. Together they add up to the number of
    // elements in rows.
    int inserted;
    int updated;
    int skipped;
    const char* nameOfA; // NAZIV of row A afterwards
};

class ServerUpsert : public ServerTables, public ::testing::WithParamInterface<UpsertCase> {};

TEST_P(ServerUpsert, CountsAndStoredRows) {
    const UpsertCase& c = GetParam();
    // A table for each case keeps the first upload at two inserts, whatever order the cases run
    // in.
    const std::string table = std::string("t_") + c.name;
    const Answer first = upload(
        table, Json::array({row("A", "Olovka", "20260101100000"), row("B", "Sveska", "20260101100000")}));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json["inserted"], 2);

    const Answer second = upload(table, c.rows);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.json["inserted"], c.inserted);
    EXPECT_EQ(second.json["updated"], c.updated);
    EXPECT_EQ(second.json["skipped"], c.skipped);
    for (const auto& stored : changes(table)) {
        if (stored.value("SIFRA", "") == "A") {
            EXPECT_EQ(stored["NAZIV"], c.nameOfA);
        }
    }
}

// The stamp decides first: a newer one updates and an older one is skipped. At an equal stamp the
// content decides, so the same row is skipped and a different one updates. Elements that are not
// objects, or have no key or a null key, are counted as skipped and do not fail the upload. In
// MixedBatch, A is unchanged (skipped), B has a newer stamp (updated) and D is a new key
// (inserted), giving 1, 1 and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUpsert,
    ::testing::Values(
        UpsertCase{
            .name = "SameRowsAreSkipped",
            .rows = Json::array({row("A", "Olovka", "20260101100000"), row("B", "Sveska", "20260101100000")}),
            .inserted = 0,
            .updated = 0,
            .skipped = 2,
            .nameOfA = "Olovka"},
        UpsertCase{.name = "NewerChangeIsUpdated",
                   .rows = Json::array({row("A", "Olovka HB", "20260102100000")}),
                   .inserted = 0,
                   .updated = 1,
                   .skipped = 0,
                   .nameOfA = "Olovka HB"},
        UpsertCase{.name = "OlderChangeIsSkipped",
                   .rows = Json::array({row("A", "Staro ime", "20251231100000")}),
                   .inserted = 0,
                   .updated = 0,
                   .skipped = 1,
                   .nameOfA = "Olovka"},
        UpsertCase{.name = "SameStampOtherContentIsUpdated",
                   .rows = Json::array({row("A", "Olovka 2", "20260101100000")}),
                   .inserted = 0,
                   .updated = 1,
                   .skipped = 0,
                   .nameOfA = "Olovka 2"},
        UpsertCase{.name = "NewKeyIsInserted",
                   .rows = Json::array({row("C", "Gumica", "20260101100000")}),
                   .inserted = 1,
                   .updated = 0,
                   .skipped = 0,
                   .nameOfA = "Olovka"},
        UpsertCase{.name = "KeyMatchesWithoutLetterCaseAndBlanks",
                   .rows = Json::array({Json{
                       {"sifra", " A "}, {"NAZIV", "Olovka 3"}, {"dt_last", "20260103000000"}}}),
                   .inserted = 0,
                   .updated = 1,
                   .skipped = 0,
                   .nameOfA = "Olovka 3"},
        UpsertCase{
            .name = "StampGivenAsAWholeNumber",
            .rows = Json::array({Json{{"SIFRA", "A"}, {"NAZIV", "Olovka 4"}, {"DT_LAST", 20260104000000}}}),
            .inserted = 0,
            .updated = 1,
            .skipped = 0,
            .nameOfA = "Olovka 4"},
        UpsertCase{.name = "RowsWithoutKeyAndNonObjectsAreSkipped",
                   .rows = Json::array({Json{{"NAZIV", "bez sifre"}}, 5, Json{{"SIFRA", nullptr}}, "A"}),
                   .inserted = 0,
                   .updated = 0,
                   .skipped = 4,
                   .nameOfA = "Olovka"},
        UpsertCase{.name = "MixedBatch",
                   .rows = Json::array({row("A", "Olovka", "20260101100000"),
                                        row("B", "Sveska A5", "20260105000000"),
                                        row("D", "Lenjir", "20260105000000")}),
                   .inserted = 1,
                   .updated = 1,
                   .skipped = 1,
                   .nameOfA = "Olovka"}),
    [](const auto& info) { return std::string(info.param.name); });

// A member given twice counts with its last value, as a JSON reader takes it.
TEST_F(ServerTables, MemberGivenTwiceCountsWithItsLastValue) {
    // Written as text because a Json object cannot hold the same member name twice.
    const std::string twice =
        R"({"firm_id":"10","pos_god":"2026","table":"dvaput","key_fields":["sifra"],)"
        R"("rows":[{"SIFRA":"Q","NAZIV":"prvi","SIFRA":"R","DT_LAST":"20260101000000"}]})";
    ASSERT_EQ(server->send("POST", "/sync/tables/upload", twice, session->token).status, 200);
    // Shows which key the first row was stored under: R finds it and updates. Had the first value,
    // Q, been taken, R would be a new key and be inserted.
    const Answer again = upload("dvaput", Json::array({row("R", "drugi", "20260102000000")}));
    EXPECT_EQ(again.json["updated"], 1) << again.body;
    EXPECT_EQ(again.json["inserted"], 0) << again.body;
}

TEST_F(ServerTables, UploadTakesMembersInAnyOrderAndIsAllOrNothing) {
    // The rows come before the firm, year, table and key fields, so the server meets them before
    // it can know where they belong or what their key is.
    const std::string rowsFirst = R"({"rows":[{"SIFRA":"A","DT_LAST":"20260101000000"}],"firm_id":"10",)"
                                  R"("pos_god":"2026","table":"redosled","key_fields":["sifra"]})";
    const Answer stored = server->send("POST", "/sync/tables/upload", rowsFirst, session->token);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.json["inserted"], 1);

    // Broken after two good rows: neither of them is kept.
    const std::string cut =
        R"({"firm_id":"10","pos_god":"2026","table":"redosled","key_fields":["sifra"],"rows":[)"
        R"({"SIFRA":"B","DT_LAST":"20260102000000"},{"SIFRA":"C","DT_LAST":"20260102000000"},{"SIFRA":)";
    // The body ends inside the third row, after B and C have arrived complete. Storing rows as
    // they arrive would leave those two behind.
    const Answer broken = server->send("POST", "/sync/tables/upload", cut, session->token);
    EXPECT_EQ(broken.status, 400) << broken.body;
    // Rows for another user's firm are not kept either.
    EXPECT_EQ(
        upload("redosled", Json::array({row("D", "d", "20260102000000")}), {"sifra"}, "2026", "20").status,
        403);
    // One check covers both refusals: neither B and C from the cut body nor D from the refused
    // firm may appear beside A.
    EXPECT_EQ(column(changes("redosled"), "SIFRA"), (std::vector<std::string>{"A"}));
    // The feed above reads firm 10 alone, so a row stored under firm 20 would not show there. The
    // admin dump lists tables with their firm and can reveal it.
    const Answer dump = server->admin("GET", "/admin/dump");
    for (const auto& table : dump.json["tables"]) {
        EXPECT_FALSE(table["firm_id"] == "20" && table["table"] == "redosled") << table.dump();
    }
}

TEST_F(ServerTables, DtLastIsTheNewestStampOfEachRequestedTable) {
    ASSERT_EQ(
        upload("artikli_dt", Json::array({row("A", "x", "20260105093000"), row("B", "y", "20260107120000"),
                                          row("C", "z", "20260106000000")}))
            .status,
        200);
    // The list holds a leading blank, upper case, a repeated name and an empty entry. It must come
    // down to two tables in lower case, artikli_dt and nova.
    const Answer answer =
        server->get("/sync/tables/dt-last", session->token,
                    {{"firm_id", "10"}, {"pos_god", "2026"}, {"tables", " ARTIKLI_DT,artikli_dt,,nova"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The whole object is compared, so an extra entry for the empty name or the upper-case
    // spelling would fail. The newest stamp belongs to B, the middle row of the upload, so taking
    // the first or last row would not pass. nova was never uploaded and gets the zeros.
    EXPECT_EQ(answer.json["dt_last_by_table"], (Json{{"artikli_dt", "20260107120000"}, {"nova", kZero}}));
    // Another year and another firm hold their own stamps.
    const Answer otherYear = server->get("/sync/tables/dt-last", session->token,
                                         {{"firm_id", "10"}, {"pos_god", "2025"}, {"tables", "artikli_dt"}});
    EXPECT_EQ(otherYear.json["dt_last_by_table"]["artikli_dt"], kZero);
    const Answer otherFirm = server->get("/sync/tables/dt-last", session->token,
                                         {{"firm_id", "11"}, {"pos_god", "2026"}, {"tables", "artikli_dt"}});
    EXPECT_EQ(otherFirm.json["dt_last_by_table"]["artikli_dt"], kZero);
}

TEST_F(ServerTables, EveryStoredRowCarriesAStamp) {
    // Four forms of stamp: missing, empty, written with separators, and a floating-point number.
    // The number is small enough for a double to hold exactly.
    ASSERT_EQ(upload("stamps", Json::array({Json{{"SIFRA", "A"}}, Json{{"SIFRA", "B"}, {"DT_LAST", ""}},
                                            Json{{"SIFRA", "C"}, {"DT_LAST", "2026-01-05 10:20:30"}},
                                            Json{{"SIFRA", "D"}, {"DT_LAST", 20260104000000.0}}}))
                  .status,
              200);
    const Json rows = changes("stamps");
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& stored : rows) {
        const std::string key = stored["SIFRA"];
        if (key == "A") {
            // A row sent without the member gets one added, in lower case and with fourteen
            // characters.
            EXPECT_EQ(stored["dt_last"].get<std::string>().size(), 14u) << stored.dump();
        } else if (key == "B") {
            // An empty stamp is filled in under the name the row already uses. A second member,
            // dt_last, beside it would leave the row with two stamps.
            EXPECT_EQ(stored["DT_LAST"].get<std::string>().size(), 14u) << stored.dump();
            EXPECT_FALSE(stored.contains("dt_last"));
        } else if (key == "C") {
            // The text stays as sent, although for ordering it counts as 20260105102030.
            EXPECT_EQ(stored["DT_LAST"], "2026-01-05 10:20:30");
        }
    }
    // D and C carry the oldest stamps and come first.
    EXPECT_EQ(rows[0]["SIFRA"], "D");
    // The upload order was A, B, C, D. D at 20260104000000 comes before C at 20260105102030, and
    // the rows stamped by the server follow them.
    EXPECT_EQ(rows[1]["SIFRA"], "C");
}

TEST_F(ServerTables, KeyFieldsOfATableCannotChange) {
    ASSERT_EQ(upload("kupci_k", Json::array({row("A", "x", "20260101000000")})).status, 200);
    // The row does have a NAZIV, so the refusal comes from the changed key fields and not from a
    // row without a key.
    const Answer other = upload("kupci_k", Json::array({row("A", "x", "20260102000000")}), {"naziv"});
    EXPECT_EQ(other.status, 409) << other.body;
    // The message has to name the key field the table already has, so the client can see what it
    // conflicts with.
    EXPECT_NE(other.detail().find("sifra"), std::string::npos) << other.body;
}

TEST_F(ServerTables, ChangeFeedIsInStampOrderAndResumesAfterAStamp) {
    ASSERT_EQ(upload("feed", Json::array({row("X", "x", "20260103000000"), row("Y", "y", "20260101000000")}))
                  .status,
              200);
    // Z is older than X from the first upload and must be sorted in before it. W shares X's stamp,
    // and the later write puts it second.
    ASSERT_EQ(upload("feed", Json::array({row("Z", "z", "20260102000000"), row("W", "w", "20260103000000")}))
                  .status,
              200);
    EXPECT_EQ(column(changes("feed"), "SIFRA"), (std::vector<std::string>{"Y", "Z", "X", "W"}));
    // At a stamp: sent again unless the client holds every row of it.
    EXPECT_EQ(column(changes("feed", "20260102000000", "0"), "SIFRA"),
              (std::vector<std::string>{"Z", "X", "W"}));
    // Z is the one row at 20260102000000, so a count of 1 means the client has all of that stamp
    // and the feed goes on with X.
    EXPECT_EQ(column(changes("feed", "20260102000000", "1"), "SIFRA"), (std::vector<std::string>{"X", "W"}));
    // Two rows carry this stamp and the client holds one. The count does not say which, so both
    // are sent again; with a count of 2 nothing is left to send.
    EXPECT_EQ(column(changes("feed", "20260103000000", "1"), "SIFRA"), (std::vector<std::string>{"X", "W"}));
    EXPECT_TRUE(changes("feed", "20260103000000", "2").empty());
    // A changed row moves behind the others.
    ASSERT_EQ(upload("feed", Json::array({row("Y", "y2", "20260104000000")})).status, 200);
    EXPECT_EQ(column(changes("feed"), "SIFRA"), (std::vector<std::string>{"Z", "X", "W", "Y"}));
    EXPECT_EQ(column(changes("feed", "20260104000000", "1"), "SIFRA"), (std::vector<std::string>{}));
    // Also when it keeps its stamp: behind the rows of that stamp.
    ASSERT_EQ(upload("feed", Json::array({row("X", "x2", "20260103000000")})).status, 200);
    // X now stands behind W because it was written later at the same stamp. Y stays last, since
    // its stamp of 20260104000000 is newer.
    EXPECT_EQ(column(changes("feed"), "SIFRA"), (std::vector<std::string>{"Z", "W", "X", "Y"}));
    // Rows are kept and sent as they came: member names and order unchanged.
    EXPECT_EQ(changes("feed", "20260104000000").at(0).dump(), row("Y", "y2", "20260104000000").dump());
    // The same table name in another year or firm is a separate table. Both requests still answer
    // 200, which changes() checks, and give no rows.
    EXPECT_TRUE(changes("feed", kZero, "0", "2025").empty());
    EXPECT_TRUE(changes("feed", kZero, "0", "2026", "11").empty());
}

// The row's own text is kept; only the blanks between its tokens go.
TEST_F(ServerTables, RowsAreStoredWithoutTheBlanksBetweenTokens) {
    // Spaces, a line break and a tab stand between tokens, while "S 1" and the NAZIV hold blanks
    // inside their strings. The first stamp is a number and the second a string.
    const std::string body = "{\"firm_id\":\"10\",\"pos_god\":\"2026\",\"table\":\"razmak\","
                             "\"key_fields\":[\"sifra\"],\"rows\":[ { \"SIFRA\" : \"S 1\" ,\r\n\t\"NAZIV\":"
                             "\"a  \\\" b \", \"DT_LAST\": 20260101000000 } ,{\"SIFRA\":\"S2\",\"DT_LAST\":"
                             "\"20260101000000\"} ]}";
    ASSERT_EQ(server->send("POST", "/sync/tables/upload", body, session->token).status, 200);
    const Answer feed = server->get("/sync/tables/changes", session->token,
                                    {{"firm_id", "10"},
                                     {"pos_god", "2026"},
                                     {"table", "razmak"},
                                     {"from_dt_last", kZero},
                                     {"from_count", "0"}});
    // Searches the raw answer, because parsed JSON would compare equal with or without the blanks.
    // Those inside strings, the escaped quote and the unquoted number must come back exactly.
    EXPECT_NE(feed.body.find(R"([{"SIFRA":"S 1","NAZIV":"a  \" b ","DT_LAST":20260101000000},)"
                             R"({"SIFRA":"S2","DT_LAST":"20260101000000"}])"),
              std::string::npos)
        << feed.body;
}

TEST_F(ServerTables, XdelSifRowsDeleteTheRowsTheyName) {
    ASSERT_EQ(upload("robe", Json::array({row("A", "a", "20260101000000"), row("B", "b", "20260101000000"),
                                          row("C", "c", "20260101000000")}))
                  .status,
              200);
    // A table with two key fields, for the deletion below that names its row as K|2026: the key
    // values in key field order, joined by a bar.
    ASSERT_EQ(upload("stavke",
                     Json::array({Json{{"SIFRA", "K"}, {"GOD", "2026"}, {"DT_LAST", "20260101000000"}}}),
                     {"sifra", "god"})
                  .status,
              200);
    const Json deletions = Json::array({
        Json{{"TNAME", "ROBE"}, {"IDKEY", "A"}, {"DT_LAST", "20260102000000"}},
        // Older than the row: the row was written again after it.
        Json{{"TNAME", "ROBE"}, {"IDKEY", "B"}, {"DT_LAST", "20251201000000"}},
        Json{{"TNAME", "STAVKE"}, {"IDKEY", "K|2026"}, {"DT_LAST", "20260102000000"}},
        Json{{"TNAME", "NEPOZNATA"}, {"IDKEY", "Q"}, {"DT_LAST", "20260102000000"}},
    });
    // The stamp is part of the key here, so deletions of the same row at different times are kept
    // as separate rows.
    const Answer answer = upload("xdel_sif", deletions, {"tname", "idkey", "dt_last"});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json["inserted"], 4);
    // All four deletion rows are stored, but two take effect: A and K|2026. B's deletion, from
    // 20251201000000, is older than the row's 20260101000000, and NEPOZNATA names a table that
    // does not exist. Neither is an error.
    EXPECT_EQ(answer.json["deleted"], 2);
    EXPECT_EQ(column(changes("robe"), "SIFRA"), (std::vector<std::string>{"B", "C"}));
    EXPECT_TRUE(changes("stavke").empty());
    const Answer stamps = server->get("/sync/tables/dt-last", session->token,
                                      {{"firm_id", "10"}, {"pos_god", "2026"}, {"tables", "xdel_sif"}});
    // The deletion table has a newest stamp like any other table, and the older deletion in the
    // same upload does not lower it.
    EXPECT_EQ(stamps.json["dt_last_by_table"]["xdel_sif"], "20260102000000");
}

TEST_F(ServerTables, EdocFeedsAreScopedToFirmAndYearInStampOrder) {
    // Returns the ID column for one kind of e-document. Nothing is uploaded in this test, so the
    // expected IDs must match rows the server already has.
    const auto feed = [&](const std::string& kind, const std::string& year, const std::string& from,
                          const std::string& count) {
        const Answer answer = server->get(
            "/sync/" + kind + "/changes", session->token,
            {{"firm_id", "10"}, {"pos_god", year}, {"from_dt_last", from}, {"from_count", count}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return column(answer.json["rows"], "ID");
    };
    EXPECT_EQ(feed("eotp", "2026", kZero, "0"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(feed("eotp", "2025", kZero, "0"), (std::vector<std::string>{"OLD"}));
    // Empty because the newest eotp row of 2026 has this stamp and is the only one with it, so a
    // client that holds one row is up to date.
    EXPECT_EQ(feed("eotp", "2026", "20260102000000", "1"), (std::vector<std::string>{}));
    // 57 comes before 1, which is neither number nor text order of the IDs, so the stamps must
    // decide.
    EXPECT_EQ(feed("erac", "2026", kZero, "0"), (std::vector<std::string>{"57", "1"}));
}

// Quotes, backslashes and brackets inside strings, at every place within
// eight bytes: the body is split into rows around them, never through them.
TEST_F(ServerTables, EscapesInStringsAtAnyOffsetStayInTheirRow) {
    // The tails are JSON source text, not decoded values. Some contain what looks like the end of
    // one row and the start of the next, so a splitter that loses track of the string would cut
    // there.
    const std::vector<std::string> tails{R"(\")",       R"(\\)",     R"(\\\")",
                                         R"(\"]},{\")", R"(\u0022)", R"(]},{\"x\":[)"};
    std::string body =
        R"({"firm_id":"10","pos_god":"2026","table":"navodnici","key_fields":["sifra"],"rows":[)";
    std::vector<std::string> expected;
    // Pads of 0 to 16 letters move a tail through every offset within eight bytes, counted from
    // the start of its string. With six tails that makes 102 rows.
    for (std::size_t pad = 0; pad < 17; ++pad) {
        for (std::size_t t = 0; t < tails.size(); ++t) {
            if (!expected.empty()) {
                body += ',';
            }
            // The 0, 1 or 2 letters at the end vary the distance to the closing quote. With none,
            // an escape stands right before it: after two backslashes the next quote does end the
            // string.
            const std::string text = std::string(pad, 'a') + tails[t] + std::string(pad % 3, 'b');
            // The key uses the count before push_back, so the keys run from K0 to K101 without
            // repeats.
            body += R"({"SIFRA":"K)" + std::to_string(expected.size()) + R"(","NAZIV":")" + text +
                    R"(","DT_LAST":"20260101000000"})";
            expected.push_back(Json::parse("\"" + text + "\"").get<std::string>());
        }
    }
    body += "]}";
    const Answer answer = server->send("POST", "/sync/tables/upload", body, session->token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json["inserted"], int(expected.size()));
    // All rows share one stamp, so the feed keeps the upload's order and the two lists can be
    // compared directly.
    EXPECT_EQ(column(changes("navodnici"), "NAZIV"), expected);
}

// A large upload: its rows are made ready in parts, yet it is stored, or
// refused, as a whole and in its order.
std::string largeUpload(const std::string& table, int rows, int brokenAt, const std::string& broken) {
    std::string body =
        R"({"firm_id":"10","pos_god":"2026","table":")" + table + R"(","key_fields":["sifra"],"rows":[)";
    for (int i = 0; i < rows; ++i) {
        if (i > 0) {
            body += ',';
        }
        // The given text takes the place of row brokenAt, with its commas still around it. A value
        // of -1 matches no row and leaves the upload whole.
        if (i == brokenAt) {
            body += broken;
            continue;
        }
        // Keys in no sorted order, so the feed shows the upload's order.
        // Appended, not "K" + ...: gcc 12 -O2 warns falsely (-Wrestrict) there.
        std::string key = "K";
        // 7919 is prime and does not divide 40000, so every row gets a different key: row 5 gets
        // K39595 and row 6 gets K7514. With a row count divisible by 7919, keys would repeat and
        // the insert counts would be wrong.
        key += std::to_string((i * 7919) % rows);
        body += R"({"SIFRA":")" + key + R"(","NAZIV":"Artikal )" + std::to_string(i) +
                R"(","DT_LAST":"20260101000000"})";
    }
    return body + "]}";
}

// The key formula limits this number: it must not be a multiple of 7919, and above about 271000
// the product i * 7919 would overflow an int.
constexpr int kLargeRows = 40000;

struct LargeUploadCase {
    const char* name;
    int brokenAt;
    const char* broken;
    int status;
    // Read for status 200 alone; a refused upload is checked just for leaving no rows.
    int skipped;
};

class ServerLargeUpload : public ServerTables, public ::testing::WithParamInterface<LargeUploadCase> {};

TEST_P(ServerLargeUpload, IsStoredOrRefusedWhole) {
    const LargeUploadCase& c = GetParam();
    const std::string table = std::string("veliki_") + c.name;
    const Answer answer = server->send("POST", "/sync/tables/upload",
                                       largeUpload(table, kLargeRows, c.brokenAt, c.broken), session->token);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    const Json stored = changes(table);
    if (c.status != 200) {
        // Must hold even when the last row is the broken one and 39999 good rows came before it.
        EXPECT_TRUE(stored.empty());
        return;
    }
    EXPECT_EQ(answer.json["inserted"], kLargeRows - c.skipped);
    EXPECT_EQ(answer.json["skipped"], c.skipped);
    // Stops the test on a wrong size, because the loop below indexes stored without a bounds check
    // of its own.
    ASSERT_EQ(stored.size(), std::size_t(kLargeRows - c.skipped));
    // Same stamp throughout: the feed gives the rows in the upload's order.
    std::size_t at = 0;
    for (int i = 0; i < kLargeRows; ++i) {
        if (i == c.brokenAt) {
            continue;
        }
        // After the left-out row, at runs one behind i: with brokenAt at 20001, stored[20001] must
        // be "Artikal 20002". The assert ends at the first mismatch instead of reporting
        // thousands.
        ASSERT_EQ(stored[at]["NAZIV"], "Artikal " + std::to_string(i)) << "row " << i;
        ++at;
    }
}

// Two kinds of bad element, at different places in the upload. Text that is not JSON, such as tru,
// a trailing comma or the escape \x, refuses everything with 400. Valid JSON that cannot be a row,
// such as 17 or an object without the key, is skipped alone, and the other 39999 rows are stored.
INSTANTIATE_TEST_SUITE_P(Rows, ServerLargeUpload,
                         ::testing::Values(
                             LargeUploadCase{
                                 .name = "whole", .brokenAt = -1, .broken = "", .status = 200, .skipped = 0},
                             LargeUploadCase{.name = "first_not_json",
                                             .brokenAt = 0,
                                             .broken = R"({"SIFRA":tru})",
                                             .status = 400,
                                             .skipped = 0},
                             LargeUploadCase{.name = "middle_not_json",
                                             .brokenAt = kLargeRows / 2,
                                             .broken = R"({"SIFRA":"X",})",
                                             .status = 400,
                                             .skipped = 0},
                             LargeUploadCase{.name = "last_not_json",
                                             .brokenAt = kLargeRows - 1,
                                             .broken = R"({"SIFRA":"\x"})",
                                             .status = 400,
                                             .skipped = 0},
                             LargeUploadCase{.name = "middle_without_key",
                                             .brokenAt = kLargeRows / 2 + 1,
                                             .broken = R"({"NAZIV":"bez"})",
                                             .status = 200,
                                             .skipped = 1},
                             LargeUploadCase{.name = "last_not_an_object",
                                             .brokenAt = kLargeRows - 1,
                                             .broken = "17",
                                             .status = 200,
                                             .skipped = 1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
