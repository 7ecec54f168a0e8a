// Table data going up to the web service: change stamps of PC tables and
// the upload of exported rows. The change feeds coming down are in
// sync_api_changes.cpp.
#include "api/sync_api_client.h"
#include "api/sync_api_http.h"

#include <QIODevice>
#include <QSet>
#include <typeinfo>

namespace qor {

using namespace api_detail;
using namespace std::chrono_literals;

namespace {

// Being all zeros, it compares as text below any other 14-digit stamp.
const QString kStartStamp = QStringLiteral("00000000000000");

// 14 digits of a stamp however the server wrote it ("2025-01-15 10:20:30"
// too); anything else means "from the beginning".
QString normalizedStamp(const Json& value) {
    // "2025-01-15 10:20:30" gives 20250115102030. A date alone gives 8 digits, and a time with
    // milliseconds gives 17, so both become kStartStamp.
    QString digits;
    for (QChar c : textForm(value)) {
        // Only ASCII digits count; QChar::isDigit would also let in digits of other scripts.
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            digits.append(c);
        }
    }
    return digits.size() == 14 ? digits : kStartStamp;
}

// Returns an object left open right after "rows":, so a caller must append a whole JSON array and
// the closing brace. Table and key names are trimmed and put in lower case; firm and year go in
// unchanged.
std::string uploadBodyHead(const QString& firmId, const QStringList& keyFields, const QString& table,
                           const QString& year) {
    Json head = Json::object();
    head["firm_id"] = jstr(firmId);
    head["pos_god"] = jstr(year);
    head["table"] = jstr(table.trimmed().toLower());
    Json keys = Json::array();
    for (const QString& key : keyFields) {
        keys.push_back(jstr(key.trimmed().toLower()));
    }
    head["key_fields"] = std::move(keys);
    // With the replace handler, invalid UTF-8 turns into the replacement character instead of
    // raising in the middle of an upload.
    std::string text = head.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Reopen the object for the "rows" member that follows.
    text.pop_back();
    return text + ",\"rows\":";
}

} // namespace

// Returns an entry for each distinct non-blank name asked for, with kStartStamp where the server
// gave no usable stamp. Failures of the request or the answer leave as SyncApiException with a
// text that names the operation.
QCoro::Task<QMap<QString, QString>> SyncApiClient::fetchPcTablesDtLast(FirmCall call,
                                                                       QStringList tableNames) {
    QStringList names;
    QSet<QString> seen;
    // Names are compared after trimming and lower-casing, and the first occurrence sets the order:
    // " Art ", "art" and "" leave just "art".
    for (const QString& raw : tableNames) {
        const QString name = raw.trimmed().toLower();
        if (!name.isEmpty() && !seen.contains(name)) {
            seen.insert(name);
            names.append(name);
        }
    }
    QMap<QString, QString> result;
    if (names.isEmpty()) {
        co_return result;
    }
    // Built before the try block because the network error text below quotes it.
    const QString url =
        _baseUrl() + QStringLiteral("/sync/tables/dt-last?") +
        QString::fromLatin1(_formQuery({{QStringLiteral("firm_id"), call.firmId},
                                        {QStringLiteral("pos_god"), call.year},
                                        {QStringLiteral("tables"), names.join(QLatin1Char(','))}}));
    try {
        HttpRequest request = HttpRequest{.url = url, .headers = _authHeaders(call.token), .limit = 30s};
        const SyncHttpResponse response = co_await send(_network, std::move(request));
        const Json decoded = _decode(response);
        // The status is tested apart from the success rule, so that an HTTP failure without a
        // server text can name its status, while a 2xx answer that breaks the rule is reported as
        // an invalid answer.
        if (response.status < 200 || response.status > 299) {
            QString text = _errorText(response, decoded).trimmed();
            if (text.isEmpty()) {
                text = QStringLiteral("WEB DT_LAST greška (HTTP %1).").arg(response.status);
            }
            throw SyncApiException(text);
        }
        if (!_isSuccess(response, decoded)) {
            QString text = _errorText(response, decoded).trimmed();
            if (text.isEmpty()) {
                text = QStringLiteral("WEB DT_LAST je vratio neispravan odgovor.");
            }
            throw SyncApiException(text);
        }
        // A missing or malformed member is not an error; the loop after it then gives every name
        // the start stamp.
        auto stamps = decoded.find("dt_last_by_table");
        if (stamps != decoded.end() && stamps->is_object()) {
            // Keys get the same trimming and lower case as names, or the lookup below would miss
            // them. Tables nobody asked for stay in the result too, and of two keys that become
            // equal the later one wins.
            for (const auto& [key, value] : stamps->items()) {
                result.insert(qs(key).trimmed().toLower(), normalizedStamp(value));
            }
        }
        for (const QString& name : names) {
            if (!result.contains(name)) {
                result.insert(name, kStartStamp);
            }
        }
        co_return result;
    } catch (const SyncApiException&) {
        // Passed on unchanged, so that no handler below puts a second prefix before a text made
        // above.
        throw;
    } catch (const PlatformError& e) {
        // The 30 s in the text repeats the nominal limit of the request above; change the two
        // together.
        if (e.kind() == PlatformError::Kind::Timeout) {
            throw SyncApiException(QStringLiteral("WEB DT_LAST je prekoračio vreme čekanja (30 s)."));
        }
        if (e.kind() == PlatformError::Kind::Network) {
            throw SyncApiException(QStringLiteral("WEB DT_LAST mrežna greška; URL: ") + url +
                                   QStringLiteral("; ") + e.textForm());
        }
        throw SyncApiException(QStringLiteral("WEB DT_LAST neočekivana greška: ") + e.textForm());
    } catch (const std::exception& e) {
        throw SyncApiException(QStringLiteral("WEB DT_LAST neočekivana greška: ") + errorText(e));
    }
}

// Rows are written out one at a time and never gathered into one JSON tree. No rows give
// "rows":[], which is still a valid body.
QByteArray SyncApiClient::pcTableUploadBody(const QString& firmId, const QStringList& keyFields,
                                            std::span<const SyncRow> rows, const QString& table,
                                            const QString& year) {
    // One text for the whole body, converted once: tables run to a few
    // hundred thousand rows.
    std::string body = uploadBodyHead(firmId, keyFields, table, year);
    body += '[';
    bool first = true;
    for (const SyncRow& row : rows) {
        if (!first) {
            body += ',';
        }
        first = false;
        body += row.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // Closes the array opened above and the object that uploadBodyHead left open.
    body += "]}";
    return QByteArray::fromStdString(body);
}

// The rows text is inserted without being parsed, so it must be a complete JSON array with its
// brackets, [] when there are no rows.
QByteArray SyncApiClient::pcTableUploadBodyWithRowsJson(const QString& firmId, const QStringList& keyFields,
                                                        const QByteArray& rowsArrayJson, const QString& table,
                                                        const QString& year) {
    const std::string head = uploadBodyHead(firmId, keyFields, table, year);
    QByteArray body;
    // The extra byte is the closing brace, so the body fits in one allocation.
    body.reserve(qsizetype(head.size()) + rowsArrayJson.size() + 1);
    body.append(head.data(), qsizetype(head.size()));
    body.append(rowsArrayJson);
    body.append('}');
    return body;
}

QCoro::Task<SyncTableUploadResult> SyncApiClient::uploadPcTable(FirmCall call, QStringList keyFields,
                                                                SyncRows rows, QString table) {
    QByteArray body = pcTableUploadBody(call.firmId, keyFields, rows, table, call.year);
    // Parameters live in the coroutine frame until the upload ends; clearing here keeps the rows
    // from staying in memory beside their JSON text all that time.
    rows.clear();
    co_return co_await uploadPcTable(std::move(body), std::move(call.token));
}

namespace {

QCoro::Task<SyncTableUploadResult> sendUpload(std::shared_ptr<QNetworkAccessManager> network,
                                              HttpRequest request) {
    const SyncHttpResponse response = co_await send(std::move(network), std::move(request));
    const Json answer = requireSuccess(response);
    // A count missing from the answer reads as 0; a present one goes through _asInt.
    auto count = [&answer](const char* key) {
        auto it = answer.find(key);
        return it == answer.end() ? 0 : SyncApiClient::_asInt(*it);
    };
    co_return SyncTableUploadResult{
        .inserted = count("inserted"), .updated = count("updated"), .skipped = count("skipped")};
}

} // namespace

// The body must already be the full JSON text from one of the two body builders; it is sent as it
// is.
QCoro::Task<SyncTableUploadResult> SyncApiClient::uploadPcTable(QByteArray body, QString token) {
    HttpRequest request = HttpRequest{.verb = "POST",
                                      .url = _baseUrl() + QStringLiteral("/sync/tables/upload"),
                                      .headers = authJsonHeaders(token),
                                      .body = std::move(body),
                                      .limit = 90s};
    co_return co_await sendUpload(_network, std::move(request));
}

QCoro::Task<SyncTableUploadResult> SyncApiClient::uploadPcTable(std::unique_ptr<QIODevice> body,
                                                                QString token) {
    // release() gives up ownership, because send() takes over the raw upload pointer. The device
    // must deliver the same JSON text that the byte-array overload sends.
    HttpRequest request = HttpRequest{.verb = "POST",
                                      .url = _baseUrl() + QStringLiteral("/sync/tables/upload"),
                                      .headers = authJsonHeaders(token),
                                      .upload = body.release(),
                                      .limit = 90s};
    co_return co_await sendUpload(_network, std::move(request));
}

} // namespace qor
