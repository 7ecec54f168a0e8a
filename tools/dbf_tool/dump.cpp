/*
 * Prints the records or the field descriptors of a DBF file as JSON lines. FileBytes supplies the
 * bytes as one view, DbfRecords walks that view, and Output collects the text and writes it in
 * large blocks. In a record dump, each time the buffer is written out the input before the current
 * record is released as well, which keeps both sides of a large dump bounded. The view belongs to
 * FileBytes, so that object must outlive the records that read from it.
 */
#include "dbf/dbf_reader.h"
#include "platform/errors.h"
#include "platform/native_path.h"
#include "tool.h"

#include <QFile>
#include <QFileInfo>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/detail/conversions/to_chars.hpp>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#endif

namespace qordbf {

namespace {

using qor::DbfValue;

// The whole file as bytes: mapped when the system can, read otherwise.
class FileBytes {
public:
    explicit FileBytes(const QString& path) : _file(qor::nativePath(path)) {
        // False for a directory as well as for a missing path, so both get this message.
        if (!QFileInfo(_file.fileName()).isFile()) {
            throw qor::PlatformError(qor::PlatformError::Kind::FileSystem,
                                     QStringLiteral("Ne postoji DBF fajl: ") + path);
        }
        if (!_file.open(QIODevice::ReadOnly)) {
            throw qor::PlatformError(qor::PlatformError::Kind::FileSystem,
                                     _file.errorString() + QStringLiteral(": ") + path);
        }
        const qint64 size = _file.size();
        // An empty file cannot be mapped; it takes the readAll branch and gives an empty view.
        if (size > 0) {
            _mapped = _file.map(0, size);
        }
        if (_mapped) {
            _view = std::string_view(reinterpret_cast<const char*>(_mapped), std::size_t(size));
        } else {
            _copy = _file.readAll();
            _view = std::string_view(_copy.constData(), std::size_t(_copy.size()));
        }
    }

    std::string_view view() const { return _view; }

    // The bytes before `end` are not needed again: let the system drop
    // them, so a large file never sits in memory whole.
    void release(const char* end) {
#ifdef Q_OS_UNIX
        if (!_mapped) {
            return;
        }
        const std::size_t page = 1 << 16;
        // Rounds down to whole 64 KiB blocks, since madvise needs a page-aligned start. With end
        // at offset 200000 this gives 3 * 65536 = 196608, and the remaining 3392 bytes wait for a
        // later call.
        const std::size_t upTo = std::size_t(end - _view.data()) / page * page;
        if (upTo > _released) {
            // Only advice, so the result is not checked: a refusal costs memory, not correctness.
            // A dropped page that is touched again is read back from the file.
            madvise(_mapped + _released, upTo - _released, MADV_DONTNEED);
            _released = upTo;
        }
#else
        (void)end;
#endif
    }

private:
    QFile _file;
    uchar* _mapped = nullptr;
    QByteArray _copy;
    std::string_view _view;
    // Offset up to which pages were dropped; it only grows, so no range is released twice.
    std::size_t _released = 0;
};

// Standard output through a large buffer written by pointer; a failed
// write ends the tool.
class Output {
public:
    explicit Output(std::FILE* out) : _out(out), _data(new char[kSize]), _end(_data.get()) {}

    // Room for n more bytes.
    char* room(std::size_t n) {
        // May flush, which moves the write position back to the start, so a pointer from an
        // earlier call must not be used after this one. A request above kSize cannot fit even an
        // empty buffer and throws.
        if (std::size_t(_data.get() + kSize - _end) < n) {
            flush();
            if (n > kSize) {
                throw ToolError{kRefused, QStringLiteral("output item too large")};
            }
        }
        return _end;
    }
    void advance(char* to) { _end = to; }
    void append(std::string_view s) {
        char* d = room(s.size());
        std::memcpy(d, s.data(), s.size());
        _end = d + s.size();
    }
    // True when the buffer was written out.
    bool flushIfFull() {
        // Writes from half full, 1 MiB, so a record that follows usually fits without a flush in
        // its middle.
        if (std::size_t(_end - _data.get()) < kSize / 2) {
            return false;
        }
        flush();
        return true;
    }
    void flush() {
        const std::size_t n = std::size_t(_end - _data.get());
        if (n > 0 && std::fwrite(_data.get(), 1, n, _out) != n) {
            throw ToolError{kRefused, QStringLiteral("cannot write the output")};
        }
        _end = _data.get();
        // Pushes out stdio's own buffer too, so an error such as a full disk shows up here and not
        // unnoticed at exit.
        if (std::fflush(_out) != 0) {
            throw ToolError{kRefused, QStringLiteral("cannot write the output")};
        }
    }

private:
    static constexpr std::size_t kSize = 2 << 20;
    std::FILE* _out;
    std::unique_ptr<char[]> _data;
    char* _end;
};

// Bytes a JSON string cannot hold as they are.
constexpr std::array<bool, 256> kEscaped = [] {
    // Indexed by unsigned byte value. Bytes from 0x80 up stay false, so UTF-8 sequences pass
    // through unchanged.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) {
        t[c] = true;
    }
    t['"'] = t['\\'] = true;
    return t;
}();

// Whether any of eight bytes is below 0x20, a quote or a backslash.
bool needsEscape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    // A zero byte minus one borrows and sets its high bit, while ~x rules out bytes that had that
    // bit already. XOR with a repeated character turns each match into zero, so the same test
    // finds quotes and backslashes.
    auto hasZero = [](std::uint64_t x) {
        return ((x - ones) & ~x & highs) != 0;
    };
    // The same trick with 0x20: 0x1F - 0x20 wraps to 0xFF and is caught, while 0x41 - 0x20 = 0x21
    // is not.
    const bool control = ((w - ones * 0x20) & ~w & highs) != 0;
    return control || hasZero(w ^ (ones * '"')) || hasZero(w ^ (ones * '\\'));
}

// A JSON string as nlohmann's dump writes it: UTF-8 kept, quotes,
// backslashes and control characters escaped. d has room for
// 6 * text.size() + 2 bytes; returns the end.
char* writeString(char* d, std::string_view text) {
    static const char* const kHex = "0123456789abcdef";
    *d++ = '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // Eight bytes at a time while none of them needs an escape.
        std::uint64_t w;
        // The copy through memcpy allows an unaligned p. When a block needs an escape, one byte is
        // handled below and the next eight are tried again; the last seven or fewer always go
        // singly.
        if (end - p >= 8 && (std::memcpy(&w, p, 8), !needsEscape(w))) {
            std::memcpy(d, p, 8);
            d += 8;
            p += 8;
            continue;
        }
        const char ch = *p++;
        // A plain char may be signed, and a byte from 0x80 up would then give a negative index.
        const auto c = static_cast<unsigned char>(ch);
        if (!kEscaped[c]) {
            *d++ = ch;
            continue;
        }
        *d++ = '\\';
        switch (c) {
        case '"':
        case '\\':
            *d++ = ch;
            break;
        case '\b':
            *d++ = 'b';
            break;
        case '\f':
            *d++ = 'f';
            break;
        case '\n':
            *d++ = 'n';
            break;
        case '\r':
            *d++ = 'r';
            break;
        case '\t':
            *d++ = 't';
            break;
        default:
            *d++ = 'u';
            *d++ = '0';
            *d++ = '0';
            *d++ = kHex[c >> 4];
            *d++ = kHex[c & 0xF];
        }
    }
    *d++ = '"';
    return d;
}

void appendString(Output& out, std::string_view text) {
    // Reserves the worst case but advances only past the bytes written. The reservation limits a
    // text to 349525 bytes, as 6 * 349525 + 2 is exactly kSize.
    out.advance(writeString(out.room(6 * text.size() + 2), text));
}

void appendValue(Output& out, const DbfValue& v) {
    switch (v.kind) {
    case DbfValue::Kind::Null:
        out.append("null");
        return;
    case DbfValue::Kind::Boolean:
        out.append(v.boolean ? "true" : "false");
        return;
    case DbfValue::Kind::Integer: {
        // A 64-bit integer takes at most 20 characters, sign included.
        char* d = out.room(24);
        out.advance(std::to_chars(d, d + 24, v.integer).ptr);
        return;
    }
    case DbfValue::Kind::Float: {
        // The same digits as a JSON dump of the row.
        char* d = out.room(64);
        out.advance(nlohmann::detail::to_chars(d, d + 64, v.number));
        return;
    }
    case DbfValue::Kind::Text:
        appendString(out, v.text);
        return;
    }
}

} // namespace

void dumpRecords(const QString& path, std::FILE* stream) {
    FileBytes file(path);
    const qor::DbfRecords records(file.view());
    // `{"key":` and `,"key":`, made once.
    std::vector<std::string> prefixes;
    for (const std::string& key : records.keys()) {
        // Worst-case key plus four bytes: the brace or comma, two quotes and the colon. For the
        // key ID that is 16 bytes, of which {"ID": uses 6; resize cuts the rest.
        std::string p(6 * key.size() + 4, '\0');
        p[0] = prefixes.empty() ? '{' : ',';
        char* end = writeString(p.data() + 1, key);
        *end++ = ':';
        p.resize(std::size_t(end - p.data()));
        prefixes.push_back(std::move(p));
    }
    Output out(stream);
    DbfValue value;
    records.forEachRecord([&](const char* record) {
        for (std::size_t k = 0; k < prefixes.size(); ++k) {
            out.append(prefixes[k]);
            records.value(record, k, value);
            appendValue(out, value);
        }
        out.append("}\n");
        // Everything up to this record has been copied and written by now, so the input before it
        // can go.
        if (out.flushIfFull()) {
            file.release(record);
        }
    });
    // Output has no destructor that flushes; without this call the last part would be lost.
    out.flush();
}

void dumpFields(const QString& path, std::FILE* stream) {
    FileBytes file(path);
    const qor::DbfRecords records(file.view());
    Output out(stream);
    for (const qor::DbfReadField& f : records.fields()) {
        const qor::Json line{{"name", f.name.toStdString()},
                             {"type", f.type.toStdString()},
                             {"length", f.length},
                             {"decimals", f.decimals}};
        out.append(line.dump());
        out.append("\n");
    }
    out.flush();
}

} // namespace qordbf
