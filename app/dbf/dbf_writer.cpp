#include "dbf/dbf_writer.h"

#include "dbf/dbf_cp1250.h"
#include "dbf/dbf_number.h"
#include "platform/clock.h"
#include "platform/errors.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qor {

namespace {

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

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trimmed(std::string_view text) {
    if (!isAscii(text)) {
        return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
    }
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string upper(std::string text) {
    if (!isAscii(text)) {
        return QString::fromStdString(text).toUpper().toStdString();
    }
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return text;
}

template <typename T>
std::string decimal(T value) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, end);
}

// The text form of a value as text fields and the text-based rules see it.
std::string textOf(const DbfValueIn& v) {
    switch (v.kind) {
    case DbfValueIn::Kind::Absent:
        return std::string();
    case DbfValueIn::Kind::Boolean:
        return v.boolean ? "true" : "false";
    case DbfValueIn::Kind::Integer:
        return decimal(v.integer);
    case DbfValueIn::Kind::Unsigned:
        return decimal(v.unsignedInteger);
    case DbfValueIn::Kind::Float:
        return doubleText(v.number).toStdString();
    case DbfValueIn::Kind::Text:
        return std::string(v.text);
    case DbfValueIn::Kind::Other:
        return v.other ? textForm(*v.other).toStdString() : std::string();
    }
    return std::string();
}

// Places the code page bytes of a text in a field that already holds
// spaces: left-aligned, or right-aligned; a longer text keeps its first
// `length` bytes either way.
void placeText(std::string_view utf8, bool rightAligned, char* out, int length) {
    std::string bytes;
    bytes.reserve(utf8.size());
    dbfCp1250EncodeUtf8(utf8, bytes);
    const std::size_t m = std::min(bytes.size(), std::size_t(length));
    std::memcpy(out + (rightAligned ? length - int(m) : 0), bytes.data(), m);
}

// Case-insensitive key match; the field name is lower-case ASCII.
bool keyMatches(const std::string& key, const std::string& lowerName) {
    if (isAscii(key)) {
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
    return QString::fromStdString(key).toLower().toStdString() == lowerName;
}

QString fieldLabel(const DbfField& f) {
    return f.type + QLatin1Char(' ') + QString::number(f.length) + QLatin1Char('.') +
           QString::number(f.decimals);
}

} // namespace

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
    case Json::value_t::number_unsigned:
        v.kind = Kind::Unsigned;
        v.unsignedInteger = value->get<std::uint64_t>();
        break;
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

DbfWriter::DbfWriter(QList<DbfField> fields) : _fields(std::move(fields)) {
    if (_fields.size() > kMaxFields) {
        _error = QStringLiteral("DBF fajl može imati najviše %1 polja, a zadato je %2.")
                     .arg(kMaxFields)
                     .arg(_fields.size());
        return;
    }
    int offset = 1;
    for (const DbfField& given : _fields) {
        const DbfField f = given.normalized();
        QString invalid;
        for (QChar c : f.name) {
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
    const int headerLength = 32 * n + 33;
    QByteArray out(headerLength, '\0');
    auto* b = reinterpret_cast<unsigned char*>(out.data());
    const QDate today = clock().now().date();
    b[0] = 0x03;
    b[1] = static_cast<unsigned char>(today.year() - 1900);
    b[2] = static_cast<unsigned char>(today.month());
    b[3] = static_cast<unsigned char>(today.day());
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = static_cast<unsigned char>(recordCount >> (8 * i));
    }
    b[8] = static_cast<unsigned char>(headerLength);
    b[9] = static_cast<unsigned char>(headerLength >> 8);
    b[10] = static_cast<unsigned char>(_recordLength);
    b[11] = static_cast<unsigned char>(_recordLength >> 8);
    for (int i = 0; i < n; ++i) {
        const DbfField& f = _columns[std::size_t(i)].field;
        unsigned char* d = b + 32 + 32 * i;
        const QByteArray name = f.name.left(10).toLatin1();
        std::memcpy(d, name.constData(), std::size_t(name.size()));
        const QString letter = f.type.left(1);
        d[11] = static_cast<unsigned char>(dbfCp1250Encode(letter).at(0));
        d[16] = static_cast<unsigned char>(f.length);
        d[17] = static_cast<unsigned char>(f.decimals);
    }
    b[headerLength - 1] = 0x0D;
    return out;
}

void DbfWriter::writeField(const Column& column, const DbfValueIn& value, char* out) const {
    const DbfField& f = column.field;
    const int length = f.length;
    switch (column.kind) {
    case 'N': {
        const std::string text = trimmed(textOf(value));
        if (text.empty()) {
            return;
        }
        std::string dotted = text;
        std::replace(dotted.begin(), dotted.end(), ',', '.');
        const auto number = dbfnum::scan(dotted);
        if (!number) {
            placeText(text, true, out, length);
            return;
        }
        const auto fixed = dbfnum::fixedText(*number, f.decimals, std::size_t(length));
        if (!fixed) {
            fail(QStringLiteral("Vrednost ") + QString::fromStdString(text) +
                 QStringLiteral(" ne staje u polje ") + f.name + QStringLiteral(" (") + fieldLabel(f) +
                 QStringLiteral(")."));
        }
        std::memcpy(out + length - int(fixed->size()), fixed->data(), fixed->size());
        return;
    }
    case 'D': {
        if (value.kind == DbfValueIn::Kind::Absent) {
            return;
        }
        std::string digits;
        for (char c : textOf(value)) {
            if (c >= '0' && c <= '9') {
                digits.push_back(c);
            }
        }
        if (digits.size() >= 8) {
            std::memcpy(out, digits.data(), std::size_t(std::min(8, length)));
        }
        return;
    }
    case 'L': {
        char letter = '?';
        if (value.kind == DbfValueIn::Kind::Boolean) {
            letter = value.boolean ? 'T' : 'F';
        } else if (value.kind != DbfValueIn::Kind::Absent) {
            const std::string word = upper(trimmed(textOf(value)));
            if (word == "T" || word == "Y" || word == "1" || word == "TRUE" || word == "DA") {
                letter = 'T';
            } else if (word == "F" || word == "N" || word == "0" || word == "FALSE" || word == "NE") {
                letter = 'F';
            }
        }
        if (length > 0) {
            out[0] = letter;
        }
        return;
    }
    case 'I': {
        std::uint32_t bits = 0;
        switch (value.kind) {
        case DbfValueIn::Kind::Integer:
            bits = std::uint32_t(std::uint64_t(value.integer));
            break;
        case DbfValueIn::Kind::Unsigned:
            bits = std::uint32_t(value.unsignedInteger);
            break;
        default: {
            // Floats go through their exact decimal form as well, so values
            // beyond 64 bits keep their low bits instead of overflowing.
            std::string text = trimmed(textOf(value));
            std::replace(text.begin(), text.end(), ',', '.');
            if (const auto number = dbfnum::scan(text)) {
                bits = dbfnum::low32Bits(*number);
            }
        }
        }
        for (int i = 0; i < 4; ++i) {
            out[i] = char(bits >> (8 * i));
        }
        return;
    }
    default:
        if (value.kind != DbfValueIn::Kind::Absent) {
            if (value.kind == DbfValueIn::Kind::Text) {
                placeText(value.text, false, out, length);
            } else {
                placeText(textOf(value), false, out, length);
            }
        }
        return;
    }
}

void DbfWriter::appendRecord(QByteArray& out, const DbfValueIn* values) const {
    check();
    const qsizetype start = out.size();
    out.resize(start + _recordLength, ' ');
    char* record = out.data() + start;
    for (std::size_t i = 0; i < _columns.size(); ++i) {
        writeField(_columns[i], values[i], record + _columns[i].offset);
    }
}

void DbfWriter::appendRecord(QByteArray& out, const Json& row) const {
    std::vector<DbfValueIn> values(_columns.size());
    if (row.is_object()) {
        for (std::size_t i = 0; i < _columns.size(); ++i) {
            for (const auto& [key, value] : row.items()) {
                if (keyMatches(key, _columns[i].lowerName)) {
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
    out.reserve(out.size() + qsizetype(rows.size()) * _recordLength + 1);
    for (const Json& row : rows) {
        appendRecord(out, row);
    }
    out.append(kEndOfFile);
    return out;
}

QByteArray DbfWriter::encode(const Json& rows) const {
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
