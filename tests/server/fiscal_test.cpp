// Fiscal receipts against the real server: the current list, the receipt
// XML, and deletions that stay listed until acknowledged.
#include "server_process.h"

#include <gtest/gtest.h>

using namespace servertest;

namespace {

// Keeps the order of the rows, so tests can check sorting as well as content. An answer without
// "rows" gives an empty list.
std::vector<std::string> pfrs(const Answer& answer) {
    std::vector<std::string> out;
    for (const auto& row : answer.json.value("rows", Json::array())) {
        out.push_back(row["pfr"]);
    }
    return out;
}

using ServerFiscal = SharedServer;

TEST_F(ServerFiscal, ListHoldsTheYearsCurrentReceiptsOldestFirst) {
    const auto list = [&](const std::string& year, const std::string& limit) {
        const Answer answer = server->get("/fisk/list", session->token,
                                          {{"firm_id", "10"}, {"pos_god", year}, {"limit", limit}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer;
    };
    // The limit is far above the number of receipts, so nothing is cut off. The receipt ending in
    // 55 is missing because it is deleted; it shows up under /fisk/deleted instead.
    const Answer all = list("2026", "5000");
    EXPECT_EQ(pfrs(all), (std::vector<std::string>{"AB12CD34-AB12CD34-57", "AB12CD34-AB12CD34-58",
                                                   "AB12CD34-AB12CD34-59"}));
    // dt_last is the same moment as datum without its separators: 2026-01-15T10:22:33 becomes
    // 20260115102233.
    EXPECT_EQ(all.json["rows"][0], (Json{{"pfr", "AB12CD34-AB12CD34-57"},
                                         {"tip", "PP"},
                                         {"fpib", "100"},
                                         {"fnaziv", "Prva firma"},
                                         {"datum", "2026-01-15T10:22:33"},
                                         {"dt_last", "20260115102233"}}));
    // Over the limit the newest are kept.
    EXPECT_EQ(pfrs(list("2026", "2")),
              (std::vector<std::string>{"AB12CD34-AB12CD34-58", "AB12CD34-AB12CD34-59"}));
    // The year selects the receipts: the 2025 one appears here and in neither of the 2026 lists.
    EXPECT_EQ(pfrs(list("2025", "5000")), (std::vector<std::string>{"AB12CD34-AB12CD34-50"}));
}

TEST_F(ServerFiscal, FileIsTheReceiptXml) {
    const auto file = [&](const std::string& pfr) {
        return server->get("/fisk/file", session->token,
                           {{"firm_id", "10"}, {"pos_god", "2026"}, {"pfr", pfr}});
    };
    // Asked for in lower case while the list shows upper case, so the number is matched in any
    // case.
    const Answer generated = file("ab12cd34-ab12cd34-57");
    ASSERT_EQ(generated.status, 200) << generated.body;
    EXPECT_NE(generated.contentType.find("xml"), std::string::npos);
    // rfind with position 0 tests for a prefix: the XML declaration must be the very first thing
    // in the body.
    EXPECT_EQ(generated.body.rfind("<?xml", 0), 0u);
    EXPECT_NE(generated.body.find("<journal>"), std::string::npos);
    EXPECT_NE(generated.body.find("KRAJ FISKALNOG RAČUNA"), std::string::npos);
    EXPECT_EQ(file("AB12CD34-AB12CD34-58").body, "<racun><journal>x</journal></racun>");
    // The first number is unknown and the second belongs to a deleted receipt. Both give 404 with
    // the requested number in the text.
    for (const std::string pfr : {"AB12CD34-AB12CD34-99", "AB12CD34-AB12CD34-55"}) {
        const Answer missing = file(pfr);
        EXPECT_EQ(missing.status, 404) << pfr;
        EXPECT_NE(missing.detail().find(pfr), std::string::npos) << missing.body;
    }
}

// Has a server of its own because acknowledging and reseeding change what the other fiscal tests
// expect to find.
TEST(ServerFiscalDeletions, StayListedUntilAcknowledged) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    const auto deleted = [&] {
        return pfrs(server.get("/fisk/deleted", session.token, {{"firm_id", "10"}, {"pos_god", "2026"}}));
    };
    // Returns how many deletions the server marked. A missing field gives -1, so it cannot pass
    // for a valid count of 0.
    const auto ack = [&](const Json& list) {
        const Answer answer = server.post(
            "/fisk/deleted/ack", Json{{"firm_id", "10"}, {"pos_god", "2026"}, {"pfrs", list}}, session.token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.value("acknowledged", -1);
    };
    EXPECT_EQ(deleted(), (std::vector<std::string>{"AB12CD34-AB12CD34-55"}));
    // Of the three only the first is a waiting deletion, matched despite its lower case. The
    // second is a current receipt and the third is unknown; both are passed over without an error,
    // so the count is 1.
    EXPECT_EQ(ack(Json{"ab12cd34-ab12cd34-55", "AB12CD34-AB12CD34-57", "NEMA-TAKVOG-1"}), 1);
    EXPECT_TRUE(deleted().empty());
    // Repeating an acknowledgement is no error and counts nothing, so a client may send it again
    // after a lost answer.
    EXPECT_EQ(ack(Json{"AB12CD34-AB12CD34-55"}), 0);

    // A receipt deleted later leaves the list and waits for its own
    // acknowledgement.
    Json seed = standardSeed();
    // Entry 2 is the receipt ending in 59, as the expected list below shows.
    seed["fiscal"][2]["deleted"] = true;
    seed.erase("documents");
    ASSERT_EQ(server.admin("POST", "/admin/seed", seed).status, 200);
    // The seed also brings the receipt ending in 55 again, still deleted. It must not return to
    // the list, so its earlier acknowledgement has to survive the reseed.
    EXPECT_EQ(deleted(), (std::vector<std::string>{"AB12CD34-AB12CD34-59"}));
    const Answer list =
        server.get("/fisk/list", session.token, {{"firm_id", "10"}, {"pos_god", "2026"}, {"limit", "5000"}});
    EXPECT_EQ(pfrs(list), (std::vector<std::string>{"AB12CD34-AB12CD34-57", "AB12CD34-AB12CD34-58"}));
}

} // namespace
