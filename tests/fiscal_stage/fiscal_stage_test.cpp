// The fiscal stage end to end: the reference web service holds the
// receipts, the stand-in plays the local sync program in a temporary RUV
// folder, and the copies, the local ERAC table and the server's
// acknowledgements are checked afterwards.
#include "stage_fixture.h"

#include "core/errors.h"
#include "platform/native_path.h"
#include "runner/fiscal_render.h"
#include "support/run_task.h"
#include "support/small_disk.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace qortest;
using qor::Json;
using qor::QorSyncResult;

namespace {

// The three numbers share a prefix and differ only in the last part. That part is what the tests
// look for in the local id column, so AB12CD34-AB12CD34-57 becomes id 57, while the prefix is the
// id_parent that localFiscalRow writes.
const QString kPfr57 = QStringLiteral("AB12CD34-AB12CD34-57");
const QString kPfr58 = QStringLiteral("AB12CD34-AB12CD34-58");
const QString kPfr55 = QStringLiteral("AB12CD34-AB12CD34-55");

// Gives UTF-8, so Serbian letters in messages and logs compare equal to the narrow literals in
// this source and stay readable in a failure report.
std::string u8(const QString& s) {
    return s.toStdString();
}

// The seller is pasted in unescaped, so a caller must pass it already escaped, as in "Šljiva &amp;
// Kruška". The link may be empty but not null, since its first character is read.
// FiscalReceiptFailure expects exact error lines and columns, so a change to the line breaks or
// the indentation here moves those numbers too.
std::string receiptXml(const QString& pfr, const char* seller, const char* link) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fiskalni_racun>\n  <naziv_prodavca>" +
                      std::string(seller) + "</naziv_prodavca>\n  <pib_prodavca>101010101</pib_prodavca>\n";
    // Without a link the whole element is left out rather than written empty, which also makes the
    // document one line shorter.
    if (*link) {
        xml += "  <source_url>" + std::string(link) + "</source_url>\n";
    }
    xml += "  <journal>======== FISKALNI RAČUN ========\nČokolada        120,00\nPFR broj: " + u8(pfr) +
           "\n======== KRAJ FISKALNOG RAČUNA ========</journal>\n</fiskalni_racun>";
    return xml;
}

// The issue date is fixed at 2025-01-15 while the change stamp comes from the caller. That lets a
// test tell which of the two a local column was filled from.
Json receipt(const QString& pfr, const char* tip, const char* stamp, const std::string& xml) {
    return Json{{"firm_id", kFirmId},
                {"pos_god", "2025"},
                {"pfr", u8(pfr)},
                {"tip", tip},
                {"fpib", "101010101"},
                {"fnaziv", "Šljiva d.o.o."},
                {"datum", "2025-01-15T10:22:33"},
                {"dt_last", stamp},
                {"xml", xml}};
}

// The stamp is later than those of the two current receipts in threeReceipts, so it would show in
// maxDtLast if deletions were counted there.
Json deletedReceipt(const QString& pfr) {
    Json row = receipt(pfr, "PP", "20250117080000", receiptXml(pfr, "Šljiva", ""));
    row["deleted"] = true;
    return row;
}

// Two current receipts (one with a link) and one deleted.
Json threeReceipts() {
    return Json{{"fiscal",
                 {receipt(kPfr57, "PP", "20250115102233",
                          receiptXml(kPfr57, "Šljiva &amp; Kruška", "https://suf.invalid/v?pfr=57")),
                  receipt(kPfr58, "AP", "20250116090500", receiptXml(kPfr58, "Šljiva", "")),
                  deletedReceipt(kPfr55)}}};
}

// Seeds a row that a deletion can find: eserv, box and id are the fields named in
// KEY=ESERV,BOX,ID, and id_parent with id gives the receipt number, here AB12CD34-AB12CD34 and 55.
Json localFiscalRow(const char* id, const char* stamp) {
    return Json{
        {"eserv", "F"}, {"box", "I"}, {"id", id}, {"id_parent", "AB12CD34-AB12CD34"}, {"dt_last", stamp}};
}

// Both paths are relative to the RUV folder and carry firm 001 and year 2025, so they hold only
// while the fixture's firm and settings keep those values.
const QString kLocalErac = QStringLiteral("DATA/001/2025/ERAC.DBF");
// The tests of failing calls take the absence of this file as the sign that the stage stopped
// before it prepared an import.
const QString kImportFile = QStringLiteral("QOR_SYNC/QORSYNC_001_2025_ERAC_IMPORT.DBF");

// Values are trimmed because character fields in a DBF are padded with blanks. A column that is
// missing altogether makes at() throw, so it cannot pass for an empty value.
QStringList column(const std::vector<Json>& rows, const char* name) {
    QStringList out;
    for (const Json& row : rows) {
        out << qor::textForm(row.at(name)).trimmed();
    }
    return out;
}

// A receipt the server does not hold also gives false. A test that expects false therefore has to
// make sure itself that the receipt was put there.
bool acknowledged(const ReferenceServer& server, const QString& pfr) {
    // The dump is kept in a variable because the loop walks a part of it; looping over a member of
    // the temporary would leave the loop reading a destroyed object.
    const Json state = server.dump();
    for (const Json& row : state["fiscal"]) {
        if (row["pfr"] == u8(pfr)) {
            return row["acknowledged"].get<bool>();
        }
    }
    return false;
}

// Uses the product's own renderer, so comparing with it checks that the right XML and number
// reached the page and that the bytes were stored unchanged. It does not check what the page looks
// like.
QByteArray expectedHtml(const QString& pfr, const std::string& xml) {
    return qor::FiscalRender::fiskHtmlFileBytes(
        qor::FiscalRender::_fiskHtmlFromXml(QString::fromStdString(xml).trimmed(), pfr));
}

// This is the folder as it appears in the path column and in the log, with a backslash at the end
// on whatever system the test runs. The files themselves are opened through the fixture with
// "EFISK/".
QString efisk(const FileStageFixture& fx) {
    return fx.ruvPath() + QStringLiteral("EFISK\\");
}

// Runs the stage twice against the same server and folder. The first call has one deletion and two
// new receipts to handle; the second has to find all of it done, from the files on disk and the
// acknowledgement on the server.
TEST(FiscalStage, ImportsTheReceiptsWithTheirCopiesAndAppliesDeletions) {
    ReferenceServer server(threeReceipts());
    FileStageFixture fx(server.baseUrl());
    // The local table starts with the receipt the server reports as deleted; without this row its
    // absence at the end would prove nothing.
    fx.writeDbf(kLocalErac, QStringLiteral("ERAC"), {localFiscalRow("55", "20250114164000")});

    const QorSyncResult first = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(first.ok) << u8(first.message) << "\n" << u8(first.log);
    EXPECT_EQ(u8(first.message), "FISK OK, obrisano: 1, novih računa: 2.");
    // One deletion and two new receipts make three changes.
    EXPECT_EQ(first.changed, 3);
    // The newest stamp among the current receipts, that of number 58. The deleted receipt's stamp,
    // 20250117080000, is later and must not be taken.
    EXPECT_EQ(u8(first.maxDtLast), "20250116090500");
    // The local program runs once for the deletions and once for the import, and each run leaves
    // its own start mark in the log.
    EXPECT_TRUE(first.log.contains(QStringLiteral("[START]=FISK_DELETE"))) << u8(first.log);
    EXPECT_TRUE(first.log.contains(QStringLiteral("FISK ") + kPfr57 +
                                   QStringLiteral(": XML preuzet; HTML kreiran, PDF kreiran -> ") +
                                   efisk(fx)))
        << u8(first.log);
    EXPECT_TRUE(first.log.contains(QStringLiteral("[START]=IMPORT")));

    // The copies, the HTML exactly as rendered.
    const auto xml57 = threeReceipts()["fiscal"][0]["xml"].get<std::string>();
    EXPECT_EQ(fx.read(QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".html")),
              expectedHtml(kPfr57, xml57));
    for (const QString& pfr : {kPfr57, kPfr58}) {
        EXPECT_TRUE(fx.read(QStringLiteral("EFISK/") + pfr + QStringLiteral(".pdf")).startsWith("%PDF-"));
        EXPECT_FALSE(fx.read(QStringLiteral("EFISK/") + pfr + QStringLiteral(".html")).isEmpty());
    }
    // The deleted receipt does have XML on the server, but no copy of it is made.
    EXPECT_FALSE(fx.exists(QStringLiteral("EFISK/") + kPfr55 + QStringLiteral(".html")));
    // Copies are first written under a name ending in .download, so any such file left over means
    // that a copy was not finished or not cleaned up.
    for (const QString& file : fx.allFiles()) {
        EXPECT_FALSE(file.endsWith(QStringLiteral(".download"))) << u8(file);
    }

    // The local table: the deleted receipt is gone, the current ones carry
    // their copy's folder and name.
    const std::vector<Json> local = fx.readDbf(kLocalErac);
    EXPECT_EQ(column(local, "id"), (QStringList{"57", "58"}));
    EXPECT_EQ(column(local, "file"),
              (QStringList{kPfr57 + QStringLiteral(".html"), kPfr58 + QStringLiteral(".html")}));
    EXPECT_EQ(column(local, "path"), (QStringList{efisk(fx), efisk(fx)}));
    // The code follows the receipt's type: PP gives 380 for number 57 and AP gives 386 for number
    // 58.
    EXPECT_EQ(column(local, "code"), (QStringList{"380", "386"}));
    // Both dates come from the issue date that receipt() fixes. Had the change stamp been used,
    // number 58 would show 20250116.
    EXPECT_EQ(column(local, "datizd"), (QStringList{"20250115", "20250115"}));
    EXPECT_EQ(column(local, "god"), (QStringList{"2025", "2025"}));
    EXPECT_TRUE(acknowledged(server, kPfr55));

    // Nothing new: no receipt is downloaded (the server would refuse), the
    // import runs all the same.
    server.addFault(Json{{"path", "/fisk/file"}, {"status", 500}, {"times", 0}});
    fx.resetRunner();
    const QorSyncResult second = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(second.ok) << u8(second.message) << "\n" << u8(second.log);
    EXPECT_EQ(u8(second.message), "FISK OK, nema novih računa.");
    EXPECT_EQ(second.changed, 0);
    // The deletion was acknowledged in the first call, so the server no longer lists it and the
    // local program is not started for deletions again.
    EXPECT_FALSE(second.log.contains(QStringLiteral("FISK_DELETE")));
    // The state follows the number directly, without "XML preuzet; " in between, which is how the
    // log shows that nothing was downloaded.
    EXPECT_TRUE(second.log.contains(QStringLiteral("FISK ") + kPfr58 +
                                    QStringLiteral(": HTML postoji, PDF postoji -> ") + efisk(fx)));
    EXPECT_TRUE(second.log.contains(QStringLiteral("[START]=IMPORT")));
    EXPECT_EQ(column(fx.readDbf(kLocalErac), "id"), (QStringList{"57", "58"}));
}

// A copy that is missing or empty is made again; one that is there (whole,
// from its beginning to its end) stays.
struct CopyCase {
    const char* name;
    // No value means that the file does not exist, while an empty array means a file of zero
    // bytes. The stage has to treat both as missing, but they are different states on the disk.
    std::optional<QByteArray> htmlBefore;
    std::optional<QByteArray> pdfBefore;
    // The part of the log line that stands between "XML preuzet; " and the arrow before the
    // folder.
    const char* logStates;
    // Tells whether the file must hold the same bytes after the call as before it.
    bool htmlKept;
    bool pdfKept;
};

class FiscalCopies : public ::testing::TestWithParam<CopyCase> {};

// The receipt is downloaded in each of these cases, since one copy at least has to be made, but a
// copy that was already there must come through with its bytes unchanged.
TEST_P(FiscalCopies, OnlyTheMissingCopyIsMade) {
    const CopyCase& c = GetParam();
    ReferenceServer server(
        Json{{"fiscal", {receipt(kPfr57, "PP", "20250115102233", receiptXml(kPfr57, "Š", ""))}}});
    FileStageFixture fx(server.baseUrl());
    const QString html = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".html");
    const QString pdf = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".pdf");
    // Only a copy that has a value is written, so the stage really meets a missing file in the
    // other cases.
    if (c.htmlBefore) {
        fx.write(html, *c.htmlBefore);
    }
    if (c.pdfBefore) {
        fx.write(pdf, *c.pdfBefore);
    }

    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(r.ok) << u8(r.message) << "\n" << u8(r.log);
    EXPECT_EQ(u8(r.message), "FISK OK, novih računa: 1.");
    EXPECT_TRUE(r.log.contains(QStringLiteral("FISK ") + kPfr57 + QStringLiteral(": XML preuzet; ") +
                               QString::fromUtf8(c.logStates) + QStringLiteral(" -> ")))
        << u8(r.log);
    // Both sides are booleans. For EmptyPdf the PDF was empty before and has content afterwards,
    // so the comparison gives false, which is what pdfKept says. A copy that did not exist is
    // compared as if it had been empty.
    EXPECT_EQ(fx.read(html) == c.htmlBefore.value_or(QByteArray()), c.htmlKept);
    EXPECT_EQ(fx.read(pdf) == c.pdfBefore.value_or(QByteArray()), c.pdfKept);
    EXPECT_FALSE(fx.read(html).isEmpty());
    EXPECT_TRUE(fx.read(pdf).startsWith("%PDF-") || c.pdfKept);
}

// The prepared copies hold text that the renderer would not produce here, such as "ručno", so a
// copy that was made again cannot be mistaken for one that was kept. The name becomes part of the
// test's name, where gtest accepts only letters and digits and needs each one to be different.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiscalCopies,
    ::testing::Values(CopyCase{.name = "EmptyPdf",
                               .htmlBefore = QByteArray("<!DOCTYPE html>\r\n<p>ručno</p>\r\n"
                                                        "</div></body></html>"),
                               .pdfBefore = QByteArray(),
                               .logStates = "HTML postoji, PDF kreiran",
                               .htmlKept = true,
                               .pdfKept = false},
                      CopyCase{.name = "MissingHtml",
                               .htmlBefore = std::nullopt,
                               .pdfBefore = QByteArray("%PDF-1.4 stari\n%%EOF\n"),
                               .logStates = "HTML kreiran, PDF postoji",
                               .htmlKept = false,
                               .pdfKept = true},
                      CopyCase{.name = "EmptyHtmlAndNoPdf",
                               .htmlBefore = QByteArray(),
                               .pdfBefore = std::nullopt,
                               .logStates = "HTML kreiran, PDF kreiran",
                               .htmlKept = false,
                               .pdfKept = false}),
    [](const auto& info) { return std::string(info.param.name); });

// The copies wait for no disk sync of their own, so a copy torn by a crash
// (cut short, or filled to its size with zeros, as file systems leave a
// file whose bytes had not all been written) may stand under its final
// name: it is made again, and a whole one is left alone.
enum class Damage { None, CutShort, ZerosAtTheEnd, ZerosAtTheStart, LineEndAdded, EmptyJournal };

// The cases fill this by position, so the order of the fields matters: two of them are bool, and
// swapping those would still compile.
struct TornCase {
    const char* name;
    bool pdf; // the PDF copy is damaged, else the HTML page
    Damage damage;
    // False marks the control cases, whole copies and copies with a line end added, which must be
    // left as they are.
    bool madeAgain;
};

// Works on a copy of the bytes, so the caller keeps the whole file for comparison. The two kinds
// with zeros keep the size, so a check of the size alone would not notice them.
QByteArray damaged(const QByteArray& whole, Damage damage) {
    QByteArray bytes = whole;
    switch (damage) {
    case Damage::None:
        break;
    // Half of the bytes remain: the beginning is right but the closing mark is gone.
    case Damage::CutShort:
        bytes.truncate(bytes.size() / 2);
        break;
    // A file of 10000 bytes keeps its first 5904. One shorter than 4096 bytes becomes zeros
    // throughout, because the start index is held at 0.
    case Damage::ZerosAtTheEnd:
        // The last page of a copy never reached the disk.
        for (qsizetype i = std::max<qsizetype>(0, bytes.size() - 4096); i < bytes.size(); ++i) {
            bytes[i] = '\0';
        }
        break;
    // At least the last 40 bytes are spared, so the closing mark survives; for the page that is
    // </div></body></html>, 20 bytes. A file of 1000 bytes gets zeros in its first 960. Only a
    // check that also looks at the beginning finds this damage. Under 40 bytes the bound is
    // negative and nothing is changed.
    case Damage::ZerosAtTheStart:
        for (qsizetype i = 0; i < std::min<qsizetype>(bytes.size() - 40, 4096); ++i) {
            bytes[i] = '\0';
        }
        break;
    // Two more bytes after the closing mark do not make a copy torn, so the check for the end has
    // to tolerate a trailing line end.
    case Damage::LineEndAdded:
        bytes += "\r\n";
        break;
    // Replaces the content with a page whose beginning and end are right but whose pre element is
    // empty. It ignores the bytes it was given and fits only the HTML copy.
    case Damage::EmptyJournal:
        bytes = "<!DOCTYPE html>\r\n<title>x</title>\r\n<pre></pre>\r\n</div></body></html>";
        break;
    }
    return bytes;
}

class FiscalTornCopy : public ::testing::TestWithParam<TornCase> {};

// The first call makes real copies, one of them is then damaged on the disk, and the second call
// has to notice it by the content, as the name is there in all cases.
TEST_P(FiscalTornCopy, IsMadeAgain) {
    const TornCase& c = GetParam();
    ReferenceServer server(Json{{"fiscal",
                                 {receipt(kPfr57, "PP", "20250115102233",
                                          receiptXml(kPfr57, "Šljiva", "https://suf.invalid/v?pfr=57"))}}});
    FileStageFixture fx(server.baseUrl());
    const QString html = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".html");
    const QString pdf = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".pdf");
    const QorSyncResult first = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(first.ok) << u8(first.message) << "\n" << u8(first.log);
    const QString target = c.pdf ? pdf : html;
    const QString other = c.pdf ? html : pdf;
    const QByteArray whole = fx.read(target);
    // Kept to show that remaking one copy does not touch the other, even though the receipt is
    // downloaded again.
    const QByteArray untouched = fx.read(other);
    // The damage is meant to break these closing marks or what stands before them. If a whole copy
    // did not end this way, the cases below would no longer test what their names say.
    ASSERT_TRUE(c.pdf ? whole.trimmed().endsWith("%%EOF") : whole.endsWith("</div></body></html>"));
    const QByteArray before = damaged(whole, c.damage);
    fx.write(target, before);

    fx.resetRunner();
    const QorSyncResult second = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(second.ok) << u8(second.message) << "\n" << u8(second.log);
    // The download shows in the log only when a copy has to be made, and then only the damaged one
    // is reported as created.
    const char* states = !c.madeAgain ? "HTML postoji, PDF postoji"
                         : c.pdf      ? "XML preuzet; HTML postoji, PDF kreiran"
                                      : "XML preuzet; HTML kreiran, PDF postoji";
    EXPECT_TRUE(second.log.contains(QStringLiteral("FISK ") + kPfr57 + QStringLiteral(": ") +
                                    QString::fromLatin1(states) + QStringLiteral(" -> ")))
        << u8(second.log);
    // The message counts receipts rather than files: one copy made again is one new receipt, and
    // none made is none.
    EXPECT_EQ(u8(second.message), c.madeAgain ? "FISK OK, novih računa: 1." : "FISK OK, nema novih računa.");
    if (c.madeAgain) {
        // Made whole again; the PDF may differ from the first in its dates.
        EXPECT_NE(fx.read(target), before);
        // The dates inside the PDF may have other digits, but they take the same space, so the
        // size must match. This also catches a copy that was made again incompletely.
        EXPECT_EQ(fx.read(target).size(), whole.size());
        if (!c.pdf) {
            EXPECT_EQ(fx.read(target), whole);
        }
    } else {
        // For Damage::None these are the original bytes; for LineEndAdded they include the added
        // line end, which must not be tidied away.
        EXPECT_EQ(fx.read(target), before);
    }
    EXPECT_EQ(fx.read(other), untouched);
}

// The PDF and the page each get a whole copy as a control beside the damaged ones, so a check that
// rejected every copy would fail here as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiscalTornCopy,
    ::testing::Values(TornCase{"WholePdf", true, Damage::None, false},
                      TornCase{"PdfCutShort", true, Damage::CutShort, true},
                      TornCase{"PdfEndsInZeros", true, Damage::ZerosAtTheEnd, true},
                      TornCase{"PdfStartsWithZeros", true, Damage::ZerosAtTheStart, true},
                      TornCase{"PdfWithLineEndAfterItsEnd", true, Damage::LineEndAdded, false},
                      TornCase{"WholeHtml", false, Damage::None, false},
                      TornCase{"HtmlCutShort", false, Damage::CutShort, true},
                      TornCase{"HtmlEndsInZeros", false, Damage::ZerosAtTheEnd, true},
                      TornCase{"HtmlStartsWithZeros", false, Damage::ZerosAtTheStart, true},
                      TornCase{"HtmlWithLineEndAfterItsEnd", false, Damage::LineEndAdded, false},
                      TornCase{"HtmlWithoutJournal", false, Damage::EmptyJournal, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One receipt fails: the others are still made, but nothing is imported
// until every receipt has its copies.
struct FailureCase {
    const char* name;
    std::string secondXml;
    // A skip of 1 lets the download of the first receipt through, so the fault strikes the second
    // one.
    Json fault; // null: none
    const char* errorLine;
    // It is false in the cases below: a receipt that fails has neither copy, also when the failure
    // is only in what the PDF needs.
    bool htmlOfSecond;
};

class FiscalReceiptFailure : public ::testing::TestWithParam<FailureCase> {};

// The first receipt is good in every case and the second one fails, so each check on number 57
// shows that the work goes on and each on number 58 shows what a failure leaves.
TEST_P(FiscalReceiptFailure, StopsTheImportButNotTheOtherReceipts) {
    const FailureCase& c = GetParam();
    ReferenceServer server(Json{{"fiscal",
                                 {receipt(kPfr57, "PP", "20250115102233", receiptXml(kPfr57, "Š", "")),
                                  receipt(kPfr58, "PP", "20250116090500", c.secondXml)}}});
    if (!c.fault.is_null()) {
        server.addFault(c.fault);
    }
    FileStageFixture fx(server.baseUrl());

    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    EXPECT_FALSE(r.ok);
    // The first receipt accounts for the one new page and the one new PDF, the second for the one
    // error.
    EXPECT_EQ(u8(r.message), std::string("FISK iz XML: HTML ") + (c.htmlOfSecond ? "2" : "1") +
                                 " novo/0 postoji; PDF 1 novo/0 postoji; greške 1.");
    // The failing receipt is the last in the list, so its line has to close the log; nothing from
    // an import may follow it.
    EXPECT_TRUE(r.log.endsWith(QStringLiteral("FISK ") + kPfr58 + QStringLiteral(": ") +
                               QString::fromUtf8(c.errorLine)))
        << u8(r.log);
    EXPECT_TRUE(fx.read(QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".pdf")).startsWith("%PDF-"));
    EXPECT_EQ(fx.exists(QStringLiteral("EFISK/") + kPfr58 + QStringLiteral(".html")), c.htmlOfSecond);
    EXPECT_FALSE(fx.exists(QStringLiteral("EFISK/") + kPfr58 + QStringLiteral(".pdf")));
    EXPECT_FALSE(fx.exists(kImportFile));
    // No local table was prepared in this test, so its presence would mean that an import had run.
    EXPECT_FALSE(fx.exists(kLocalErac));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FiscalReceiptFailure,
    ::testing::Values(
        FailureCase{.name = "DownloadRefused",
                    .secondXml = receiptXml(kPfr58, "Š", ""),
                    .fault = Json{{"path", "/fisk/file"},
                                  {"skip", 1},
                                  {"status", 503},
                                  {"body", {{"detail", "XML nije dostupan."}}}},
                    .errorLine = "XML nije dostupan.",
                    .htmlOfSecond = false},
        FailureCase{.name = "NotXml",
                    .secondXml = "nije xml",
                    .fault = nullptr,
                    .errorLine = "FISK server nije vratio XML za račun AB12CD34-AB12CD34-58.",
                    .htmlOfSecond = false},
        // Neither copy is made from an answer the PDF cannot be made of.
        FailureCase{.name = "NoJournalMakesNeither",
                    .secondXml = "<racun><fnaziv>Š</fnaziv></racun>",
                    .fault = nullptr,
                    .errorLine = "Exception: XML fiskalnog računa ne sadrži žurnal.",
                    .htmlOfSecond = false},
        FailureCase{.name = "EmptyJournal",
                    .secondXml = "<racun><fnaziv>Š</fnaziv><journal> </journal></racun>",
                    .fault = nullptr,
                    .errorLine = "Exception: XML fiskalnog računa ne sadrži žurnal.",
                    .htmlOfSecond = false},
        // A proxy's error page in place of the receipt, with a success status.
        FailureCase{.name = "GatewayPage",
                    .secondXml = receiptXml(kPfr58, "Š", ""),
                    .fault = Json{{"path", "/fisk/file"},
                                  {"skip", 1},
                                  {"status", 200},
                                  {"content_type", "text/html"},
                                  {"body", "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                                           "<title>502</title></head>\n<body>Bad Gateway</body></html>"}},
                    .errorLine = "Exception: XML fiskalnog računa nije ispravan (red 2, kolona 59).",
                    .htmlOfSecond = false},
        FailureCase{.name = "CutInTheJournal",
                    .secondXml = receiptXml(kPfr58, "Š", "").substr(0, 200),
                    .fault = nullptr,
                    .errorLine = "Exception: XML fiskalnog računa nije ispravan (red 6, kolona 19).",
                    .htmlOfSecond = false},
        // The journal is whole, but the document is not.
        FailureCase{.name = "CutAfterTheJournal",
                    .secondXml = receiptXml(kPfr58, "Š", "")
                                     .substr(0, receiptXml(kPfr58, "Š", "").find("</fiskalni_racun>")),
                    .fault = nullptr,
                    .errorLine = "Exception: XML fiskalnog računa nije ispravan (red 8, kolona 49).",
                    .htmlOfSecond = false},
        FailureCase{.name = "TwoDocuments",
                    .secondXml = receiptXml(kPfr58, "Š", "") + "<racun/>",
                    .fault = nullptr,
                    .errorLine = "Exception: XML fiskalnog računa nije ispravan (red 9, kolona 25).",
                    .htmlOfSecond = false}),
    [](const auto& info) { return std::string(info.param.name); });

// A page that an earlier version rendered from a bad answer (no journal, so
// no seller or amount either) is recognised and made again from the good one;
// a page of its own, of any other content, stays.
struct OldCopyCase {
    const char* name;
    // Such a PDF begins and ends as a whole one does, so it counts as good and has to stay while
    // the page beside it is replaced.
    bool pdfBefore;
    const char* logStates;
};

class FiscalBadOldCopy : public ::testing::TestWithParam<OldCopyCase> {};

// The bad page is written in advance, the first call has to replace it, and a second call shows
// that the new page is not taken for a bad one again.
TEST_P(FiscalBadOldCopy, IsMadeAgainFromTheGoodAnswer) {
    const OldCopyCase& c = GetParam();
    const std::string xml = receiptXml(kPfr57, "Šljiva", "");
    ReferenceServer server(Json{{"fiscal", {receipt(kPfr57, "PP", "20250115102233", xml)}}});
    FileStageFixture fx(server.baseUrl());
    const QString html = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".html");
    const QString pdf = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".pdf");
    // Rendering an error page as if it were a receipt gives a page with the right beginning and
    // end, so the checks for torn copies would let it pass. Only what it lacks gives it away.
    fx.write(html, expectedHtml(kPfr57, "<!DOCTYPE html><html><body>Bad Gateway</body></html>"));
    if (c.pdfBefore) {
        fx.write(pdf, "%PDF-1.4 stari\n%%EOF\n");
    }

    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(r.ok) << u8(r.message) << "\n" << u8(r.log);
    EXPECT_EQ(u8(r.message), "FISK OK, novih računa: 1.");
    EXPECT_TRUE(r.log.contains(QStringLiteral("FISK ") + kPfr57 + QStringLiteral(": XML preuzet; ") +
                               QString::fromUtf8(c.logStates) + QStringLiteral(" -> ")))
        << u8(r.log);
    EXPECT_EQ(fx.read(html), expectedHtml(kPfr57, xml));
    // "stari" is in the prepared PDF only, so this is true exactly when the old file was kept.
    EXPECT_EQ(fx.read(pdf).startsWith("%PDF-1.4 stari"), c.pdfBefore);

    // Made once: the next call finds both copies in place.
    fx.resetRunner();
    const QorSyncResult again = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(again.ok) << u8(again.log);
    EXPECT_TRUE(
        again.log.contains(QStringLiteral("FISK ") + kPfr57 + QStringLiteral(": HTML postoji, PDF postoji")))
        << u8(again.log);
}

// With no PDF beside it both copies are made; with one, a single download serves to replace the
// page alone.
INSTANTIATE_TEST_SUITE_P(Cases, FiscalBadOldCopy,
                         ::testing::Values(OldCopyCase{"WithoutPdf", false, "HTML kreiran, PDF kreiran"},
                                           OldCopyCase{"BesideAPdf", true, "HTML kreiran, PDF postoji"}),
                         [](const auto& info) { return std::string(info.param.name); });

// When one copy cannot be written, the other is not left behind either, nor
// any temporary file; the next call makes both.
TEST(FiscalStage, ACopyThatCannotBeWrittenLeavesNeither) {
    ReferenceServer server(
        Json{{"fiscal", {receipt(kPfr57, "PP", "20250115102233", receiptXml(kPfr57, "Š", ""))}}});
    FileStageFixture fx(server.baseUrl());
    const QString html = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".html");
    const QString pdf = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".pdf");
    // A folder where the PDF's temporary file would go.
    fx.write(pdf + QStringLiteral(".download/blocker"), "x");

    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    EXPECT_FALSE(r.ok);
    // The page counts as neither new nor present, although nothing prevented it from being
    // written: it is counted only together with its PDF.
    EXPECT_EQ(u8(r.message), "FISK iz XML: HTML 0 novo/0 postoji; PDF 0 novo/0 postoji; greške 1.");
    // Only the beginning is compared, up to the colon after the file name, because the reason that
    // follows comes from the system and may differ between platforms.
    EXPECT_TRUE(r.log.startsWith(QStringLiteral("FISK ") + kPfr57 + QStringLiteral(": ") +
                                 qor::nativePath(efisk(fx) + kPfr57 + QStringLiteral(".pdf.download: "))))
        << u8(r.log);
    EXPECT_FALSE(fx.exists(html));
    EXPECT_FALSE(fx.exists(html + QStringLiteral(".download")));
    EXPECT_FALSE(fx.exists(pdf));
    EXPECT_FALSE(fx.exists(kImportFile));

    // The blocking folder is not empty, so it has to be removed with its content.
    QDir(fx.path(pdf + QStringLiteral(".download"))).removeRecursively();
    fx.resetRunner();
    const QorSyncResult next = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(next.ok) << u8(next.log);
    EXPECT_TRUE(fx.read(pdf).startsWith("%PDF-"));
    EXPECT_FALSE(fx.read(html).isEmpty());
}

// The same on a disk that has room for the page but not for the PDF: the
// reason is the full disk, and the page is not left behind alone.
TEST(FiscalStage, AFullDiskLeavesNeitherCopy) {
    ReferenceServer server(
        Json{{"fiscal", {receipt(kPfr57, "PP", "20250115102233", receiptXml(kPfr57, "Š", ""))}}});
    FileStageFixture fx(server.baseUrl());
    // Declared after the fixture, so it is destroyed first, while the folder it was set up in
    // still exists.
    qortest::SmallDisk disk(fx.path(QStringLiteral("EFISK")), 16);
    // Where such a disk cannot be set up the test is skipped with the reason instead of failing.
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason().toStdString();
    }
    // The amount is tied to the sizes of the two copies: the page has to fit and the PDF must not.
    // If the rendering changes much in size, this figure may have to change with it.
    disk.fill(6 * 1024);
    const QString html = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".html");
    const QString pdf = QStringLiteral("EFISK/") + kPfr57 + QStringLiteral(".pdf");

    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    EXPECT_FALSE(r.ok);
    // The whole log is compared, so the failed receipt has to be its only entry and no local run
    // may have started.
    EXPECT_EQ(r.log, QStringLiteral("FISK ") + kPfr57 + QStringLiteral(": ") +
                         qor::nativePath(efisk(fx) + kPfr57 + QStringLiteral(".pdf")) +
                         QStringLiteral(".download: Nema dovoljno prostora na disku."));
    EXPECT_FALSE(fx.exists(html));
    EXPECT_FALSE(fx.exists(html + QStringLiteral(".download")));
    EXPECT_FALSE(fx.exists(pdf));
    EXPECT_FALSE(fx.exists(pdf + QStringLiteral(".download")));
}

// The failed call leaves the copies of the first receipt on the disk. The next one has to build on
// them and then import both rows.
TEST(FiscalStage, TheNextCallMakesWhatAFailedCallLeftOut) {
    ReferenceServer server(Json{{"fiscal",
                                 {receipt(kPfr57, "PP", "20250115102233", receiptXml(kPfr57, "Š", "")),
                                  receipt(kPfr58, "AP", "20250116090500", receiptXml(kPfr58, "Š", ""))}}});
    // The fault passes over the first download and hits the second; by the second call it no
    // longer applies, so the same server then answers normally.
    server.addFault(Json{{"path", "/fisk/file"}, {"skip", 1}, {"status", 500}});
    FileStageFixture fx(server.baseUrl());
    EXPECT_FALSE(runTask(fx.runner->syncFiscal(fx.firm())).ok);

    fx.resetRunner();
    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(r.ok) << u8(r.log);
    // Only number 58 is new here; the copies of number 57 come from the failed call. Both are
    // still imported, as that call had imported nothing.
    EXPECT_EQ(u8(r.message), "FISK OK, novih računa: 1.");
    EXPECT_EQ(column(fx.readDbf(kLocalErac), "id"), (QStringList{"57", "58"}));
}

// A receipt number that would leave EFISK is an error of that receipt; its
// copies are made nowhere and nothing is imported.
class UnsafePfr : public ::testing::TestWithParam<const char*> {};

// A good receipt goes first, so the test also shows that a refused number does not stop the others
// from getting their copies.
TEST_P(UnsafePfr, NeverNamesAFileOutsideEfisk) {
    const QString bad = QString::fromUtf8(GetParam());
    ReferenceServer server(Json{{"fiscal",
                                 {receipt(kPfr57, "PP", "20250115102233", receiptXml(kPfr57, "Š", "")),
                                  receipt(bad, "PP", "20250116090500", receiptXml(bad, "Š", ""))}}});
    FileStageFixture fx(server.baseUrl());
    // The fixture brings files of its own, so the new ones are found by comparing the list before
    // the call with the one after it.
    const QStringList before = fx.allFiles();

    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message), "FISK iz XML: HTML 1 novo/0 postoji; PDF 1 novo/0 postoji; greške 1.");
    // The log shows the number in upper case, so a parameter with small letters has to be
    // converted before it is compared: "lmth" appears there as "LMTH".
    EXPECT_TRUE(r.log.endsWith(QStringLiteral("FISK ") + bad.toUpper() +
                               QStringLiteral(": PFR ne može biti naziv fajla, kopije nisu napravljene.")))
        << u8(r.log);
    QStringList made = fx.allFiles();
    for (const QString& file : before) {
        made.removeOne(file);
    }
    // The list must match exactly, so a copy written under a cleaned or shortened form of the bad
    // number would fail the test as well.
    EXPECT_EQ(made, (QStringList{QStringLiteral("RUVSQL/EFISK/") + kPfr57 + QStringLiteral(".html"),
                                 QStringLiteral("RUVSQL/EFISK/") + kPfr57 + QStringLiteral(".pdf")}));
    // The listed paths start at the folder that holds RUVSQL. Three steps up from EFISK lead out
    // of that folder, so a file there would not be in the list and is looked for separately.
    EXPECT_FALSE(QFileInfo::exists(fx.besideRuv(QStringLiteral("../X-1.html"))));
}

// The values cover both kinds of slash, a drive prefix, a tab, characters that Windows forbids in
// names, and U+202E, which turns the text after it round so that "lmth" is displayed as "html".
// They cannot serve as gtest names, so the index is used instead: Case0, Case1 and so on.
INSTANTIATE_TEST_SUITE_P(Cases, UnsafePfr,
                         ::testing::Values("../../../X-1", "..\\..\\..\\X-1", "C:X-1", "A/B-1", "A\tB-1",
                                           "X|Y-1", "X-1\u202Elmth", "X?-1"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Configuration and firm problems end the stage before any server call:
// the server address here refuses every connection.
struct SetupCase {
    const char* name;
    // A null pointer stands for a missing file, which must give another message than a file
    // without the ERAC block.
    const char* qorSyncIni; // nullptr: no file
    QString localFirm;
    QString firmId;
    QString year;
    const char* message;
};

class FiscalSetup : public ::testing::TestWithParam<SetupCase> {};

// Each case has one thing wrong and expects the message for that thing. A stage that went on to
// the server would report a failed connection instead.
TEST_P(FiscalSetup, FailsBeforeTheServer) {
    const SetupCase& c = GetParam();
    FileStageFixture fx(QStringLiteral("http://127.0.0.1:9"));
    if (c.qorSyncIni) {
        fx.write(QStringLiteral("SYS/QOR_SYNC.INI"), c.qorSyncIni);
    } else {
        // The fixture supplies an INI file, so leaving it alone would not give the case without
        // one.
        QFile::remove(fx.path(QStringLiteral("SYS/QOR_SYNC.INI")));
    }
    qor::SyncSettings settings = fx.settings();
    // The year belongs to the settings, while the two firm numbers are passed with the call. The
    // runner is therefore set up again with the changed settings before it is used.
    settings.year = c.year;
    fx.resetRunner(settings);

    const QorSyncResult r = runTask(fx.runner->syncFiscal(FileStageFixture::firm(c.localFirm, c.firmId)));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.startsWith(QString::fromUtf8(c.message))) << u8(r.message);
    // The slash in the filter matters: it selects files inside the QOR_SYNC folder and leaves out
    // SYS/QOR_SYNC.INI, which most of the cases write.
    EXPECT_EQ(fx.allFiles().filter(QStringLiteral("QOR_SYNC/")), QStringList());
}

// A correct ERAC block for the cases about the firm and the year, so that the INI file cannot be
// the cause of their failure.
const char* const kIniErac = "[TABLE]\r\nNAME=ERAC\r\nSOURCE=WEB\r\nKEY=ESERV,BOX,ID\r\n";

// WrongKey has SOURCE=BOTH and expects the complaint about the key, not the one about the source
// that SOURCE=PC gets. The firm numbers of blanks show that a number is trimmed before it is
// judged empty, and the last two cases that a number which would change the path is refused with
// its text in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiscalSetup,
    ::testing::Values(
        SetupCase{.name = "NoIni",
                  .qorSyncIni = nullptr,
                  .localFirm = "001",
                  .firmId = "7001",
                  .year = "2025",
                  .message = "Greška u QOR_SYNC.INI: Ne postoji QOR_SYNC.INI"},
        SetupCase{.name = "NoEracBlock",
                  .qorSyncIni = "[TABLE]\r\nNAME=EOTP\r\nSOURCE=WEB\r\nKEY=ESERV,BOX,EI,ID\r\n",
                  .localFirm = "001",
                  .firmId = "7001",
                  .year = "2025",
                  .message = "Greška u QOR_SYNC.INI: Tabela ERAC nije navedena u QOR_SYNC.INI."},
        SetupCase{.name = "SourcePc",
                  .qorSyncIni = "[TABLE]\r\nNAME=ERAC\r\nSOURCE=PC\r\nKEY=ESERV,BOX,ID\r\n",
                  .localFirm = "001",
                  .firmId = "7001",
                  .year = "2025",
                  .message = "Tabela ERAC u QOR_SYNC.INI mora imati SOURCE=WEB."},
        SetupCase{.name = "WrongKey",
                  .qorSyncIni = "[TABLE]\r\nNAME=ERAC\r\nSOURCE=BOTH\r\nKEY=ESERV,BOX,EI,ID\r\n",
                  .localFirm = "001",
                  .firmId = "7001",
                  .year = "2025",
                  .message = "Tabela ERAC u QOR_SYNC.INI mora imati KEY=ESERV,BOX,ID."},
        SetupCase{.name = "NoLocalFirm",
                  .qorSyncIni = kIniErac,
                  .localFirm = "  ",
                  .firmId = "7001",
                  .year = "2025",
                  .message = "Nije upisan lokalni broj firme."},
        SetupCase{.name = "NoServerFirm",
                  .qorSyncIni = kIniErac,
                  .localFirm = "001",
                  .firmId = " ",
                  .year = "2025",
                  .message = "Nije pronađen WEB firm_id."},
        SetupCase{.name = "FirmNumberLeavesTheFolder",
                  .qorSyncIni = kIniErac,
                  .localFirm = "..\\x",
                  .firmId = "7001",
                  .year = "2025",
                  .message = "Lokalni broj firme ..\\x ne može biti deo putanje."},
        SetupCase{.name = "YearLeavesTheFolder",
                  .qorSyncIni = kIniErac,
                  .localFirm = "001",
                  .firmId = "7001",
                  .year = "../2025",
                  .message = "Poslovna godina ../2025 ne može biti deo putanje."}),
    [](const auto& info) { return std::string(info.param.name); });

// The deleted list as the server may send it: blank and repeated numbers.
struct DeletedCase {
    const char* name;
    Json rows;
    const char* message;
    // The delete file keeps one record for each row that has a number, repeats included, while the
    // acknowledgement names a receipt once.
    std::vector<std::pair<const char*, const char*>> records; // PFR, DT_LAST of the delete file
    Json acknowledged;                                        // null: no acknowledgement sent
};

class FiscalDeletedList : public ::testing::TestWithParam<DeletedCase> {};

// Fixed answers are used in place of the reference server, so the rows reach the stage just as
// written, with keys in either case and with numbers blank or absent.
TEST_P(FiscalDeletedList, DeletesEachReceiptOnceAndAcknowledgesIt) {
    const DeletedCase& c = GetParam();
    TestHttpServer server;
    server.route("/fisk/deleted", CannedResponse::json(Json{{"ok", true}, {"rows", c.rows}}.dump()));
    // With no current receipts the message can speak only of the deletions, or of nothing new when
    // there are none either.
    server.route("/fisk/list", CannedResponse::json(R"({"ok": true, "rows": []})"));
    server.route("/fisk/deleted/ack", CannedResponse::json(R"({"ok": true})"));
    FileStageFixture fx(server.baseUrl());

    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    ASSERT_TRUE(r.ok) << u8(r.message) << "\n" << u8(r.log);
    EXPECT_EQ(u8(r.message), c.message);
    // Two records for the same receipt are one change, just as they are one number in the
    // acknowledgement.
    EXPECT_EQ(r.changed, c.acknowledged.is_null() ? 0 : 1);
    // Compares two booleans: the local program runs for deletions exactly when there is a record
    // to delete, so a list of blank numbers must not start it.
    EXPECT_EQ(r.log.startsWith(QStringLiteral("[START]=FISK_DELETE")), !c.records.empty()) << u8(r.log);

    const std::vector<Json> records = fx.readDbf(QStringLiteral("QOR_SYNC/QORSYNC_001_2025_FISK_DELETE.DBF"));
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["pfr"], c.records[i].first);
        // The stamp is trimmed and then cut to 14 characters, the length of 20250118000000. "
        // 2025-01-17 08:00:00 " therefore ends up as "2025-01-17 08:".
        EXPECT_EQ(records[i]["dt_last"], c.records[i].second);
    }
    std::optional<Json> ack;
    for (const RecordedRequest& request : server.requests()) {
        if (request.path == "/fisk/deleted/ack") {
            // A second request would overwrite the first in ack, so the repetition is reported
            // here before that happens.
            EXPECT_FALSE(ack.has_value()) << "acknowledged twice";
            ack = Json::parse(request.body);
        }
    }
    // When no request was made, ack gives a null Json, whose text "null" equals that of a case
    // expecting no acknowledgement. One comparison covers both outcomes.
    EXPECT_EQ(ack.value_or(Json()).dump(), c.acknowledged.dump());
}

// RepeatedNumber gives the same receipt as ab-1 and AB-1. Both become AB-1, so the file has two
// records with their own stamps and the acknowledgement has one number.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiscalDeletedList,
    ::testing::Values(
        DeletedCase{.name = "OnlyBlankNumbers",
                    .rows = Json::parse(R"([{"pfr": ""}, {"PFR": "  "}, {"dt_last": "x"}])"),
                    .message = "FISK OK, nema novih računa.",
                    .records = {},
                    .acknowledged = nullptr},
        DeletedCase{
            .name = "RepeatedNumber",
            .rows = Json::parse(R"([{"pfr": "ab-1", "dt_last": " 2025-01-17 08:00:00 "}, {"pfr": ""},
                                    {"PFR": "AB-1", "DT_LAST": "20250118000000"}])"),
            .message = "FISK OK, obrisano lokalno: 1, nema aktuelnih računa.",
            .records = {{"AB-1", "2025-01-17 08:"}, {"AB-1", "20250118000000"}},
            .acknowledged = Json::parse(R"({"firm_id": "7001", "pos_god": "2025", "pfrs": ["AB-1"]})")}),
    [](const auto& info) { return std::string(info.param.name); });

// The server must go on listing a receipt until it is really gone from the local table, so an
// unsuccessful run must not be confirmed.
TEST(FiscalStage, AFailedDeletionRunIsNotAcknowledged) {
    ReferenceServer server(Json{{"fiscal", {deletedReceipt(kPfr55)}}});
    FileStageFixture fx(server.baseUrl());
    qputenv("QOR_LOCAL_SYNC_EXIT_CODE", "3");
    const QorSyncResult r = runTask(fx.runner->syncFiscal(fx.firm()));
    // The variable holds for the whole process, so it is cleared as soon as the run is over;
    // otherwise later tests would get the exit code too.
    qunsetenv("QOR_LOCAL_SYNC_EXIT_CODE");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u8(r.message), "FISK_DELETE SOURCE=WEB greška (exit code 3).");
    EXPECT_TRUE(r.log.startsWith(QStringLiteral("[START]=FISK_DELETE"))) << u8(r.log);
    EXPECT_FALSE(acknowledged(server, kPfr55));
}

// The preparation on rows given directly: how it names the copies.
struct PrepareCase {
    const char* name;
    Json rows;
    bool ok;
    const char* message;
    const char* log;
    // The rows are compared as a whole, so this also shows which keys the preparation adds and
    // which it leaves alone.
    Json rowsAfter; // "path" is checked separately
};

class PrepareFiscalFiles : public ::testing::TestWithParam<PrepareCase> {};

// Calls the preparation directly, without the list from the server and without an import, to see
// what it does to rows of different shapes.
TEST_P(PrepareFiscalFiles, NamesTheCopiesFromTheRow) {
    const PrepareCase& c = GetParam();
    // Both copies of X-1 are there, so nothing is downloaded.
    FileStageFixture fx(QStringLiteral("http://127.0.0.1:9"));
    // The shortest contents that pass as whole copies: the right beginning and the right end. With
    // anything less the stage would try to download, and the address refuses.
    fx.write(QStringLiteral("EFISK/X-1.html"), "<!DOCTYPE html>\r\n</div></body></html>");
    fx.write(QStringLiteral("EFISK/X-1.pdf"), "%PDF-1.4\n%%EOF\n");
    // The rows are copied into a list of their own because the preparation changes them in place,
    // while the parameter has to stay as it is.
    QList<Json> rows(c.rows.begin(), c.rows.end());

    const QorSyncResult r = runTask(fx.runner->_prepareFiscalEracFiles(fx.firm(), rows));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(u8(r.message), c.message);
    QString log = r.log;
    // The temporary folder has another name in each run, so it is replaced by a fixed one before
    // the comparison. The replacement alters the string, which is why a copy of the log is used.
    EXPECT_EQ(u8(log.replace(efisk(fx), QStringLiteral("EFISK\\"))), c.log);
    EXPECT_EQ(r.changed, 0);
    ASSERT_EQ(rows.size(), qsizetype(c.rowsAfter.size()));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        Json row = rows[i];
        // The folder is written under the key the row already has, so PATH stays in upper case; a
        // row without one gets the lower-case key. A refused row gets none and goes straight to
        // the comparison.
        if (row.contains("path") || row.contains("PATH")) {
            EXPECT_EQ(row.contains("path") ? row["path"] : row["PATH"], u8(efisk(fx)));
            // The path has been checked by now and is taken out, because it contains the temporary
            // folder and could not be written into the expected rows.
            row.erase(row.contains("path") ? "path" : "PATH");
        }
        EXPECT_EQ(row.dump(), c.rowsAfter[i].dump());
    }
}

// The number comes from a file name ending in .html, as in " X-1.html " where id 9 plays no part.
// Otherwise it is put together from the parent and the id: X and 1 give X-1. NoPfr has neither, as
// racun.pdf does not qualify. OneReceiptListedTwice counts two pages for a single file, so the
// totals count rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareFiscalFiles,
    ::testing::Values(
        PrepareCase{.name = "NoRows",
                    .rows = Json::array(),
                    .ok = true,
                    .message = "FISK: nema novih računa.",
                    .log = "",
                    .rowsAfter = Json::array()},
        PrepareCase{.name = "FileNamesTheCopies",
                    .rows = Json::parse(R"([{"id": "9", "file": " X-1.html "}])"),
                    .ok = true,
                    .message = "FISK iz XML: HTML 0 novo/1 postoji; PDF 0 novo/1 postoji.",
                    .log = "FISK X-1: HTML postoji, PDF postoji -> EFISK\\",
                    .rowsAfter = Json::parse(R"([{"id": "9", "file": "X-1.html"}])")},
        PrepareCase{.name = "UpperCaseKeysWithoutFile",
                    .rows = Json::parse(R"([{"ID_PARENT": "X", "ID": "1", "PATH": ""}])"),
                    .ok = true,
                    .message = "FISK iz XML: HTML 0 novo/1 postoji; PDF 0 novo/1 postoji.",
                    .log = "FISK X-1: HTML postoji, PDF postoji -> EFISK\\",
                    .rowsAfter = Json::parse(R"([{"ID_PARENT": "X", "ID": "1", "file": "X-1.html"}])")},
        PrepareCase{.name = "NoPfr",
                    .rows = Json::parse(R"([{"id": "7", "file": "racun.pdf"}])"),
                    .ok = false,
                    .message = "FISK iz XML: HTML 0 novo/0 postoji; PDF 0 novo/0 postoji; greške 1.",
                    .log = "FISK: nedostaje PFR za ID=7",
                    .rowsAfter = Json::parse(R"([{"id": "7", "file": "racun.pdf"}])")},
        // Windows keeps one file for names that differ only in case: neither
        // receipt gets copies that may be the other's.
        PrepareCase{
            .name = "TwoReceiptsOneFileUnderWindows",
            .rows = Json::parse(R"([{"id": "1", "file": "X-1.html"}, {"id": "1", "file": "x-1.HTML"}])"),
            .ok = false,
            .message = "FISK iz XML: HTML 0 novo/0 postoji; PDF 0 novo/0 postoji; greške 2.",
            .log = "FISK X-1: pod Windows-om isti fajl kao x-1.HTML, kopije nisu napravljene.\n"
                   "FISK x-1: pod Windows-om isti fajl kao X-1.html, kopije nisu napravljene.",
            .rowsAfter =
                Json::parse(R"([{"id": "1", "file": "X-1.html"}, {"id": "1", "file": "x-1.HTML"}])")},
        PrepareCase{
            .name = "OneReceiptListedTwice",
            .rows = Json::parse(R"([{"id": "1", "file": "X-1.html"}, {"id": "1", "file": "X-1.html"}])"),
            .ok = true,
            .message = "FISK iz XML: HTML 0 novo/2 postoji; PDF 0 novo/2 postoji.",
            .log = "FISK X-1: HTML postoji, PDF postoji -> EFISK\\\n"
                   "FISK X-1: HTML postoji, PDF postoji -> EFISK\\",
            .rowsAfter =
                Json::parse(R"([{"id": "1", "file": "X-1.html"}, {"id": "1", "file": "X-1.html"}])")}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the failures above, this one is not turned into a result with ok set to false: the
// exception has to pass through the task to whoever waits for it.
TEST(FiscalStage, AMissingStructureFileReachesTheCaller) {
    ReferenceServer server(
        Json{{"fiscal", {receipt(kPfr57, "PP", "20250115102233", receiptXml(kPfr57, "Š", ""))}}});
    FileStageFixture fx(server.baseUrl());
    QFile::remove(fx.path(QStringLiteral("SYS/BASE_SQL.INI")));
    try {
        runTask(fx.runner->syncFiscal(fx.firm()));
        // Reached only if nothing was thrown; without it a call that returned normally would pass
        // the test.
        ADD_FAILURE() << "no error";
    } catch (const qor::PlainError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Ne postoji definicija struktura: ")))
            << u8(e.message());
    }
    // The structures are needed to write the import table, so the error must come before a file of
    // that name is left in the folder.
    EXPECT_FALSE(fx.exists(kImportFile));
}

// Cancels while the local program is running for the deletions. The outcome of that run is then
// unknown, so the server must not be told that the receipt is gone.
TEST(FiscalStage, ACancelledDeletionIsNotAcknowledged) {
    ReferenceServer server(Json{{"fiscal", {deletedReceipt(kPfr55)}}});
    FileStageFixture fx(server.baseUrl());
    qputenv("QOR_LOCAL_SYNC_HANG", "1");
    auto task = fx.runner->syncFiscal(fx.firm());
    // Waits until the local program has really started; an earlier cancel would test only the case
    // of a runner that was cancelled beforehand.
    const bool running = waitUntil([&] { return fx.runner->isRunning(); });
    // Cleared before the assertion, because a failed ASSERT leaves the function at once and the
    // variable would stay set for the tests that follow.
    qunsetenv("QOR_LOCAL_SYNC_HANG");
    ASSERT_TRUE(running);
    fx.runner->cancel();
    const QorSyncResult r = runTask(std::move(task));
    EXPECT_EQ(r, qor::QorSyncRunner::_cancelledResult());
    EXPECT_FALSE(acknowledged(server, kPfr55));
    // The delete file had been written before the program started, and cancelling does not remove
    // it.
    EXPECT_EQ(fx.readDbf(QStringLiteral("QOR_SYNC/QORSYNC_001_2025_FISK_DELETE.DBF")).size(), 1u);
}

// A runner that is already cancelled has to give the same result as one stopped halfway. Had it
// tried the server first, the refused connection would have given another message.
TEST(FiscalStage, ACancelledRunnerDoesNothing) {
    FileStageFixture fx(QStringLiteral("http://127.0.0.1:9"));
    fx.runner->cancel();
    EXPECT_EQ(runTask(fx.runner->syncFiscal(fx.firm())), qor::QorSyncRunner::_cancelledResult());
}

} // namespace
