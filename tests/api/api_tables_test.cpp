/*
 * Runs the client's table calls against a scripted HTTP server and checks both directions: the
 * request that was sent and the result or error made from the answer. Three groups follow one
 * another: change stamps, the upload of rows, and the change feeds. A test first queues an answer,
 * or routes one to a path, then drives the coroutine to its end with runTask, or with apiError or
 * platformError when a failure is expected, and only then looks at what the server recorded. The
 * parameterised suites paste JSON fragments into an otherwise correct answer, so that each case
 * varies a single point. Failures come in distinct forms, and the tests pin which one each call
 * gives: a text for the user, a PlatformError with its kind, or a SyncFeedRowError with a
 * position.
 */
#include "api_test_support.h"

using namespace apitest;
using namespace qor;
using namespace std::chrono_literals;
using qortest::runTask;

namespace {

using Stamps = QMap<QString, QString>;

// The expected queries, headers and bodies below spell these values out as literals (firm_id=7,
// pos_god=2026, Bearer tok), so a change here has to be made there too.
const QString kFirm = QStringLiteral("7");
const QString kYear = QStringLiteral("2026");
const QString kToken = QStringLiteral("tok");
// Built from the three strings above and so must stay below them: objects at namespace scope in
// one source file are initialised in the order they are written.
const FirmCall kCall{.firmId = kFirm, .year = kYear, .token = kToken};

// ---- Change stamps -----------------------------------------------------------

TEST_F(ApiTest, DtLastAsksForEachTableOnce) {
    // The answer has a stamp for artikli alone, so the zeros expected for kupci can come only from
    // the client's own default for a table the server does not mention.
    server.queue(CannedResponse::json(R"({"ok": true, "dt_last_by_table": {"artikli": "20250115102030"}})"));
    const Stamps stamps = runTask(client.fetchPcTablesDtLast(
        kCall, {QStringLiteral(" Artikli"), QStringLiteral("ARTIKLI"), QString(), QStringLiteral("Kupci ")}));
    const auto request = server.lastRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/sync/tables/dt-last");
    // Four names shrink to two: " Artikli" and "ARTIKLI" are the same once trimmed and lowered,
    // the null string is dropped, and "Kupci " becomes kupci. The comma that joins them is sent
    // encoded as %2C.
    EXPECT_EQ(request.query, "firm_id=7&pos_god=2026&tables=artikli%2Ckupci");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(stamps, (Stamps{{QStringLiteral("artikli"), QStringLiteral("20250115102030")},
                              {QStringLiteral("kupci"), QStringLiteral("00000000000000")}}));
}

// Both names are empty once trimmed, so the call must return an empty map before it touches the
// network. No answer is queued, and the request count proves that none was needed.
TEST_F(ApiTest, DtLastWithoutNamesSendsNothing) {
    EXPECT_TRUE(runTask(client.fetchPcTablesDtLast(kCall, {QStringLiteral("  "), QString()})).isEmpty());
    EXPECT_EQ(server.requestCount(), 0u);
}

// The member field is raw JSON pasted in as the value of dt_last_by_table, so a text value needs
// its own quotes. The stamps field is the entire map expected back, including the tables that fell
// back to zeros.
struct StampCase {
    const char* name;
    const char* member;
    Stamps stamps;
};

class StampNormalisation : public ApiTest, public ::testing::WithParamInterface<StampCase> {};

// The request is for tables a and b in each case, so both belong in the expected map even when the
// answer leaves them out.
TEST_P(StampNormalisation, KeepsFourteenDigitsOrStartsOver) {
    server.queue(
        CannedResponse::json(std::string(R"({"ok": true, "dt_last_by_table": )") + GetParam().member + "}"));
    EXPECT_EQ(runTask(client.fetchPcTablesDtLast(kCall, {QStringLiteral("a"), QStringLiteral("b")})),
              GetParam().stamps);
}

// Fourteen zeros, the stamp that stands for starting from the beginning; a table without a usable
// stamp gets it.
const QString z = QStringLiteral("00000000000000");
// Separators are stripped before the digits are counted: "2025-01-15 10:20:30" becomes
// 20250115102030 and is kept, as is the same stamp sent as a number. The twelve digits of
// 202501151020 are not padded but replaced by zeros. A table nobody asked for, such as c, stays in
// the result, while a list or null in place of the map counts as no stamps at all and is not an
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, StampNormalisation,
    ::testing::Values(
        StampCase{"DateAndTimeWritten",
                  R"({"a": "2025-01-15 10:20:30", "b": 20250115102030})",
                  {{QStringLiteral("a"), QStringLiteral("20250115102030")},
                   {QStringLiteral("b"), QStringLiteral("20250115102030")}}},
        StampCase{
            "TwelveDigits", R"({"a": "202501151020"})", {{QStringLiteral("a"), z}, {QStringLiteral("b"), z}}},
        StampCase{"KeysTrimmedAndLowered",
                  R"({" A ": "20250115102030", "b": null})",
                  {{QStringLiteral("a"), QStringLiteral("20250115102030")}, {QStringLiteral("b"), z}}},
        StampCase{"ExtraTablesKept",
                  R"({"c": "20250115102030"})",
                  {{QStringLiteral("a"), z},
                   {QStringLiteral("b"), z},
                   {QStringLiteral("c"), QStringLiteral("20250115102030")}}},
        StampCase{"NotAMap", R"(["20250115102030"])", {{QStringLiteral("a"), z}, {QStringLiteral("b"), z}}},
        StampCase{"Null", "null", {{QStringLiteral("a"), z}, {QStringLiteral("b"), z}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DtLastFailureCase {
    const char* name;
    CannedResponse answer;
    const char* message;
};

class DtLastFailure : public ApiTest, public ::testing::WithParamInterface<DtLastFailureCase> {};

// The texts hold Serbian letters, so the expected one is decoded from UTF-8 before the exact
// comparison.
TEST_P(DtLastFailure, BecomesAWebDtLastText) {
    server.queue(GetParam().answer);
    EXPECT_EQ(apiError(client.fetchPcTablesDtLast(kCall, {QStringLiteral("a")})),
              QString::fromUtf8(GetParam().message));
}

// The order of preference shows here. A detail or error text from the server wins, trimmed: " Nema
// firme. " gives "Nema firme.". With an empty or blank body, an HTTP error falls back to a text
// with the status. The ok member must be a real boolean, so the text "true" is a refusal, and with
// no detail the message shows the answer itself, {ok: true}. An empty body with status 200, or an
// empty detail, counts as a malformed answer. The byte 0xFF can't occur in UTF-8, which triggers
// the decoding error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DtLastFailure,
    ::testing::Values(
        DtLastFailureCase{"Http500EmptyBody", CannedResponse::raw("", "", 500),
                          "WEB DT_LAST greška (HTTP 500)."},
        DtLastFailureCase{"Http503BlankBody", CannedResponse::raw("  \n", "text/plain", 503),
                          "WEB DT_LAST greška (HTTP 503)."},
        DtLastFailureCase{"HttpErrorWithDetail", CannedResponse::json(R"({"detail": " Nema firme. "})", 404),
                          "Nema firme."},
        DtLastFailureCase{"OkFalse", CannedResponse::json(R"({"ok": false, "error": "Zaključano"})"),
                          "Zaključano"},
        DtLastFailureCase{"OkTextTrue", CannedResponse::json(R"({"ok": "true"})"), "{ok: true}"},
        DtLastFailureCase{"EmptySuccessBody", CannedResponse::raw("", "application/json", 200),
                          "WEB DT_LAST je vratio neispravan odgovor."},
        DtLastFailureCase{"EmptyDetail", CannedResponse::json(R"({"ok": false, "detail": ""})"),
                          "WEB DT_LAST je vratio neispravan odgovor."},
        DtLastFailureCase{"Undecodable", CannedResponse::raw("{\"ok\": \xFF}", "application/json", 200),
                          "WEB DT_LAST neočekivana greška: The response body is not valid UTF-8 text"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message must name the nominal 30 s although the scaled limit ran out after 60 ms, so the
// text can't be taken from the time actually waited. The 2 s delay leaves a wide margin on a busy
// machine.
TEST_F(ApiTest, DtLastTimeLimitBecomesItsOwnText) {
    ScopedTimeScale fast(0.002); // 30 s -> 60 ms
    CannedResponse slow = CannedResponse::json(R"({"ok": true})");
    slow.delay = 2s;
    server.queue(slow);
    EXPECT_EQ(apiError(client.fetchPcTablesDtLast(kCall, {QStringLiteral("a")})),
              QStringLiteral("WEB DT_LAST je prekoračio vreme čekanja (30 s)."));
}

// Here the body is held up instead of the whole answer. A limit that stopped counting once the
// headers were in would let this request through.
TEST_F(ApiTest, DtLastLimitCoversTheWholeBody) {
    ScopedTimeScale fast(0.002);
    CannedResponse slowBody = CannedResponse::json(R"({"ok": true})");
    slowBody.bodyDelay = 2s;
    server.queue(slowBody);
    EXPECT_EQ(apiError(client.fetchPcTablesDtLast(kCall, {QStringLiteral("a")})),
              QStringLiteral("WEB DT_LAST je prekoračio vreme čekanja (30 s)."));
}

// The expected prefix takes its base from the client itself, so the trailing slash added here is
// tested without writing down the port. The URL in the message shows the table name already
// lowered, "Art" as art.
TEST_F(ApiTest, DtLastRefusedConnectionNamesTheUrl) {
    client.settings.serverUrl = refusingUrl() + QStringLiteral("/");
    const QString message = apiError(client.fetchPcTablesDtLast(kCall, {QStringLiteral("Art")}));
    const QString prefix = QStringLiteral("WEB DT_LAST mrežna greška; URL: ") + client._baseUrl() +
                           QStringLiteral("/sync/tables/dt-last?firm_id=7&pos_god=2026&tables=art; ");
    EXPECT_TRUE(message.startsWith(prefix)) << message.toStdString();
    // Some reason must follow the prefix, but its wording is left open because it comes from the
    // network layer.
    EXPECT_GT(message.size(), prefix.size());
    // The token travels in the Authorization header and must not leak into a text shown to the
    // user.
    EXPECT_FALSE(message.contains(kToken));
}

// ---- Upload ------------------------------------------------------------------

SyncRows sampleRows() {
    // The values cover what a body could distort: letters outside ASCII, a whole number written as
    // 12.0, a fraction, a negative number, both booleans and null. The upload test below repeats
    // these rows as literal text, so the two have to change together.
    return {
        Json::parse(
            R"({"sifra": "A1", "naziv": "Čaj", "cena": 12.0, "kol": 3, "aktivan": true, "dat": null})"),
        Json::parse(
            R"({"sifra": "A2", "naziv": "Šećer", "cena": 0.1, "kol": -1, "aktivan": false, "dat": "20250115"})")};
}

TEST_F(ApiTest, UploadSendsTheRowsAsReadInOneBody) {
    // The deleted count is there to be ignored: the result compared below has no such field.
    server.queue(
        CannedResponse::json(R"({"ok": true, "inserted": 2, "updated": 0, "skipped": 1, "deleted": 4})"));
    const SyncTableUploadResult result =
        runTask(client.uploadPcTable(kCall, {QStringLiteral(" SIFRA "), QStringLiteral("Godina")},
                                     sampleRows(), QStringLiteral(" ARTIKLI ")));
    EXPECT_EQ(result, (SyncTableUploadResult{.inserted = 2, .updated = 0, .skipped = 1}));
    const auto request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/sync/tables/upload");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.body,
              R"({"firm_id":"7","pos_god":"2026","table":"artikli","key_fields":["sifra","godina"],)"
              R"("rows":[{"sifra":"A1","naziv":"Čaj","cena":12.0,"kol":3,"aktivan":true,"dat":null},)"
              R"({"sifra":"A2","naziv":"Šećer","cena":0.1,"kol":-1,"aktivan":false,"dat":"20250115"}]})");
}

// The body builders are static, so this test needs neither a client nor a server.
TEST(UploadBody, ReadyRowsTextGivesTheSameBody) {
    const QStringList keys = {QStringLiteral("Sifra")};
    QByteArray rowsJson = "[";
    for (const SyncRow& row : sampleRows()) {
        // The text starts as "[", with size 1, so the first row gets no comma; after it the size
        // is larger and each further row is preceded by one.
        rowsJson += (rowsJson.size() > 1 ? "," : "") + QByteArray::fromStdString(row.dump());
    }
    rowsJson += "]";
    EXPECT_EQ(SyncApiClient::pcTableUploadBodyWithRowsJson(QStringLiteral("7"), keys, rowsJson,
                                                           QStringLiteral("Artikli"), QStringLiteral("2026")),
              SyncApiClient::pcTableUploadBody(QStringLiteral("7"), keys, sampleRows(),
                                               QStringLiteral("Artikli"), QStringLiteral("2026")));
    // The DBF reader's vector of rows gives the same body as a list.
    const SyncRows list = sampleRows();
    const std::vector<Json> vector(list.begin(), list.end());
    EXPECT_EQ(SyncApiClient::pcTableUploadBody(QStringLiteral("7"), keys, vector, QStringLiteral("Artikli"),
                                               QStringLiteral("2026")),
              SyncApiClient::pcTableUploadBody(QStringLiteral("7"), keys, list, QStringLiteral("Artikli"),
                                               QStringLiteral("2026")));
    // Without keys and rows the members are still sent, as empty arrays, and not left out.
    EXPECT_EQ(SyncApiClient::pcTableUploadBody(QStringLiteral("7"), {}, {}, QStringLiteral("t"),
                                               QStringLiteral("2026")),
              QByteArray(R"({"firm_id":"7","pos_god":"2026","table":"t","key_fields":[],"rows":[]})"));
}

// This overload takes just the body and the token, since the firm, the year and the table are
// already inside the body. It must not parse and rewrite the text on the way.
TEST_F(ApiTest, UploadOfAReadyBodySendsItUnchanged) {
    const QByteArray body = SyncApiClient::pcTableUploadBody(kFirm, {QStringLiteral("a")}, sampleRows(),
                                                             QStringLiteral("t"), kYear);
    server.queue(CannedResponse::json(R"({"ok": true, "inserted": 2})"));
    EXPECT_EQ(runTask(client.uploadPcTable(body, kToken)).inserted, 2);
    EXPECT_EQ(server.lastRequest().body, body.toStdString());
}

// The inserted field is raw JSON, so R"("7")" is the text "7" and "7.9" is a number.
struct CountCase {
    const char* name;
    const char* inserted;
    qint64 count;
};

class UploadCount : public ApiTest, public ::testing::WithParamInterface<CountCase> {};

// The answer leaves out updated and skipped, and the comparison covers the whole result, so it
// also proves that absent counts stay at their defaults.
TEST_P(UploadCount, IsReadLoosely) {
    server.queue(
        CannedResponse::json(std::string(R"({"ok": true, "inserted": )") + GetParam().inserted + "}"));
    const auto result = runTask(client.uploadPcTable(kCall, {}, sampleRows(), QStringLiteral("t")));
    EXPECT_EQ(result, (SyncTableUploadResult{.inserted = GetParam().count}));
}

// A fraction is cut, not rounded: 7.9 gives 7. A value that can't be read as a number gives 0, so
// an odd count does not turn a finished upload into a failure.
INSTANTIATE_TEST_SUITE_P(Cases, UploadCount,
                         ::testing::Values(CountCase{"Text", R"("7")", 7}, CountCase{"Fraction", "7.9", 7},
                                           CountCase{"Word", R"("seven")", 0}, CountCase{"Null", "null", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, UploadRefusalAndTransportFailures) {
    // The HTTP status outweighs the body: with 413 the upload fails even though ok is true, and
    // the detail becomes the message.
    server.queue(CannedResponse::json(R"({"ok": true, "detail": "x"})", 413));
    EXPECT_EQ(apiError(client.uploadPcTable(kCall, {}, sampleRows(), QStringLiteral("t"))),
              QStringLiteral("x"));
    server.queue(CannedResponse::json(R"({"ok": false})"));
    EXPECT_EQ(apiError(client.uploadPcTable(kCall, {}, sampleRows(), QStringLiteral("t"))),
              QStringLiteral("{ok: false}"));

    {
        // The block confines the shortened limits to this one request, so that the refused
        // connection below is not mistaken for a timeout.
        ScopedTimeScale fast(0.002); // 90 s -> 180 ms
        CannedResponse slow = CannedResponse::json(R"({"ok": true})");
        slow.delay = 3s;
        server.queue(slow);
        // Unlike the stamp request, which turns a timeout into its own text, the upload lets the
        // PlatformError through, and the caller can tell the causes apart by kind.
        const auto timeout =
            platformError(client.uploadPcTable(kCall, {}, sampleRows(), QStringLiteral("t")));
        ASSERT_TRUE(timeout);
        EXPECT_EQ(timeout->kind(), PlatformError::Kind::Timeout);
    }

    // This step comes last because from here on the client no longer points at the test server.
    client.settings.serverUrl = refusingUrl();
    const auto refused = platformError(client.uploadPcTable(kCall, {}, sampleRows(), QStringLiteral("t")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), PlatformError::Kind::Network);
}

// ---- Changes -------------------------------------------------------------------

TEST_F(ApiTest, ChangeRequestsCarryTheirQueries) {
    // The answers are tied to paths, so a call to the wrong address would not get the answer meant
    // for another feed.
    server.route("/sync/tables/changes", CannedResponse::json(R"({"ok": true, "rows": []})"));
    server.route("/sync/eotp/changes", CannedResponse::json(R"({"ok": true, "rows": []})"));
    server.route("/sync/erac/changes", CannedResponse::json(R"({"ok": true, "rows": []})"));
    // The space in the firm checks the form encoding of the query: "7 a" must arrive as 7+a.
    const FirmCall spaced{.firmId = QStringLiteral("7 a"), .year = kYear, .token = kToken};
    runTask(client.fetchBothTableChanges(spaced, QStringLiteral("20250115102030"), 12,
                                         {QStringLiteral(" SIFRA"), QStringLiteral("God ")},
                                         QStringLiteral(" ROBA ")));
    runTask(client.fetchEotpChanges(kCall, QStringLiteral("00000000000000"), 0));
    runTask(client.fetchEracChanges(kCall, QStringLiteral("20250115102030"), 3));
    const auto requests = server.requests();
    // An ASSERT, because the indexes below would run past the end if a request were missing. The
    // order is certain, as runTask finishes one call before the next begins.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/sync/tables/changes");
    EXPECT_EQ(requests[0].query, "firm_id=7+a&pos_god=2026&table=roba&key_fields=sifra%2Cgod&"
                                 "from_dt_last=20250115102030&from_count=12");
    EXPECT_EQ(requests[1].path, "/sync/eotp/changes");
    EXPECT_EQ(requests[1].query, "firm_id=7&pos_god=2026&from_dt_last=00000000000000&from_count=0");
    EXPECT_EQ(requests[2].path, "/sync/erac/changes");
    EXPECT_EQ(requests[2].query, "firm_id=7&pos_god=2026&from_dt_last=20250115102030&from_count=3");
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    }
}

// Gathers the rows into one JSON array, so that a whole result can be compared as a single text.
Json asArray(const SyncRows& rows) {
    Json out = Json::array();
    for (const SyncRow& row : rows) {
        out.push_back(row);
    }
    return out;
}

// The rows field is raw JSON for the "rows" member; an empty string leaves the member out
// altogether, which is not the same case as null.
struct ChangeRowsCase {
    const char* name;
    const char* rows;
    const char* expected; // JSON array of the resulting rows
};

class ChangeRows : public ApiTest, public ::testing::WithParamInterface<ChangeRowsCase> {};

// Both feeds get the same answer and must give the same rows.
TEST_P(ChangeRows, KeepsOnlyObjectsInOrder) {
    std::string answer = R"({"ok": true)";
    // Looks at the first character, which is the terminator for an empty string. The object stays
    // open here and gets its closing brace when the answer is routed.
    if (*GetParam().rows) {
        answer += std::string(R"(, "rows": )") + GetParam().rows;
    }
    server.route("/sync/tables/changes", CannedResponse::json(answer + "}"));
    server.route("/sync/eotp/changes", CannedResponse::json(answer + "}"));
    const SyncRows both = runTask(
        client.fetchBothTableChanges(kCall, QStringLiteral("00000000000000"), 0, {}, QStringLiteral("t")));
    const SyncRows eotp = runTask(client.fetchEotpChanges(kCall, QStringLiteral("00000000000000"), 0));
    const Json expected = Json::parse(GetParam().expected);
    // Comparing the dumped text instead of the values makes the order of members inside a row
    // count as well.
    EXPECT_EQ(asArray(both).dump(), expected.dump());
    EXPECT_EQ(asArray(eotp).dump(), expected.dump());
}

// A "rows" member that is missing, null or an object gives no rows and no error. In a list,
// elements that are not objects are skipped silently and the others keep their order: [1, {...}]
// gives one row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeRows,
    ::testing::Values(ChangeRowsCase{"Null", "null", "[]"}, ChangeRowsCase{"Missing", "", "[]"},
                      ChangeRowsCase{"Object", R"({"a": 1})", "[]"},
                      ChangeRowsCase{"NumberAndMap", R"([1, {"z": 1, "a": [2.5, null]}])",
                                     R"([{"z": 1, "a": [2.5, null]}])"},
                      ChangeRowsCase{"ServerOrderKept", R"([{"b": 1, "a": 2}, "x", {"c": true}])",
                                     R"([{"b": 1, "a": 2}, {"c": true}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// The position counts from 1.
struct BadRowCase {
    const char* name;
    std::string answer;
    qint64 position;
    qor::SyncRowFault fault;
};

class ChangeBadRow : public ApiTest, public ::testing::WithParamInterface<BadRowCase> {};

// The place counts every element of "rows", rows or not, and starts again
// with a "rows" member that replaces an earlier one.
TEST_P(ChangeBadRow, FailsTheAnswerWithTheRowsPlace) {
    const BadRowCase& c = GetParam();
    server.route("/sync/tables/changes", CannedResponse::json(c.answer));
    try {
        runTask(client.fetchBothTableChanges(kCall, QStringLiteral("0"), 0, {}, QStringLiteral("t")));
        // Reached only when nothing was thrown; without it, an answer wrongly accepted would pass
        // the test. An exception of another type is not caught here and fails the test by itself.
        ADD_FAILURE() << "the answer was taken";
    } catch (const qor::SyncFeedRowError& e) {
        EXPECT_EQ(e.position(), c.position);
        EXPECT_EQ(e.fault(), c.fault);
    }
}

// In the second case 1, "x", null and {"a":1} take places 1 to 4, so the bad row is at 5 although
// it is just the second object. With two "rows" members the fault is at 1, not 3. A bad row also
// wins over a refusal that comes later in the answer: "Odbijeno." is never reported. 1e400 is
// correct JSON grammar but too large for a double, and it counts as NotJson. In the last case the
// quote after \xFF matters, since a hex digit there would become part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeBadRow,
    ::testing::Values(
        BadRowCase{"FirstRow", R"({"ok":true,"rows":[{"a":NaN}]})", 1, qor::SyncRowFault::NotJson},
        BadRowCase{"AfterElementsThatAreNoRows", R"({"ok":true,"rows":[1,"x",null,{"a":1},{"a":"\u0000"}]})",
                   5, qor::SyncRowFault::NulCharacter},
        BadRowCase{"AnElementThatIsNoRow", R"({"ok":true,"rows":[{"a":1},-Infinity]})", 2,
                   qor::SyncRowFault::NotJson},
        BadRowCase{"InASecondRowsMember", R"({"rows":[{"a":1},{"a":2}],"rows":[{"a":"\u0000"}],"ok":true})",
                   1, qor::SyncRowFault::NulCharacter},
        BadRowCase{"BeforeOkFalse", R"({"rows":[{"a":1e400}],"ok":false,"detail":"Odbijeno."})", 1,
                   qor::SyncRowFault::NotJson},
        BadRowCase{"InvalidUtf8InAKey", "{\"ok\":true,\"rows\":[{\"a\xFF\":1}]}", 1,
                   qor::SyncRowFault::NotJson}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, ChangeFailuresAreRefusalsOrPropagate) {
    server.queue(CannedResponse::json(R"({"detail": "Tabela ne postoji."})", 404));
    EXPECT_EQ(apiError(client.fetchBothTableChanges(kCall, QStringLiteral("0"), 0, {}, QStringLiteral("t"))),
              QStringLiteral("Tabela ne postoji."));
    // The text "true" does not count as success for the feeds either, even with a valid "rows"
    // member beside it; with no detail, the message shows the whole answer.
    server.queue(CannedResponse::json(R"({"ok": "true", "rows": []})"));
    EXPECT_EQ(apiError(client.fetchEracChanges(kCall, QStringLiteral("0"), 0)),
              QStringLiteral("{ok: true, rows: []}"));

    // Declared only after the two refusals, so that those run with the full limits and can't time
    // out by chance.
    ScopedTimeScale fast(0.002); // 90 s -> 180 ms
    CannedResponse slow = CannedResponse::json(R"({"ok": true})");
    slow.delay = 3s;
    server.queue(slow);
    const auto timeout =
        platformError(client.fetchBothTableChanges(kCall, QStringLiteral("0"), 0, {}, QStringLiteral("t")));
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->kind(), PlatformError::Kind::Timeout);
}

// The table feed above times out under its scaled 90 s limit; at this scale the same limit would
// be 0.9 ms. Getting the one row back proves that the answer was waited for and read.
TEST_F(ApiTest, EDocumentChangesHaveNoTimeLimit) {
    // With every limit cut to a millisecond a limited request could not
    // succeed against an answer that takes a quarter of a second.
    ScopedTimeScale fast(0.00001);
    CannedResponse slow = CannedResponse::json(R"({"ok": true, "rows": [{"id": 1}]})");
    slow.delay = 250ms;
    server.queue(slow);
    EXPECT_EQ(runTask(client.fetchEotpChanges(kCall, QStringLiteral("0"), 0)).size(), 1);
}

} // namespace
