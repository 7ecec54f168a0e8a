// The requests as the desktop client's HTTP stack writes them: a multipart
// upload with the fields before the file part, PATCH as a custom verb, and
// answers that come back compressed.
#include "server_process.h"

#include <QEventLoop>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <gtest/gtest.h>

using namespace servertest;

namespace {

// Holds copies of what the tests need, so it stays valid after the reply object is gone.
struct QtAnswer {
    int status = 0;
    QByteArray body;
    Json json;
};

// Turns Qt's asynchronous reply into a plain call by running a local event loop until the reply
// finishes. It takes over the reply: callers must not use the pointer afterwards.
QtAnswer await(QNetworkReply* reply) {
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Limits the wait, so a server that never answers fails the test instead of hanging it. If no
    // response headers have arrived by then, the status attribute is empty and converts to 0,
    // which no check for 200 accepts.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    // The finished signal is not sent twice. Entering the loop for a reply that is already done
    // would wait the full 30 seconds for the timer.
    if (!reply->isFinished()) {
        loop.exec();
    }
    QtAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    // With exceptions switched off, a body that is not JSON gives a discarded value, so the tests
    // can still report the status and the raw body.
    answer.json = Json::parse(answer.body.toStdString(), nullptr, false);
    // The body has been copied by now. Deletion is left to the event loop, as Qt asks for with
    // replies, and takes any child objects along.
    reply->deleteLater();
    return answer;
}

// The server and its data are shared by all tests of this suite, so each test works on its own
// table, firm or draft. Only the network manager is new for each test.
class ServerQtClient : public SharedServer {
protected:
    // The target is appended as it stands, so a query has to be encoded beforehand, as formQuery
    // does. Accept-Encoding is deliberately not set here: Qt then negotiates compression itself
    // and hands over the unpacked body, which it stops doing once the header is set by hand.
    QNetworkRequest request(const std::string& target) const {
        QNetworkRequest req(
            QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(server->port()) + target)));
        req.setRawHeader("Accept", "application/json");
        req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + session->token));
        return req;
    }
    QNetworkAccessManager manager;
};

QHttpPart textPart(const QByteArray& name, const QByteArray& value) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"" + name + "\"");
    part.setBody(value);
    return part;
}

TEST_F(ServerQtClient, MultipartDraftWithFieldsBeforeTheFile) {
    // The Cyrillic-free but non-ASCII name and the CRLF line ends would expose any change of
    // encoding or line endings between upload and storage.
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<otpremnica>Čačak</otpremnica>\r\n";
    const auto upload = [&] {
        // Parts are sent in the order in which they are appended, so both text fields reach the
        // server ahead of the file.
        auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        multi->append(textPart("firm_id", "10"));
        multi->append(textPart("document_type", "EOTP"));
        QHttpPart file;
        file.setHeader(QNetworkRequest::ContentDispositionHeader,
                       "form-data; name=\"xml_file\"; filename=\"ra_un_1.XML\"");
        file.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        file.setBody(xml);
        multi->append(file);
        // The manager does not take ownership of the multipart object, which has to live until the
        // upload is finished. Making it a child of the reply ties the two together, and await
        // releases both.
        QNetworkReply* reply = manager.post(request("/sync/drafts/upload"), multi);
        multi->setParent(reply);
        return await(reply);
    };
    const QtAnswer first = upload();
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    EXPECT_EQ(first.json["already_exists"], false);
    EXPECT_EQ(upload().json["already_exists"], true);
    // The second upload was the same file for the same firm, so the dump has to show one draft,
    // not two.
    const Answer dump = server->admin("GET", "/admin/dump");
    ASSERT_EQ(dump.json["drafts"].size(), 1u);
    // Compares the stored bytes with the sent ones, and below that the file name with its
    // upper-case extension.
    EXPECT_EQ(dump.json["drafts"][0]["content"], xml.toStdString());
    EXPECT_EQ(dump.json["drafts"][0]["file_name"], "ra_un_1.XML");
}

TEST_F(ServerQtClient, PatchAsACustomVerb) {
    // Firm 11 has no ruvfirm_id in the standard seed, so the 007 in the answer can only come from
    // this request.
    QNetworkRequest req = request("/sync/firms/11/ruvfirm");
    req.setRawHeader("Content-Type", "application/json");
    const QtAnswer answer = await(manager.sendCustomRequest(req, "PATCH", R"({"ruvfirm_id":"007"})"));
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    EXPECT_EQ(answer.json["ruvfirm_id"], "007");
}

TEST_F(ServerQtClient, LargeFeedArrivesWholeAndUncompressed) {
    Json rows = Json::array();
    // Makes the keys S0 to S2999, all distinct, so no row replaces another. They all share one
    // DT_LAST, so the stamp alone can't tell them apart.
    for (int i = 0; i < 3000; ++i) {
        // Appended, not "S" + ...: gcc 12 -O2 warns falsely (-Wrestrict) there.
        std::string code = "S";
        code += std::to_string(i);
        rows.push_back(
            Json{{"SIFRA", code}, {"NAZIV", "Naziv koji se ponavlja"}, {"DT_LAST", "20260101000000"}});
    }
    ASSERT_EQ(server
                  ->post("/sync/tables/upload",
                         Json{{"firm_id", "10"},
                              {"pos_god", "2026"},
                              {"table", "velika"},
                              {"key_fields", {"sifra"}},
                              {"rows", rows}},
                         session->token)
                  .status,
              200);
    // The feed is asked for from the start with a count of 0, and a single answer has to hold all
    // 3000 rows.
    const QtAnswer answer =
        await(manager.get(request("/sync/tables/changes?" + formQuery({{"firm_id", "10"},
                                                                       {"pos_god", "2026"},
                                                                       {"table", "velika"},
                                                                       {"key_fields", "sifra"},
                                                                       {"from_dt_last", "00000000000000"},
                                                                       {"from_count", "0"}}))));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json["rows"].size(), 3000u);

    // Feeds go out as they are, whatever the client accepts; other answers
    // are gzipped when asked for, never in brotli.
    auto cli = server->client();
    // This request goes through a plain HTTP client, since Qt would unpack a compressed body
    // unseen. Here the Content-Encoding header can be checked directly.
    const auto raw =
        cli->Get(("/sync/tables/changes?" + formQuery({{"firm_id", "10"},
                                                       {"pos_god", "2026"},
                                                       {"table", "velika"},
                                                       {"key_fields", "sifra"},
                                                       {"from_dt_last", "00000000000000"}}))
                     .c_str(),
                 {{"Authorization", "Bearer " + session->token}, {"Accept-Encoding", "br, gzip"}});
    // The result is empty when the request itself failed, so it is tested before its headers are
    // read.
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->has_header("Content-Encoding"));
    // Brotli is named first in the accepted encodings, so the gzip expected below also shows that
    // the client's order does not lead to brotli.
    const auto firms = cli->Get(
        "/sync/firms", {{"Authorization", "Bearer " + session->token}, {"Accept-Encoding", "br, gzip"}});
    ASSERT_TRUE(firms);
#ifdef _WIN32
    // The Windows build of the server has no zlib: it answers uncompressed.
    EXPECT_FALSE(firms->has_header("Content-Encoding"));
#else
    EXPECT_EQ(firms->get_header_value("Content-Encoding"), "gzip");
#endif
}

} // namespace
