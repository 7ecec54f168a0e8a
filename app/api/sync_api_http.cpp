#include "api/sync_api_http.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstring>

namespace qor::api_detail {

namespace {

struct LaterDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// Errors below 200 are those of the network and the proxy: whatever status
// may have arrived, the answer is incomplete. Content, protocol and server
// errors are HTTP answers with a status of their own.
bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus) {
    if (error == QNetworkReply::NoError) {
        return false;
    }
    return error < QNetworkReply::ContentAccessDenied || !hasStatus;
}

// A redirect is followed only to the same origin, or from http to https on
// the same host: the token and the device key must never reach another
// server, which the network library would otherwise send them to.
bool mayFollow(const QUrl& from, const QUrl& to) {
    if (to.host().compare(from.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    if (to.scheme() == from.scheme()) {
        return to.port() == from.port();
    }
    return from.scheme() == QLatin1String("http") && to.scheme() == QLatin1String("https");
}

// The description of a failed exchange. The two certificate faults an
// operator can act on (the authority is not installed, the address names
// another server) are said in the user's words; the rest as the network
// library says them.
QString transportErrorText(const QNetworkReply& reply, const QList<QSslError>& certificateErrors,
                           const QUrl& url) {
    if (reply.error() == QNetworkReply::SslHandshakeFailedError) {
        const auto has = [&certificateErrors](auto matches) {
            return std::any_of(certificateErrors.begin(), certificateErrors.end(),
                               [&matches](const QSslError& e) { return matches(e.error()); });
        };
        // An untrusted certificate says nothing about a name, whatever it holds.
        if (has(isUntrustedCertificate)) {
            return untrustedCertificateText();
        }
        if (has([](QSslError::SslError e) { return e == QSslError::HostNameMismatch; })) {
            return wrongHostCertificateText(url.host());
        }
    }
    return reply.errorString();
}

QString redirectRefusedText(const QString& host) {
    return QStringLiteral("Preusmerenje na drugi server je odbijeno (%1).").arg(host);
}

// Unread bytes the network side holds for one reply before it waits.
constexpr qint64 kReadBufferBytes = 256 * 1024;

} // namespace

// A certificate that no authority the workstation trusts has signed: the
// chain ends in an unknown root, or there is no chain at all.
bool isUntrustedCertificate(QSslError::SslError error) {
    switch (error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::InvalidCaCertificate:
        return true;
    default:
        return false;
    }
}

OnceDevice::~OnceDevice() {
    for (const Piece& piece : _pieces) {
        delete piece.device;
    }
}

void OnceDevice::append(QByteArray bytes) {
    const qint64 size = bytes.size();
    _pieces.append(Piece{.bytes = std::move(bytes), .size = size});
    _size += size;
}

void OnceDevice::append(std::unique_ptr<QIODevice> device) {
    const qint64 start = device->pos();
    const qint64 size = std::max<qint64>(0, device->size() - start);
    _pieces.append(Piece{.device = device.release(), .start = start, .size = size});
    _size += size;
}

bool OnceDevice::seek(qint64 pos) {
    if (pos == QIODevice::pos()) {
        return QIODevice::seek(pos);
    }
    return pos == 0 && reset();
}

bool OnceDevice::reset() {
    if (!_rewindAllowed) {
        _rewindRefused = true;
        return false;
    }
    _rewindAllowed = false;
    return rewind() && QIODevice::seek(0);
}

bool OnceDevice::rewind() {
    for (const Piece& piece : _pieces) {
        if (piece.device && !piece.device->seek(piece.start)) {
            return false;
        }
    }
    _index = 0;
    _inPiece = 0;
    return true;
}

qint64 OnceDevice::readData(char* data, qint64 maxSize) {
    qint64 done = 0;
    while (done < maxSize && _index < _pieces.size()) {
        const Piece& piece = _pieces.at(_index);
        const qint64 wanted = std::min(maxSize - done, piece.size - _inPiece);
        if (wanted <= 0) {
            ++_index;
            _inPiece = 0;
            continue;
        }
        qint64 got = 0;
        if (piece.device) {
            got = piece.device->read(data + done, wanted);
            // A file that shrank while it was sent gives a body shorter than
            // its declared length: that is a failure, never a short request.
            if (got <= 0) {
                setErrorString(piece.device->errorString());
                return done > 0 ? done : -1;
            }
        } else {
            std::memcpy(data + done, piece.bytes.constData() + _inPiece, size_t(wanted));
            got = wanted;
        }
        done += got;
        _inPiece += got;
    }
    return done;
}

QString connectionClosedText() {
    return QCoreApplication::translate("QHttp", "Connection closed");
}

QString untrustedCertificateText() {
    return QStringLiteral("Sertifikat servera nije pouzdan.");
}

QString wrongHostCertificateText(const QString& host) {
    return QStringLiteral("Sertifikat ne pripada serveru %1.").arg(host);
}

QString timeoutText(std::chrono::seconds limit) {
    return QStringLiteral("Mrežni zahtev je prekoračio vreme čekanja (%1 s).").arg(limit.count());
}

QString silenceText(std::chrono::milliseconds limit) {
    const qint64 seconds = std::max<qint64>(1, (limit.count() + 999) / 1000);
    return QStringLiteral("Mrežni zahtev je prekinut: %1 s nije razmenjen nijedan bajt sa serverom.")
        .arg(seconds);
}

namespace {

// A name under the reserved .invalid domain never resolves; say so at once
// instead of waiting for a resolver that may be out of reach.
void refuseReservedHost(const QUrl& url) {
    const QString host = url.host();
    if (host == QLatin1String("invalid") || host.endsWith(QLatin1String(".invalid"))) {
        throw PlatformError(PlatformError::Kind::Network, QStringLiteral("Host %1 not found").arg(host));
    }
}

QNetworkRequest networkRequest(const QUrl& url, const SyncHeaders& headers) {
    QNetworkRequest req{url};
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // Each request on a connection of its own: a kept connection that the
    // server closes while it is idle would otherwise fail the next request,
    // which is never sent again.
    req.setRawHeader("Connection", "close");
    // HTTP/1.1 only: over HTTP/2 requests share one connection.
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto& [name, value] : headers) {
        req.setRawHeader(name, value);
    }
    return req;
}

// Every body goes through a device that reads once: the network library
// would otherwise send the request a second time when the connection drops
// before an answer.
std::unique_ptr<OnceDevice> takeBody(HttpRequest& request) {
    std::unique_ptr<OnceDevice> body(dynamic_cast<OnceDevice*>(request.upload));
    if (!body) {
        body = std::make_unique<OnceDevice>();
        if (request.upload) {
            body->append(std::unique_ptr<QIODevice>(request.upload));
        } else {
            body->append(std::move(request.body));
        }
    }
    request.upload = nullptr;
    if (!body->isOpen()) {
        body->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    return body;
}

QNetworkReply* startReply(QNetworkAccessManager& network, QNetworkRequest req, const QByteArray& verb,
                          OnceDevice& body) {
    // A GET goes without a body: any body device, even an empty one, slows
    // its answer to a crawl under Windows, and a GET sent again changes
    // nothing on the server.
    if (verb == "GET" && body.size() == 0) {
        return network.get(req);
    }
    req.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    return verb == "POST" ? network.post(req, &body) : network.sendCustomRequest(req, verb, &body);
}

// One exchange on the wire: the reply, its limits, and the answer its
// handlers gather as it arrives. It stays where it was made: the handlers
// hold its address.
class Exchange {
public:
    Exchange(QNetworkAccessManager& network, const HttpRequest& request, const QUrl& url, OnceDevice& body)
        : _request(request), _url(url), _body(body),
          _reply(startReply(network, networkRequest(url, request.headers), request.verb, body)) {
        // The network side stops reading the socket while this much is
        // unread, so an answer never piles up in memory faster than it is
        // taken in here, and every limit below is checked within this much
        // of being passed.
        _reply->setReadBufferSize(kReadBufferBytes);
        watchCertificates();
        watchRedirects();
        watchTotalLimit();
        watchSilence();
        watchAnswer();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    QNetworkReply* reply() const { return _reply.get(); }

    // The reply has finished: nothing more reaches the handlers, and the
    // body is not looked at again (it may be gone).
    void finish();
    // Where a redirect that keeps the body (307, 308) sends the request;
    // the network library, which may not rewind the body, leaves it to us.
    // Raises for a target on another server.
    std::optional<QUrl> keptBodyRedirect() const;
    // The answer, or the failure the exchange ended with.
    SyncHttpResponse response();

private:
    void watchCertificates();
    void watchRedirects();
    void watchTotalLimit();
    void watchSilence();
    void watchAnswer();
    // A failure inside a signal handler would end the program; it is kept
    // and fails this request instead.
    template <typename Body>
    void guarded(Body&& body);
    bool isStreamed() const;
    void checkDeclaredLength();
    void take();
    bool endedByUs() const { return _handlerFailure || _timedOut || _silent || _refusedHost; }
    // A rewind was refused: the request was to go out again.
    bool resendRefused() const { return _resendRefused; }
    void throwFailure() const;

    const HttpRequest& _request;
    const QUrl _url;
    OnceDevice& _body;
    std::unique_ptr<QNetworkReply, LaterDeleter> _reply;
    QList<QSslError> _certificateErrors;
    std::exception_ptr _handlerFailure;
    std::optional<QString> _refusedHost;
    QTimer _deadline;
    bool _timedOut = false;
    QTimer _silence;
    std::chrono::milliseconds _silenceLimit{};
    bool _silent = false;
    // The body of any answer that is not streamed, gathered while it
    // arrives, and cut off as soon as it is known to be over the limit: a
    // broken or hostile server must not fill the workstation's memory.
    QByteArray _kept;
    bool _tooLarge = false;
    bool _receiverStopped = false;
    bool _resendRefused = false;
};

template <typename Body>
void Exchange::guarded(Body&& body) {
    if (_handlerFailure) {
        return;
    }
    try {
        body();
    } catch (...) {
        _handlerFailure = std::current_exception();
        _reply->abort();
    }
}

void Exchange::watchCertificates() {
    QObject::connect(_reply.get(), &QNetworkReply::sslErrors, _reply.get(),
                     [this](const QList<QSslError>& errors) { _certificateErrors += errors; });
}

void Exchange::watchRedirects() {
    QNetworkReply* const raw = _reply.get();
    QObject::connect(raw, &QNetworkReply::redirected, raw, [this, raw](const QUrl& target) {
        guarded([&] {
            if (mayFollow(_url, _url.resolved(target))) {
                // The server answered and named where to send the request.
                _body.allowRewind();
                emit raw->redirectAllowed();
            } else {
                _refusedHost = target.host();
                raw->abort();
            }
        });
    });
}

void Exchange::watchTotalLimit() {
    if (!_request.limit) {
        return;
    }
    _deadline.setSingleShot(true);
    _deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_deadline, &QTimer::timeout, _reply.get(), [this] {
        _timedOut = true;
        _reply->abort();
    });
    _deadline.start(SyncApiClient::scaledLimit(*_request.limit));
}

// No request waits forever on a peer that has gone quiet, whatever its
// total limit: any byte in either direction starts the count again.
void Exchange::watchSilence() {
    QNetworkReply* const raw = _reply.get();
    _silenceLimit = SyncApiClient::silenceLimit();
    _silence.setSingleShot(true);
    _silence.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_silence, &QTimer::timeout, raw, [this] {
        _silent = true;
        _reply->abort();
    });
    const auto heard = [this] {
        _silence.start();
    };
    QObject::connect(raw, &QNetworkReply::uploadProgress, &_silence, heard);
    QObject::connect(raw, &QNetworkReply::downloadProgress, &_silence, heard);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &_silence, heard);
    QObject::connect(raw, &QNetworkReply::requestSent, &_silence, heard);
    _silence.start(_silenceLimit);
}

void Exchange::watchAnswer() {
    QNetworkReply* const raw = _reply.get();
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw,
                     [this] { guarded([this] { checkDeclaredLength(); }); });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [this] { guarded([this] { take(); }); });
}

bool Exchange::isStreamed() const {
    if (!_request.bodyChunks) {
        return false;
    }
    const int code = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return code >= 200 && code <= 299;
}

void Exchange::checkDeclaredLength() {
    const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
    if (!_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() || !length.isValid() ||
        isStreamed()) {
        return;
    }
    if (length.toLongLong() > SyncApiClient::kAnswerLimitBytes) {
        _tooLarge = true;
        _reply->abort();
    }
}

void Exchange::take() {
    if (_tooLarge || _receiverStopped) {
        return;
    }
    if (isStreamed()) {
        if (!_request.bodyChunks(_reply->readAll())) {
            _receiverStopped = true;
            _reply->abort();
        }
        return;
    }
    const QByteArray piece = _reply->readAll();
    if (_kept.size() + piece.size() > SyncApiClient::kAnswerLimitBytes) {
        _tooLarge = true;
        _kept.clear();
        _reply->abort();
        return;
    }
    _kept.append(piece);
}

void Exchange::finish() {
    _deadline.stop();
    _silence.stop();
    QNetworkReply* const raw = _reply.get();
    QObject::disconnect(raw, &QNetworkReply::readyRead, nullptr, nullptr);
    QObject::disconnect(raw, &QNetworkReply::metaDataChanged, nullptr, nullptr);
    QObject::disconnect(raw, &QNetworkReply::redirected, nullptr, nullptr);
    _resendRefused = _body.rewindRefused();
}

std::optional<QUrl> Exchange::keptBodyRedirect() const {
    const int code = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray location = _reply->rawHeader("Location");
    if (!resendRefused() || endedByUs() || (code != 307 && code != 308) || location.isEmpty()) {
        return std::nullopt;
    }
    const QUrl target = _url.resolved(QUrl::fromEncoded(location));
    if (!mayFollow(_url, target)) {
        throw PlatformError(PlatformError::Kind::Network, redirectRefusedText(target.host()));
    }
    return target;
}

void Exchange::throwFailure() const {
    if (_timedOut) {
        throw PlatformError(PlatformError::Kind::Timeout, timeoutText(*_request.limit));
    }
    if (_silent) {
        throw PlatformError(PlatformError::Kind::Timeout, silenceText(_silenceLimit));
    }
    if (_refusedHost) {
        throw PlatformError(PlatformError::Kind::Network, redirectRefusedText(*_refusedHost));
    }
}

SyncHttpResponse Exchange::response() {
    if (!endedByUs()) {
        // What arrived between the last readyRead and the end.
        guarded([this] { take(); });
    }
    if (_handlerFailure) {
        std::rethrow_exception(_handlerFailure);
    }
    const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    SyncHttpResponse out;
    out.status = status.toInt();
    out.contentType = _reply->rawHeader("Content-Type");
    if (_receiverStopped) {
        return out;
    }
    throwFailure();
    if (_tooLarge) {
        throw SyncApiException(SyncApiClient::_oversizeAnswerText(out.status));
    }
    // The connection dropped before an answer and the request was to go out
    // again: it fails as the drop itself does.
    if (resendRefused() && !status.isValid()) {
        throw PlatformError(PlatformError::Kind::Network, connectionClosedText());
    }
    if (isTransportFailure(_reply->error(), status.isValid())) {
        throw PlatformError(PlatformError::Kind::Network,
                            transportErrorText(*_reply, _certificateErrors, _url));
    }
    out.body = std::move(_kept);
    return out;
}

} // namespace

namespace {

// Over a socket of its own, a redirect is followed under the same rules
// as one the network library reports: to the same server only, a 307 or
// 308 with the body made again, any other as a GET.
QCoro::Task<SyncHttpResponse> sendOverOwnSocket(std::shared_ptr<QNetworkAccessManager> network,
                                                HttpRequest request, QUrl url,
                                                std::unique_ptr<OnceDevice> body) {
    DirectAnswer answer = co_await sendDirect(request, url, *body);
    const int code = answer.response.status;
    const bool keepsBody = code == 307 || code == 308;
    if ((keepsBody || code == 301 || code == 302 || code == 303) && !answer.location.isEmpty()) {
        const QUrl target = url.resolved(QUrl::fromEncoded(answer.location));
        if (!mayFollow(url, target)) {
            throw PlatformError(PlatformError::Kind::Network, redirectRefusedText(target.host()));
        }
        if (request.redirectsLeft > 0) {
            HttpRequest next = std::move(request);
            next.url = target.toString(QUrl::FullyEncoded);
            --next.redirectsLeft;
            if (!keepsBody) {
                next.verb = "GET";
                body.reset();
                co_return co_await send(std::move(network), std::move(next));
            }
            body->allowRewind();
            if (body->reset()) {
                next.upload = body.release();
                co_return co_await send(std::move(network), std::move(next));
            }
        }
    }
    body.reset();
    co_return std::move(answer.response);
}

} // namespace

QCoro::Task<SyncHttpResponse> send(std::shared_ptr<QNetworkAccessManager> network, HttpRequest request) {
    const QUrl url(request.url);
    refuseReservedHost(url);
    std::unique_ptr<OnceDevice> body = takeBody(request);
    // Through a proxy the network library speaks for us: it knows the
    // proxy's ways and credentials.
    if (mayGoDirect(url)) {
        co_return co_await sendOverOwnSocket(std::move(network), std::move(request), url, std::move(body));
    }
    Exchange exchange(*network, request, url, *body);
    co_await qCoro(exchange.reply()).waitForFinished();
    exchange.finish();
    if (const std::optional<QUrl> target = exchange.keptBodyRedirect(); target && request.redirectsLeft > 0) {
        body->allowRewind();
        if (body->reset()) {
            HttpRequest next = std::move(request);
            next.url = target->toString(QUrl::FullyEncoded);
            next.upload = body.release();
            --next.redirectsLeft;
            co_return co_await send(std::move(network), std::move(next));
        }
    }
    // The device may hold its file open (mapped); the caller may delete the
    // file as soon as the answer is in, and Windows refuses while it is open.
    body.reset();
    co_return exchange.response();
}

Json requireSuccess(const SyncHttpResponse& response) {
    Json decoded = SyncApiClient::_decode(response);
    if (!SyncApiClient::_isSuccess(response, decoded)) {
        throw SyncApiException(SyncApiClient::_answerErrorText(response, decoded));
    }
    return decoded;
}

SyncRows objectRows(const Json& answer) {
    SyncRows rows;
    auto it = answer.find("rows");
    if (it == answer.end() || !it->is_array()) {
        return rows;
    }
    rows.reserve(qsizetype(it->size()));
    for (const Json& item : *it) {
        if (item.is_object()) {
            rows.append(item);
        }
    }
    return rows;
}

SyncHeaders authJsonHeaders(const QString& token) {
    SyncHeaders headers = SyncApiClient::_authHeaders(token);
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return headers;
}

QByteArray jsonBody(const Json& body) {
    const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

bool hasValue(const Json& object, const char* key) {
    if (!object.is_object()) {
        return false;
    }
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

QString memberText(const Json& object, const char* key) {
    return hasValue(object, key) ? textForm(object.at(key)) : QString();
}

} // namespace qor::api_detail
