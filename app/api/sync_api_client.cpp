// The rules every endpoint shares: base URL, headers, decoding, success,
// error texts, loose integers, form queries, and the workstation's identity.
#include "api/sync_api_client.h"

#include "api/sync_api_http.h"
#include "core/json_read.h"
#include "core/sync_storage.h"
#include "platform/system_info.h"
#include "platform/text_codec.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace qor {

namespace {

// Turns raw server answers into JSON, a success verdict or a readable error text, and builds the
// URL base, headers, form queries and device identity that requests carry. An answer goes through
// _decode, which tries the body as strict UTF-8 JSON first and falls back to _bodyText, where the
// Content-Type header picks the charset. _isSuccess then judges the decoded value, and the error
// text functions take over when it fails. The time limit scale and the silence limit are atomics
// outside the class, so one setter call affects every client in the process.
std::atomic<double> g_timeLimitScale{1.0};
// Zero means that no override is set; silenceLimit() then returns kSilenceLimit.
std::atomic<qint64> g_silenceLimitMs{0};

// Office networks reach the service through the proxy the system names.
void useSystemProxyOnce() {
    static std::once_flag once;
    // Qt keeps this setting for the whole application, so once is enough however many clients are
    // constructed.
    std::call_once(once, [] { QNetworkProxyFactory::setUseSystemConfiguration(true); });
}

enum class Charset { Utf8, Latin1, Ascii };

// The registered names (and the common spellings) of the three charsets the
// client reads; any other charset is read as ISO-8859-1.
std::optional<Charset> charsetByName(const QByteArray& name) {
    static const QList<QByteArray> utf8 = {
        "utf-8", "utf8", "csutf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};
    static const QList<QByteArray> latin1 = {"iso_8859-1:1987", "iso-ir-100", "iso_8859-1",
                                             "iso-8859-1",      "latin1",     "l1",
                                             "ibm819",          "cp819",      "csisolatin1"};
    static const QList<QByteArray> ascii = {"ansi_x3.4-1968",
                                            "iso-ir-6",
                                            "ansi_x3.4-1986",
                                            "iso_646.irv:1991",
                                            "iso646-us",
                                            "us-ascii",
                                            "us",
                                            "ibm367",
                                            "cp367",
                                            "csascii",
                                            "ascii"};
    // The lists hold lower-case names only, so lowering the key makes the match ignore case.
    const QByteArray key = name.toLower();
    if (utf8.contains(key)) {
        return Charset::Utf8;
    }
    if (latin1.contains(key)) {
        return Charset::Latin1;
    }
    if (ascii.contains(key)) {
        return Charset::Ascii;
    }
    return std::nullopt;
}

struct MediaType {
    QByteArray type; // lower case, without parameters
    std::optional<QByteArray> charset;
};

// Splits the header at semicolons: Text/HTML; Charset="UTF-8" gives type text/html and charset
// UTF-8, without its quotes. An empty header gives an empty type and no charset. The charset keeps
// its case because charsetByName lowers it.
MediaType parseContentType(const QByteArray& header) {
    MediaType out;
    const QList<QByteArray> pieces = header.split(';');
    out.type = pieces.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QByteArray piece = pieces[i].trimmed();
        const qsizetype eq = piece.indexOf('=');
        if (eq < 0 || piece.left(eq).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = piece.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        out.charset = value;
        // The first charset parameter wins; later ones are not looked at.
        break;
    }
    return out;
}

// Being noreturn, it lets the UTF-8 case in _bodyText end without a break and not run on into the
// ASCII check.
[[noreturn]] void throwDecoding(const char* charset) {
    throw PlatformError(PlatformError::Kind::Decoding,
                        QStringLiteral("The response body is not valid %1 text").arg(QLatin1String(charset)));
}

} // namespace

SyncApiClient::SyncApiClient(SyncSettings settings) : settings(std::move(settings)) {
    useSystemProxyOnce();
    _network = std::make_shared<QNetworkAccessManager>();
}

// ---- Shared rules ----------------------------------------------------------

QString SyncApiClient::_baseUrl() const {
    // Callers append paths that begin with a slash, so a trailing slash here would double it.
    QString base = settings.serverUrl.trimmed();
    if (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base;
}

SyncHeaders SyncApiClient::_authHeaders(const QString& token) {
    return {{"Accept", "application/json"}, {"Authorization", "Bearer " + token.toUtf8()}};
}

SyncHeaders SyncApiClient::_jsonHeaders() {
    return {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

QString SyncApiClient::_bodyText(const SyncHttpResponse& response) {
    const MediaType media = parseContentType(response.contentType);
    // A declared charset decides first, and an unknown name counts as Latin-1. Without one,
    // application/json is read as UTF-8 and every other type as Latin-1. Only the UTF-8 and ASCII
    // readings can raise, since each byte value is a Latin-1 character.
    Charset charset = Charset::Latin1;
    if (media.charset) {
        charset = charsetByName(*media.charset).value_or(Charset::Latin1);
    } else if (media.type == "application/json") {
        charset = Charset::Utf8;
    }
    switch (charset) {
    case Charset::Utf8:
        if (auto text = decodeUtf8Strict(response.body)) {
            return *text;
        }
        throwDecoding("UTF-8");
    case Charset::Ascii:
        for (char c : response.body) {
            if (static_cast<unsigned char>(c) > 127) {
                throwDecoding("US-ASCII");
            }
        }
        // Every byte is at most 127 here, where ASCII and Latin-1 agree.
        return QString::fromLatin1(response.body);
    case Charset::Latin1:
        break;
    }
    return QString::fromLatin1(response.body);
}

std::optional<Json> SyncApiClient::_decodeJson(const QByteArray& body) {
    // The declared charset plays no part here: bytes that are not UTF-8 give nullopt, the same
    // result as a body that is not JSON, and nothing is raised for them.
    if (!decodeUtf8Strict(body)) {
        return std::nullopt;
    }
    // A body nested deeper than any answer of the service is read like one
    // that is not JSON at all.
    return parseJsonLimited(std::string_view(body.constData(), size_t(body.size())));
}

Json SyncApiClient::_decode(const SyncHttpResponse& response) {
    if (auto parsed = _decodeJson(response.body)) {
        return std::move(*parsed);
    }
    // A body that is not JSON travels on as its text. This fallback can raise a decoding error
    // when the bytes do not fit the charset the header declares.
    return api_detail::jstr(_bodyText(response));
}

QString SyncApiClient::_errorText(const Json& decoded, const QString& bodyText) {
    if (!decoded.is_object()) {
        return bodyText;
    }
    // The order is the priority: with both "error" and "message" filled, the text of "error" is
    // returned. An object with none of the three is shown whole.
    for (const char* key : {"detail", "error", "message"}) {
        if (api_detail::hasValue(decoded, key)) {
            return textForm(decoded.at(key));
        }
    }
    return textForm(decoded);
}

QString SyncApiClient::_errorText(const SyncHttpResponse& response, const Json& decoded) {
    // An object never needs the body text, and decoding it could fail on a
    // charset the object itself did not need.
    if (decoded.is_object()) {
        return _errorText(decoded, QString());
    }
    return _errorText(decoded, _bodyText(response));
}

// Unlike _errorText, this one replaces a blank body with a message naming the HTTP status, and
// folds and shortens the body text. A "detail", "error" or "message" value is still returned at
// full length.
QString SyncApiClient::_answerErrorText(const SyncHttpResponse& response, const Json& decoded) {
    if (decoded.is_object()) {
        return _objectErrorText(decoded);
    }
    const QString body = _bodyText(response);
    if (body.trimmed().isEmpty()) {
        return _emptyAnswerText(response.status);
    }
    return _readableText(body);
}

QString SyncApiClient::_objectErrorText(const Json& object) {
    for (const char* key : {"detail", "error", "message"}) {
        if (api_detail::hasValue(object, key)) {
            return textForm(object.at(key));
        }
    }
    return _readableText(textForm(object));
}

// Folds each run of white space into one blank and drops it at both ends, so a tab, "a", two line
// breaks and "b" become "a b". A result over kReadableTextChars is cut and ends in an ellipsis,
// which counts towards the limit.
QString SyncApiClient::_readableText(const QString& text) {
    QString out;
    out.reserve(std::min(text.size(), kReadableTextChars * 2));
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!out.isEmpty() && !out.endsWith(QLatin1Char(' '))) {
                out += QLatin1Char(' ');
            }
        } else {
            out += c;
        }
        // Enough to know that it is cut, and where.
        if (out.size() > kReadableTextChars + 1) {
            break;
        }
    }
    if (out.endsWith(QLatin1Char(' '))) {
        out.chop(1);
    }
    if (out.size() <= kReadableTextChars) {
        return out;
    }
    qsizetype keep = kReadableTextChars - 1;
    // Cutting after a high surrogate would leave half a character before the ellipsis, so the text
    // gets one unit shorter instead.
    if (out.at(keep - 1).isHighSurrogate()) {
        --keep;
    }
    return out.left(keep) + QChar(0x2026);
}

QString SyncApiClient::_emptyAnswerText(int status) {
    return QStringLiteral("Server je vratio prazan odgovor (HTTP %1).").arg(status);
}

QString SyncApiClient::_oversizeAnswerText(int status) {
    return QStringLiteral("Server je vratio prevelik odgovor (HTTP %1): više od %2 MB.")
        .arg(status)
        .arg(kAnswerLimitBytes >> 20);
}

qint64 SyncApiClient::_asInt(const Json& value) {
    // The JSON library reports unsigned numbers as integers too. They are kept out here because a
    // value above the signed maximum would wrap; the next branch clamps it.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<qint64>();
    }
    if (value.is_number_unsigned()) {
        const quint64 u = value.get<quint64>();
        return u > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                               : qint64(u);
    }
    if (value.is_number_float()) {
        // Fractions are cut towards zero, so -2.9 gives -2. NaN and infinity give 0.
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) {
            return 0;
        }
        // Clamp what a 64-bit integer cannot hold.
        if (d >= 9.2233720368547758e18) {
            return std::numeric_limits<qint64>::max();
        }
        if (d <= -9.2233720368547758e18) {
            return std::numeric_limits<qint64>::min();
        }
        return static_cast<qint64>(d);
    }
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = textForm(value).trimmed();
    // Text must be a whole number: "+42" gives 42, while "4.5" gives 0 although the number 4.5
    // gives 4. Digits too large for 64 bits also give 0 and are not clamped.
    if (!integer.match(text).hasMatch()) {
        return 0;
    }
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok ? n : 0;
}

bool SyncApiClient::_isSuccess(const SyncHttpResponse& response, const Json& decoded) {
    if (response.status < 200 || response.status > 299 || !decoded.is_object()) {
        return false;
    }
    auto it = decoded.find("ok");
    // Only a boolean true counts; "ok": 1 or "ok": "true" is a failure even with status 200.
    return it != decoded.end() && it->is_boolean() && it->get<bool>();
}

QByteArray SyncApiClient::_formQuery(const QList<QPair<QString, QString>>& parameters) {
    auto encode = [](const QString& text) {
        // toPercentEncoding keeps exactly the unreserved characters.
        return QUrl::toPercentEncoding(text).replace("%20", "+");
    };
    QByteArray out;
    for (const auto& [name, value] : parameters) {
        if (!out.isEmpty()) {
            out += '&';
        }
        out += encode(name) + '=' + encode(value);
    }
    return out;
}

// Each character outside the allowed set, path separators included, becomes one underscore: "a/b
// 1" gives "a_b_1.xml". An existing .XML ending is kept in any case.
QString SyncApiClient::_safeDraftFilename(const QString& name) {
    static const QRegularExpression notAllowed(QStringLiteral("[^A-Za-z0-9._-]"));
    static const QRegularExpression onlyDots(QStringLiteral("^\\.+$"));
    QString out = name.trimmed();
    if (out.isEmpty()) {
        return QStringLiteral("draft.xml");
    }
    out.replace(notAllowed, QStringLiteral("_"));
    // Dots pass the replacement above, so a name such as ".." has to be caught separately.
    if (onlyDots.match(out).hasMatch()) {
        return QStringLiteral("draft.xml");
    }
    if (!out.toLower().endsWith(QStringLiteral(".xml"))) {
        out += QStringLiteral(".xml");
    }
    return out;
}

// ---- Device identity -------------------------------------------------------

QCoro::Task<QString> SyncApiClient::deviceId() const {
    static const QRegularExpression valid(QStringLiteral("^QOR-SYNC-[A-F0-9]{32}$"));
    PreferencesStore& store = SyncStorage().store();
    const QString stored = store.getString(prefkeys::persistentDeviceId).value_or(QString()).trimmed();
    // A stored id is reused only if it has the exact form, with 32 upper-case hex digits; anything
    // else is replaced by a new one.
    if (valid.match(stored).hasMatch()) {
        co_return stored;
    }
    const QByteArray random = systemInfo().secureRandom(16);
    // Checked before storing: 16 bytes make the 32 digits that the pattern demands on the next
    // call.
    if (random.size() != 16) {
        throw PlatformError(PlatformError::Kind::Store,
                            QStringLiteral("The secure random source gave no device id"));
    }
    const QString id = QStringLiteral("QOR-SYNC-") + QString::fromLatin1(random.toHex().toUpper());
    store.setString(prefkeys::persistentDeviceId, id);
    co_return id;
}

// Derived from host and user name on each call and not stored, so it changes when either does. A
// run of other characters becomes a single underscore.
QCoro::Task<QString> SyncApiClient::legacyDeviceId() const {
    static const QRegularExpression notAllowed(QStringLiteral("[^A-Za-z0-9_.-]+"));
    const QString name = co_await deviceName();
    const SystemInfo& system = systemInfo();
    QString user = system.environment(QStringLiteral("USERNAME"))
                       .value_or(system.environment(QStringLiteral("USER")).value_or(QString()));
    QString id = QStringLiteral("QOR-SYNC-") + name + QLatin1Char('-') + user;
    id.replace(notAllowed, QStringLiteral("_"));
    co_return id;
}

QCoro::Task<QString> SyncApiClient::deviceName() const {
    const QString host = systemInfo().hostName();
    co_return host.isEmpty() ? QStringLiteral("Windows računar") : host;
}

// ---- Time limits -----------------------------------------------------------

void SyncApiClient::setTimeLimitScale(double factor) {
    // Zero, negative and NaN factors all fail the comparison and restore the scale of 1.
    g_timeLimitScale = factor > 0 ? factor : 1.0;
}

double SyncApiClient::timeLimitScale() {
    return g_timeLimitScale;
}

std::chrono::milliseconds SyncApiClient::scaledLimit(std::chrono::seconds nominal) {
    const double ms = double(std::chrono::milliseconds(nominal).count()) * g_timeLimitScale;
    // At least 1 ms remains however small the scale: 90 s at 0.5 gives 45000 ms, and at 0.000001
    // it gives 1 ms, not 0.
    return std::chrono::milliseconds(std::max<qint64>(1, qint64(std::llround(ms))));
}

void SyncApiClient::setSilenceLimit(std::chrono::milliseconds limit) {
    g_silenceLimitMs = limit.count() > 0 ? limit.count() : 0;
}

std::chrono::milliseconds SyncApiClient::silenceLimit() {
    const qint64 ms = g_silenceLimitMs;
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kSilenceLimit);
}

} // namespace qor
