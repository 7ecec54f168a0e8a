// The client over HTTPS: the scripted server behind the TLS front, the
// certificates made for the run. On Windows this is the TLS layer of the
// system (under Wine its own), with the test CA in the root store.
#include "api_test_support.h"
#include "support/tls_front.h"

#include <QFile>
#include <QTemporaryDir>

using namespace apitest;
using namespace qor;
using qortest::runTask;
using qortest::TlsFront;
using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("tok-https");
const FirmCall kCall{.firmId = QStringLiteral("7"), .year = QStringLiteral("2026"), .token = kToken};

class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = TlsFront::unavailable()) {
            GTEST_SKIP() << why->toStdString();
        }
        ASSERT_EQ(front.error(), QString());
    }

    SyncApiClient clientOf(TlsFront::Kind kind) const {
        return SyncApiClient(SyncSettings{.serverUrl = front.url(kind)});
    }

    qortest::ScopedPlatform platform;
    qortest::TestHttpServer server;
    TlsFront front{server.port()};
};

// A change feed of n rows, each some 80 bytes.
std::string feedOf(int n) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) {
        rows.push_back({{"ID", "OTP-" + std::to_string(i)},
                        {"NAZIV", "Kupac Đurđević č ć š ž"},
                        {"DT_LAST", "20260107101500"}});
    }
    return Json{{"ok", true}, {"rows", rows}}.dump();
}

struct AnswerCase {
    const char* name;
    TlsFront::Kind kind;
    bool chunked;
    int rows;
};

class HttpsAnswer : public HttpsTest, public ::testing::WithParamInterface<AnswerCase> {};

// An answer with a length and one in chunks both arrive whole; the larger
// ones span many TLS records.
TEST_P(HttpsAnswer, ArrivesWhole) {
    const AnswerCase& c = GetParam();
    CannedResponse answer = CannedResponse::json(feedOf(c.rows));
    answer.chunked = c.chunked;
    server.route("/sync/eotp/changes", answer);
    SyncApiClient client = clientOf(c.kind);
    const SyncRows rows = runTask(client.fetchEotpChanges(kCall, QStringLiteral("00000000000000"), 0), 60s);
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.back().value("ID", ""), "OTP-" + std::to_string(c.rows - 1));
    EXPECT_EQ(rows.back().value("NAZIV", ""), "Kupac Đurđević č ć š ž");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer " + kToken.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpsAnswer,
                         ::testing::Values(AnswerCase{"Length", TlsFront::Kind::Trusted, false, 3},
                                           AnswerCase{"Chunked", TlsFront::Kind::Trusted, true, 3},
                                           AnswerCase{"LongLength", TlsFront::Kind::Trusted, false, 2'000},
                                           AnswerCase{"LongChunked", TlsFront::Kind::Trusted, true, 2'000},
                                           AnswerCase{"Tls12Length", TlsFront::Kind::Tls12, false, 2'000},
                                           AnswerCase{"Tls12Chunked", TlsFront::Kind::Tls12, true, 2'000}),
                         [](const auto& info) { return std::string(info.param.name); });

class HttpsUpload : public HttpsTest, public ::testing::WithParamInterface<TlsFront::Kind> {};

// What the client sends arrives as sent: a body of megabytes given whole,
// and a draft streamed from its file as a form.
TEST_P(HttpsUpload, BodiesArriveAsSent) {
    SyncApiClient client = clientOf(GetParam());
    SyncRows rows;
    for (int i = 0; i < 5'000; ++i) {
        // Appended, not "K" + ...: gcc 12 -O2 warns falsely (-Wrestrict) there.
        std::string code = "K";
        code += std::to_string(i);
        rows.append(Json{{"SIFRA", code}, {"NAZIV", "Kupac Čačak"}});
    }
    server.route("/sync/tables/upload", CannedResponse::json(R"({"ok": true, "inserted": 5000})"));
    EXPECT_EQ(
        runTask(client.uploadPcTable(kCall, {QStringLiteral("SIFRA")}, rows, QStringLiteral("KUPCI")), 60s)
            .inserted,
        5'000);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest().body,
              SyncApiClient::pcTableUploadBody(kCall.firmId, {QStringLiteral("SIFRA")}, rows,
                                               QStringLiteral("KUPCI"), kCall.year)
                  .toStdString());

    QTemporaryDir folder;
    const QByteArray xml = "<?xml version=\"1.0\"?><otpremnica>" + QByteArray(300'000, 'x') + "</otpremnica>";
    QFile draft(folder.filePath(QStringLiteral("a.xml")));
    ASSERT_TRUE(draft.open(QIODevice::WriteOnly));
    draft.write(xml);
    draft.close();
    server.route("/sync/drafts/upload", CannedResponse::json(R"({"ok": true})"));
    EXPECT_FALSE(
        runTask(client.uploadLocalDraftXml(QStringLiteral("EOTP"), draft.fileName(), kCall.firmId, kToken),
                60s)
            .alreadyExists);
    ASSERT_EQ(server.requestCount(), 2u);
    const auto parts = server.lastRequest().parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].content, xml.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Kinds, HttpsUpload,
                         ::testing::Values(TlsFront::Kind::Trusted, TlsFront::Kind::Tls12),
                         [](const auto& info) {
                             return std::string(info.param == TlsFront::Kind::Tls12 ? "Tls12" : "Trusted");
                         });

struct RefusalCase {
    const char* name;
    TlsFront::Kind kind;
    const char* text;
};

class HttpsRefusal : public HttpsTest, public ::testing::WithParamInterface<RefusalCase> {};

// A certificate the workstation must not trust ends the exchange before
// anything is sent, token and all, and says why in the user's words: the
// error itself, and the texts of the calls that wrap it.
TEST_P(HttpsRefusal, SaysWhyAndSendsNothing) {
    const RefusalCase& c = GetParam();
    server.route("/sync/firms", CannedResponse::json(R"({"ok": true, "firms": []})"));
    server.route("/sync/tables/dt-last", CannedResponse::json(R"({"ok": true})"));
    SyncApiClient client = clientOf(c.kind);
    const QString text = QString::fromUtf8(c.text);

    const auto error = platformError(client.fetchAllowedFirms(kToken));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), PlatformError::Kind::Network);
    EXPECT_EQ(error->textForm(), text);

    const QString wrapped = apiError(client.fetchPcTablesDtLast(kCall, {QStringLiteral("kupci")}));
    EXPECT_EQ(wrapped, QStringLiteral("WEB DT_LAST mrežna greška; URL: ") + client._baseUrl() +
                           QStringLiteral("/sync/tables/dt-last?firm_id=7&pos_god=2026&tables=kupci; ") +
                           text);
    EXPECT_EQ(server.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpsRefusal,
                         ::testing::Values(RefusalCase{"Untrusted", TlsFront::Kind::SelfSigned,
                                                       "Sertifikat servera nije pouzdan."},
                                           RefusalCase{"OtherHost", TlsFront::Kind::OtherHost,
                                                       "Sertifikat ne pripada serveru 127.0.0.1."}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MovedCase {
    const char* name;
    TlsFront::Kind kind;
    const char* text; // the refusal; empty when the call succeeds
};

class HttpsMoved : public HttpsTest, public ::testing::WithParamInterface<MovedCase> {};

// A service that moved from http to https on the same host is followed
// there, and the certificate found there is checked like any other.
TEST_P(HttpsMoved, IsFollowedAndChecked) {
    const MovedCase& c = GetParam();
    CannedResponse moved = CannedResponse::raw("", "", 301);
    moved.headers = {{"Location", front.url(c.kind).toStdString() + "/sync/firms"}};
    server.queue("/sync/firms", moved);
    server.route("/sync/firms", CannedResponse::json(R"({"ok": true, "user_name": "Pera"})"));
    SyncApiClient client(SyncSettings{.serverUrl = server.baseUrl()});
    if (*c.text == 0) {
        EXPECT_EQ(runTask(client.fetchAllowedFirms(kToken)).userName, QStringLiteral("Pera"));
        ASSERT_EQ(server.requestCount(), 2u);
        EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer " + kToken.toStdString());
    } else {
        const auto error = platformError(client.fetchAllowedFirms(kToken));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->textForm(), QString::fromUtf8(c.text));
        EXPECT_EQ(server.requestCount(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpsMoved,
                         ::testing::Values(MovedCase{"Trusted", TlsFront::Kind::Trusted, ""},
                                           MovedCase{"Untrusted", TlsFront::Kind::SelfSigned,
                                                     "Sertifikat servera nije pouzdan."}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
