#include "dbf/dbf_json_row.h"
#include "dbf/dbf_writer.h"
#include "platform/errors.h"
#include "platform/native_path.h"
#include "tool.h"

#include <QRegularExpression>
#include <QTemporaryFile>
#include <cstring>
#include <memory>

namespace qordbf {

namespace {

using qor::DbfField;
using qor::Json;

QList<DbfField> parseFieldList(const QString& text) {
    static const QRegularExpression item(QStringLiteral("^([^:]+):([A-Za-z]):(\\d{1,3})(?::(\\d{1,3}))?$"));
    QList<DbfField> fields;
    if (text.trimmed().isEmpty()) {
        return fields;
    }
    for (const QString& part : text.split(QLatin1Char(','))) {
        const auto m = item.match(part.trimmed());
        if (!m.hasMatch()) {
            throw ToolError{kBadInput,
                            QStringLiteral("bad field \"") + part +
                                QStringLiteral("\": expected NAME:TYPE:LEN[:DEC] with LEN and DEC 0 to 255")};
        }
        const int length = m.captured(3).toInt();
        const int decimals = m.hasCaptured(4) ? m.captured(4).toInt() : 0;
        if (length > 255 || decimals > 255) {
            throw ToolError{kBadInput, QStringLiteral("bad field \"") + part +
                                           QStringLiteral("\": LEN and DEC must be 0 to 255")};
        }
        fields.append(DbfField{m.captured(1).trimmed(), m.captured(2), length, decimals});
    }
    return fields;
}

// Lines of a stream, read in large blocks.
class LineReader {
public:
    explicit LineReader(std::FILE* in) : _in(in), _data(new char[kBlock]), _capacity(kBlock) {}

    // The next line without its "\n" (and "\r"), or false at the end.
    bool next(std::string_view& line) {
        for (;;) {
            const char* start = _data.get() + _pos;
            const std::size_t left = _size - _pos;
            if (const void* nl = std::memchr(start, '\n', left)) {
                const std::size_t n = std::size_t(static_cast<const char*>(nl) - start);
                line = std::string_view(start, n);
                _pos += n + 1;
                stripCr(line);
                return true;
            }
            if (_eof) {
                if (left == 0) {
                    return false;
                }
                line = std::string_view(start, left);
                _pos = _size;
                stripCr(line);
                return true;
            }
            // Keep the unfinished line, make room for a block after it.
            if (_capacity - left < kBlock) {
                _capacity = 2 * (left + kBlock);
                std::unique_ptr<char[]> bigger(new char[_capacity]);
                std::memcpy(bigger.get(), start, left);
                _data = std::move(bigger);
            } else {
                std::memmove(_data.get(), start, left);
            }
            _pos = 0;
            _size = left;
            const std::size_t got = std::fread(_data.get() + _size, 1, kBlock, _in);
            _size += got;
            if (got < kBlock) {
                if (std::ferror(_in)) {
                    throw ToolError{kRefused, QStringLiteral("cannot read the input")};
                }
                _eof = std::feof(_in) != 0;
            }
        }
    }

private:
    static void stripCr(std::string_view& line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
    }

    static constexpr std::size_t kBlock = 1 << 20;
    std::FILE* _in;
    std::unique_ptr<char[]> _data;
    std::size_t _capacity;
    std::size_t _size = 0;
    std::size_t _pos = 0;
    bool _eof = false;
};

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// A line the fast reader left: nlohmann's parser decides, and the row goes
// through the writer's own lookup.
void appendParsed(const qor::DbfWriter& writer, QByteArray& buffer, std::string_view line,
                  std::uint64_t lineNumber) {
    if (!qor::jsonNestingWithin(line)) {
        throw ToolError{kBadInput, QStringLiteral("line %1: bad JSON: nested deeper than %2")
                                       .arg(lineNumber)
                                       .arg(qor::kJsonNestingLimit)};
    }
    Json row;
    try {
        row = Json::parse(line.begin(), line.end());
    } catch (const Json::parse_error& e) {
        throw ToolError{kBadInput, QStringLiteral("line %1: bad JSON: %2").arg(lineNumber).arg(e.what())};
    }
    if (!row.is_object()) {
        throw ToolError{kBadInput, QStringLiteral("line %1: not a JSON object").arg(lineNumber)};
    }
    writer.appendRecord(buffer, row);
}

} // namespace

void writeRecords(const QString& fieldList, const QString& outPath, std::FILE* in) {
    const qor::DbfWriter writer(parseFieldList(fieldList));
    QByteArray buffer;
    try {
        buffer = writer.header(0);
    } catch (const qor::QorError& e) {
        throw ToolError{kBadInput, e.textForm()};
    }
    const qsizetype headerLength = buffer.size();

    // The records go to a temporary file beside the target, which takes
    // the target's name only once it is whole; a failure anywhere below
    // removes it. No sync to disk: this is a tool for inspection and tests.
    const QString target = qor::nativePath(outPath);
    QTemporaryFile file(target + QStringLiteral(".XXXXXX"));
    if (!file.open()) {
        throw ToolError{kRefused, file.errorString() + QStringLiteral(": ") + outPath};
    }
    auto writeOut = [&](const QByteArray& bytes) {
        if (file.write(bytes) != bytes.size()) {
            throw ToolError{kRefused, file.errorString() + QStringLiteral(": ") + outPath};
        }
    };

    qor::DbfJsonRowReader fast(writer.fields());
    std::vector<qor::DbfValueIn> values;
    LineReader lines(in);
    std::string_view line;
    std::uint64_t count = 0;
    std::uint64_t lineNumber = 0;
    while (lines.next(line)) {
        ++lineNumber;
        if (isBlank(line)) {
            continue;
        }
        if (fast.read(line, values)) {
            writer.appendRecord(buffer, values.data());
        } else {
            appendParsed(writer, buffer, line, lineNumber);
        }
        ++count;
        if (buffer.size() >= (1 << 20)) {
            writeOut(buffer);
            buffer.clear();
        }
    }
    if (count > 0xFFFFFFFFu) {
        throw ToolError{kRefused, QStringLiteral("more than 4294967295 records")};
    }
    buffer.append(qor::DbfWriter::kEndOfFile);
    writeOut(buffer);
    // The record count is known only now.
    const QByteArray header = writer.header(std::uint32_t(count));
    if (!file.seek(0)) {
        throw ToolError{kRefused, file.errorString() + QStringLiteral(": ") + outPath};
    }
    writeOut(header.left(headerLength));
    if (!file.flush() || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
        throw ToolError{kRefused, file.errorString() + QStringLiteral(": ") + outPath};
    }
    // Replaces an older file of that name in one step; QTemporaryFile lets
    // go of its handle first, which Windows needs for a rename.
    if (!file.rename(target)) {
        throw ToolError{kRefused, file.errorString() + QStringLiteral(": ") + outPath};
    }
    // The file now has its final name; it is no longer ours to remove.
    file.setAutoRemove(false);
}

} // namespace qordbf
