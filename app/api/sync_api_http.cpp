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

// A certificate that no authority the workstation trusts has signed: the
// chain ends in an unknown root, or there is no chain at all.
bool isUntrusted(QSslError::SslError error) {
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
        if (has(isUntrusted)) {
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

QCoro::Task<SyncHttpResponse> send(std::shared_ptr<QNetworkAccessManager> network, HttpRequest request) {
    const QUrl url(request.url);
    // A name under the reserved .invalid domain never resolves; say so at
    // once instead of waiting for a resolver that may be out of reach.
    const QString host = url.host();
    if (host == QLatin1String("invalid") || host.endsWith(QLatin1String(".invalid"))) {
        throw PlatformError(PlatformError::Kind::Network, QStringLiteral("Host %1 not found").arg(host));
    }
    QNetworkRequest req{url};
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // Each request on a connection of its own: a kept connection that the
    // server closes while it is idle would otherwise fail the next request,
    // which is never sent again.
    req.setRawHeader("Connection", "close");
    // HTTP/1.1 only: over HTTP/2 requests share one connection.
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto& [name, value] : request.headers) {
        req.setRawHeader(name, value);
    }

    // Every body goes through a device that reads once: the network library
    // would otherwise send the request a second time when the connection
    // drops before an answer.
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
    OnceDevice* const once = body.get();
    QNetworkReply* raw = nullptr;
    // A GET goes without a body: a body device slows its answer to a
    // crawl under Windows, and a GET sent again changes nothing.
    if (request.verb == "GET" && once->size() == 0) {
        raw = network->get(req);
    } else {
        req.setHeader(QNetworkRequest::ContentLengthHeader, once->size());
        req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        raw = request.verb == "POST" ? network->post(req, once)
                                     : network->sendCustomRequest(req, request.verb, once);
    }
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(raw);
    // The network side stops reading the socket while this much is unread,
    // so an answer never piles up in memory faster than it is taken in here,
    // and every limit below is checked within this much of being passed.
    raw->setReadBufferSize(kReadBufferBytes);

    QList<QSslError> certificateErrors;
    QObject::connect(raw, &QNetworkReply::sslErrors, raw,
                     [&certificateErrors](const QList<QSslError>& errors) { certificateErrors += errors; });

    // A failure inside a signal handler would end the program; it is kept
    // and fails this request instead.
    std::exception_ptr handlerFailure;
    auto guarded = [&handlerFailure, raw](auto&& body) {
        if (handlerFailure) {
            return;
        }
        try {
            body();
        } catch (...) {
            handlerFailure = std::current_exception();
            raw->abort();
        }
    };

    std::optional<QString> refusedHost;
    QObject::connect(raw, &QNetworkReply::redirected, raw, [&, raw, url](const QUrl& target) {
        guarded([&] {
            if (mayFollow(url, url.resolved(target))) {
                // The server answered and named where to send the request.
                once->allowRewind();
                emit raw->redirectAllowed();
            } else {
                refusedHost = target.host();
                raw->abort();
            }
        });
    });

    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    if (request.limit) {
        QObject::connect(&deadline, &QTimer::timeout, raw, [&timedOut, raw] {
            timedOut = true;
            raw->abort();
        });
        deadline.start(SyncApiClient::scaledLimit(*request.limit));
    }

    // No request waits forever on a peer that has gone quiet, whatever its
    // total limit: any byte in either direction starts the count again.
    bool silent = false;
    const std::chrono::milliseconds silenceLimit = SyncApiClient::silenceLimit();
    QTimer silence;
    silence.setSingleShot(true);
    silence.setTimerType(Qt::PreciseTimer);
    QObject::connect(&silence, &QTimer::timeout, raw, [&silent, raw] {
        silent = true;
        raw->abort();
    });
    const auto heard = [&silence] {
        silence.start();
    };
    QObject::connect(raw, &QNetworkReply::uploadProgress, &silence, heard);
    QObject::connect(raw, &QNetworkReply::downloadProgress, &silence, heard);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &silence, heard);
    QObject::connect(raw, &QNetworkReply::requestSent, &silence, heard);
    silence.start(silenceLimit);

    auto isSuccessStatus = [raw] {
        const int code = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return code >= 200 && code <= 299;
    };
    auto streamed = [&request, isSuccessStatus] {
        return request.bodyChunks && isSuccessStatus();
    };
    // The body of any other answer, gathered while it arrives, and cut off
    // as soon as it is known to be over the limit: a broken or hostile
    // server must not fill the workstation's memory.
    QByteArray kept;
    bool tooLarge = false;
    bool receiverStopped = false;
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [&, raw] {
        guarded([&] {
            const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
            if (!raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() || !length.isValid() ||
                streamed()) {
                return;
            }
            if (length.toLongLong() > SyncApiClient::kAnswerLimitBytes) {
                tooLarge = true;
                raw->abort();
            }
        });
    });
    auto take = [&, raw] {
        if (tooLarge || receiverStopped) {
            return;
        }
        if (streamed()) {
            if (!request.bodyChunks(raw->readAll())) {
                receiverStopped = true;
                raw->abort();
            }
            return;
        }
        const QByteArray piece = raw->readAll();
        if (kept.size() + piece.size() > SyncApiClient::kAnswerLimitBytes) {
            tooLarge = true;
            kept.clear();
            raw->abort();
            return;
        }
        kept.append(piece);
    };
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [&] { guarded(take); });

    co_await qCoro(raw).waitForFinished();
    deadline.stop();
    silence.stop();
    QObject::disconnect(raw, &QNetworkReply::readyRead, nullptr, nullptr);
    QObject::disconnect(raw, &QNetworkReply::metaDataChanged, nullptr, nullptr);
    QObject::disconnect(raw, &QNetworkReply::redirected, nullptr, nullptr);
    const bool resendRefused = once->rewindRefused();
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A redirect that keeps the body (307, 308) asks for the body again,
    // which the network library cannot have: the server answered, so the
    // request follows it here, under the same rules as any redirect.
    const int code = status.toInt();
    const QByteArray location = raw->rawHeader("Location");
    if (resendRefused && !handlerFailure && !timedOut && !silent && (code == 307 || code == 308) &&
        !location.isEmpty()) {
        const QUrl target = url.resolved(QUrl::fromEncoded(location));
        if (!mayFollow(url, target)) {
            throw PlatformError(PlatformError::Kind::Network, redirectRefusedText(target.host()));
        }
        if (request.redirectsLeft > 0) {
            once->allowRewind();
            if (once->reset()) {
                HttpRequest next = std::move(request);
                next.url = target.toString(QUrl::FullyEncoded);
                next.upload = body.release();
                --next.redirectsLeft;
                co_return co_await send(std::move(network), std::move(next));
            }
        }
    }
    // The device may hold its file open (mapped); the caller may delete the
    // file as soon as the answer is in, and Windows refuses while it is open.
    body.reset();

    if (!handlerFailure && !timedOut && !silent && !refusedHost) {
        // What arrived between the last readyRead and the end.
        guarded(take);
    }
    if (handlerFailure) {
        std::rethrow_exception(handlerFailure);
    }
    SyncHttpResponse out;
    out.status = status.toInt();
    out.contentType = raw->rawHeader("Content-Type");
    if (receiverStopped) {
        co_return out;
    }
    if (timedOut) {
        throw PlatformError(PlatformError::Kind::Timeout, timeoutText(*request.limit));
    }
    if (silent) {
        throw PlatformError(PlatformError::Kind::Timeout, silenceText(silenceLimit));
    }
    if (refusedHost) {
        throw PlatformError(PlatformError::Kind::Network, redirectRefusedText(*refusedHost));
    }
    if (tooLarge) {
        throw SyncApiException(SyncApiClient::_oversizeAnswerText(status.toInt()));
    }
    // The connection dropped before an answer and the request was to go out
    // again: it fails as the drop itself does.
    if (resendRefused && !status.isValid()) {
        throw PlatformError(PlatformError::Kind::Network, connectionClosedText());
    }
    if (isTransportFailure(raw->error(), status.isValid())) {
        throw PlatformError(PlatformError::Kind::Network, transportErrorText(*raw, certificateErrors, url));
    }
    out.body = std::move(kept);
    co_return out;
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
