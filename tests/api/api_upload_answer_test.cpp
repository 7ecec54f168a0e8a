// A table file goes up over a socket of its own and its answer is read
// there: every form of answer a server may give (by length, in chunks, to
// the close, after an interim answer), read whole or refused with the same
// texts as any other request, and the body arrives exactly as made.
#include "api_test_support.h"

#include <QBuffer>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

const QString kTok = QStringLiteral("tok");

// Reads one request whole (by its Content-Length), keeps it, writes the
// canned answer in the pieces given and then closes, unless told to hold
// the connection open.
class CannedPeer {
public:
    CannedPeer(QList<QByteArray> answer, bool holdOpen) : _answer(std::move(answer)), _holdOpen(holdOpen) {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { take(*socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

    int connections = 0;
    QByteArray request;

private:
    void take(QTcpSocket& socket) {
        request += socket.readAll();
        const qsizetype headEnd = request.indexOf("\r\n\r\n");
        if (headEnd < 0 || _answered) {
            return;
        }
        qint64 length = 0;
        for (const QByteArray& line : request.left(headEnd).split('\n')) {
            if (line.toLower().startsWith("content-length:")) {
                length = line.mid(15).trimmed().toLongLong();
            }
        }
        if (request.size() < headEnd + 4 + length) {
            return;
        }
        _answered = true;
        for (const QByteArray& piece : _answer) {
            socket.write(piece);
            socket.flush();
        }
        if (!_holdOpen) {
            socket.disconnectFromHost();
        }
    }

    QList<QByteArray> _answer;
    bool _holdOpen;
    bool _answered = false;
    QTcpServer _server;
};

// The table file's body: big enough to take many pieces of the socket.
QByteArray bodyOfRows(int rows) {
    QByteArray body = R"({"firm_id":"7","rows":[)";
    for (int i = 0; i < rows; ++i) {
        body +=
            (i ? "," : "") + QByteArray(R"({"sifra":"A)") + QByteArray::number(i) + R"(","naziv":"Olovka"})";
    }
    return body + "]}";
}

QCoro::Task<SyncTableUploadResult> uploadFile(SyncApiClient& client, QByteArray body) {
    auto device = std::make_unique<QBuffer>();
    device->setData(std::move(body));
    device->open(QIODevice::ReadOnly);
    co_return co_await client.uploadPcTable(std::unique_ptr<QIODevice>(std::move(device)), kTok);
}

QByteArray chunkedOf(const QByteArray& body) {
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += 7) {
        const QByteArray part = body.mid(at, 7);
        out += QByteArray::number(part.size(), 16) + ";x=1\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

const QByteArray kCounts = R"({"ok": true, "inserted": 3, "updated": 2, "skipped": 1})";
const QByteArray kJsonHead = "Content-Type: application/json\r\n";

struct AnswerCase {
    const char* name;
    QList<QByteArray> answer;
    bool holdOpen;
    // Empty: the upload succeeds with the counts 3, 2, 1.
    const char* error;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

const QByteArray kOversize = QByteArray::number(SyncApiClient::kAnswerLimitBytes + 1);

const AnswerCase kCases[] = {
    {"ByLength",
     {"HTTP/1.1 200 OK\r\n" + kJsonHead + "Content-Length: " + QByteArray::number(kCounts.size()) +
      "\r\n\r\n" + kCounts},
     true,
     ""},
    {"ByLengthInSmallPieces",
     {"HTTP/1.1 200 OK\r", "\n" + kJsonHead + "Content-Len", "gth: " + QByteArray::number(kCounts.size()),
      "\r\n\r", "\n" + kCounts.left(5), kCounts.mid(5)},
     true,
     ""},
    {"InChunks",
     {"HTTP/1.1 200 OK\r\n" + kJsonHead + "Transfer-Encoding: chunked\r\n\r\n" + chunkedOf(kCounts)},
     true,
     ""},
    {"ToTheClose", {"HTTP/1.1 200 OK\r\n" + kJsonHead + "\r\n" + kCounts}, false, ""},
    {"AfterAnInterimAnswer",
     {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n" + kJsonHead + "Content-Length: " +
                                           QByteArray::number(kCounts.size()) + "\r\n\r\n" + kCounts},
     true,
     ""},
    {"RefusalWithItsText",
     {"HTTP/1.1 422 Unprocessable\r\n" + kJsonHead + "Content-Length: 28\r\n\r\n" +
      R"({"detail": "Nema kolone X."})"},
     true,
     "Nema kolone X."},
    {"CutBeforeItsLength",
     {"HTTP/1.1 200 OK\r\n" + kJsonHead + "Content-Length: 500\r\n\r\n" + kCounts},
     false,
     "Connection closed"},
    {"CutInsideAChunk",
     {"HTTP/1.1 200 OK\r\n" + kJsonHead + "Transfer-Encoding: chunked\r\n\r\n" + "40\r\n" + kCounts.left(10)},
     false,
     "Connection closed"},
    {"NotHttp", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, false, "Server je vratio neispravan HTTP odgovor."},
    {"DeclaredOverTheLimit",
     {"HTTP/1.1 200 OK\r\n" + kJsonHead + "Content-Length: " + kOversize + "\r\n\r\n{"},
     true,
     "Server je vratio prevelik odgovor (HTTP 200): više od 32 MB."},
};

class UploadAnswer : public ApiTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UploadAnswer, IsReadAsAnyOther) {
    const AnswerCase& c = GetParam();
    CannedPeer peer(c.answer, c.holdOpen);
    client.settings.serverUrl = peer.url();
    const QByteArray body = bodyOfRows(20000);

    QString error;
    std::optional<SyncTableUploadResult> result;
    try {
        result = runTask(uploadFile(client, body));
    } catch (const SyncApiException& e) {
        error = e.message();
    } catch (const PlatformError& e) {
        error = e.textForm();
    }
    EXPECT_EQ(error, QString::fromUtf8(c.error));
    if (std::string(c.error).empty() && result) {
        EXPECT_EQ(result->inserted, 3);
        EXPECT_EQ(result->updated, 2);
        EXPECT_EQ(result->skipped, 1);
    }
    EXPECT_EQ(peer.connections, 1);
    const qsizetype headEnd = peer.request.indexOf("\r\n\r\n");
    ASSERT_GT(headEnd, 0);
    const QByteArray head = peer.request.left(headEnd);
    EXPECT_TRUE(head.startsWith("POST /sync/tables/upload HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
    EXPECT_TRUE(head.contains("\r\nAuthorization: Bearer tok\r\n"));
    EXPECT_TRUE(peer.request.mid(headEnd + 4) == body) << "the body arrived changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadAnswer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A token the server handed out with a line end in it would add a header
// line of its own: the request is not sent at all.
TEST_F(ApiTest, ATokenWithALineEndIsNotSent) {
    CannedPeer peer({"HTTP/1.1 200 OK\r\n" + kJsonHead + "Content-Length: 2\r\n\r\n{}"}, true);
    client.settings.serverUrl = peer.url();
    for (const QString& token : {QStringLiteral("tok\r\nX-Firm: 9"), QStringLiteral("tok\nX-Firm: 9")}) {
        const auto error = platformError(client.fetchAllowedFirms(token));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->textForm(),
                  QStringLiteral("Zahtev nije poslat: zaglavlje Authorization nije ispravno."));
    }
    EXPECT_EQ(peer.connections, 0);
    EXPECT_TRUE(peer.request.isEmpty());
}

} // namespace

namespace {

// Through a proxy the request is the network library's to carry: the
// proxy gets it in the form proxies take (the whole address in the request
// line), and the answer comes back as from the server itself. Nothing here
// resolves or reaches the server's name.
class ThroughAProxy : public ApiTest, public ::testing::WithParamInterface<bool> {
protected:
    ~ThroughAProxy() override {
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    }
};

TEST_P(ThroughAProxy, TheProxyGetsTheWholeAddress) {
    const bool upload = GetParam();
    const QByteArray answer = upload ? kCounts : QByteArray(R"({"ok": true, "user_name": "Pera"})");
    CannedPeer proxy({"HTTP/1.1 200 OK\r\n" + kJsonHead +
                      "Content-Length: " + QByteArray::number(answer.size()) + "\r\n\r\n" + answer},
                     true);
    const quint16 port = QUrl(proxy.url()).port();
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
    client.settings.serverUrl = QStringLiteral("http://qor-sync.example.test:8080");

    if (upload) {
        EXPECT_EQ(runTask(uploadFile(client, bodyOfRows(10))).inserted, 3);
    } else {
        EXPECT_EQ(runTask(client.fetchAllowedFirms(kTok)).userName, QStringLiteral("Pera"));
    }
    const QByteArray line = proxy.request.left(proxy.request.indexOf("\r\n"));
    EXPECT_EQ(line.toStdString(), upload
                                      ? "POST http://qor-sync.example.test:8080/sync/tables/upload HTTP/1.1"
                                      : "GET http://qor-sync.example.test:8080/sync/firms HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(Requests, ThroughAProxy, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("Upload") : std::string("Get");
});

} // namespace
