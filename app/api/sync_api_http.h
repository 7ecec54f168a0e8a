#pragma once

// The HTTP exchange under every endpoint of SyncApiClient. Internal to the
// api module.

#include "api/sync_api_client.h"

#include <QCoroTask>
#include <functional>
#include <optional>

class QHttpMultiPart;
class QIODevice;
class QNetworkAccessManager;

namespace qor::api_detail {

struct HttpRequest {
    QByteArray verb = "GET";
    QString url;
    SyncHeaders headers;
    QByteArray body;
    // Taken over by the request when set; sent instead of body with POST.
    QHttpMultiPart* multipart = nullptr;
    // The same for a body read from a device as the network takes it; its
    // size() is sent as the length, and it is never held whole.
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
};

// Sends the request and waits for the whole answer. Any HTTP status is an
// answer. An answer read whole (every answer without bodyChunks, and every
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
