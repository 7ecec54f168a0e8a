#include "dbf/dbf_reader.h"

#include "dbf/dbf_cp1250.h"
#include "dbf/dbf_number.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/native_path.h"

#include <QFileInfo>
#include <algorithm>
#include <cstring>

namespace qor {

namespace {

[[noreturn]] void formatError(const char* message) {
    throw PlatformError(PlatformError::Kind::Format, QString::fromUtf8(message));
}

// The cast to unsigned char keeps bytes above 127 from spreading their sign into the higher bits.
// The low byte comes first: 01 02 00 00 gives 513.
std::uint32_t u32(std::string_view b, std::size_t at) {
    auto byte = [&](std::size_t i) {
        return std::uint32_t(static_cast<unsigned char>(b[at + i]));
    };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

std::uint32_t u16(std::string_view b, std::size_t at) {
    return std::uint32_t(static_cast<unsigned char>(b[at])) |
           std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8;
}

// Bytes below 128 are their own characters and the code page's letters
// are no white space, so trimming works on the bytes.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trimEnd(std::string_view s) {
    // Text fields are padded with blanks, often many.
    constexpr std::uint64_t kBlanks = 0x2020202020202020u;
    std::uint64_t word;
    // Takes eight blanks at a time, through memcpy because the end of a field need not be aligned.
    // The length test must come first so that the copy stays inside s.
    while (s.size() >= 8 && (std::memcpy(&word, s.data() + s.size() - 8, 8), word == kBlanks)) {
        s.remove_suffix(8);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimEnd(s);
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    return s;
}

} // namespace

Json DbfValue::toJson() const {
    switch (kind) {
    case Kind::Null:
        return Json(nullptr);
    case Kind::Boolean:
        return Json(boolean);
    case Kind::Integer:
        return Json(integer);
    case Kind::Float:
        return Json(number);
    case Kind::Text:
        return Json(text);
    }
    return Json(nullptr);
}

DbfRecords::DbfRecords(std::string_view bytes) : _bytes(bytes) {
    const std::size_t size = bytes.size();
    if (size < 33) {
        formatError("DBF fajl je prekratak ili nije ispravan.");
    }
    const std::uint64_t count = u32(bytes, 4);
    _headerLength = u16(bytes, 8);
    _recordLength = u16(bytes, 10);
    if (_headerLength <= 32 || _recordLength < 2 || _headerLength > size) {
        formatError("DBF zaglavlje nije ispravno.");
    }

    // The descriptors end at 0x0D or where no whole one is left; the header
    // length does not bound them.
    struct Kept {
        DbfReadField field;
        int offset;
    };
    std::vector<Kept> kept;
    int offset = 1;
    std::size_t at = 32;
    for (; at + 32 <= size && bytes[at] != '\x0D'; at += 32) {
        std::string_view raw = bytes.substr(at, 11);
        raw = raw.substr(0, raw.find('\0'));
        DbfReadField f;
        f.name = dbfCp1250Decode(raw).trimmed().toUpper();
        f.type = QString(QChar(char16_t(static_cast<unsigned char>(bytes[at + 11])))).toUpper();
        f.length = static_cast<unsigned char>(bytes[at + 16]);
        f.decimals = static_cast<unsigned char>(bytes[at + 17]);
        if (f.name.isEmpty() || f.length == 0) {
            continue;
        }
        kept.push_back(Kept{f, offset});
        offset += f.length;
    }
    if (kept.empty()) {
        formatError("DBF nema definisana polja.");
    }
    // Records that begin inside the descriptors, or whose length is not
    // that of the fields, would be read from the wrong bytes: a record
    // length of 0xFFFF over a few short fields, or random bytes, must not
    // read as a table without rows.
    const std::size_t descriptorsEnd = at < size && bytes[at] == '\x0D' ? at + 1 : at;
    if (_headerLength < descriptorsEnd) {
        formatError("DBF zaglavlje nije ispravno.");
    }
    if (_recordLength != std::uint64_t(offset)) {
        throw PlatformError(
            PlatformError::Kind::Format,
            QStringLiteral("DBF zaglavlje nije ispravno (dužina zapisa je %1, a polja traže %2).")
                .arg(_recordLength)
                .arg(offset));
    }

    for (const Kept& k : kept) {
        const QString& type = k.field.type;
        char kind = 'C';
        if (type == QLatin1String("N") || type == QLatin1String("F")) {
            kind = 'N';
        } else if (type == QLatin1String("I") || type == QLatin1String("D") || type == QLatin1String("L")) {
            kind = char(type[0].unicode());
        }
        const Slot slot{kind, k.offset, k.field.length, k.field.decimals};
        std::string key = k.field.name.toLower().toStdString();
        const auto same = std::find(_keys.begin(), _keys.end(), key);
        if (same != _keys.end()) {
            _slots[std::size_t(same - _keys.begin())] = slot;
        } else {
            _keys.push_back(std::move(key));
            _slots.push_back(slot);
        }
        _fields.push_back(k.field);
    }

    // Every record the header counts must be in the file: a cut export read
    // as complete would move the server's stamp past the rows it lost. Only
    // the end mark (0x1A) may be missing.
    const std::uint64_t whole = (size - _headerLength) / _recordLength;
    if (count > whole) {
        throw PlatformError(PlatformError::Kind::Format,
                            QStringLiteral("DBF fajl je skraćen (zapisa u zaglavlju: %1, celih u fajlu: %2).")
                                .arg(count)
                                .arg(whole));
    }
    _complete = count;
}

// record must point at a live, complete record and key must be below keys().size(). out can be
// reused: the members that kind does not name may keep values from earlier calls.
void DbfRecords::value(const char* record, std::size_t key, DbfValue& out) const {
    const Slot& s = _slots[key];
    const std::string_view raw(record + s.offset, std::size_t(s.length));
    out.text.clear();
    switch (s.kind) {
    case 'I': {
        out.kind = DbfValue::Kind::Integer;
        // The step through int32 restores the sign: FF FF FF FF reads as -1. A field of another
        // width gives 0.
        out.integer = s.length == 4 ? std::int64_t(std::int32_t(u32(raw, 0))) : 0;
        return;
    }
    case 'N': {
        const std::string_view trimmed = trim(raw);
        out.kind = DbfValue::Kind::Text;
        if (trimmed.empty()) {
            return;
        }
        // A field holds at most 255 bytes.
        char buffer[256];
        std::memcpy(buffer, trimmed.data(), trimmed.size());
        std::replace(buffer, buffer + trimmed.size(), ',', '.');
        const std::string_view dotted(buffer, trimmed.size());
        // With no decimals declared, "12" becomes an integer, while "12.5" or a whole number
        // beyond 64 bits goes on to the double. With decimals declared, "12" is a float as well.
        if (const auto number = dbfnum::scan(dotted)) {
            if (s.decimals < 1) {
                if (const auto i = dbfnum::integerOf(*number)) {
                    out.kind = DbfValue::Kind::Integer;
                    out.integer = *i;
                    return;
                }
            }
            if (const auto d = dbfnum::doubleOf(dotted, *number)) {
                out.kind = DbfValue::Kind::Float;
                out.number = *d;
                return;
            }
        }
        // No number, or one too large for a double: the text is kept with its own comma, not the
        // replaced one.
        dbfCp1250DecodeUtf8(trimmed, out.text);
        return;
    }
    case 'D': {
        out.kind = DbfValue::Kind::Text;
        // Separators are skipped, so "12.34.5678" gives "12345678". Digits past the eighth are
        // ignored, and fewer than eight give an empty text.
        for (char c : raw) {
            if (c >= '0' && c <= '9') {
                out.text.push_back(c);
                if (out.text.size() == 8) {
                    return;
                }
            }
        }
        out.text.clear();
        return;
    }
    case 'L': {
        const std::string_view word = trim(raw);
        // Blanks, "?" and words longer than one character stay null.
        out.kind = DbfValue::Kind::Null;
        if (word.size() == 1) {
            switch (word[0]) {
            case 'T':
            case 't':
            case 'Y':
            case 'y':
            case '1':
                out.kind = DbfValue::Kind::Boolean;
                out.boolean = true;
                break;
            case 'F':
            case 'f':
            case 'N':
            case 'n':
            case '0':
                out.kind = DbfValue::Kind::Boolean;
                out.boolean = false;
                break;
            default:
                break;
            }
        }
        return;
    }
    default:
        out.kind = DbfValue::Kind::Text;
        // Leading blanks are kept as part of the text.
        dbfCp1250DecodeUtf8(trimEnd(raw), out.text);
        return;
    }
}

DbfReadResult DbfReader::decode(std::string_view bytes) {
    const DbfRecords records(bytes);
    const std::vector<std::string>& keys = records.keys();
    DbfReadResult result;
    DbfValue value;
    records.forEachRecord([&](const char* record) {
        Json row = Json::object();
        auto& entries = row.get_ref<Json::object_t&>();
        entries.reserve(keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            records.value(record, k, value);
            // Keys are distinct, so the entries go straight to the end.
            entries.emplace_back(keys[k], value.toJson());
        }
        result.rows.push_back(std::move(row));
    });
    return result;
}

DbfReadResult DbfReader::decode(const QByteArray& bytes) {
    return decode(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

QCoro::Task<DbfReadResult> DbfReader::readFile(QString path) {
    const QString native = nativePath(path);
    if (!QFileInfo(native).isFile()) {
        throw PlatformError(PlatformError::Kind::FileSystem, QStringLiteral("Ne postoji DBF fajl: ") + path);
    }
    const FileContent content = readWholeFile(native);
    if (content.error) {
        throw PlatformError(PlatformError::Kind::FileSystem, *content.error + QStringLiteral(": ") + path);
    }
    co_return decode(content.bytes);
}

} // namespace qor
