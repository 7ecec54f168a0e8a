#include "dbf/dbf_reader.h"
#include "platform/errors.h"
#include "platform/native_path.h"
#include "tool.h"

#include <QFile>
#include <QFileInfo>
#include <charconv>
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
        if (!QFileInfo(_file.fileName()).isFile()) {
            throw qor::PlatformError(qor::PlatformError::Kind::FileSystem,
                                     QStringLiteral("Ne postoji DBF fajl: ") + path);
        }
        if (!_file.open(QIODevice::ReadOnly)) {
            throw qor::PlatformError(qor::PlatformError::Kind::FileSystem,
                                     _file.errorString() + QStringLiteral(": ") + path);
        }
        const qint64 size = _file.size();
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
        const std::size_t upTo = std::size_t(end - _view.data()) / page * page;
        if (upTo > _released) {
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
    std::size_t _released = 0;
};

// Buffered standard output that reports a failed write.
class Output {
public:
    explicit Output(std::FILE* out) : _out(out) { _buffer.reserve(kChunk + 4096); }

    std::string& buffer() { return _buffer; }
    // True when the buffer was written out.
    bool maybeFlush() {
        if (_buffer.size() < kChunk) {
            return false;
        }
        flush();
        return true;
    }
    void flush() {
        if (!_buffer.empty() && std::fwrite(_buffer.data(), 1, _buffer.size(), _out) != _buffer.size()) {
            throw ToolError{kRefused, QStringLiteral("cannot write the output")};
        }
        _buffer.clear();
        if (std::fflush(_out) != 0) {
            throw ToolError{kRefused, QStringLiteral("cannot write the output")};
        }
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    std::FILE* _out;
    std::string _buffer;
};

// A JSON string as nlohmann's dump writes it: UTF-8 kept, quotes,
// backslashes and control characters escaped.
void appendString(std::string& out, std::string_view text) {
    static const char* const kHex = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

void appendValue(std::string& out, const DbfValue& v) {
    char buf[64];
    switch (v.kind) {
    case DbfValue::Kind::Null:
        out.append("null");
        return;
    case DbfValue::Kind::Boolean:
        out.append(v.boolean ? "true" : "false");
        return;
    case DbfValue::Kind::Integer: {
        const auto r = std::to_chars(buf, buf + sizeof buf, v.integer);
        out.append(buf, std::size_t(r.ptr - buf));
        return;
    }
    case DbfValue::Kind::Float: {
        // The same digits as a JSON dump of the row.
        const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v.number);
        out.append(buf, std::size_t(end - buf));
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
    // `"key":` once per key, with the separators in front.
    std::vector<std::string> prefixes;
    for (std::size_t k = 0; k < records.keys().size(); ++k) {
        std::string p = k == 0 ? "{" : ",";
        appendString(p, records.keys()[k]);
        p.push_back(':');
        prefixes.push_back(std::move(p));
    }
    Output out(stream);
    std::string& buffer = out.buffer();
    DbfValue value;
    records.forEachRecord([&](const char* record) {
        for (std::size_t k = 0; k < prefixes.size(); ++k) {
            buffer.append(prefixes[k]);
            records.value(record, k, value);
            appendValue(buffer, value);
        }
        buffer.append("}\n");
        if (out.maybeFlush()) {
            file.release(record);
        }
    });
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
        out.buffer().append(line.dump()).push_back('\n');
    }
    out.flush();
}

} // namespace qordbf
