// The upload of locally prepared XML drafts against the reference web
// service (and, where the answer must be held back, a scripted server):
// order, the 3-second rule, already known files, the per-firm folders and
// what happens when a file cannot be sent or deleted.
#include "stage_fixture.h"

#include "platform/clock.h"
#include "support/fakes.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace qortest;
using qor::Json;
using qor::QorSyncResult;

namespace {

std::string u8(const QString& s) {
    return s.toStdString();
}

// An hour before the drafts' clock: old enough to be sent.
const QDateTime kNow = QDateTime(QDate(2025, 3, 14), QTime(9, 26, 53));

// Puts the drafts' clock at kNow for the lifetime of the object.
class DraftClock {
public:
    // The fake clock is state of the whole process, not of a runner or fixture. Two of these
    // objects alive together would replace each other's clock, and the first one destroyed would
    // take it away from both.
    DraftClock() : clock(std::make_shared<FakeClock>(kNow)) { qor::setClock(clock); }
    ~DraftClock() { qor::setClock(nullptr); }
    std::shared_ptr<FakeClock> clock;
};

// gtest builds a new object for each test, so the clock is set before the test body starts and
// reset after the body's locals, such as the server and the file fixture, are gone.
class Drafts : public ::testing::Test {
protected:
    // A draft written `ageSeconds` before kNow.
    void draft(FileStageFixture& fx, const QString& relative, const QByteArray& content,
               int ageSeconds = 3600) {
        // The order matters: writing gives the file the machine's current time, so the age has to
        // be set afterwards. The default of 3600 seconds dates the file 08:26:53 on the day of
        // kNow; a negative age dates it after kNow.
        fx.write(relative, content);
        fx.touch(relative, kNow.addSecs(-ageSeconds));
    }
    static QStringList draftNames(const ReferenceServer& server) {
        QStringList names;
        const Json state = server.dump();
        for (const Json& row : state["drafts"]) {
            names << QString::fromStdString(row["document_type"].get<std::string>() + ":" +
                                            row["file_name"].get<std::string>());
        }
        return names;
    }

    DraftClock clock;
};

// b.xml is written before A.XML, yet the log must list A.XML first, because the order comes from
// the names without regard to case. The extension is matched the same way, so A.XML counts and
// c.txt does not, which gives 2 found files.
TEST_F(Drafts, SendsTheXmlFilesInOrderAndDeletesThem) {
    ReferenceServer server;
    FileStageFixture fx(server.baseUrl());
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/b.xml"), "<?xml version=\"1.0\"?><b/>");
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/A.XML"), "<a/>");
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/c.txt"), "<c/>");
    // A link is never followed, so the file it points to is neither sent
    // nor deleted. (Windows makes symbolic links for administrators only;
    // Qt makes a shortcut file there instead.)
    fx.root.writeBytes(QStringLiteral("drugde.xml"), "<d/>");
#ifndef Q_OS_WIN
    // The link has an .xml name of its own, so it is its being a link that keeps it out of the
    // count of 2. Its target lies beside the RUVSQL folder, outside the tree that is read.
    ASSERT_TRUE(QFile::link(fx.besideRuv(QStringLiteral("drugde.xml")),
                            fx.path(QStringLiteral("QOR_SYNC/EOTP/d.xml"))));
#endif

    // The kind comes with blanks and in lower case, while the messages and the stored document
    // type must show EOTP: it is trimmed and upper-cased before use.
    const QorSyncResult r = runTask(fx.runner->uploadLocalDrafts(QStringLiteral(" eotp "), fx.firm()));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(u8(r.message), "LOCAL EOTP 001: preneto XML: 2, obrisano lokalno: 2");
    EXPECT_EQ(u8(r.log), "LOCAL EOTP 001: pronađeno XML: 2\n"
                         "LOCAL EOTP 001: prenesen i obrisan lokalni XML: A.XML\n"
                         "LOCAL EOTP 001: prenesen i obrisan lokalni XML: b.xml");
    // Sent drafts show up in the message text; these two counters of the result stay at 0 although
    // two files went.
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.changed, 0);
    EXPECT_EQ(draftNames(server), (QStringList{"EOTP:A.XML", "EOTP:b.xml"}));
    EXPECT_FALSE(fx.exists(QStringLiteral("QOR_SYNC/EOTP/A.XML")));
    EXPECT_FALSE(fx.exists(QStringLiteral("QOR_SYNC/EOTP/b.xml")));
    EXPECT_TRUE(fx.exists(QStringLiteral("QOR_SYNC/EOTP/c.txt")));
#ifndef Q_OS_WIN
    EXPECT_TRUE(QFileInfo(fx.path(QStringLiteral("QOR_SYNC/EOTP/d.xml"))).isSymLink());
#endif
    EXPECT_TRUE(QFileInfo::exists(fx.besideRuv(QStringLiteral("drugde.xml"))));

    // The same content once more: the server has it, the file goes all the same.
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/kopija.xml"), "<a/>");
    fx.resetRunner();
    const QorSyncResult again = runTask(fx.runner->uploadLocalDrafts(QStringLiteral("EOTP"), fx.firm()));
    EXPECT_TRUE(again.ok);
    // The server recognises the content, which it got as A.XML, although the name is now
    // kopija.xml. The local copy is removed because the server already holds what is in it.
    EXPECT_EQ(u8(again.log), "LOCAL EOTP 001: pronađeno XML: 1\n"
                             "LOCAL EOTP 001: već prenet, obrisan lokalni XML: kopija.xml");
    EXPECT_FALSE(fx.exists(QStringLiteral("QOR_SYNC/EOTP/kopija.xml")));
    EXPECT_EQ(draftNames(server).size(), 2);
}

struct FreshCase {
    const char* name;
    int ageSeconds;
    bool sent;
};

// Drafts already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class DraftAge : public Drafts, public ::testing::WithParamInterface<FreshCase> {};

// A file that is too young is no error: the pass ends with ok, logs that it is waiting, leaves the
// file in place and counts it neither as sent nor as deleted.
TEST_P(DraftAge, WaitsUntilTheFileIsThreeSecondsOld) {
    const FreshCase& c = GetParam();
    ReferenceServer server;
    FileStageFixture fx(server.baseUrl());
    draft(fx, QStringLiteral("QOR_SYNC/ERAC/r.xml"), "<r/>", c.ageSeconds);

    const QorSyncResult r = runTask(fx.runner->uploadLocalDrafts(QStringLiteral("ERAC"), fx.firm()));
    EXPECT_TRUE(r.ok);
    const char* n = c.sent ? "1" : "0";
    EXPECT_EQ(u8(r.message), std::string("LOCAL ERAC 001: preneto XML: ") + n + ", obrisano lokalno: " + n);
    EXPECT_EQ(r.log.contains(QStringLiteral("LOCAL ERAC 001: čekam da se završi upis XML: r.xml")), !c.sent)
        << u8(r.log);
    EXPECT_EQ(fx.exists(QStringLiteral("QOR_SYNC/ERAC/r.xml")), !c.sent);
    EXPECT_EQ(draftNames(server).size(), c.sent ? 1 : 0);
}

// The limit itself is old enough: at 3 seconds the file goes, at 1 it waits. A file dated 30
// seconds ahead has the age -30, which is below 3, so it waits as well.
INSTANTIATE_TEST_SUITE_P(Cases, DraftAge,
                         ::testing::Values(FreshCase{"OneSecond", 1, false},
                                           FreshCase{"ThreeSeconds", 3, true},
                                           FreshCase{"InTheFuture", -30, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FolderCase {
    const char* name;
    bool firmList;
    const char* localFirm;
    const char* file;
    bool sent;
};

class DraftFolder : public Drafts, public ::testing::WithParamInterface<FolderCase> {};

// The presence of SYS/FIRME.INI decides between QOR_SYNC/EOTP and its subfolder named after the
// local firm. One draft lies in one place per case, so whether it disappears tells which folder
// was read.
TEST_P(DraftFolder, IsPerFirmOnlyWithAFirmList) {
    const FolderCase& c = GetParam();
    ReferenceServer server;
    FileStageFixture fx(server.baseUrl());
    if (c.firmList) {
        // A section header without entries is enough: these cases turn on the file being there,
        // not on the firms listed in it.
        fx.write(QStringLiteral("SYS/FIRME.INI"), "[FIRME]\r\n");
    }
    // The firm's folder is made in every case, also where the draft lies elsewhere. A run that
    // sends nothing has therefore read an existing folder without drafts and did not stop at a
    // missing one.
    fx.root.mkdir(QStringLiteral("RUVSQL/QOR_SYNC/EOTP/") + QString::fromLatin1(c.localFirm));
    draft(fx, QString::fromLatin1(c.file), "<x/>");

    const QorSyncResult r = runTask(fx.runner->uploadLocalDrafts(
        QStringLiteral("EOTP"), FileStageFixture::firm(QString::fromLatin1(c.localFirm))));
    EXPECT_TRUE(r.ok) << u8(r.log);
    EXPECT_EQ(fx.exists(QString::fromLatin1(c.file)), !c.sent);
    EXPECT_EQ(draftNames(server).size(), c.sent ? 1 : 0);
}

// With a firm list, number 1 means the folder QOR_SYNC/EOTP/1. It is not padded, so a draft in 001
// stays, and so does one directly in QOR_SYNC/EOTP. Without the list the kind folder is read and
// its subfolder 1 is not entered.
INSTANTIATE_TEST_SUITE_P(Cases, DraftFolder,
                         ::testing::Values(FolderCase{.name = "KindFolderWithoutFirmList",
                                                      .firmList = false,
                                                      .localFirm = "1",
                                                      .file = "QOR_SYNC/EOTP/x.xml",
                                                      .sent = true},
                                           FolderCase{.name = "FirmFolderUnusedWithoutFirmList",
                                                      .firmList = false,
                                                      .localFirm = "1",
                                                      .file = "QOR_SYNC/EOTP/1/x.xml",
                                                      .sent = false},
                                           FolderCase{.name = "FirmFolderAsWrittenWithFirmList",
                                                      .firmList = true,
                                                      .localFirm = "1",
                                                      .file = "QOR_SYNC/EOTP/1/x.xml",
                                                      .sent = true},
                                           FolderCase{.name = "KindFolderUnusedWithFirmList",
                                                      .firmList = true,
                                                      .localFirm = "1",
                                                      .file = "QOR_SYNC/EOTP/x.xml",
                                                      .sent = false},
                                           FolderCase{.name = "NotPadded",
                                                      .firmList = true,
                                                      .localFirm = "1",
                                                      .file = "QOR_SYNC/EOTP/001/x.xml",
                                                      .sent = false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    QString kind;
    QString localFirm;
    QString firmId;
    bool firmList;
    bool ok;
    const char* message;
};

class DraftRefusal : public Drafts, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DraftRefusal, EndsWithoutSendingAnything) {
    const RefusalCase& c = GetParam();
    FileStageFixture fx(QStringLiteral("http://127.0.0.1:9"));
    if (c.firmList) {
        fx.write(QStringLiteral("SYS/FIRME.INI"), "[FIRME]\r\n");
    }
    // What a firm number that climbs out of the folder would reach.
    draft(fx, QStringLiteral("OUT/spolja.xml"), "<x/>");

    const QorSyncResult r =
        runTask(fx.runner->uploadLocalDrafts(c.kind, FileStageFixture::firm(c.localFirm, c.firmId)));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(u8(r.message), c.message);
    // A pass that finds files starts its log with their number, so an empty log shows that the
    // call ended before that point.
    EXPECT_EQ(r.log, QString());
    EXPECT_TRUE(fx.exists(QStringLiteral("OUT/spolja.xml")));
}

// A local firm of one blank counts as none. The number nul is refused even without a firm list,
// where it would not be part of the folder. The last case keeps ok true: a firm without a draft
// folder simply has nothing to send.
INSTANTIATE_TEST_SUITE_P(
    Cases, DraftRefusal,
    ::testing::Values(RefusalCase{.name = "OtherKind",
                                  .kind = "XML",
                                  .localFirm = "001",
                                  .firmId = "7001",
                                  .firmList = false,
                                  .ok = false,
                                  .message = "LOCAL tip mora biti EOTP ili ERAC."},
                      RefusalCase{.name = "NoLocalFirm",
                                  .kind = "erac",
                                  .localFirm = " ",
                                  .firmId = "7001",
                                  .firmList = false,
                                  .ok = false,
                                  .message = "LOCAL ERAC: nije povezana lokalna i WEB firma."},
                      RefusalCase{.name = "NoServerFirm",
                                  .kind = "EOTP",
                                  .localFirm = "001",
                                  .firmId = "",
                                  .firmList = false,
                                  .ok = false,
                                  .message = "LOCAL EOTP: nije povezana lokalna i WEB firma."},
                      RefusalCase{
                          .name = "FirmNumberLeavesTheFolder",
                          .kind = "EOTP",
                          .localFirm = "../../OUT",
                          .firmId = "7001",
                          .firmList = true,
                          .ok = false,
                          .message = "LOCAL EOTP: Lokalni broj firme ../../OUT ne može biti deo putanje."},
                      // Windows drops the dot: the folder of firm 002.
                      RefusalCase{.name = "FirmNumberWithAFinalDot",
                                  .kind = "EOTP",
                                  .localFirm = "002.",
                                  .firmId = "7001",
                                  .firmList = true,
                                  .ok = false,
                                  .message = "LOCAL EOTP: Lokalni broj firme 002. ne može biti deo putanje."},
                      RefusalCase{.name = "DeviceFirmNumberWithoutFirmList",
                                  .kind = "ERAC",
                                  .localFirm = "nul",
                                  .firmId = "7001",
                                  .firmList = false,
                                  .ok = false,
                                  .message = "LOCAL ERAC: Lokalni broj firme nul ne može biti deo putanje."},
                      RefusalCase{.name = "NoFolder",
                                  .kind = "ERAC",
                                  .localFirm = "001",
                                  .firmId = "7001",
                                  .firmList = false,
                                  .ok = true,
                                  .message = "LOCAL ERAC 001: folder ne postoji, nema XML fajlova."}),
    [](const auto& info) { return std::string(info.param.name); });

// Firm 7001 paired on the server with "002.": under Windows its folders
// would be firm 002's. Nothing of firm 002 is sent or deleted, and no
// document of firm 7001 lands in firm 002's tree.
TEST_F(Drafts, AFirmNumberWithAFinalDotReachesNoOtherFirm) {
    // The server holds one document of the firm, so the download further down has something to
    // fetch. With an empty server the check for eRacuni paths would pass without proving anything.
    ReferenceServer server(Json{{"documents",
                                 {Json{{"firm_id", kFirmId},
                                       {"module", "EOTP"},
                                       {"relative_path", "OTP/otp-1.xml"},
                                       {"content", "<otp>7001</otp>"},
                                       {"modified_at", "2025-01-07T10:15:00Z"}}}}});
    FileStageFixture fx(server.baseUrl());
    fx.write(QStringLiteral("SYS/FIRME.INI"), "[FIRME]\r\n");
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/002/firma002-draft.xml"), "<firma002/>");
    const qor::SyncFirm firm = FileStageFixture::firm(QStringLiteral("002."));

    const QorSyncResult drafts = runTask(fx.runner->uploadLocalDrafts(QStringLiteral("EOTP"), firm));
    EXPECT_FALSE(drafts.ok);
    EXPECT_EQ(u8(drafts.message), "LOCAL EOTP: Lokalni broj firme 002. ne može biti deo putanje.");
    EXPECT_TRUE(fx.exists(QStringLiteral("QOR_SYNC/EOTP/002/firma002-draft.xml")));
    EXPECT_EQ(draftNames(server), QStringList());

    // The download applies the same rule to the firm number as the upload, but here the text is
    // expected in the log, as an Exception line of the module.
    const QorSyncResult documents = runTask(fx.runner->downloadServerDocuments(firm, {"EOTP"}));
    EXPECT_FALSE(documents.ok);
    EXPECT_EQ(u8(documents.log), "EOTP: Exception: Lokalni broj firme 002. ne može biti deo putanje.");
    EXPECT_EQ(fx.allFiles().filter(QStringLiteral("eRacuni")), QStringList());
}

// Draft names from the local folder: a name the Windows rule refuses, and
// names Windows would take for one file (only other systems can hold both),
// are errors and stay for the operator; the others go.
TEST_F(Drafts, NamesWindowsRefusesOrSharesStay) {
    ReferenceServer server;
    FileStageFixture fx(server.baseUrl());
    // U+202E reverses the display direction, so the name looks as if it ended in .jpg while it
    // really ends in .xml. The real ending makes it a draft, and the character then gets it
    // refused.
    const QString spoofed = QStringLiteral("racun\u202Egpj.xml");
    QStringList kept = {spoofed};
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/a.xml"), "<a/>");
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/") + spoofed, "<r/>");
#ifndef Q_OS_WIN
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/Dup.xml"), "<d1/>");
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/DUP.XML"), "<d2/>");
    kept << QStringLiteral("Dup.xml") << QStringLiteral("DUP.XML");
#endif

    const QorSyncResult r = runTask(fx.runner->uploadLocalDrafts(QStringLiteral("EOTP"), fx.firm()));
    // One refused name makes the whole result an error, yet a.xml is still sent and deleted.
    // Errors are counted per file and do not end the pass: 1 on Windows, 3 elsewhere, where the
    // Dup pair is added.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message),
              "LOCAL EOTP 001: preneto XML: 1, obrisano lokalno: 1, greška: " + std::to_string(kept.size()));
    EXPECT_TRUE(r.log.contains(QStringLiteral("LOCAL EOTP 001: greška pri prenosu ") + spoofed +
                               QStringLiteral(": neispravno ime fajla, XML nije poslat.")))
        << u8(r.log);
#ifndef Q_OS_WIN
    // Both names of the pair are refused, and each error names the other one. Sending just one of
    // them would let the order decide which content reaches the server.
    EXPECT_TRUE(r.log.contains(QStringLiteral("LOCAL EOTP 001: greška pri prenosu Dup.xml: pod Windows-om "
                                              "isti fajl kao DUP.XML, XML nije poslat.")))
        << u8(r.log);
    EXPECT_TRUE(r.log.contains(QStringLiteral("LOCAL EOTP 001: greška pri prenosu DUP.XML: pod Windows-om "
                                              "isti fajl kao Dup.xml, XML nije poslat.")))
        << u8(r.log);
#endif
    EXPECT_EQ(draftNames(server), QStringList{"EOTP:a.xml"});
    for (const QString& name : kept) {
        EXPECT_TRUE(fx.exists(QStringLiteral("QOR_SYNC/EOTP/") + name)) << u8(name);
    }
}

TEST_F(Drafts, AFolderWithoutXmlFilesHasNone) {
    FileStageFixture fx(QStringLiteral("http://127.0.0.1:9"));
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/napomena.txt"), "x");
    // A folder is not a draft even if its name ends in .xml. The result is a draft folder that
    // exists but has nothing to send, which is worded differently from a folder that does not
    // exist.
    fx.root.mkdir(QStringLiteral("RUVSQL/QOR_SYNC/EOTP/stari.xml"));
    const QorSyncResult r = runTask(fx.runner->uploadLocalDrafts(QStringLiteral("EOTP"), fx.firm()));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(u8(r.message), "LOCAL EOTP 001: nema XML fajlova.");
}

TEST_F(Drafts, ARefusedFileStaysForTheNextPassAndTheOthersGo) {
    ReferenceServer server;
    // The fault meets the first upload, which is 1.xml because files go in name order; 2.xml then
    // gets the normal answer. The detail text of the body is what the log shows for the refused
    // file.
    server.addFault(Json{
        {"path", "/sync/drafts/upload"}, {"status", 409}, {"body", {{"detail", "Dokument je odbijen."}}}});
    FileStageFixture fx(server.baseUrl());
    draft(fx, QStringLiteral("QOR_SYNC/ERAC/1.xml"), "<a/>");
    draft(fx, QStringLiteral("QOR_SYNC/ERAC/2.xml"), "<b/>");

    const QorSyncResult r = runTask(fx.runner->uploadLocalDrafts(QStringLiteral("ERAC"), fx.firm()));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message), "LOCAL ERAC 001: preneto XML: 1, obrisano lokalno: 1, greška: 1");
    EXPECT_EQ(u8(r.log), "LOCAL ERAC 001: pronađeno XML: 2\n"
                         "LOCAL ERAC 001: greška pri prenosu 1.xml: Dokument je odbijen.\n"
                         "LOCAL ERAC 001: prenesen i obrisan lokalni XML: 2.xml");
    EXPECT_TRUE(fx.exists(QStringLiteral("QOR_SYNC/ERAC/1.xml")));
    EXPECT_FALSE(fx.exists(QStringLiteral("QOR_SYNC/ERAC/2.xml")));
}

TEST_F(Drafts, AFileThatCannotBeDeletedCountsAsSentAndAsAnError) {
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows refuses to delete a file while it is being sent, which this test does";
#endif
    TestHttpServer server;
    CannedResponse held = CannedResponse::json(R"({"ok": true, "already_exists": false})");
    // The delay has to outlast the two file operations below. If the answer came first, a.xml
    // would be deleted normally and the expected error would not occur.
    held.delay = std::chrono::milliseconds(500);
    server.queue("/sync/drafts/upload", held);
    FileStageFixture fx(server.baseUrl());
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/a.xml"), "<a/>");

    // The upload must be under way before runTask is called, so the task is kept in a variable and
    // its progress is read from the server's request count. At 1 the draft's content has left the
    // disk.
    auto task = fx.runner->uploadLocalDrafts(QStringLiteral("EOTP"), fx.firm());
    ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 1; }));
    // While the answer is held back, a folder takes the file's place.
    const QString file = fx.path(QStringLiteral("QOR_SYNC/EOTP/a.xml"));
    ASSERT_TRUE(QFile::remove(file));
    // The subfolder keeps the new folder from being empty, so the attempt to delete the path as a
    // file cannot succeed.
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/zauzeto")));
    const QorSyncResult r = runTask(std::move(task));

    EXPECT_FALSE(r.ok);
    // The server has accepted the draft, so it counts as sent. The failed delete adds an error and
    // leaves the deleted count at 0, so one file appears in two of the numbers.
    EXPECT_EQ(u8(r.message), "LOCAL EOTP 001: preneto XML: 1, obrisano lokalno: 0, greška: 1");
    EXPECT_TRUE(r.log.contains(QStringLiteral("LOCAL EOTP 001: greška pri prenosu a.xml: "))) << u8(r.log);
    EXPECT_EQ(server.lastRequest().parts.back().content, "<a/>");
}

TEST_F(Drafts, ACancelledRunnerDoesNothing) {
    FileStageFixture fx(QStringLiteral("http://127.0.0.1:9"));
    draft(fx, QStringLiteral("QOR_SYNC/EOTP/a.xml"), "<a/>");
    // The draft is old enough to be sent, so it is the earlier cancel that keeps it on the disk.
    // The result must equal the cancelled one and not a pass that found no files.
    fx.runner->cancel();
    EXPECT_EQ(runTask(fx.runner->uploadLocalDrafts(QStringLiteral("EOTP"), fx.firm())),
              qor::QorSyncRunner::_cancelledResult());
    EXPECT_TRUE(fx.exists(QStringLiteral("QOR_SYNC/EOTP/a.xml")));
}

} // namespace
