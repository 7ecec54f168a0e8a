// Server documents and drafts against the real server: the manifest, the
// download, paths that would leave the firm's store, and draft
// de-duplication.
#include "server_process.h"

#include <QFile>
#include <filesystem>
#include <gtest/gtest.h>

using namespace servertest;

namespace {

// Fixes firm 10 and the logged-in session for the document requests, so that a test names only
// what it varies.
class ServerDocuments : public SharedServer {
protected:
    // The module is passed on as written, which lets tests try it in another case.
    Answer manifest(const std::string& module, const std::string& year) const {
        return server->get("/sync/documents/manifest", session->token,
                           {{"firm_id", "10"}, {"pos_god", year}, {"module", module}});
    }
    // Sends no year: a document is found by firm, module, source and relative path alone.
    Answer file(const std::string& module, const std::string& source, const std::string& path) const {
        return server->get(
            "/sync/documents/file", session->token,
            {{"firm_id", "10"}, {"module", module}, {"source", source}, {"relative_path", path}});
    }
};

TEST_F(ServerDocuments, ManifestListsTheModulesFilesOfTheYear) {
    const Answer eotp = manifest("eotp", "2026");
    ASSERT_EQ(eotp.status, 200) << eotp.body;
    EXPECT_EQ(eotp.json["storage_type"], "disk");
    // The whole array is compared, so an additional file or field fails the test as well. 12 is
    // the length of "<otp>1</otp>".
    EXPECT_EQ(eotp.json["files"], Json::array({Json{{"relative_path", "OTP/prva otpremnica.xml"},
                                                    {"source", "WEB"},
                                                    {"size_bytes", 12},
                                                    {"modified_at", "2026-01-07T10:15:00Z"}}}));
    const Answer erac = manifest("ERAC", "2026");
    // An ASSERT, because the lines below index element 0, which is undefined on an empty const
    // array.
    ASSERT_EQ(erac.json["files"].size(), 1u) << erac.body;
    EXPECT_EQ(erac.json["files"][0]["relative_path"], "2026/IN/f.xml");
    EXPECT_EQ(erac.json["files"][0]["source"], "SEF");
    EXPECT_EQ(erac.json["files"][0]["size_bytes"], 10);
    // Same firm and module, other year, other file: the year really selects.
    EXPECT_EQ(manifest("ERAC", "2025").json["files"][0]["relative_path"], "2025/IN/old.xml");
    // A document without a year belongs to every year.
    EXPECT_EQ(manifest("EOTP", "2024").json["files"].size(), 1u);
}

TEST_F(ServerDocuments, DownloadGivesTheStoredBytes) {
    const Answer spaced = file("EOTP", "WEB", "OTP/prva otpremnica.xml");
    ASSERT_EQ(spaced.status, 200) << spaced.body;
    EXPECT_EQ(spaced.body, "<otp>1</otp>");
    // The download is announced as plain bytes even though the content is XML.
    EXPECT_EQ(spaced.contentType, "application/octet-stream");
    // A blank source is the server's own; module and source in any case;
    // "\" separates like "/".
    EXPECT_EQ(file("eotp", "", "OTP/prva otpremnica.xml").body, "<otp>1</otp>");
    EXPECT_EQ(file("ERAC", "sef", "2026\\IN\\f.xml").body, "<Invoice/>");
    const Answer unknown = file("ERAC", "SEF", "2026/IN/nema.xml");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.detail().find("nije pronađen"), std::string::npos);
    // The path exists under SEF. The source is part of the document's identity, so asking under
    // WEB finds nothing instead of falling back to the other source.
    EXPECT_EQ(file("ERAC", "WEB", "2026/IN/f.xml").status, 404);
}

// The name becomes the suffix of the test's name, so it must be unique within the suite and hold
// only letters, digits or underscores.
struct PathCase {
    const char* name;
    std::string path;
};

// ServerDocuments brings the file() request, WithParamInterface brings GetParam().
class ServerDocumentPaths : public ServerDocuments, public ::testing::WithParamInterface<PathCase> {};

// The detail must repeat the path exactly as it was sent, with its backslashes or tab, and not in
// a normalized form.
TEST_P(ServerDocumentPaths, PathThatCouldLeaveTheStoreIsRefused) {
    const Answer answer = file("EOTP", "WEB", GetParam().path);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.detail(), "Neispravna putanja dokumenta: " + GetParam().path);
}

// Several cases would lead to the existing document if the path were cleaned up first, such as the
// doubled separator, the leading one and the "." part. They are refused all the same, so the
// server must judge the path as sent. "OTP/../../x.xml" goes down one level and up two, which
// shows that a ".." is not acceptable merely because a folder precedes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerDocumentPaths,
    ::testing::Values(PathCase{"ParentPart", "../x.xml"}, PathCase{"ParentAfterAPart", "OTP/../../x.xml"},
                      PathCase{"ParentWithBackslashes", "OTP\\..\\..\\x.xml"},
                      PathCase{"DoubledSeparator", "OTP//prva otpremnica.xml"},
                      PathCase{"LeadingSeparator", "/OTP/prva otpremnica.xml"},
                      PathCase{"TrailingSeparator", "OTP/"}, PathCase{"DotPart", "OTP/./prva otpremnica.xml"},
                      PathCase{"DriveColon", "C:/x.xml"}, PathCase{"ControlCharacter", "OTP/a\tb.xml"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs its own server because it overwrites, removes and reseeds stored documents, which would
// upset tests that expect the standard ones.
TEST(ServerDocumentStore, LinkOutOfTheFirmsStoreIsRefusedAndReplacedFilesAreOfferedAgain) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test, so on Windows the parts without links do not run either.
    GTEST_SKIP() << "symbolic links need administrator rights on Windows";
#endif
    ServerProcess server(standardSeed());
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Session session =
        login(server, "111", "op1@test.invalid", "QOR-SYNC-00112233445566778899AABBCCDDEEFF");
    namespace fs = std::filesystem;
    // Stored files lie under store/firm/module/source/relative path. The assertion below catches a
    // change of this layout before the test writes to a wrong place.
    const fs::path stored =
        fs::path(server.dataDir().toStdString()) / "store/10/EOTP/WEB/OTP/prva otpremnica.xml";
    ASSERT_TRUE(fs::exists(stored));

    // Replaced in the store: the manifest tells the new size.
    {
        // WriteOnly empties the file first, so nothing of the old content remains. The surrounding
        // block closes the file, which flushes the bytes to disk before the manifest is requested.
        QFile out(QString::fromStdString(stored.string()));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("<otp>drugi sadrzaj</otp>");
    }
    const Answer replaced = server.get("/sync/documents/manifest", session.token,
                                       {{"firm_id", "10"}, {"pos_god", "2026"}, {"module", "EOTP"}});
    // "<otp>drugi sadrzaj</otp>" has 5 + 13 + 6 = 24 bytes. The seeded size was 12, so the
    // manifest must look at the file itself and not repeat what was known at seeding.
    EXPECT_EQ(replaced.json["files"][0]["size_bytes"], 24) << replaced.body;

    // A link to a file of another firm (or anywhere else) is not served.
    const fs::path outside = fs::path(server.dataDir().toStdString()) / "outbox.log";
    // The old file has to go first: create_symlink throws when something already exists at that
    // path. The target lies in the data directory but outside the store.
    fs::remove(stored);
    fs::create_symlink(outside, stored);
    // The path text is the same one that normally downloads fine. Only resolving the link shows
    // where it leads, hence 403 here and not the 400 given for a malformed path.
    const Answer linked = server.get("/sync/documents/file", session.token,
                                     {{"firm_id", "10"},
                                      {"module", "EOTP"},
                                      {"source", "WEB"},
                                      {"relative_path", "OTP/prva otpremnica.xml"}});
    EXPECT_EQ(linked.status, 403) << linked.body;
    EXPECT_EQ(linked.detail(), "Putanja dokumenta izlazi iz skladišta firme.");
    // The status alone would not prove that no content went out, so the body is searched for text
    // of the link's target too.
    EXPECT_EQ(linked.body.find("code="), std::string::npos);

    // Seeding new bytes updates file and time.
    const Json seed = {{"documents", Json::array({Json{{"firm_id", "10"},
                                                       {"module", "ERAC"},
                                                       {"source", "SEF"},
                                                       {"relative_path", "2026/IN/f.xml"},
                                                       {"year", "2026"},
                                                       {"content", "<Invoice>2</Invoice>"},
                                                       {"modified_at", "2026-02-01T08:00:00Z"}}})}};
    // Firm, module, source and path are those of an existing document, so this replaces it instead
    // of adding a second one.
    ASSERT_EQ(server.admin("POST", "/admin/seed", seed).status, 200);
    const Answer erac = server.get("/sync/documents/manifest", session.token,
                                   {{"firm_id", "10"}, {"pos_god", "2026"}, {"module", "ERAC"}});
    // "<Invoice>2</Invoice>" has 9 + 1 + 10 = 20 bytes; before the reseed it was 10 for
    // "<Invoice/>".
    EXPECT_EQ(erac.json["files"][0]["size_bytes"], 20) << erac.body;
    EXPECT_EQ(erac.json["files"][0]["modified_at"], "2026-02-01T08:00:00Z");
    // A seed path that leaves the store is refused as a whole.
    Json escaping = seed;
    // Only the path differs from the seed just accepted, so the refusal can have no other cause.
    escaping["documents"][0]["relative_path"] = "../../../x.xml";
    const Answer refused = server.admin("POST", "/admin/seed", escaping);
    EXPECT_EQ(refused.status, 400);
    // The answer names the offending entry by its index, which tells the caller which document of
    // a longer seed to correct.
    EXPECT_NE(refused.detail().find("documents[0]"), std::string::npos) << refused.body;
}

using ServerDrafts = SharedServer;

// A draft counts as known when firm, type and content agree. The file name plays no part, and the
// type is compared in any case.
TEST_F(ServerDrafts, SameFirmTypeAndContentIsAlreadyThere) {
    const std::string xml = "<?xml version=\"1.0\"?><otpremnica>42</otpremnica>";
    // Uses EXPECT because the lambda returns a value, which ASSERT does not allow.
    const auto upload = [&](const std::string& firm, const std::string& type, const std::string& name,
                            const std::string& bytes) {
        const Answer answer = server->uploadDraft(session->token, firm, type, name, bytes);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json;
    };
    const Json first = upload("10", "EOTP", "otp-42.xml", xml);
    EXPECT_EQ(first["already_exists"], false);
    // Type in lower case and another file name, yet still the same draft: the answer carries the
    // id of the first one.
    const Json again = upload("10", "eotp", "drugo-ime.xml", xml);
    EXPECT_EQ(again["already_exists"], true);
    EXPECT_EQ(again["draft_id"], first["draft_id"]);
    // This upload and the next two each change one thing against the first: the type, the firm,
    // the content. A single trailing space is enough, so the bytes are compared and not the
    // meaning of the XML.
    EXPECT_EQ(upload("10", "ERAC", "otp-42.xml", xml)["already_exists"], false);
    EXPECT_EQ(upload("11", "EOTP", "otp-42.xml", xml)["already_exists"], false);
    EXPECT_EQ(upload("10", "EOTP", "otp-42.xml", xml + " ")["already_exists"], false);

    const Answer dump = server->admin("GET", "/admin/dump");
    ASSERT_EQ(dump.status, 200);
    int stored = 0;
    for (const auto& draft : dump.json["drafts"]) {
        // Counts exact content only, so the variant with the trailing space is left out.
        if (draft["content"] == xml) {
            ++stored;
        }
    }
    // Firm 10 as EOTP, firm 10 as ERAC and firm 11 as EOTP. The repeated upload must not have
    // added a fourth.
    EXPECT_EQ(stored, 3);
}

// The items are the raw form fields, each as name, content, file name and content type, so a case
// can leave out a field entirely. The detail is a part of the expected text, not the whole of it.
struct DraftCase {
    const char* name;
    httplib::MultipartFormDataItems items;
    int status;
    const char* detail;
};

class ServerDraftRefusals : public SharedServer, public ::testing::WithParamInterface<DraftCase> {};

TEST_P(ServerDraftRefusals, AnswerWithATextAndStoreNothing) {
    const DraftCase& c = GetParam();
    const Answer answer = server->multipart("/sync/drafts/upload", session->token, c.items);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.detail().find(c.detail), std::string::npos) << answer.body;
    // Holds only if the server has no drafts beforehand, so a case whose upload is accepted does
    // not belong in this suite.
    EXPECT_TRUE(server->admin("GET", "/admin/dump").json["drafts"].empty());
}

// Each case spoils one thing in an otherwise valid form, so the text found belongs to that fault.
// A missing file and an empty one are told apart by their texts, and content that is not XML gives
// 422 while faults in the form give 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerDraftRefusals,
    ::testing::Values(
        DraftCase{"WrongType",
                  {{"firm_id", "10", "", ""},
                   {"document_type", "FAKTURA", "", ""},
                   {"xml_file", "<a/>", "a.xml", ""}},
                  400,
                  "EOTP ili ERAC"},
        DraftCase{"NoFile", {{"firm_id", "10", "", ""}, {"document_type", "EOTP", "", ""}}, 400, "xml_file"},
        DraftCase{
            "EmptyFile",
            {{"firm_id", "10", "", ""}, {"document_type", "EOTP", "", ""}, {"xml_file", "", "a.xml", ""}},
            400,
            "prazan"},
        DraftCase{"NotXml",
                  {{"firm_id", "10", "", ""},
                   {"document_type", "EOTP", "", ""},
                   {"xml_file", "PK\x03\x04", "a.zip", ""}},
                  422,
                  "nije XML"},
        DraftCase{"NoFirm",
                  {{"document_type", "EOTP", "", ""}, {"xml_file", "<a/>", "a.xml", ""}},
                  400,
                  "firm_id"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
