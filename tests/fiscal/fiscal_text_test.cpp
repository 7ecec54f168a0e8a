// The text side of the receipt copies: reading the receipt XML, the end
// line and journal split, the HTML page and its stored bytes, the QR symbol
// and the choice of the receipt font.
#include "core/errors.h"
#include "platform/errors.h"
#include "runner/fiscal_render.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainterPath>
#include <QRawFont>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

using qor::FiscalRender;

namespace {

// Converts to UTF-8 so that results compare by content with the narrow string literals of the
// cases, and a failure prints readable text instead of a dump of UTF-16 units.
std::string u8(const QString& s) {
    return s.toStdString();
}

// --- element text -----------------------------------------------------------

struct TagCase {
    // Becomes the suffix of the generated test name, so GoogleTest needs it unique within the
    // suite and made of letters, digits or underscores only.
    const char* name;
    const char* xml;
    const char* tag;
    // Expected content. An element that is missing and one that has no content both give an empty
    // string, so a caller cannot tell them apart by the result.
    const char* text;
};

// Carries no state. TEST_P and INSTANTIATE_TEST_SUITE_P find each other through the class name, so
// every parameterized group here has its own empty class.
class XmlTagText : public ::testing::TestWithParam<TagCase> {};

TEST_P(XmlTagText, FindsTheElementContent) {
    const auto& c = GetParam();
    EXPECT_EQ(u8(FiscalRender::_xmlTagText(QString::fromUtf8(c.xml), QString::fromUtf8(c.tag))), c.text);
}

// The expected order is: take the text up to the first closing tag, unwrap CDATA, trim, decode
// entities once. For example, CDATA holding "a &amp;lt; b" must give "a &lt; b"; a second decoding
// pass would turn it into "a < b". Spaces are dropped both outside and inside the CDATA section,
// so " x " on its own line gives "x". Opening and closing tags may differ in letter case, but the
// tag name must match whole: neither "source_url" nor "urlx" answers for "url".
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlTagText,
    ::testing::Values(
        TagCase{"Plain", "<r><brojac>12/34ПП</brojac></r>", "brojac", "12/34ПП"},
        TagCase{"TrimmedBothEnds", "<brojac>\n   12  \r\n</brojac>", "brojac", "12"},
        TagCase{"WithAttributes", R"(<journal xml:space="preserve" a='1'>A</journal>)", "journal", "A"},
        TagCase{"OtherLetterCase", "<JOURNAL>Račun</Journal>", "journal", "Račun"},
        TagCase{"Missing", "<r><url>x</url></r>", "journal", ""},
        TagCase{"FirstElementWins", "<url>prvi</url><url>drugi</url>", "url", "prvi"},
        TagCase{"ShortestContent", "<url>a<b>c</b></url>x</url>", "url", "a<b>c</b>"},
        TagCase{"LongerNameIsAnotherTag", "<source_url>s</source_url>", "url", ""},
        TagCase{"NamePrefixIsAnotherTag", "<urlx>s</urlx><url>u</url>", "url", "u"},
        TagCase{"RegexCharactersAreLiteral", "<axb>1</axb><a.b>2</a.b>", "a.b", "2"},
        TagCase{"SelfClosingHasNoContent", "<journal/>", "journal", ""},
        TagCase{"EntitiesDecoded", "<fnaziv>A &amp; B &lt;doo&gt; &quot;x&quot; &apos;y&apos;</fnaziv>",
                "fnaziv", "A & B <doo> \"x\" 'y'"},
        TagCase{"CdataUnwrappedThenDecodedOnce", "<journal><![CDATA[a &amp;lt; b]]></journal>", "journal",
                "a &lt; b"},
        TagCase{"CdataKeepsInnerMarkup", "<journal><![CDATA[<b> & </b>]]></journal>", "journal",
                "<b> & </b>"},
        TagCase{"CdataOnItsOwnLine", "<journal>\n  <![CDATA[ x ]]>\n</journal>", "journal", "x"},
        TagCase{"NumericReferencesStay", "<fnaziv>&#269;a&#x10D;</fnaziv>", "fnaziv", "&#269;a&#x10D;"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared by the decoding and the escaping suite, since both are plain text to text functions.
struct MapCase {
    const char* name;
    const char* input;
    const char* output;
};

class XmlDecode : public ::testing::TestWithParam<MapCase> {};

TEST_P(XmlDecode, DecodesThePredefinedEntitiesOnce) {
    const auto& c = GetParam();
    EXPECT_EQ(u8(FiscalRender::_xmlDecode(QString::fromUtf8(c.input))), c.output);
}

// The ampersand has to be decoded last or in a single pass. Handled first, "&amp;lt;" would become
// "&lt;" and then "<", while the case expects it to stop at "&lt;". Numeric references, unknown
// names and upper case names pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, XmlDecode,
                         ::testing::Values(MapCase{"AllFive", "&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
                                           MapCase{"AmpersandLast", "&amp;lt;&amp;amp;", "&lt;&amp;"},
                                           MapCase{"UnknownStays", "&nbsp;&#39;&", "&nbsp;&#39;&"},
                                           MapCase{"CaseMatters", "&LT;", "&LT;"}),
                         [](const auto& info) { return std::string(info.param.name); });

class HtmlEscape : public ::testing::TestWithParam<MapCase> {};

TEST_P(HtmlEscape, EscapesMarkupCharacters) {
    const auto& c = GetParam();
    EXPECT_EQ(u8(FiscalRender::_htmlEscape(QString::fromUtf8(c.input))), c.output);
}

// Here the ampersand must come first or everything must happen in one pass, otherwise the "&" of a
// freshly written "&lt;" would be escaped again. The function does not look for existing entities:
// "&lt;" becomes "&amp;lt;". The apostrophe is written as "&#39;", which _xmlDecode leaves alone,
// so the two functions are not exact inverses.
INSTANTIATE_TEST_SUITE_P(Cases, HtmlEscape,
                         ::testing::Values(MapCase{"AllFive", R"(<a href="x">'&')",
                                                   "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;"},
                                           MapCase{"EntityIsEscapedAgain", "&lt;", "&amp;lt;"},
                                           MapCase{"LettersUntouched", "ČĆŠŽĐ čćšžđ", "ČĆŠŽĐ čćšžđ"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- end line and journal split -----------------------------------------------

struct EndLineCase {
    const char* name;
    const char* line;
    bool end;
};

// Covers the test by which _splitJournalForQr's end line is told from ordinary journal lines.
class ReceiptEndLine : public ::testing::TestWithParam<EndLineCase> {};

TEST_P(ReceiptEndLine, IsRecognised) {
    const auto& c = GetParam();
    EXPECT_EQ(FiscalRender::_isReceiptEndLine(QString::fromUtf8(c.line)), c.end);
}

// A line counts when it contains all three words, in any order, in any letter case and even run
// together. Č, Ć and C are treated as the same letter, but Đ is not folded into it, so "RAĐUNA"
// does not match. "KRAJ RAČUNA" lacks one word and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptEndLine,
    ::testing::Values(EndLineCase{"Standard", "======== KRAJ FISKALNOG RAČUNA ========", true},
                      EndLineCase{"LowerCaseWithoutDiacritics", "kraj fiskalnog racuna", true},
                      EndLineCase{"LowerCaseWithDiacritics", "--- kraj fiskalnog računa ---", true},
                      EndLineCase{"SoftC", "KRAJ FISKALNOG RAĆUNA", true},
                      EndLineCase{"AnyOrder", "RAČUNA FISKALNOG KRAJ", true},
                      EndLineCase{"InsideWords", "KRAJFISKALNOGRACUNA", true},
                      EndLineCase{"WordMissing", "KRAJ RAČUNA", false},
                      EndLineCase{"OtherForm", "FISKALNI RAČUN", false},
                      EndLineCase{"DjIsTwoLetters", "KRAJ FISKALNOG RAĐUNA", false},
                      EndLineCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The two expected parts exclude the line break at the cut: it belongs to neither upper nor lower.
struct SplitCase {
    const char* name;
    const char* journal;
    const char* upper;
    const char* lower;
};

class SplitJournal : public ::testing::TestWithParam<SplitCase> {};

// The end line itself opens the lower part, so the symbol is placed between the last line of upper
// and the end line.
TEST_P(SplitJournal, PutsTheQrCodeAboveTheLastEndLine) {
    const auto& c = GetParam();
    const auto parts = FiscalRender::_splitJournalForQr(QString::fromUtf8(c.journal));
    EXPECT_EQ(u8(parts.upper), c.upper);
    EXPECT_EQ(u8(parts.lower), c.lower);
}

// With two end lines the cut is at the last one, and the earlier one stays in upper as ordinary
// text. Without any, the whole journal goes to upper and lower is filled with the standard end
// line, so lower is not empty in any of these cases. Only trailing white space is removed: "  A  "
// followed by blank lines becomes "  A", because leading spaces are part of the receipt's column
// layout. Upper may be empty when the end line comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitJournal,
    ::testing::Values(SplitCase{"EndLineThenTwoMore", "A\nB\n======== KRAJ FISKALNOG RAČUNA ========\nC\nD",
                                "A\nB", "======== KRAJ FISKALNOG RAČUNA ========\nC\nD"},
                      SplitCase{"LowerCaseEndLine", "A\nkraj fiskalnog racuna", "A", "kraj fiskalnog racuna"},
                      SplitCase{"NoEndLine", "A\n  B", "A\n  B", "======== KRAJ FISKALNOG RAČUNA ========"},
                      SplitCase{"CrLfBecomesLf", "A\r\nB\r\nKRAJ FISKALNOG RACUNA\r\nC\r\n", "A\nB",
                                "KRAJ FISKALNOG RACUNA\nC"},
                      SplitCase{"LastEndLineWins", "A\nKRAJ FISKALNOG RACUNA\nB\nKRAJ FISKALNOG RACUNA",
                                "A\nKRAJ FISKALNOG RACUNA\nB", "KRAJ FISKALNOG RACUNA"},
                      SplitCase{"TrailingSpaceOfBothParts", "  A  \n\n  \nKRAJ FISKALNOG RACUNA  \n \n",
                                "  A", "KRAJ FISKALNOG RACUNA"},
                      SplitCase{"EndLineFirst", "KRAJ FISKALNOG RACUNA\nC", "", "KRAJ FISKALNOG RACUNA\nC"},
                      SplitCase{"NoEndLineTrailingSpaceGone", "A\nB \n\n", "A\nB",
                                "======== KRAJ FISKALNOG RAČUNA ========"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- HTML ---------------------------------------------------------------------

const char* const kFullReceipt = R"(<?xml version="1.0" encoding="UTF-8"?>
<racun>
  <naziv_prodavca>Prodavnica &quot;Đurđa&quot; &amp; sin</naziv_prodavca>
  <fnaziv>Ne koristi se</fnaziv>
  <pib_prodavca>101234567</pib_prodavca>
  <brojac>1234/5678ПП</brojac>
  <za_uplatu>1.234,50</za_uplatu>
  <pfr_vreme>15.01.2025. 10:22:33</pfr_vreme>
  <source_url>https://suf.example.rs/v/?vl=A1b2&amp;x=1</source_url>
  <journal><![CDATA[========== FISKALNI RAČUN ==========
Artikal <1>         2 x 10,00
======== KRAJ FISKALNOG RAČUNA ========]]></journal>
</racun>)";

// Compares the page as a whole, so any change to its markup, styles or line breaks fails here. The
// receipt has both naziv_prodavca and fnaziv with different texts, which shows that the first is
// preferred when filled.
TEST(FiskHtml, IsTheFixedPageWithEscapedValues) {
    // The PFR number is passed separately because this receipt XML does not contain it; the page
    // shows it in the title and in the first row of the table.
    const QString html = FiscalRender::_fiskHtmlFromXml(QString::fromUtf8(kFullReceipt),
                                                        QStringLiteral("AB12CD34-AB12CD34-57"));
    // Values are decoded when read and escaped again when written: "&amp;" in source_url becomes
    // "&" and returns as "&amp;" inside href. The journal's "<1>" arrives bare from CDATA and must
    // be escaped in the pre block. The page ends without a final line break.
    const char* const expected = R"(<!DOCTYPE html>
<html lang="sr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Fiskalni račun AB12CD34-AB12CD34-57</title>
<style>
body{font-family:Arial,Helvetica,sans-serif;margin:24px;background:#fff;color:#111}
.card{max-width:900px;margin:auto;border:1px solid #ccc;border-radius:8px;padding:20px}
h1{font-size:20px;margin:0 0 16px}.meta{display:grid;grid-template-columns:180px 1fr;gap:6px 12px;margin-bottom:18px}
.meta b{font-weight:600}pre{font-family:Consolas,"Courier New",monospace;font-size:13px;line-height:1.25;white-space:pre-wrap;border-top:1px solid #ddd;padding-top:16px}
a{color:#0645ad}
</style>
</head>
<body><div class="card">
<h1>Fiskalni račun</h1>
<div class="meta">
<b>PFR broj računa</b><span>AB12CD34-AB12CD34-57</span>
<b>Prodavac</b><span>Prodavnica &quot;Đurđa&quot; &amp; sin</span>
<b>PIB prodavca</b><span>101234567</span>
<b>Brojač računa</b><span>1234/5678ПП</span>
<b>Ukupan iznos</b><span>1.234,50</span>
<b>PFR vreme</b><span>15.01.2025. 10:22:33</span>
</div>
<p><a href="https://suf.example.rs/v/?vl=A1b2&amp;x=1">Provera računa na SUF/TaxCore</a></p>
<pre>========== FISKALNI RAČUN ==========
Artikal &lt;1&gt;         2 x 10,00
======== KRAJ FISKALNOG RAČUNA ========</pre>
</div></body></html>)";
    EXPECT_EQ(u8(html), expected);
}

// One line of the page (1-based, as the page is described) for a receipt.
struct HtmlLineCase {
    const char* name;
    const char* xml;
    const char* pfr;
    int line;
    const char* text;
};

class FiskHtmlLine : public ::testing::TestWithParam<HtmlLineCase> {};

TEST_P(FiskHtmlLine, Reads) {
    const auto& c = GetParam();
    const QStringList lines =
        FiscalRender::_fiskHtmlFromXml(QString::fromUtf8(c.xml), QString::fromUtf8(c.pfr))
            .split(QLatin1Char('\n'));
    // The count of 27 holds only while the journal has no line break of its own, so journals used
    // in these cases must be a single line. It is an ASSERT because the at() below needs the line
    // to exist.
    ASSERT_EQ(lines.size(), 27);
    EXPECT_EQ(u8(lines.at(c.line - 1)), c.text);
}

// Each value has a fallback element that is used when the preferred one is missing or blank: a
// source_url holding one space trims to nothing, so url is taken. A missing value leaves its line
// in place but empty, which keeps the numbering of the later lines fixed. Only http and https
// addresses, in any letter case, become links; others are printed as escaped text. SellerEscaped
// feeds a bare "<" and "&" that strict XML would refuse, and the reader must still return them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiskHtmlLine,
    ::testing::Values(
        HtmlLineCase{.name = "NoLinkGivesAnEmptyLine",
                     .xml = "<journal>A</journal>",
                     .pfr = "P-1",
                     .line = 25,
                     .text = ""},
        HtmlLineCase{.name = "UrlWhenSourceUrlEmpty",
                     .xml = "<source_url> </source_url><url>http://x.rs/a</url>",
                     .pfr = "P-1",
                     .line = 25,
                     .text = R"(<p><a href="http://x.rs/a">Provera računa na SUF/TaxCore</a></p>)"},
        HtmlLineCase{.name = "SchemeInAnyCase",
                     .xml = "<url>HTTPS://X.RS/A</url>",
                     .pfr = "P-1",
                     .line = 25,
                     .text = R"(<p><a href="HTTPS://X.RS/A">Provera računa na SUF/TaxCore</a></p>)"},
        HtmlLineCase{
            .name = "QuoteInLinkStaysInsideHref",
            .xml = "<url>https://x.rs/?a=&quot;&gt;&lt;b&gt;</url>",
            .pfr = "P-1",
            .line = 25,
            .text =
                R"(<p><a href="https://x.rs/?a=&quot;&gt;&lt;b&gt;">Provera računa na SUF/TaxCore</a></p>)"},
        HtmlLineCase{.name = "ScriptLinkIsOnlyText",
                     .xml = "<url>javascript:alert(1)</url>",
                     .pfr = "P-1",
                     .line = 25,
                     .text = "<p>javascript:alert(1)</p>"},
        HtmlLineCase{.name = "OtherSchemeIsOnlyText",
                     .xml = "<url>file:///C:/x&amp;y</url>",
                     .pfr = "P-1",
                     .line = 25,
                     .text = "<p>file:///C:/x&amp;y</p>"},
        HtmlLineCase{.name = "SellerEscaped",
                     .xml = "<naziv_prodavca>A<B & C</naziv_prodavca>",
                     .pfr = "P-1",
                     .line = 19,
                     .text = "<b>Prodavac</b><span>A&lt;B &amp; C</span>"},
        HtmlLineCase{.name = "SellerFromFnaziv",
                     .xml = "<naziv_prodavca></naziv_prodavca><fnaziv>Šić</fnaziv>",
                     .pfr = "P-1",
                     .line = 19,
                     .text = "<b>Prodavac</b><span>Šić</span>"},
        HtmlLineCase{.name = "PibFromFpib",
                     .xml = "<fpib>100</fpib>",
                     .pfr = "P-1",
                     .line = 20,
                     .text = "<b>PIB prodavca</b><span>100</span>"},
        HtmlLineCase{.name = "AmountFromIznos",
                     .xml = "<iznos>5,00</iznos>",
                     .pfr = "P-1",
                     .line = 22,
                     .text = "<b>Ukupan iznos</b><span>5,00</span>"},
        HtmlLineCase{.name = "TimeFromVreme",
                     .xml = "<vreme>10:00</vreme>",
                     .pfr = "P-1",
                     .line = 23,
                     .text = "<b>PFR vreme</b><span>10:00</span>"},
        HtmlLineCase{.name = "MissingValueLeavesItsPlaceEmpty",
                     .xml = "<journal>A</journal>",
                     .pfr = "P-1",
                     .line = 21,
                     .text = "<b>Brojač računa</b><span></span>"},
        HtmlLineCase{.name = "PfrEscapedInTitle",
                     .xml = "",
                     .pfr = "<P&1>",
                     .line = 6,
                     .text = "<title>Fiskalni račun &lt;P&amp;1&gt;</title>"},
        HtmlLineCase{.name = "MissingJournalIsEmpty",
                     .xml = "<url>x</url>",
                     .pfr = "P-1",
                     .line = 26,
                     .text = "<pre></pre>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The page builder passes mixed line ends through untouched, unlike _splitJournalForQr, which
// turns CRLF into LF. Making them uniform is left to fiskHtmlFileBytes.
TEST(FiskHtml, JournalKeepsItsOwnLineBreaks) {
    const QString html =
        FiscalRender::_fiskHtmlFromXml(QStringLiteral("<journal>A\r\n  B\nC</journal>"), QStringLiteral("P"));
    EXPECT_TRUE(html.contains(QStringLiteral("<pre>A\r\n  B\nC</pre>"))) << u8(html);
}

struct BytesCase {
    const char* name;
    const char* html;
    // Raw bytes rather than text, so that a byte order mark or a different line end cannot be
    // hidden by a conversion back to QString.
    QByteArray bytes;
};

class FiskHtmlFile : public ::testing::TestWithParam<BytesCase> {};

TEST_P(FiskHtmlFile, HasCrLfLineEndsAndUtf8WithoutBom) {
    const auto& c = GetParam();
    EXPECT_EQ(FiscalRender::fiskHtmlFileBytes(QString::fromUtf8(c.html)), c.bytes);
}

// CRLF must be recognised as one break before single characters are replaced, or "\r\n" would
// become two breaks. In LoneCr the text "a\rb\r\r\n" has three breaks: a lone CR after a, a lone
// CR after b, and a CRLF pair, giving "a\r\nb\r\n\r\n". The letter č is U+010D and must be stored
// as C4 8D with nothing in front of it.
INSTANTIATE_TEST_SUITE_P(Cases, FiskHtmlFile,
                         ::testing::Values(BytesCase{"Lf", "a\nb", QByteArray("a\r\nb")},
                                           BytesCase{"CrLfStaysOne", "a\r\nb\r\n", QByteArray("a\r\nb\r\n")},
                                           BytesCase{"LoneCr", "a\rb\r\r\n", QByteArray("a\r\nb\r\n\r\n")},
                                           BytesCase{"Utf8NoBom", "č", QByteArray("\xC4\x8D")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FiskHtml, StoredPageHas27CrLfLines) {
    const QByteArray bytes = FiscalRender::fiskHtmlFileBytes(FiscalRender::_fiskHtmlFromXml(
        QString::fromUtf8(kFullReceipt), QStringLiteral("AB12CD34-AB12CD34-57")));
    EXPECT_TRUE(bytes.startsWith("<!DOCTYPE html>\r\n"));
    // The last line carries no break, so 27 page lines have 26 breaks between them.
    EXPECT_TRUE(bytes.endsWith("</pre>\r\n</div></body></html>"));
    // The journal has two line breaks of its own.
    EXPECT_EQ(bytes.count("\r\n"), 26 + 2);
    // Equal counts mean that every LF belongs to a CRLF pair; the next check shows the same for
    // CR, so no single ones remain.
    EXPECT_EQ(bytes.count('\n'), bytes.count("\r\n"));
    EXPECT_EQ(bytes.count('\r'), bytes.count("\r\n"));
    // The hex escape ends at "u" because that is not a hex digit. A following letter from a to f
    // would be read as part of the escape, and the literal would have to be split there.
    EXPECT_TRUE(bytes.contains("Fiskalni ra\xC4\x8Dun"));
}

// --- QR symbol ------------------------------------------------------------------

struct QrCase {
    const char* name;
    // In characters, which here equals bytes because the links are plain ASCII.
    int length; // of the link
    // Upper case letters, digits and the signs ":", "/" and "." all belong to the QR alphanumeric
    // set, so such a link can use the denser mode. A single lower case letter rules that out for
    // the segment holding it.
    bool upperCase;
    int version;
};

class FiskQrCode : public ::testing::TestWithParam<QrCase> {};

// The qrcodegen library by default raises the correction level when the data still fit the chosen
// version. The 10 byte link would then come out at level Q, which holds 11 bytes in version 1, so
// this case catches that default being left on. The 25 character upper case link shows the mode:
// as bytes it would exceed 17 and need version 2.
TEST_P(FiskQrCode, IsLevelLAtTheSmallestVersion) {
    const auto& c = GetParam();
    QString link =
        c.upperCase ? QStringLiteral("HTTPS://SUF.RS/V/") : QStringLiteral("https://suf.rs/v/?vl=");
    while (link.size() < c.length) {
        link += c.upperCase ? QLatin1Char('A') : QLatin1Char('a');
    }
    // The lower case start is already 21 characters, so the lengths 10, 17 and 18 come from
    // cutting it, while 53 comes from padding in the loop above.
    link.truncate(c.length);
    const auto qr = FiscalRender::fiskQrCode(link);
    EXPECT_EQ(qr.getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::LOW);
    EXPECT_EQ(qr.getVersion(), c.version);
}

// Byte mode holds 17, 32 and 53 bytes in versions 1 to 3 at level L,
// alphanumeric mode 25 in version 1. A short link would have room for a
// higher level; it must stay at L.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiskQrCode,
    ::testing::Values(QrCase{"ShortLinkStaysAtL", 10, false, 1}, QrCase{"FullVersion1", 17, false, 1},
                      QrCase{"OneByteMore", 18, false, 2}, QrCase{"FullVersion3", 53, false, 3},
                      QrCase{"AlphanumericFits", 25, true, 1}, QrCase{"AlphanumericOneMore", 26, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- receipt font -----------------------------------------------------------------

// The font shipped with the program, in the build's data/assets on every
// platform; a second font only where the system has it.
QString dejaVuMono() {
    return FiscalRender::bundledFontFile();
}
// Used only behind an existence check, or after a file that is already found, so the tests do not
// depend on it being installed.
const QString kDejaVuSans = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");

class FiscalFont : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests may rely on the
    // shipped font and both prepared entries being there.
    void SetUp() override {
        ASSERT_TRUE(QFileInfo::exists(dejaVuMono()))
            << "the build ships no receipt font: " << u8(dejaVuMono());
        ASSERT_TRUE(_dir.isValid());
        // A directory passes a plain existence check but cannot be read as a font file.
        ASSERT_TRUE(QDir(_dir.path()).mkdir(QStringLiteral("folder.ttf")));
        // The local QFile closes and flushes when SetUp returns, so the text is on disk before a
        // test body opens it.
        QFile text(path(QStringLiteral("text.ttf")));
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        text.write("not a font");
    }
    // Builds a name only; "missing.ttf" is never created and so stands for an absent file.
    QString path(const QString& name) const { return _dir.path() + QLatin1Char('/') + name; }

    // Each test gets a new fixture object and with it a new folder, which is deleted together with
    // its contents when the object is destroyed.
    QTemporaryDir _dir;
};

TEST_F(FiscalFont, FirstExistingFileWins) {
    struct Row {
        QStringList files;
        const char* family;
    };
    // The first row has a missing file before two candidates, so the search must skip it and stop
    // at the next one. A list with no existing file, or an empty list, gives a font of family
    // "Courier" instead of an error.
    std::vector<Row> rows = {
        {{path(QStringLiteral("missing.ttf")), dejaVuMono(), kDejaVuSans}, "DejaVu Sans Mono"},
        {{path(QStringLiteral("missing.ttf"))}, "Courier"},
        {{}, "Courier"},
    };
    // Reverses the order of the first row. This shows that position in the list decides, and not a
    // preference for the shipped font.
    if (QFileInfo::exists(kDejaVuSans)) {
        rows.push_back({{kDejaVuSans, dejaVuMono()}, "DejaVu Sans"});
    }
#ifdef Q_OS_WIN
    // The system's own list names the Windows fonts in its fonts folder,
    // then the shipped one, which a machine without them (Wine) gets.
    const QStringList system = FiscalRender::fiscalFontFiles();
    ASSERT_EQ(system.size(), 4);
    EXPECT_EQ(system.last(), dejaVuMono());
    // The result is predictable only if no file before the last exists; with a Windows font
    // present, the family would depend on the machine. Taking end() - 1 relies on the size check
    // above, since on an empty list it would point before the start.
    if (std::none_of(system.begin(), system.end() - 1,
                     [](const QString& f) { return QFileInfo::exists(f); })) {
        rows.push_back({system, "DejaVu Sans Mono"});
    }
#else
    rows.push_back({FiscalRender::fiscalFontFiles(), "DejaVu Sans Mono"});
#endif
    for (const auto& row : rows) {
        // The rows share the same assertion, so the file list is attached to tell which of them
        // failed.
        SCOPED_TRACE(u8(row.files.join(QLatin1Char(' '))));
        const QFont font = qortest::runTask(FiscalRender::_loadFiscalMonoFont(row.files));
        EXPECT_EQ(u8(font.family()), row.family);
    }
}

// Only absent files are skipped. Once a file exists it is the chosen one, and failing to load it
// is an error even though the shipped font follows in the list and would have worked.
TEST_F(FiscalFont, ExistingButUnusableFileFails) {
    for (const QString& file : {path(QStringLiteral("folder.ttf")), path(QStringLiteral("text.ttf"))}) {
        SCOPED_TRACE(u8(file));
        EXPECT_THROW(qortest::runTask(FiscalRender::_loadFiscalMonoFont({file, dejaVuMono()})),
                     qor::PlatformError);
    }
}

// The receipt font is loaded without its hinting programs (the PDF writer
// ran them for every embedded glyph): the glyphs and their advances must
// stay exactly as they were.
TEST(FiscalFontWithoutHinting, KeepsEveryOutlineAndAdvance) {
    QFile file(FiscalRender::bundledFontFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << u8(file.fileName());
    const QByteArray original = file.readAll();
    const QByteArray stripped = FiscalRender::_fontWithoutHinting(original);
    // The function returns its input unchanged when it cannot read it, and then the comparisons
    // below would match a font with itself. This check rules that out.
    ASSERT_NE(stripped, original);
    EXPECT_LT(stripped.size(), original.size());

    // DejaVu fonts use 2048 units per em, so at 2048 pixels one font unit is one pixel and
    // outlines compare without scaling. Hinting is turned off for both fonts so that the
    // original's own programs do not shift its points.
    const QRawFont before(original, 2048, QFont::PreferNoHinting);
    const QRawFont after(stripped, 2048, QFont::PreferNoHinting);
    ASSERT_TRUE(before.isValid());
    ASSERT_TRUE(after.isValid());
    // Table tags are exactly four bytes, hence the space in "cvt ". The check on the original
    // shows that the table was there to remove; without it, its absence afterwards would prove
    // nothing.
    for (const char* table : {"fpgm", "prep", "cvt "}) {
        EXPECT_FALSE(before.fontTable(table).isEmpty()) << table;
        EXPECT_TRUE(after.fontTable(table).isEmpty()) << table;
    }
    // Plain, composite (Č, Š: letter and accent) and Cyrillic glyphs.
    const QString text = QStringLiteral("FISKALNI RAČUN Šljiva ČĆŽĐ 120,00 ПП =-/#");
    const QList<quint32> glyphs = before.glyphIndexesForString(text);
    // Glyph numbers must be the same in both fonts, because the loop below asks both of them for
    // outlines and advances by the numbers taken from the original.
    ASSERT_EQ(after.glyphIndexesForString(text), glyphs);
    const QList<QPointF> advancesBefore = before.advancesForGlyphIndexes(glyphs);
    const QList<QPointF> advancesAfter = after.advancesForGlyphIndexes(glyphs);
    // The messages pair glyph i with character i. That holds because the text has only characters
    // of one UTF-16 unit and glyphIndexesForString does no shaping or ligatures.
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        EXPECT_EQ(after.pathForGlyph(glyphs[i]), before.pathForGlyph(glyphs[i])) << int(text.at(i).unicode());
        EXPECT_EQ(advancesAfter[i], advancesBefore[i]) << int(text.at(i).unicode());
    }
}

// The third input keeps the real font apart from its first four bytes, which become the signature
// of OpenType fonts with CFF outlines, so the signature alone must be enough to leave it alone.
// The last two are cut short, so reading must stop at the end of the data even where the header
// points beyond it.
TEST(FiscalFontWithoutHinting, LeavesWhatItCannotReadAsItIs) {
    QFile file(FiscalRender::bundledFontFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray font = file.readAll();
    for (const QByteArray& bytes :
         {QByteArray(), QByteArray("not a font at all"), QByteArray("OTTO") + font.mid(4),
          font.left(font.size() / 2), font.left(300)}) {
        // The input must come back byte for byte, not empty or partly changed. The size printed on
        // failure tells which input it was.
        EXPECT_EQ(FiscalRender::_fontWithoutHinting(bytes), bytes) << bytes.size();
    }
}

} // namespace
