/*
 * Runs the client's receipt, document and draft upload calls against a scripted HTTP server and
 * checks both directions: the request as the server recorded it, and the result or error the
 * caller gets. A test first gives the server its answer, by path with route or as the next one
 * with queue, then runs the task, then reads the recorded requests. Failures take two forms, a
 * SyncApiException text read through apiError and a PlatformError read through platformError, and
 * the tests fix which form a call gives. Tables of cases share one test body, so another answer
 * needs only another row.
 */
#include "api_test_support.h"

#include <QFile>
#include <QTemporaryDir>

using namespace apitest;
using namespace qor;
using namespace std::chrono_literals;
using qortest::runTask;

namespace {

const QString kFirm = QStringLiteral("7");
const QString kYear = QStringLiteral("2026");
const QString kToken = QStringLiteral("tok");
// Stays below the three strings: globals in one source file are initialised from top to bottom, so
// the strings are ready when this is built.
const FirmCall kCall{.firmId = kFirm, .year = kYear, .token = kToken};

// ---- Receipt lists -------------------------------------------------------------

TEST_F(ApiTest, FiscalListsSendTheirQueries) {
    // The bare 1 among the rows is no object and must be dropped, which is why two entries in the
    // answer give a list of size 1.
    server.route("/fisk/list",
                 CannedResponse::json(R"({"ok": true, "rows": [1, {"pfr": "A-1", "TIP": "P"}]})"));
    // An answer with ok but no rows at all counts as an empty list, not as an error.
    server.route("/fisk/deleted", CannedResponse::json(R"({"ok": true})"));
    const SyncRows list = runTask(client.fetchFiscalList(kCall));
    const SyncRows deleted = runTask(client.fetchFiscalDeleted(kCall));
    ASSERT_EQ(list.size(), 1);
    // The order of the keys is part of the check: pfr stays ahead of TIP, as sent, where sorting
    // by character code would put the upper case name first.
    EXPECT_EQ(list[0].dump(), R"({"pfr":"A-1","TIP":"P"})");
    EXPECT_TRUE(deleted.isEmpty());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/fisk/list");
    // Only the list call carries a limit; the query for deleted receipts ends after the year.
    EXPECT_EQ(requests[0].query, "firm_id=7&pos_god=2026&limit=5000");
    EXPECT_EQ(requests[1].path, "/fisk/deleted");
    EXPECT_EQ(requests[1].query, "firm_id=7&pos_god=2026");
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    }
}

TEST_F(ApiTest, FiscalListFailures) {
    // The refusal travels in the body: ok is false, and the server's message becomes the error
    // text unchanged.
    server.queue(CannedResponse::json(R"({"ok": false, "message": "Nema FISK prava."})"));
    EXPECT_EQ(apiError(client.fetchFiscalList(kCall)), QStringLiteral("Nema FISK prava."));

    ScopedTimeScale fast(0.002); // 60 s -> 120 ms
    CannedResponse slow = CannedResponse::json(R"({"ok": true})");
    // The delay is far beyond the scaled limit of 120 ms, so the client has to give up long before
    // the answer comes.
    slow.delay = 3s;
    server.queue(slow);
    // A timeout here reaches the caller as a PlatformError. The draft upload differs: it turns its
    // timeout into a SyncApiException text.
    const auto timeout = platformError(client.fetchFiscalDeleted(kCall));
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->kind(), PlatformError::Kind::Timeout);
}

// ---- Receipt XML -----------------------------------------------------------------

struct FiskXmlCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char* name;
    CannedResponse answer;
    // Decides the branch in the test: when set, error is not looked at, so those rows leave it
    // empty.
    std::optional<const char*> xml; // the result, or
    const char* error;              // the SyncApiException text
};

class FiskXml : public ApiTest, public ::testing::WithParamInterface<FiskXmlCase> {};

TEST_P(FiskXml, ReturnsXmlOrTheRightError) {
    const auto& c = GetParam();
    server.queue(c.answer);
    // The number is needed twice: it goes out in the query, and two of the expected error texts
    // name it.
    const QString pfr = QStringLiteral("AB12-CD34-5");
    if (c.xml) {
        EXPECT_EQ(runTask(client.downloadFiskXml(kCall, pfr)), QString::fromUtf8(*c.xml));
    } else {
        EXPECT_EQ(apiError(client.downloadFiskXml(kCall, pfr)), QString::fromUtf8(c.error));
    }
    // Checked after failures as well as successes, since the answer must have no influence on what
    // was sent.
    const auto request = server.lastRequest();
    EXPECT_EQ(request.path, "/fisk/file");
    EXPECT_EQ(request.query, "firm_id=7&pos_god=2026&pfr=AB12-CD34-5");
    EXPECT_EQ(request.header("Accept"), "application/xml,text/xml,text/plain");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

// Blank space is trimmed at both ends, the final newline included, and a byte that is not UTF-8,
// such as FF, turns into U+FFFD (EF BF BD). With status 200 a JSON object or an empty body yields
// the fixed text naming the receipt, and the detail "nema" is not shown. With an error status the
// body speaks for itself: its detail if it is JSON, otherwise its text, HTML tags included.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiskXml,
    ::testing::Values(
        FiskXmlCase{"LeadingBlankLines",
                    CannedResponse::raw("\r\n\n  <?xml version=\"1.0\"?><r>Č</r>\n", "text/xml"),
                    "<?xml version=\"1.0\"?><r>Č</r>", ""},
        FiskXmlCase{"InvalidUtf8Replaced", CannedResponse::raw("<r>\xFF</r>", "application/xml"),
                    "<r>\xEF\xBF\xBD</r>", ""},
        FiskXmlCase{"JsonErrorWith200", CannedResponse::json(R"({"ok": false, "detail": "nema"})"),
                    std::nullopt, "FISK server nije vratio XML za račun AB12-CD34-5."},
        FiskXmlCase{"EmptyWith200", CannedResponse::raw("", "text/xml"), std::nullopt,
                    "FISK server nije vratio XML za račun AB12-CD34-5."},
        FiskXmlCase{"JsonDetailWith404", CannedResponse::json(R"({"detail": "Račun nije pronađen."})", 404),
                    std::nullopt, "Račun nije pronađen."},
        FiskXmlCase{"HtmlWith500", CannedResponse::raw("<h1>Greška</h1>", "text/html; charset=utf-8", 500),
                    std::nullopt, "<h1>Greška</h1>"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Acknowledgement ---------------------------------------------------------------

TEST_F(ApiTest, AckSendsThePfrsInOrderAndNothingForNone) {
    // With nothing to acknowledge the task still completes normally, but no request may reach the
    // server.
    runTask(client.ackFiscalDeleted(kCall, {}));
    EXPECT_EQ(server.requestCount(), 0u);

    server.queue(CannedResponse::json(R"({"ok": true})"));
    // The numbers are given out of alphabetical order on purpose: B-2 must still precede A-1 in
    // the body, so a sort on the way would fail the test.
    runTask(client.ackFiscalDeleted(kCall, {QStringLiteral("B-2"), QStringLiteral("A-1")}));
    const auto request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/fisk/deleted/ack");
    // Compared as text, so the order of the keys, the lack of spaces and the firm id being a
    // string are all fixed here.
    EXPECT_EQ(request.body, R"({"firm_id":"7","pos_god":"2026","pfrs":["B-2","A-1"]})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");

    // The text "true" is not the boolean true, so this answer is a failure despite its look. It
    // has no message or detail either, so the error shows the object itself, written without
    // quotes: {ok: true}.
    server.queue(CannedResponse::json(R"({"ok": "true"})"));
    EXPECT_EQ(apiError(client.ackFiscalDeleted(kCall, {QStringLiteral("A-1")})),
              QStringLiteral("{ok: true}"));
}

// ---- Server documents ----------------------------------------------------------------

TEST_F(ApiTest, ManifestIsTheWholeAnswer) {
    const std::string answer =
        R"({"ok": true, "storage_type": "local", "files": [{"relative_path": "a/b.pdf"}]})";
    server.queue(CannedResponse::json(answer));
    // The module is given in mixed case and must go out in capitals: eRac becomes ERAC in the
    // query below.
    const Json manifest = runTask(client.fetchDocumentManifest(kCall, QStringLiteral("eRac")));
    // Parsing and dumping the expected text evens out its spaces, so the comparison covers content
    // and key order only. The ok field must still be there, as the caller gets the full object and
    // not just its files.
    EXPECT_EQ(manifest.dump(), Json::parse(answer).dump());
    EXPECT_EQ(server.lastRequest().path, "/sync/documents/manifest");
    EXPECT_EQ(server.lastRequest().query, "firm_id=7&pos_god=2026&module=ERAC");

    // The reason is under detail here, where the receipt list had it under message; both must
    // reach the user.
    server.queue(CannedResponse::json(R"({"ok": false, "detail": "Modul nije dozvoljen."})"));
    EXPECT_EQ(apiError(client.fetchDocumentManifest(kCall, QStringLiteral("x"))),
              QStringLiteral("Modul nije dozvoljen."));
}

TEST_F(ApiTest, DocumentFileIsTheBodyAsSent) {
    // The length is given because the text holds a zero byte: 8 characters, the zero, FF, FE and
    // the 7 characters of " binary" make 18. Without it the string would end after %PDF-1.4 and
    // the test would miss a body cut at the zero.
    const std::string bytes("%PDF-1.4\0\xFF\xFE binary", 18);
    server.queue(CannedResponse::raw(bytes, "application/octet-stream"));
    const QByteArray body = runTask(client.downloadDocumentFile(
        kFirm, QStringLiteral("eotp"), QStringLiteral("2026/01/račun 1.pdf"), QStringLiteral("in"), kToken));
    EXPECT_EQ(body.toStdString(), bytes);
    const auto request = server.lastRequest();
    EXPECT_EQ(request.path, "/sync/documents/file");
    // Module and source go out in capitals, while the path keeps its case and is escaped as a form
    // value: / becomes %2F, č its UTF-8 bytes %C4%8D and the space a plus sign. This query has no
    // year, unlike that of the manifest.
    EXPECT_EQ(request.query, "firm_id=7&module=EOTP&source=IN&relative_path=2026%2F01%2Fra%C4%8Dun+1.pdf");
    EXPECT_EQ(request.header("Accept"), "application/octet-stream");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");

    // Any 2xx with a file is a success, whatever the bytes.
    server.queue(CannedResponse::raw(R"({"ok": false})", "application/json", 203));
    EXPECT_EQ(runTask(client.downloadDocumentFile(kFirm, QStringLiteral("a"), QStringLiteral("b"),
                                                  QStringLiteral("c"), kToken)),
              QByteArray(R"({"ok": false})"));

    // A third key for the reason: here it is found under error.
    server.queue(CannedResponse::json(R"({"error": "Fajl ne postoji."})", 404));
    EXPECT_EQ(apiError(client.downloadDocumentFile(kFirm, QStringLiteral("a"), QStringLiteral("b"),
                                                   QStringLiteral("c"), kToken)),
              QStringLiteral("Fajl ne postoji."));
}

// ---- Error bodies of the file downloads -----------------------------------------------

// An error body is read as UTF-8, bad bytes replaced, whatever its label.
struct DownloadErrorCase {
    const char* name;
    CannedResponse answer;
    // Holds for both downloads, so a row fits here only if neither the receipt number nor the kind
    // of file shows in the text.
    const char* error;
};

class DownloadError : public ApiTest, public ::testing::WithParamInterface<DownloadErrorCase> {};

TEST_P(DownloadError, IsTheBodyReadAsUtf8) {
    const auto& c = GetParam();
    // Queued twice because the test makes two downloads and each uses up one answer.
    server.queue(c.answer);
    server.queue(c.answer);
    EXPECT_EQ(apiError(client.downloadFiskXml(kCall, QStringLiteral("A-1"))), QString::fromUtf8(c.error));
    EXPECT_EQ(apiError(client.downloadDocumentFile(kFirm, QStringLiteral("eotp"), QStringLiteral("a.pdf"),
                                                   QStringLiteral("web"), kToken)),
              QString::fromUtf8(c.error));
}

// The label never decides the decoding: FF FE under a JSON label gives two U+FFFD, one for each
// bad byte, and B9 under an ASCII label gives one between "Gre" and "ka". Nor does it decide the
// parsing, as a JSON object sent as text/plain still gives its detail. Only an empty body needs a
// text made by the client, with the status in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadError,
    ::testing::Values(
        DownloadErrorCase{"PlainTextWithoutCharset",
                          CannedResponse::raw("Račun nije pronađen", "text/plain", 404),
                          "Račun nije pronađen"},
        DownloadErrorCase{"Latin1LabelOnUtf8Text",
                          CannedResponse::raw("Račun nije pronađen", "text/plain; charset=iso-8859-1", 404),
                          "Račun nije pronađen"},
        DownloadErrorCase{"BadBytesUnderAJsonLabel", CannedResponse::raw("\xFF\xFE", "application/json", 500),
                          "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DownloadErrorCase{"BadBytesUnderAnAsciiLabel",
                          CannedResponse::raw("Gre\xB9ka", "text/plain; charset=us-ascii", 500),
                          "Gre\xEF\xBF\xBDka"},
        DownloadErrorCase{"JsonObjectGivesItsDetail",
                          CannedResponse::raw(R"({"detail": "Nema pristupa."})", "text/plain", 403),
                          "Nema pristupa."},
        DownloadErrorCase{"EmptyBodyNamesTheStatus", CannedResponse::raw("", "", 404),
                          "Server je vratio prazan odgovor (HTTP 404)."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Answers that are no document ---------------------------------------------------------

struct NotADocumentCase {
    const char* name;
    CannedResponse answer;
    // Its ending matters: a page is accepted as the document when the requested file is itself an
    // HTML file.
    const char* relativePath;
    // The SyncApiException text; empty when the bytes are the document.
    const char* error;
};

class NotADocument : public ApiTest, public ::testing::WithParamInterface<NotADocumentCase> {};

TEST_P(NotADocument, IsRefusedUnlessTheFileIsAPageItself) {
    const auto& c = GetParam();
    server.queue(c.answer);
    // The task is made once for both outcomes and then moved into the helper that fits, since a
    // QCoro task can be moved but not copied.
    auto download = client.downloadDocumentFile(
        kFirm, QStringLiteral("erac"), QString::fromUtf8(c.relativePath), QStringLiteral("web"), kToken);
    // Tests the first character, so an empty text means that the download must succeed.
    if (*c.error) {
        EXPECT_EQ(apiError(std::move(download)), QString::fromUtf8(c.error));
    } else {
        EXPECT_EQ(runTask(std::move(download)).toStdString(), c.answer.body);
    }
}

// These answers have a success status and still may be refused. An empty body is no file, and the
// text names the real status, 200 or 204. A page is known by its content type, text/html with or
// without a charset or application/xhtml+xml, so even an .xml request refuses the latter. The same
// type passes for racun.HTML, which shows that the ending is compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotADocument,
    ::testing::Values(
        NotADocumentCase{"EmptyBody", CannedResponse::raw("", "application/octet-stream"), "a.pdf",
                         "Server je vratio prazan odgovor umesto fajla (HTTP 200)."},
        NotADocumentCase{"NoContent", CannedResponse::raw("", "", 204), "a.xml",
                         "Server je vratio prazan odgovor umesto fajla (HTTP 204)."},
        NotADocumentCase{
            "HtmlPageForAPdf",
            CannedResponse::raw("<html><body>Prijava na mrežu</body></html>", "text/html; charset=utf-8"),
            "2026/IN/a.pdf", "Server je vratio HTML stranicu umesto fajla (HTTP 200)."},
        NotADocumentCase{"XhtmlPageForAnXml", CannedResponse::raw("<html/>", "application/xhtml+xml"),
                         "a.xml", "Server je vratio HTML stranicu umesto fajla (HTTP 200)."},
        NotADocumentCase{"HtmlFileAsHtml", CannedResponse::raw("<html>račun</html>", "text/html"),
                         "2026/racun.HTML", ""},
        NotADocumentCase{"XmlAsOctetStream", CannedResponse::raw("<r/>", "application/octet-stream"), "a.xml",
                         ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, DocumentFileLimitIsTotal) {
    ScopedTimeScale fast(0.001); // 180 s -> 180 ms
    CannedResponse slowBody = CannedResponse::raw(std::string(100, 'x'), "application/octet-stream");
    // Only the body is late, not the headers, so a limit that stopped counting at the first
    // headers would let this run for 3 s and fail the test.
    slowBody.bodyDelay = 3s;
    server.queue(slowBody);
    const auto timeout = platformError(client.downloadDocumentFile(
        kFirm, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), kToken));
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->kind(), PlatformError::Kind::Timeout);
}

// ---- Draft upload ------------------------------------------------------------------------

class DraftUpload : public ApiTest {
protected:
    // Writes a file into the test's own folder and returns its full path. The QFile is closed as
    // the function ends, so the content is on disk before the caller starts an upload. The check
    // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    QString writeDraft(const QString& name, const QByteArray& content) {
        const QString path = dir.path() + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // Made anew for each test and removed with its files when the fixture goes.
    QTemporaryDir dir;
};

TEST_F(DraftUpload, SendsFieldsThenTheFile) {
    const QByteArray xml = "<?xml version=\"1.0\"?>\n<Otpremnica>Č</Otpremnica>\n";
    // The space and the capital ending are the point: the name sent below has an underscore for
    // the space and keeps .XML as it is.
    const QString path = writeDraft(QStringLiteral("otpremnica 7.XML"), xml);
    server.queue(CannedResponse::json(R"({"ok": true, "already_exists": false})"));
    // Type and firm come with blanks around them. Both must be trimmed, and the type put in
    // capitals, before they become form fields.
    const LocalDraftUploadResult result =
        runTask(client.uploadLocalDraftXml(QStringLiteral(" eotp "), path, QStringLiteral(" 7 "), kToken));
    EXPECT_FALSE(result.alreadyExists);

    const auto request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/sync/drafts/upload");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Accept"), "application/json");
    // The file's length is known: no chunked body.
    EXPECT_TRUE(request.hasHeader("Content-Length"));
    EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
    // An ASSERT, so that a form with fewer parts ends the test here instead of reading past the
    // end of the list below.
    ASSERT_EQ(request.parts.size(), 3u);
    EXPECT_EQ(request.parts[0].name, "firm_id");
    EXPECT_EQ(request.parts[0].content, "7");
    EXPECT_EQ(request.parts[1].name, "document_type");
    EXPECT_EQ(request.parts[1].content, "EOTP");
    EXPECT_EQ(request.parts[2].name, "xml_file");
    EXPECT_EQ(request.parts[2].filename, "otpremnica_7.XML");
    EXPECT_EQ(request.parts[2].contentType, "application/octet-stream");
    // The content must match byte for byte, with the two-byte Č and the line ends untouched.
    EXPECT_EQ(request.parts[2].content, xml.toStdString());
}

struct DraftAnswerCase {
    const char* name;
    CannedResponse answer;
    // An optional bool has three states here: true and false are both successes, and only an empty
    // one sends the test to the error text.
    std::optional<bool> alreadyExists; // the result, or
    const char* error;                 // the SyncApiException text
};

class DraftAnswer : public DraftUpload, public ::testing::WithParamInterface<DraftAnswerCase> {};

TEST_P(DraftAnswer, GivesTheResultOrTheError) {
    const auto& c = GetParam();
    const QString path = writeDraft(QStringLiteral("a.xml"), "<a/>");
    server.queue(c.answer);
    if (c.alreadyExists) {
        EXPECT_EQ(
            runTask(client.uploadLocalDraftXml(QStringLiteral("ERAC"), path, kFirm, kToken)).alreadyExists,
            *c.alreadyExists);
    } else {
        EXPECT_EQ(apiError(client.uploadLocalDraftXml(QStringLiteral("ERAC"), path, kFirm, kToken)),
                  QString::fromUtf8(c.error));
    }
}

// Only the boolean true marks a draft as already there: the text "true" or a missing flag means
// new. Success needs ok as well, so {"saved": 1} fails with status 200 and is shown as {saved: 1}.
// Bad UTF-8 in a success answer is an error with its own prefix, whereas the downloads replace
// such bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DraftAnswer,
    ::testing::Values(
        DraftAnswerCase{"AlreadyThere", CannedResponse::json(R"({"ok": true, "already_exists": true})"), true,
                        ""},
        DraftAnswerCase{"TextTrueIsNew", CannedResponse::json(R"({"ok": true, "already_exists": "true"})"),
                        false, ""},
        DraftAnswerCase{"NoFlag", CannedResponse::json(R"({"ok": true})", 201), false, ""},
        DraftAnswerCase{"Conflict", CannedResponse::json(R"({"detail": "Dokument je već poslat."})", 409),
                        std::nullopt, "Dokument je već poslat."},
        DraftAnswerCase{"OkMissing", CannedResponse::json(R"({"saved": 1})"), std::nullopt, "{saved: 1}"},
        DraftAnswerCase{"HtmlError", CannedResponse::raw("<p>Too large</p>", "text/html", 413), std::nullopt,
                        "<p>Too large</p>"},
        DraftAnswerCase{"Undecodable", CannedResponse::raw("\xFF", "application/json", 200), std::nullopt,
                        "LOCAL XML prenos nije uspeo: The response body is not valid UTF-8 text"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit covers the whole exchange: an answer whose headers come at once
// but whose body never ends in time holds the folder watch no longer than
// one whose headers are late.
struct DraftSlowAnswerCase {
    const char* name;
    // The wait before the headers; bodyDelay is the wait between them and the body.
    std::chrono::milliseconds delay;
    std::chrono::milliseconds bodyDelay;
};

class DraftSlowAnswer : public DraftUpload, public ::testing::WithParamInterface<DraftSlowAnswerCase> {};

TEST_P(DraftSlowAnswer, RunsOutOfTheLimit) {
    // 120 s -> 1.2 s: room for a loaded machine (under Wine too).
    ScopedTimeScale fast(0.01);
    const QString path = writeDraft(QStringLiteral("a.xml"), "<a/>");
    // The answer itself would be a success, so nothing but the time can make the upload fail.
    CannedResponse slow = CannedResponse::json(R"({"ok": true, "already_exists": true})");
    slow.delay = GetParam().delay;
    slow.bodyDelay = GetParam().bodyDelay;
    server.queue(slow);
    // The text names the limit of 120 s even though the scaled run ends after about 1.2 s, so the
    // scale must not leak into messages.
    EXPECT_EQ(apiError(client.uploadLocalDraftXml(QStringLiteral("EOTP"), path, kFirm, kToken)),
              QStringLiteral("LOCAL XML prenos je prekoračio vreme čekanja (120 s)."));
}

INSTANTIATE_TEST_SUITE_P(Cases, DraftSlowAnswer,
                         ::testing::Values(DraftSlowAnswerCase{"LateHeaders", 3s, 0ms},
                                           DraftSlowAnswerCase{"HeadersAtOnceLateBody", 0ms, 3s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DraftUpload, RefusedConnectionIsANetworkText) {
    const QString path = writeDraft(QStringLiteral("a.xml"), "<a/>");
    // Points the client away from the scripted server to an address that refuses connections, so
    // the failure comes before any answer.
    client.settings.serverUrl = refusingUrl();
    const QString message = apiError(client.uploadLocalDraftXml(QStringLiteral("EOTP"), path, kFirm, kToken));
    EXPECT_TRUE(message.startsWith(QStringLiteral("LOCAL XML mrežna greška: "))) << message.toStdString();
    // The prefix alone would tell the user nothing; some reason must follow it.
    EXPECT_GT(message.size(), QStringLiteral("LOCAL XML mrežna greška: ").size());
    // The token must not leak into a text that is shown to the user.
    EXPECT_FALSE(message.contains(kToken));
}

TEST_F(DraftUpload, MissingFileFailsUnconvertedAndSendsNothing) {
    // The folder exists but the file does not. The error stays a PlatformError of kind FileSystem
    // instead of becoming an upload text, and the count of 0 shows that the file is needed before
    // any request goes out.
    const auto error = platformError(client.uploadLocalDraftXml(
        QStringLiteral("EOTP"), dir.path() + QStringLiteral("/gone.xml"), kFirm, kToken));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PlatformError::Kind::FileSystem);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DraftUpload, FileNameComesFromTheLastPathElement) {
    const QString path = writeDraft(QStringLiteral("izvod"), "<a/>");
    // A route and not a queued answer, because this test uploads twice to the same path.
    server.route("/sync/drafts/upload", CannedResponse::json(R"({"ok": true})"));
    runTask(client.uploadLocalDraftXml(QStringLiteral("EOTP"), path, kFirm, kToken));
    ASSERT_EQ(server.lastRequest().parts.size(), 3u);
    // A name without an ending gets .xml added: izvod becomes izvod.xml.
    EXPECT_EQ(server.lastRequest().parts[2].filename, "izvod.xml");
    // A path in the RUV side's notation names the same file.
    QString ruvNotation = path;
    // Outside Windows a backslash is an ordinary character in a file name, so the client must
    // translate the path both to open the file and to find its last element.
    ruvNotation.replace(QLatin1Char('/'), QLatin1Char('\\'));
    runTask(client.uploadLocalDraftXml(QStringLiteral("EOTP"), ruvNotation, kFirm, kToken));
    EXPECT_EQ(server.lastRequest().parts[2].filename, "izvod.xml");
    // Shows that the file was really found and read through the other notation, not just named
    // correctly.
    EXPECT_EQ(server.lastRequest().parts[2].content, "<a/>");
}

} // namespace
