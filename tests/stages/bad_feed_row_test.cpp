// A change feed with one row that is not a valid JSON object of valid
// values fails its table on every feed stage, like a cut answer: no import
// file, no import run, and a message naming the table and the row. Rows
// after it carry newer stamps, so a row left out would be lost for good.
#include "stage_world.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QDir>
#include <gtest/gtest.h>
#include <tuple>

using qor::Json;
using qor::QorSyncResult;
using qor::SyncApiClient;
using namespace qortest;

namespace {

const QString kIni = QStringLiteral("[TABLE]\nNAME=ARTIKLI\nSOURCE=BOTH\nKEY=SIFRA\n"
                                    "[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY=ESERV,BOX,EI,ID\n"
                                    "[TABLE]\nNAME=ERAC\nSOURCE=WEB\nKEY=ESERV,BOX,ID\n");
const QString kStructures = QStringLiteral(
    "[TABLE]\nTABLE=ARTIKLI\n"
    "STRUC={{\"SIFRA\",\"C\",10,0},{\"NAZIV\",\"C\",40,0},{\"CENA\",\"N\",12,2},{\"DT_LAST\",\"C\",14,0}}\n"
    "[TABLE]\nTABLE=EOTP\nSTRUC={{\"ESERV\",\"C\",1,0},{\"BOX\",\"C\",1,0},{\"EI\",\"C\",1,0},{\"ID\",\"C\","
    "20,0},{\"NAZIV\",\"C\",40,0},"
    "{\"DT_LAST\",\"C\",14,0}}\n"
    "[TABLE]\nTABLE=ERAC\nSTRUC={{\"ESERV\",\"C\",1,0},{\"BOX\",\"C\",1,0},{\"ID\",\"C\",20,0},"
    "{\"NAZIV\",\"C\",40,0},{\"IZNOS\",\"N\",18,2},{\"DT_LAST\",\"C\",14,0}}\n");

enum class Stage { Both, Eotp, Erac };

struct StageCase {
    const char* name;
    Stage stage;
    const char* path;
    const char* table;
};

const StageCase kStages[] = {
    {"Both", Stage::Both, "/sync/tables/changes", "ARTIKLI"},
    {"Eotp", Stage::Eotp, "/sync/eotp/changes", "EOTP"},
    {"Erac", Stage::Erac, "/sync/erac/changes", "ERAC"},
};

// Row i of a stage's feed as JSON members, in the service's key order. One
// member may be put in front (and its name then left out of the rest).
std::string row(Stage stage, int i, const std::string& name = {}, const std::string& value = {}) {
    const std::string n = std::to_string(i);
    const std::string stamp =
        "\"20250101" + std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n + "\"";
    std::vector<std::pair<std::string, std::string>> members;
    switch (stage) {
    case Stage::Both:
        members = {{"cena", n + ".5"},
                   {"dt_last", stamp},
                   {"naziv", "\"Čaša " + n + "\""},
                   {"sifra", "\"A" + n + "\""}};
        break;
    case Stage::Eotp:
        members = {{"BOX", "\"I\""},   {"DT_LAST", stamp},      {"EI", "\"E\""},
                   {"ESERV", "\"E\""}, {"ID", "\"" + n + "\""}, {"NAZIV", "\"Otpremnica\""}};
        break;
    case Stage::Erac:
        members = {{"box", "\"I\""},
                   {"dt_last", stamp},
                   {"eserv", "\"E\""},
                   {"id", "\"" + n + "\""},
                   {"iznos", "12.5"}};
        break;
    }
    std::string text = "{";
    if (!name.empty()) {
        text += "\"" + name + "\":" + value;
    }
    for (const auto& [key, member] : members) {
        if (QString::fromStdString(key).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) {
            continue;
        }
        // Appended piece by piece: gcc 12 -O2 warns falsely (-Wrestrict) of "," + ...
        if (text.size() > 1) {
            text += ',';
        }
        text += '"';
        text += key;
        text += "\":";
        text += member;
    }
    return text + "}";
}

// A successful answer of `count` rows whose row `bad` (from 1) is the given
// text; 0 for none.
std::string feed(Stage stage, int count, int bad = 0, const std::string& badRow = {}) {
    std::string rows;
    for (int i = 1; i <= count; ++i) {
        rows += (i > 1 ? "," : "") + (i == bad ? badRow : row(stage, i));
    }
    return "{\"ok\":true,\"rows\":[" + rows + "]}";
}

struct FaultCase {
    const char* name;
    // The member put in front of the row: its name as JSON key text, its
    // value as JSON text (or not JSON).
    std::string member;
    std::string value;
    const char* reason;
    // The whole element, when it is not a row with one bad member.
    std::string element = {};
};

const char* const kNotJson = "nije ispravan JSON";
const char* const kNul = "sadrži znak NUL";

const std::vector<FaultCase>& faults() {
    static const std::vector<FaultCase> all = {
        {"NaN", "naziv", "NaN", kNotJson},
        {"Infinity", "naziv", "-Infinity", kNotJson},
        {"NumberBeyondDouble", "naziv", "1e400", kNotJson},
        {"NegativeNumberBeyondDouble", "naziv", "-1e400", kNotJson},
        {"LoneHighSurrogate", "naziv", R"("a\ud800")", kNotJson},
        {"LoneLowSurrogate", "naziv", R"("\udc00a")", kNotJson},
        {"InvalidUtf8", "naziv", "\"a\xC3(b\"", kNotJson},
        {"OverlongUtf8", "naziv", "\"\xC0\xAF\"", kNotJson},
        {"RawNulByte", "naziv", std::string("\"a\0b\"", 5), kNotJson},
        {"TwoCommas", "naziv", R"("x",)", kNotJson},
        {"NulInAText", "naziv", R"("Ča\u0000ša")", kNul},
        {"NulInTheStamp", "dt_last", R"("2025\u0000010100000")", kNul},
        {"NulInAKey", R"(naziv\u0000)", R"("x")", kNul},
        {"NulInANestedValue", "naziv", R"({"deo":["a","\u0000"]})", kNul},
        {"NaNAsAnElementThatIsNoRow", "", "", kNotJson, "NaN"},
        {"NoElement", "", "", kNotJson, " "},
    };
    return all;
}

class BadFeedRow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world = new StageWorld();
        world->writeIni(kIni);
        world->writeBaseSql(kStructures);
        world->api = std::make_unique<SyncApiClient>(qor::SyncSettings{.serverUrl = server->baseUrl()});
        world->renewRunner();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }

    void SetUp() override {
        server->reset();
        QDir(world->ruv.path(QStringLiteral("QOR_SYNC"))).removeRecursively();
        QFile::remove(world->ruv.path(QStringLiteral("runs.jsonl")));
        world->renewRunner();
    }

    // Runs the stage over the answer; its failure text ("" on success).
    static std::string runStage(const StageCase& stage, const std::string& answer) {
        server->route(stage.path, CannedResponse::json(answer));
        switch (stage.stage) {
        case Stage::Both: {
            const QorSyncResult result = runTask(world->runner->syncBothTables(world->firm()));
            return result.ok ? std::string() : result.message.toStdString();
        }
        case Stage::Eotp:
        case Stage::Erac:
            // The e-document stages pass a failed answer on to the cycle.
            try {
                const QorSyncResult result =
                    runTask(stage.stage == Stage::Eotp ? world->runner->syncEotp(world->firm())
                                                       : world->runner->syncErac(world->firm()));
                return result.ok ? std::string() : "not ok: " + result.message.toStdString();
            } catch (const qor::SyncApiException& e) {
                return e.message().toStdString();
            }
        }
        return {};
    }

    // What the stage's failure reads for row `position`.
    static std::string expected(const StageCase& stage, int position, const char* reason) {
        const std::string text = std::string(stage.table) + ": Server je poslao neispravan red " +
                                 std::to_string(position) + " (" + reason + ").";
        return stage.stage == Stage::Both ? "BOTH WEB -> PC nije uspeo: " + text : text;
    }

    static QStringList syncFolder() {
        return QDir(world->ruv.path(QStringLiteral("QOR_SYNC")))
            .entryList({QStringLiteral("*IMPORT*")}, QDir::Files);
    }
    static bool imported() { return world->recordedCommands().contains(QStringLiteral("IMPORT")); }

    static inline StageWorld* world = nullptr;
    static inline std::unique_ptr<TestHttpServer> server = std::make_unique<TestHttpServer>();
};

class BadFeedRowFault : public BadFeedRow,
                        public ::testing::WithParamInterface<std::tuple<StageCase, FaultCase>> {};

TEST_P(BadFeedRowFault, FailsTheTableAndNamesTheRow) {
    const auto& [stage, fault] = GetParam();
    const std::string bad =
        !fault.element.empty() ? fault.element : row(stage.stage, 2, fault.member, fault.value);
    EXPECT_EQ(runStage(stage, feed(stage.stage, 3, 2, bad)), expected(stage, 2, fault.reason));
    EXPECT_EQ(syncFolder(), QStringList());
    EXPECT_FALSE(imported());
}

INSTANTIATE_TEST_SUITE_P(Feeds, BadFeedRowFault,
                         ::testing::Combine(::testing::ValuesIn(kStages), ::testing::ValuesIn(faults())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

struct PlaceCase {
    const char* name;
    int rows;
    int bad;
};

class BadFeedRowPlace : public BadFeedRow,
                        public ::testing::WithParamInterface<std::tuple<StageCase, PlaceCase>> {};

// Past the size an answer is kept whole, the feed is judged while it
// arrives; the position is the same.
TEST_P(BadFeedRowPlace, IsFoundWherever) {
    const auto& [stage, place] = GetParam();
    const std::string bad = row(stage.stage, place.bad, "dt_last", R"("\u000020250101000000")");
    EXPECT_EQ(runStage(stage, feed(stage.stage, place.rows, place.bad, bad)),
              expected(stage, place.bad, kNul));
    EXPECT_EQ(syncFolder(), QStringList());
    EXPECT_FALSE(imported());
}

INSTANTIATE_TEST_SUITE_P(Feeds, BadFeedRowPlace,
                         ::testing::Combine(::testing::ValuesIn(kStages),
                                            ::testing::Values(PlaceCase{"OnlyRow", 1, 1},
                                                              PlaceCase{"LastRow", 4, 4},
                                                              PlaceCase{"DeepInALargeFeed", 3000, 2345})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST_F(BadFeedRow, RowsThatAreFineStillImport) {
    for (const StageCase& stage : kStages) {
        SetUp();
        // Escapes of every kind but a NUL, and a number at the edge of a double.
        const std::string answer = "{\"ok\":true,\"rows\":[" + row(stage.stage, 1) + "," +
                                   row(stage.stage, 2, "naziv", R"("\u0001\t\"\\\/\ud83d\ude00")") + "," +
                                   row(stage.stage, 3, "naziv", "-1.7976931348623157e308") + "]}";
        EXPECT_EQ(runStage(stage, answer), "") << stage.name;
        EXPECT_EQ(syncFolder().size(), 1) << stage.name;
        EXPECT_TRUE(imported()) << stage.name;
    }
}

// The answer is mended on the server: the next run asks from the same place
// and takes every row.
TEST_F(BadFeedRow, TheNextRunAfterTheServerMendsItTakesEveryRow) {
    const StageCase& both = kStages[0];
    EXPECT_EQ(runStage(both, feed(Stage::Both, 3, 2, row(Stage::Both, 2, "cena", "NaN"))),
              expected(both, 2, kNotJson));
    const std::string firstAsk = server->lastRequest().query;

    world->renewRunner();
    const QorSyncResult mended = [&] {
        server->route(both.path, CannedResponse::json(feed(Stage::Both, 3)));
        return runTask(world->runner->syncBothTables(world->firm()));
    }();
    EXPECT_EQ(mended.message.toStdString(), "BOTH WEB -> PC OK: ARTIKLI: 3");
    EXPECT_EQ(server->lastRequest().query, firstAsk);
    EXPECT_EQ(world->exchangeRows(QStringLiteral("ARTIKLI_IMPORT.DBF")).size(), 3u);
}

} // namespace
