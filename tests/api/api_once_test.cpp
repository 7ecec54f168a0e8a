// Each request goes out once. A peer that takes a request and drops the
// connection before any answer gets exactly one copy, and the call fails
// with the network's words for the drop: the client never sends the request
// again on its own, so a draft or a batch of rows cannot arrive twice.
#include "api_test_support.h"

#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

const QString kTok = QStringLiteral("tok");
const FirmCall kCall{QStringLiteral("7"), QStringLiteral("2026"), kTok};

enum class Drop { AfterTheHead, AfterTheBody };

// Reads each request's head and, unless told to drop there, its whole body
// (by its Content-Length), keeps a copy and closes the connection without a
// word.
class DroppingPeer {
public:
    explicit DroppingPeer(Drop drop) : _drop(drop) {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                ++connections;
                auto* buffer = new QByteArray;
                QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, buffer] { take(*socket, *buffer); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

    int connections = 0;
    // Each request's head and as much of its body as the peer read.
    QList<QByteArray> requests;

private:
    void take(QTcpSocket& socket, QByteArray& buffer) {
        buffer += socket.readAll();
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return;
        }
        qint64 length = 0;
        for (const QByteArray& line : buffer.left(headEnd).split('\n')) {
            if (line.toLower().startsWith("content-length:")) {
                length = line.mid(15).trimmed().toLongLong();
            }
        }
        const qint64 whole = headEnd + 4 + length;
        if (_drop == Drop::AfterTheBody && buffer.size() < whole) {
            return;
        }
        requests.append(buffer.left(_drop == Drop::AfterTheBody ? whole : headEnd + 4));
        buffer.clear();
        QObject::disconnect(&socket, &QTcpSocket::readyRead, nullptr, nullptr);
        socket.disconnectFromHost();
    }

    Drop _drop;
    QTcpServer _server;
};

enum class Call { TableRows, TableFile, Draft, Acknowledgement, LoginCode, FiscalList };

QCoro::Task<> run(SyncApiClient& client, Call call, QString draftPath) {
    switch (call) {
    case Call::TableRows: {
        QByteArray body = R"({"firm_id":"7","rows":[{"sifra":"A1"}]})";
        co_await client.uploadPcTable(std::move(body), kTok);
        break;
    }
    case Call::TableFile: {
        auto device = std::make_unique<QBuffer>();
        const QByteArray body = R"({"firm_id":"7","rows":[{"sifra":"A2"}]})";
        device->setData(body);
        device->open(QIODevice::ReadOnly);
        co_await client.uploadPcTable(std::unique_ptr<QIODevice>(std::move(device)), kTok);
        break;
    }
    case Call::Draft:
        co_await client.uploadLocalDraftXml(QStringLiteral("eotp"), draftPath, QStringLiteral("7"), kTok);
        break;
    case Call::Acknowledgement: {
        const QStringList pfrs{QStringLiteral("PFR-1")};
        co_await client.ackFiscalDeleted(kCall, pfrs);
        break;
    }
    case Call::LoginCode:
        co_await client.requestLoginCode(QStringLiteral("ana@example.com"), QStringLiteral("101"));
        break;
    case Call::FiscalList:
        co_await client.fetchFiscalList(kCall);
        break;
    }
}

// The text of the error the call ends with; empty (and a failure) when it
// succeeds.
QString failureOf(SyncApiClient& client, Call call, const QString& draftPath) {
    try {
        runTask(run(client, call, draftPath));
    } catch (const SyncApiException& e) {
        return e.message();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.kind(), PlatformError::Kind::Network);
        return e.textForm();
    }
    ADD_FAILURE() << "the call succeeded";
    return {};
}

struct OnceCase {
    const char* name;
    Call call;
    Drop drop;
    // What the request's copy holds, so that the peer is known to have it.
    const char* sent;
    const char* error;
};

void PrintTo(const OnceCase& c, std::ostream* os) {
    *os << c.name;
}

class DroppedConnection : public ApiTest, public ::testing::WithParamInterface<OnceCase> {};

TEST_P(DroppedConnection, GetsOneCopyAndTheCallFails) {
    const OnceCase& c = GetParam();
    QTemporaryDir folder;
    const QString draft = folder.filePath(QStringLiteral("otp-1.xml"));
    {
        QFile file(draft);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<otp>1</otp>");
    }
    DroppingPeer peer(c.drop);
    client.settings.serverUrl = peer.url();

    EXPECT_EQ(failureOf(client, c.call, draft), QString::fromUtf8(c.error));
    ASSERT_EQ(peer.requests.size(), 1);
    EXPECT_EQ(peer.connections, 1);
    EXPECT_TRUE(peer.requests.first().contains(c.sent)) << peer.requests.first().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedConnection,
    ::testing::Values(OnceCase{"TableRowsAfterTheBody", Call::TableRows, Drop::AfterTheBody,
                               R"("sifra":"A1")", "Connection closed"},
                      OnceCase{"TableRowsAfterTheHead", Call::TableRows, Drop::AfterTheHead,
                               "POST /sync/tables/upload", "Connection closed"},
                      OnceCase{"TableFileAfterTheBody", Call::TableFile, Drop::AfterTheBody,
                               R"("sifra":"A2")", "Connection closed"},
                      OnceCase{"DraftAfterTheBody", Call::Draft, Drop::AfterTheBody, "<otp>1</otp>",
                               "LOCAL XML mrežna greška: Connection closed"},
                      OnceCase{"DraftAfterTheHead", Call::Draft, Drop::AfterTheHead,
                               "POST /sync/drafts/upload", "LOCAL XML mrežna greška: Connection closed"},
                      OnceCase{"AcknowledgementAfterTheBody", Call::Acknowledgement, Drop::AfterTheBody,
                               R"("PFR-1")", "Connection closed"},
                      OnceCase{"LoginCodeAfterTheBody", Call::LoginCode, Drop::AfterTheBody,
                               "ana@example.com", "Connection closed"},
                      // A GET too: the server may count or log what it was asked.
                      OnceCase{"FiscalListAfterTheHead", Call::FiscalList, Drop::AfterTheHead,
                               "GET /fisk/list?", "Connection closed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A redirect that keeps the body is an answer, not a drop: the request
// follows it on the same server with its whole body, once.
struct KeptBodyCase {
    const char* name;
    Call call;
    const char* path;
    int status;
    const char* sent;
};

void PrintTo(const KeptBodyCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptBodyRedirect : public ApiTest, public ::testing::WithParamInterface<KeptBodyCase> {};

TEST_P(KeptBodyRedirect, SendsTheBodyOnceToTheNewAddress) {
    const KeptBodyCase& c = GetParam();
    QTemporaryDir folder;
    const QString draft = folder.filePath(QStringLiteral("otp-1.xml"));
    {
        QFile file(draft);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<otp>1</otp>");
    }
    CannedResponse moved = CannedResponse::raw("", "", c.status);
    moved.headers = {{"Location", std::string("/v2") + c.path}};
    server.queue(c.path, moved);
    server.queue(std::string("/v2") + c.path, CannedResponse::json(R"({"ok": true})"));

    runTask(run(client, c.call, draft));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, std::string("/v2") + c.path);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
    std::string received = requests[1].body;
    for (const auto& part : requests[1].parts) {
        received += part.content;
    }
    EXPECT_NE(received.find(c.sent), std::string::npos) << received;
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptBodyRedirect,
                         ::testing::Values(KeptBodyCase{.name = "Acknowledgement307",
                                                        .call = Call::Acknowledgement,
                                                        .path = "/fisk/deleted/ack",
                                                        .status = 307,
                                                        .sent = R"("PFR-1")"},
                                           KeptBodyCase{.name = "TableFile308",
                                                        .call = Call::TableFile,
                                                        .path = "/sync/tables/upload",
                                                        .status = 308,
                                                        .sent = R"("sifra":"A2")"},
                                           KeptBodyCase{.name = "Draft308",
                                                        .call = Call::Draft,
                                                        .path = "/sync/drafts/upload",
                                                        .status = 308,
                                                        .sent = "<otp>1</otp>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every request asks for a connection of its own, so that a connection the
// server closes while idle never meets the next request.
TEST_F(ApiTest, EveryRequestAsksForItsOwnConnection) {
    server.queue(CannedResponse::json(R"({"ok": true})"));
    server.queue(CannedResponse::json(R"({"ok": true, "rows": []})"));
    runTask(client.ackFiscalDeleted(kCall, {QStringLiteral("PFR-1")}));
    runTask(client.fetchFiscalList(kCall));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("Connection"), "close") << request.path;
    }
}

} // namespace
