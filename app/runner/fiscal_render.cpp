/*
 * Reads values out of a fiscal receipt's XML with regular expressions and builds two copies of the
 * receipt in memory, a PDF and an HTML page. For the PDF, the journal is split at its end line,
 * and each part is cut into blocks and handed to a flow object that tracks the vertical position
 * and breaks pages; the QR code goes between the parts. The font has to be prepared first: a
 * candidate file is read, stripped of hinting, registered and checked for outlines. Compiled
 * patterns and loaded font families stay in unlocked function-local statics, so calls must stay on
 * one thread.
 */
#include "runner/fiscal_render.h"

#include "core/errors.h"
#include "platform/app_folders.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/native_path.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QRawFont>
#include <QRegularExpression>
#include <QTextLayout>
#include <QTextOption>
#include <optional>
#include <vector>

namespace qor {

namespace {

// Stands in as the lower part when the journal has no end line. It passes _isReceiptEndLine
// itself, because its Č is folded to C there.
const QString kStandardEndLine = QStringLiteral("======== KRAJ FISKALNOG RAČUNA ========");

// Layout of the PDF, in points.
constexpr double kMargin = 28.0;
constexpr double kFontSize = 8.5;
// Counts lines of the journal before wrapping, so a block can take more than 42 rows on the page.
constexpr int kLinesPerBlock = 42;
constexpr double kBlockGap = 2.0;
constexpr double kQrSpace = 10.0;
// The symbol is scaled to this side whatever its version, so a longer link gives smaller modules:
// 25 modules a side are 6 points each, 177 are about 0.85.
constexpr double kQrSide = 150.0;

// Unlike trimmed(), this keeps leading whitespace, so an indented first line stays in its column.
QString withoutTrailingSpace(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) {
        --end;
    }
    return text.left(end);
}

// The value of the first tag that has one.
QString firstTagText(const QString& xml, std::initializer_list<const char*> tags) {
    // The order of the list decides, not the order in the document. An element that is present but
    // empty counts as having no value, and the next tag is tried.
    for (const char* tag : tags) {
        QString value = FiscalRender::_xmlTagText(xml, QString::fromLatin1(tag));
        if (!value.isEmpty()) {
            return value;
        }
    }
    return {};
}

// Tests only the start of the text, which is enough because _xmlTagText has already trimmed
// leading whitespace from the value.
bool isWebAddress(const QString& link) {
    return link.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           link.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// Groups of at most 42 lines, each joined with LF.
QStringList textBlocks(const QString& part) {
    QString text = part;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Empty lines are kept by split, and an empty text gives one empty line, so there is at least
    // one block. 100 lines give blocks of 42, 42 and 16.
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList blocks;
    for (qsizetype i = 0; i < lines.size(); i += kLinesPerBlock) {
        blocks.append(lines.mid(i, kLinesPerBlock).join(QLatin1Char('\n')));
    }
    return blocks;
}

// ---- TrueType without its hinting programs --------------------------------------

quint32 be32(const QByteArray& b, qsizetype at) {
    // Each byte goes through quint8 first: where char is signed, 0x80 would otherwise extend to
    // 0xFFFFFF80 and overwrite the higher bytes. There is no bounds check here, so callers compare
    // sizes before they read.
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) |
           (quint32(quint8(b[at + 2])) << 8) | quint32(quint8(b[at + 3]));
}

quint16 be16(const QByteArray& b, qsizetype at) {
    return quint16((quint16(quint8(b[at])) << 8) | quint16(quint8(b[at + 1])));
}

// Overwrites bytes that already exist and does not grow the array; the callers size it first.
void put32(QByteArray& b, qsizetype at, quint32 v) {
    b[at] = char(v >> 24);
    b[at + 1] = char(v >> 16);
    b[at + 2] = char(v >> 8);
    b[at + 3] = char(v);
}

void put16(QByteArray& b, qsizetype at, quint16 v) {
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}

// One glyph of 'glyf' without its instructions; nullopt when it does not
// parse.
std::optional<QByteArray> glyphWithoutInstructions(const QByteArray& glyph) {
    if (glyph.isEmpty()) {
        // Zero length is valid in 'glyf': it is how a glyph without an outline, such as a space,
        // is stored.
        return glyph;
    }
    // Every non-empty glyph starts with a 10-byte header: the contour count and the four values of
    // the bounding box.
    if (glyph.size() < 10) {
        return std::nullopt;
    }
    // Must be read as signed, because a negative count marks a composite glyph.
    const qint16 contours = qint16(be16(glyph, 0));
    if (contours >= 0) {
        // The header is followed by one 16-bit end point per contour and then the instruction
        // length. With 2 contours the length is at 14 and the instructions start at 16; if there
        // are 5 bytes of them, the flags and coordinates resume at 21.
        const qsizetype lengthAt = 10 + 2 * qsizetype(contours);
        if (glyph.size() < lengthAt + 2) {
            return std::nullopt;
        }
        const qsizetype instructions = be16(glyph, lengthAt);
        if (glyph.size() < lengthAt + 2 + instructions) {
            return std::nullopt;
        }
        // The length field itself stays, set to zero, because the format requires it even when
        // there are no instructions.
        QByteArray out = glyph.left(lengthAt + 2);
        put16(out, lengthAt, 0);
        out += glyph.mid(lengthAt + 2 + instructions);
        return out;
    }
    // A composite glyph: its components, the instructions after the last.
    qsizetype at = 10;
    // Each round steps over one component record. The position grows by at least 6 bytes, so
    // malformed data runs into a size check instead of looping forever.
    for (;;) {
        if (glyph.size() < at + 4) {
            return std::nullopt;
        }
        const quint16 flags = be16(glyph, at);
        // A record holds flags and a glyph index (4 bytes), then two arguments as words (0x0001)
        // or bytes, then an optional scale: one value, two values, or a 2 x 2 matrix. Flags 0x0023
        // at position 10 mean word arguments and no scale, so the next record is at 18.
        qsizetype next = at + 4 + ((flags & 0x0001) ? 4 : 2);
        if (flags & 0x0008) {
            next += 2;
        } else if (flags & 0x0040) {
            next += 4;
        } else if (flags & 0x0080) {
            next += 8;
        }
        if (glyph.size() < next) {
            return std::nullopt;
        }
        // 0x0020 says that another component follows; without it this record is the last one.
        if (!(flags & 0x0020)) {
            QByteArray out = glyph.left(next);
            // Cutting at next drops the instruction block. The flag that announces it (0x0100) has
            // to go as well, or a reader would look for a length field past the end of the glyph.
            put16(out, at, quint16(flags & ~0x0100));
            return out;
        }
        at = next;
    }
}

// The font's bytes without the TrueType hinting programs ('fpgm', 'prep',
// 'cvt ' and each glyph's instructions). The PDF writer loads every glyph
// it embeds through the hinting interpreter at the size of the font's own
// units, where hinting changes nothing, and embeds the programs too: a
// third of a receipt's time went there. Anything that does not parse as a
// plain TrueType font is returned as it is.
QByteArray withoutHinting(const QByteArray& font);

} // namespace

QByteArray FiscalRender::_fontWithoutHinting(const QByteArray& font) {
    return withoutHinting(font);
}

namespace {

// Builds a new file from copies of the tables, so each early return can still hand back the input
// untouched, however far the work has got.
QByteArray withoutHinting(const QByteArray& font) {
    // These are the version tags of fonts with TrueType outlines. OpenType fonts with CFF outlines
    // and font collections start with other tags and pass through unchanged.
    if (font.size() < 12 || (be32(font, 0) != 0x00010000 && be32(font, 0) != 0x74727565)) {
        return font;
    }
    const int count = be16(font, 4);
    // The 12-byte header is followed by one 16-byte record per table, and all of the records must
    // be there before the loop reads them.
    if (font.size() < 12 + 16 * count) {
        return font;
    }
    struct Table {
        quint32 tag;
        QByteArray data;
    };
    std::vector<Table> tables;
    const auto tagOf = [](const char* name) {
        return (quint32(quint8(name[0])) << 24) | (quint32(quint8(name[1])) << 16) |
               (quint32(quint8(name[2])) << 8) | quint32(quint8(name[3]));
    };
    for (int i = 0; i < count; ++i) {
        const qsizetype record = 12 + 16 * qsizetype(i);
        const quint32 offset = be32(font, record + 8);
        const quint32 length = be32(font, record + 12);
        // Added in 64 bits because the 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would come out as
        // 0x10 and pass the check.
        if (qint64(offset) + qint64(length) > font.size()) {
            return font;
        }
        tables.push_back({be32(font, record), font.mid(offset, length)});
    }
    const auto find = [&](const char* name) -> QByteArray* {
        for (Table& table : tables) {
            if (table.tag == tagOf(name)) {
                return &table.data;
            }
        }
        return nullptr;
    };
    // These pointers lead into the vector's elements. They hold while the vector is unchanged, so
    // they must not be used after the erase_if below, which moves elements.
    QByteArray* head = find("head");
    QByteArray* maxp = find("maxp");
    QByteArray* loca = find("loca");
    QByteArray* glyf = find("glyf");
    if (!head || !maxp || !loca || !glyf || head->size() < 54 || maxp->size() < 6) {
        return font;
    }
    const int glyphs = be16(*maxp, 4);
    const bool longOffsets = be16(*head, 50) != 0;
    // 'loca' has one entry more than there are glyphs, since each glyph ends where the next
    // begins. With 3 glyphs the short format needs 8 bytes and the long one 16.
    if (loca->size() < (qsizetype(glyphs) + 1) * (longOffsets ? 4 : 2)) {
        return font;
    }
    // The short format stores half of the byte offset, so a stored 50 means byte 100.
    const auto offsetOf = [&](int i) -> qint64 {
        return longOffsets ? qint64(be32(*loca, 4 * qsizetype(i)))
                           : qint64(be16(*loca, 2 * qsizetype(i))) * 2;
    };
    QByteArray newGlyf;
    // Written in the long format whatever the source used, so offsets need no halving.
    QByteArray newLoca((qsizetype(glyphs) + 1) * 4, '\0');
    for (int i = 0; i < glyphs; ++i) {
        const qint64 start = offsetOf(i);
        const qint64 end = offsetOf(i + 1);
        // Offsets that run backwards or past the table mean the font does not parse, and the whole
        // input is returned rather than a partly rewritten font.
        if (start > end || end > glyf->size()) {
            return font;
        }
        // Recorded before the glyph is appended, so it is the glyph's start. An empty glyph adds
        // nothing and shares its offset with the next entry, which keeps its length zero.
        put32(newLoca, 4 * qsizetype(i), quint32(newGlyf.size()));
        const std::optional<QByteArray> glyph = glyphWithoutInstructions(glyf->mid(start, end - start));
        if (!glyph) {
            return font;
        }
        newGlyf += *glyph;
        // Each glyph starts on a 4-byte boundary: one of 21 bytes takes up 24.
        while (newGlyf.size() % 4 != 0) {
            newGlyf += '\0';
        }
    }
    // The extra entry closes the last glyph.
    put32(newLoca, 4 * qsizetype(glyphs), quint32(newGlyf.size()));
    *glyf = newGlyf;
    *loca = newLoca;
    // Has to agree with the new 'loca': with 0 left here, readers would take its 4-byte entries
    // for halved 2-byte offsets.
    put16(*head, 50, 1);
    std::erase_if(tables, [&](const Table& table) {
        return table.tag == tagOf("fpgm") || table.tag == tagOf("prep") || table.tag == tagOf("cvt ");
    });

    const int kept = int(tables.size());
    // The directory header stores values for a binary search, based on the largest power of two
    // not above the table count. For 13 tables the power is 8 and the exponent 3, so the fields
    // become 128, 3 and 13 * 16 - 128 = 80.
    int power = 1;
    int exponent = 0;
    while (power * 2 <= kept) {
        power *= 2;
        ++exponent;
    }
    // Room for the whole directory is reserved first, so table data can be appended behind it
    // while the records are filled in.
    QByteArray out(12 + 16 * qsizetype(kept), '\0');
    put32(out, 0, be32(font, 0));
    put16(out, 4, quint16(kept));
    put16(out, 6, quint16(power * 16));
    put16(out, 8, quint16(exponent));
    put16(out, 10, quint16(kept * 16 - power * 16));
    for (int i = 0; i < kept; ++i) {
        QByteArray data = tables[i].data;
        // Taken before the padding, because the record must hold the table's real length while the
        // checksum covers whole 4-byte words.
        const quint32 length = quint32(data.size());
        while (data.size() % 4 != 0) {
            data += '\0';
        }
        // A table checksum is the sum of its words modulo 2^32, so the unsigned wraparound is
        // intended.
        quint32 sum = 0;
        for (qsizetype at = 0; at < data.size(); at += 4) {
            sum += be32(data, at);
        }
        const qsizetype record = 12 + 16 * qsizetype(i);
        put32(out, record, tables[i].tag);
        put32(out, record + 4, sum);
        // The data is appended right after this, so the current size is its offset. It is a
        // multiple of 4, as both the directory and each padded table are.
        put32(out, record + 8, quint32(out.size()));
        put32(out, record + 12, length);
        out += data;
    }
    return out;
}

// A font loaded from a file's bytes, remembered by content: the font
// database keeps every font added to it, and each receipt would add the
// same one again.
QString applicationFontFamily(const QByteArray& data) {
    static QHash<QByteArray, QString> families;
    // The digest serves as the key, so the cache does not hold on to whole font files, and equal
    // content under two paths is loaded once.
    const QByteArray key = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    const auto found = families.constFind(key);
    if (found != families.constEnd()) {
        return *found;
    }
    const int id = QFontDatabase::addApplicationFontFromData(data);
    const QStringList names = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    QString family = names.isEmpty() ? QString() : names.first();
    // A failed load is not remembered; the empty name tells the caller that the bytes are not a
    // usable font.
    if (!family.isEmpty()) {
        families.insert(key, family);
    }
    return family;
}

// Places the document's elements one below the other from the top left of
// the text area, starting a new page when the next element does not fit.
// Works in device units of the writer.
class PdfFlow {
public:
    // A point is resolution / 72 device units, so 1200 dpi gives about 16.67. Width and height are
    // read once, inside the margins, so the page layout must be set before this object is made.
    // The writer and the painter must outlive it.
    PdfFlow(QPdfWriter& writer, QPainter& painter)
        : _writer(writer), _painter(painter), _unit(writer.resolution() / 72.0), _width(writer.width()),
          _height(writer.height()) {}

    // Does not break the page itself. If the gap runs past the bottom, the next element's makeRoom
    // starts a new page and the gap is dropped.
    void space(double points) { _y += points * _unit; }

    void paragraph(const QString& text, const QFont& font) {
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            // Passing the writer as the paint device makes the layout measure text at the PDF's
            // resolution instead of the screen's.
            QTextLayout layout(line, font, &_writer);
            layout.setTextOption(option);
            layout.beginLayout();
            std::vector<QTextLine> rows;
            for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
                row.setLeadingIncluded(true);
                row.setLineWidth(_width);
                // Every row is laid out at the origin, because draw() adds the real position;
                // stacked positions would be counted on top of _y.
                row.setPosition(QPointF(0, 0));
                rows.push_back(row);
            }
            layout.endLayout();
            // Room is made row by row, so a long wrapped line may continue on the next page.
            for (const QTextLine& row : rows) {
                const double height = row.height();
                makeRoom(height);
                row.draw(&_painter, QPointF(0, _y));
                _y += height;
            }
        }
    }

    void qrCode(const qrcodegen::QrCode& qr) {
        const double side = kQrSide * _unit;
        makeRoom(side);
        const int size = qr.getSize();
        const double module = side / size;
        QPainterPath path;
        // With this rule, rectangles that overlap slightly through rounding stay filled; the
        // odd-even rule would leave the overlap white.
        path.setFillRule(Qt::WindingFill);
        for (int row = 0; row < size; ++row) {
            int col = 0;
            while (col < size) {
                if (!qr.getModule(col, row)) {
                    ++col;
                    continue;
                }
                // Neighbouring dark modules of a row become one rectangle, which avoids hairline
                // gaps between them. A row starting dark, dark, dark, light, dark gives one
                // rectangle 3 modules wide at column 0 and another starting at column 4.
                const int start = col;
                while (col < size && qr.getModule(col, row)) {
                    ++col;
                }
                path.addRect(QRectF(start * module, _y + row * module, (col - start) * module, module));
            }
        }
        _painter.fillPath(path, Qt::black);
        _y += side;
    }

private:
    void makeRoom(double height) {
        // At the top of a page the element is drawn even if it is too tall, because a new page
        // would give it no more room and would leave a blank one behind.
        if (_y > 0 && _y + height > _height) {
            if (!_writer.newPage()) {
                throw PlatformError(PlatformError::Kind::Format,
                                    QStringLiteral("PDF page could not be added"));
            }
            _y = 0;
        }
    }

    QPdfWriter& _writer;
    QPainter& _painter;
    double _unit;
    double _width;
    double _height;
    // Top of the next element, in device units from the top of the text area of the current page.
    double _y = 0;
};

} // namespace

QString FiscalRender::_xmlDecode(const QString& text) {
    QString out = text;
    out.replace(QLatin1String("&lt;"), QLatin1String("<"));
    out.replace(QLatin1String("&gt;"), QLatin1String(">"));
    out.replace(QLatin1String("&quot;"), QLatin1String("\""));
    out.replace(QLatin1String("&apos;"), QLatin1String("'"));
    out.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return out;
}

QString FiscalRender::_htmlEscape(const QString& text) {
    QString out = text;
    // The ampersand must come first, or those of the entities inserted below would be escaped
    // again and "<" would end up as "&amp;lt;".
    out.replace(QLatin1String("&"), QLatin1String("&amp;"));
    out.replace(QLatin1String("<"), QLatin1String("&lt;"));
    out.replace(QLatin1String(">"), QLatin1String("&gt;"));
    out.replace(QLatin1String("\""), QLatin1String("&quot;"));
    out.replace(QLatin1String("'"), QLatin1String("&#39;"));
    return out;
}

QString FiscalRender::_xmlTagText(const QString& xml, const QString& tag) {
    // A dozen tags are read for every receipt: each pattern is compiled
    // once (the UI thread is the only caller).
    static QHash<QString, QRegularExpression> patterns;
    auto found = patterns.constFind(tag);
    if (found == patterns.constEnd()) {
        const QString name = QRegularExpression::escape(tag);
        // After the name only whitespace or ">" may follow, so "url" matches neither "<urls>" nor
        // "<source_url>". The lazy group stops at the first closing tag and uses [\s\S] so that a
        // value can span lines.
        QRegularExpression compiled(QStringLiteral("<") + name +
                                        QStringLiteral("(?:\\s[^>]*)?>([\\s\\S]*?)</") + name +
                                        QStringLiteral(">"),
                                    QRegularExpression::CaseInsensitiveOption);
        compiled.optimize();
        found = patterns.insert(tag, compiled);
    }
    const QRegularExpressionMatch match = found->match(xml);
    if (!match.hasMatch()) {
        return {};
    }
    QString content = match.captured(1);
    // Pretty-printed XML puts line breaks around a CDATA section; they are
    // not part of the value.
    const QString inner = content.trimmed();
    // The opening mark has 9 characters and the closing one 3, so a section of 20 characters
    // leaves a value of 8.
    if (inner.startsWith(QLatin1String("<![CDATA[")) && inner.endsWith(QLatin1String("]]>")) &&
        inner.size() >= 12) {
        content = inner.mid(9, inner.size() - 12);
    }
    return _xmlDecode(content).trimmed();
}

bool FiscalRender::_isReceiptEndLine(const QString& line) {
    // Upper-casing first means that only the capital letters need replacing: "računa" becomes
    // "RAČUNA" and then "RACUNA".
    QString text = line.toUpper();
    text.replace(QChar(0x010C), QLatin1Char('C'));    // Č
    text.replace(QChar(0x0106), QLatin1Char('C'));    // Ć
    text.replace(QChar(0x0160), QLatin1Char('S'));    // Š
    text.replace(QChar(0x017D), QLatin1Char('Z'));    // Ž
    text.replace(QChar(0x0110), QLatin1String("DJ")); // Đ
    return text.contains(QLatin1String("KRAJ")) && text.contains(QLatin1String("FISKALNOG")) &&
           text.contains(QLatin1String("RACUNA"));
}

FiscalRender::JournalParts FiscalRender::_splitJournalForQr(const QString& journal) {
    QString text = journal;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text = withoutTrailingSpace(text);
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Searched from the bottom, so when several lines qualify, the last one marks the split.
    for (qsizetype k = lines.size() - 1; k >= 0; --k) {
        if (_isReceiptEndLine(lines.at(k))) {
            return {withoutTrailingSpace(lines.mid(0, k).join(QLatin1Char('\n'))),
                    withoutTrailingSpace(lines.mid(k).join(QLatin1Char('\n')))};
        }
    }
    return {text, kStandardEndLine};
}

QStringList FiscalRender::fiscalFontFiles() {
    QStringList files;
#ifdef Q_OS_WIN
    // The system's own fonts folder, wherever Windows was installed.
    const QString folder = systemFontsFolder();
    // Without a known folder the Windows names are left out, and the bundled font is the only
    // candidate.
    if (!folder.isEmpty()) {
        for (const char* name : {"consola.ttf", "cour.ttf", "arial.ttf"}) {
            files << folder + QLatin1Char('\\') + QLatin1String(name);
        }
    }
#else
    files << QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf")
          << QStringLiteral("/usr/share/fonts/dejavu/DejaVuSansMono.ttf");
#endif
    // A machine without any of them (Wine, a stripped-down system) still
    // has the one shipped with the program.
    files << bundledFontFile();
    return files;
}

QString FiscalRender::bundledFontFile() {
    // Beside the program actually running, whatever a test makes the
    // system report as its path.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets/DejaVuSansMono.ttf");
}

namespace {

// The PDF embeds a TrueType or OpenType font; a bitmap font (all Wine has
// for "Courier") comes out as black bars or nothing.
bool hasOutlines(const QRawFont& raw) {
    return raw.isValid() && (!raw.fontTable("glyf").isEmpty() || !raw.fontTable("CFF ").isEmpty() ||
                             !raw.fontTable("CFF2").isEmpty());
}

// A glyph with an outline for some visible character of the text.
bool drawsSomeCharacter(const QRawFont& raw, const QString& text) {
    for (const QChar c : text) {
        // Half of a surrogate pair is not a character on its own, and a space has no outline to
        // find.
        if (c.isSpace() || c.isSurrogate() || !raw.supportsCharacter(c)) {
            continue;
        }
        const QList<quint32> glyphs = raw.glyphIndexesForString(QString(c));
        // Glyph 0 is the font's "missing character" shape. It often has an outline of its own, so
        // it must not count as drawn text.
        if (!glyphs.isEmpty() && glyphs.first() != 0 && !raw.pathForGlyph(glyphs.first()).isEmpty()) {
            return true;
        }
    }
    return false;
}

} // namespace

// Resolves the raw font on every call; the ReceiptFont overload reuses what prepareReceiptFont
// worked out once.
bool FiscalRender::_fontDrawsText(const QFont& font, const QString& text) {
    const QRawFont raw = QRawFont::fromFont(font);
    return hasOutlines(raw) && drawsSomeCharacter(raw, text);
}

bool FiscalRender::_fontDrawsText(const ReceiptFont& font, const QString& text) {
    return font.outlines && drawsSomeCharacter(font.raw, text);
}

QCoro::Task<QFont> FiscalRender::_loadFiscalMonoFont() {
    co_return co_await _loadFiscalMonoFont(fiscalFontFiles());
}

QCoro::Task<QFont> FiscalRender::_loadFiscalMonoFont(const QStringList& fontFiles) {
    for (const QString& file : fontFiles) {
        const QString path = nativePath(file);
        // Only a missing file leads on to the next candidate. One that exists but fails to read or
        // load throws, so a damaged font is reported and not silently replaced.
        if (!QFileInfo::exists(path)) {
            continue;
        }
        const FileContent input = readWholeFile(path);
        if (input.error) {
            throw PlatformError(PlatformError::Kind::FileSystem, file + QStringLiteral(": ") + *input.error);
        }
        // Stripped before it is registered, so the font database, and the PDF made from it, get
        // the version without hinting programs.
        const QByteArray data = withoutHinting(input.bytes);
        const QString family = applicationFontFamily(data);
        if (family.isEmpty()) {
            throw PlatformError(PlatformError::Kind::Format,
                                file + QStringLiteral(": not a usable font file"));
        }
        co_return QFont(family);
    }
    // The name may resolve to a font without outlines; fiskPdfFromXml then refuses it through
    // _fontDrawsText.
    QFont courier(QStringLiteral("Courier"));
    courier.setStyleHint(QFont::Courier);
    co_return courier;
}

qrcodegen::QrCode FiscalRender::fiskQrCode(const QString& link) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    const QByteArray utf8 = link.toUtf8();
    // makeSegments reads a C string; a NUL inside the link would cut it.
    const std::vector<QrSegment> segments = utf8.contains('\0')
                                                ? std::vector<QrSegment>{QrSegment::makeBytes(
                                                      std::vector<std::uint8_t>(utf8.cbegin(), utf8.cend()))}
                                                : QrSegment::makeSegments(utf8.constData());
    // A mask of -1 lets the library choose the pattern. A link that does not fit even the largest
    // version (2953 bytes in byte mode at this level) makes encodeSegments throw, and the
    // exception passes to the caller.
    return QrCode::encodeSegments(segments, QrCode::Ecc::LOW, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                  /*boostEcl=*/false);
}

QCoro::Task<QByteArray> FiscalRender::_fiskPdfFromXml(const QString& xml) {
    // The temporary list lives until the co_await is done, which the called coroutine needs, since
    // it holds only a reference to it.
    co_return co_await _fiskPdfFromXml(xml, fiscalFontFiles());
}

QCoro::Task<FiscalRender::ReceiptFont> FiscalRender::prepareReceiptFont(const QStringList& fontFiles) {
    QFont font = co_await _loadFiscalMonoFont(fontFiles);
    // Size and strategy must be set before the raw font is taken from it. Without merging,
    // characters the font lacks are not borrowed from another font, so the font that is checked is
    // the one that draws.
    font.setPointSizeF(kFontSize);
    font.setStyleStrategy(QFont::NoFontMerging);
    QRawFont raw = QRawFont::fromFont(font);
    const bool outlines = hasOutlines(raw);
    co_return ReceiptFont{.font = font, .raw = raw, .outlines = outlines};
}

// Both parameters are references used across a suspension point, so the caller must keep them
// alive until the task finishes.
QCoro::Task<QByteArray> FiscalRender::_fiskPdfFromXml(const QString& xml, const QStringList& fontFiles) {
    // The journal is checked before the font is loaded, as always.
    if (_xmlTagText(xml, QStringLiteral("journal")).isEmpty()) {
        throw PlainError(QStringLiteral("XML fiskalnog računa ne sadrži žurnal."));
    }
    const ReceiptFont font = co_await prepareReceiptFont(fontFiles);
    co_return fiskPdfFromXml(xml, font);
}

QByteArray FiscalRender::fiskPdfFromXml(const QString& xml, const ReceiptFont& receiptFont) {
    const QString journal = _xmlTagText(xml, QStringLiteral("journal"));
    // Checked here too, because this function can be called directly with a font prepared earlier.
    if (journal.isEmpty()) {
        throw PlainError(QStringLiteral("XML fiskalnog računa ne sadrži žurnal."));
    }
    const QString link = firstTagText(xml, {"source_url", "url"});
    const JournalParts parts = _splitJournalForQr(journal);
    const QFont& font = receiptFont.font;
    // Without a font that draws it, the PDF would be empty pages: that is a
    // failed receipt, not a copy.
    if (!_fontDrawsText(receiptFont, journal)) {
        throw PlainError(QStringLiteral("PDF fiskalnog računa nije napravljen: font ") + font.family() +
                         QStringLiteral(" ne prikazuje tekst računa."));
    }

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        // The writer is declared after the buffer and the painter after the writer, so each is
        // destroyed before the object it writes to.
        QPdfWriter writer(&buffer);
        // A4 is about 595 x 842 points, so these margins leave roughly 539 x 786 for the text.
        // PdfFlow reads that area when it is constructed, so this has to come first.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(kMargin, kMargin, kMargin, kMargin), QPageLayout::Point));
        QPainter painter;
        if (!painter.begin(&writer)) {
            throw PlatformError(PlatformError::Kind::Format, QStringLiteral("PDF writer could not start"));
        }
        PdfFlow flow(writer, painter);
        const auto blocks = [&](const QString& part) {
            const QStringList list = textBlocks(part);
            for (qsizetype i = 0; i < list.size(); ++i) {
                // The gap goes only between blocks, not before the first one.
                if (i > 0) {
                    flow.space(kBlockGap);
                }
                flow.paragraph(list.at(i), font);
            }
        };
        blocks(parts.upper);
        // Without a link, the lower part follows the upper one directly. Any non-empty link is
        // encoded here, while the HTML page tells web addresses from other values.
        if (!link.isEmpty()) {
            flow.space(kQrSpace);
            flow.qrCode(fiskQrCode(link));
            flow.space(kQrSpace);
        }
        blocks(parts.lower);
        // Ending the painter completes the document, so the buffer is read only after this has
        // succeeded.
        if (!painter.end()) {
            throw PlatformError(PlatformError::Kind::Format,
                                QStringLiteral("PDF document could not be finished"));
        }
    }
    return buffer.data();
}

QString FiscalRender::_fiskHtmlFromXml(const QString& xml, const QString& pfr) {
    // Values are escaped as they are read, so they can be joined into the page below as they
    // stand. The link stays raw until its scheme has been tested.
    const QString journal = _htmlEscape(_xmlTagText(xml, QStringLiteral("journal")));
    const QString link = firstTagText(xml, {"source_url", "url"});
    const QString seller = _htmlEscape(firstTagText(xml, {"naziv_prodavca", "fnaziv"}));
    const QString sellerPib = _htmlEscape(firstTagText(xml, {"pib_prodavca", "fpib"}));
    const QString amount = _htmlEscape(firstTagText(xml, {"za_uplatu", "iznos"}));
    const QString time = _htmlEscape(firstTagText(xml, {"pfr_vreme", "vreme"}));
    const QString counter = _htmlEscape(_xmlTagText(xml, QStringLiteral("brojac")));
    const QString number = _htmlEscape(pfr);

    // Only a web address may become a link: a "javascript:" or "data:" value
    // from the server must not turn into something a click runs.
    QString linkParagraph;
    if (isWebAddress(link)) {
        linkParagraph = QStringLiteral("<p><a href=\"") + _htmlEscape(link) +
                        QStringLiteral("\">Provera računa na SUF/TaxCore</a></p>");
    } else if (!link.isEmpty()) {
        linkParagraph = QStringLiteral("<p>") + _htmlEscape(link) + QStringLiteral("</p>");
    }

    // The link paragraph has its own place in the list and stays there as an empty line when there
    // is no link.
    const QStringList lines = {
        QStringLiteral("<!DOCTYPE html>"),
        QStringLiteral("<html lang=\"sr\">"),
        QStringLiteral("<head>"),
        QStringLiteral("<meta charset=\"utf-8\">"),
        QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
        QStringLiteral("<title>Fiskalni račun ") + number + QStringLiteral("</title>"),
        QStringLiteral("<style>"),
        QStringLiteral("body{font-family:Arial,Helvetica,sans-serif;margin:24px;background:#fff;color:#111}"),
        QStringLiteral(
            ".card{max-width:900px;margin:auto;border:1px solid #ccc;border-radius:8px;padding:20px}"),
        QStringLiteral("h1{font-size:20px;margin:0 0 16px}.meta{display:grid;grid-template-columns:180px "
                       "1fr;gap:6px 12px;margin-bottom:18px}"),
        QStringLiteral(".meta b{font-weight:600}pre{font-family:Consolas,\"Courier "
                       "New\",monospace;font-size:13px;line-height:1.25;white-space:pre-wrap;border-top:1px "
                       "solid #ddd;padding-top:16px}"),
        QStringLiteral("a{color:#0645ad}"),
        QStringLiteral("</style>"),
        QStringLiteral("</head>"),
        QStringLiteral("<body><div class=\"card\">"),
        QStringLiteral("<h1>Fiskalni račun</h1>"),
        QStringLiteral("<div class=\"meta\">"),
        QStringLiteral("<b>PFR broj računa</b><span>") + number + QStringLiteral("</span>"),
        QStringLiteral("<b>Prodavac</b><span>") + seller + QStringLiteral("</span>"),
        QStringLiteral("<b>PIB prodavca</b><span>") + sellerPib + QStringLiteral("</span>"),
        QStringLiteral("<b>Brojač računa</b><span>") + counter + QStringLiteral("</span>"),
        QStringLiteral("<b>Ukupan iznos</b><span>") + amount + QStringLiteral("</span>"),
        QStringLiteral("<b>PFR vreme</b><span>") + time + QStringLiteral("</span>"),
        QStringLiteral("</div>"),
        linkParagraph,
        QStringLiteral("<pre>") + journal + QStringLiteral("</pre>"),
        QStringLiteral("</div></body></html>"),
    };
    return lines.join(QLatin1Char('\n'));
}

QByteArray FiscalRender::fiskHtmlFileBytes(const QString& html) {
    QString text = html;
    // Everything is brought to LF first; replacing LF directly would turn an existing CR LF into
    // CR CR LF. "a\r\nb\rc\n" comes out as "a\r\nb\r\nc\r\n".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text.toUtf8();
}

} // namespace qor
