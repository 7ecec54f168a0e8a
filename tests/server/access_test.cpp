// Every authenticated endpoint checks the bearer token and the firm's owner;
// bad requests get 400 with a text and never take the server down.
#include "server_process.h"

#include <functional>
#include <gtest/gtest.h>

using namespace servertest;

namespace {

// The tests send HTTP requests to a running server through the server and session members of
// SharedServer, and check the status, the JSON and the error text. One table sends a valid request
// per endpoint and varies only token and firm; another sends requests that are wrong in one way
// and then checks that the server still answers. Two single tests cover the firm list and the
// pairing of a firm. Some requests change stored data, so a test must not rely on values that
// another one writes: firm 10 gets paired by the endpoint table, firm 11 is left unpaired.
const std::string kZero = "00000000000000";

using ServerFirms = SharedServer;

using Call = std::function<Answer(const ServerProcess&, const std::string& token, const std::string& firm)>;

// One endpoint for the access test. A row holds a request that is complete and correct apart from
// the token and the firm, which the test fills in.
struct EndpointCase {
    const char* name;
    // Called five times per endpoint with different tokens and firms. Whatever else the request
    // needs has to be fixed inside the function, so that a different answer can only come from
    // those two values.
    Call call;
};

// The fixture members come from SharedServer and the parameter from WithParamInterface.
// TestWithParam would not fit here, as it brings a second test base class of its own.
class ServerAccess : public SharedServer, public ::testing::WithParamInterface<EndpointCase> {};

// The steps go from no token to a wrong one, a valid token with a firm of another user, a firm
// that does not exist, and at last the caller's own firm. An endpoint that skipped one of the
// checks would answer 200 too early and fail at that step.
TEST_P(ServerAccess, RefusesMissingAndBadTokensAndOtherUsersFirms) {
    const Call& call = GetParam().call;
    // An empty token has to give the text about a missing token, which differs from the one for a
    // token that is present but unknown.
    const Answer missing = call(*server, "", "10");
    EXPECT_EQ(missing.status, 401) << missing.body;
    EXPECT_EQ(missing.detail(), "Nedostaje token za pristup (Authorization: Bearer).");
    // A token of 64 zeros stands for one the server did not hand out. The firm is the caller's
    // own, so only the token can be the cause of the 401.
    const Answer bad = call(*server, std::string(64, '0'), "10");
    EXPECT_EQ(bad.status, 401) << bad.body;
    EXPECT_EQ(bad.detail(), "Token nije važeći. Obnovite prijavu.");
    // The token is valid now, so the answer changes from 401 to 403: the caller is known but has
    // no right to this firm.
    const Answer foreign = call(*server, session->token, "20");
    EXPECT_EQ(foreign.status, 403) << foreign.body;
    EXPECT_EQ(foreign.detail(), "Nemate pristup firmi 20.");
    // A firm that does not exist reads the same as another user's.
    EXPECT_EQ(call(*server, session->token, "99").detail(), "Nemate pristup firmi 99.");
    // The counterpart to the refusals: the same request with a valid token and an own firm must
    // succeed. Without it, a request that was wrong for another reason could look like a working
    // access check.
    const Answer own = call(*server, session->token, "10");
    EXPECT_EQ(own.status, 200) << own.body;
}

// Takes the query as a vector of pairs by value, so that the rows below can write their parameters
// as a plain braced list.
Answer getWith(const ServerProcess& s, const std::string& path, const std::string& token,
               std::vector<std::pair<std::string, std::string>> query) {
    return s.get(path, token, query);
}

// A new endpoint needs a row here, or its access checks go untested. The request must give 200 for
// firm 10 with the data the server starts with, because the last step of the test expects that.
// The name ends up in the test name and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, ServerAccess,
    ::testing::Values(EndpointCase{"DtLast",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       return getWith(
                                           s, "/sync/tables/dt-last", t,
                                           {{"firm_id", f}, {"pos_god", "2026"}, {"tables", "artikli"}});
                                   }},
                      EndpointCase{"Upload",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // The key field is given as "sifra" and the column of the
                                       // row as "SIFRA", and the upload must still give 200. In
                                       // the body key_fields is a list; the same name as plain
                                       // text is refused, see UploadKeyFieldsText. The step with
                                       // the own firm does store this row.
                                       return s.post("/sync/tables/upload",
                                                     Json{{"firm_id", f},
                                                          {"pos_god", "2026"},
                                                          {"table", "artikli"},
                                                          {"key_fields", {"sifra"}},
                                                          {"rows", Json::array({Json{{"SIFRA", "1"}}})}},
                                                     t);
                                   }},
                      EndpointCase{"Changes",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // Here key_fields is plain text, since it travels in the
                                       // query and not in a JSON body. The stamp needs 14 digits,
                                       // and fourteen zeros are the lowest one, so with a count of
                                       // 0 the request asks from the very beginning.
                                       return getWith(s, "/sync/tables/changes", t,
                                                      {{"firm_id", f},
                                                       {"pos_god", "2026"},
                                                       {"table", "artikli"},
                                                       {"key_fields", "sifra"},
                                                       {"from_dt_last", kZero},
                                                       {"from_count", "0"}});
                                   }},
                      EndpointCase{"EotpChanges",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // No table and no key fields are sent: the path itself says
                                       // which data is meant, and the position is given by stamp
                                       // and count as for the tables.
                                       return getWith(s, "/sync/eotp/changes", t,
                                                      {{"firm_id", f},
                                                       {"pos_god", "2026"},
                                                       {"from_dt_last", kZero},
                                                       {"from_count", "0"}});
                                   }},
                      EndpointCase{"EracChanges",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       return getWith(s, "/sync/erac/changes", t,
                                                      {{"firm_id", f},
                                                       {"pos_god", "2026"},
                                                       {"from_dt_last", kZero},
                                                       {"from_count", "0"}});
                                   }},
                      EndpointCase{"FiscalList",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // The limit has to be accepted as it is, since the own firm
                                       // must get 200. A limit of 0 is refused, see
                                       // FiscalLimitZero.
                                       return getWith(
                                           s, "/fisk/list", t,
                                           {{"firm_id", f}, {"pos_god", "2026"}, {"limit", "5000"}});
                                   }},
                      EndpointCase{"FiscalFile",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // Asks for one document by its pfr. The own firm must get
                                       // 200 for it, so a different value here needs matching data
                                       // on the server.
                                       return getWith(s, "/fisk/file", t,
                                                      {{"firm_id", f},
                                                       {"pos_god", "2026"},
                                                       {"pfr", "AB12CD34-AB12CD34-57"}});
                                   }},
                      EndpointCase{
                          "FiscalDeleted",
                          [](const ServerProcess& s, const std::string& t, const std::string& f) {
                              return getWith(s, "/fisk/deleted", t, {{"firm_id", f}, {"pos_god", "2026"}});
                          }},
                      EndpointCase{"FiscalAck",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // The pfr in the list is made up, and the own firm still
                                       // has to get 200: confirming something the server does not
                                       // know is no error. That way the row changes nothing other
                                       // tests could depend on.
                                       return s.post("/fisk/deleted/ack",
                                                     Json{{"firm_id", f},
                                                          {"pos_god", "2026"},
                                                          {"pfrs", {"NEMA-TAKVOG-1"}}},
                                                     t);
                                   }},
                      EndpointCase{"DocumentManifest",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       return getWith(
                                           s, "/sync/documents/manifest", t,
                                           {{"firm_id", f}, {"pos_god", "2026"}, {"module", "EOTP"}});
                                   }},
                      EndpointCase{"DocumentFile",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // The path holds a slash and a blank, so it arrives whole
                                       // only if the query is encoded properly. This request
                                       // carries no pos_god, unlike the manifest.
                                       return getWith(s, "/sync/documents/file", t,
                                                      {{"firm_id", f},
                                                       {"module", "EOTP"},
                                                       {"source", "WEB"},
                                                       {"relative_path", "OTP/prva otpremnica.xml"}});
                                   }},
                      EndpointCase{"DraftUpload",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // Goes through its own helper and not through post, because
                                       // the upload of drafts does not accept a JSON body, see
                                       // DraftNotMultipart.
                                       return s.uploadDraft(t, f, "EOTP", "a.xml", "<a/>");
                                   }},
                      EndpointCase{"PairFirm",
                                   [](const ServerProcess& s, const std::string& t, const std::string& f) {
                                       // The firm is part of the path here, not of the query or
                                       // the body, so the access check has to take it from there.
                                       // The step with the own firm leaves firm 10 paired with
                                       // 001.
                                       return s.patch("/sync/firms/" + f + "/ruvfirm",
                                                      Json{{"ruvfirm_id", "001"}}, t);
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The order of the list is part of the check: the entries are read by position, firm 10 first. The
// pairing of firm 10 is not checked, because the endpoint table changes it.
TEST_F(ServerFirms, FirmListHoldsOnlyTheCallersFirmsInSeedOrder) {
    // The list takes no firm, so it has no place in the endpoint table, and the refusal without a
    // token is checked here.
    EXPECT_EQ(server->get("/sync/firms", "").status, 401);
    const Answer answer = server->get("/sync/firms", session->token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json["user_name"], "Prvi korisnik");
    EXPECT_EQ(answer.json["user_pib"], "111");
    EXPECT_EQ(answer.json["apl"], "ORF");
    const Json& firms = answer.json["firms"];
    // Has to stop the test when it fails, since the lines below read entries 0 and 1. A firm of
    // another user in the list would make the size 3 or more.
    ASSERT_EQ(firms.size(), 2u);
    EXPECT_EQ(firms[0]["firm_id"], "10");
    EXPECT_EQ(firms[0]["naziv"], "Prva firma");
    EXPECT_EQ(firms[0]["has_api_eotp"], true);
    // A firm without an apl of its own has no such key at all, while the second firm carries "F"
    // next to the "ORF" of the whole answer. A missing pairing is told differently, by a key that
    // is there and null.
    EXPECT_FALSE(firms[0].contains("apl"));
    EXPECT_EQ(firms[1]["naziv"], "Druga firma");
    EXPECT_EQ(firms[1]["apl"], "F");
    EXPECT_TRUE(firms[1]["ruvfirm_id"].is_null());
    EXPECT_EQ(firms[1]["has_api_erac"], false);
}

// Stores, reads back, removes and reads back again, as the answer to a change alone would not show
// that it was kept. It works on firm 11, whose pairing the list test expects to be null, and
// leaves it so; the two tests can run in either order.
TEST_F(ServerFirms, PairingIsStoredAndAnEmptyTextUnpairs) {
    // The blanks around the number must be removed before it is stored, so " 002 " comes back as
    // "002".
    const Answer paired =
        server->patch("/sync/firms/11/ruvfirm", Json{{"ruvfirm_id", " 002 "}}, session->token);
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(paired.json["ruvfirm_id"], "002");
    // Index 1 is firm 11, by the fixed order of the list.
    EXPECT_EQ(server->get("/sync/firms", session->token).json["firms"][1]["ruvfirm_id"], "002");
    // An empty text is a valid value that means no pairing. A body without the field is an error
    // instead, see PairWithoutValue.
    const Answer unpaired = server->patch("/sync/firms/11/ruvfirm", Json{{"ruvfirm_id", ""}}, session->token);
    ASSERT_EQ(unpaired.status, 200) << unpaired.body;
    EXPECT_TRUE(unpaired.json["ruvfirm_id"].is_null());
    EXPECT_TRUE(server->get("/sync/firms", session->token).json["firms"][1]["ruvfirm_id"].is_null());
}

// A request that is wrong in one way; the answer is 400 (or the given
// status) with a text, and the server goes on serving.
struct BadCase {
    // Used as the last part of the test name, so it must be unique and made of letters and digits.
    const char* name;
    const char* method;
    const char* path;
    // Sent as it is, so that it can also hold text that is not JSON. A GET ignores it and uses the
    // query instead; for the other methods the query is not sent.
    std::string body;
    std::vector<std::pair<std::string, std::string>> query;
    int status;
    // A part of the expected text, not the whole. It should be the part that names the cause, such
    // as the field, so that an error about something else does not pass.
    const char* detail;
};

// The same pair of base classes as ServerAccess: the server and the session from one, the case
// from the other.
class ServerBadInput : public SharedServer, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ServerBadInput, AnswersWithATextAndKeepsServing) {
    const BadCase& c = GetParam();
    // The method is made a std::string because comparing two char pointers with == would compare
    // addresses and not the text. All requests carry a valid token, so a missing login cannot be
    // the reason for the refusal.
    const Answer answer = std::string(c.method) == "GET"
                              ? server->get(c.path, session->token, c.query)
                              : server->send(c.method, c.path, c.body, session->token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Errors are JSON as well, with ok set to false, also for a path the server does not know.
    EXPECT_EQ(answer.json["ok"], false) << answer.body;
    EXPECT_NE(answer.detail().find(c.detail), std::string::npos) << answer.body;
    // A plain request right after the bad one. It would fail if the bad input had ended the server
    // or left it unable to answer.
    EXPECT_EQ(server->get("/sync/firms", session->token).status, 200);
}

// The parameters of a correct request for changes except the position. The cases add from_dt_last
// and from_count themselves, so that just one of them is wrong.
const std::vector<std::pair<std::string, std::string>> kChanges = {
    {"firm_id", "10"}, {"pos_god", "2026"}, {"table", "artikli"}, {"key_fields", "sifra"}};

// Works on its own copy of the query, so kChanges stays the same for the next case. Calls can be
// nested to add more than one pair.
std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> query,
                                                      std::pair<std::string, std::string> extra) {
    query.push_back(std::move(extra));
    return query;
}

// A case should be wrong in one way only, or the text may name another fault. ChangesNegativeCount
// therefore sends a correct stamp next to the count of -1, and ChangesShortStamp sends 4 digits
// where 14 are needed. UploadBadYear gives the year as "26" with every other field in order.
// ChangesWithoutTable also lacks key_fields, and its expected text fixes that the table is
// reported first. UnknownPath is the one case with 404 in place of 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerBadInput,
    ::testing::Values(
        BadCase{.name = "LoginBodyNotJson",
                .method = "POST",
                .path = "/sync/login/request",
                .body = "{\"pib\":",
                .query = {},
                .status = 400,
                .detail = "nije ispravan JSON"},
        BadCase{.name = "LoginBodyArray",
                .method = "POST",
                .path = "/sync/login/request",
                .body = "[]",
                .query = {},
                .status = 400,
                .detail = "JSON objekat"},
        BadCase{.name = "LoginWithoutPib",
                .method = "POST",
                .path = "/sync/login/request",
                .body = R"({"email":"op1@test.invalid"})",
                .query = {},
                .status = 400,
                .detail = "Nedostaje polje pib."},
        BadCase{.name = "LoginPibNotText",
                .method = "POST",
                .path = "/sync/login/renew",
                .body = R"({"pib":{"a":1}})",
                .query = {},
                .status = 400,
                .detail = "mora biti tekst"},
        BadCase{.name = "LoginUnknownUser",
                .method = "POST",
                .path = "/sync/login/request",
                .body = R"({"pib":"999","email":"x@test.invalid"})",
                .query = {},
                .status = 400,
                .detail = "ne odgovaraju"},
        BadCase{.name = "ConfirmWithoutDevice",
                .method = "POST",
                .path = "/sync/login/confirm",
                .body = R"({"pib":"111","email":"op1@test.invalid","code":"123456"})",
                .query = {},
                .status = 400,
                .detail = "device_id"},
        BadCase{.name = "UploadNotJson",
                .method = "POST",
                .path = "/sync/tables/upload",
                .body = "rows=1",
                .query = {},
                .status = 400,
                .detail = "nije ispravan JSON"},
        BadCase{.name = "UploadWithoutRows",
                .method = "POST",
                .path = "/sync/tables/upload",
                .body = R"({"firm_id":"10","pos_god":"2026","table":"artikli","key_fields":["sifra"]})",
                .query = {},
                .status = 400,
                .detail = "rows"},
        BadCase{
            .name = "UploadKeyFieldsText",
            .method = "POST",
            .path = "/sync/tables/upload",
            .body = R"({"firm_id":"10","pos_god":"2026","table":"artikli","key_fields":"sifra","rows":[]})",
            .query = {},
            .status = 400,
            .detail = "key_fields"},
        BadCase{
            .name = "UploadBadYear",
            .method = "POST",
            .path = "/sync/tables/upload",
            .body = R"({"firm_id":"10","pos_god":"26","table":"artikli","key_fields":["sifra"],"rows":[]})",
            .query = {},
            .status = 400,
            .detail = "pos_god"},
        BadCase{.name = "UploadWithoutTable",
                .method = "POST",
                .path = "/sync/tables/upload",
                .body = R"({"firm_id":"10","pos_god":"2026","key_fields":["sifra"],"rows":[]})",
                .query = {},
                .status = 400,
                .detail = "table"},
        BadCase{.name = "ChangesShortStamp",
                .method = "GET",
                .path = "/sync/tables/changes",
                .body = "",
                .query = with(kChanges, {"from_dt_last", "2026"}),
                .status = 400,
                .detail = "14 cifara"},
        BadCase{.name = "ChangesWithoutTable",
                .method = "GET",
                .path = "/sync/tables/changes",
                .body = "",
                .query = {{"firm_id", "10"}, {"pos_god", "2026"}, {"from_dt_last", kZero}},
                .status = 400,
                .detail = "Nedostaje parametar table."},
        BadCase{.name = "ChangesNegativeCount",
                .method = "GET",
                .path = "/sync/tables/changes",
                .body = "",
                .query = with(with(kChanges, {"from_dt_last", kZero}), {"from_count", "-1"}),
                .status = 400,
                .detail = "from_count"},
        BadCase{.name = "DtLastWithoutTables",
                .method = "GET",
                .path = "/sync/tables/dt-last",
                .body = "",
                .query = {{"firm_id", "10"}, {"pos_god", "2026"}},
                .status = 400,
                .detail = "tables"},
        BadCase{.name = "FiscalLimitZero",
                .method = "GET",
                .path = "/fisk/list",
                .body = "",
                .query = {{"firm_id", "10"}, {"pos_god", "2026"}, {"limit", "0"}},
                .status = 400,
                .detail = "limit"},
        BadCase{.name = "AckPfrsText",
                .method = "POST",
                .path = "/fisk/deleted/ack",
                .body = R"({"firm_id":"10","pos_god":"2026","pfrs":"A-1"})",
                .query = {},
                .status = 400,
                .detail = "pfrs"},
        BadCase{.name = "PairWithoutValue",
                .method = "PATCH",
                .path = "/sync/firms/10/ruvfirm",
                .body = "{}",
                .query = {},
                .status = 400,
                .detail = "ruvfirm_id"},
        BadCase{.name = "DraftNotMultipart",
                .method = "POST",
                .path = "/sync/drafts/upload",
                .body = R"({"firm_id":"10"})",
                .query = {},
                .status = 400,
                .detail = "multipart"},
        BadCase{.name = "UnknownPath",
                .method = "GET",
                .path = "/sync/nothing",
                .body = "",
                .query = {},
                .status = 404,
                .detail = "Nepoznata putanja"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
