// Answers built to hurt the client: nesting far beyond any real answer must
// end in an error text, at every JSON endpoint, never in a crash.
#include "api_test_support.h"

#include <QFile>
#include <QTemporaryDir>

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

// Gives balanced brackets, so nested(2) is [[]] and nested(10000) has 20,000 characters. The text
// is valid JSON; nothing but its depth is wrong.
std::string nested(int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

// A complete login record for the two calls that take one, renewal and logout.
SyncLoginData registered() {
    return SyncLoginData{.pib = QStringLiteral("123456789"),
                         .email = QStringLiteral("op00@firma.rs"),
                         .userToken = QStringLiteral("key-1"),
                         .token = QStringLiteral("tok")};
}

const QString kTok = QStringLiteral("tok");
const QString kFirm = QStringLiteral("7");
const QString kYear = QStringLiteral("2026");
const FirmCall kCall{.firmId = kFirm, .year = kYear, .token = kTok};
const QString kStart = QStringLiteral("00000000000000");

// One call of each JSON endpoint; the draft upload takes a file.
QCoro::Task<> loginRequest(SyncApiClient& c, QString) {
    co_await c.requestLoginCode(QStringLiteral("op00@firma.rs"), QStringLiteral("123456789"));
}
QCoro::Task<> loginConfirm(SyncApiClient& c, QString) {
    co_await c.confirmLoginCode(QStringLiteral("4711"), QStringLiteral("op00@firma.rs"),
                                QStringLiteral("123456789"));
}
QCoro::Task<> loginRenew(SyncApiClient& c, QString) {
    co_await c.renewLoginToken(registered());
}
QCoro::Task<> logout(SyncApiClient& c, QString) {
    co_await c.logoutSyncDevice(registered());
}
QCoro::Task<> firms(SyncApiClient& c, QString) {
    co_await c.fetchAllowedFirms(kTok);
}
QCoro::Task<> firmLocalId(SyncApiClient& c, QString) {
    co_await c.updateFirmLocalId(kFirm, QStringLiteral("001"), kTok);
}
QCoro::Task<> dtLast(SyncApiClient& c, QString) {
    // A named list lives in the coroutine's frame, so it is still there when the call resumes
    // after waiting for the server.
    const QStringList tables{QStringLiteral("ARTIKLI")};
    co_await c.fetchPcTablesDtLast(kCall, tables);
}
QCoro::Task<> upload(SyncApiClient& c, QString) {
    const QStringList keys{QStringLiteral("SIF")};
    // No rows are given, yet a request must go out, as the test counts exactly one for each
    // endpoint.
    co_await c.uploadPcTable(kCall, keys, SyncRows(), QStringLiteral("ARTIKLI"));
}
QCoro::Task<> bothChanges(SyncApiClient& c, QString) {
    const QStringList keys{QStringLiteral("SIF")};
    co_await c.fetchBothTableChanges(kCall, kStart, 0, keys, QStringLiteral("KUPCI"));
}
QCoro::Task<> eotpChanges(SyncApiClient& c, QString) {
    co_await c.fetchEotpChanges(kCall, kStart, 0);
}
QCoro::Task<> eracChanges(SyncApiClient& c, QString) {
    co_await c.fetchEracChanges(kCall, kStart, 0);
}
QCoro::Task<> fiscalList(SyncApiClient& c, QString) {
    co_await c.fetchFiscalList(kCall);
}
QCoro::Task<> fiscalDeleted(SyncApiClient& c, QString) {
    co_await c.fetchFiscalDeleted(kCall);
}
QCoro::Task<> fiscalAck(SyncApiClient& c, QString) {
    // One number is needed: with an empty list the acknowledgement sends nothing and the test
    // would have no answer to check.
    const QStringList pfrs{QStringLiteral("A-1")};
    co_await c.ackFiscalDeleted(kCall, pfrs);
}
QCoro::Task<> manifest(SyncApiClient& c, QString) {
    co_await c.fetchDocumentManifest(kCall, QStringLiteral("EOTP"));
}
// The path is taken by value, so the coroutine keeps its own copy while it is suspended. The
// client is only referred to and must outlive the task.
QCoro::Task<> draftUpload(SyncApiClient& c, QString draft) {
    co_await c.uploadLocalDraftXml(QStringLiteral("EOTP"), draft, kFirm, kTok);
}

struct EndpointCase {
    std::string name;
    // The path without its query, as the server records it. The 7 in the path for FirmLocalId is
    // kFirm, so the two must change together.
    std::string path;
    // One signature for every endpoint lets a plain function pointer hold any of them; those that
    // need no file leave the string unnamed.
    QCoro::Task<> (*call)(SyncApiClient&, QString);
    // dt-last keeps the plain body text as its message.
    bool plainBodyText;
};

const std::vector<EndpointCase>& endpoints() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<EndpointCase> all = {
        {"LoginRequest", "/sync/login/request", &loginRequest, false},
        {"LoginConfirm", "/sync/login/confirm", &loginConfirm, false},
        {"LoginRenew", "/sync/login/renew", &loginRenew, false},
        {"Logout", "/sync/login/logout", &logout, false},
        {"Firms", "/sync/firms", &firms, false},
        {"FirmLocalId", "/sync/firms/7/ruvfirm", &firmLocalId, false},
        {"DtLast", "/sync/tables/dt-last", &dtLast, true},
        {"Upload", "/sync/tables/upload", &upload, false},
        {"BothChanges", "/sync/tables/changes", &bothChanges, false},
        {"EotpChanges", "/sync/eotp/changes", &eotpChanges, false},
        {"EracChanges", "/sync/erac/changes", &eracChanges, false},
        {"FiscalList", "/fisk/list", &fiscalList, false},
        {"FiscalDeleted", "/fisk/deleted", &fiscalDeleted, false},
        {"FiscalAck", "/fisk/deleted/ack", &fiscalAck, false},
        {"Manifest", "/sync/documents/manifest", &manifest, false},
        {"DraftUpload", "/sync/drafts/upload", &draftUpload, false},
    };
    return all;
}

struct HostileCase {
    std::string name;
    std::string body;
};

// Each body is well-formed and fails by depth alone. Two of them start like a normal success or a
// normal refusal, to show that neither the ok nor the detail is used when the rest cannot be read.
const std::vector<HostileCase>& hostileBodies() {
    static const std::vector<HostileCase> all = {
        {"TenThousandArrays", nested(10000)},
        {"DeepRowsInAnOkAnswer", R"({"ok": true, "rows": )" + nested(10000) + "}"},
        {"DeepDetail", R"({"ok": false, "detail": )" + nested(10000) + "}"},
        {"DeepObjects",
         [] {
             std::string text;
             for (int i = 0; i < 10000; ++i) {
                 text += R"({"a":)";
             }
             // The innermost key needs a value to keep the text valid. The whole is 10,000 times 5
             // characters, the 1 and 10,000 closing braces: 60,001 characters.
             text += "1";
             return text + std::string(10000, '}');
         }()},
    };
    return all;
}

class HostileAnswer : public ApiTest,
                      public ::testing::WithParamInterface<std::tuple<EndpointCase, HostileCase>> {
protected:
    QTemporaryDir dir;
};

// Runs for each pair of endpoint and body, 16 times 4, which makes 64 tests.
TEST_P(HostileAnswer, EndsInTheTextOfABodyThatIsNotJson) {
    const auto& [endpoint, hostile] = GetParam();
    const QString draft = dir.path() + QStringLiteral("/draft.xml");
    {
        // The block closes the file before the call, so the upload finds the content on disk. The
        // draft is written for every endpoint, though only the upload reads it.
        QFile file(draft);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<r/>");
    }
    server.queue(CannedResponse::json(hostile.body));
    const QString message = apiError(endpoint.call(client, draft));
    // The cut text is 299 characters and an ellipsis, 300 in all. For DeepDetail that is the 24
    // characters up to the value and then 275 opening brackets, so the raw body is shown and not
    // its detail. A body cut this way must be ASCII here, because substr counts bytes.
    if (endpoint.plainBodyText) {
        EXPECT_EQ(message, QString::fromStdString(hostile.body));
    } else {
        // The body's own text, cut for a status cell.
        EXPECT_EQ(message, QString::fromStdString(hostile.body.substr(0, 299)) + QChar(0x2026));
    }
    // Exactly one request: the client must not try again after an answer it cannot read.
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest().path, endpoint.path);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileAnswer,
                         ::testing::Combine(::testing::ValuesIn(endpoints()),
                                            ::testing::ValuesIn(hostileBodies())),
                         [](const auto& info) {
                             // Joins both names, as in Firms_DeepDetail, since neither alone would
                             // be unique among the pairs.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
