// Fiscal receipts, server documents and the upload of locally prepared XML
// drafts.
#include "api/sync_api_client.h"
#include "api/sync_api_http.h"
#include "platform/native_path.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>

namespace qor {

using namespace api_detail;
using namespace std::chrono_literals;

namespace {

// Invalid bytes become replacement characters instead of raising an error, so a damaged body still
// gives text to check or show.
QString lenientUtf8(const QByteArray& bytes) {
    return QString::fromUtf8(bytes);
}

// The error of a file download: a JSON object gives its own text, anything
// else the body's readable text. The body is read as UTF-8 whatever its label says: a
// file route answers in plain text as often as in JSON, and a wrong label
// must not hide the server's words.
[[noreturn]] void throwDownloadError(const SyncHttpResponse& response) {
    const QString body = lenientUtf8(response.body);
    if (body.trimmed().isEmpty()) {
        throw SyncApiException(SyncApiClient::_emptyAnswerText(response.status));
    }
    const std::optional<Json> parsed = SyncApiClient::_decodeJson(response.body);
    if (parsed && parsed->is_object()) {
        throw SyncApiException(SyncApiClient::_objectErrorText(*parsed));
    }
    throw SyncApiException(SyncApiClient::_readableText(body));
}

bool isHtmlAnswer(const SyncHttpResponse& response) {
    // Parameters after the semicolon are cut off and case is ignored, so "Text/HTML;
    // charset=utf-8" compares as "text/html". A missing header gives an empty type, which is not
    // HTML.
    const QByteArray type = response.contentType.split(';').value(0).trimmed().toLower();
    return type == "text/html" || type == "application/xhtml+xml";
}

// Judges by the ending alone, whatever its case: "Izvod.HTM" counts as a web page,
// "izvod.html.pdf" does not.
bool isHtmlFileName(const QString& relativePath) {
    const QString name = relativePath.trimmed().toLower();
    return name.endsWith(QStringLiteral(".html")) || name.endsWith(QStringLiteral(".htm")) ||
           name.endsWith(QStringLiteral(".xhtml"));
}

} // namespace

// An answer without a rows array gives an empty list, the same result as an empty array; a failed
// answer throws instead. The matching confirmation is sent by ackFiscalDeleted.
QCoro::Task<SyncRows> SyncApiClient::fetchFiscalDeleted(FirmCall call) {
    const QString url = _baseUrl() + QStringLiteral("/fisk/deleted?") +
                        QString::fromLatin1(_formQuery({{QStringLiteral("firm_id"), call.firmId},
                                                        {QStringLiteral("pos_god"), call.year}}));
    // When the limit runs out, send aborts the reply and throws a PlatformError of kind Timeout.
    // It leaves this method as it is, unlike in uploadLocalDraftXml, which turns it into a
    // SyncApiException.
    HttpRequest request = HttpRequest{.url = url, .headers = _authHeaders(call.token), .limit = 60s};
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    co_return objectRows(requireSuccess(response));
}

// Makes a single request with a limit of 5000 and asks for no further page. Elements of rows that
// are not objects are dropped by objectRows.
QCoro::Task<SyncRows> SyncApiClient::fetchFiscalList(FirmCall call) {
    const QString url = _baseUrl() + QStringLiteral("/fisk/list?") +
                        QString::fromLatin1(_formQuery({{QStringLiteral("firm_id"), call.firmId},
                                                        {QStringLiteral("pos_god"), call.year},
                                                        {QStringLiteral("limit"), QStringLiteral("5000")}}));
    HttpRequest request = HttpRequest{.url = url, .headers = _authHeaders(call.token), .limit = 60s};
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    co_return objectRows(requireSuccess(response));
}

QCoro::Task<QString> SyncApiClient::downloadFiskXml(FirmCall call, QString pfr) {
    const QString url = _baseUrl() + QStringLiteral("/fisk/file?") +
                        QString::fromLatin1(_formQuery({{QStringLiteral("firm_id"), call.firmId},
                                                        {QStringLiteral("pos_god"), call.year},
                                                        {QStringLiteral("pfr"), pfr}}));
    SyncHeaders headers = _authHeaders(call.token);
    // Replaces the value of the first header, so it depends on _authHeaders putting the accepted
    // media type first. If the order there changes, this line and the one in downloadDocumentFile
    // must follow.
    headers[0].second = "application/xml,text/xml,text/plain";
    HttpRequest request = HttpRequest{.url = url, .headers = headers, .limit = 60s};
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    // requireSuccess cannot serve here because it decodes the body as JSON, while a good answer is
    // XML. The status is therefore checked by hand.
    if (response.status < 200 || response.status > 299) {
        throwDownloadError(response);
    }
    // Trimming comes before the test below, so a blank line ahead of the XML does not get a good
    // file refused. The caller receives the trimmed text.
    const QString text = lenientUtf8(response.body).trimmed();
    // A success status alone does not prove that a receipt came: an empty body or a JSON message
    // starting with a brace is refused here.
    if (!text.startsWith(QLatin1Char('<'))) {
        throw SyncApiException(QStringLiteral("FISK server nije vratio XML za račun ") + pfr +
                               QStringLiteral("."));
    }
    co_return text;
}

// Returning normally means the server accepted the confirmation, or that there was nothing to
// confirm; a refusal throws. The content of the answer is not passed on.
QCoro::Task<> SyncApiClient::ackFiscalDeleted(FirmCall call, QStringList pfrs) {
    // With no receipts to confirm, no request is made at all.
    if (pfrs.isEmpty()) {
        co_return;
    }
    Json list = Json::array();
    for (const QString& pfr : pfrs) {
        list.push_back(jstr(pfr));
    }
    Json body = Json::object();
    body["firm_id"] = jstr(call.firmId);
    body["pos_god"] = jstr(call.year);
    body["pfrs"] = std::move(list);
    const SyncHeaders headers = authJsonHeaders(call.token);
    HttpRequest request = HttpRequest{.verb = "POST",
                                      .url = _baseUrl() + QStringLiteral("/fisk/deleted/ack"),
                                      .headers = headers,
                                      .body = jsonBody(body),
                                      .limit = 60s};
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    requireSuccess(response);
}

// Hands the decoded answer over whole, without checking its structure; the caller must cope with
// missing members. The module is sent in capitals, however the caller wrote it.
QCoro::Task<Json> SyncApiClient::fetchDocumentManifest(FirmCall call, QString module) {
    const QString url = _baseUrl() + QStringLiteral("/sync/documents/manifest?") +
                        QString::fromLatin1(_formQuery({{QStringLiteral("firm_id"), call.firmId},
                                                        {QStringLiteral("pos_god"), call.year},
                                                        {QStringLiteral("module"), module.toUpper()}}));
    HttpRequest request = HttpRequest{.url = url, .headers = _authHeaders(call.token)};
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    co_return requireSuccess(response);
}

QCoro::Task<qint64> SyncApiClient::downloadDocumentFile(QString firmId, QString module, QString relativePath,
                                                        QString source, QString token, QIODevice& out,
                                                        qint64 maxBytes, bool mayBeEmpty) {
    const QString url = _baseUrl() + QStringLiteral("/sync/documents/file?") +
                        QString::fromLatin1(_formQuery({{QStringLiteral("firm_id"), firmId},
                                                        {QStringLiteral("module"), module.toUpper()},
                                                        {QStringLiteral("source"), source.toUpper()},
                                                        {QStringLiteral("relative_path"), relativePath}}));
    SyncHeaders headers = _authHeaders(token);
    headers[0].second = "application/octet-stream";
    // The file goes to its device as it arrives and never exists whole in
    // memory; a server that sends more than the file can be stops there.
    qint64 written = 0;
    bool tooLong = false;
    std::optional<QString> writeFailure;
    HttpRequest request = HttpRequest{.url = url, .headers = headers, .limit = 180s};
    request.bodyChunks = [&](QByteArrayView bytes) {
        if (written + bytes.size() > maxBytes) {
            tooLong = true;
            return false;
        }
        if (!bytes.isEmpty() && out.write(bytes.data(), bytes.size()) != bytes.size()) {
            writeFailure = out.errorString();
            return false;
        }
        written += bytes.size();
        return true;
    };
    const SyncHttpResponse response = co_await send(_network, std::move(request));
    if (response.status < 200 || response.status > 299) {
        throwDownloadError(response);
    }
    if (writeFailure) {
        throw PlatformError(PlatformError::Kind::FileSystem, *writeFailure);
    }
    if (tooLong) {
        throw SyncApiException(_tooLongFileText(maxBytes));
    }
    // A proxy's or a portal's page, or nothing at all, is no document; only
    // a file that is itself a web page may come as one, and nothing only a
    // file that is itself empty.
    if (written == 0 && !mayBeEmpty) {
        throw SyncApiException(
            QStringLiteral("Server je vratio prazan odgovor umesto fajla (HTTP %1).").arg(response.status));
    }
    if (isHtmlAnswer(response) && !isHtmlFileName(relativePath)) {
        throw SyncApiException(
            QStringLiteral("Server je vratio HTML stranicu umesto fajla (HTTP %1).").arg(response.status));
    }
    co_return written;
}

QCoro::Task<QByteArray> SyncApiClient::downloadDocumentFile(QString firmId, QString module,
                                                            QString relativePath, QString source,
                                                            QString token) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    co_await downloadDocumentFile(std::move(firmId), std::move(module), std::move(relativePath),
                                  std::move(source), std::move(token), buffer, kAnswerLimitBytes);
    buffer.close();
    co_return bytes;
}

QString SyncApiClient::_tooLongFileText(qint64 maxBytes) {
    return QStringLiteral("Server šalje više od %1 bajtova za ovaj fajl; preuzimanje je prekinuto.")
        .arg(maxBytes);
}

QCoro::Task<LocalDraftUploadResult> SyncApiClient::uploadLocalDraftXml(QString kind, QString filePath,
                                                                       QString firmId, QString token) {
    const qsizetype cut =
        std::max(filePath.lastIndexOf(QLatin1Char('/')), filePath.lastIndexOf(QLatin1Char('\\')));
    QString name = filePath.mid(cut + 1);
    if (name.isEmpty()) {
        name = QStringLiteral("draft.xml");
    }
    name = _safeDraftFilename(name);

    auto file = std::make_unique<QFile>(nativePath(filePath));
    if (!file->open(QIODevice::ReadOnly)) {
        throw PlatformError(
            PlatformError::Kind::FileSystem,
            QStringLiteral("Cannot open %1: %2").arg(nativePath(filePath), file->errorString()));
    }

    // The form is written here rather than by the network library, so that
    // it goes out through a body that is sent once; the file streams from
    // disk. An unquoted boundary of plain characters, which every form
    // parser reads.
    const QByteArray boundary = "qor-sync-" +
                                QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
                                QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    auto field = [&boundary](const QByteArray& fieldName, const QString& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fieldName + "\"\r\n\r\n" +
               value.toUtf8() + "\r\n";
    };
    auto form = std::make_unique<OnceDevice>();
    form->append(field("firm_id", firmId.trimmed()) + field("document_type", kind.trimmed().toUpper()) +
                 "--" + boundary + "\r\nContent-Disposition: form-data; name=\"xml_file\"; filename=\"" +
                 name.toLatin1() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    form->append(std::move(file));
    form->append("\r\n--" + boundary + "--\r\n");
    form->open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    SyncHeaders headers = _authHeaders(token);
    headers.append(qMakePair(QByteArray("Content-Type"), "multipart/form-data; boundary=" + boundary));

    try {
        HttpRequest request = HttpRequest{.verb = "POST",
                                          .url = _baseUrl() + QStringLiteral("/sync/drafts/upload"),
                                          .headers = headers,
                                          .upload = form.release(),
                                          .limit = 120s};
        const SyncHttpResponse response = co_await send(_network, std::move(request));
        const Json answer = requireSuccess(response);
        auto exists = answer.find("already_exists");
        co_return LocalDraftUploadResult{.alreadyExists = exists != answer.end() && exists->is_boolean() &&
                                                          exists->get<bool>()};
    } catch (const SyncApiException&) {
        throw;
    } catch (const PlatformError& e) {
        if (e.kind() == PlatformError::Kind::Timeout) {
            throw SyncApiException(QStringLiteral("LOCAL XML prenos je prekoračio vreme čekanja (120 s)."));
        }
        if (e.kind() == PlatformError::Kind::Network) {
            throw SyncApiException(QStringLiteral("LOCAL XML mrežna greška: ") + e.textForm());
        }
        throw SyncApiException(QStringLiteral("LOCAL XML prenos nije uspeo: ") + e.textForm());
    } catch (const std::exception& e) {
        throw SyncApiException(QStringLiteral("LOCAL XML prenos nije uspeo: ") + errorText(e));
    }
}

} // namespace qor
