#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QFont>
#include <QRawFont>
#include <QString>
#include <QStringList>
#include <qrcodegen/qrcodegen.hpp>

namespace qor {

// The two local copies of a fiscal receipt that the fiscal stage stores in
// EFISK: a PDF of the receipt text with its verification QR code, and a
// small HTML page. The server's receipt XML is read with a few regular
// expressions, not parsed. Everything here is a pure text or byte
// transformation except the font loading, which reads a font file.
//
// Runs on the UI thread: the font database and QPdfWriter need the
// application's GUI objects. The PDF is built in memory and returned as
// bytes; nothing is written to disk here.
class FiscalRender {
public:
    // The receipt as a PDF: the journal in the monospaced receipt font at
    // 8.5 points on A4 portrait pages with 28-point margins, in blocks of 42
    // lines with 2-point gaps, and, when the XML has a link, the QR code of
    // the link (150 x 150 points, 10-point spaces around it) just above the
    // receipt's end line. Returns the bytes of the finished document.
    // Throws PlainError("XML fiskalnog računa ne sadrži žurnal.") when the
    // journal is empty, and a PlainError when no font would show its text
    // (no PDF of blank pages); font and writer errors pass through.
    static QCoro::Task<QByteArray> _fiskPdfFromXml(const QString& xml);
    // The same with the font taken from the given candidate files.
    static QCoro::Task<QByteArray> _fiskPdfFromXml(const QString& xml, const QStringList& fontFiles);

    // The receipt font as loaded once for many receipts: the font at its
    // size, and what the check that it draws a text needs, so that no
    // receipt reads, hashes or inspects the font file again.
    struct ReceiptFont {
        QFont font;
        QRawFont raw;
        // The font has outlines a PDF can embed (TrueType or CFF).
        bool outlines = false;
    };
    static QCoro::Task<ReceiptFont> prepareReceiptFont(const QStringList& fontFiles);
    // The PDF of one receipt in a font prepared before.
    static QByteArray fiskPdfFromXml(const QString& xml, const ReceiptFont& font);

    // The HTML page of the receipt: 27 lines joined with LF (the last one
    // without a line end). pfr names the receipt in the title and the first
    // data line. A missing journal renders an empty one. Only an http or
    // https link becomes an <a href>; any other link value is shown as text.
    static QString _fiskHtmlFromXml(const QString& xml, const QString& pfr);

    // The bytes of the page as stored: every line end made CR LF, UTF-8
    // without a byte order mark.
    static QByteArray fiskHtmlFileBytes(const QString& html);

    // The text of the first element named tag (any letter case, attributes
    // allowed), without a CDATA wrapper, entity-decoded and trimmed; empty
    // when there is no such element.
    static QString _xmlTagText(const QString& xml, const QString& tag);

    // The five predefined XML entities decoded once ("&amp;" last, so
    // "&amp;lt;" gives "&lt;"). Numeric references stay as they are.
    static QString _xmlDecode(const QString& text);

    // & < > " and ' replaced by their HTML entities.
    static QString _htmlEscape(const QString& text);

    struct JournalParts {
        QString upper; // text above the QR code
        QString lower; // from the end line on
    };
    // Splits the journal at its last receipt end line. Without an end line
    // the upper part is the whole journal and the lower part is the standard
    // end line "======== KRAJ FISKALNOG RAČUNA ========". Line ends in both
    // parts are LF; trailing whitespace is removed from both.
    static JournalParts _splitJournalForQr(const QString& journal);

    // True for the receipt's end line: it holds "KRAJ", "FISKALNOG" and
    // "RACUNA" in any order and letter case, with or without diacritics.
    static bool _isReceiptEndLine(const QString& line);

    // The receipt font: the first of fiscalFontFiles() that exists, loaded
    // into the application's font database; when none exists, the standard
    // Courier. The size is left to the caller. A font file that exists but
    // cannot be read or is not a usable font throws PlatformError.
    static QCoro::Task<QFont> _loadFiscalMonoFont();
    static QCoro::Task<QFont> _loadFiscalMonoFont(const QStringList& fontFiles);

    // The candidate font files in order of preference: on Windows its
    // Consolas, Courier New and Arial in the system's fonts folder;
    // elsewhere the system's DejaVu Sans Mono; last, everywhere, the
    // DejaVu Sans Mono shipped with the program (bundledFontFile()).
    static QStringList fiscalFontFiles();
    // data/assets/DejaVuSansMono.ttf beside the running program.
    static QString bundledFontFile();

    // Whether text in this font reaches a PDF: the font has a glyph with an
    // outline for at least one visible character of the text.
    static bool _fontDrawsText(const QFont& font, const QString& text);
    static bool _fontDrawsText(const ReceiptFont& font, const QString& text);

    // The bytes of a TrueType font without its hinting programs ('fpgm',
    // 'prep', 'cvt ' and every glyph's instructions); the outlines and
    // metrics stay as they are. Any other font, or bytes that do not parse,
    // are returned unchanged.
    static QByteArray _fontWithoutHinting(const QByteArray& font);

    // The QR symbol of a link: error correction L exactly (never raised),
    // the smallest version that holds the link's UTF-8 bytes.
    static qrcodegen::QrCode fiskQrCode(const QString& link);
};

} // namespace qor
