// Hostile input against the real server: deep nesting, oversized bodies and
// headers. Every case gets its refusal, and the server goes on serving.
#include "server_process.h"

#include <QTcpSocket>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace servertest;

namespace {

// A raw request with both the bearer and the admin header, so that one
// helper reaches every route.
Answer rawPost(const ServerProcess& server, const std::string& method, const std::string& path,
               const std::string& body, const std::string& token) {
    auto cli = server.client();
    const httplib::Headers headers = {{"Authorization", "Bearer " + token},
                                      {"X-Admin-Token", server.adminToken()}};
    const auto result = method == "PATCH" ? cli->Patch(path.c_str(), headers, body, "application/json")
                                          : cli->Post(path.c_str(), headers, body, "application/json");
    Answer answer;
    answer.error = result.error();
    if (result) {
        answer.status = result->status;
        answer.body = result->body;
        answer.json = Json::parse(answer.body, nullptr, false);
    }
    return answer;
}

// Inside the body's own object this is one level over the limit of 64.
constexpr int kOverLimit = 64;

// Sends only the head of a request that announces a body (`length` header
// line), and returns the status line of the answer ("" when none came).
std::string answerToHead(const ServerProcess& server, const std::string& path, const std::string& length) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(server.port()));
    if (!socket.waitForConnected(5000)) {
        return {};
    }
    const std::string head = "POST " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + length +
                             "\r\n\r\n";
    socket.write(head.data(), static_cast<qint64>(head.size()));
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(5000)) {
        answer += socket.readAll();
    }
    return answer.left(answer.indexOf("\r\n")).toStdString();
}

std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

using ServerNestingLimit = SharedServer;

struct NestingCase {
    const char* name;
    const char* method;
    const char* path;
    // The body with "@" where the nested value goes.
    const char* body;
};

class ServerNesting : public SharedServer,
                      public ::testing::WithParamInterface<std::tuple<NestingCase, int>> {};

TEST_P(ServerNesting, DeepBodyIsRefusedAsNotJson) {
    const auto& [c, depth] = GetParam();
    std::string body = c.body;
    body.replace(body.find('@'), 1, nested(depth));
    const Answer answer = rawPost(*server, c.method, c.path, body, session->token);
    ASSERT_EQ(answer.status, 400) << answer.body.substr(0, 200);
    EXPECT_EQ(answer.json["detail"], "Telo zahteva nije ispravan JSON.");
    EXPECT_EQ(server->get("/sync/firms", session->token).status, 200);
}

const NestingCase kNestingRoutes[] = {
    {"LoginRequest", "POST", "/sync/login/request", R"({"pib":@,"email":"a"})"},
    {"LoginConfirm", "POST", "/sync/login/confirm", R"({"pib":"111","code":@})"},
    {"LoginRenew", "POST", "/sync/login/renew", R"({"pib":@})"},
    {"LoginLogout", "POST", "/sync/login/logout", R"({"user_token":@})"},
    {"Pairing", "PATCH", "/sync/firms/10/ruvfirm", R"({"ruvfirm_id":@})"},
    {"UploadHeader", "POST", "/sync/tables/upload", R"({"firm_id":@,"rows":[]})"},
    {"UploadRow", "POST", "/sync/tables/upload",
     R"({"firm_id":"10","pos_god":"2026","table":"artikli","key_fields":["sifra"],"rows":[{"SIFRA":@}]})"},
    {"FiscalAck", "POST", "/fisk/deleted/ack", R"({"firm_id":"10","pos_god":"2026","pfrs":@})"},
    {"AdminFaults", "POST", "/admin/faults", R"({"path":"/x","body":@})"},
    {"AdminSeed", "POST", "/admin/seed", R"({"users":@})"},
};

INSTANTIATE_TEST_SUITE_P(Routes, ServerNesting,
                         ::testing::Combine(::testing::ValuesIn(kNestingRoutes),
                                            ::testing::Values(kOverLimit, 10000, 100000)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_F(ServerNestingLimit, SixtyFourLevelsAreStillRead) {
    // 63 arrays inside the body's object: the value is read and refused for
    // what it is, not as broken JSON.
    const Answer answer = rawPost(*server, "POST", "/sync/login/request",
                                  R"({"pib":)" + nested(63) + R"(,"email":"a"})", session->token);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json["detail"], "Polje pib mora biti tekst.");
}

// Bodies over their route's limit are refused from the length alone, before
// a byte of them is read.
struct SizeCase {
    const char* name;
    const char* path;
    size_t bytes;
    int status;
};

class ServerBodyLimits : public ::testing::TestWithParam<SizeCase> {
protected:
    static void SetUpTestSuite() {
        server = new ServerProcess(standardSeed(), {"--max-upload-size", "1M", "--max-draft-size", "512K"});
        ASSERT_TRUE(server->start()) << server->startError.toStdString();
        session = new Session(
            login(*server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF"));
    }
    static void TearDownTestSuite() {
        delete session;
        delete server;
    }
    static ServerProcess* server;
    static Session* session;
};

ServerProcess* ServerBodyLimits::server = nullptr;
Session* ServerBodyLimits::session = nullptr;

TEST_P(ServerBodyLimits, BodyOverItsLimitGets413) {
    const SizeCase& c = GetParam();
    if (c.status == 413) {
        // The answer comes while the body is still to be sent.
        EXPECT_EQ(answerToHead(*server, c.path, "Content-Length: " + std::to_string(c.bytes)),
                  "HTTP/1.1 413 Payload Too Large");
    } else {
        // Blanks are valid JSON padding: a body under the limit is read.
        const std::string body = R"({"pib":"1","email":"a"})" + std::string(c.bytes, ' ');
        const Answer answer = rawPost(*server, "POST", c.path, body, session->token);
        EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
    }
    EXPECT_EQ(server->get("/sync/firms", session->token).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Routes, ServerBodyLimits,
                         ::testing::Values(SizeCase{"LoginUnder", "/sync/login/request", 200 * 1024, 400},
                                           SizeCase{"LoginOver", "/sync/login/request", 300 * 1024, 413},
                                           SizeCase{"ConfirmOver", "/sync/login/confirm", 300 * 1024, 413},
                                           SizeCase{"UploadUnder", "/sync/tables/upload", 900 * 1024, 400},
                                           SizeCase{"UploadOver", "/sync/tables/upload", 1100 * 1024, 413},
                                           SizeCase{"DraftOver", "/sync/drafts/upload", 700 * 1024, 413},
                                           SizeCase{"AckOver", "/fisk/deleted/ack", 5 * 1024 * 1024, 413},
                                           SizeCase{"UploadFarOver", "/sync/tables/upload", size_t(8) << 30,
                                                    413}),
                         [](const auto& info) { return std::string(info.param.name); });

// The refused body keeps coming: the server stops reading and closes the
// connection instead of taking the rest as the next request.
TEST_F(ServerNestingLimit, RestOfARefusedBodyIsNotRead) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(server->port()));
    ASSERT_TRUE(socket.waitForConnected(5000));
    const std::string head =
        "POST /sync/login/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n";
    socket.write(head.data(), static_cast<qint64>(head.size()));
    const QByteArray filler(1 << 20, ' ');
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        socket.write(filler);
        socket.waitForBytesWritten(1000);
        closed = socket.state() != QAbstractSocket::ConnectedState || socket.waitForDisconnected(10);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(server->get("/sync/firms", session->token).status, 200);
}

TEST_F(ServerNestingLimit, LoginBodyWithoutLengthIsRefused) {
    EXPECT_EQ(answerToHead(*server, "/sync/login/request", "Transfer-Encoding: chunked"),
              "HTTP/1.1 413 Payload Too Large");
}

// A request head of `lines` header lines of `lineBytes` each (Host and
// Authorization among them), sent raw; the answer's status line ("" when
// none came) and whether the server closed the connection after it.
struct HeadAnswer {
    std::string statusLine;
    bool closed = false;
};

HeadAnswer answerToHeaders(const ServerProcess& server, const std::string& token, size_t lines,
                           size_t lineBytes) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(server.port()));
    if (!socket.waitForConnected(5000)) {
        return {};
    }
    std::string head =
        "GET /sync/firms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
    for (size_t i = 2; i < lines; ++i) {
        const std::string name = "X-Filler-" + std::to_string(i) + ": ";
        head += name + std::string(lineBytes - name.size() - 2, 'a') + "\r\n";
    }
    head += "\r\n";
    socket.write(head.data(), static_cast<qint64>(head.size()));
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) {
        answer += socket.readAll();
        if (answer.contains("\r\n\r\n") && !answer.contains("Connection: close")) {
            break;
        }
    }
    answer += socket.readAll();
    HeadAnswer result;
    result.statusLine = answer.left(answer.indexOf("\r\n")).toStdString();
    // A kept connection answers a second request; a closed one does not.
    const std::string next =
        "GET /sync/firms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    socket.write(next.data(), static_cast<qint64>(next.size()));
    // What comes first may still be the end of the first answer's body.
    QByteArray second;
    while (!second.contains("HTTP/1.1 200 OK\r\n") && socket.waitForReadyRead(5000)) {
        second += socket.readAll();
    }
    result.closed = !second.contains("HTTP/1.1 200 OK\r\n");
    return result;
}

struct HeadCase {
    const char* name;
    size_t lines;
    size_t lineBytes;
    const char* statusLine;
};

class ServerHeadLimits : public SharedServer, public ::testing::WithParamInterface<HeadCase> {};

// The limits hold while the head is read: a refused head is answered and
// its connection closed (the rest would be read as the next request), an
// accepted one keeps its connection.
TEST_P(ServerHeadLimits, HeadOverItsLimitGets431) {
    const HeadCase& c = GetParam();
    const HeadAnswer answer = answerToHeaders(*server, session->token, c.lines, c.lineBytes);
    EXPECT_EQ(answer.statusLine, c.statusLine);
    EXPECT_EQ(answer.closed, std::string(c.statusLine).find("431") != std::string::npos);
    EXPECT_EQ(server->get("/sync/firms", session->token).status, 200);
}

const HeadCase kHeads[] = {
    {"HundredLines", 100, 40, "HTTP/1.1 200 OK"},
    {"HundredAndOneLines", 101, 40, "HTTP/1.1 431 Request Header Fields Too Large"},
    {"JustUnder64KiB", 20, 3000, "HTTP/1.1 200 OK"},
    {"Over64KiBInFewLines", 25, 3000, "HTTP/1.1 431 Request Header Fields Too Large"},
    {"ManyThousandLines", 20000, 40, "HTTP/1.1 431 Request Header Fields Too Large"},
};

INSTANTIATE_TEST_SUITE_P(Heads, ServerHeadLimits, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerNestingLimit, RefusedHeadSaysWhy) {
    httplib::Headers headers = {{"Authorization", "Bearer " + session->token}};
    for (int i = 0; i < 150; ++i) {
        headers.emplace("X-Filler-" + std::to_string(i), "1");
    }
    const auto result = server->client()->Get("/sync/firms", headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 431);
    EXPECT_EQ(Json::parse(result->body, nullptr, false).value("detail", ""),
              "Zaglavlje zahteva je preveliko.");
}

// Clients that send half a body and then nothing hold a worker each only
// until the read time-out; every other request is served meanwhile. The
// server's own time-out is short so that the stalls end within the test.
TEST_F(ServerNestingLimit, StalledHalfBodiesDoNotBlockOthers) {
    ServerProcess quick(standardSeed(), {"--read-timeout", "1"});
    ASSERT_TRUE(quick.start()) << quick.startError.toStdString();
    const Session signedIn =
        login(quick, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    const auto firstStall = std::chrono::steady_clock::now();
    for (int i = 0; i < 48; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost("127.0.0.1", static_cast<quint16>(quick.port()));
        ASSERT_TRUE(socket->waitForConnected(5000));
        const std::string head = "POST /sync/login/request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"pib\":";
        socket->write(head.data(), static_cast<qint64>(head.size()));
        socket->waitForBytesWritten(1000);
        stalled.push_back(std::move(socket));
    }
    auto cli = quick.client();
    for (int i = 0; i < 5; ++i) {
        const auto answer = cli->Get("/sync/firms", {{"Authorization", "Bearer " + signedIn.token}});
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 200);
    }
    // A stall's time-out starts no sooner than its head was sent: answers
    // within it did not wait for a stalled worker to come free.
    EXPECT_LT(std::chrono::steady_clock::now() - firstStall, std::chrono::seconds(1));
    // The server ends a stalled request itself, and with it the connection:
    // the rest of the body, sent late, would be read as the next request.
    QTcpSocket& first = *stalled.front();
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && first.waitForReadyRead(10000)) {
        answer += first.readAll();
    }
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 ")) << answer.toStdString();
    const std::string late = "\"1\"}GET /sync/firms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             signedIn.token + "\r\n\r\n";
    first.write(late.data(), static_cast<qint64>(late.size()));
    EXPECT_TRUE(first.state() != QAbstractSocket::ConnectedState || first.waitForDisconnected(3000));
    EXPECT_FALSE(first.readAll().contains(" 200 "));
    EXPECT_TRUE(stalled.back()->waitForDisconnected(10000));
}

// A request that announces a large body but does not prove its caller is
// answered from its head: the body is never read, so a caller without a
// token cannot make the server hold it.
struct UnreadBodyCase {
    const char* name;
    const char* method;
    const char* path;
    // Under the route's limit, so that the length alone is no reason.
    size_t length;
    // "": none; "session": the signed-in one; otherwise sent as it is.
    const char* bearer;
    const char* adminToken; // the same for X-Admin-Token ("server": the right one)
    const char* detail;     // "": the body is read, so no answer comes
};

struct BodyAnswer {
    std::string statusLine;
    std::string detail;
    bool closes = false;     // the answer says "Connection: close"
    bool answersMore = true; // a request sent after the answer is answered too
};

// Sends the head and the first 64 KiB of the body, then waits for an answer.
// After one, sends what reads like a next request: it is part of the body,
// which is dropped, so nothing more may come back.
BodyAnswer answerToPartOfABody(const ServerProcess& server, const std::string& method,
                               const std::string& path, size_t length, const std::string& extraHeaders,
                               const std::string& token) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(server.port()));
    if (!socket.waitForConnected(5000)) {
        return {};
    }
    const std::string head = method + " " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             extraHeaders + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    socket.write(head.data(), static_cast<qint64>(head.size()));
    socket.write(QByteArray(64 * 1024, ' '));
    // A refusal comes at once; a second of silence means the body is read.
    QByteArray answer;
    while (socket.waitForReadyRead(1000)) {
        answer += socket.readAll();
        if (answer.contains("\r\n\r\n") && answer.endsWith("}")) {
            break;
        }
    }
    BodyAnswer result;
    result.statusLine = answer.left(answer.indexOf("\r\n")).toStdString();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (end < 0) {
        return result;
    }
    result.detail = Json::parse(answer.mid(end + 4).toStdString(), nullptr, false).value("detail", "");
    result.closes = answer.left(end).contains("\r\nConnection: close");
    const std::string next =
        "GET /sync/firms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    socket.write(next.data(), static_cast<qint64>(next.size()));
    result.answersMore = socket.waitForReadyRead(300) && !socket.readAll().isEmpty();
    return result;
}

class ServerUnreadBodies : public SharedServer, public ::testing::WithParamInterface<UnreadBodyCase> {};

TEST_P(ServerUnreadBodies, BodyWithoutAValidTokenIsRefusedUnread) {
    const UnreadBodyCase& c = GetParam();
    std::string headers;
    const std::string bearer = c.bearer;
    if (!bearer.empty()) {
        headers += "Authorization: Bearer " + (bearer == "session" ? session->token : bearer) + "\r\n";
    }
    const std::string admin = c.adminToken;
    if (!admin.empty()) {
        headers += "X-Admin-Token: " + (admin == "server" ? server->adminToken() : admin) + "\r\n";
    }
    const BodyAnswer answer =
        answerToPartOfABody(*server, c.method, c.path, c.length, headers, session->token);
    if (*c.detail) {
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(answer.detail, c.detail);
        // The rest of the body is never read as a next request.
        EXPECT_TRUE(answer.closes);
        EXPECT_FALSE(answer.answersMore);
    } else {
        // The control: a proven caller's body is being read, so nothing
        // comes back before it is complete.
        EXPECT_EQ(answer.statusLine, "");
    }
    EXPECT_EQ(server->get("/sync/firms", session->token).status, 200);
}

const char* const kNoToken = "Nedostaje token za pristup (Authorization: Bearer).";
const char* const kBadToken = "Token nije važeći. Obnovite prijavu.";
const char* const kBadAdmin = "Admin token nije ispravan.";
constexpr size_t kMiB = 1 << 20;

const UnreadBodyCase kUnreadBodies[] = {
    {.name = "UploadWithoutToken",
     .method = "POST",
     .path = "/sync/tables/upload",
     .length = 512 * kMiB,
     .bearer = "",
     .adminToken = "",
     .detail = kNoToken},
    {.name = "UploadWithAnUnknownToken",
     .method = "POST",
     .path = "/sync/tables/upload",
     .length = 512 * kMiB,
     .bearer = "0000000000000000000000000000000000000000000000000000000000000000",
     .adminToken = "",
     .detail = kBadToken},
    {.name = "UploadWithTheAdminTokenOnly",
     .method = "POST",
     .path = "/sync/tables/upload",
     .length = 512 * kMiB,
     .bearer = "",
     .adminToken = "server",
     .detail = kNoToken},
    {.name = "UploadOfTheSignedInCallerIsRead",
     .method = "POST",
     .path = "/sync/tables/upload",
     .length = 512 * kMiB,
     .bearer = "session",
     .adminToken = "",
     .detail = ""},
    {.name = "DraftWithoutToken",
     .method = "POST",
     .path = "/sync/drafts/upload",
     .length = 60 * kMiB,
     .bearer = "",
     .adminToken = "",
     .detail = kNoToken},
    {.name = "DraftWithAnUnknownToken",
     .method = "POST",
     .path = "/sync/drafts/upload",
     .length = 60 * kMiB,
     .bearer = "x",
     .adminToken = "",
     .detail = kBadToken},
    {.name = "AckWithoutToken",
     .method = "POST",
     .path = "/fisk/deleted/ack",
     .length = 3 * kMiB,
     .bearer = "",
     .adminToken = "",
     .detail = kNoToken},
    {.name = "PairingWithoutToken",
     .method = "PATCH",
     .path = "/sync/firms/10/ruvfirm",
     .length = 3 * kMiB,
     .bearer = "",
     .adminToken = "",
     .detail = kNoToken},
    {.name = "SeedWithoutAdminToken",
     .method = "POST",
     .path = "/admin/seed",
     .length = 512 * kMiB,
     .bearer = "session",
     .adminToken = "",
     .detail = kBadAdmin},
    {.name = "SeedWithAWrongAdminToken",
     .method = "POST",
     .path = "/admin/seed",
     .length = 512 * kMiB,
     .bearer = "",
     .adminToken = "nije-admin",
     .detail = kBadAdmin},
    {.name = "SeedOfTheAdminIsRead",
     .method = "POST",
     .path = "/admin/seed",
     .length = 512 * kMiB,
     .bearer = "",
     .adminToken = "server",
     .detail = ""},
    {.name = "FaultsWithoutAdminToken",
     .method = "POST",
     .path = "/admin/faults",
     .length = 3 * kMiB,
     .bearer = "",
     .adminToken = "",
     .detail = kBadAdmin},
    {.name = "UnknownPathWithoutToken",
     .method = "POST",
     .path = "/sync/nothing",
     .length = 3 * kMiB,
     .bearer = "",
     .adminToken = "",
     .detail = kNoToken},
};

INSTANTIATE_TEST_SUITE_P(Routes, ServerUnreadBodies, ::testing::ValuesIn(kUnreadBodies),
                         [](const auto& info) { return std::string(info.param.name); });

// Parallel uploads wait for the write lock only for the rows' inserts; none
// of them runs into the database's busy time-out.
TEST(ServerParallelUploads, FiftyAtOnceAllSucceed) {
    if (qEnvironmentVariableIsSet("QOR_WINE")) {
        GTEST_SKIP() << "under Wine some of fifty parallel large uploads lose their connection";
    }
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    constexpr int kUploads = 50;
    constexpr int kRows = 1000;
    std::vector<std::string> bodies;
    for (int u = 0; u < kUploads; ++u) {
        Json rows = Json::array();
        for (int i = 0; i < kRows; ++i) {
            rows.push_back(
                Json{{"SIFRA", std::to_string(i)},
                     {"NAZIV", "Artikal " + std::to_string(i) + " uz nešto teksta da red ima težinu"},
                     {"CENA", i * 1.25},
                     {"DT_LAST", "20260101000000"}});
        }
        bodies.push_back(Json{
            {"firm_id", u % 2 == 0 ? "10" : "11"},
            {"pos_god", "2026"},
            {"table", "paralelna" + std::to_string(u % 10)},
            {"key_fields", {"sifra"}},
            {"rows", rows}}.dump());
    }
    std::vector<Answer> answers(kUploads);
    std::vector<std::thread> clients;
    for (int u = 0; u < kUploads; ++u) {
        clients.emplace_back([&, u] {
            // A connection the overloaded machine loses before the server
            // read the request is tried once more, as a client would; what
            // the server answers must be a success every time.
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto cli = server.client();
                cli->set_read_timeout(120, 0);
                cli->set_write_timeout(120, 0);
                const auto result =
                    cli->Post("/sync/tables/upload", {{"Authorization", "Bearer " + session.token}},
                              bodies[u], "application/json");
                answers[u].status = result ? result->status : 0;
                answers[u].body = result ? result->body : httplib::to_string(result.error());
                if (result) {
                    break;
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (int u = 0; u < kUploads; ++u) {
        EXPECT_EQ(answers[u].status, 200) << u << ": " << answers[u].body;
    }
    const Answer changes = server.get("/sync/tables/changes", session.token,
                                      {{"firm_id", "10"},
                                       {"pos_god", "2026"},
                                       {"table", "paralelna0"},
                                       {"from_dt_last", "00000000000000"}});
    EXPECT_EQ(changes.json["count"], kRows);
}

} // namespace
