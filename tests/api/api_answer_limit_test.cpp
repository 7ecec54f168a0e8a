// Answers read whole are cut off as they arrive once they pass the size
// limit, with or without a declared length; one just under it is read.
#include "api_test_support.h"

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

const QString kTok = QStringLiteral("tok");
const FirmCall kFirmCall{.firmId = QStringLiteral("7"), .year = QStringLiteral("2026"), .token = kTok};

// A JSON answer of exactly `size` bytes. It goes as "octet-stream", which
// the test server never compresses: the client would refuse a padding that
// shrinks a thousandfold as a decompression bomb first.
CannedResponse answerOfSize(qint64 size, int status = 200) {
    const std::string head = R"({"ok":true,"rows":[],"pad":")";
    const std::string tail = R"("})";
    return CannedResponse::raw(head + std::string(std::size_t(size) - head.size() - tail.size(), 'x') + tail,
                               "application/octet-stream", status);
}

enum class Call { FiscalList, BothChanges };

QCoro::Task<> call(SyncApiClient& c, Call which) {
    if (which == Call::FiscalList) {
        co_await c.fetchFiscalList(kFirmCall);
    } else {
        const QStringList keys{QStringLiteral("SIF")};
        co_await c.fetchBothTableChanges(kFirmCall, QStringLiteral("00000000000000"), 0, keys,
                                         QStringLiteral("KUPCI"));
    }
}

struct OversizeCase {
    std::string name;
    Call call;
    int status;
    bool chunked;
};

class OversizeAnswer : public ApiTest, public ::testing::WithParamInterface<OversizeCase> {};

// The answer never completes: the client must give up on what it has seen
// (the declared length, or the bytes so far), not wait for the end or for
// its time limit.
TEST_P(OversizeAnswer, IsAbortedAsItArrivesWithItsStatus) {
    const OversizeCase& c = GetParam();
    const ScopedTimeScale quick(0.5);
    CannedResponse answer = answerOfSize(SyncApiClient::kAnswerLimitBytes + 1, c.status);
    answer.chunked = c.chunked;
    answer.holdOpen = true;
    server.queue(answer);
    EXPECT_EQ(apiError(call(client, c.call)),
              QStringLiteral("Server je vratio prevelik odgovor (HTTP %1): više od 32 MB.").arg(c.status));
    EXPECT_EQ(server.requestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OversizeAnswer,
                         ::testing::Values(OversizeCase{"DeclaredLength", Call::FiscalList, 200, false},
                                           OversizeCase{"Chunked", Call::FiscalList, 200, true},
                                           OversizeCase{"ErrorBodyDeclared", Call::FiscalList, 500, false},
                                           OversizeCase{"ErrorBodyChunked", Call::FiscalList, 503, true},
                                           // A feed streams its rows, but not its refusal.
                                           OversizeCase{"FeedErrorBodyChunked", Call::BothChanges, 502,
                                                        true}),
                         [](const auto& info) { return info.param.name; });

class AnswerAtTheLimit : public ApiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AnswerAtTheLimit, IsReadWhole) {
    CannedResponse answer = answerOfSize(SyncApiClient::kAnswerLimitBytes);
    answer.chunked = GetParam();
    server.queue(answer);
    EXPECT_TRUE(runTask(client.fetchFiscalList(kFirmCall)).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerAtTheLimit, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("Chunked") : std::string("DeclaredLength");
});

// A refusal just over the limit is reported as too large, not by its text.
TEST_F(ApiTest, RefusalOverTheLimitIsNamedTooLarge) {
    server.queue(answerOfSize(SyncApiClient::kAnswerLimitBytes + 1, 403));
    EXPECT_EQ(apiError(client.fetchAllowedFirms(kTok)),
              QStringLiteral("Server je vratio prevelik odgovor (HTTP 403): više od 32 MB."));
}

} // namespace
