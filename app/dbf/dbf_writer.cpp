/*
 * Turns rows or single values into the bytes of a DBF file. The constructor lays the fields out as
 * columns with fixed offsets and keeps the first layout problem as a message, which header and
 * appendRecord throw through check before they write anything. Each record starts as a run of
 * spaces, and a writer chosen by the column's kind fills its slice, so a writer that returns early
 * leaves the field blank. Both encode overloads chain the header, the records and the end mark,
 * and a streaming caller has to keep the same order.
 */
#include "dbf/dbf_writer.h"

#include "dbf/dbf_cp1250.h"
#include "dbf/dbf_number.h"
#include "platform/clock.h"
#include "platform/errors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qor {

namespace {

// A field descriptor stores the length and the decimals in one byte each.
constexpr int kMaxFieldWidth = 255;
// Header and record lengths are 16-bit numbers in the file.
constexpr int kMaxFields = (0xFFFF - 33) / 32;
constexpr int kMaxRecordLength = 0xFFFF;

[[noreturn]] void fail(const QString& message) {
    throw PlatformError(PlatformError::Kind::Format, message);
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
// return. Bytes of multi-byte UTF-8 characters never fall in it, signed char or not.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The text form of a value, as a view into the value, into buf or into
// slow (arrays, objects).
struct TextOf {
    // Ample for a 64-bit integer (at most 20 characters) and for the shortest form of a double. A
    // returned view may point in here or into slow, so the TextOf has to outlive the view, and the
    // next call overwrites the earlier result.
    char buf[64];
    std::string slow;

    std::string_view operator()(const DbfValueIn& v) {
        switch (v.kind) {
        case DbfValueIn::Kind::Absent:
            return {};
        case DbfValueIn::Kind::Boolean:
            return v.boolean ? "true" : "false";
        case DbfValueIn::Kind::Integer:
            return {buf, std::size_t(std::to_chars(buf, buf + sizeof buf, v.integer).ptr - buf)};
        case DbfValueIn::Kind::Unsigned:
            return {buf, std::size_t(std::to_chars(buf, buf + sizeof buf, v.unsignedInteger).ptr - buf)};
        case DbfValueIn::Kind::Float:
            return floatText(v.number);
        case DbfValueIn::Kind::Text:
            // Not copied: the view leads to the caller's bytes.
            return v.text;
        case DbfValueIn::Kind::Other:
            slow = v.other ? textForm(*v.other).toStdString() : std::string();
            return slow;
        }
        return {};
    }

    // doubleText of the text forms: shortest round trip, whole values
    // with ".0".
    std::string_view floatText(double value) {
        // NaN and the infinities are spelled out first: to_chars would give "nan" and "inf", and
        // the step below would add ".0" to them.
        if (std::isnan(value)) {
            return "NaN";
        }
        if (std::isinf(value)) {
            return value > 0 ? "Infinity" : "-Infinity";
        }
        // Two bytes of buf are held back for the ".0". The value 5 comes out as "5" and becomes
        // "5.0", while "0.25" and "1e+30" already hold a '.' or an 'e' and stay as they are.
        char* end = std::to_chars(buf, buf + sizeof buf - 2, value).ptr;
        if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
            *end++ = '.';
            *end++ = '0';
        }
        return {buf, std::size_t(end - buf)};
    }
};

// Trimmed the way QString trims; texts outside ASCII go through QString.
std::string_view trimmed(std::string_view text, std::string& slow) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    // QString also trims spaces outside ASCII, such as the no-break space, which the loops above
    // leave in place. The result then lives in slow, so the caller's string has to last as long as
    // the view.
    if (!isAscii(text)) {
        slow = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
        return slow;
    }
    return text;
}

// Places the code page bytes of a text in a field that already holds
// spaces: left-aligned, or right-aligned; a longer text keeps its first
// `length` bytes either way.
void placeText(std::string_view utf8, bool rightAligned, char* out, int length) {
    if (!rightAligned) {
        dbfCp1250EncodeUtf8(utf8, out, std::size_t(length));
        return;
    }
    // The constructor limits a field to 255 bytes, so the encoded text fits. It is encoded here
    // first because its start in the field depends on its length in code page bytes, which can
    // differ from its UTF-8 length: 2 bytes in a field of 5 start at offset 3.
    char bytes[256];
    const std::size_t m = dbfCp1250EncodeUtf8(utf8, bytes, std::size_t(length));
    std::memcpy(out + length - int(m), bytes, m);
}

// For the error message: type N with length 10 and 2 decimals reads "N 10.2".
QString fieldLabel(const DbfField& f) {
    return f.type + QLatin1Char(' ') + QString::number(f.length) + QLatin1Char('.') +
           QString::number(f.decimals);
}

// The text with "," read as the decimal point, in `shortText` or, for a
// long text, in `longText`; number texts are short.
std::string_view withDecimalPoint(std::string_view text, char (&shortText)[64], std::string& longText) {
    char* dotted = shortText;
    if (text.size() > sizeof shortText) {
        longText.resize(text.size());
        dotted = longText.data();
    }
    std::replace_copy(text.begin(), text.end(), dotted, ',', '.');
    return {dotted, text.size()};
}

// A number right-aligned in its decimals; a text that is no number is
// placed as it is, and a number that does not fit fails.
void writeNumber(const DbfField& f, const DbfValueIn& value, char* out) {
    TextOf textOf;
    std::string slow;
    // A literal counts only for Float and is taken without trimming; any other value goes through
    // its text form. An absent value gives an empty text and leaves the field blank.
    const std::string_view text = value.kind == DbfValueIn::Kind::Float && !value.literal.empty()
                                      ? value.literal
                                      : trimmed(textOf(value), slow);
    if (text.empty()) {
        return;
    }
    char shortText[64];
    std::string longText;
    // The scan reads a copy with the comma replaced, while text keeps the original spelling. A
    // text that is no number, and the error message, therefore show the value as it came in.
    const auto number = dbfnum::scan(withDecimalPoint(text, shortText, longText));
    if (!number) {
        placeText(text, true, out, f.length);
        return;
    }
    char fixed[dbfnum::kMaxFixed];
    // A length of 0 means that the number does not fit in f.length bytes. Nothing has been copied
    // to out by then.
    const std::size_t fixedLength = dbfnum::fixedText(*number, f.decimals, fixed, std::size_t(f.length));
    if (fixedLength == 0) {
        fail(QStringLiteral("Vrednost ") + QString::fromUtf8(text.data(), qsizetype(text.size())) +
             QStringLiteral(" ne staje u polje ") + f.name + QStringLiteral(" (") + fieldLabel(f) +
             QStringLiteral(")."));
    }
    // The left part keeps its spaces: "12.50" in a field of 8 starts at offset 3.
    std::memcpy(out + f.length - int(fixedLength), fixed, fixedLength);
}

// The first eight digits of the value's text (YYYYMMDD); blank when it has
// fewer.
void writeDate(int length, const DbfValueIn& value, char* out) {
    if (value.kind == DbfValueIn::Kind::Absent) {
        return;
    }
    TextOf textOf;
    char digits[8];
    std::size_t n = 0;
    // Anything but a digit is skipped, so "2026-03-14T10:00" and the integer 20260314 both give
    // 20260314. The digits keep the order they stand in, so the text has to name the year first.
    for (char c : textOf(value)) {
        if (c >= '0' && c <= '9') {
            digits[n++] = c;
            if (n == 8) {
                // A field narrower than eight bytes takes only the leading digits, so the copy
                // never reaches into the next field; a wider one keeps spaces after them.
                std::memcpy(out, digits, std::size_t(std::min(8, length)));
                return;
            }
        }
    }
}

// The words are compared with an upper-cased value, so they have to be upper-case here. A word
// longer than "FALSE" would also need a higher length limit in logicalLetter, and more than eight
// letters a larger buffer there.
constexpr const char* kYesWords[] = {"T", "Y", "1", "TRUE", "DA"};
constexpr const char* kNoWords[] = {"F", "N", "0", "FALSE", "NE"};

// 'T' for a word of the yes list, 'F' of the no list, '?' otherwise, as
// `same` compares a listed word with the value's.
template <typename Same>
char letterOf(Same same) {
    const auto listed = [&](const auto& words) {
        return std::any_of(std::begin(words), std::end(words), same);
    };
    return listed(kYesWords) ? 'T' : listed(kNoWords) ? 'F' : '?';
}

// The letter of a word in any letter case.
char logicalLetter(std::string_view word) {
    if (isAscii(word)) {
        // The words are at most five letters; anything longer is "?".
        if (word.size() > 5) {
            return '?';
        }
        char up[8];
        for (std::size_t i = 0; i < word.size(); ++i) {
            up[i] = word[i] >= 'a' && word[i] <= 'z' ? char(word[i] - 'a' + 'A') : word[i];
        }
        const std::string_view upper(up, word.size());
        return letterOf([&](const char* listed) { return upper == listed; });
    }
    // Upper-casing outside ASCII can make such a word ("ſ" becomes "S").
    const QString upper = QString::fromUtf8(word.data(), qsizetype(word.size())).toUpper();
    return letterOf([&](const char* listed) { return upper == QLatin1String(listed); });
}

// An absent value is written as '?' instead of being left blank, and so is a text in neither word
// list. An integer 1 or 0 goes through its text and gives 'T' or 'F'.
void writeLogical(int length, const DbfValueIn& value, char* out) {
    char letter = '?';
    if (value.kind == DbfValueIn::Kind::Boolean) {
        letter = value.boolean ? 'T' : 'F';
    } else if (value.kind != DbfValueIn::Kind::Absent) {
        TextOf textOf;
        std::string slow;
        letter = logicalLetter(trimmed(textOf(value), slow));
    }
    // The constructor accepts a length of 0. Without this test the letter would land in the next
    // field, or behind the record if this is the last one.
    if (length > 0) {
        out[0] = letter;
    }
}

// The low 32 bits of the value; 0 for what is no number.
std::uint32_t integerBits(const DbfValueIn& value) {
    switch (value.kind) {
    case DbfValueIn::Kind::Integer:
        // Unsigned conversion wraps, so a negative value keeps its two's complement bits: -1
        // becomes 0xFFFFFFFF.
        return std::uint32_t(std::uint64_t(value.integer));
    case DbfValueIn::Kind::Unsigned:
        return std::uint32_t(value.unsignedInteger);
    default:
        break;
    }
    // Floats go through their exact decimal form as well, so values beyond
    // 64 bits keep their low bits instead of overflowing.
    TextOf textOf;
    std::string slow;
    // A copy, because the comma is replaced in place and the view may point into the caller's
    // text.
    std::string text(trimmed(textOf(value), slow));
    std::replace(text.begin(), text.end(), ',', '.');
    const auto number = dbfnum::scan(text);
    return number ? dbfnum::low32Bits(*number) : 0;
}

// Little-endian; the field is always four bytes wide.
void writeInteger(const DbfValueIn& value, char* out) {
    const std::uint32_t bits = integerBits(value);
    // The lowest byte goes first: 258 is 0x102 and is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) {
        out[i] = char(bits >> (8 * i));
    }
}

// The text is not trimmed, unlike in number and logical fields, so leading spaces reach the file.
void writeText(int length, const DbfValueIn& value, char* out) {
    if (value.kind != DbfValueIn::Kind::Absent) {
        TextOf textOf;
        placeText(textOf(value), false, out, length);
    }
}

} // namespace

bool fieldKeyMatches(std::string_view key, const std::string& lowerName) {
    // A character outside ASCII can have an ASCII lower-case form (the Kelvin sign becomes "k"),
    // so such a key may still match and has to go through QString.
    if (!isAscii(key)) {
        return QString::fromUtf8(key.data(), qsizetype(key.size())).toLower().toStdString() == lowerName;
    }
    // Equal sizes also keep the index into lowerName within range below.
    if (key.size() != lowerName.size()) {
        return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
        if (c != lowerName[i]) {
            return false;
        }
    }
    return true;
}

// The result borrows from the JSON value: text is a view into its string and other points to the
// value itself. The JSON has to stay alive and unchanged until the field is written. A null
// pointer gives an absent value, as JSON null does.
DbfValueIn DbfValueIn::of(const Json* value) {
    DbfValueIn v;
    if (!value) {
        return v;
    }
    switch (value->type()) {
    case Json::value_t::boolean:
        v.kind = Kind::Boolean;
        v.boolean = value->get<bool>();
        break;
    case Json::value_t::number_integer:
        v.kind = Kind::Integer;
        v.integer = value->get<std::int64_t>();
        break;
    // Kept apart from the signed case because values above the signed 64-bit maximum would not fit
    // there.
    case Json::value_t::number_unsigned:
        v.kind = Kind::Unsigned;
        v.unsignedInteger = value->get<std::uint64_t>();
        break;
    // The literal stays empty here, so a number field formats the double through floatText.
    case Json::value_t::number_float:
        v.kind = Kind::Float;
        v.number = value->get<double>();
        break;
    case Json::value_t::string:
        v.kind = Kind::Text;
        v.text = value->get_ref<const std::string&>();
        break;
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        v.kind = Kind::Other;
        v.other = value;
        break;
    case Json::value_t::null:
    case Json::value_t::discarded:
        break;
    }
    return v;
}

// Problems are stored and not thrown, so a writer with a bad layout can be built and fails on
// first use. After an early return the columns may be incomplete and the record length is still 1,
// so every method that relies on them calls check first.
DbfWriter::DbfWriter(QList<DbfField> fields) : _fields(std::move(fields)) {
    // The limit works out to 2046 fields: their header takes 32 * 2046 + 33 = 65505 bytes, and one
    // more field would need 65537, beyond 16 bits.
    if (_fields.size() > kMaxFields) {
        _error = QStringLiteral("DBF fajl može imati najviše %1 polja, a zadato je %2.")
                     .arg(kMaxFields)
                     .arg(_fields.size());
        return;
    }
    // Byte 0 of a record is its deletion flag, so the first field starts at 1.
    int offset = 1;
    for (const DbfField& given : _fields) {
        const DbfField f = given.normalized();
        QString invalid;
        for (QChar c : f.name) {
            // Each offending character is listed once, however often the name repeats it.
            if (c.unicode() >= 0x80 && !invalid.contains(c)) {
                invalid += c;
            }
        }
        if (!invalid.isEmpty()) {
            _error = QStringLiteral("Naziv polja ") + f.name +
                     QStringLiteral(" ima znakove koji nisu ASCII: ") + invalid + QLatin1Char('.');
            return;
        }
        if (f.type.isEmpty()) {
            _error = QStringLiteral("Polje ") + f.name + QStringLiteral(" nema tip.");
            return;
        }
        // The upper bound also protects the 256-byte buffer in placeText.
        if (f.length < 0 || f.length > kMaxFieldWidth) {
            _error = QStringLiteral("Polje ") + f.name + QStringLiteral(" ima dužinu ") +
                     QString::number(f.length) +
                     QStringLiteral(", a DBF polje može imati od 0 do 255 bajtova.");
            return;
        }
        if (f.decimals < 0 || f.decimals > kMaxFieldWidth) {
            _error = QStringLiteral("Polje ") + f.name + QStringLiteral(" ima ") +
                     QString::number(f.decimals) + QStringLiteral(" decimala, a DBF dozvoljava od 0 do 255.");
            return;
        }
        // "N" and "F" share one writer, though the header still stores the field's own type
        // letter. A type not named here is written as text.
        char kind = 'C';
        if (f.type == QLatin1String("N") || f.type == QLatin1String("F")) {
            kind = 'N';
        } else if (f.type == QLatin1String("D") || f.type == QLatin1String("L") ||
                   f.type == QLatin1String("I")) {
            kind = char(f.type[0].unicode());
        }
        _columns.push_back(Column{f, f.name.toLower().toStdString(), kind, offset});
        offset += f.length;
    }
    // Checking the sum once after the loop is enough: 2046 fields of 255 bytes come to 521731 with
    // the flag, far from overflowing an int.
    if (offset > kMaxRecordLength) {
        _error = QStringLiteral("DBF zapis bi imao %1 bajtova, a može najviše %2.")
                     .arg(offset)
                     .arg(kMaxRecordLength);
        return;
    }
    _recordLength = offset;
}

void DbfWriter::check() const {
    if (_error) {
        fail(*_error);
    }
}

QByteArray DbfWriter::header(std::uint32_t recordCount) const {
    check();
    const int n = int(_columns.size());
    // 32 bytes of file data, 32 for each field and one closing byte; three fields give 129.
    const int headerLength = 32 * n + 33;
    // The zero fill matters: bytes not set below stay zero, including the rest of a short field
    // name.
    QByteArray out(headerLength, '\0');
    auto* b = reinterpret_cast<unsigned char*>(out.data());
    const QDate today = clock().now().date();
    b[0] = 0x03;
    // The year is stored as an offset from 1900, so 2026 becomes 126.
    b[1] = static_cast<unsigned char>(today.year() - 1900);
    b[2] = static_cast<unsigned char>(today.month());
    b[3] = static_cast<unsigned char>(today.day());
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, as for the two lengths below: 1000 records give E8 03 00 00.
        b[4 + i] = static_cast<unsigned char>(recordCount >> (8 * i));
    }
    b[8] = static_cast<unsigned char>(headerLength);
    b[9] = static_cast<unsigned char>(headerLength >> 8);
    b[10] = static_cast<unsigned char>(_recordLength);
    b[11] = static_cast<unsigned char>(_recordLength >> 8);
    for (int i = 0; i < n; ++i) {
        const DbfField& f = _columns[std::size_t(i)].field;
        unsigned char* d = b + 32 + 32 * i;
        // Ten characters at most, so a zero always ends the name before the type letter at byte
        // 11. Names are plain ASCII by now, so Latin-1 loses nothing.
        const QByteArray name = f.name.left(10).toLatin1();
        std::memcpy(d, name.constData(), std::size_t(name.size()));
        const QString letter = f.type.left(1);
        // The constructor refuses an empty type, so there is a letter to encode.
        d[11] = static_cast<unsigned char>(dbfCp1250Encode(letter).at(0));
        d[16] = static_cast<unsigned char>(f.length);
        d[17] = static_cast<unsigned char>(f.decimals);
    }
    // The closing byte of the field list.
    b[headerLength - 1] = 0x0D;
    return out;
}

// out is the first byte of the column's slice and must already hold spaces, since the writers fill
// in only what they have.
void DbfWriter::writeField(const Column& column, const DbfValueIn& value, char* out) const {
    switch (column.kind) {
    case 'N':
        writeNumber(column.field, value, out);
        return;
    case 'D':
        writeDate(column.field.length, value, out);
        return;
    case 'L':
        writeLogical(column.field.length, value, out);
        return;
    case 'I':
        writeInteger(value, out);
        return;
    default:
        writeText(column.field.length, value, out);
        return;
    }
}

void DbfWriter::appendRecord(QByteArray& out, const DbfValueIn* values) const {
    check();
    const qsizetype start = out.size();
    // The spaces serve both as the deletion flag of a live record and as the blank content of each
    // field.
    out.resize(start + _recordLength, ' ');
    // Taken after the resize, which may move the buffer.
    char* record = out.data() + start;
    try {
        for (std::size_t i = 0; i < _columns.size(); ++i) {
            writeField(_columns[i], values[i], record + _columns[i].offset);
        }
    } catch (...) {
        // No half record is left behind.
        out.resize(start);
        throw;
    }
}

void DbfWriter::appendRecord(QByteArray& out, const Json& row) const {
    // Each entry starts as absent, so a field without a matching key needs no further care. A row
    // that is no object still produces a record, which keeps the number of records equal to the
    // count in the header.
    std::vector<DbfValueIn> values(_columns.size());
    if (row.is_object()) {
        for (std::size_t i = 0; i < _columns.size(); ++i) {
            for (const auto& [key, value] : row.items()) {
                if (fieldKeyMatches(key, _columns[i].lowerName)) {
                    values[i] = DbfValueIn::of(&value);
                    break;
                }
            }
        }
    }
    appendRecord(out, values.data());
}

QByteArray DbfWriter::encode(const std::vector<Json>& rows) const {
    QByteArray out = header(std::uint32_t(rows.size()));
    // Room for the records and the end mark, so the buffer need not grow row by row. If a row
    // fails, the exception leaves encode and no part of the file is returned.
    out.reserve(out.size() + qsizetype(rows.size()) * _recordLength + 1);
    for (const Json& row : rows) {
        appendRecord(out, row);
    }
    out.append(kEndOfFile);
    return out;
}

QByteArray DbfWriter::encode(const Json& rows) const {
    // The count has to match the records appended below. Anything but an array gives a header with
    // count 0, followed directly by the end mark.
    QByteArray out = header(rows.is_array() ? std::uint32_t(rows.size()) : 0);
    if (rows.is_array()) {
        out.reserve(out.size() + qsizetype(rows.size()) * _recordLength + 1);
        for (const Json& row : rows) {
            appendRecord(out, row);
        }
    }
    out.append(kEndOfFile);
    return out;
}

} // namespace qor
