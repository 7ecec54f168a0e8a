// No request waits forever: whatever its total limit, a request fails once
// nothing has moved for the silence limit, whether the server stalls before
// its headers or in the middle of its body; a slow but steady answer is
// read. Answers that never end stop at their caps as they arrive.
#include "api_test_support.h"

#include <QBuffer>
#include <QElapsedTimer>

using namespace apitest;
using namespace qor;
using namespace std::chrono_literals;
using qortest::runTask;

namespace {

const QString kTok = QStringLiteral("tok");
const FirmCall kCall{QStringLiteral("7"), QStringLiteral("2026"), kTok};

// Lowers the silence limit for the lifetime of the object.
class ScopedSilence {
public:
    explicit ScopedSilence(std::chrono::milliseconds limit) { SyncApiClient::setSilenceLimit(limit); }
    ~ScopedSilence() { SyncApiClient::setSilenceLimit(0ms); }
};

// The requests the Parts left without any limit, and two with a total
// limit far longer than the silence.
enum class Call { Renewal, FirmList, EotpFeed, EracFeed, Manifest, BothFeed, DocumentFile };

QCoro::Task<> call(SyncApiClient& c, Call which) {
    switch (which) {
    case Call::Renewal: {
        SyncLoginData login;
        login.pib = QStringLiteral("101");
        login.userToken = QStringLiteral("key");
        co_await c.renewLoginToken(login);
        break;
    }
    case Call::FirmList:
        co_await c.fetchAllowedFirms(kTok);
        break;
    case Call::EotpFeed:
        co_await c.fetchEotpChanges(kCall, QStringLiteral("00000000000000"), 0);
        break;
    case Call::EracFeed:
        co_await c.fetchEracChanges(kCall, QStringLiteral("00000000000000"), 0);
        break;
    case Call::Manifest:
        co_await c.fetchDocumentManifest(kCall, QStringLiteral("EOTP"));
        break;
    case Call::BothFeed: {
        const QStringList keys{QStringLiteral("SIF")};
        co_await c.fetchBothTableChanges(kCall, QStringLiteral("00000000000000"), 0, keys,
                                         QStringLiteral("KUPCI"));
        break;
    }
    case Call::DocumentFile:
        co_await c.downloadDocumentFile(kCall.firmId, QStringLiteral("EOTP"), QStringLiteral("a.pdf"),
                                        QStringLiteral("WEB"), kTok);
        break;
    }
}

enum class Stall { BeforeHeaders, InsideTheBody };

struct SilenceCase {
    std::string name;
    Call call;
    Stall stall;
};

class SilentServer : public ApiTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentServer, FailsTheRequestAfterTheSilenceLimit) {
    const SilenceCase& c = GetParam();
    // Any stall ends the same way, so a short limit proves the rule; the
    // text gives whole seconds, at least one.
    const ScopedSilence quick(300ms);
    CannedResponse answer =
        CannedResponse::raw(R"({"ok": true, "rows": [{"a": 1},)", "application/octet-stream");
    if (c.stall == Stall::BeforeHeaders) {
        answer.delay = 60s;
    } else {
        answer.holdOpen = true;
    }
    server.queue(answer);

    QElapsedTimer clock;
    clock.start();
    const auto error = platformError(call(client, c.call));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PlatformError::Kind::Timeout);
    EXPECT_EQ(error->textForm(),
              QStringLiteral("Mrežni zahtev je prekinut: 1 s nije razmenjen nijedan bajt sa serverom."));
    // Far below the stall, and the request was not given up early.
    EXPECT_GE(clock.elapsed(), 270);
    EXPECT_LT(clock.elapsed(), 30'000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentServer,
    ::testing::Values(SilenceCase{"RenewalBeforeHeaders", Call::Renewal, Stall::BeforeHeaders},
                      SilenceCase{"RenewalInsideTheBody", Call::Renewal, Stall::InsideTheBody},
                      SilenceCase{"FirmListBeforeHeaders", Call::FirmList, Stall::BeforeHeaders},
                      SilenceCase{"FirmListInsideTheBody", Call::FirmList, Stall::InsideTheBody},
                      SilenceCase{"EotpFeedBeforeHeaders", Call::EotpFeed, Stall::BeforeHeaders},
                      SilenceCase{"EotpFeedInsideTheBody", Call::EotpFeed, Stall::InsideTheBody},
                      SilenceCase{"EracFeedInsideTheBody", Call::EracFeed, Stall::InsideTheBody},
                      SilenceCase{"ManifestBeforeHeaders", Call::Manifest, Stall::BeforeHeaders},
                      SilenceCase{"ManifestInsideTheBody", Call::Manifest, Stall::InsideTheBody},
                      SilenceCase{"BothFeedInsideTheBody", Call::BothFeed, Stall::InsideTheBody},
                      SilenceCase{"DocumentFileInsideTheBody", Call::DocumentFile, Stall::InsideTheBody}),
    [](const auto& info) { return info.param.name; });

// Silence is about nothing moving, not about taking long: an answer that
// trickles in for several times the limit is read whole.
TEST_F(ApiTest, SteadyTrickleOutlastsTheSilenceLimit) {
    const ScopedSilence quick(400ms);
    CannedResponse answer = CannedResponse::raw(R"({"ok":true,"user_name":"Ana","firms":[]})", "text/plain");
    answer.trickleEvery = 40ms; // about 1.6 s in all
    server.queue(answer);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(runTask(client.fetchAllowedFirms(kTok)).userName, QStringLiteral("Ana"));
    EXPECT_GT(clock.elapsed(), 800);
}

// A peer that takes the connection and then reads nothing: the upload
// fills the socket's buffers and stops, and the silence ends the request
// while its body is still on its way.
TEST_F(ApiTest, UploadToAPeerThatStopsReadingFails) {
    const ScopedSilence quick(300ms);
    QTcpServer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost, 0));
    client.settings.serverUrl = QStringLiteral("http://127.0.0.1:%1").arg(peer.serverPort());
    const auto error = platformError(client.uploadPcTable(QByteArray(64 << 20, 'x'), kTok));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PlatformError::Kind::Timeout);
}

// ---- Answers that never end ---------------------------------------------------------------

struct EndlessCase {
    std::string name;
    Call call;
    std::string head;
    std::string endless;
    const char* error;
};

class EndlessAnswer : public ApiTest, public ::testing::WithParamInterface<EndlessCase> {};

// Each stops at its cap while the bytes keep coming; without one it would
// run (and grow) until the server gave up.
TEST_P(EndlessAnswer, StopsAtItsCap) {
    const EndlessCase& c = GetParam();
    CannedResponse answer = CannedResponse::raw(c.head, "application/octet-stream");
    answer.endless = c.endless;
    server.queue(answer);
    EXPECT_EQ(apiError(call(client, c.call)), QString::fromUtf8(c.error));
}

const char* const kRowTooLarge =
    "Server je vratio prevelik red (HTTP 200): jedna vrednost ima više od 32 MB.";
const char* const kAnswerTooLarge = "Server je vratio prevelik odgovor (HTTP 200): više od 32 MB.";

INSTANTIATE_TEST_SUITE_P(Cases, EndlessAnswer,
                         ::testing::Values(
                             // One string value inside one row that never closes.
                             EndlessCase{.name = "EotpValueInARow",
                                         .call = Call::EotpFeed,
                                         .head = R"({"ok":true,"rows":[{"ID":")",
                                         .endless = "x",
                                         .error = kRowTooLarge},
                             EndlessCase{.name = "EracValueInARow",
                                         .call = Call::EracFeed,
                                         .head = R"({"ok":true,"rows":[{"ID":")",
                                         .endless = "xy",
                                         .error = kRowTooLarge},
                             EndlessCase{.name = "BothNestedArrays",
                                         .call = Call::BothFeed,
                                         .head = R"({"ok":true,"rows":[{"A":[1,2,)",
                                         .endless = "3,",
                                         .error = kRowTooLarge},
                             // A member beside "rows" that never ends.
                             EndlessCase{.name = "FeedMemberValue",
                                         .call = Call::EotpFeed,
                                         .head = R"({"rows":[],"note":")",
                                         .endless = "z",
                                         .error = kRowTooLarge},
                             // An endless key.
                             EndlessCase{.name = "FeedKey",
                                         .call = Call::EotpFeed,
                                         .head = R"({"ok":true,")",
                                         .endless = "k",
                                         .error = kRowTooLarge},
                             // Answers read whole stop at the whole-answer cap.
                             EndlessCase{.name = "FirmList",
                                         .call = Call::FirmList,
                                         .head = R"({"ok":true,"firms":[)",
                                         .endless = R"({"id":1},)",
                                         .error = kAnswerTooLarge},
                             EndlessCase{.name = "Manifest",
                                         .call = Call::Manifest,
                                         .head = R"({"ok":true,"files":[)",
                                         .endless = R"({"relative_path":"a"},)",
                                         .error = kAnswerTooLarge},
                             EndlessCase{.name = "Renewal",
                                         .call = Call::Renewal,
                                         .head = R"({"ok":true,"token":")",
                                         .endless = "t",
                                         .error = kAnswerTooLarge}),
                         [](const auto& info) { return info.param.name; });

// Rows of an ordinary size keep coming: that is a long feed, not a fault,
// and it is not capped here (the stage writes the rows to a file as they
// come); a fault after the rows still fails it.
TEST_F(ApiTest, FeedOfManySmallRowsIsNotCapped) {
    std::string body = R"({"ok":true,"rows":[)";
    const std::string row = R"({"ID":"1234567890","NAZIV":")" + std::string(200, 'n') + R"("},)";
    while (body.size() < std::size_t(SyncApiClient::kAnswerLimitBytes) + (4 << 20)) {
        body += row;
    }
    body += R"({"ID":"last"}]})";
    server.queue(CannedResponse::raw(body, "application/octet-stream"));
    const SyncRows rows = runTask(client.fetchEotpChanges(kCall, QStringLiteral("00000000000000"), 0));
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.last().at("ID"), "last");
}

// ---- A document larger than its room ---------------------------------------------------------

struct DocumentSizeCase {
    std::string name;
    std::size_t bodyBytes;
    bool endless;
    qint64 maxBytes;
    bool fits;
};

class DocumentIntoDevice : public ApiTest, public ::testing::WithParamInterface<DocumentSizeCase> {};

TEST_P(DocumentIntoDevice, WritesAtMostItsRoom) {
    const DocumentSizeCase& c = GetParam();
    CannedResponse answer = CannedResponse::raw(std::string(c.bodyBytes, 'd'), "application/octet-stream");
    if (c.endless) {
        answer.endless = "d";
    }
    server.queue(answer);
    QByteArray written;
    QBuffer device(&written);
    device.open(QIODevice::WriteOnly);
    auto download = client.downloadDocumentFile(kCall.firmId, QStringLiteral("EOTP"), QStringLiteral("a.pdf"),
                                                QStringLiteral("WEB"), kTok, device, c.maxBytes);
    if (c.fits) {
        EXPECT_EQ(runTask(std::move(download)), qint64(c.bodyBytes));
        EXPECT_EQ(written.size(), qint64(c.bodyBytes));
    } else {
        EXPECT_EQ(apiError(std::move(download)), SyncApiClient::_tooLongFileText(c.maxBytes));
        EXPECT_LE(written.size(), c.maxBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DocumentIntoDevice,
                         ::testing::Values(DocumentSizeCase{.name = "ExactlyItsRoom",
                                                            .bodyBytes = 300'000,
                                                            .endless = false,
                                                            .maxBytes = 300'000,
                                                            .fits = true},
                                           DocumentSizeCase{.name = "OneByteOver",
                                                            .bodyBytes = 300'001,
                                                            .endless = false,
                                                            .maxBytes = 300'000,
                                                            .fits = false},
                                           DocumentSizeCase{.name = "EndlessFile",
                                                            .bodyBytes = 10,
                                                            .endless = true,
                                                            .maxBytes = 5 << 20,
                                                            .fits = false}),
                         [](const auto& info) { return info.param.name; });

// ---- Allocation failures -------------------------------------------------------------------

// A device that runs out of memory on its first write.
class ExhaustedDevice : public QIODevice {
protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64) override { throw std::bad_alloc(); }
};

// A failure inside the reply's signal handlers fails that request; the
// program goes on, and the next request on the same client works.
TEST_F(ApiTest, AnAllocationFailureWhileTheAnswerArrivesFailsOnlyThatRequest) {
    server.queue(CannedResponse::raw(std::string(100'000, 'd'), "application/octet-stream"));
    ExhaustedDevice device;
    device.open(QIODevice::WriteOnly);
    bool failed = false;
    try {
        runTask(client.downloadDocumentFile(kCall.firmId, QStringLiteral("EOTP"), QStringLiteral("a.pdf"),
                                            QStringLiteral("WEB"), kTok, device, 1 << 20));
    } catch (const std::bad_alloc& e) {
        failed = true;
        EXPECT_EQ(errorText(e), QStringLiteral("Nema dovoljno memorije (std::bad_alloc)."));
    }
    EXPECT_TRUE(failed);

    server.queue(CannedResponse::json(R"({"ok": true, "rows": [{"ID": "1"}]})"));
    EXPECT_EQ(runTask(client.fetchEotpChanges(kCall, QStringLiteral("00000000000000"), 0)).size(), 1);
}

// A row sink that runs out of memory: the feed fails with it once the
// answer is in, and the rows after it are only checked.
class ExhaustedSink final : public SyncRowSink {
public:
    void restart() override {}
    qor::SyncRowFault row(std::string_view) override {
        ++rows;
        throw std::bad_alloc();
    }
    int rows = 0;
};

TEST_F(ApiTest, ARowSinkOutOfMemoryFailsTheFeed) {
    server.queue(CannedResponse::json(R"({"ok": true, "rows": [{"ID": "1"}, {"ID": "2"}]})"));
    ExhaustedSink sink;
    EXPECT_THROW(runTask(client.streamEotpChanges(kCall, QStringLiteral("00000000000000"), 0, sink)),
                 std::bad_alloc);
    EXPECT_EQ(sink.rows, 1);
}

} // namespace
