#pragma once

// The HTTP exchange under every endpoint of SyncApiClient. Internal to the
// api module.

#include "api/sync_api_client.h"

#include <QByteArray>
#include <QCoroTask>
#include <QIODevice>
#include <QList>
#include <QSslError>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace qor::api_detail {

// A request body that is read through once, from its pieces in order. The
// network library sends a request again on its own when the connection
// drops before an answer, rewinding the body first; a body that refuses to
// rewind makes it fail the request instead. The server may have taken the
// first copy (rows, a draft), so it must never get a second.
class OnceDevice final : public QIODevice {
public:
    OnceDevice() = default;
    ~OnceDevice() override;

    // Before open(). A device is taken over, read from where it stands to its
    // end; it must be open and not sequential.
    void append(QByteArray bytes);
    void append(std::unique_ptr<QIODevice> device);

    bool isSequential() const override { return false; }
    qint64 size() const override { return _size; }
    bool seek(qint64 pos) override;
    bool reset() override;

    // The next rewind is let through: the server answered and asked for the
    // request again elsewhere (a redirect that keeps the body).
    void allowRewind() { _rewindAllowed = true; }
    // A rewind was asked for and refused: the request was to go out again.
    bool rewindRefused() const { return _rewindRefused; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    struct Piece {
        QByteArray bytes;
        QIODevice* device = nullptr;
        qint64 start = 0;
        qint64 size = 0;
    };
    bool rewind();

    QList<Piece> _pieces;
    qint64 _size = 0;
    qsizetype _index = 0;
    qint64 _inPiece = 0;
    bool _rewindAllowed = false;
    bool _rewindRefused = false;
};

struct HttpRequest {
    QByteArray verb = "GET";
    QString url;
    SyncHeaders headers;
    QByteArray body;
    // Taken over by the request when set: a body read from a device as the
    // network takes it, sent instead of body with POST; its size() is sent as
    // the length, and it is never held whole. It must not be sequential.
    QIODevice* upload = nullptr;
    // Nominal total limit of the whole exchange, sending and receiving;
    // none when empty. It is scaled by SyncApiClient::timeLimitScale().
    std::optional<std::chrono::seconds> limit;
    // When set, the body of a 2xx answer goes here piece by piece as it
    // arrives instead of into the response; the receiver bounds what it
    // keeps. Returning false stops the answer: the reply is aborted and
    // send() returns the status and headers with an empty body, leaving the
    // judgement to the receiver. Whatever it raises fails the request.
    std::function<bool(QByteArrayView)> bodyChunks;
    // Redirects that keep the body (307, 308) still followed for a request
    // with one.
    int redirectsLeft = 10;
};

// Sends the request, at most once, and waits for the whole answer. (Only
// through a proxy, where the network library carries it, may a GET go out
// a second time when its connection drops before an answer.) Any HTTP
// status is an answer. An answer read whole (every answer without bodyChunks, and every
// refusal) is aborted when its declared length or the bytes received pass
// SyncApiClient::kAnswerLimitBytes, and raises SyncApiException with
// _oversizeAnswerText. Raises PlatformError(Timeout) when the total limit
// passes or nothing moved in either direction for
// SyncApiClient::silenceLimit(), and PlatformError(Network) with the
// transport's description when no usable answer arrived (refused, not
// resolved, TLS, connection lost); a server certificate refused as
// untrusted or as another server's is described by untrustedCertificateText
// or wrongHostCertificateText. A failure while taking the answer in (an
// allocation that fails) fails the request, never the program.
// Callers build the request in a named variable first: GCC 12 destroys an
// aggregate temporary inside a co_await expression twice.
QCoro::Task<SyncHttpResponse> send(std::shared_ptr<QNetworkAccessManager> network, HttpRequest request);

// One request over a socket of its own, when no proxy stands between
// (sync_api_direct.cpp): the answer as read, with the redirect target it
// names, if any. Raises as send() does.
struct DirectAnswer {
    SyncHttpResponse response;
    QByteArray location;
};
bool mayGoDirect(const QUrl& url);
QCoro::Task<DirectAnswer> sendDirect(const HttpRequest& request, QUrl url, OnceDevice& body);

// A certificate that no authority the workstation trusts has signed.
bool isUntrustedCertificate(QSslError::SslError error);

// The network library's words for a connection that ended before an answer.
QString connectionClosedText();
// "Sertifikat servera nije pouzdan."
QString untrustedCertificateText();
// "Sertifikat ne pripada serveru <host>."
QString wrongHostCertificateText(const QString& host);

// The text of the time-out error for a nominal limit.
QString timeoutText(std::chrono::seconds limit);
// The text of the error of a request during which nothing moved.
QString silenceText(std::chrono::milliseconds limit);

// The decoded answer, raising SyncApiException with its error text unless
// the success rule holds.
Json requireSuccess(const SyncHttpResponse& response);

// The JSON objects of a "rows" member, in order; other elements are
// skipped; an empty list when it is missing or not an array.
SyncRows objectRows(const Json& answer);

// _authHeaders plus "Content-Type": "application/json".
SyncHeaders authJsonHeaders(const QString& token);

// Compact UTF-8 JSON text of a request body.
QByteArray jsonBody(const Json& body);

// A JSON string of a QString.
inline Json jstr(const QString& text) {
    return Json(text.toStdString());
}

// Text form of a member: empty when it is missing or null.
QString memberText(const Json& object, const char* key);
// Whether a member is present and not null.
bool hasValue(const Json& object, const char* key);

} // namespace qor::api_detail
