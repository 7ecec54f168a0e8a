// The server document stage against the reference web service: the
// server's store is mirrored into the eRacuni tree beside the RUV folder,
// only missing or changed files are fetched, and a manifest entry that
// would leave the tree is refused. Manifests the reference service would
// never send are served through its fault rules.
#include "runner/file_stage_helpers.h"
#include "stage_fixture.h"

#include "support/paths.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace qortest;
using qor::Json;
using qor::QorSyncResult;

namespace {

// QString::toStdString gives UTF-8, so the Serbian texts can be compared with the plain literals
// here, and a failed check prints readable text instead of a QString dump.
std::string u8(const QString& s) {
    return s.toStdString();
}

// Builds one record for the reference server's store. The same module and relative path always
// name the same document, which lets a later seed replace it. The content is sent as text, so it
// has to be valid UTF-8.
Json document(const char* module, const char* relativePath, const char* content, const char* modifiedAt,
              const char* source = "WEB") {
    return Json{{"firm_id", kFirmId}, {"module", module},   {"relative_path", relativePath},
                {"source", source},   {"content", content}, {"modified_at", modifiedAt}};
}

// Two EOTP and three ERAC documents, picked so that each takes a different way to its local
// folder: with and without a leading year, from IN, from OUT and from _DAY_CACHE. Several tests
// depend on the totals (5 in all, 2 for EOTP, 3 for ERAC), so a document added here changes their
// expected messages.
Json fiveDocuments() {
    return Json{
        {"documents",
         {document("EOTP", "2025/OTP/otp-1.xml", "<otp>1</otp>", "2025-01-07T10:15:00Z"),
          document("EOTP", "OTP/otp-2.xml", "<otp>2</otp>", "2025-01-09T09:00:00Z"),
          document("ERAC", "IN/f-1.xml", "<Invoice>1</Invoice>", "2025-01-08T12:00:00Z", "SEF"),
          document("ERAC", "_DAY_CACHE/sef-2.xml", "<Invoice>2</Invoice>", "2025-01-10T09:30:00Z", "SEF"),
          document("ERAC", "2025/OUT/f-3.pdf", "%PDF-1.4 račun", "2025-01-11T08:00:00Z")}}};
}

// The order counts: modules are asked for in this order, so in AFailedManifestOrFileSkipsOnlyThat
// the scripted manifest failure falls on EOTP and not on ERAC.
const QStringList kModules = {QStringLiteral("EOTP"), QStringLiteral("ERAC")};

// The final "Z" makes Qt::ISODate read the text as UTC, so the result does not depend on the time
// zone of the machine. Without it the same text would be taken as local time.
qint64 utcMsecs(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

// Takes a path from the folder that holds RUV, such as "eRacuni/2025/a.xml". The tests that use
// fx.read and fx.write start inside RUV instead and need a leading "../" to reach the same file.
QByteArray readBeside(const FileStageFixture& fx, const QString& relative) {
    return qortest::fileBytes(fx.besideRuv(relative));
}

// Three passes over one local tree. The first fills it, the second must find everything unchanged
// by what the first left on disk, and the third must pick out the single document that was
// replaced on the server.
TEST(DocumentStage, MirrorsTheStoreAndDownloadsOnlyWhatChanged) {
    ReferenceServer server(fiveDocuments());
    FileStageFixture fx(server.baseUrl());

    const QorSyncResult first = runTask(fx.runner->downloadServerDocuments(fx.firm(), kModules));
    EXPECT_TRUE(first.ok) << u8(first.log);
    EXPECT_EQ(u8(first.message), "Dokumenta (disk): preuzeto 5, nepromenjeno 0.");
    EXPECT_EQ(first.log, QString());
    // The local layout puts everything below one year folder, whether or not the server path
    // starts with the year: "2025/OTP/otp-1.xml" and "OTP/otp-2.xml" end up side by side. For ERAC
    // both IN and OUT become Inbox, and _DAY_CACHE becomes Inbox/SEF/XML.
    const QList<std::pair<const char*, const char*>> expected = {
        {"eRacuni/2025/OTP/otp-1.xml", "<otp>1</otp>"},
        {"eRacuni/2025/OTP/otp-2.xml", "<otp>2</otp>"},
        {"eRacuni/2025/Inbox/f-1.xml", "<Invoice>1</Invoice>"},
        {"eRacuni/2025/Inbox/SEF/XML/sef-2.xml", "<Invoice>2</Invoice>"},
        {"eRacuni/2025/Inbox/f-3.pdf", "%PDF-1.4 račun"}};
    // The comparison is on raw bytes. The "č" in the last document is two bytes in UTF-8, so any
    // conversion of the text on the way to disk would show here.
    for (const auto& [file, content] : expected) {
        EXPECT_EQ(readBeside(fx, QString::fromUtf8(file)), QByteArray(content)) << file;
    }
    // The local file takes the manifest's time, not the time of the download. The next pass
    // compares exactly this time, so a copy stamped otherwise could be judged by a moment that has
    // nothing to do with the document.
    EXPECT_EQ(QFileInfo(fx.besideRuv(QStringLiteral("eRacuni/2025/OTP/otp-1.xml")))
                  .lastModified()
                  .toMSecsSinceEpoch(),
              utcMsecs("2025-01-07T10:15:00Z"));
    // The loop above finds missing or wrong files; this count finds surplus ones, such as a
    // document stored under two names.
    EXPECT_EQ(fx.allFiles().filter(QStringLiteral("eRacuni/")).size(), expected.size());

    fx.resetRunner();
    // Nothing was seeded since the first pass, so all five entries have to match the files on disk
    // by size and time. A wrong time stamp from the first pass would turn up here as a repeated
    // download.
    const QorSyncResult second = runTask(fx.runner->downloadServerDocuments(fx.firm(), kModules));
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(u8(second.message), "Dokumenta (disk): preuzeto 0, nepromenjeno 5.");

    // Same module and path as before, so the record is replaced and not added: the totals stay at
    // 1 + 4 = 5. Both signs of a change are present, since the content grows from 12 to 21 bytes
    // and the time moves from 9 to 12 January.
    server.seed(Json{
        {"documents", {document("EOTP", "OTP/otp-2.xml", "<otp>2 ispravka</otp>", "2025-01-12T07:00:00Z")}}});
    fx.resetRunner();
    const QorSyncResult third = runTask(fx.runner->downloadServerDocuments(fx.firm(), kModules));
    EXPECT_TRUE(third.ok);
    EXPECT_EQ(u8(third.message), "Dokumenta (disk): preuzeto 1, nepromenjeno 4.");
    EXPECT_EQ(readBeside(fx, QStringLiteral("eRacuni/2025/OTP/otp-2.xml")),
              QByteArray("<otp>2 ispravka</otp>"));
    // Looks at the whole tree after all three passes, including the one that replaced an existing
    // file, so no half-finished name may survive either kind of download.
    for (const QString& file : fx.allFiles()) {
        EXPECT_FALSE(file.endsWith(QStringLiteral(".download"))) << u8(file);
    }
}

// Once a firm list exists, a folder for the firm is put between eRacuni and the year. The other
// tests that store files write no such list and therefore expect the year directly below eRacuni.
TEST(DocumentStage, WithAFirmListEachFirmHasItsFolder) {
    ReferenceServer server(
        Json{{"documents", {document("EOTP", "2025/OTP/123.xml", "<otp/>", "2025-01-07T10:15:00Z")}}});
    FileStageFixture fx(server.baseUrl());
    // The section header alone is enough: the presence of the file decides the layout, and the
    // firm does not have to be listed in it. The file must be written before the pass, which looks
    // at it while building the paths.
    fx.write(QStringLiteral("SYS/FIRME.INI"), "[FIRME]\r\n");

    // The firm number is trimmed and padded to three digits, so " 1 " gives F_001. Without that,
    // two spellings of one number would lead to two trees.
    const QorSyncResult r =
        runTask(fx.runner->downloadServerDocuments(FileStageFixture::firm(QStringLiteral(" 1 ")), {"EOTP"}));
    EXPECT_TRUE(r.ok) << u8(r.log);
    EXPECT_EQ(readBeside(fx, QStringLiteral("eRacuni/F_001/2025/OTP/123.xml")), QByteArray("<otp/>"));
}

TEST(DocumentStage, ARepeatedModuleIsFetchedOnce) {
    ReferenceServer server(fiveDocuments());
    // A second manifest request would be refused.
    server.addFault(Json{{"path", "/sync/documents/manifest"}, {"skip", 1}, {"status", 500}, {"times", 0}});
    FileStageFixture fx(server.baseUrl());
    // Module names are compared without regard to case, so the two spellings are one module. The
    // total of 2 is the EOTP pair counted once; a second round would add either a manifest error
    // or two unchanged files.
    const QorSyncResult r = runTask(
        fx.runner->downloadServerDocuments(fx.firm(), {QStringLiteral("eotp"), QStringLiteral("EOTP")}));
    EXPECT_TRUE(r.ok) << u8(r.log);
    EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 2, nepromenjeno 0.");
}

// Whether a local copy is fetched again, by its size and time against the
// manifest's.
struct FreshnessCase {
    const char* name;
    // No value means that no local file is written at all, which differs from an empty file, a
    // real copy of size 0.
    std::optional<QByteArray> local;
    // Positive values make the local copy older than the manifest's time and negative ones make it
    // newer: 1000 gives 10:14:59 and -60000 gives 10:16:00.
    qint64 localAgeMs; // before "modified_at"
    // When false the manifest entry carries no "modified_at", which leaves only the size to
    // compare.
    bool withTime;
    bool downloaded;
};

class DocumentFreshness : public ::testing::TestWithParam<FreshnessCase> {};

// The server's text and the local "<otp>star</otp>" are both 15 bytes long but differ in content.
// With equal sizes the time alone decides, and reading the file afterwards tells which of the two
// copies is there.
TEST_P(DocumentFreshness, ComparesTheLocalCopy) {
    const FreshnessCase& c = GetParam();
    const QByteArray content = "<otp>novi</otp>";
    // The store holds the real document, so the file route answers normally. Only the manifest is
    // scripted below, because a case must be able to leave the time out.
    ReferenceServer server(
        Json{{"documents", {document("EOTP", "a.xml", content.constData(), "2025-01-07T10:15:00Z")}}});
    Json entry = {{"relative_path", "a.xml"}, {"source", "WEB"}, {"size_bytes", content.size()}};
    if (c.withTime) {
        entry["modified_at"] = "2025-01-07T10:15:00Z";
    }
    server.addFault(Json{{"path", "/sync/documents/manifest"},
                         {"status", 200},
                         {"body", {{"ok", true}, {"storage_type", "disk"}, {"files", {entry}}}}});
    FileStageFixture fx(server.baseUrl());
    const QString local = QStringLiteral("../eRacuni/2025/a.xml");
    if (c.local) {
        fx.write(local, *c.local);
        // The time is set after the write, since writing the file would itself move its time to
        // the present and undo the age the case asks for.
        fx.touch(local, QDateTime::fromMSecsSinceEpoch(utcMsecs("2025-01-07T10:15:00Z") - c.localAgeMs));
    }

    const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), {"EOTP"}));
    EXPECT_TRUE(r.ok) << u8(r.log);
    // The manifest has a single entry, so the two counts are each other's complement: either 1 and
    // 0 or 0 and 1.
    EXPECT_EQ(u8(r.message), std::string("Dokumenta (disk): preuzeto ") + (c.downloaded ? "1" : "0") +
                                 ", nepromenjeno " + (c.downloaded ? "0" : "1") + ".");
    // The local copy is dereferenced only when no download is expected, so a case with downloaded
    // = false must always supply one. "Missing" has none and is therefore expected to be
    // downloaded.
    EXPECT_EQ(fx.read(local), c.downloaded ? content : *c.local);
    // Without a time in the manifest there is nothing to stamp the file with, so the stored time
    // is checked only for entries that have one.
    if (c.downloaded && c.withTime) {
        EXPECT_EQ(QFileInfo(fx.path(local)).lastModified().toMSecsSinceEpoch(),
                  utcMsecs("2025-01-07T10:15:00Z"));
    }
}

// One second of difference is tolerated and ten are not; the exact limit between them is left open
// by these cases. A different size is enough for a download even when the local copy is newer.
// With no time in the manifest an equal size is enough to keep the copy, here one almost 17
// minutes older.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentFreshness,
                         ::testing::Values(FreshnessCase{.name = "Missing",
                                                         .local = std::nullopt,
                                                         .localAgeMs = 0,
                                                         .withTime = true,
                                                         .downloaded = true},
                                           FreshnessCase{.name = "OneSecondOlder",
                                                         .local = QByteArray("<otp>star</otp>"),
                                                         .localAgeMs = 1000,
                                                         .withTime = true,
                                                         .downloaded = false},
                                           FreshnessCase{.name = "TenSecondsOlder",
                                                         .local = QByteArray("<otp>star</otp>"),
                                                         .localAgeMs = 10000,
                                                         .withTime = true,
                                                         .downloaded = true},
                                           FreshnessCase{.name = "NewerButOtherSize",
                                                         .local = QByteArray("<otp/>"),
                                                         .localAgeMs = -60000,
                                                         .withTime = true,
                                                         .downloaded = true},
                                           FreshnessCase{.name = "NoTimeSameSize",
                                                         .local = QByteArray("<otp>star</otp>"),
                                                         .localAgeMs = 999999,
                                                         .withTime = false,
                                                         .downloaded = false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A document that is empty on the server is stored empty, and the next pass
// finds the copy unchanged instead of failing every cycle.
TEST(DocumentStage, StoresAnEmptyDocumentAndKeepsItNextTime) {
    ReferenceServer server(
        Json{{"documents", {document("EOTP", "OTP/prazan.xml", "", "2025-01-07T10:15:00Z")}}});
    FileStageFixture fx(server.baseUrl());
    const QString local = QStringLiteral("eRacuni/2025/OTP/prazan.xml");

    const QorSyncResult first = runTask(fx.runner->downloadServerDocuments(fx.firm(), {"EOTP"}));
    EXPECT_TRUE(first.ok) << u8(first.log);
    EXPECT_EQ(u8(first.message), "Dokumenta (disk): preuzeto 1, nepromenjeno 0.");
    // Existence is asserted by itself and ends the test on failure, because reading back zero
    // bytes is weak proof that a file was created.
    ASSERT_TRUE(QFileInfo::exists(fx.besideRuv(local)));
    EXPECT_EQ(readBeside(fx, local), QByteArray());

    fx.resetRunner();
    // The copy has size 0 and the manifest's time, so it must count as a valid match. Treating a
    // zero size as "no copy" or "size unknown" would fetch the document again on each pass.
    const QorSyncResult second = runTask(fx.runner->downloadServerDocuments(fx.firm(), {"EOTP"}));
    EXPECT_TRUE(second.ok) << u8(second.log);
    EXPECT_EQ(u8(second.message), "Dokumenta (disk): preuzeto 0, nepromenjeno 1.");
}

// Answers of the file route that are not the document the manifest names:
// none takes the final name, the old copy stays, and the module says why.
struct WrongFileCase {
    const char* name;
    // A Json value and not a number, because the manifest's size is also tried as text, as text
    // that is no number, and left out.
    Json sizeBytes; // null: the manifest gives no size
    std::string body;
    const char* contentType;
    // The error line; empty when the file is stored.
    const char* error;
};

class DocumentAnswer : public ::testing::TestWithParam<WrongFileCase> {};

// Both routes are scripted and the store is empty, so manifest and file answer can contradict each
// other freely. The old copy is 23 bytes long, a size no case names, so it never passes for
// current. With no usable size the file is asked for as well, although the old copy was written
// after the manifest's time.
TEST_P(DocumentAnswer, IsStoredOnlyWhenItIsTheFile) {
    const WrongFileCase& c = GetParam();
    ReferenceServer server(Json{{"documents", Json::array()}});
    Json entry = {{"relative_path", "a.xml"}, {"source", "WEB"}, {"modified_at", "2025-01-07T10:15:00Z"}};
    // For a null size the key is left out of the entry altogether instead of being sent as a JSON
    // null.
    if (!c.sizeBytes.is_null()) {
        entry["size_bytes"] = c.sizeBytes;
    }
    server.addFault(Json{{"path", "/sync/documents/manifest"},
                         {"status", 200},
                         {"body", {{"ok", true}, {"storage_type", "disk"}, {"files", {entry}}}}});
    server.addFault(Json{{"path", "/sync/documents/file"},
                         {"status", 200},
                         {"body", c.body},
                         {"content_type", c.contentType}});
    FileStageFixture fx(server.baseUrl());
    const QString local = QStringLiteral("../eRacuni/2025/a.xml");
    const QByteArray old = "<otp>stara kopija</otp>";
    fx.write(local, old);

    const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), {"EOTP"}));
    // An empty error text marks the cases in which the answer is accepted; the first character
    // alone tells the two groups apart.
    if (*c.error) {
        EXPECT_FALSE(r.ok);
        // A refused answer counts only as an error, neither as downloaded nor as unchanged,
        // although the old copy is still in place.
        EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 0, nepromenjeno 0, greške 1.");
        EXPECT_EQ(u8(r.log), std::string("EOTP/a.xml: ") + c.error);
        // The old bytes must be intact, which rules out writing straight into the final file and
        // checking the size afterwards.
        EXPECT_EQ(fx.read(local), old);
    } else {
        EXPECT_TRUE(r.ok) << u8(r.log);
        EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 1, nepromenjeno 0.");
        EXPECT_EQ(fx.read(local).toStdString(), c.body);
    }
    // Holds for both outcomes: a refused download has to be cleaned up, and an accepted one has to
    // be renamed away from its temporary name.
    for (const QString& file : fx.allFiles()) {
        EXPECT_FALSE(file.endsWith(QStringLiteral(".download"))) << u8(file);
    }
}

// The HTML label is judged before the size: the login page is exactly 26 bytes, as the manifest
// says, and is still refused, and so is an empty answer labelled text/html for an empty document.
// An empty body is accepted when the manifest says 0 or gives no size, but for 20 bytes it gets
// its own message instead of a byte count. Sizes given as text are trimmed and read as numbers, so
// " 15 " equals 15, while "petnaest" is treated like a missing size.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentAnswer,
    ::testing::Values(WrongFileCase{.name = "ShorterThanTheManifest",
                                    .sizeBytes = 20,
                                    .body = "<otp>",
                                    .contentType = "application/octet-stream",
                                    .error = "preuzeto 5 bajtova, a manifest navodi 20; fajl nije sačuvan."},
                      WrongFileCase{.name = "LongerThanTheManifestText",
                                    .sizeBytes = "3",
                                    .body = "<otp>novi</otp>",
                                    .contentType = "application/octet-stream",
                                    .error = "preuzeto 15 bajtova, a manifest navodi 3; fajl nije sačuvan."},
                      WrongFileCase{.name = "HtmlPageOfTheRightSize",
                                    .sizeBytes = 26,
                                    .body = "<html>Prijavite se.</html>",
                                    .contentType = "text/html",
                                    .error = "Server je vratio HTML stranicu umesto fajla (HTTP 200)."},
                      WrongFileCase{.name = "HtmlPageWithoutASize",
                                    .sizeBytes = nullptr,
                                    .body = "<html>Prijavite se.</html>",
                                    .contentType = "text/html; charset=utf-8",
                                    .error = "Server je vratio HTML stranicu umesto fajla (HTTP 200)."},
                      WrongFileCase{.name = "EmptyBodyForALargerFile",
                                    .sizeBytes = 20,
                                    .body = "",
                                    .contentType = "application/octet-stream",
                                    .error = "Server je vratio prazan odgovor umesto fajla (HTTP 200)."},
                      WrongFileCase{.name = "EmptyHtmlLabelForAnEmptyXml",
                                    .sizeBytes = 0,
                                    .body = "",
                                    .contentType = "text/html",
                                    .error = "Server je vratio HTML stranicu umesto fajla (HTTP 200)."},
                      WrongFileCase{.name = "EmptyFile",
                                    .sizeBytes = 0,
                                    .body = "",
                                    .contentType = "application/octet-stream",
                                    .error = ""},
                      WrongFileCase{.name = "EmptyFileSizeAsText",
                                    .sizeBytes = "0",
                                    .body = "",
                                    .contentType = "application/xml",
                                    .error = ""},
                      WrongFileCase{.name = "EmptyBodyWithoutASize",
                                    .sizeBytes = nullptr,
                                    .body = "",
                                    .contentType = "application/octet-stream",
                                    .error = ""},
                      WrongFileCase{.name = "RightSize",
                                    .sizeBytes = 15,
                                    .body = "<otp>novi</otp>",
                                    .contentType = "application/octet-stream",
                                    .error = ""},
                      WrongFileCase{.name = "RightSizeAsText",
                                    .sizeBytes = " 15 ",
                                    .body = "<otp>novi</otp>",
                                    .contentType = "application/xml",
                                    .error = ""},
                      WrongFileCase{.name = "UnreadableSizeIsNoSize",
                                    .sizeBytes = "petnaest",
                                    .body = "<otp>novi</otp>",
                                    .contentType = "application/xml",
                                    .error = ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two entries whose local files Windows takes for one (case, final dots and
// blanks, a dropped year or IN/OUT folder): both are errors of the pass,
// neither is asked for, and a copy already there stays as it was. The
// manifest is scripted; the file route is the real store, which holds only
// "ok" and would answer any other request with an error.
struct SharedFileCase {
    const char* name;
    const char* module;
    // The two clashing paths as the manifest spells them. They are sent in this order, and the log
    // lists them in the same order.
    const char* first;
    const char* second;
    // The local file of `first` below the year folder.
    const char* local;
    // A harmless third entry of the same module. It has to be stored, which shows that a clash
    // costs only the two entries involved and not the rest of the pass.
    const char* okPath;
};

class DocumentSharedFile : public ::testing::TestWithParam<SharedFileCase> {};

// The refusal has to come before any request. A request for either clashing path would get the
// store's own error, and the log, compared in full below, would then hold a different text.
TEST_P(DocumentSharedFile, RefusesBothEntries) {
    const SharedFileCase& c = GetParam();
    const QByteArray okContent = "<ok/>";
    ReferenceServer server(
        Json{{"documents", {document(c.module, c.okPath, okContent.constData(), "2025-01-07T10:15:00Z")}}});
    Json files = Json::array();
    // The stated 9 bytes differ from the 12 of the copy on disk, so the entries cannot escape the
    // check by being counted as unchanged.
    for (const char* path : {c.first, c.second}) {
        files.push_back(
            Json{{"relative_path", path}, {"size_bytes", 9}, {"modified_at", "2025-01-07T10:15:00Z"}});
    }
    files.push_back(Json{{"relative_path", c.okPath}, {"size_bytes", okContent.size()}});
    server.addFault(Json{{"path", "/sync/documents/manifest"},
                         {"status", 200},
                         {"body", {{"ok", true}, {"storage_type", "disk"}, {"files", files}}}});
    FileStageFixture fx(server.baseUrl());
    const QString local = QStringLiteral("../eRacuni/2025/") + QString::fromUtf8(c.local);
    const QByteArray old = "stara kopija";
    // A copy is placed at the shared local path before the tree is listed, so it belongs to
    // "before" and is not mistaken for something the pass made.
    fx.write(local, old);
    const QStringList before = fx.allFiles();

    const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), {c.module}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 1, nepromenjeno 0, greške 2.");
    const std::string m = c.module;
    // Each entry gets its own line naming the other one as the server spells it. For "FinalDot"
    // the first line is "EOTP/a.pdf: isti lokalni fajl kao EOTP/a.pdf., nijedan nije preuzet.",
    // where the dot before the comma belongs to the file name.
    EXPECT_EQ(u8(r.log), m + "/" + c.first + ": isti lokalni fajl kao " + m + "/" + c.second +
                             ", nijedan nije preuzet.\n" + m + "/" + c.second + ": isti lokalni fajl kao " +
                             m + "/" + c.first + ", nijedan nije preuzet.");
    EXPECT_EQ(fx.read(local), old);
    // Taking away the files that existed before leaves only what the pass created. Exactly one may
    // remain, the harmless entry; a second would mean that one of the clashing paths was stored
    // after all.
    QStringList made = fx.allFiles();
    for (const QString& file : before) {
        made.removeOne(file);
    }
    EXPECT_EQ(made.size(), 1) << u8(made.join(QLatin1Char(' ')));
}

// Paths are compared part by part after the mapping to local folders, so folders clash as well as
// file names, and reasons can combine: "IN/Sub/f.xml" and "OUT/SUB/f.xml" both go to Inbox and
// then differ only in case. A name such as "a.pdf." is refused as invalid when it stands alone,
// yet here it still blocks "a.pdf", and the clash is what gets reported.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentSharedFile,
                         ::testing::Values(SharedFileCase{.name = "FinalDot",
                                                          .module = "EOTP",
                                                          .first = "a.pdf",
                                                          .second = "a.pdf.",
                                                          .local = "a.pdf",
                                                          .okPath = "ok.xml"},
                                           SharedFileCase{.name = "BlankAndDot",
                                                          .module = "EOTP",
                                                          .first = "b.pdf",
                                                          .second = "b.pdf .",
                                                          .local = "b.pdf",
                                                          .okPath = "ok.xml"},
                                           SharedFileCase{.name = "FolderWithFinalDot",
                                                          .module = "EOTP",
                                                          .first = "sub/c.pdf",
                                                          .second = "sub./c.pdf",
                                                          .local = "sub/c.pdf",
                                                          .okPath = "ok.xml"},
                                           SharedFileCase{.name = "Case",
                                                          .module = "EOTP",
                                                          .first = "E.PDF",
                                                          .second = "e.pdf",
                                                          .local = "E.PDF",
                                                          .okPath = "ok.xml"},
                                           SharedFileCase{.name = "FolderCase",
                                                          .module = "ERAC",
                                                          .first = "IN/Sub/f.xml",
                                                          .second = "OUT/SUB/f.xml",
                                                          .local = "Inbox/Sub/f.xml",
                                                          .okPath = "IN/ok.xml"},
                                           SharedFileCase{.name = "YearFolderDropped",
                                                          .module = "EOTP",
                                                          .first = "2025/x.pdf",
                                                          .second = "x.pdf",
                                                          .local = "x.pdf",
                                                          .okPath = "ok.xml"},
                                           SharedFileCase{.name = "InAndOut",
                                                          .module = "ERAC",
                                                          .first = "IN/y.pdf",
                                                          .second = "out/y.pdf",
                                                          .local = "Inbox/y.pdf",
                                                          .okPath = "IN/ok.xml"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clash is looked for across all modules of the pass, so the manifests of both must be known
// before the first file is fetched. If each module were finished in turn, EOTP's x.pdf would
// already be on disk when ERAC's entry turned up.
TEST(DocumentStage, TwoModulesCannotShareOneFile) {
    // The EOTP tree and the e-invoices' Inbox meet in one year folder.
    ReferenceServer server(Json{{"documents",
                                 {document("EOTP", "Inbox/x.pdf", "<eotp/>", "2025-01-07T10:15:00Z"),
                                  document("ERAC", "IN/x.pdf", "<erac/>", "2025-01-07T10:15:00Z"),
                                  document("ERAC", "IN/z.pdf", "<z/>", "2025-01-07T10:15:00Z")}}});
    FileStageFixture fx(server.baseUrl());

    const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), kModules));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 1, nepromenjeno 0, greške 2.");
    EXPECT_EQ(u8(r.log), "EOTP/Inbox/x.pdf: isti lokalni fajl kao ERAC/IN/x.pdf, nijedan nije preuzet.\n"
                         "ERAC/IN/x.pdf: isti lokalni fajl kao EOTP/Inbox/x.pdf, nijedan nije preuzet.");
    // Both documents exist in the store and could have been delivered, so the missing file shows
    // that neither side was given preference.
    EXPECT_FALSE(fx.exists(QStringLiteral("../eRacuni/2025/Inbox/x.pdf")));
    // The ERAC entry without a clash is still stored, so the module itself is not abandoned.
    EXPECT_EQ(readBeside(fx, QStringLiteral("eRacuni/2025/Inbox/z.pdf")), QByteArray("<z/>"));
}

TEST(DocumentStage, TheTemporaryFileIsNoListedFile) {
    // "d.pdf.download" was the temporary name of "d.pdf": written over,
    // then renamed away.
    ReferenceServer server(
        Json{{"documents",
              {document("EOTP", "d.pdf", "%PDF-1.4 d", "2025-01-07T10:15:00Z"),
               document("EOTP", "d.pdf.download", "drugi dokument", "2025-01-07T10:15:00Z"),
               document("EOTP", "OTP/d.xml", "<d/>", "2025-01-07T10:15:00Z"),
               document("EOTP", "OTP/d.xml.download", "<druga/>", "2025-01-07T10:15:00Z")}}});
    FileStageFixture fx(server.baseUrl());

    // The second pass is the stricter one: 4 unchanged is only possible if each of the four files
    // kept its own size and time. A download that passed through another document's name would
    // leave at least one of them missing or wrong.
    for (const char* pass :
         {"Dokumenta (disk): preuzeto 4, nepromenjeno 0.", "Dokumenta (disk): preuzeto 0, nepromenjeno 4."}) {
        fx.resetRunner();
        const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), {"EOTP"}));
        EXPECT_TRUE(r.ok) << u8(r.log);
        EXPECT_EQ(u8(r.message), pass);
        EXPECT_EQ(readBeside(fx, QStringLiteral("eRacuni/2025/d.pdf")), QByteArray("%PDF-1.4 d"));
        EXPECT_EQ(readBeside(fx, QStringLiteral("eRacuni/2025/d.pdf.download")),
                  QByteArray("drugi dokument"));
        EXPECT_EQ(readBeside(fx, QStringLiteral("eRacuni/2025/OTP/d.xml")), QByteArray("<d/>"));
        EXPECT_EQ(readBeside(fx, QStringLiteral("eRacuni/2025/OTP/d.xml.download")), QByteArray("<druga/>"));
        // Four names for four documents, with nothing extra left below eRacuni in either pass.
        EXPECT_EQ(fx.allFiles().filter(QStringLiteral("eRacuni/")).size(), 4);
        // The temporary folders are gone once their files took their names.
        EXPECT_FALSE(QFileInfo::exists(fx.besideRuv(QStringLiteral("eRacuni/2025/.qor_download"))));
        EXPECT_FALSE(QFileInfo::exists(fx.besideRuv(QStringLiteral("eRacuni/2025/OTP/.qor_download"))));
    }
}

// Names Windows refuses, reads as a device or as another name, or that
// would pass for another kind of file: refused on every platform, with
// nothing written.
struct RefusedNameCase {
    const char* name;
    // A QString, since the cases include a character outside ASCII and a generated name of 256
    // characters.
    QString relativePath;
};

class DocumentRefusedName : public ::testing::TestWithParam<RefusedNameCase> {};

// The refused entry comes first and a good one follows it, so the test also shows that the pass
// goes on after a refusal. Only the good document is in the store.
TEST_P(DocumentRefusedName, IsAnInvalidPath) {
    const RefusedNameCase& c = GetParam();
    ReferenceServer server(
        Json{{"documents", {document("EOTP", "ok.xml", "<ok/>", "2025-01-07T10:15:00Z")}}});
    const Json files = {Json{{"relative_path", c.relativePath.toStdString()}, {"size_bytes", 5}},
                        Json{{"relative_path", "ok.xml"}, {"size_bytes", 5}}};
    server.addFault(Json{{"path", "/sync/documents/manifest"},
                         {"status", 200},
                         {"body", {{"ok", true}, {"storage_type", "disk"}, {"files", files}}}});
    FileStageFixture fx(server.baseUrl());
    // Listed before the pass, so that the final check can name exactly which files were created.
    const QStringList before = fx.allFiles();

    const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), {"EOTP"}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 1, nepromenjeno 0, greške 1.");
    // The path is logged trimmed: "OTP/trailing. " appears without its final blank. The line
    // starts with the module alone, unlike a failed download, which is logged as module, slash and
    // path.
    EXPECT_EQ(r.log, QStringLiteral("EOTP: neispravna putanja ") + c.relativePath.trimmed());
    QStringList made = fx.allFiles();
    for (const QString& file : before) {
        made.removeOne(file);
    }
    // Compares the full list and not only its length, so a refused name stored in a cleaned-up
    // form would be noticed too.
    EXPECT_EQ(made, QStringList{"eRacuni/2025/ok.xml"});
}

// Device names are refused in any case, with an extension, as a folder, and with a blank before
// the dot. The right-to-left mark makes "racun", mark, "fdp.exe" look like "racunexe.pdf" on
// screen, hiding a program behind a document's ending. 256 characters is one more than common file
// systems allow for a single name. The stage's own temporary folder is refused in any case, so
// that no document can be placed among unfinished downloads.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentRefusedName,
    ::testing::Values(RefusedNameCase{"Con", QStringLiteral("CON.xml")},
                      RefusedNameCase{"NulWithExtension", QStringLiteral("NUL.pdf")},
                      RefusedNameCase{"AuxFolder", QStringLiteral("aux/x.pdf")},
                      RefusedNameCase{"Com9", QStringLiteral("COM9.txt")},
                      RefusedNameCase{"NulBlankBeforeDot", QStringLiteral("nul .pdf")},
                      RefusedNameCase{"FinalDot", QStringLiteral("b.pdf.")},
                      RefusedNameCase{"FolderFinalDotAndBlank", QStringLiteral("OTP/trailing. ")},
                      RefusedNameCase{"Less", QStringLiteral("a<b.pdf")},
                      RefusedNameCase{"Pipe", QStringLiteral("a|b.pdf")},
                      RefusedNameCase{"Question", QStringLiteral("a?.pdf")},
                      RefusedNameCase{"Star", QStringLiteral("*.pdf")},
                      RefusedNameCase{"Quote", QStringLiteral("a\"b.pdf")},
                      RefusedNameCase{"RightToLeftOverride", QStringLiteral("racun\u202Efdp.exe")},
                      RefusedNameCase{"TooLong", QString(256, QLatin1Char('x'))},
                      RefusedNameCase{"TemporaryFolder", QStringLiteral(".QOR_DOWNLOAD/x.pdf")}),
    [](const auto& info) { return std::string(info.param.name); });

// A file route that sends more than the manifest says, without end: the
// download streams to its temporary file and stops just past the
// manifest's size, the old copy stays and nothing temporary is left.
struct OverlongFileCase {
    const char* name;
    Json sizeBytes; // null: the manifest gives no size
    std::string body;
    // When set, the answer goes on without end, so the pass can finish only if the client itself
    // stops reading.
    bool endless;
    // The number of bytes the client accepts: the manifest's size plus a margin of 64 KiB.
    qint64 limit;
};

class OverlongDocument : public ::testing::TestWithParam<OverlongFileCase> {};

// Checks the streaming limit, not the final size comparison. An answer only slightly too long,
// like the 15 bytes for a stated 3 in DocumentAnswer, stays within the margin, is read to its end
// and is reported with its real length. Past the margin the length is unknown, and the message
// names the limit instead.
TEST_P(OverlongDocument, StopsJustPastItsSize) {
    const OverlongFileCase& c = GetParam();
    TestHttpServer server;
    Json entry = {{"relative_path", "a.pdf"}, {"source", "WEB"}};
    if (!c.sizeBytes.is_null()) {
        entry["size_bytes"] = c.sizeBytes;
    }
    server.route(
        "/sync/documents/manifest",
        CannedResponse::json(Json{{"ok", true}, {"storage_type", "disk"}, {"files", {entry}}}.dump()));
    CannedResponse file = CannedResponse::raw(c.body, "application/octet-stream");
    if (c.endless) {
        file.endless = "%PDF";
    }
    server.route("/sync/documents/file", file);
    FileStageFixture fx(server.baseUrl());
    const QString local = QStringLiteral("../eRacuni/2025/a.pdf");
    const QByteArray old = "%PDF stara kopija";
    // The old copy has 17 bytes and the cases state 10, 0 and 1, so it is out of date each time
    // and the download is really started.
    fx.write(local, old);

    const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), {"EOTP"}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 0, nepromenjeno 0, greške 1.");
    // The expected text comes from the client's own function, so this line fixes the limit that
    // was applied and leaves the wording free to change.
    EXPECT_EQ(u8(r.log), "EOTP/a.pdf: " + u8(qor::SyncApiClient::_tooLongFileText(c.limit)));
    EXPECT_EQ(fx.read(local), old);
    for (const QString& name : fx.allFiles()) {
        EXPECT_FALSE(name.endsWith(QStringLiteral(".download"))) << u8(name);
        // The temporary folder's name is searched for anywhere in the path, so a leftover file
        // inside it is found whatever it is called.
        EXPECT_FALSE(name.contains(QLatin1String(qor::filestages::kDocumentTemporaryFolder))) << u8(name);
    }
}

// The limits are 10 + 65536 = 65546, 65536 and 1 + 65536 = 65537 bytes. A stated size of 0 is a
// real size and also limits the download, instead of meaning that the size is unknown. The last
// body is 65538 bytes, a single byte over its limit, and shows that a finite answer is cut off by
// the same rule as an endless one.
INSTANTIATE_TEST_SUITE_P(Cases, OverlongDocument,
                         ::testing::Values(OverlongFileCase{.name = "EndlessForTenBytes",
                                                            .sizeBytes = 10,
                                                            .body = "",
                                                            .endless = true,
                                                            .limit = 10 + 64 * 1024},
                                           OverlongFileCase{.name = "EndlessForAZeroSize",
                                                            .sizeBytes = 0,
                                                            .body = "",
                                                            .endless = true,
                                                            .limit = 64 * 1024},
                                           OverlongFileCase{.name = "PastTheMarginThenEnds",
                                                            .sizeBytes = 1,
                                                            .body = std::string(64 * 1024 + 2, 'd'),
                                                            .endless = false,
                                                            .limit = 1 + 64 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentStage, RefusesEntriesThatWouldLeaveTheTree) {
    ReferenceServer server(
        Json{{"documents", {document("ERAC", "IN/dobar.xml", "<ok/>", "2025-01-07T10:15:00Z")}}});
    Json files = Json::array();
    // Each path but the last is refused, for one of several reasons: "..", an empty part, a
    // leading slash, a drive letter, or no file name after the year and IN.
    // "2025/IN/../../../x.xml" shows that a proper beginning does not excuse a later "..".
    // Backslashes are turned into slashes first, which is why "2025\IN" is logged as "2025/IN".
    for (const char* path : {"../x.xml", "a//b.xml", "/a.xml", "2025/IN/../../../x.xml", "C:/Windows/x.dll",
                             "2025\\IN", "IN/dobar.xml"}) {
        files.push_back(Json{{"relative_path", path}, {"size_bytes", 5}});
    }
    // An entry without a path counts as one with an empty path. It is the seventh error, and its
    // log line ends right after the blank.
    files.push_back(Json{{"size_bytes", 5}});
    // An element that is no object is passed over without an error: six bad paths and the entry
    // without a path already make up the 7 in the message.
    files.push_back("ne objekat");
    server.addFault(Json{{"path", "/sync/documents/manifest"},
                         {"status", 200},
                         {"body", {{"ok", true}, {"storage_type", " "}, {"files", files}}}});
    FileStageFixture fx(server.baseUrl());
    const QStringList before = fx.allFiles();

    const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), {"ERAC"}));
    EXPECT_FALSE(r.ok);
    // The manifest's storage type is blank here, so the message drops the "(disk)" that the other
    // tests expect.
    EXPECT_EQ(u8(r.message), "Dokumenta: preuzeto 1, nepromenjeno 0, greške 7.");
    EXPECT_EQ(u8(r.log), "ERAC: neispravna putanja ../x.xml\n"
                         "ERAC: neispravna putanja a//b.xml\n"
                         "ERAC: neispravna putanja /a.xml\n"
                         "ERAC: neispravna putanja 2025/IN/../../../x.xml\n"
                         "ERAC: neispravna putanja C:/Windows/x.dll\n"
                         "ERAC: neispravna putanja 2025/IN\n"
                         "ERAC: neispravna putanja ");
    QStringList made = fx.allFiles();
    for (const QString& file : before) {
        made.removeOne(file);
    }
    EXPECT_EQ(made, QStringList{"eRacuni/2025/Inbox/dobar.xml"});
}

// Each fault hits one request. The failed manifest takes EOTP out as a whole and counts as one
// error, not one for each of its two documents. The failed file costs only itself, so ERAC still
// delivers two of its three documents.
TEST(DocumentStage, AFailedManifestOrFileSkipsOnlyThat) {
    ReferenceServer server(fiveDocuments());
    server.addFault(Json{{"path", "/sync/documents/manifest"},
                         {"status", 503},
                         {"body", {{"detail", "Skladište nije dostupno."}}}});
    server.addFault(
        Json{{"path", "/sync/documents/file"}, {"status", 404}, {"body", {{"detail", "Nema fajla."}}}});
    FileStageFixture fx(server.baseUrl());

    const QorSyncResult r = runTask(fx.runner->downloadServerDocuments(fx.firm(), kModules));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 2, nepromenjeno 0, greške 2.");
    // The server's own "detail" text becomes the error. A manifest failure is logged under the
    // module and a file failure under module and path. The 404 falls on f-3.pdf although it was
    // seeded last, so files are not asked for in seeding order.
    EXPECT_EQ(u8(r.log), "EOTP: Skladište nije dostupno.\nERAC/2025/OUT/f-3.pdf: Nema fajla.");
    // The list is compared with its order: upper-case "SEF" sorts before lower-case "f-1.xml". An
    // exact match also rules out leftovers of the failed download.
    EXPECT_EQ(fx.allFiles().filter(QStringLiteral("eRacuni/")),
              (QStringList{"eRacuni/2025/Inbox/SEF/XML/sef-2.xml", "eRacuni/2025/Inbox/f-1.xml"}));
}

struct SkipCase {
    const char* name;
    bool setting;
    QStringList modules;
    QString localFirm;
    // Having nothing to do is a success, while a firm without a local number is a failure the user
    // has to resolve.
    bool ok;
    const char* message;
};

class DocumentSkip : public ::testing::TestWithParam<SkipCase> {};

// The test starts no server, so a stage that made a request first would end with a connection
// error in place of the expected message.
TEST_P(DocumentSkip, AsksTheServerNothing) {
    const SkipCase& c = GetParam();
    FileStageFixture fx(QStringLiteral("http://127.0.0.1:9"));
    qor::SyncSettings settings = fx.settings();
    settings.downloadServerDocuments = c.setting;
    // The settings are changed in a copy, so they take effect only when the runner is set up again
    // with them.
    fx.resetRunner(settings);
    const QorSyncResult r =
        runTask(fx.runner->downloadServerDocuments(FileStageFixture::firm(c.localFirm), c.modules));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(u8(r.message), c.message);
}

// No modules and a switched-off setting give the same message. The local firm number is trimmed
// before it is tested, so a single blank counts as none.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentSkip,
                         ::testing::Values(SkipCase{.name = "SettingOff",
                                                    .setting = false,
                                                    .modules = {"EOTP"},
                                                    .localFirm = "001",
                                                    .ok = true,
                                                    .message = "Preuzimanje dokumenata je isključeno."},
                                           SkipCase{.name = "NoModules",
                                                    .setting = true,
                                                    .modules = {},
                                                    .localFirm = "001",
                                                    .ok = true,
                                                    .message = "Preuzimanje dokumenata je isključeno."},
                                           SkipCase{.name = "NoLocalFirm",
                                                    .setting = true,
                                                    .modules = {"EOTP"},
                                                    .localFirm = " ",
                                                    .ok = false,
                                                    .message = "Firma nije uparena sa Lokal_ID."}),
                         [](const auto& info) { return std::string(info.param.name); });

// The firm number becomes part of the path only when there is a firm list, so the list is written
// first. A number such as "../.." would lead out of the tree and must be refused before anything
// is created.
TEST(DocumentStage, AFirmNumberThatIsNoFolderNameEndsTheModule) {
    ReferenceServer server(fiveDocuments());
    FileStageFixture fx(server.baseUrl());
    fx.write(QStringLiteral("SYS/FIRME.INI"), "[FIRME]\r\n");
    const QStringList before = fx.allFiles();

    const QorSyncResult r = runTask(
        fx.runner->downloadServerDocuments(FileStageFixture::firm(QStringLiteral("../..")), kModules));
    EXPECT_FALSE(r.ok);
    // One error for each module, not for each of the five documents: the failure ends the module
    // and leaves the next one to run and fail by itself. The "(disk)" shows that a manifest had
    // been read by then.
    EXPECT_EQ(u8(r.message), "Dokumenta (disk): preuzeto 0, nepromenjeno 0, greške 2.");
    EXPECT_EQ(u8(r.log), "EOTP: Exception: Lokalni broj firme ../.. ne može biti deo putanje.\n"
                         "ERAC: Exception: Lokalni broj firme ../.. ne može biti deo putanje.");
    // The complete listing is unchanged, so nothing was stored under another folder name either.
    EXPECT_EQ(fx.allFiles(), before);
}

// The runner is cancelled before the call, so the stage has to notice it ahead of its first
// request; no server is started that could answer one. The whole result is compared with the
// runner's common cancelled result, not just its message.
TEST(DocumentStage, ACancelledRunnerDoesNothing) {
    FileStageFixture fx(QStringLiteral("http://127.0.0.1:9"));
    fx.runner->cancel();
    EXPECT_EQ(runTask(fx.runner->downloadServerDocuments(fx.firm(), kModules)),
              qor::QorSyncRunner::_cancelledResult());
}

} // namespace
