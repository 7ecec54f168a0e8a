#include "runner/pc_upload_body.h"

#include "api/sync_api_client.h"
#include "dbf/dbf_cp1250.h"
#include "dbf/dbf_reader.h"
#include "platform/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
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
    qsizetype used() const { return _used; }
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

// Writes records as JSON rows, one at a time.
class RowWriter {
public:
    explicit RowWriter(const DbfRecords& records)
        : _records(records), _texts(keyTexts(records.keys())), _layout(textSlots(records)) {}

    void put(Out& out, const char* record) {
        out.put('{');
        for (std::size_t k = 0; k < _texts.size(); ++k) {
            out.put(_texts[k]);
            if (_layout[k].text) {
                putTextField(out, record + _layout[k].offset, std::size_t(_layout[k].length));
            } else {
                _records.value(record, k, _value);
                putValue(out, _value);
            }
        }
        out.put('}');
    }

private:
    const DbfRecords& _records;
    std::vector<std::string> _texts;
    std::vector<TextSlot> _layout;
    DbfValue _value;
};

void writeRows(std::string_view dbf, const DbfRecords& records, Out& out, qsizetype reserveFrom) {
    RowWriter writer(records);
    out.reserve(reserveFrom + estimate(dbf, records, records.keys()));
    out.put('[');
    bool first = true;
    records.forEachRecord([&](const char* record) {
        if (!first) {
            out.put(',');
        }
        first = false;
        writer.put(out, record);
    });
    out.put(']');
}

// The text of a request body up to where its "rows" array begins.
QByteArray bodyHead(const QString& firmId, const QStringList& keyFields, const QString& table,
                    const QString& year) {
    // The client splices a rows text in unchanged between its head and the
    // closing brace; with an empty one it gives exactly head + "}".
    QByteArray head =
        SyncApiClient::pcTableUploadBodyWithRowsJson(firmId, keyFields, QByteArray(), table, year);
    head.chop(1);
    return head;
}

[[noreturn]] void failFile(const QFileDevice& file, const QString& path) {
    throw PlatformError(PlatformError::Kind::FileSystem, file.errorString() + QStringLiteral(": ") + path);
}

// The bytes of an export file: mapped where the system can, so that its
// pages are read once and never copied; else read.
class DbfFileBytes {
public:
    explicit DbfFileBytes(const QString& path) : _file(path) {
        if (!QFileInfo(path).isFile()) {
            throw PlatformError(PlatformError::Kind::FileSystem,
                                QStringLiteral("Ne postoji DBF fajl: ") + path);
        }
        if (!_file.open(QIODevice::ReadOnly)) {
            failFile(_file, path);
        }
        const qint64 size = _file.size();
        if (size > 0) {
            _mapped = _file.map(0, size);
        }
        if (_mapped) {
            _view = std::string_view(reinterpret_cast<const char*>(_mapped), std::size_t(size));
            return;
        }
        _read = _file.readAll();
        if (_file.error() != QFileDevice::NoError) {
            failFile(_file, path);
        }
        _view = std::string_view(_read.constData(), std::size_t(_read.size()));
    }
    ~DbfFileBytes() {
        if (_mapped) {
            _file.unmap(_mapped);
        }
    }
    DbfFileBytes(const DbfFileBytes&) = delete;
    DbfFileBytes& operator=(const DbfFileBytes&) = delete;

    std::string_view view() const { return _view; }

private:
    QFile _file;
    uchar* _mapped = nullptr;
    QByteArray _read;
    std::string_view _view;
};

// The rows of records [from, to) as JSON, written into `chunk` until it
// holds at least kChunk bytes; returns the record after the last one
// written. `first` tells whether a comma goes before the next row.
constexpr qsizetype kChunk = 256 * 1024;

std::uint64_t putRecords(const DbfRecords& records, RowWriter& writer, std::uint64_t from, std::uint64_t to,
                         bool& first, Out& out) {
    std::uint64_t next = from;
    while (next < to) {
        const char* record = records.record(next++);
        if (DbfRecords::isDeleted(record)) {
            continue;
        }
        if (!first) {
            out.put(',');
        }
        first = false;
        writer.put(out, record);
        // Out keeps its own count of the bytes in use; the buffer's size is
        // only its room.
        if (out.used() >= kChunk) {
            break;
        }
    }
    return next;
}

// The length of the rows text of records [from, to) when a row comes
// before them (each row then has its comma).
qint64 rowsLength(const DbfRecords& records, std::uint64_t from, std::uint64_t to) {
    RowWriter writer(records);
    QByteArray scratch;
    qint64 length = 0;
    bool first = false;
    for (std::uint64_t next = from; next < to;) {
        scratch.resize(0);
        Out out(scratch);
        next = putRecords(records, writer, next, to, first, out);
        length += out.used();
    }
    return length;
}

// The length of the whole rows text ("[" ... "]"). The records are split
// among a few threads: the pass only counts, and on one core it would take
// as long as making the body again before the first byte may go out.
qint64 rowsTextLength(const DbfRecords& records) {
    const std::uint64_t count = records.recordCount();
    constexpr std::uint64_t kPerThread = 20000;
    const auto threads = std::uint64_t(
        std::clamp<qint64>(std::min<qint64>(QThread::idealThreadCount(), qint64(count / kPerThread)), 1, 8));
    std::vector<qint64> lengths(threads, 0);
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::unique_ptr<QThread>> workers;
    for (std::uint64_t t = 1; t < threads; ++t) {
        workers.emplace_back(QThread::create([&, t] {
            try {
                lengths[t] = rowsLength(records, count * t / threads, count * (t + 1) / threads);
            } catch (...) {
                failures[t] = std::current_exception();
            }
        }));
        workers.back()->start();
    }
    try {
        lengths[0] = rowsLength(records, 0, count / threads);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    for (auto& worker : workers) {
        worker->wait();
    }
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    // Every row was counted with a comma before it; the first has none.
    qint64 length = 0;
    for (const qint64 part : lengths) {
        length += part;
    }
    return length > 0 ? length + 1 : 2;
}

// The upload body of an export file, made a piece at a time as it is read:
// the head, the rows of a few hundred records, ..., the end. The pieces are
// made on a thread of their own a few ahead of the reader, so making them
// overlaps sending them; its length is known beforehand from a counting
// pass over the same rows.
class PcUploadBodyDevice final : public QIODevice {
public:
    PcUploadBodyDevice(const QString& path, QByteArray head)
        : _bytes(path), _records(_bytes.view()), _head(std::move(head)) {
        _length = _head.size() + rowsTextLength(_records) + 1;
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        startMaker();
    }
    ~PcUploadBodyDevice() override { stopMaker(); }

    bool isSequential() const override { return true; }
    qint64 size() const override { return _length; }
    qint64 bytesAvailable() const override { return _length - _given + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return _given == _length && QIODevice::bytesAvailable() == 0; }
    bool reset() override {
        stopMaker();
        startMaker();
        return true;
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        qint64 copied = 0;
        while (copied < maxSize && _given + copied < _length) {
            if (_chunkPos == _chunk.size() && !takeChunk()) {
                // Short of its length: the maker failed, and a read error
                // ends the request rather than leaving it waiting.
                if (copied == 0) {
                    return -1;
                }
                break;
            }
            const qint64 n = std::min<qint64>(maxSize - copied, _chunk.size() - _chunkPos);
            std::memcpy(data + copied, _chunk.constData() + _chunkPos, std::size_t(n));
            _chunkPos += n;
            copied += n;
        }
        _given += copied;
        return copied;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // Pieces made and not yet taken: 4 MB ahead. With only a few the
    // network side keeps waiting for the maker to be woken and scheduled.
    static constexpr std::size_t kAhead = 16;

    void startMaker() {
        _chunk.clear();
        _chunkPos = 0;
        _given = 0;
        _ready.clear();
        _stop = false;
        _made = false;
        _maker.reset(QThread::create([this] { make(); }));
        _maker->start();
    }

    void stopMaker() {
        if (!_maker) {
            return;
        }
        {
            QMutexLocker lock(&_mutex);
            _stop = true;
        }
        _changed.wakeAll();
        _maker->wait();
        _maker.reset();
    }

    // The maker thread. Should it fail (out of memory; the counting pass
    // made the same rows), the body ends short and reading it fails.
    void make() {
        try {
            makePieces();
        } catch (...) {
            QMutexLocker lock(&_mutex);
            _made = true;
            _changed.wakeAll();
        }
    }

    // The pieces in order, until the end or a stop.
    void makePieces() {
        RowWriter writer(_records);
        bool first = true;
        std::uint64_t next = 0;
        const std::uint64_t count = _records.recordCount();
        bool started = false;
        bool done = false;
        while (!done) {
            QByteArray piece;
            {
                Out out(piece);
                if (!started) {
                    started = true;
                    out.put(std::string_view(_head.constData(), std::size_t(_head.size())));
                    out.put('[');
                }
                next = putRecords(_records, writer, next, count, first, out);
                if (next == count) {
                    out.put("]}");
                    done = true;
                }
            }
            QMutexLocker lock(&_mutex);
            while (_ready.size() >= kAhead && !_stop) {
                _changed.wait(&_mutex);
            }
            if (_stop) {
                return;
            }
            _ready.push_back(std::move(piece));
            _made = done;
            _changed.wakeAll();
        }
    }

    // The next piece into _chunk, waiting for the maker when it is behind;
    // false at the end.
    bool takeChunk() {
        QMutexLocker lock(&_mutex);
        while (_ready.empty() && !_made) {
            _changed.wait(&_mutex);
        }
        if (_ready.empty()) {
            return false;
        }
        _chunk = std::move(_ready.front());
        _ready.pop_front();
        _chunkPos = 0;
        _changed.wakeAll();
        return true;
    }

    DbfFileBytes _bytes;
    DbfRecords _records;
    QByteArray _head;
    qint64 _length = 0;
    QByteArray _chunk;
    qsizetype _chunkPos = 0;
    qint64 _given = 0;

    QMutex _mutex;
    QWaitCondition _changed;
    std::deque<QByteArray> _ready;
    bool _stop = false;
    bool _made = false;
    std::unique_ptr<QThread> _maker;
};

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
    QByteArray body = bodyHead(firmId, keyFields, table, year);
    {
        Out o(body);
        writeRows(dbf, records, o, body.size() + 1);
        o.put('}');
    }
    return body;
}

QByteArray pcUploadBodyFromDbfFile(const QString& path, const QString& firmId, const QStringList& keyFields,
                                   const QString& table, const QString& year) {
    const DbfFileBytes bytes(path);
    return pcUploadBody(bytes.view(), firmId, keyFields, table, year);
}

std::unique_ptr<QIODevice> openPcUploadBody(const QString& path, const QString& firmId,
                                            const QStringList& keyFields, const QString& table,
                                            const QString& year) {
    return std::make_unique<PcUploadBodyDevice>(path, bodyHead(firmId, keyFields, table, year));
}

} // namespace qor::stages
