#include "runner/pc_upload_body.h"

#include "api/sync_api_client.h"
#include "dbf/dbf_cp1250.h"
#include "dbf/dbf_reader.h"
#include "platform/errors.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace qor::stages {

namespace {

// Appends to a QByteArray through a raw cursor; grows geometrically when
// the estimate falls short.
class Out {
public:
    explicit Out(QByteArray& buffer) : _buffer(buffer), _used(buffer.size()) {}
    ~Out() { _buffer.resize(_used); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    void reserve(qsizetype total) {
        if (total > _buffer.size()) {
            _buffer.resize(total);
        }
    }
    char* room(qsizetype n) {
        if (_used + n > _buffer.size()) {
            _buffer.resize(std::max(_used + n, _buffer.size() * 3 / 2 + 4096));
        }
        return _buffer.data() + _used;
    }
    void advance(qsizetype n) { _used += n; }
    void put(char c) {
        *room(1) = c;
        ++_used;
    }
    void put(std::string_view text) {
        std::memcpy(room(qsizetype(text.size())), text.data(), text.size());
        _used += qsizetype(text.size());
    }

private:
    QByteArray& _buffer;
    qsizetype _used;
};

// The escape of one character that JSON needs escaped, as nlohmann's dump
// writes it: the two escapes of JSON, the five short control escapes, other
// control characters as lower-case \u00xx.
char* escape(char* p, char c) {
    *p++ = '\\';
    switch (c) {
    case '"':
        *p++ = '"';
        break;
    case '\\':
        *p++ = '\\';
        break;
    case '\b':
        *p++ = 'b';
        break;
    case '\t':
        *p++ = 't';
        break;
    case '\n':
        *p++ = 'n';
        break;
    case '\f':
        *p++ = 'f';
        break;
    case '\r':
        *p++ = 'r';
        break;
    default: {
        static constexpr char hex[] = "0123456789abcdef";
        const auto u = static_cast<unsigned char>(c);
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = hex[u >> 4];
        *p++ = hex[u & 0xF];
    }
    }
    return p;
}

// A JSON string of valid UTF-8 as nlohmann's compact dump writes it.
void putString(Out& out, std::string_view text) {
    char* p = out.room(qsizetype(text.size()) * 6 + 2);
    char* const start = p;
    *p++ = '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && c != '"' && c != '\\') {
            *p++ = c;
        } else {
            p = escape(p, c);
        }
    }
    *p++ = '"';
    out.advance(p - start);
}

void putValue(Out& out, const DbfValue& value) {
    switch (value.kind) {
    case DbfValue::Kind::Null:
        out.put("null");
        return;
    case DbfValue::Kind::Boolean:
        out.put(value.boolean ? std::string_view("true") : std::string_view("false"));
        return;
    case DbfValue::Kind::Integer: {
        char* p = out.room(24);
        const auto [end, ec] = std::to_chars(p, p + 24, value.integer);
        out.advance(end - p);
        return;
    }
    case DbfValue::Kind::Float: {
        if (!std::isfinite(value.number)) {
            out.put("null");
            return;
        }
        // nlohmann's own shortest form ("12.0", "1e+20"), so the text is
        // the one its dump would give.
        char* p = out.room(64);
        char* end = nlohmann::detail::to_chars(p, p + 64, value.number);
        out.advance(end - p);
        return;
    }
    case DbfValue::Kind::Text:
        putString(out, value.text);
        return;
    }
}

// UTF-8 of the code page's characters above 127 (two bytes, or "?").
struct HighBytes {
    char bytes[128][3];
    unsigned char length[128];
    HighBytes() {
        for (int b = 128; b < 256; ++b) {
            const char16_t c = dbfCp1250Char(static_cast<unsigned char>(b));
            char* out = bytes[b - 128];
            if (c < 0x80) {
                out[0] = char(c);
                length[b - 128] = 1;
            } else {
                out[0] = char(0xC0 | (c >> 6));
                out[1] = char(0x80 | (c & 0x3F));
                length[b - 128] = 2;
            }
        }
    }
};

const HighBytes& highBytes() {
    static const HighBytes table;
    return table;
}

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A text field straight from its bytes: trailing white space dropped,
// decoded from the code page and escaped in one pass; the same text as the
// reader's value written by putString.
void putTextField(Out& out, const char* raw, std::size_t length) {
    // Fields are padded with blanks: drop them eight at a time first.
    constexpr std::uint64_t blanks = 0x2020202020202020ULL;
    while (length >= 8) {
        std::uint64_t v;
        std::memcpy(&v, raw + length - 8, 8);
        if (v != blanks) {
            break;
        }
        length -= 8;
    }
    while (length > 0 && isSpace(raw[length - 1])) {
        --length;
    }
    const HighBytes& high = highBytes();
    char* p = out.room(qsizetype(length) * 6 + 2);
    char* const start = p;
    *p++ = '"';
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto zeroByte = [](std::uint64_t x) {
        return (x - ones) & ~x & highs;
    };
    std::size_t i = 0;
    while (i < length) {
        // Eight bytes at a time while none of them needs more than a copy.
        if (i + 8 <= length) {
            std::uint64_t v;
            std::memcpy(&v, raw + i, 8);
            const std::uint64_t special = (v & highs) | ((v - 0x20 * ones) & ~v & highs) |
                                          zeroByte(v ^ ('"' * ones)) | zeroByte(v ^ ('\\' * ones));
            // The bytes before the first one that needs more go over at
            // once (the lowest flag is exact; the room allows the whole
            // eight).
            std::memcpy(p, raw + i, 8);
            if (special == 0) {
                p += 8;
                i += 8;
                continue;
            }
            const auto plain = std::size_t(std::countr_zero(special) / 8);
            p += plain;
            i += plain;
        }
        const char c = raw[i++];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const char* utf8 = high.bytes[u - 128];
            *p++ = utf8[0];
            if (high.length[u - 128] == 2) {
                *p++ = utf8[1];
            }
        } else if (u >= 0x20 && c != '"' && c != '\\') {
            *p++ = c;
        } else {
            p = escape(p, c);
        }
    }
    *p++ = '"';
    out.advance(p - start);
}

// Where each row key's bytes lie in a record, as the reader lays them out:
// the kept fields one after the other from the byte after the flag; of two
// fields with one name the later one counts. Only text fields are read
// here; the others go through the reader's own decoding.
struct TextSlot {
    bool text = false;
    int offset = 0;
    int length = 0;
};

std::vector<TextSlot> textSlots(const DbfRecords& records) {
    const std::vector<std::string>& keys = records.keys();
    std::vector<TextSlot> layout(keys.size());
    int offset = 1;
    for (const DbfReadField& field : records.fields()) {
        const QString& type = field.type;
        const bool other = type == QLatin1String("N") || type == QLatin1String("F") ||
                           type == QLatin1String("I") || type == QLatin1String("D") ||
                           type == QLatin1String("L");
        const std::string key = field.name.toLower().toStdString();
        const auto at = std::size_t(std::find(keys.begin(), keys.end(), key) - keys.begin());
        if (at < layout.size()) {
            layout[at] = TextSlot{!other, offset, field.length};
        }
        offset += field.length;
    }
    return layout;
}

// The keys as ready JSON text: ',"name":' (the first without the comma).
std::vector<std::string> keyTexts(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        QByteArray piece;
        {
            Out o(piece);
            if (k > 0) {
                o.put(',');
            }
            putString(o, keys[k]);
            o.put(':');
        }
        out.emplace_back(piece.constData(), std::size_t(piece.size()));
    }
    return out;
}

// Room for the rows in the common case: every field as wide as declared
// plus its key, quotes and the longest number or word form.
qsizetype estimate(std::string_view dbf, const DbfRecords& records, const std::vector<std::string>& keys) {
    qsizetype recordLength = 1;
    for (const auto& field : records.fields()) {
        recordLength += field.length;
    }
    qsizetype perRow = 2;
    for (const auto& key : keys) {
        perRow += qsizetype(key.size()) + 4;
    }
    for (const auto& field : records.fields()) {
        perRow += field.length + 8;
    }
    return qsizetype(dbf.size()) / recordLength * perRow + 2;
}

void writeRows(std::string_view dbf, const DbfRecords& records, Out& out, qsizetype reserveFrom) {
    const std::vector<std::string>& keys = records.keys();
    const std::vector<std::string> texts = keyTexts(keys);
    const std::vector<TextSlot> layout = textSlots(records);
    out.reserve(reserveFrom + estimate(dbf, records, keys));
    out.put('[');
    bool first = true;
    DbfValue value;
    records.forEachRecord([&](const char* record) {
        if (!first) {
            out.put(',');
        }
        first = false;
        out.put('{');
        for (std::size_t k = 0; k < keys.size(); ++k) {
            out.put(texts[k]);
            if (layout[k].text) {
                putTextField(out, record + layout[k].offset, std::size_t(layout[k].length));
            } else {
                records.value(record, k, value);
                putValue(out, value);
            }
        }
        out.put('}');
    });
    out.put(']');
}

} // namespace

void appendDbfRowsJson(std::string_view dbf, QByteArray& out) {
    // Every check that can fail runs here, before a byte is written.
    const DbfRecords records(dbf);
    const qsizetype start = out.size();
    Out o(out);
    writeRows(dbf, records, o, start);
}

QByteArray pcUploadBody(std::string_view dbf, const QString& firmId, const QStringList& keyFields,
                        const QString& table, const QString& year) {
    const DbfRecords records(dbf);
    // The client splices a rows text in unchanged between its head and the
    // closing brace; with an empty one it gives exactly head + "}".
    QByteArray body =
        SyncApiClient::pcTableUploadBodyWithRowsJson(firmId, keyFields, QByteArray(), table, year);
    body.chop(1);
    {
        Out o(body);
        writeRows(dbf, records, o, body.size() + 1);
        o.put('}');
    }
    return body;
}

QByteArray pcUploadBodyFromDbfFile(const QString& path, const QString& firmId, const QStringList& keyFields,
                                   const QString& table, const QString& year) {
    if (!QFileInfo(path).isFile()) {
        throw PlatformError(PlatformError::Kind::FileSystem, QStringLiteral("Ne postoji DBF fajl: ") + path);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            file.errorString() + QStringLiteral(": ") + path);
    }
    const qint64 size = file.size();
    // Mapped, the file's pages are read once and never copied; the mapping
    // ends before the body is handed on.
    if (size > 0) {
        if (uchar* mapped = file.map(0, size)) {
            QByteArray body =
                pcUploadBody(std::string_view(reinterpret_cast<const char*>(mapped), std::size_t(size)),
                             firmId, keyFields, table, year);
            file.unmap(mapped);
            return body;
        }
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            file.errorString() + QStringLiteral(": ") + path);
    }
    return pcUploadBody(std::string_view(bytes.constData(), std::size_t(bytes.size())), firmId, keyFields,
                        table, year);
}

} // namespace qor::stages
