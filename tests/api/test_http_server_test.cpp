// The scriptable test server itself: which answer a request gets and what is
// recorded of it.
#include "support/test_http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

using qortest::CannedResponse;
using qortest::TestHttpServer;

namespace {

// Five requests walk down the order of precedence. The first /a takes its own queued 202, the
// second the 201 queued for any path, and from then on the standing 200 repeats because a route is
// not used up. /b finds nothing, since the any-path answer already went to /a, and gets 404.
TEST(TestHttpServer, AnswersPerPathQueueThenAnyQueueThenStandingThen404) {
    TestHttpServer server;
    server.route("/a", CannedResponse::raw("standing", "text/plain"));
    server.queue(CannedResponse::raw("any", "text/plain", 201));
    server.queue("/a", CannedResponse::raw("queued-a", "text/plain", 202));

    httplib::Client http("127.0.0.1", server.port());
    struct Expect {
        const char* path;
        int status;
        const char* body;
    };
    for (const Expect& e :
         {Expect{"/a", 202, "queued-a"}, Expect{"/a", 201, "any"}, Expect{"/a", 200, "standing"},
          Expect{"/a", 200, "standing"}, Expect{"/b", 404, R"({"detail": "no canned response"})"}}) {
        auto res = http.Get(e.path);
        ASSERT_TRUE(res) << e.path;
        EXPECT_EQ(res->status, e.status);
        EXPECT_EQ(res->body, e.body);
    }
    EXPECT_EQ(server.requestCount(), 5u);
    // Drops the standing route along with the recorded requests, so /a now ends in 404.
    server.reset();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(http.Get("/a")->status, 404);
}

TEST(TestHttpServer, RecordsRequestsAsSent) {
    TestHttpServer server;
    CannedResponse answer = CannedResponse::raw("", "");
    answer.headers = {{"X-Extra", "1"}};
    server.queue(answer);

    httplib::Client http("127.0.0.1", server.port());
    // Stops httplib from encoding the target again, so %20 and %2F go out as written and are
    // compared undecoded.
    http.set_url_encode(false);
    auto res = http.Post("/p/a%20b?x=1+2&y=%2F", {{"X-Test", "yes"}}, "body bytes", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Extra"), "1");
    EXPECT_FALSE(res->has_header("Content-Type"));

    const auto request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/p/a%20b");
    EXPECT_EQ(request.query, "x=1+2&y=%2F");
    EXPECT_EQ(request.body, "body bytes");
    EXPECT_EQ(request.header("x-test"), "yes");
    EXPECT_EQ(request.header("Content-Type"), "text/plain");
    // httplib's server adds REMOTE_ADDR itself; the client did not send it, so the record must
    // leave it out.
    EXPECT_FALSE(request.hasHeader("REMOTE_ADDR"));
}

TEST(TestHttpServer, StoppingCutsADelayShort) {
    auto server = std::make_unique<TestHttpServer>();
    CannedResponse slow = CannedResponse::json("{}");
    slow.delay = std::chrono::minutes(5);
    server->queue(slow);
    // The port is copied because the main thread destroys the server while this thread still waits
    // for its answer.
    std::thread client([port = server->port()] {
        httplib::Client http("127.0.0.1", port);
        http.Get("/slow");
    });
    // Stopping before the request has arrived would leave no delay to cut short.
    while (server->requestCount() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

} // namespace
