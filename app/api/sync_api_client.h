#pragma once

#include "core/errors.h"
#include "core/sync_models.h"
#include "core/text_form.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

class QIODevice;
class QNetworkAccessManager;

namespace qor {

// One row of a table as it travels to or from the web service: a JSON
// object whose keys are field names, in the server's (or the export file's)
// order.
using SyncRow = Json;
using SyncRows = QList<SyncRow>;

// Request headers in the order they are set.
using SyncHeaders = QList<QPair<QByteArray, QByteArray>>;

// The answer of "/sync/firms".
struct SyncFirmsResult {
    QString userName;
    QString userPib;
    QList<SyncFirm> firms;

    bool operator==(const SyncFirmsResult&) const = default;
};

// The row counts the server reports for one table upload.
struct SyncTableUploadResult {
    qint64 inserted = 0;
    qint64 updated = 0;
    qint64 skipped = 0;

    bool operator==(const SyncTableUploadResult&) const = default;
};

// The result of one draft upload: true when the server already had the file.
struct LocalDraftUploadResult {
    bool alreadyExists = false;

    bool operator==(const LocalDraftUploadResult&) const = default;
};

// One HTTP answer as the client received it.
struct SyncHttpResponse {
    int status = 0;
    // The raw "Content-Type" header; empty when the server sent none.
    QByteArray contentType;
    QByteArray body;
};

// Why a row of a change feed cannot be taken.
enum class SyncRowFault { None, NotJson, NulCharacter };

// A change feed whose row is not a valid JSON object of valid values. The
// whole answer fails, like a cut one: a row left out would never be asked
// for again, since the rows after it carry newer stamps.
class SyncFeedRowError : public SyncApiException {
public:
    SyncFeedRowError(qint64 position, SyncRowFault fault);
    // 1-based, among all elements of "rows".
    qint64 position() const { return _position; }
    SyncRowFault fault() const { return _fault; }

private:
    qint64 _position;
    SyncRowFault _fault;
};

// Takes the change rows of an answer one at a time, while it arrives.
class SyncRowSink {
public:
    virtual ~SyncRowSink() = default;
    // A "rows" member begins; the rows given so far belonged to an earlier
    // one, which this member replaces.
    virtual void restart() = 0;
    // One element of "rows" that is a JSON object, as its UTF-8 text, its
    // nesting already checked. Returns why the row cannot be taken (not
    // valid JSON, a NUL in a text); the answer then fails with a
    // SyncFeedRowError. Any failure it raises is the sink's own: the answer
    // is still read, and the failure reaches the caller only when the
    // answer itself succeeded.
    virtual SyncRowFault row(std::string_view json) = 0;

    // The row parsed and checked as row() must: into `row` unless a fault.
    static SyncRowFault parseRow(std::string_view json, Json& row);
};

// The one object through which the program talks to the web service. Holds
// the settings it was made with and nothing else of the session: the token
// is an argument of every authenticated operation. Make one per flow (a
// sign-in, a firm refresh, one sync cycle); copies share one network access
// manager, and the client must outlive the operations it runs.
//
// Failures:
// - refusals and unusable answers raise SyncApiException with the server's
//   text (or a fixed text where an operation names one);
// - transport failures raise PlatformError of kind Network, time limits
//   PlatformError of kind Timeout, undecodable bodies PlatformError of kind
//   Decoding; only fetchPcTablesDtLast and uploadLocalDraftXml turn them
//   into SyncApiException texts of their own.
// The token never appears in an error text.
//
// The system's proxy settings are used; TLS certificates are verified;
// redirects are followed only on the same server (http may move to https),
// so the token and the device key never reach another one.
class SyncApiClient {
public:
    explicit SyncApiClient(SyncSettings settings);

    SyncSettings settings;

    // ---- Shared rules ------------------------------------------------------

    // settings.serverUrl trimmed, with one trailing "/" removed.
    QString _baseUrl() const;
    // "Accept": "application/json", "Authorization": "Bearer " + token.
    static SyncHeaders _authHeaders(const QString& token);
    // "Content-Type" and "Accept" both "application/json"; for the login
    // endpoints.
    static SyncHeaders _jsonHeaders();
    // The body as strict UTF-8 JSON; when that fails, the body text (a JSON
    // string). Raises PlatformError(Decoding) when the body text cannot be
    // decoded in its charset.
    static Json _decode(const SyncHttpResponse& response);
    // The body as strict UTF-8 JSON nested at most kJsonNestingLimit deep;
    // nullopt otherwise.
    static std::optional<Json> _decodeJson(const QByteArray& body);
    // The body decoded by the charset of its "Content-Type": UTF-8 for
    // "application/json" without a charset; otherwise the named charset when
    // it is UTF-8, ISO-8859-1 or US-ASCII; otherwise ISO-8859-1. Strict:
    // invalid bytes raise PlatformError(Decoding).
    static QString _bodyText(const SyncHttpResponse& response);
    // The first present, non-null of "detail", "error", "message" of an
    // object, else the object's text form; for a non-object the body text.
    static QString _errorText(const Json& decoded, const QString& bodyText);
    // _errorText of the response; the body text is only decoded when needed.
    static QString _errorText(const SyncHttpResponse& response, const Json& decoded);
    // The text a refused or unusable answer raises, the same whether it was
    // read whole or streamed: an object's _objectErrorText; an empty body
    // named with the status; any other body its own _readableText.
    static QString _answerErrorText(const SyncHttpResponse& response, const Json& decoded);
    // The first present, non-null of "detail", "error", "message" as it is;
    // else the object's text form as _readableText.
    static QString _objectErrorText(const Json& object);
    // A text made from an answer itself, fit for a status cell and a log
    // line: every run of blanks and line ends one blank, trimmed, and cut
    // to kReadableTextChars with "…" as the last of them.
    static QString _readableText(const QString& text);
    static constexpr qsizetype kReadableTextChars = 300;
    // "Server je vratio prazan odgovor (HTTP <status>)."
    static QString _emptyAnswerText(int status);
    // The most an answer read whole may hold (every answer but a change
    // feed and a document file): far over a list of thousands of firms,
    // receipts or documents, far under what would strain the workstation.
    static constexpr qint64 kAnswerLimitBytes = qint64(32) << 20;
    // "Server je vratio prevelik odgovor (HTTP <status>): više od 32 MB."
    static QString _oversizeAnswerText(int status);
    // Numbers lose their fraction (toward zero); anything else is parsed
    // from its text form; 0 when that fails.
    static qint64 _asInt(const Json& value);
    // Status 200-299 and a JSON object whose "ok" is the literal true.
    static bool _isSuccess(const SyncHttpResponse& response, const Json& decoded);
    // Name=value pairs in HTML form encoding (UTF-8, space as "+", only
    // A-Z a-z 0-9 - . _ ~ left as they are), joined by "&".
    static QByteArray _formQuery(const QList<QPair<QString, QString>>& parameters);
    // The file name a draft is uploaded under: ASCII letters, digits, ".",
    // "_" and "-" only, ending in ".xml"; "draft.xml" when nothing is left.
    static QString _safeDraftFilename(const QString& name);

    // ---- Device identity ---------------------------------------------------

    // "QOR-SYNC-" + 32 upper-case hex digits, kept in the preferences store
    // under prefkeys::persistentDeviceId; made from secure random bytes and
    // stored when missing or malformed. Store failures reach the caller.
    QCoro::Task<QString> deviceId() const;
    // "QOR-SYNC-" + device name + "-" + USERNAME (or USER), every run of
    // other characters than A-Z a-z 0-9 _ . - replaced by "_". Never stored.
    QCoro::Task<QString> legacyDeviceId() const;
    // The host name; "Windows računar" when the platform cannot tell.
    QCoro::Task<QString> deviceName() const;

    // ---- Login and device registration (no total limit; see kSilenceLimit) --

    // Returns the server's message, "Kod je poslat na email." when none.
    QCoro::Task<QString> requestLoginCode(QString email, QString pib);
    QCoro::Task<SyncLoginData> confirmLoginCode(QString code, QString email, QString pib);
    QCoro::Task<SyncLoginData> renewLoginToken(SyncLoginData login);
    // Returns the server's message, "Uređaj je odjavljen." when none.
    QCoro::Task<QString> logoutSyncDevice(SyncLoginData login);

    // ---- Firms (no total limit; see kSilenceLimit) -------------------------

    QCoro::Task<SyncFirmsResult> fetchAllowedFirms(QString token);
    // Pairs a server firm with a local firm (empty to unpair); returns the
    // "ruvfirm_id" the server echoes, empty when it sends none.
    QCoro::Task<QString> updateFirmLocalId(QString firmId, QString localFirm, QString token);

    // ---- Tables ------------------------------------------------------------

    // Lower-case table name -> 14-digit stamp ("00000000000000" when the
    // server has none). Every failure becomes a SyncApiException "WEB
    // DT_LAST ..." text. 30 s.
    QCoro::Task<QMap<QString, QString>> fetchPcTablesDtLast(FirmCall call, QStringList tableNames);
    // Uploads the rows of one exported table. 90 s; transport failures and
    // the time limit propagate as PlatformError.
    QCoro::Task<SyncTableUploadResult> uploadPcTable(FirmCall call, QStringList keyFields, SyncRows rows,
                                                     QString table);
    // The same with a body made beforehand by pcTableUploadBody(); for large
    // tables whose rows never exist as JSON values. The body already names
    // the firm and the year, so only the token goes with it.
    QCoro::Task<SyncTableUploadResult> uploadPcTable(QByteArray body, QString token);
    // The same with the body read from a device while it is sent (its
    // size() is the body's length).
    QCoro::Task<SyncTableUploadResult> uploadPcTable(std::unique_ptr<QIODevice> body, QString token);
    // The upload body: {"firm_id", "pos_god", "table", "key_fields", "rows"}
    // in this order, table and key fields trimmed and lower-cased, as
    // compact UTF-8 JSON text. Takes a SyncRows list as well as the
    // std::vector<Json> rows of the DBF reader, without copying them.
    static QByteArray pcTableUploadBody(const QString& firmId, const QStringList& keyFields,
                                        std::span<const SyncRow> rows, const QString& table,
                                        const QString& year);
    // The same with the "rows" member given as ready JSON text of an array
    // (for example written row by row straight from decoded records). The
    // text is spliced in unchanged; the caller answers for it being valid
    // JSON.
    static QByteArray pcTableUploadBodyWithRowsJson(const QString& firmId, const QStringList& keyFields,
                                                    const QByteArray& rowsArrayJson, const QString& table,
                                                    const QString& year);
    // Change rows of a BOTH table since a stamp. 90 s.
    QCoro::Task<SyncRows> fetchBothTableChanges(FirmCall call, QString fromStamp, qint64 fromCount,
                                                QStringList keyFields, QString table);
    // Change rows of the e-delivery notes and e-invoices. No total limit;
    // the silence limit holds.
    QCoro::Task<SyncRows> fetchEotpChanges(FirmCall call, QString fromStamp, qint64 fromCount);
    QCoro::Task<SyncRows> fetchEracChanges(FirmCall call, QString fromStamp, qint64 fromCount);
    // The same three with the rows handed to a sink as the answer arrives,
    // so that no list of the whole answer is ever held. A success returns
    // normally; everything else fails as above, after the sink may already
    // have seen rows.
    QCoro::Task<> streamBothTableChanges(FirmCall call, QString fromStamp, qint64 fromCount,
                                         QStringList keyFields, QString table, SyncRowSink& sink);
    QCoro::Task<> streamEotpChanges(FirmCall call, QString fromStamp, qint64 fromCount, SyncRowSink& sink);
    QCoro::Task<> streamEracChanges(FirmCall call, QString fromStamp, qint64 fromCount, SyncRowSink& sink);

    // ---- Fiscal receipts, server documents, drafts ------------------------

    // 60 s each; failures other than refusals propagate as PlatformError.
    QCoro::Task<SyncRows> fetchFiscalDeleted(FirmCall call);
    QCoro::Task<SyncRows> fetchFiscalList(FirmCall call);
    // The receipt's XML text, trimmed. Error bodies are read as UTF-8
    // whatever their label.
    QCoro::Task<QString> downloadFiskXml(FirmCall call, QString pfr);
    // Sends nothing for an empty list.
    QCoro::Task<> ackFiscalDeleted(FirmCall call, QStringList pfrs);
    // The whole answer object. No total limit; the silence limit holds.
    QCoro::Task<Json> fetchDocumentManifest(FirmCall call, QString module);
    // Writes the file's bytes, as sent, to `out` while they arrive, and
    // returns how many there were. More than maxBytes aborts the download
    // with SyncApiException (_tooLongFileText); a write that fails raises
    // PlatformError(FileSystem). An empty answer (unless mayBeEmpty: the
    // file is known to be empty, or may be), or an HTML page for a file that
    // is not one, raises SyncApiException. Error bodies are read as UTF-8
    // whatever their label. 180 s. On any failure `out` may hold part of the
    // file.
    QCoro::Task<qint64> downloadDocumentFile(QString firmId, QString module, QString relativePath,
                                             QString source, QString token, QIODevice& out, qint64 maxBytes,
                                             bool mayBeEmpty = false);
    // The same into memory, at most kAnswerLimitBytes.
    QCoro::Task<QByteArray> downloadDocumentFile(QString firmId, QString module, QString relativePath,
                                                 QString source, QString token);
    // "Server šalje više od <n> bajtova za ovaj fajl; preuzimanje je prekinuto."
    static QString _tooLongFileText(qint64 maxBytes);
    // Streams the file from disk as a multipart form. The 120 s limit covers
    // the whole exchange, the answer's body included. Transport failures and
    // the limits become "LOCAL XML ..." SyncApiException texts; a file that
    // cannot be opened raises PlatformError(FileSystem) unconverted.
    QCoro::Task<LocalDraftUploadResult> uploadLocalDraftXml(QString kind, QString filePath, QString firmId,
                                                            QString token);

    // ---- Time limits -------------------------------------------------------

    // Every time limit is multiplied by this factor (1 in the product); tests
    // shorten the limits with it. Texts that name a limit keep its nominal
    // value.
    static void setTimeLimitScale(double factor);
    static double timeLimitScale();
    static std::chrono::milliseconds scaledLimit(std::chrono::seconds nominal);

    // Every request, with or without a total limit of its own, fails with
    // PlatformError(Timeout) once no byte has moved in either direction for
    // this long: a stalled server never holds a routine for good.
    static constexpr std::chrono::seconds kSilenceLimit{120};
    // Sets the silence limit (kSilenceLimit in the product; tests lower
    // it); zero or less restores kSilenceLimit. Not scaled.
    static void setSilenceLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds silenceLimit();

private:
    std::shared_ptr<QNetworkAccessManager> _network;
};

} // namespace qor
