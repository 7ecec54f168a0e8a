// Change feeds written into the import file while they arrive: answers of
// the form the web service sends, whole and cut at every point that matters,
// against the BOTH and eOtp stages. An import file appears under its name
// only when its answer was complete and successful.
#include "stage_world.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QDir>
#include <gtest/gtest.h>

using qor::Json;
using qor::QorSyncResult;
using qor::SyncApiClient;
using namespace qortest;

namespace {

const QString kIni = QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=BOTH\nKEY=SIFRA\n"
                                    "[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY=ESERV,BOX,EI,ID\n");
// The widths matter to the cases below: CENA, N 12.2, has room for nine digits before the point.
const QString kStructures = QStringLiteral(
    "[TABLE]\nTABLE=ARTIKLI\n"
    "STRUC={{\"SIFRA\",\"C\",10,0},{\"NAZIV\",\"C\",40,0},{\"CENA\",\"N\",12,2},{\"DT_LAST\",\"C\",14,0}}\n"
    "[TABLE]\nTABLE=EOTP\nSTRUC={{\"ESERV\",\"C\",1,0},{\"ID\",\"C\",20,0},{\"DT_LAST\",\"C\",14,0}}\n");

// Row 2 has cena 12.5, naziv "Čaša 2" and sifra "A2". The names are in lower case while the DBF
// fields are in upper case, and naziv carries letters outside ASCII.
std::vector<Json> someRows(int count) {
    std::vector<Json> rows;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        rows.push_back(Json{
            {"cena", 10.5 + i}, {"dt_last", "20250101000000"}, {"naziv", "Čaša " + n}, {"sifra", "A" + n}});
    }
    return rows;
}

// The answer text as the web service writes it (members in key order).
std::string answer(const std::vector<Json>& rows) {
    return Json{{"ok", true}, {"rows", rows}}.dump();
}

// The same members, "rows" first.
std::string rowsFirst(const std::vector<Json>& rows) {
    std::string rowsText = Json(rows).dump();
    return "{\"rows\":" + rowsText + ",\"ok\":true}";
}

// Gives the offset just past the nth occurrence, for use as a cut point: in "a,b,c" the second
// comma gives 4. The text must hold the piece at least nth times, because a failed search is not
// checked.
std::size_t after(const std::string& text, const std::string& piece, int nth = 1) {
    std::size_t at = std::string::npos;
    for (int i = 0; i < nth; ++i) {
        at = text.find(piece, at == std::string::npos ? 0 : at + 1);
    }
    return at + piece.size();
}

// The message an answer read at once gives.
QString wholeAnswerError(const std::string& body) {
    // The expected text comes from the client's own decoding, so the tests compare the streamed
    // path with the whole-body path instead of repeating messages.
    const qor::SyncHttpResponse response{
        .status = 200, .contentType = "application/json", .body = QByteArray::fromStdString(body)};
    return SyncApiClient::_answerErrorText(response, SyncApiClient::_decode(response));
}

// Cases are filled by position, so one that sets anyText must also pass an error, as NestedTooDeep
// does with {}.
struct FeedCase {
    // Becomes part of the test's name, so it must be unique and hold only letters and digits.
    const char* name;
    std::string body;
    // The rows of a success; -1 for a failure, which must leave no file.
    int rows;
    // The error text after "ARTIKLI: "; empty: the text of the answer read
    // at once.
    std::string error = {};
    // Only that it fails with some text: an answer the client refuses as
    // not valid JSON although the parser alone would take it.
    bool anyText = false;
};

std::vector<FeedCase> feedCases() {
    const std::string three = answer(someRows(3));
    const std::string late = rowsFirst(someRows(3));
    const std::string many = answer(someRows(3000));
    Json deep = Json::array();
    for (int i = 0; i < 70; ++i) {
        deep = Json::array({deep});
    }
    Json deepRow = someRows(1)[0];
    deepRow["naziv"] = deep;
    return {
        {"Whole", three, 3},
        {"ZeroRows", answer({}), 0},
        {"RowsNotAList", R"({"ok":true,"rows":null})", 0},
        {"RowsFirstThenOk", late, 3},
        {"NonObjectRowsSkipped", R"({"ok":true,"rows":[1,"x",{"sifra":"B1"},null]})", 1},
        {"CutInsideARow", three.substr(0, after(three, "naziv", 2)), -1},
        {"CutBetweenRows", three.substr(0, after(three, "},")), -1},
        {"CutBeforeTheEnd", three.substr(0, three.size() - 1), -1},
        {"CutBeforeOk", late.substr(0, after(late, "],")), -1},
        {"OkFalseAfterRows", R"({"rows":[{"sifra":"B1"}],"ok":false,"detail":"Odbijeno."})", -1, "Odbijeno."},
        {"OkMissing", R"({"rows":[{"sifra":"B1"}]})", -1},
        {"GarbageAfterTheObject", three + "x", -1},
        {"NestedTooDeep", answer({someRows(1)[0], deepRow}), -1, {}, true},
        // The refusal names the row by its key, so that it can be found in RUV.
        {"ARowThatDoesNotFit", R"({"ok":true,"rows":[{"sifra":"B0"},{"SIFRA":"B1","cena":12345678901234}]})",
         -1, "Vrednost 12345678901234 ne staje u polje CENA (N 12.2). Red: SIFRA = B1."},
        {"LargeCutInsideARow", many.substr(0, many.size() - 30), -1},
    };
}

// The world and the canned server are shared by all tests of the suite, which saves starting the
// service process for each one; SetUp clears what a test leaves behind.
class StreamedImport : public ::testing::TestWithParam<FeedCase> {
protected:
    static void SetUpTestSuite() {
        world = new StageWorld();
        world->writeIni(kIni);
        world->writeBaseSql(kStructures);
        // Points the client at the canned server in place of the world's own service. The runner
        // made earlier belongs to the replaced client, so it is renewed at once.
        world->api = std::make_unique<SyncApiClient>(qor::SyncSettings{.serverUrl = server->baseUrl()});
        world->renewRunner();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }

    // Files, recorded runs or a used runner from an earlier test would otherwise count in the
    // checks on leftovers and imports.
    void SetUp() override {
        server->reset();
        QDir(world->ruv.path(QStringLiteral("QOR_SYNC"))).removeRecursively();
        QFile::remove(world->ruv.path(QStringLiteral("runs.jsonl")));
        world->renewRunner();
    }

    // The import files in the sync folder, under any name.
    static QStringList syncFolder() {
        // The pattern is open on both sides, so a temporary name containing IMPORT is found too. A
        // folder that does not exist gives an empty list.
        return QDir(world->ruv.path(QStringLiteral("QOR_SYNC")))
            .entryList({QStringLiteral("*IMPORT*")}, QDir::Files);
    }
    static bool imported() { return world->recordedCommands().contains(QStringLiteral("IMPORT")); }

    static inline StageWorld* world = nullptr;
    static inline std::unique_ptr<TestHttpServer> server = std::make_unique<TestHttpServer>();
};

TEST_P(StreamedImport, BothStage) {
    const FeedCase& c = GetParam();
    server->route("/sync/tables/changes", CannedResponse::json(c.body));
    const QorSyncResult result = runTask(world->runner->syncBothTables(world->firm()));
    if (c.rows >= 0) {
        EXPECT_TRUE(result.ok) << result.message.toStdString();
        // The count covers kept rows only: NonObjectRowsSkipped sends four list items and expects
        // 1.
        EXPECT_EQ(result.message.toStdString(), "BOTH WEB -> PC OK: ARTIKLI: " + std::to_string(c.rows));
        EXPECT_EQ(world->exchangeRows(QStringLiteral("ARTIKLI_IMPORT.DBF")).size(), std::size_t(c.rows));
        return;
    }
    EXPECT_FALSE(result.ok);
    // Three outcomes: anyText expects no particular text, a small body without a given error
    // expects the message of the answer read at once, and the rest use the case's own text.
    // LargeCutInsideARow has none and is too large, so it ends up empty and only the prefix is
    // checked.
    const QString error = c.anyText                                       ? QString()
                          : c.error.empty() && c.body.size() <= 64 * 1024 ? wholeAnswerError(c.body)
                                                                          : QString::fromStdString(c.error);
    const QString prefix = QStringLiteral("BOTH WEB -> PC nije uspeo: ARTIKLI: ");
    if (error.isEmpty()) {
        EXPECT_TRUE(result.message.startsWith(prefix)) << result.message.toStdString();
    } else {
        EXPECT_EQ(result.message.toStdString(), (prefix + error).toStdString());
    }
    // Neither the import file nor a temporary file of it is left.
    EXPECT_EQ(syncFolder(), QStringList());
    // A failed feed must not lead to a recorded IMPORT run either.
    EXPECT_FALSE(imported());
}

INSTANTIATE_TEST_SUITE_P(Feeds, StreamedImport, ::testing::ValuesIn(feedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamedImport, AFailedAnswerLeavesAnEarlierImportFileAsItWas) {
    server->route("/sync/tables/changes", CannedResponse::json(answer(someRows(2))));
    ASSERT_TRUE(runTask(world->runner->syncBothTables(world->firm())).ok);
    const QByteArray before = world->ruv.readBytes(world->exchangePath(QStringLiteral("ARTIKLI_IMPORT.DBF")));

    world->renewRunner();
    // The list and the object are never closed, but one complete row does arrive before the end.
    server->route("/sync/tables/changes", CannedResponse::json(R"({"ok":true,"rows":[{"sifra":"B1"})"));
    EXPECT_FALSE(runTask(world->runner->syncBothTables(world->firm())).ok);
    EXPECT_EQ(world->ruv.readBytes(world->exchangePath(QStringLiteral("ARTIKLI_IMPORT.DBF"))), before);
    // Exactly one file means the failed attempt left no temporary file beside the earlier one.
    EXPECT_EQ(syncFolder().size(), 1);
}

TEST_F(StreamedImport, ARefusalLargerThanTheReadBufferIsReadWhole) {
    // The padding is 3 MiB. The text parses as JSON only if its very end was read, although
    // "detail" stands at the front.
    const Json refusal = {{"detail", "Odbijeno."}, {"pad", std::string(3 << 20, 'x')}};
    server->route("/sync/tables/changes", CannedResponse::json(refusal.dump(), 500));
    const QorSyncResult result = runTask(world->runner->syncBothTables(world->firm()));
    EXPECT_EQ(result.message.toStdString(), "BOTH WEB -> PC nije uspeo: ARTIKLI: Odbijeno.");
    EXPECT_EQ(syncFolder(), QStringList());
}

TEST_F(StreamedImport, TheTimeLimitCoversTheWholeBody) {
    CannedResponse slow = CannedResponse::json(answer(someRows(2)));
    slow.bodyDelay = std::chrono::milliseconds(3000);
    server->route("/sync/tables/changes", slow);
    SyncApiClient::setTimeLimitScale(0.005);
    const QorSyncResult result = runTask(world->runner->syncBothTables(world->firm()));
    SyncApiClient::setTimeLimitScale(1.0);
    EXPECT_EQ(result.message.toStdString(),
              "BOTH WEB -> PC nije uspeo: ARTIKLI: Mrežni zahtev je prekoračio vreme čekanja (90 s).");
    EXPECT_EQ(syncFolder(), QStringList());
}

// Unlike the BOTH stage, which reports failure in its result, this stage throws, and the message
// has no stage or table prefix.
TEST_F(StreamedImport, AnEotpAnswerCutInsideARowFailsTheStageAndLeavesNoFile) {
    const std::string body = answer({Json{{"ESERV", "E"}, {"ID", "1"}}, Json{{"ESERV", "E"}, {"ID", "2"}}});
    // Ends right after the second row's "ID" name, before its colon, so the first row is complete
    // and the second is not.
    const std::string cut = body.substr(0, after(body, "\"ID\"", 2));
    server->route("/sync/eotp/changes", CannedResponse::json(cut));
    try {
        runTask(world->runner->syncEotp(world->firm()));
        ADD_FAILURE() << "the stage succeeded";
    } catch (const qor::SyncApiException& e) {
        EXPECT_EQ(e.message(), wholeAnswerError(cut));
    }
    EXPECT_EQ(syncFolder(), QStringList());
}

// A value that never ends, after good rows or in the first one: the table
// fails once the value passes its cap, and nothing of it is imported.
TEST_F(StreamedImport, AnEndlessValueFailsTheTableAndLeavesNoFile) {
    const QString tooLarge =
        QStringLiteral("Server je vratio prevelik red (HTTP 200): jedna vrednost ima više od 32 MB.");
    const std::string three = answer(someRows(3));
    CannedResponse both =
        CannedResponse::raw(three.substr(0, three.size() - 2) + R"(,{"sifra":")", "application/octet-stream");
    both.endless = "x";
    server->route("/sync/tables/changes", both);
    const QorSyncResult result = runTask(world->runner->syncBothTables(world->firm()));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, QStringLiteral("BOTH WEB -> PC nije uspeo: ARTIKLI: ") + tooLarge);
    EXPECT_FALSE(imported());
    EXPECT_EQ(syncFolder(), QStringList());

    CannedResponse eotp = CannedResponse::raw(R"({"ok":true,"rows":[{"ESERV":")", "application/octet-stream");
    eotp.endless = "y";
    server->route("/sync/eotp/changes", eotp);
    try {
        runTask(world->runner->syncEotp(world->firm()));
        ADD_FAILURE() << "the stage succeeded";
    } catch (const qor::SyncApiException& e) {
        EXPECT_EQ(e.message(), tooLarge);
    }
    EXPECT_EQ(syncFolder(), QStringList());
}

} // namespace
