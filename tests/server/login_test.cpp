// The login life cycle of a workstation against the real server: codes from
// the outbox, registration, renewal, logout, takeover by another device, and
// secrets that never reach the database in the clear.
#include "server_process.h"

#include <QCryptographicHash>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <thread>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

// The pair has to belong to a user in standardSeed(): the tests expect a code request with it to
// answer 200, and the confirmed login to name user U1 and operator 00. Changing one of the two
// alone gives a pair that the server refuses with 400.
const std::string kPib = "111";
const std::string kEmail = "op1@test.invalid";
// Two different persistent ids stand for two workstations. The takeover and renewal tests depend
// on their being unequal.
const std::string kDevice = "QOR-SYNC-00112233445566778899AABBCCDDEEFF";
const std::string kOtherDevice = "QOR-SYNC-FFEEDDCCBBAA99887766554433221100";

// The status alone is not enough here, because an expired token answers 401 as well, with the text
// "Token je istekao". The text tells a lost registration, which needs a new login, from a token
// that a renewal can replace.
bool notRegistered(const Answer& answer) {
    return answer.status == 401 && answer.detail().find("računar nije registrovan") != std::string::npos;
}

// Sends each request by hand instead of through login(), so that every answer on the way can be
// checked. The steps depend on each other: the code comes from the request, the token and key from
// the confirmation, and the renewal and logout need that key.
TEST(ServerLogin, FullLifeCycleWithPlainRequests) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();

    const Answer request = server.post("/sync/login/request", loginBody(kPib, kEmail, kDevice, "legacy"));
    ASSERT_EQ(request.status, 200) << request.body;
    EXPECT_EQ(request.json["ok"], true);
    EXPECT_FALSE(request.json["message"].get<std::string>().empty());
    // The answer to the request is not expected to carry the code, so the test looks it up by PIB,
    // as the user would find it in the mail.
    const std::string code = server.lastCode(kPib);
    ASSERT_EQ(code.size(), 6u);

    Json confirm = loginBody(kPib, kEmail, kDevice, "legacy");
    confirm["code"] = code;
    const Answer confirmed = server.post("/sync/login/confirm", confirm);
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    EXPECT_EQ(confirmed.json["ok"], true);
    EXPECT_EQ(confirmed.json["oper_id"], "00");
    EXPECT_EQ(confirmed.json["user_id"], "U1");
    EXPECT_EQ(confirmed.json["apl"], "ORF");
    // Two secrets with different uses: the token opens data routes such as /sync/firms, while
    // user_token is the key of the device, sent to renew the login or to log out.
    const std::string token = confirmed.json["token"];
    const std::string deviceKey = confirmed.json["user_token"];
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(deviceKey.empty());
    EXPECT_NE(token, deviceKey);
    EXPECT_EQ(server.get("/sync/firms", token).status, 200);

    const Session session{.token = token, .deviceKey = deviceKey, .deviceId = kDevice, .legacyId = "legacy"};
    const Answer renewed = server.post("/sync/login/renew", renewBody(kPib, session));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(renewed.json["oper_id"], "00");
    // A renewal replaces the token and leaves the device key as it was, so a workstation can go on
    // using the key it has stored.
    EXPECT_EQ(renewed.json["user_token"], deviceKey);
    EXPECT_EQ(renewed.json["user_pib"], kPib);
    const std::string fresh = renewed.json["token"];
    EXPECT_NE(fresh, token);
    // A request already under way with the old token still goes through.
    EXPECT_EQ(server.get("/sync/firms", token).status, 200);
    EXPECT_EQ(server.get("/sync/firms", fresh).status, 200);

    const Answer logout = server.post("/sync/login/logout", Json{{"pib", kPib},
                                                                 {"user_token", deviceKey},
                                                                 {"device_id", kDevice},
                                                                 {"legacy_device_id", "legacy"}});
    ASSERT_EQ(logout.status, 200) << logout.body;
    EXPECT_FALSE(logout.json["message"].get<std::string>().empty());

    // Logout removes the registration itself, so the key that renewed the login a moment ago is
    // now refused. The token from that renewal must stop working at the same time, without waiting
    // to expire.
    EXPECT_TRUE(notRegistered(server.post("/sync/login/renew", renewBody(kPib, session))));
    EXPECT_EQ(server.get("/sync/firms", fresh).status, 401);
    // A second logout is not quietly accepted: with the registration gone it answers 401, like any
    // request from an unregistered device.
    EXPECT_TRUE(notRegistered(server.post("/sync/login/logout", Json{{"pib", kPib},
                                                                     {"user_token", deviceKey},
                                                                     {"device_id", kDevice},
                                                                     {"legacy_device_id", "legacy"}})));
}

// One code per case; every try is "right" or "wrong" and the last answer is
// checked.
struct CodeCase {
    const char* name;
    // One entry for each confirmation sent, in order: true sends the real code, false a wrong one.
    // {false, true} would mean one wrong try and then the right code.
    std::vector<bool> triesRight;
    int lastStatus;
    // Searched for in the whole body, not only in the detail text, so that a case can also name a
    // piece of a successful JSON answer. A piece such as "oper_id":"00" matches only while the
    // server writes its JSON without spaces after the colon.
    const char* lastDetail;
};

// A server per case: the wrong tries of earlier cases would count against
// the user's hourly limit.
class ServerLoginCode : public ::testing::TestWithParam<CodeCase> {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use the server
    // without checking again that it started.
    void SetUp() override {
        server = std::make_unique<ServerProcess>(standardSeed());
        ASSERT_TRUE(server->start()) << server->startError.toStdString();
    }
    // Empty until SetUp() fills it. GoogleTest builds a new fixture object for each test, so no
    // two tests share a server or its counters.
    std::unique_ptr<ServerProcess> server;
};

// Requests one code and spends all the tries on it. Only the last answer is compared, so a case
// that needs an earlier answer checked has to end at that try.
TEST_P(ServerLoginCode, TriesOfOneCode) {
    const CodeCase& c = GetParam();
    ASSERT_EQ(server->post("/sync/login/request", loginBody(kPib, kEmail, kDevice, "")).status, 200);
    const std::string code = server->lastCode(kPib);
    // Differs from the real code whatever that is: the usual wrong code is 000000, and 000001
    // takes its place when the server happened to draw 000000.
    const std::string wrong = code == "000000" ? "000001" : "000000";
    Answer last;
    for (bool right : c.triesRight) {
        Json confirm = loginBody(kPib, kEmail, kDevice, "");
        confirm["code"] = right ? code : wrong;
        last = server->post("/sync/login/confirm", confirm);
    }
    EXPECT_EQ(last.status, c.lastStatus) << last.body;
    EXPECT_NE(last.body.find(c.lastDetail), std::string::npos) << last.body;
}

// The cases mark out the limit of five wrong tries for a code. After one wrong try 5 - 1 = 4 are
// left, after four the right code still passes, and the fifth cancels the code, so that even the
// right one is then answered as if no code existed. A code that has signed a user in is gone in
// the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerLoginCode,
    ::testing::Values(CodeCase{"RightAtOnce", {true}, 200, "\"oper_id\":\"00\""},
                      CodeCase{"WrongTellsTriesLeft", {false}, 400, "Preostalo pokušaja: 4."},
                      CodeCase{"FourWrongThenRight", {false, false, false, false, true}, 200, "\"token\""},
                      CodeCase{
                          "FifthWrongSpendsTheCode", {false, false, false, false, false}, 400, "poništen"},
                      CodeCase{"RightAfterFiveWrongIsRefused",
                               {false, false, false, false, false, true},
                               400,
                               "Nema važećeg koda"},
                      CodeCase{"CodeIsSingleUse", {true, true}, 400, "Nema važećeg koda"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST_F on a parameterized fixture gets the server from SetUp() but has no parameter.
// GetParam() must therefore not be called here, nor in SetUp(), which both kinds of test share.
TEST_F(ServerLoginCode, NewRequestSpendsTheEarlierCode) {
    ASSERT_EQ(server->post("/sync/login/request", loginBody(kPib, kEmail, kDevice, "")).status, 200);
    const std::string first = server->lastCode(kPib);
    std::string second = first;
    // Codes are random; ask again until the new one differs from the first.
    for (int i = 0; i < 20 && second == first; ++i) {
        ASSERT_EQ(server->post("/sync/login/request", loginBody(kPib, kEmail, kDevice, "")).status, 200);
        second = server->lastCode(kPib);
    }
    // With equal codes the check below would prove nothing, since the first code would be accepted
    // as being the second.
    ASSERT_NE(first, second);
    Json confirm = loginBody(kPib, kEmail, kDevice, "");
    confirm["code"] = first;
    // This failed try must not use up the second code, which is confirmed right after it.
    EXPECT_EQ(server->post("/sync/login/confirm", confirm).status, 400);
    confirm["code"] = second;
    EXPECT_EQ(server->post("/sync/login/confirm", confirm).status, 200);
}

// The code of user 111 is sent with the valid pair of user 222. That user has no code pending, so
// the answer is that no valid code exists, not that the code is wrong.
TEST_F(ServerLoginCode, CodeIsForThatPibAndEmailOnly) {
    ASSERT_EQ(server->post("/sync/login/request", loginBody(kPib, kEmail, kDevice, "")).status, 200);
    Json confirm = loginBody("222", "op2@test.invalid", kDevice, "");
    confirm["code"] = server->lastCode(kPib);
    const Answer answer = server->post("/sync/login/confirm", confirm);
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.detail().find("Nema važećeg koda"), std::string::npos) << answer.body;
    // Both halves exist here, but they belong to different users. The request after it pairs a
    // known e-mail with an unknown PIB, and both are refused before a code is sent.
    EXPECT_EQ(server->post("/sync/login/request", loginBody(kPib, "op2@test.invalid", kDevice, "")).status,
              400);
    EXPECT_EQ(server->post("/sync/login/request", loginBody("999", kEmail, kDevice, "")).status, 400);
    // The e-mail is compared without letter case.
    EXPECT_EQ(server->post("/sync/login/request", loginBody(kPib, "OP1@Test.Invalid", kDevice, "")).status,
              200);
}

TEST(ServerLoginExpiry, CodeExpires) {
    ServerProcess server(standardSeed(), {"--code-ttl", "200ms"});
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    ASSERT_EQ(server.post("/sync/login/request", loginBody(kPib, kEmail, kDevice, "")).status, 200);
    // Twice the lifetime set above, so the code has run out even if the server's clock and this
    // one are slightly apart.
    std::this_thread::sleep_for(400ms);
    Json confirm = loginBody(kPib, kEmail, kDevice, "");
    confirm["code"] = server.lastCode(kPib);
    const Answer answer = server.post("/sync/login/confirm", confirm);
    EXPECT_EQ(answer.status, 400);
    // An expired code has its own message, different from the one for a code that was spent or
    // never requested, so the user learns that asking for a new one is enough.
    EXPECT_EQ(answer.detail(), "Kod je istekao. Zatražite novi kod.");
}

TEST(ServerLoginExpiry, TokenExpiresAndRenewGivesAWorkingOne) {
    // The lifetime has to be long enough for the request right after the login, and later for the
    // one after the renewal, to arrive in time. The sleep of 500 ms between them then outlasts the
    // 300 ms of the first token.
    ServerProcess server(standardSeed(), {"--token-ttl", "300ms"});
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session = login(server, kPib, kEmail, kDevice);
    ASSERT_EQ(server.get("/sync/firms", session.token).status, 200);
    std::this_thread::sleep_for(500ms);
    const Answer expired = server.get("/sync/firms", session.token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.detail(), "Token je istekao. Obnovite prijavu.");
    // The renewal goes by the device key and the ids, so a token that has already expired does not
    // stand in its way.
    const Answer renewed = server.post("/sync/login/renew", renewBody(kPib, session));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(server.get("/sync/firms", renewed.json["token"]).status, 200);
}

// A user has one registered workstation at a time: the second login ends the first one's
// registration and its token at once, though the first device never logged out. The order of the
// two logins decides which session survives.
TEST(ServerLoginDevices, AnotherWorkstationTakesTheRegistrationOver) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session first = login(server, kPib, kEmail, kDevice, "QOR-SYNC-PC1-kasa1");
    const Session second = login(server, kPib, kEmail, kOtherDevice, "QOR-SYNC-PC2-kasa2");

    EXPECT_TRUE(notRegistered(server.post("/sync/login/renew", renewBody(kPib, first))));
    EXPECT_EQ(server.get("/sync/firms", first.token).status, 401);
    EXPECT_TRUE(notRegistered(server.post("/sync/login/logout", Json{{"pib", kPib},
                                                                     {"user_token", first.deviceKey},
                                                                     {"device_id", kDevice},
                                                                     {"legacy_device_id", first.legacyId}})));
    // The first device's refused logout left the second one registered.
    EXPECT_EQ(server.post("/sync/login/renew", renewBody(kPib, second)).status, 200);
    EXPECT_EQ(server.get("/sync/firms", second.token).status, 200);
}

struct RenewCase {
    const char* name;
    bool sendKey;
    // Matters only when sendKey is true; a case without a key sends an empty one whatever is set
    // here.
    bool rightKey;
    std::string deviceId;
    std::string legacyId;
    int status;
};

class ServerRenew : public ::testing::TestWithParam<RenewCase> {};

TEST_P(ServerRenew, NeedsTheKeyOfTheNamedDevice) {
    const RenewCase& c = GetParam();
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    // The login registers the device under both ids. The session is then changed to what the case
    // sends, so the registration on the server stays the same in all cases and only the renewal
    // request differs.
    Session session = login(server, kPib, kEmail, kDevice, "QOR-SYNC-PC1-kasa1");
    session.deviceId = c.deviceId;
    session.legacyId = c.legacyId;
    if (!c.sendKey) {
        session.deviceKey.clear();
    } else if (!c.rightKey) {
        // Not empty, so this case tests the comparison of keys and not the check for a missing
        // one.
        session.deviceKey = std::string(64, 'a');
    }
    const Answer answer = server.post("/sync/login/renew", renewBody(kPib, session));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 401) {
        EXPECT_TRUE(notRegistered(answer)) << answer.body;
    }
}

// Either id is enough to find the registration when the key is right, and neither helps without
// the key. The last case turns this round: the right key with the ids of another device is
// refused, so a key copied to a different workstation does not renew a login there.
INSTANTIATE_TEST_SUITE_P(Cases, ServerRenew,
                         ::testing::Values(RenewCase{.name = "ByPersistentId",
                                                     .sendKey = true,
                                                     .rightKey = true,
                                                     .deviceId = kDevice,
                                                     .legacyId = "",
                                                     .status = 200},
                                           RenewCase{.name = "ByLegacyId",
                                                     .sendKey = true,
                                                     .rightKey = true,
                                                     .deviceId = "",
                                                     .legacyId = "QOR-SYNC-PC1-kasa1",
                                                     .status = 200},
                                           RenewCase{.name = "WithoutKey",
                                                     .sendKey = false,
                                                     .rightKey = false,
                                                     .deviceId = kDevice,
                                                     .legacyId = "QOR-SYNC-PC1-kasa1",
                                                     .status = 401},
                                           RenewCase{.name = "WithWrongKey",
                                                     .sendKey = true,
                                                     .rightKey = false,
                                                     .deviceId = kDevice,
                                                     .legacyId = "QOR-SYNC-PC1-kasa1",
                                                     .status = 401},
                                           RenewCase{.name = "KeyOnAnotherDevice",
                                                     .sendKey = true,
                                                     .rightKey = true,
                                                     .deviceId = kOtherDevice,
                                                     .legacyId = "QOR-SYNC-PC2-kasa2",
                                                     .status = 401}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerLoginDevices, RegistrationKnownByLegacyIdTakesThePersistentId) {
    Json seed = standardSeed();
    // A registration with no device_id, known only by its legacy id. The seed gives the key in
    // plain text, and the renewal below has to present the same text.
    seed["devices"] = Json::array({Json{{"pib", kPib},
                                        {"legacy_device_id", "QOR-SYNC-OLDPC-kasa1"},
                                        {"device_name", "OLDPC"},
                                        {"user_token", "stari-kljuc"}}});
    ServerProcess server(seed);
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    Session session{.deviceKey = "stari-kljuc", .deviceId = kDevice, .legacyId = "QOR-SYNC-OLDPC-kasa1"};
    // This renewal sends both ids: the legacy one finds the registration, and the server then
    // stores the persistent one with it. Without this step the next renewal would find nothing.
    ASSERT_EQ(server.post("/sync/login/renew", renewBody(kPib, session)).status, 200);
    // From now on the persistent id alone names it.
    session.legacyId = "QOR-SYNC-RENAMED-kasa1";
    EXPECT_EQ(server.post("/sync/login/renew", renewBody(kPib, session)).status, 200);
    const Answer dump = server.admin("GET", "/admin/dump");
    ASSERT_EQ(dump.status, 200);
    EXPECT_EQ(dump.json["devices"][0]["device_id"], kDevice);
}

TEST(ServerLoginSecrets, TokensKeysAndCodesAreStoredOnlyAsHashes) {
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session = login(server, kPib, kEmail, kDevice);
    const std::string code = server.lastCode(kPib);
    const Answer renewed = server.post("/sync/login/renew", renewBody(kPib, session));
    ASSERT_EQ(renewed.status, 200);
    // The server is stopped before its files are read, so that nothing is being written to them
    // meanwhile.
    ASSERT_EQ(server.stop(), 0);

    QByteArray stored;
    // In write-ahead mode SQLite keeps recent changes in the -wal file until they are copied to
    // the main one, so both are searched. The second may be missing after a clean stop, and a file
    // that does not open is passed over.
    for (const char* name : {"sync.sqlite", "sync.sqlite-wal"}) {
        QFile file(server.dataDir() + "/" + name);
        if (file.open(QIODevice::ReadOnly)) {
            stored += file.readAll();
        }
    }
    // Without this, files that could not be read would pass every check below, since an empty
    // buffer contains no secret.
    ASSERT_FALSE(stored.isEmpty());
    for (const std::string& secret :
         {session.token, session.deviceKey, renewed.json["token"].get<std::string>()}) {
        EXPECT_FALSE(stored.contains(QByteArray::fromStdString(secret))) << secret;
    }
    QFile outbox(server.dataDir() + "/outbox.log");
    ASSERT_TRUE(outbox.open(QIODevice::ReadOnly));
    const QByteArray mail = outbox.readAll();
    // The outbox has to hold the code in the clear, because that is how it reaches the user. The
    // token and key have no reason to be in a mail.
    EXPECT_TRUE(mail.contains(QByteArray::fromStdString(code)));
    EXPECT_FALSE(mail.contains(QByteArray::fromStdString(session.token)));
    EXPECT_FALSE(mail.contains(QByteArray::fromStdString(session.deviceKey)));
}

} // namespace

namespace {

// The stored hashes are SHA-256 as any other implementation computes it, at
// every length around the padding boundaries of its 64-byte blocks.
TEST(ServerLoginSecrets, StoredHashesAreStandardSha256) {
    Json seed = standardSeed();
    std::vector<std::string> keys;
    // SHA-256 adds one marker byte and an 8-byte length, then fills up to 64 bytes. A key of 55
    // bytes just fits one block, 55 + 1 + 8 = 64, while 56 needs a second. One block later 119 and
    // 120 do the same, and 63 to 65 cross the block edge itself.
    for (const int length : {1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
        // Each key repeats its own letter, from 'a' for the first to 'i' for the ninth, so the
        // keys differ in content as well as in length.
        keys.push_back(std::string(static_cast<size_t>(length), static_cast<char>('a' + keys.size())));
    }
    seed["devices"] = Json::array();
    Json users = Json::array();
    for (size_t i = 0; i < keys.size(); ++i) {
        // PIB, e-mail and device id all come from the index: key 0 belongs to PIB 900 and device
        // D900. The loop that reads the hashes builds the same ids again, so both must change
        // together.
        const std::string pib = std::to_string(900 + i);
        users.push_back(Json{{"pib", pib}, {"email", "h" + pib + "@test.invalid"}});
        seed["devices"].push_back(Json{{"pib", pib}, {"device_id", "D" + pib}, {"user_token", keys[i]}});
    }
    seed["users"] = users;
    seed.erase("firms");
    seed.erase("tables");
    seed.erase("eotp");
    seed.erase("erac");
    seed.erase("fiscal");
    seed.erase("documents");
    ServerProcess server(seed);
    ASSERT_TRUE(server.start()) << server.startError.toStdString();

    sqlite3* db = nullptr;
    // The server is still running, so the test reads through a read-only connection of its own and
    // cannot change the data.
    ASSERT_EQ(sqlite3_open_v2((server.dataDir() + "/sync.sqlite").toStdString().c_str(), &db,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT key_hash FROM devices WHERE device_id = ?", -1, &st, nullptr),
              SQLITE_OK);
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string id = "D" + std::to_string(900 + i);
        // SQLite refuses to bind a new value to a statement that has been stepped and not reset.
        // On the first round the reset has no effect.
        sqlite3_reset(st);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, which stays bound after the
        // local id is gone at the end of the round.
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << id;
        // toHex() writes lower-case digits, so the stored hash must be lower-case hex too.
        const QByteArray expected =
            QCryptographicHash::hash(QByteArray::fromStdString(keys[i]), QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), expected.toStdString())
            << keys[i].size();
    }
    // The statement has to be finalized first: sqlite3_close() does not close a connection that
    // still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

} // namespace
