/*
 * Checks the four sign-in calls of the sync client (request a code, confirm it, renew the token,
 * log the device out) against a local server that records what it receives. A test usually
 * prepares a canned answer first, runs the call to its end, then compares the returned value, the
 * error text or the recorded request. storedLogin() supplies the earlier login that renewal and
 * logout start from, and the table-driven fixtures run one test body over several answers. The
 * last tests make the store or the network fail and expect a PlatformError instead of a refusal.
 */
#include "api_test_support.h"
#include "core/sync_storage.h"

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

const QString kPib = QStringLiteral("123456789");
const QString kEmail = QStringLiteral("op00@firma.rs");

// The spaces around the PIB, email and key are deliberate: they show which values the client trims
// and which it passes on as stored. The old token and device name differ from what a renewal
// should produce, so a value that was not replaced is noticed.
SyncLoginData storedLogin() {
    return SyncLoginData{.pib = QStringLiteral(" 123456789 "),
                         .email = QStringLiteral(" op00@firma.rs"),
                         .userToken = QStringLiteral(" key-1 "),
                         .token = QStringLiteral("old"),
                         .userId = QStringLiteral("17"),
                         .operId = QStringLiteral("00"),
                         .apl = QStringLiteral("OF"),
                         .registeredDeviceName = QStringLiteral("OLD-PC")};
}

void expectJsonHeaders(const qortest::RecordedRequest& request) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    // These calls identify the device by fields in the JSON body, so no bearer header may appear.
    EXPECT_FALSE(request.hasHeader("Authorization"));
}

// ---- Exact requests --------------------------------------------------------

TEST_F(ApiTest, LoginRequestsCarryTheirKeysInOrder) {
    // The part all four bodies share. It has no comma at either end, so each expected body below
    // adds its own.
    const std::string device = R"("device_id":"QOR-SYNC-000102030405060708090A0B0C0D0E0F",)"
                               R"("legacy_device_id":"QOR-SYNC-TEST-PC-kasa1")";
    server.route("/sync/login/request", CannedResponse::json(R"({"ok": true})"));
    // Confirming needs operator 00 and both keys in the answer; with less the call would end in an
    // error and the later requests would never be made.
    server.route("/sync/login/confirm",
                 CannedResponse::json(R"({"ok": true, "oper_id": "00", "token": "t", "user_token": "k"})"));
    server.route("/sync/login/renew",
                 CannedResponse::json(R"({"ok": true, "oper_id": "00", "token": "t", "user_token": "k"})"));
    server.route("/sync/login/logout", CannedResponse::json(R"({"ok": true})"));

    // The order of these four calls fixes the indexes used in the checks below.
    runTask(client.requestLoginCode(kEmail, kPib));
    runTask(client.confirmLoginCode(QStringLiteral("4711"), kEmail, kPib));
    runTask(client.renewLoginToken(storedLogin()));
    runTask(client.logoutSyncDevice(storedLogin()));

    const auto requests = server.requests();
    // Stops the test here on a wrong count, before requests[0] to requests[3] are read.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/sync/login/request");
    // The body is compared as text, not as parsed JSON, so a changed key order or an extra key
    // fails too.
    EXPECT_EQ(requests[0].body,
              R"({"pib":"123456789","email":"op00@firma.rs","server_name":"QOR Sync Manager",)" + device +
                  R"(,"device_name":"TEST-PC","device_platform":"windows","app_id":"sync"})");
    EXPECT_EQ(requests[1].path, "/sync/login/confirm");
    // The confirmation adds the code and, unlike the first request, sends no server_name.
    EXPECT_EQ(requests[1].body,
              R"({"pib":"123456789","email":"op00@firma.rs","code":"4711",)" + device +
                  R"(,"device_name":"TEST-PC","device_platform":"windows","app_id":"sync"})");
    EXPECT_EQ(requests[2].path, "/sync/login/renew");
    // The stored " 123456789 " and " key-1 " must go out trimmed. Renewal sends neither the email
    // nor app_id.
    EXPECT_EQ(requests[2].body, R"({"pib":"123456789","user_token":"key-1",)" + device +
                                    R"(,"device_name":"TEST-PC","device_platform":"windows"})");
    EXPECT_EQ(requests[3].path, "/sync/login/logout");
    // Logout sends only the PIB, the key and the two device ids.
    EXPECT_EQ(requests[3].body, R"({"pib":"123456789","user_token":"key-1",)" + device + "}");
    for (const auto& request : requests) {
        expectJsonHeaders(request);
    }
    // The id sent in the bodies must also be kept in the preferences, so that later calls present
    // the same device.
    EXPECT_EQ(platform.store->getString(prefkeys::persistentDeviceId), kDeviceId);
}

// ---- Messages ----------------------------------------------------------------

struct MessageCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits or underscores.
    const char* name;
    // Selects the call under test: true for logout, false for the code request.
    bool logout;
    const char* answer;
    const char* message;
};

class Message : public ApiTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(Message, IsTheServersTextOrTheDefault) {
    const auto& c = GetParam();
    server.queue(CannedResponse::json(c.answer));
    // Both calls return the text to show the user, so one test body can serve both.
    const QString message = c.logout ? runTask(client.logoutSyncDevice(storedLogin()))
                                     : runTask(client.requestLoginCode(kEmail, kPib));
    EXPECT_EQ(message, QString::fromUtf8(c.message));
}

// A null message counts as none and gives the default text, while the number 5 is turned into the
// text "5". Each of the two calls has its own default.
INSTANTIATE_TEST_SUITE_P(
    Cases, Message,
    ::testing::Values(
        MessageCase{"RequestWithout", false, R"({"ok": true})", "Kod je poslat na email."},
        MessageCase{"RequestNull", false, R"({"ok": true, "message": null})", "Kod je poslat na email."},
        MessageCase{"RequestNumber", false, R"({"ok": true, "message": 5})", "5"},
        MessageCase{"RequestText", false, R"({"ok": true, "message": "Poslato."})", "Poslato."},
        MessageCase{"LogoutWithout", true, R"({"ok": true})", "Uređaj je odjavljen."},
        MessageCase{"LogoutText", true, R"({"ok": true, "message": "Odjavljen."})", "Odjavljen."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Confirmation --------------------------------------------------------------

TEST_F(ApiTest, ConfirmBuildsTheLoginFromTheAnswer) {
    // Holds padded strings and a numeric user_id, but no PIB or email.
    server.queue(CannedResponse::json(
        R"({"ok": true, "oper_id": " 00 ", "token": " tok ", "user_token": " key ", "user_id": 17, "apl": " OF"})"));
    // Set before the call because the confirmed login records the computer's name as it is at that
    // moment.
    platform.system->host = QStringLiteral("KASA-2");
    const SyncLoginData login = runTask(client.confirmLoginCode(QStringLiteral("4711"), kEmail, kPib));
    // PIB and email come from the arguments. The operator and both keys are trimmed and 17 becomes
    // "17", but apl keeps its leading space: " OF" stays " OF".
    EXPECT_EQ(login, (SyncLoginData{.pib = kPib,
                                    .email = kEmail,
                                    .userToken = QStringLiteral("key"),
                                    .token = QStringLiteral("tok"),
                                    .userId = QStringLiteral("17"),
                                    .operId = QStringLiteral("00"),
                                    .apl = QStringLiteral(" OF"),
                                    .registeredDeviceName = QStringLiteral("KASA-2")}));
}

struct ConfirmRefusalCase {
    const char* name;
    const char* answer;
    const char* message;
};

class ConfirmRefusal : public ApiTest, public ::testing::WithParamInterface<ConfirmRefusalCase> {};

// Covers answers that arrive properly but must not produce a login.
TEST_P(ConfirmRefusal, RaisesTheFixedText) {
    server.queue(CannedResponse::json(GetParam().answer));
    EXPECT_EQ(apiError(client.confirmLoginCode(QStringLiteral("1"), kEmail, kPib)),
              QString::fromUtf8(GetParam().message));
}

// A macro and not a constant, because the compiler joins only adjacent literals: OPER_TEXT "0."
// becomes one string.
#define OPER_TEXT "Sync Manager može da radi samo preko operatera 00. Vraćen operater je "
// Only the exact text "00" passes as operator. The number 0 reads as "0" and is refused, and an
// absent operator leaves nothing before the final full stop. A device key of one space counts as
// empty, like a null token. With ok false the server's own detail is raised instead of a fixed
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfirmRefusal,
    ::testing::Values(
        ConfirmRefusalCase{"OperatorZero", R"({"ok": true, "oper_id": "0", "token": "t", "user_token": "k"})",
                           OPER_TEXT "0."},
        ConfirmRefusalCase{"OperatorOne", R"({"ok": true, "oper_id": "01", "token": "t", "user_token": "k"})",
                           OPER_TEXT "01."},
        ConfirmRefusalCase{"NumericOperator",
                           R"({"ok": true, "oper_id": 0, "token": "t", "user_token": "k"})", OPER_TEXT "0."},
        ConfirmRefusalCase{"NoOperator", R"({"ok": true, "token": "t", "user_token": "k"})", OPER_TEXT "."},
        ConfirmRefusalCase{"EmptyDeviceKey",
                           R"({"ok": true, "oper_id": "00", "token": "t", "user_token": " "})",
                           "Server nije vratio token ili trajni ključ uređaja."},
        ConfirmRefusalCase{"NullToken", R"({"ok": true, "oper_id": "00", "token": null, "user_token": "k"})",
                           "Server nije vratio token ili trajni ključ uređaja."},
        ConfirmRefusalCase{"ServerRefusal", R"({"ok": false, "detail": "Pogrešan kod."})", "Pogrešan kod."}),
    [](const auto& info) { return std::string(info.param.name); });
#undef OPER_TEXT

// ---- Renewal -------------------------------------------------------------------

TEST_F(ApiTest, RenewKeepsStoredValuesTheServerDoesNotSend) {
    // Leaves out the device key, PIB, user id and apl, so these must come from the stored login.
    server.queue(CannedResponse::json(R"({"ok": true, "oper_id": "00", "token": " new "})"));
    const SyncLoginData login = runTask(client.renewLoginToken(storedLogin()));
    // The kept PIB and key are trimmed, yet the email comes back with its leading space. The
    // device name is not kept: OLD-PC gives way to the current TEST-PC.
    EXPECT_EQ(login, (SyncLoginData{.pib = kPib,
                                    .email = QStringLiteral(" op00@firma.rs"),
                                    .userToken = QStringLiteral("key-1"),
                                    .token = QStringLiteral("new"),
                                    .userId = QStringLiteral("17"),
                                    .operId = QStringLiteral("00"),
                                    .apl = QStringLiteral("OF"),
                                    .registeredDeviceName = QStringLiteral("TEST-PC")}));
}

TEST_F(ApiTest, RenewTakesWhatTheServerSends) {
    // The two literals join into one JSON object. The PIB is sent as a number and the user id with
    // spaces, to check that both are normalised.
    server.queue(
        CannedResponse::json(R"({"ok": true, "oper_id": "00", "token": "new", "user_token": "key-2",)"
                             R"( "user_pib": 987, "user_id": " 5 ", "apl": "ORF"})"));
    const SyncLoginData login = runTask(client.renewLoginToken(storedLogin()));
    // The server's PIB replaces the stored one, so a caller must save the returned login and not
    // just its token.
    EXPECT_EQ(login.pib, QStringLiteral("987"));
    EXPECT_EQ(login.userToken, QStringLiteral("key-2"));
    EXPECT_EQ(login.userId, QStringLiteral("5"));
    EXPECT_EQ(login.apl, QStringLiteral("ORF"));
}

struct RenewRefusalCase {
    const char* name;
    // Replaces the key in storedLogin(), so a case can decide whether there is an old key to fall
    // back on.
    const char* storedKey;
    const char* answer;
};

class RenewRefusal : public ApiTest, public ::testing::WithParamInterface<RenewRefusalCase> {};

TEST_P(RenewRefusal, RaisesTheTokenText) {
    SyncLoginData login = storedLogin();
    login.userToken = QString::fromUtf8(GetParam().storedKey);
    server.queue(CannedResponse::json(GetParam().answer));
    // Unlike confirmation, renewal uses one text for a wrong operator, an empty token and a
    // lacking key.
    EXPECT_EQ(apiError(client.renewLoginToken(login)),
              QStringLiteral("Server nije vratio ispravan Sync token za operatera 00."));
}

// Cases with the key "k" can fail only because of the operator or the token. In the first and last
// cases operator and token are good but no key exists on either side; a null user_token from the
// server counts as not sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenewRefusal,
    ::testing::Values(
        RenewRefusalCase{"NoKeyAnywhere", "   ", R"({"ok": true, "oper_id": "00", "token": "t"})"},
        RenewRefusalCase{"OperatorMissing", "k", R"({"ok": true, "token": "t"})"},
        RenewRefusalCase{"OtherOperator", "k", R"({"ok": true, "oper_id": "01", "token": "t"})"},
        RenewRefusalCase{"EmptyToken", "k", R"({"ok": true, "oper_id": "00", "token": "  "})"},
        RenewRefusalCase{"NullToken", "k", R"({"ok": true, "oper_id": "00", "token": null})"},
        RenewRefusalCase{"NullKeyFromServer", "",
                         R"({"ok": true, "oper_id": "00", "token": "t", "user_token": null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A blank stored key does not stop a renewal, since the server may supply one. The field must then
// be left out of the body altogether, not sent as an empty string.
TEST_F(ApiTest, RenewWithoutADeviceKeySendsNoKey) {
    SyncLoginData login = storedLogin();
    login.userToken = QStringLiteral("  ");
    server.queue(CannedResponse::json(R"({"ok": true, "oper_id": "00", "token": "t", "user_token": "k"})"));
    EXPECT_EQ(runTask(client.renewLoginToken(login)).userToken, QStringLiteral("k"));
    EXPECT_FALSE(bodyJson(server.lastRequest()).contains("user_token"));
}

TEST_F(ApiTest, RenewPassesTheNotRegisteredTextThrough) {
    // A 403 whose detail tells the user what happened; the fixed token text must not hide it.
    server.queue(CannedResponse::json(R"({"detail": "Ovaj računar više nije registrovan."})", 403));
    EXPECT_EQ(apiError(client.renewLoginToken(storedLogin())),
              QStringLiteral("Ovaj računar više nije registrovan."));
}

// ---- Guards ------------------------------------------------------------------

struct GuardCase {
    const char* name;
    bool logout;
    const char* pib;
    const char* key;
    const char* message;
};

class Guard : public ApiTest, public ::testing::WithParamInterface<GuardCase> {};

// No answer is queued, because the check of the stored login has to fail before any request is
// built.
TEST_P(Guard, FailsLocallyAndSendsNothing) {
    const auto& c = GetParam();
    SyncLoginData login = storedLogin();
    // Both fields are overwritten, so each case is wrong only in the field its name mentions.
    login.pib = QString::fromUtf8(c.pib);
    login.userToken = QString::fromUtf8(c.key);
    const QString message =
        c.logout ? apiError(client.logoutSyncDevice(login)) : apiError(client.renewLoginToken(login));
    EXPECT_EQ(message, QString::fromUtf8(c.message));
    // The error text alone would not prove that the check ran before sending.
    EXPECT_EQ(server.requestCount(), 0u);
    // Nothing was asked of the device either.
    EXPECT_FALSE(platform.store->get(prefkeys::persistentDeviceId).has_value());
}

// Renewal insists on the PIB only, while logout needs both PIB and key and has one text for
// either. Values made of spaces count as empty.
INSTANTIATE_TEST_SUITE_P(Cases, Guard,
                         ::testing::Values(GuardCase{.name = "RenewBlankPib",
                                                     .logout = false,
                                                     .pib = "  ",
                                                     .key = "k",
                                                     .message = "Nema sačuvanog PIB-a za potvrđeni uređaj."},
                                           GuardCase{.name = "LogoutBlankKey",
                                                     .logout = true,
                                                     .pib = "123",
                                                     .key = " ",
                                                     .message = "Nema sačuvanih podataka za odjavu uređaja."},
                                           GuardCase{
                                               .name = "LogoutNoPib",
                                               .logout = true,
                                               .pib = "",
                                               .key = "k",
                                               .message = "Nema sačuvanih podataka za odjavu uređaja."}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failures that are not refusals ------------------------------------------

class FailingStore : public MemoryPreferencesStore {
public:
    // Only writing fails; reading still works as in the memory store. The client therefore finds
    // no device id, tries to save a new one and meets the error there.
    void set(const QString&, const Value&) override {
        throw PlatformError(PlatformError::Kind::Store, QStringLiteral("disk full"));
    }
};

TEST_F(ApiTest, DeviceIdStoreFailureReachesTheCallerBeforeSending) {
    // Must come before the call, which looks up the device id while preparing its request.
    setPreferencesStore(std::make_shared<FailingStore>());
    const auto error = platformError(client.requestLoginCode(kEmail, kPib));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->textForm(), QStringLiteral("disk full"));
    // The id is saved before the request leaves, so the server never hears of an id that this
    // computer could not keep.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ApiTest, LoginTransportFailurePropagates) {
    // Points the client at an address that refuses connections, so no answer exists that could be
    // read as a refusal.
    client.settings.serverUrl = refusingUrl();
    const auto error = platformError(client.confirmLoginCode(QStringLiteral("1"), kEmail, kPib));
    ASSERT_TRUE(error);
    // The kind lets a caller tell a network fault from a store fault, both of which arrive as
    // PlatformError.
    EXPECT_EQ(error->kind(), PlatformError::Kind::Network);
}

} // namespace
