/*
 * Checks how the client reads the list of firms and how it pairs a firm with a local one, using
 * answers queued on a loopback server. The list tests go through one helper that queues an answer
 * for the firms path, runs the call and hands back the parsed result. The pairing tests queue
 * their own answer and also inspect the request that the server received. In both groups the
 * answer has to be queued before the task runs, and the recorded request can be read only after
 * it.
 */
#include "api_test_support.h"

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

// Base of the parameterized fixtures for the firms list too, which is why its helper is protected
// and not private.
class Firms : public ApiTest {
protected:
    // Meant for answers that succeed. A test that expects a refusal queues its answer itself,
    // because it needs another status and has to catch the error.
    SyncFirmsResult fetch(const std::string& answer) {
        server.queue("/sync/firms", CannedResponse::json(answer));
        return runTask(client.fetchAllowedFirms(QStringLiteral("tok")));
    }
};

// The user's own apl letters are the default for firms that bring none, so they are part of the
// answer here.
TEST_F(Firms, BuildsFirmsInTheServersOrder) {
    const SyncFirmsResult result = fetch(R"({"ok": true, "user_name": " Pera ", "user_pib": 123, "apl": "OF",
        "firms": [
          {"firm_id": 7, "ruvfirm_id": 1, "naziv": "Alfa", "name": "Alpha", "pib": " 100 ",
           "has_api_eotp": true, "has_api_erac": true},
          3,
          {"firm_id": "8", "naziv": null, "name": "Beta", "apl": "r", "has_api_erac": true},
          {}
        ]})");
    EXPECT_EQ(result.userName, QStringLiteral("Pera"));
    EXPECT_EQ(result.userPib, QStringLiteral("123"));
    // Four entries give three firms: the bare number 3 is skipped without an error, while the
    // empty object counts. The ASSERT protects the indexing below.
    ASSERT_EQ(result.firms.size(), 3);
    // The number 7 becomes a text, and naziv wins over name. The user's name is trimmed but the
    // firm's pib keeps its blanks. The firm has both APIs, yet syncErac stays off because the
    // inherited letters "OF" contain no R.
    EXPECT_EQ(result.firms[0], (SyncFirm{.active = false,
                                         .localFirm = QStringLiteral("1"),
                                         .firmId = QStringLiteral("7"),
                                         .name = QStringLiteral("Alfa"),
                                         .pib = QStringLiteral(" 100 "),
                                         .apl = QStringLiteral("OF"),
                                         .hasEotpApi = true,
                                         .hasEracApi = true,
                                         .syncEotp = true,
                                         .syncErac = false,
                                         .syncFiscal = true,
                                         .status = QStringLiteral("Sa WEB-a")}));
    // A null naziv falls back to name. The firm's own "r" replaces the user's "OF", so syncFiscal
    // is off, and the lower case letter still turns syncErac on. Fields left out here are expected
    // at their defaults.
    EXPECT_EQ(result.firms[1], (SyncFirm{.firmId = QStringLiteral("8"),
                                         .name = QStringLiteral("Beta"),
                                         .apl = QStringLiteral("r"),
                                         .hasEracApi = true,
                                         .syncErac = true,
                                         .status = QStringLiteral("Sa WEB-a")}));
    // A firm object without keys still makes a firm, with the user's letters.
    EXPECT_EQ(
        result.firms[2],
        (SyncFirm{.apl = QStringLiteral("OF"), .syncFiscal = true, .status = QStringLiteral("Sa WEB-a")}));
}

struct FlagCase {
    const char* name;
    // A piece of JSON source that is pasted into the answer, so a text value has to bring its own
    // quotes.
    const char* value;
    bool flag;
};

class ApiFlag : public Firms, public ::testing::WithParamInterface<FlagCase> {};

// A value that merely looks true must not switch an API on, the same strictness as for "ok" in the
// answer itself.
TEST_P(ApiFlag, OnlyTheLiteralTrueCounts) {
    const std::string v = GetParam().value;
    // The letters "ORF" allow all three kinds of sync, so the flag alone decides whether syncEotp
    // and syncErac are on.
    const SyncFirmsResult result = fetch(R"({"ok": true, "firms": [{"apl": "ORF", "has_api_eotp": )" + v +
                                         R"(, "has_api_erac": )" + v + "}]}");
    // Must hold before firms[0] is read; indexing an empty list is an error in itself.
    ASSERT_EQ(result.firms.size(), 1);
    EXPECT_EQ(result.firms[0].hasEotpApi, GetParam().flag);
    EXPECT_EQ(result.firms[0].hasEracApi, GetParam().flag);
    EXPECT_EQ(result.firms[0].syncEotp, GetParam().flag);
    EXPECT_EQ(result.firms[0].syncErac, GetParam().flag);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApiFlag,
                         ::testing::Values(FlagCase{"LiteralTrue", "true", true},
                                           FlagCase{"StringTrue", R"("true")", false},
                                           FlagCase{"NumberOne", "1", false},
                                           FlagCase{"Null", "null", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FirmListShapeCase {
    const char* name;
    const char* firms;
};

class FirmListShape : public Firms, public ::testing::WithParamInterface<FirmListShapeCase> {};

// A list of the wrong shape is read as no firms and does not fail the call, so the user's data
// still arrives.
TEST_P(FirmListShape, AnythingButAnArrayGivesNoFirms) {
    // The object is left open on purpose: the firms key may still follow, and the closing brace is
    // added in the call to fetch.
    std::string answer = R"({"ok": true, "user_name": "Pera", "user_pib": "1")";
    // Looks at the first character, so an empty text leaves the key out altogether, which is the
    // Missing case.
    if (*GetParam().firms) {
        answer += std::string(R"(, "firms": )") + GetParam().firms;
    }
    const SyncFirmsResult result = fetch(answer + "}");
    EXPECT_TRUE(result.firms.isEmpty());
    EXPECT_EQ(result.userName, QStringLiteral("Pera"));
    EXPECT_EQ(result.userPib, QStringLiteral("1"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FirmListShape,
                         ::testing::Values(FirmListShapeCase{"Null", "null"},
                                           FirmListShapeCase{"Object", R"({"firm_id": 1})"},
                                           FirmListShapeCase{"Missing", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Firms, RefusalCarriesTheServerText) {
    // Queued without a path, so the status can be given along with the body; the text under detail
    // is what the caller gets.
    server.queue(CannedResponse::json(R"({"detail": "Token je istekao."})", 401));
    EXPECT_EQ(apiError(client.fetchAllowedFirms(QStringLiteral("tok"))), QStringLiteral("Token je istekao."));
}

struct PairingCase {
    const char* name;
    const char* localFirm;
    // The exact bytes of the request body, compact and without spaces, because the test compares
    // them as text and not as parsed JSON.
    const char* sent;
    const char* answer;
    const char* result;
};

// Built on ApiTest and not on Firms, since the helper there serves another path and another call.
class Pairing : public ApiTest, public ::testing::WithParamInterface<PairingCase> {};

// The result is what the server says it stored, not what was sent, so a caller should keep the
// returned value.
TEST_P(Pairing, PatchesTheLocalFirmAndReturnsTheEcho) {
    const auto& c = GetParam();
    server.queue(CannedResponse::json(c.answer));
    EXPECT_EQ(runTask(client.updateFirmLocalId(QStringLiteral("42"), QString::fromUtf8(c.localFirm),
                                               QStringLiteral("tok"))),
              QString::fromUtf8(c.result));
    const auto request = server.lastRequest();
    EXPECT_EQ(request.method, "PATCH");
    // The server's firm ID travels in the path, and the body carries nothing but the local one.
    EXPECT_EQ(request.path, "/sync/firms/42/ruvfirm");
    EXPECT_EQ(request.body, c.sent);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Accept"), "application/json");
}

// Trimming works in one direction: " 001 " goes out as "001" with its zeros kept, but an echoed "
// 2 " comes back with its blanks. Blanks alone send an empty text, which removes the pairing. An
// echoed number 1 is returned as the text "1", and a null echo as an empty text.
INSTANTIATE_TEST_SUITE_P(Cases, Pairing,
                         ::testing::Values(PairingCase{.name = "Trimmed",
                                                       .localFirm = " 001 ",
                                                       .sent = R"({"ruvfirm_id":"001"})",
                                                       .answer = R"({"ok": true, "ruvfirm_id": "001"})",
                                                       .result = "001"},
                                           PairingCase{.name = "BlanksUnpair",
                                                       .localFirm = "   ",
                                                       .sent = R"({"ruvfirm_id":""})",
                                                       .answer = R"({"ok": true, "ruvfirm_id": ""})",
                                                       .result = ""},
                                           PairingCase{.name = "NumericEcho",
                                                       .localFirm = "1",
                                                       .sent = R"({"ruvfirm_id":"1"})",
                                                       .answer = R"({"ok": true, "ruvfirm_id": 1})",
                                                       .result = "1"},
                                           PairingCase{.name = "EchoNotTrimmed",
                                                       .localFirm = "2",
                                                       .sent = R"({"ruvfirm_id":"2"})",
                                                       .answer = R"({"ok": true, "ruvfirm_id": " 2 "})",
                                                       .result = " 2 "},
                                           PairingCase{.name = "NoEcho",
                                                       .localFirm = "3",
                                                       .sent = R"({"ruvfirm_id":"3"})",
                                                       .answer = R"({"ok": true, "ruvfirm_id": null})",
                                                       .result = ""}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
