// Every request, when no proxy stands between, goes over a socket of its
// own. The network library sends a request again on its own when the
// connection drops before an answer (a GET can only be kept from that by
// an upload device, with which Windows reads its answer many times
// slower), and hands a body to its own thread 16 KB at a time, a round trip
// of wake-ups each, which made a table upload cost twice what the wire
// does. Here the request goes out exactly once, its body in large pieces
// as the socket drains, and the answer is read under the same limits as
// before: the size cap, the total limit and the silence limit.
#include "api/sync_api_http.h"

#include <QCoroSignal>
#include <QNetworkProxyFactory>
#include <QObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

namespace qor::api_detail {

namespace {

// What one write hands the socket, and what may wait in its buffer.
constexpr qint64 kPieceBytes = 256 * 1024;
constexpr qint64 kWriteAheadBytes = 1024 * 1024;
// Unread answer bytes the socket holds before it waits.
constexpr qint64 kReadAheadBytes = 256 * 1024;
// An answer's status line and headers; the body has its own cap.
constexpr qsizetype kHeadLimitBytes = 64 * 1024;

QByteArray headerValue(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name) {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// The answer as it arrives: its head, then a body by length, in chunks or
// to the end of the connection.
class AnswerReader {
public:
    enum class Step { More, Done, Failed };

    // Takes the next bytes; body pieces go to sink, which returns false
    // to stop.
    template <typename Sink>
    Step feed(const QByteArray& bytes, Sink&& sink);
    // The connection ended: whether the answer is whole.
    bool endsWhole() const { return _head && !_chunked && _length < 0; }

    bool hasHead() const { return _head; }
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 declaredLength() const { return _length; }

private:
    bool parseHead(QByteArrayView head);
    template <typename Sink>
    Step feedChunks(Sink& sink);

    QByteArray _pending;
    bool _head = false;
    bool _chunked = false;
    qint64 _length = -1;
    qint64 _chunkLeft = -1;
};

bool AnswerReader::parseHead(QByteArrayView head) {
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1.")) {
        return false;
    }
    bool ok = false;
    status = statusLine[1].toInt(&ok);
    if (!ok || status < 100 || status > 999) {
        return false;
    }
    headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
    }
    _chunked = headerValue(headers, "Transfer-Encoding").toLower().contains("chunked");
    const QByteArray length = headerValue(headers, "Content-Length");
    _length = -1;
    if (!_chunked && !length.isEmpty()) {
        _length = length.toLongLong(&ok);
        if (!ok || _length < 0) {
            return false;
        }
    }
    return true;
}

template <typename Sink>
AnswerReader::Step AnswerReader::feed(const QByteArray& bytes, Sink&& sink) {
    _pending.append(bytes);
    while (!_head) {
        const qsizetype end = _pending.indexOf("\r\n\r\n");
        if (end < 0) {
            return _pending.size() > kHeadLimitBytes ? Step::Failed : Step::More;
        }
        if (!parseHead(QByteArrayView(_pending).first(end))) {
            return Step::Failed;
        }
        _pending.remove(0, end + 4);
        // An interim answer (100 Continue) is followed by the real one.
        _head = status >= 200;
    }
    if (_chunked) {
        return feedChunks(sink);
    }
    if (_length >= 0) {
        const qint64 piece = std::min<qint64>(_length, _pending.size());
        if (piece > 0 && !sink(QByteArrayView(_pending).first(piece))) {
            return Step::Done;
        }
        _pending.remove(0, piece);
        _length -= piece;
        return _length == 0 ? Step::Done : Step::More;
    }
    if (!_pending.isEmpty() && !sink(QByteArrayView(_pending))) {
        return Step::Done;
    }
    _pending.clear();
    return Step::More;
}

template <typename Sink>
AnswerReader::Step AnswerReader::feedChunks(Sink& sink) {
    for (;;) {
        if (_chunkLeft < 0) {
            const qsizetype end = _pending.indexOf("\r\n");
            if (end < 0) {
                return _pending.size() > kHeadLimitBytes ? Step::Failed : Step::More;
            }
            QByteArray sizeText = _pending.left(end);
            if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0) {
                sizeText.truncate(semicolon);
            }
            bool ok = false;
            _chunkLeft = sizeText.trimmed().toLongLong(&ok, 16);
            if (!ok || _chunkLeft < 0) {
                return Step::Failed;
            }
            _pending.remove(0, end + 2);
            if (_chunkLeft == 0) {
                // The last chunk; trailers, if any, are not read.
                return Step::Done;
            }
        }
        const qint64 piece = std::min<qint64>(_chunkLeft, _pending.size());
        if (piece > 0 && !sink(QByteArrayView(_pending).first(piece))) {
            return Step::Done;
        }
        _pending.remove(0, piece);
        _chunkLeft -= piece;
        if (_chunkLeft > 0) {
            return Step::More;
        }
        if (_pending.size() < 2) {
            _chunkLeft = 0;
            return Step::More;
        }
        _pending.remove(0, 2);
        _chunkLeft = -1;
    }
}

bool isHeaderSafe(const QByteArray& text) {
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

QByteArray requestHead(const HttpRequest& request, const QUrl& url, qint64 length) {
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    }
    const bool https = url.scheme() == QLatin1String("https");
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url.port() != -1 && url.port() != (https ? 443 : 80)) {
        host += ':' + QByteArray::number(url.port());
    }
    QByteArray head = request.verb + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : request.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    return head;
}

// Told, from the event loop, that an exchange is over: the socket that
// ended it is never deleted inside its own signal.
class ExchangeEnd : public QObject {
    Q_OBJECT
signals:
    void ended();
};

// One exchange over its own socket.
class DirectExchange {
public:
    DirectExchange(const HttpRequest& request, const QUrl& url, OnceDevice& body)
        : _request(request), _url(url), _body(body) {
        _https = url.scheme() == QLatin1String("https");
        if (_https) {
            _socket = std::make_unique<QSslSocket>();
        } else {
            _socket = std::make_unique<QTcpSocket>();
        }
        _socket->setProxy(QNetworkProxy::NoProxy);
        // The socket stops reading while this much is unread, so an answer
        // never piles up faster than it is taken in.
        _socket->setReadBufferSize(kReadAheadBytes);
        watchLimits();
        watchSocket();
    }

    void start() {
        const quint16 port = quint16(_url.port(_https ? 443 : 80));
        if (_https) {
            static_cast<QSslSocket&>(*_socket).connectToHostEncrypted(_url.host(), port);
        } else {
            _socket->connectToHost(_url.host(), port);
        }
    }

    const ExchangeEnd& end() const { return _end; }

    DirectAnswer answer();

private:
    void watchLimits();
    void watchSocket();
    void connected();
    void pump();
    qint64 unsent() const {
        const qint64 plain = _socket->bytesToWrite();
        return _https ? plain + static_cast<const QSslSocket&>(*_socket).encryptedBytesToWrite() : plain;
    }
    void read();
    void ended();
    void fail(QString text, PlatformError::Kind kind = PlatformError::Kind::Network) {
        if (!_failure) {
            _failure.emplace(kind, std::move(text));
        }
        finish();
    }
    void finish() {
        if (_finished) {
            return;
        }
        _finished = true;
        _deadline.stop();
        _silence.stop();
        QObject::disconnect(_socket.get(), nullptr, nullptr, nullptr);
        _socket->abort();
        QMetaObject::invokeMethod(&_end, &ExchangeEnd::ended, Qt::QueuedConnection);
    }
    bool take(QByteArrayView piece);
    void decide();
    QString socketErrorText() const;

    const HttpRequest& _request;
    const QUrl _url;
    OnceDevice& _body;
    bool _https = false;
    std::unique_ptr<QTcpSocket> _socket;
    ExchangeEnd _end;
    QTimer _deadline;
    QTimer _silence;
    bool _finished = false;
    bool _bodySent = false;
    QByteArray _piece;
    AnswerReader _reader;
    QByteArray _kept;
    bool _decided = false;
    bool _streamed = false;
    bool _receiverStopped = false;
    std::optional<PlatformError> _failure;
    std::exception_ptr _handlerFailure;
    std::optional<SyncApiException> _refusal;
    QList<QSslError> _certificateErrors;
};

void DirectExchange::watchLimits() {
    if (_request.limit) {
        _deadline.setSingleShot(true);
        _deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_deadline, &QTimer::timeout, &_end,
                         [this] { fail(timeoutText(*_request.limit), PlatformError::Kind::Timeout); });
        _deadline.start(SyncApiClient::scaledLimit(*_request.limit));
    }
    const std::chrono::milliseconds limit = SyncApiClient::silenceLimit();
    _silence.setSingleShot(true);
    _silence.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_silence, &QTimer::timeout, &_end,
                     [this, limit] { fail(silenceText(limit), PlatformError::Kind::Timeout); });
    _silence.start(limit);
}

void DirectExchange::watchSocket() {
    QTcpSocket* const socket = _socket.get();
    if (_https) {
        auto* ssl = static_cast<QSslSocket*>(socket);
        QObject::connect(ssl, &QSslSocket::sslErrors, &_end,
                         [this](const QList<QSslError>& errors) { _certificateErrors += errors; });
        QObject::connect(ssl, &QSslSocket::encrypted, &_end, [this] { connected(); });
    } else {
        QObject::connect(socket, &QTcpSocket::connected, &_end, [this] { connected(); });
    }
    QObject::connect(socket, &QTcpSocket::bytesWritten, &_end, [this] {
        _silence.start();
        pump();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, &_end, [this] { read(); });
    QObject::connect(socket, &QTcpSocket::disconnected, &_end, [this] { ended(); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, &_end, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) {
            ended();
        } else {
            fail(socketErrorText());
        }
    });
}

QString DirectExchange::socketErrorText() const {
    switch (_socket->error()) {
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("Host %1 not found").arg(_url.host());
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("Connection refused");
    case QAbstractSocket::SslHandshakeFailedError:
        if (std::any_of(_certificateErrors.begin(), _certificateErrors.end(),
                        [](const QSslError& e) { return isUntrustedCertificate(e.error()); })) {
            return untrustedCertificateText();
        }
        if (std::any_of(_certificateErrors.begin(), _certificateErrors.end(),
                        [](const QSslError& e) { return e.error() == QSslError::HostNameMismatch; })) {
            return wrongHostCertificateText(_url.host());
        }
        return _socket->errorString();
    default:
        return _socket->errorString();
    }
}

void DirectExchange::connected() {
    _silence.start();
    _socket->write(requestHead(_request, _url, _body.size()));
    pump();
}

// Tops the socket's buffer up from the body, a large piece at a time.
void DirectExchange::pump() {
    while (!_bodySent && !_finished && unsent() < kWriteAheadBytes) {
        const qint64 left = _body.size() - _body.pos();
        if (left <= 0) {
            _bodySent = true;
            break;
        }
        _piece.resize(qsizetype(std::min(left, kPieceBytes)));
        qint64 got = 0;
        try {
            got = _body.read(_piece.data(), _piece.size());
        } catch (...) {
            _handlerFailure = std::current_exception();
            finish();
            return;
        }
        if (got <= 0) {
            // A body shorter than its declared length is a failure, never a
            // short request.
            fail(_body.errorString().isEmpty() ? connectionClosedText() : _body.errorString());
            return;
        }
        _socket->write(_piece.constData(), got);
    }
}

// Once the head is in: whether the body goes to the receiver, and whether
// its declared length is already too much to keep.
void DirectExchange::decide() {
    _decided = true;
    _streamed = _request.bodyChunks && _reader.status >= 200 && _reader.status <= 299;
    if (!_streamed && _reader.declaredLength() > SyncApiClient::kAnswerLimitBytes) {
        _refusal.emplace(SyncApiClient::_oversizeAnswerText(_reader.status));
    }
}

bool DirectExchange::take(QByteArrayView piece) {
    if (!_decided) {
        decide();
    }
    if (_refusal) {
        return false;
    }
    if (_streamed) {
        if (!_request.bodyChunks(piece)) {
            _receiverStopped = true;
            return false;
        }
        return true;
    }
    if (_kept.size() + piece.size() > SyncApiClient::kAnswerLimitBytes) {
        _kept.clear();
        _refusal.emplace(SyncApiClient::_oversizeAnswerText(_reader.status));
        return false;
    }
    _kept.append(piece.data(), piece.size());
    return true;
}

void DirectExchange::read() {
    if (_finished) {
        return;
    }
    _silence.start();
    AnswerReader::Step step = AnswerReader::Step::More;
    try {
        step = _reader.feed(_socket->readAll(), [this](QByteArrayView piece) { return take(piece); });
        if (_reader.hasHead() && !_decided) {
            decide();
        }
    } catch (...) {
        _handlerFailure = std::current_exception();
        finish();
        return;
    }
    if (step == AnswerReader::Step::Failed) {
        fail(QStringLiteral("Server je vratio neispravan HTTP odgovor."));
    } else if (step == AnswerReader::Step::Done || _refusal || _receiverStopped) {
        finish();
    }
}

void DirectExchange::ended() {
    if (_finished) {
        return;
    }
    if (_socket->bytesAvailable() > 0) {
        read();
        if (_finished) {
            return;
        }
    }
    if (_reader.endsWhole()) {
        finish();
    } else {
        fail(connectionClosedText());
    }
}

DirectAnswer DirectExchange::answer() {
    if (_handlerFailure) {
        std::rethrow_exception(_handlerFailure);
    }
    DirectAnswer out;
    out.response.status = _reader.status;
    out.response.contentType = headerValue(_reader.headers, "Content-Type");
    out.location = headerValue(_reader.headers, "Location");
    if (_receiverStopped) {
        return out;
    }
    if (_failure) {
        throw *_failure;
    }
    if (_refusal) {
        throw *_refusal;
    }
    out.response.body = std::move(_kept);
    return out;
}

} // namespace

bool mayGoDirect(const QUrl& url) {
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return false;
    }
    if (scheme == QLatin1String("https") && !QSslSocket::supportsSsl()) {
        return false;
    }
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy ||
           (proxies.first().type() == QNetworkProxy::DefaultProxy &&
            QNetworkProxy::applicationProxy().type() == QNetworkProxy::NoProxy);
}

QCoro::Task<DirectAnswer> sendDirect(const HttpRequest& request, QUrl url, OnceDevice& body) {
    // A value from the server (a token) with a line end in it would add
    // lines of its own to the request.
    for (const auto& [name, value] : request.headers) {
        if (!isHeaderSafe(name) || !isHeaderSafe(value)) {
            throw PlatformError(PlatformError::Kind::Network,
                                QStringLiteral("Zahtev nije poslat: zaglavlje %1 nije ispravno.")
                                    .arg(QString::fromLatin1(name.left(64))));
        }
    }
    DirectExchange exchange(request, url, body);
    exchange.start();
    // The end is always told through the event loop, so it cannot pass
    // before this wait.
    co_await qCoro(&exchange.end(), &ExchangeEnd::ended);
    co_return exchange.answer();
}

} // namespace qor::api_detail

#include "sync_api_direct.moc"
