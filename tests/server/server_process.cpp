/*
 * Signs test workstations in, supplies the data they work on and gives the suites a shared running
 * server. A login posts a request, takes the code from the server's outbox and confirms with it;
 * the resulting session carries the token for later calls and the device key for renewals. The
 * shared suite starts one server on the standard seed and keeps it, with its session, in static
 * pointers until the suite ends. A separate helper changes a database file directly, which is
 * meant for the time between two runs of a server.
 */
#include "server_process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace servertest {

// Serves both login steps: login() sends it whole to request the code, then removes server_name
// and adds the code for the confirmation.
Json loginBody(const std::string& pib, const std::string& email, const std::string& deviceId,
               const std::string& legacyId) {
    return Json{{"pib", pib},
                {"email", email},
                {"server_name", "QOR Sync Manager"},
                {"device_id", deviceId},
                {"legacy_device_id", legacyId},
                {"device_name", "TEST-PC"},
                {"device_platform", "windows"},
                {"app_id", "sync"}};
}

// The device key goes in as user_token only when the session has one, so a session with an empty
// key produces a renewal without that field instead of an empty string.
Json renewBody(const std::string& pib, const Session& session) {
    Json body = {{"pib", pib}};
    if (!session.deviceKey.empty()) {
        body["user_token"] = session.deviceKey;
    }
    body["device_id"] = session.deviceId;
    body["legacy_device_id"] = session.legacyId;
    body["device_name"] = "TEST-PC";
    body["device_platform"] = "windows";
    return body;
}

// The checks are EXPECT, since ASSERT can't be used in a function that returns a value. After a
// refused confirmation the session comes back with its ids but an empty token, so callers that
// depend on it should check the token.
Session login(const ServerProcess& server, const std::string& pib, const std::string& email,
              const std::string& deviceId, const std::string& legacyId) {
    Session session{.deviceId = deviceId, .legacyId = legacyId};
    const Answer request = server.post("/sync/login/request", loginBody(pib, email, deviceId, legacyId));
    EXPECT_EQ(request.status, 200) << request.body;
    Json confirm = loginBody(pib, email, deviceId, legacyId);
    confirm.erase("server_name");
    // The code exists only once the request above has been answered, so it can't be fetched any
    // earlier.
    confirm["code"] = server.lastCode(pib);
    const Answer answer = server.post("/sync/login/confirm", confirm);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status == 200) {
        // A missing field becomes an empty string here; the whole answer is kept in confirm for
        // tests that look at other fields.
        session.token = answer.json.value("token", "");
        session.deviceKey = answer.json.value("user_token", "");
        session.confirm = answer.json;
    }
    return session;
}

// Tests rely on the exact values and order. The data is uneven on purpose-built points: the first
// firm's row B precedes A though its stamp is later, one receipt number is in lower case, one path
// uses backslashes, and some rows, receipts and documents belong to 2025. Receipt 55 is deleted,
// with a stamp later than its date.
Json standardSeed() {
    return Json::parse(R"json({
  "users": [
    {"pib": "111", "name": "Prvi korisnik", "email": "op1@test.invalid", "user_id": "U1", "apl": "ORF"},
    {"pib": "222", "name": "Drugi korisnik", "email": "op2@test.invalid", "user_id": "U2", "apl": "F"}
  ],
  "firms": [
    {"firm_id": "10", "naziv": "Prva firma", "pib": "100", "user_pib": "111", "has_api_eotp": true,
     "has_api_erac": true, "ruvfirm_id": "001"},
    {"firm_id": "11", "name": "Druga firma", "pib": "101", "user_pib": "111", "apl": "F"},
    {"firm_id": "20", "naziv": "Tuđa firma", "pib": "200", "user_pib": "222"}
  ],
  "eotp": [
    {"firm_id": "10", "pos_god": "2026", "rows": [
      {"ESERV": "E", "BOX": "I", "EI": "1", "ID": "B", "DT_LAST": "20260102000000"},
      {"ESERV": "E", "BOX": "I", "EI": "1", "ID": "A", "DT_LAST": "20260101000000"}]},
    {"firm_id": "10", "pos_god": "2025", "rows": [
      {"ESERV": "E", "BOX": "I", "EI": "1", "ID": "OLD", "DT_LAST": "20251231000000"}]}
  ],
  "erac": [
    {"firm_id": "10", "pos_god": "2026", "rows": [
      {"ESERV": "S", "BOX": "I", "ID": "1", "DT_LAST": "20260103000000"},
      {"ESERV": "F", "BOX": "I", "ID": "57", "DT_LAST": "20260101000000"}]}
  ],
  "fiscal": [
    {"firm_id": "10", "pfr": "ab12cd34-ab12cd34-57", "tip": "PP", "fpib": "100", "fnaziv": "Prva firma",
     "datum": "2026-01-15T10:22:33", "dt_last": "20260115102233"},
    {"firm_id": "10", "pfr": "AB12CD34-AB12CD34-58", "tip": "AP", "datum": "2026-01-16T09:00:00",
     "dt_last": "20260116090000", "xml": "<racun><journal>x</journal></racun>"},
    {"firm_id": "10", "pfr": "AB12CD34-AB12CD34-59", "tip": "PP", "datum": "2026-01-17T09:00:00",
     "dt_last": "20260117090000"},
    {"firm_id": "10", "pfr": "AB12CD34-AB12CD34-50", "tip": "PP", "datum": "2025-12-30T09:00:00",
     "dt_last": "20251230090000"},
    {"firm_id": "10", "pfr": "AB12CD34-AB12CD34-55", "tip": "PP", "datum": "2026-01-14T09:00:00",
     "dt_last": "20260118000000", "deleted": true}
  ],
  "documents": [
    {"firm_id": "10", "module": "EOTP", "relative_path": "OTP/prva otpremnica.xml", "content": "<otp>1</otp>",
     "modified_at": "2026-01-07T10:15:00Z"},
    {"firm_id": "10", "module": "ERAC", "relative_path": "2026\\IN\\f.xml", "source": "sef", "year": "2026",
     "content_base64": "PEludm9pY2UvPg=="},
    {"firm_id": "10", "module": "ERAC", "relative_path": "2025/IN/old.xml", "year": "2025", "content": "<old/>"}
  ]
})json");
}

// There is one pair of pointers for all fixtures derived from SharedServer. That works because
// suites run one after another and each resets them at its end.
ServerProcess* SharedServer::server = nullptr;
Session* SharedServer::session = nullptr;

void SharedServer::SetUpTestSuite() {
    server = new ServerProcess(standardSeed());
    // A failed start leaves this function at once, so no login is tried against a server that
    // isn't running and session stays null.
    ASSERT_TRUE(server->start()) << server->startError.toStdString();
    session =
        new Session(login(*server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF"));
}

void SharedServer::TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds after a failed start. Setting both
    // to null afterwards keeps the next suite from seeing freed objects.
    delete session;
    delete server;
    session = nullptr;
    server = nullptr;
}

void executeSql(const QString& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // SQLite creates a missing file on opening, so a wrong path is not noticed here but by the
    // first statement that needs an existing table.
    ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    char* error = nullptr;
    // Runs all statements in the text in order and stops at the first error. Those before it stay
    // in effect unless the text opens a transaction itself.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // EXPECT lets the function go on after an error, so that the message is freed and the file
    // closed. The message is null on success, which sqlite3_free accepts.
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

} // namespace servertest
