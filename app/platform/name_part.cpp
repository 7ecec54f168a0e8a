/*
 * Judges whether a text can stand as one path element on Windows, and builds the keys by which
 * elements and whole paths are compared there. The check runs from length and ending through each
 * code point to the device names, and one failure refuses the name. The keys accept names the
 * check refuses and drop the final dots and blanks that it rejects. Everything is worked out from
 * the text alone, without asking the file system.
 */
#include "platform/name_part.h"

#include <QStringView>

namespace qor {

namespace {

constexpr qsizetype kMaxNameLength = 255;

// The name up to its first dot, final blanks dropped: what Windows compares
// with its device names.
QStringView deviceStem(QStringView part) {
    // The first dot counts, not the last: "aux.tar.gz" gives "aux" and is a device name.
    const qsizetype dot = part.indexOf(QLatin1Char('.'));
    QStringView stem = dot < 0 ? part : part.left(dot);
    while (!stem.isEmpty() && stem.back() == QLatin1Char(' ')) {
        stem.chop(1);
    }
    return stem;
}

bool isDeviceName(QStringView part) {
    const QStringView stem = deviceStem(part);
    for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
        if (stem.compare(QLatin1String(device), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    // Numbered devices have exactly four units: "COM1" goes on to the digit test, while "COM10"
    // has five and is an ordinary name.
    if (stem.size() != 4) {
        return false;
    }
    const QStringView prefix = stem.left(3);
    if (prefix.compare(QLatin1String("COM"), Qt::CaseInsensitive) != 0 &&
        prefix.compare(QLatin1String("LPT"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    // Windows also reserves the superscript digits 1 to 3 there.
    const QChar digit = stem.at(3);
    return (digit >= QLatin1Char('1') && digit <= QLatin1Char('9')) || digit == QChar(0x00B9) ||
           digit == QChar(0x00B2) || digit == QChar(0x00B3);
}

bool isRefusedCharacter(char32_t c) {
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
        return true;
    default:
        break;
    }
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format ||
           category == QChar::Other_Surrogate;
}

} // namespace

bool isPortableNamePart(const QString& part) {
    if (part.isEmpty() || part.size() > kMaxNameLength) {
        return false;
    }
    if (part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' '))) {
        return false;
    }
    for (qsizetype i = 0; i < part.size(); ++i) {
        char32_t c = part.at(i).unicode();
        // A complete pair is judged as one code point and its second half skipped. A lone half
        // keeps its own value, whose category is Other_Surrogate, and is refused below.
        if (QChar::isHighSurrogate(c) && i + 1 < part.size() && part.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(part.at(i), part.at(i + 1));
            ++i;
        }
        if (isRefusedCharacter(c)) {
            return false;
        }
    }
    return !isDeviceName(part);
}

QString windowsNameKey(const QString& part) {
    QStringView kept(part);
    // An element made only of dots and blanks, such as "..", ends with an empty key.
    while (!kept.isEmpty() && (kept.back() == QLatin1Char('.') || kept.back() == QLatin1Char(' '))) {
        kept.chop(1);
    }
    // One to one, as the file system's case table works: QString::toUpper
    // would make "SS" of "ß".
    QString key;
    key.reserve(kept.size());
    for (qsizetype i = 0; i < kept.size(); ++i) {
        const QChar c = kept.at(i);
        // A letter stored as a pair has its upper case only as a whole code point; its halves
        // taken singly would stay unchanged.
        if (c.isHighSurrogate() && i + 1 < kept.size() && kept.at(i + 1).isLowSurrogate()) {
            const char32_t upper = QChar::toUpper(QChar::surrogateToUcs4(c, kept.at(i + 1)));
            key += QString::fromUcs4(&upper, 1);
            ++i;
        } else {
            key += c.toUpper();
        }
    }
    return key;
}

QString windowsPathKey(const QStringList& parts) {
    QStringList keys;
    keys.reserve(parts.size());
    for (const QString& part : parts) {
        keys.append(windowsNameKey(part));
    }
    // The separator keeps element borders visible: "a", "b." gives "A/B", while the single element
    // "ab" gives "AB".
    return keys.join(QLatin1Char('/'));
}

} // namespace qor
