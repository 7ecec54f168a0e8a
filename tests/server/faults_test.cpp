// Fault rules for reliability tests, from a file and through the guarded
// admin endpoint: answers of their own, delays, dropped connections.
#include "server_process.h"

#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

TEST(ServerFaults, RulesFromAFileActOnTheNextRequests) {
    // Declared before the server, so the directory is removed only after the server object is
    // gone.
    QTemporaryDir dir;
    const std::string path = dir.filePath("faults.json").toStdString();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the server starts and reads it.
    std::ofstream(path) << Json::array(
                               {
                                   Json{{"path", "/sync/firms"},
                                        {"status", 503},
                                        {"body", Json{{"detail", "Server je na održavanju."}}},
                                        {"times", 2}},
                                   Json{{"path", "/fisk/*"}, {"skip", 1}, {"status", 500}, {"body", "kvar"}},
                                   Json{{"path", "/sync/tables/dt-last"}, {"method", "GET"}, {"status", 500}},
                               })
                               .dump();
    ServerProcess server(standardSeed(), {"--faults", QString::fromStdString(path)});
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");

    // "times" is 2, so exactly these two requests get the 503 and the third one below is served
    // normally.
    for (int i = 0; i < 2; ++i) {
        const Answer refused = server.get("/sync/firms", session.token);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.detail(), "Server je na održavanju.");
    }
    EXPECT_EQ(server.get("/sync/firms", session.token).status, 200);

    const std::vector<std::pair<std::string, std::string>> query = {{"firm_id", "10"}, {"pos_god", "2026"}};
    EXPECT_EQ(server.get("/fisk/deleted", session.token, query).status, 200);
    const Answer broken = server.get("/fisk/list", session.token, query);
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, "kvar");
    // A body given as a string goes out as plain text; the object in the first rule arrives as
    // JSON, from which detail() could read its field.
    EXPECT_EQ(broken.contentType, "text/plain; charset=utf-8");
    // The rule had no "times", and now it is spent: without that field a rule acts once.
    EXPECT_EQ(server.get("/fisk/list", session.token, query).status, 200);

    // A status without a body stays empty, as a failing server may send it.
    const Answer empty = server.get("/sync/tables/dt-last", session.token,
                                    {{"firm_id", "10"}, {"pos_god", "2026"}, {"tables", "artikli"}});
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.body, "");
}

TEST(ServerFaults, AdminEndpointAddsListsAndClearsRules) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    ASSERT_FALSE(server.adminToken().empty());
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");

    // A wrong token and a missing one get the same 401.
    httplib::Headers wrong = {{"X-Admin-Token", "nije-to"}};
    EXPECT_EQ(server.client()->Get("/admin/faults", wrong)->status, 401);
    EXPECT_EQ(server.client()->Get("/admin/faults")->status, 401);
    // A rule must say which path it is for; the refusal names the missing field.
    const Answer bad = server.admin("POST", "/admin/faults", Json{{"status", 500}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.detail().find("path"), std::string::npos) << bad.body;

    // "times" 0 means without limit, unlike leaving it out. The pattern covers every path, yet the
    // admin requests below still answer 200, so rules do not touch the admin endpoint. Otherwise
    // such a rule could not be cleared again.
    ASSERT_EQ(
        server.admin("POST", "/admin/faults", Json{{"path", "/*"}, {"status", 502}, {"times", 0}}).status,
        200);
    EXPECT_EQ(server.get("/sync/firms", session.token).status, 502);
    EXPECT_EQ(server.post("/sync/login/request", loginBody("111", "op1@test.invalid", "x", "y")).status, 502);
    const Answer listed = server.admin("GET", "/admin/faults");
    ASSERT_EQ(listed.status, 200);
    // Two for the two 502 answers above; listing the rules does not count. An unlimited rule has
    // no number left to show, so "remaining" is null.
    EXPECT_EQ(listed.json["faults"][0]["applied"], 2);
    EXPECT_TRUE(listed.json["faults"][0]["remaining"].is_null());
    ASSERT_EQ(server.admin("DELETE", "/admin/faults").status, 200);
    EXPECT_EQ(server.get("/sync/firms", session.token).status, 200);
}

TEST(ServerFaults, DelayHoldsTheAnswerAndDropClosesWithoutOne) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");

    // A rule with a delay but no status only postpones: the request is then served as usual, hence
    // the 200 below.
    ASSERT_EQ(server.admin("POST", "/admin/faults", Json{{"path", "/sync/firms"}, {"delay_ms", 300}}).status,
              200);
    // The steady clock cannot jump when the system time is set, so the measured span is real. Only
    // a lower bound is checked, since a busy machine may take longer.
    const auto started = std::chrono::steady_clock::now();
    const Answer delayed = server.get("/sync/firms", session.token);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(delayed.status, 200) << delayed.body;

    // Here the rule comes inside an array; the endpoint takes a single object or a list.
    ASSERT_EQ(server
                  .admin("POST", "/admin/faults",
                         Json::array({Json{{"path", "/sync/drafts/upload"}, {"drop", true}}}))
                  .status,
              200);
    const Answer dropped = server.uploadDraft(session.token, "10", "EOTP", "a.xml", "<a/>");
    // No HTTP answer arrived, so there is no status and the client reports a transport error
    // instead.
    EXPECT_EQ(dropped.status, 0);
    EXPECT_NE(dropped.error, httplib::Error::Success);
    // The drop rule has been used up, so the same upload now gets through.
    const Answer next = server.uploadDraft(session.token, "10", "EOTP", "a.xml", "<a/>");
    EXPECT_EQ(next.status, 200) << next.body;
}

TEST(ServerFaults, StopEndsADelayedAnswer) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    // 600000 ms is ten minutes, far longer than any wait in this test, so the answer cannot come
    // from the delay simply running out.
    ASSERT_EQ(
        server.admin("POST", "/admin/faults", Json{{"path", "/sync/firms"}, {"delay_ms", 600000}}).status,
        200);
    // launch::async starts the request at once on its own thread. A deferred one would begin only
    // at get(), and wait_for would never report a timeout.
    auto pending = std::async(std::launch::async, [&] { return server.get("/sync/firms", session.token); });
    // Still waiting after 200 ms, which shows that the request is held by the delay when the
    // server is stopped.
    ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(server.stop(), 0);
    // Ten seconds is a generous bound for the client to notice the end. If an assertion leaves the
    // test early, the destructor of this future still blocks until the request returns.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_NE(pending.get().status, 200);
}

} // namespace
