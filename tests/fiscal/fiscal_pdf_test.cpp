// The receipt PDF, checked the way a reader sees it: its text through
// pdftotext, its pages through pdfinfo, its QR code through zbarimg on a
// rendered page. A missing tool skips the test that needs it.
#include "core/errors.h"
#include "runner/fiscal_render.h"
#include "support/run_task.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

using qor::FiscalRender;

namespace {

// Used both as the pdftoppm resolution and as the scale in darkArea; the two must agree, or pixel
// positions no longer convert to points. At 150 dpi one point is 150 / 72 = 2.083 pixels.
constexpr double kDpi = 150.0;
// In points. It is checked as the left edge of text and QR code, and as the upper and lower limit
// of the journal lines on a page.
constexpr double kMargin = 28.0;
// 297 mm in points: 297 / 25.4 * 72 = 841.89.
constexpr double kA4Height = 841.89;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would end only the helper and the test would go on without the tool.
#define REQUIRE_TOOL(tool, package)                                                                          \
    do {                                                                                                     \
        if (QStandardPaths::findExecutable(QStringLiteral(tool)).isEmpty()) {                                \
            GTEST_SKIP() << tool " is not installed (" package ")";                                          \
        }                                                                                                    \
    } while (false)

struct ToolResult {
    // Stays -1 when the tool did not start, ran out of time or crashed, so a comparison with 0
    // catches these cases as well as an ordinary error code.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ToolResult runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    ToolResult result;
    // False after 60 seconds, but also when the program could not be started; errorString tells
    // the cause. The kill and the second wait see to it that the process has ended before the
    // QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        result.err = "did not finish: " + process.errorString().toUtf8();
        return result;
    }
    // After a crash exitCode() has no meaning, so the result is set to -1 rather than to a number
    // that might happen to be 0.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// A receipt XML with the journal lines (joined with CR LF, as the server
// sends them) and, when not empty, the link.
QString receiptXml(const QStringList& journal, const QString& link) {
    // The link goes in as it is, so a caller must already have written & as &amp;. The journal
    // stands in CDATA and may hold < and & unescaped, but not the sequence "]]>", which would end
    // the section early.
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<racun>\n");
    if (!link.isEmpty()) {
        xml += QStringLiteral("<source_url>") + link + QStringLiteral("</source_url>\n");
    }
    xml += QStringLiteral("<journal><![CDATA[") + journal.join(QStringLiteral("\r\n")) +
           QStringLiteral("]]></journal>\n</racun>\n");
    return xml;
}

QStringList numberedLines(int count) {
    QStringList lines;
    for (int i = 1; i <= count; ++i) {
        lines << QStringLiteral("R%1 Artikal čćšžđ ČĆŠŽĐ %2,00").arg(i, 3, 10, QLatin1Char('0')).arg(i);
    }
    return lines;
}

// One word of pdftotext -bbox, in points from the page's top left.
struct Word {
    // Counted from 1 in the order of the page elements, like the page numbers pagePng takes.
    int page;
    // y grows downwards, so a later line on the same page has the larger yMin, and differences of
    // yMin give line distances.
    double xMin, yMin, xMax, yMax;
    QString text;
};

class FiscalPdf : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    // Runs the render task to its end and stores the bytes under the test's own directory, since
    // the tools need a file. The name must differ between renders of one test. Without fontFiles
    // the renderer picks its fonts itself; a given list, even an empty one, is passed on. The file
    // is closed on return, so the PDF is complete when a tool opens it.
    QString render(const QString& xml, const QString& name,
                   const std::optional<QStringList>& fontFiles = std::nullopt) {
        const QByteArray pdf = qortest::runTask(fontFiles ? FiscalRender::_fiskPdfFromXml(xml, *fontFiles)
                                                          : FiscalRender::_fiskPdfFromXml(xml));
        EXPECT_TRUE(pdf.startsWith("%PDF-"));
        const QString path = _dir.path() + QLatin1Char('/') + name + QStringLiteral(".pdf");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pdf);
        return path;
    }

    // The final "-" sends the text to standard output. The encoding is fixed to UTF-8 to match the
    // decoding below, whatever the machine's locale is.
    static QString text(const QString& pdf) {
        const ToolResult r =
            runTool(QStringLiteral("pdftotext"),
                    {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf, QStringLiteral("-")});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QString::fromUtf8(r.out);
    }

    // Reads the XHTML of pdftotext -bbox line by line: each page element raises the page number,
    // and each word element after it gets that number. The text is taken as written there, so
    // entities such as &amp; are not decoded.
    static QList<Word> words(const QString& pdf) {
        const ToolResult r =
            runTool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), QStringLiteral("-enc"),
                                                  QStringLiteral("UTF-8"), pdf, QStringLiteral("-")});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        static const QRegularExpression wordPattern(QStringLiteral(
            R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*)</word>)re"));
        QList<Word> list;
        int page = 0;
        for (const QString& line : QString::fromUtf8(r.out).split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("<page "))) {
                ++page;
                continue;
            }
            const auto m = wordPattern.match(line);
            if (m.hasMatch()) {
                list.append({page, m.captured(1).toDouble(), m.captured(2).toDouble(),
                             m.captured(3).toDouble(), m.captured(4).toDouble(), m.captured(5)});
            }
        }
        return list;
    }

    static QMap<QString, QString> info(const QString& pdf) {
        const ToolResult r = runTool(QStringLiteral("pdfinfo"), {pdf});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        QMap<QString, QString> fields;
        for (const QString& line : QString::fromUtf8(r.out).split(QLatin1Char('\n'))) {
            // Splits at the first colon, so a value with colons of its own, such as a time, stays
            // whole. Lines without a colon, or with nothing before it, are dropped.
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            if (colon > 0) {
                fields.insert(line.left(colon), line.mid(colon + 1).trimmed());
            }
        }
        return fields;
    }

    // The page as a PNG at kDpi.
    QString pagePng(const QString& pdf, int page) {
        // With -singlefile pdftoppm adds just ".png" to the base name and no page number, which
        // makes the returned path predictable. The page is part of the base, as in
        // "qr.pdf-p1.png", so pages of one PDF do not overwrite each other.
        const QString base = pdf + QStringLiteral("-p") + QString::number(page);
        const ToolResult r = runTool(QStringLiteral("pdftoppm"),
                                     {QStringLiteral("-r"), QString::number(kDpi), QStringLiteral("-png"),
                                      QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"),
                                      QString::number(page), QStringLiteral("-singlefile"), pdf, base});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return base + QStringLiteral(".png");
    }

    // The texts of the barcodes zbarimg finds on the image; zbarimg ends
    // with 4 when it finds none.
    static QStringList barcodes(const QString& png) {
        const ToolResult r =
            runTool(QStringLiteral("zbarimg"), {QStringLiteral("-q"), QStringLiteral("--raw"), png});
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 4) << r.exitCode << " " << r.err.toStdString();
        // One code per line; skipping empty parts drops the piece after the last line feed, so an
        // image without codes gives an empty list.
        QStringList found = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return found;
    }

    // Holds the PDFs and page images and is removed with the fixture. GoogleTest makes a new
    // fixture for each test, so equal file names in different tests do not clash.
    QTemporaryDir _dir;
};

// The first word of each numbered line "Rnnn", in reading order.
QList<Word> lineStarts(const QList<Word>& all) {
    // Anchored at both ends, so words like "RAČUN" do not count as line numbers. Three digits
    // allow for lines up to 999.
    static const QRegularExpression number(QStringLiteral("^R\\d{3}$"));
    QList<Word> starts;
    for (const Word& w : all) {
        if (number.match(w.text).hasMatch()) {
            starts.append(w);
        }
    }
    return starts;
}

// Exact match, first hit in list order. The pointer leads into the caller's list, which must
// outlive it and stay unchanged; null means the word is not there.
const Word* findWord(const QList<Word>& all, const QString& text) {
    for (const Word& w : all) {
        if (w.text == text) {
            return &w;
        }
    }
    return nullptr;
}

// The bounding box of the dark pixels of an image area, in points.
std::optional<QRectF> darkArea(const QImage& image, double fromY, double toY) {
    const double scale = kDpi / 72.0;
    // The limits start inverted so that the first dark pixel sets all four. right stays -1 when
    // there is none, which is also the outcome for an image that failed to load, as its width and
    // height are 0.
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = int(fromY * scale); y < int(toY * scale) && y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Half of the grey range: lightly tinted edge pixels from smoothing count as paper and
            // do not widen the box.
            if (qGray(image.pixel(x, y)) < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return std::nullopt;
    }
    // right and bottom are the last dark pixels themselves, hence the + 1. Dark columns 58 to 370
    // are 313 pixels, or 313 / 2.083 = 150.2 points.
    return QRectF(left / scale, top / scale, (right + 1 - left) / scale, (bottom + 1 - top) / scale);
}

TEST_F(FiscalPdf, ShowsTheJournalWithSerbianLettersInAnEmbeddedFont) {
    REQUIRE_TOOL("pdftotext", "poppler-utils");
    QStringList journal = {QStringLiteral("============ FISKALNI RAČUN ============"),
                           QStringLiteral("Kasir: Đorđe Žižić, Ćuprija, Šabac, Čačak"),
                           QStringLiteral("ČOKOLADA & KAFA <1kg>   2 x 10,00")};
    // Each round adds 8 characters, so the 33 of the item line grow to 161. The count of 16
    // further down also fails if wrapping splits one of these words.
    for (int i = 0; i < 16; ++i) {
        journal.last() += QStringLiteral(" Dugačak");
    }
    journal << QStringLiteral("======== KRAJ FISKALNOG RAČUNA ========");
    const QString pdf = render(receiptXml(journal, QString()), QStringLiteral("letters"));

    const QString all = text(pdf);
    for (const char* expected : {"FISKALNI RAČUN", "Kasir: Đorđe Žižić, Ćuprija, Šabac, Čačak",
                                 "ČOKOLADA & KAFA <1kg>", "KRAJ FISKALNOG RAČUNA"}) {
        EXPECT_TRUE(all.contains(QString::fromUtf8(expected))) << expected << "\n" << all.toStdString();
    }
    // A line wider than the page is wrapped, not cut.
    EXPECT_EQ(all.count(QStringLiteral("Dugačak")), 16) << all.toStdString();

    // Every line starts at the left margin.
    double left = 1000.0;
    // 1000 lies to the right of an A4 page, whose width is about 595 points, so the first word
    // replaces it.
    for (const Word& w : words(pdf)) {
        left = std::min(left, w.xMin);
    }
    EXPECT_NEAR(left, kMargin, 0.3);

    // Asked for this late so that the text and margin checks above still run on a machine without
    // pdffonts.
    REQUIRE_TOOL("pdffonts", "poppler-utils");
    const ToolResult fonts = runTool(QStringLiteral("pdffonts"), {pdf});
    const QStringList rows = QString::fromUtf8(fonts.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // pdffonts prints a title row and a row of dashes before the fonts, so three rows mean at
    // least one font, and the loop starts at index 2.
    ASSERT_GE(rows.size(), 3) << fonts.out.toStdString();
    // The columns are aligned, so the position of the "emb" title is also where each row has its
    // yes or no; the + 1 steps over the leading space of the search text.
    const qsizetype emb = rows[0].indexOf(QLatin1String(" emb ")) + 1;
    for (qsizetype i = 2; i < rows.size(); ++i) {
        // Matching from the start of the row also requires the name to come without a subset
        // prefix of the form "ABCDEF+".
        EXPECT_TRUE(rows[i].startsWith(QLatin1String("DejaVuSansMono"))) << rows[i].toStdString();
        EXPECT_EQ(rows[i].mid(emb, 3), QStringLiteral("yes")) << "embedded: " << rows[i].toStdString();
    }
}

TEST_F(FiscalPdf, QrCodeOfTheLinkStandsAboveTheEndLine) {
    REQUIRE_TOOL("pdftotext", "poppler-utils");
    REQUIRE_TOOL("pdftoppm", "poppler-utils");
    REQUIRE_TOOL("zbarimg", "zbar-tools");
    const QString link = QStringLiteral(
        "https://suf.purs.gov.rs/v/?vl=A0FCMTJDRDM0QUIxMkNEMzS5AQAAfAEAAIB4jQMAAAAAAAABkfqyN5UAAABfB"
        "5lQ2nTYk8yLJqcH4PY0OWkDEN1XJF7nGyxYZgQSaxDcaUW7oC4Dc4bCHmI8uS%2BzD5Ja9vqcW1vTtNEpWg");
    QStringList journal = numberedLines(3);
    journal << QStringLiteral("======== KRAJ FISKALNOG RAČUNA ========") << QStringLiteral("Hvala na poseti");
    // The link arrives entity-encoded; the code holds the decoded text.
    QString encoded = link;
    // This link holds no &, so the replacement leaves it as it is; the decoding is exercised by
    // the "&amp;x=1" appended below. The %2B in the link must come through unchanged, as only
    // entities are decoded.
    encoded.replace(QLatin1String("&"), QLatin1String("&amp;"));
    const QString pdf =
        render(receiptXml(journal, encoded + QStringLiteral("&amp;x=1")), QStringLiteral("qr"));

    EXPECT_EQ(info(pdf).value(QStringLiteral("Pages")), QStringLiteral("1"));
    const QString png = pagePng(pdf, 1);
    // Comparing whole lists also rules out a second code on the page.
    EXPECT_EQ(barcodes(png), QStringList{link + QStringLiteral("&x=1")});

    const QList<Word> all = words(pdf);
    const QList<Word> starts = lineStarts(all);
    ASSERT_EQ(starts.size(), 3);
    const Word* end = findWord(all, QStringLiteral("KRAJ"));
    const Word* thanks = findWord(all, QStringLiteral("Hvala"));
    ASSERT_TRUE(end && thanks);
    // The line distance is measured in the PDF rather than assumed, so the checks below hold for
    // whatever font size the renderer uses.
    const double pitch = starts[1].yMin - starts[0].yMin;
    EXPECT_GT(pitch, 8.5);
    // 10 points, the 150-point code and 10 points between the last line
    // above and the end line; the lines below follow in the ordinary pitch.
    EXPECT_NEAR(end->yMin - starts[2].yMin, pitch + 170.0, 0.3);
    EXPECT_NEAR(thanks->yMin - end->yMin, pitch, 0.3);

    // The search starts a point below the last journal line and stops a point above the end line,
    // about 2 pixels each, so that no letters are taken for part of the code.
    const auto code = darkArea(QImage(png), starts[2].yMax + 1.0, end->yMin - 1.0);
    ASSERT_TRUE(code.has_value());
    // One pixel is 0.48 points, so the tolerance of two pixels is 0.96 points. The 150-point code
    // covers 312.5 pixels and cannot be measured more exactly than this grid allows.
    const double pixel = 72.0 / kDpi;
    EXPECT_NEAR(code->left(), kMargin, 2 * pixel);
    EXPECT_NEAR(code->width(), 150.0, 2 * pixel);
    EXPECT_NEAR(code->height(), 150.0, 2 * pixel);
    // starts[2].yMin + pitch is where the next line would have its top; the code begins 10 points
    // below that.
    EXPECT_NEAR(code->top(), starts[2].yMin + pitch + 10.0, 1.0);
}

TEST_F(FiscalPdf, ReceiptWithoutLinkHasNoQrCode) {
    REQUIRE_TOOL("pdftotext", "poppler-utils");
    REQUIRE_TOOL("pdftoppm", "poppler-utils");
    REQUIRE_TOOL("zbarimg", "zbar-tools");
    QStringList journal = numberedLines(3);
    journal << QStringLiteral("======== KRAJ FISKALNOG RAČUNA ========");
    const QString pdf = render(receiptXml(journal, QString()), QStringLiteral("nolink"));

    EXPECT_TRUE(barcodes(pagePng(pdf, 1)).isEmpty());
    const QList<Word> all = words(pdf);
    const QList<Word> starts = lineStarts(all);
    ASSERT_EQ(starts.size(), 3);
    const Word* end = findWord(all, QStringLiteral("KRAJ"));
    ASSERT_TRUE(end);
    // The end line follows in the ordinary pitch, so no empty space is left where the code would
    // have stood.
    EXPECT_NEAR(end->yMin - starts[2].yMin, starts[2].yMin - starts[1].yMin, 0.3);
}

TEST_F(FiscalPdf, HundredLinesFlowOverTwoA4PagesInBlocksOf42) {
    REQUIRE_TOOL("pdfinfo", "poppler-utils");
    REQUIRE_TOOL("pdftotext", "poppler-utils");
    REQUIRE_TOOL("pdftoppm", "poppler-utils");
    REQUIRE_TOOL("zbarimg", "zbar-tools");
    // No end line of its own: the code follows the whole journal, then the
    // standard end line.
    const QString link = QStringLiteral("https://suf.example.rs/v/?vl=100");
    const QString pdf = render(receiptXml(numberedLines(100), link), QStringLiteral("long"));

    const auto fields = info(pdf);
    EXPECT_EQ(fields.value(QStringLiteral("Pages")), QStringLiteral("2"));
    EXPECT_TRUE(fields.value(QStringLiteral("Page size")).contains(QLatin1String("(A4)")))
        << fields.value(QStringLiteral("Page size")).toStdString();
    EXPECT_EQ(fields.value(QStringLiteral("Page rot")), QStringLiteral("0"));

    const QList<Word> all = words(pdf);
    const QList<Word> starts = lineStarts(all);
    ASSERT_EQ(starts.size(), 100);
    for (int i = 0; i < 100; ++i) {
        // Together with the count of 100 this proves that no line is lost, doubled or moved at the
        // page break.
        EXPECT_EQ(starts[i].text, QStringLiteral("R%1").arg(i + 1, 3, 10, QLatin1Char('0')));
        EXPECT_LE(starts[i].yMax, kA4Height - kMargin + 0.5) << i;
        EXPECT_GE(starts[i].yMin, kMargin - 0.5) << i;
    }
    const double pitch = starts[1].yMin - starts[0].yMin;
    for (int i = 1; i < 100; ++i) {
        // Across a page break yMin jumps back to the top, so the distance to the previous line
        // says nothing; the start position is compared with that of the first page instead.
        if (starts[i].page != starts[i - 1].page) {
            EXPECT_NEAR(starts[i].yMin, starts[0].yMin, 0.3)
                << "a new page starts at the top, line " << i + 1;
            continue;
        }
        // Blocks of 42 lines: 2 points more after lines 42 and 84.
        const double gap = (i == 42 || i == 84) ? 2.0 : 0.0;
        EXPECT_NEAR(starts[i].yMin - starts[i - 1].yMin, pitch + gap, 0.3) << "before line " << i + 1;
    }
    EXPECT_EQ(starts.first().page, 1);
    EXPECT_EQ(starts.last().page, 2);

    const Word* end = findWord(all, QStringLiteral("KRAJ"));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->page, 2);
    EXPECT_NEAR(end->yMin - starts.last().yMin, pitch + 170.0, 0.3);
    EXPECT_TRUE(text(pdf).contains(QStringLiteral("======== KRAJ FISKALNOG RAČUNA ========")));
    EXPECT_EQ(barcodes(pagePng(pdf, 2)), QStringList{link});
}

TEST_F(FiscalPdf, StandardCourierServesWhenNoFontFileExists) {
    REQUIRE_TOOL("pdftotext", "poppler-utils");
    // The font path points into the fresh temporary directory, where no such file was made. The
    // text keeps to ASCII, so the outcome does not hang on Courier having the Serbian letters.
    const QString pdf =
        render(receiptXml({QStringLiteral("R001 Artikal 10,00"), QStringLiteral("KRAJ FISKALNOG RACUNA")},
                          QString()),
               QStringLiteral("courier"), QStringList{_dir.path() + QStringLiteral("/none.ttf")});
    const QString all = text(pdf);
    EXPECT_TRUE(all.contains(QStringLiteral("R001 Artikal 10,00"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("KRAJ FISKALNOG RACUNA"))) << all.toStdString();
}

// Which font the receipt gets, checked in the PDF's own bytes so that it
// runs without poppler too (under Wine): a PDF with text embeds its font.
struct FontCase {
    // Also becomes the last part of the test's name, so it must be unique and made of characters
    // GoogleTest accepts there, such as letters and digits.
    const char* name;
    // Font candidates; "{shipped}" stands for the shipped font, "{system}"
    // for the machine's own list.
    QStringList files;
    QString journal;
    // Empty: the PDF embeds a font of this family; else the error's text.
    const char* embeddedFamily;
    // Decides which half of the test runs: null expects a PDF, other values expect this exact text
    // and no PDF. embeddedFamily is read only when this is null.
    const char* error;
};

// GoogleTest finds this through the parameter's namespace and prints the case name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const FontCase& c, std::ostream* os) {
    *os << c.name;
}

// Needs no temporary directory, as the PDF is examined in memory.
class FiscalPdfFont : public ::testing::TestWithParam<FontCase> {};

TEST_P(FiscalPdfFont, TextReachesThePdfOrTheReceiptFails) {
    const FontCase& c = GetParam();
    QStringList files;
    // Placeholders are filled in at run time and the order of the candidates is kept: the first
    // case ends up with the three absent Windows paths followed by the shipped font.
    for (const QString& file : c.files) {
        if (file == QLatin1String("{system}")) {
            files << FiscalRender::fiscalFontFiles();
        } else if (file == QLatin1String("{shipped}")) {
            files << FiscalRender::bundledFontFile();
        } else {
            files << file;
        }
    }
    // Without an end line: the standard one the PDF adds is not the receipt's text.
    const QString xml = receiptXml({c.journal}, QString());
    QByteArray pdf;
    QString error;
    try {
        // When the task throws, the assignment does not take place and pdf stays empty, which the
        // error cases check. Any standard exception is turned into text, so an unexpected one
        // shows up in the comparison with its message.
        pdf = qortest::runTask(FiscalRender::_fiskPdfFromXml(xml, files));
    } catch (const std::exception& e) {
        error = qor::errorText(e);
    }
    if (c.error != nullptr) {
        EXPECT_EQ(error.toStdString(), c.error);
        EXPECT_TRUE(pdf.isEmpty());
        return;
    }
    ASSERT_EQ(error, QString());
    // /FontFile2 is the PDF key for an embedded TrueType program. Searching the raw bytes works as
    // long as the writer keeps the font dictionaries outside compressed streams.
    EXPECT_TRUE(pdf.contains("/FontFile2")) << "no embedded font";
    EXPECT_TRUE(pdf.contains(c.embeddedFamily)) << c.embeddedFamily;
}

// Candidates meant to be absent on the test machine; placed before the shipped font they show that
// missing files are passed over and do not end the search.
const QStringList kNoWindowsFonts = {QStringLiteral("Z:/nowhere/consola.ttf"),
                                     QStringLiteral("Z:/nowhere/cour.ttf"),
                                     QStringLiteral("Z:/nowhere/arial.ttf")};

INSTANTIATE_TEST_SUITE_P(
    Cases, FiscalPdfFont,
    ::testing::Values(
        FontCase{.name = "ShippedFontWhenTheSystemHasNone",
                 .files = kNoWindowsFonts + QStringList{QStringLiteral("{shipped}")},
                 .journal = QStringLiteral("R001 Čokolada 10,00"),
                 .embeddedFamily = "DejaVuSansMono",
                 .error = nullptr},
        FontCase{.name = "ThisMachinesOwnList",
                 .files = {QStringLiteral("{system}")},
                 .journal = QStringLiteral("R001 Čokolada 10,00"),
                 .embeddedFamily = // Consolas, Courier New or Arial on Windows, DejaVu elsewhere.
                 "FontDescriptor",
                 .error = nullptr},
        // No glyph of the journal in the font: blank pages are no receipt.
        FontCase{
            .name = "JournalInLettersTheFontLacks",
            .files = {QStringLiteral("{shipped}")},
            .journal = QStringLiteral("收据 收据 收据"),
            .embeddedFamily = nullptr,
            .error =
                "Exception: PDF fiskalnog računa nije napravljen: font DejaVu Sans Mono ne prikazuje tekst "
                "računa."}),
    [](const auto& info) { return std::string(info.param.name); });

// The standard Courier of the writer is the last resort: on a machine with
// no outline font for it (Wine) the receipt fails instead of coming out
// blank.
TEST(FiscalPdfFontCourier, DrawsTheTextOrFails) {
    const QString xml = receiptXml({QStringLiteral("R001 Artikal 10,00")}, QString());
    // Both outcomes pass, depending on the machine: a PDF with an embedded font or a PlainError
    // with the expected beginning. A PDF without a font program fails, and so does an exception of
    // another type, which is not caught here.
    try {
        const QByteArray pdf =
            qortest::runTask(FiscalRender::_fiskPdfFromXml(xml, {QStringLiteral("Z:/nowhere/none.ttf")}));
        EXPECT_TRUE(pdf.contains("/FontFile2")) << "a PDF without its text";
    } catch (const qor::PlainError& e) {
        // Only the beginning is compared, because the font name that follows depends on the
        // machine.
        EXPECT_TRUE(qor::errorText(e).startsWith(
            QStringLiteral("Exception: PDF fiskalnog računa nije napravljen: font ")))
            << qor::errorText(e).toStdString();
    }
}

TEST(FiscalPdfJournal, MissingJournalFailsWithItsOwnMessage) {
    // No journal element, one with nothing but white space, and an empty CDATA section: all three
    // count as a missing journal and must give the same message.
    for (const char* xml : {"<racun><url>https://x.rs</url></racun>", "<journal>  \r\n </journal>",
                            "<journal><![CDATA[]]></journal>"}) {
        SCOPED_TRACE(xml);
        try {
            qortest::runTask(FiscalRender::_fiskPdfFromXml(QString::fromUtf8(xml)));
            // Reached only when the call did not throw. The failure is not fatal, so the remaining
            // inputs are still tried, and the trace above names the one concerned.
            ADD_FAILURE() << "no error";
        } catch (const qor::PlainError& e) {
            EXPECT_EQ(qor::errorText(e).toStdString(), "Exception: XML fiskalnog računa ne sadrži žurnal.");
        }
    }
}

} // namespace
