/*
 * Builds the DT_LAST command from stored stamps, tidies e-invoice rows and their DBF fields, and
 * writes JSON rows into a DBF import file. An ImportFileWriter opens its file on construction,
 * gathers records in a buffer that is flushed in blocks, and puts the finished file in place only
 * in commit(), which comes last. A failure during setup is held back until commit() too, while
 * restart() drops the rows taken so far. The row helpers read members as text through memberText,
 * so a missing member and a null one look alike.
 */
#include "runner/table_stage_helpers.h"

#include "core/errors.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/memory.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>
#include <charconv>
#include <cmath>

namespace qor::stages {

namespace {

// Keeps ASCII digits only, so "2024-05-01 12:30:00" becomes "20240501123000".
QString digitsOnly(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            out += c;
        }
    }
    return out;
}

// Integer or floating-point syntax with an optional sign and exponent.
bool isNumberText(const QString& text) {
    static const QRegularExpression number(
        QStringLiteral(R"(^[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?$)"));
    return number.match(text).hasMatch();
}

// Takes a decimal comma as well: "12,50" is tested as "12.50". Blank text is not a number.
bool isNumberAfterComma(const QString& text) {
    QString t = text.trimmed();
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    return isNumberText(t);
}

QString valueText(const Json& value) {
    if (value.is_null()) {
        return QString();
    }
    if (value.is_number_float()) {
        // An amount such as 0.00001 must not turn into "1e-05", whose
        // leading number would read as 1.
        const double d = value.get<double>();
        if (std::isfinite(d)) {
            QString shortest = doubleText(d);
            if (!shortest.contains(QLatin1Char('e'))) {
                return shortest;
            }
            // 400 characters hold any finite double in fixed notation: the largest has 309 digits,
            // the smallest need about 330 characters with sign and leading zeros.
            char buf[400];
            const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
            if (ec == std::errc()) {
                return QString::fromLatin1(buf, int(end - buf));
            }
        }
    }
    return textForm(value);
}

} // namespace

// The name is tried as given, then in lower case, then in upper case, and the first key present
// decides even if its value is blank. A value without digits counts as the zero stamp; any other
// length than 14 digits throws, so "2024-05-01" with its 8 digits is refused rather than padded.
QString normalizedDtLast(const StampMap& stamps, const QString& table) {
    QString raw = kZeroStamp;
    for (const QString& key : {table, table.toLower(), table.toUpper()}) {
        const auto it = stamps.constFind(key);
        if (it != stamps.constEnd()) {
            raw = it.value();
            break;
        }
    }
    QString digits = digitsOnly(raw);
    if (digits.isEmpty()) {
        return kZeroStamp;
    }
    if (digits.size() == 14) {
        return digits;
    }
    throw QorSyncConfigError(QStringLiteral("DT_LAST za tabelu ") + table +
                             QStringLiteral(" mora imati 14 cifara (YYYYMMDDHHMMSS)."));
}

// Tables keep their given order and go out in lower case: EOTP with stamp 20240501123000 gives
// "DT_LAST:eotp:20240501123000", and further tables follow after commas. One malformed stamp
// throws, and no command is made.
QString makeCmd(const StampMap& stamps, const QStringList& tables) {
    QStringList pairs;
    pairs.reserve(tables.size());
    for (const QString& table : tables) {
        pairs << table.toLower() + QLatin1Char(':') + normalizedDtLast(stamps, table);
    }
    return QStringLiteral("DT_LAST:") + pairs.join(QLatin1Char(','));
}

// Returns the first fault found, source before key, or nullopt when the table fits. Both
// comparisons are exact, case included.
std::optional<QString> webTableFault(const QorSyncTableConfig& config, const QString& table,
                                     const QString& key) {
    if (config.source != QLatin1String("WEB") && config.source != QLatin1String("BOTH")) {
        return QStringLiteral("Tabela ") + table + QStringLiteral(" u QOR_SYNC.INI mora imati SOURCE=WEB.");
    }
    if (config.key() != key) {
        return QStringLiteral("Tabela ") + table + QStringLiteral(" u QOR_SYNC.INI mora imati KEY=") + key +
               QLatin1Char('.');
    }
    return std::nullopt;
}

QString iniErrorMessage(const QString& reason) {
    return QStringLiteral("Greška u QOR_SYNC.INI: ") + reason;
}

// A guess from wording: XDEL_SIF and one of the signs must both occur, but not necessarily on the
// same line. The line break between message and log keeps their ends from running together into a
// false match.
bool looksLikeMissingLocalXdel(const QString& message, const QString& log) {
    const QString text = (message + QLatin1Char('\n') + log).toUpper();
    if (!text.contains(QLatin1String("XDEL_SIF"))) {
        return false;
    }
    for (const char* sign : {"NE POSTOJI", "NOT FOUND", "NO SUCH", "OPEN ERROR", "DBF NOT"}) {
        if (text.contains(QLatin1String(sign))) {
            return true;
        }
    }
    return false;
}

QString memberText(const Json& row, const char* name) {
    if (!row.is_object()) {
        return QString();
    }
    const auto it = row.find(name);
    return it == row.end() ? QString() : valueText(*it);
}

bool isFiscalEracRow(const Json& row) {
    QString eserv = memberText(row, "eserv");
    // A blank "eserv" falls back too: a receipt row must never slip into the
    // e-invoice import because one spelling of the key came empty.
    if (eserv.trimmed().isEmpty()) {
        eserv = memberText(row, "ESERV");
    }
    return eserv.trimmed().toUpper() == QLatin1String("F");
}

const QStringList& eracNumericMembers() {
    static const QStringList names{
        QStringLiteral("rbr"),    QStringLiteral("izn_bez"),   QStringLiteral("iznos"),
        QStringLiteral("osn_20"), QStringLiteral("osn_10"),    QStringLiteral("pdv_20"),
        QStringLiteral("pdv_10"), QStringLiteral("avans_izn"), QStringLiteral("avans_pdv")};
    return names;
}

// Lowers the keys, then takes apart an "izn_bez" that holds more than a number. From "1250,50 late
// payment 20240501123000" the amount becomes "1250.50", "dt_last" the stamp and "komentar" "late
// payment". The last two are filled only if the row has no usable value of its own, and "iznos"
// takes the amount only if it is not a number itself.
Json normalizeEracRow(const Json& row) {
    Json out = Json::object();
    if (row.is_object()) {
        for (const auto& [key, value] : row.items()) {
            // Keys that differ only in case fall together here, and the value read last stays.
            out[ss(qs(key).toLower())] = value;
        }
    }

    const QString amount = memberText(out, "izn_bez");
    if (!amount.trimmed().isEmpty() && !isNumberAfterComma(amount)) {
        static const QRegularExpression leadPattern(QStringLiteral(R"(^\s*([-+]?\d+(?:[.,]\d+)?))"));
        static const QRegularExpression stampPattern(QStringLiteral(R"((?<!\d)(\d{14})(?!\d))"));
        const QRegularExpressionMatch lead = leadPattern.match(amount);
        qsizetype noteStart = 0;
        qsizetype noteEnd = amount.size();
        if (lead.hasMatch()) {
            QString number = lead.captured(1);
            number.replace(QLatin1Char(','), QLatin1Char('.'));
            out["izn_bez"] = ss(number);
            if (!isNumberAfterComma(memberText(out, "iznos"))) {
                out["iznos"] = ss(number);
            }
            noteStart = lead.capturedEnd(1);
        }
        QRegularExpressionMatch stamp;
        // The loop runs to the end so that the last stamp in the text is the one used. The pattern
        // refuses longer digit runs, so no 14 digits are cut out of a 15-digit number.
        for (auto it = stampPattern.globalMatch(amount); it.hasNext();) {
            stamp = it.next();
        }
        if (stamp.hasMatch()) {
            if (digitsOnly(memberText(out, "dt_last")).size() != 14) {
                out["dt_last"] = ss(stamp.captured(1));
            }
            noteEnd = stamp.capturedStart(1);
        }
        static const QRegularExpression blanks(QStringLiteral(R"(\s{2,})"));
        // The note lies between the amount and the stamp; the test covers a stamp that starts
        // before the amount ends, which leaves no note.
        const QString note =
            noteEnd > noteStart
                ? amount.mid(noteStart, noteEnd - noteStart).trimmed().replace(blanks, QStringLiteral(" "))
                : QString();
        if (!note.isEmpty() && memberText(out, "komentar").trimmed().isEmpty()) {
            out["komentar"] = ss(note);
        }
    }

    static const QRegularExpression leading(QStringLiteral(R"(^[-+]?\d+(?:\.\d+)?)"));
    // Each numeric member is written back as text, an absent one as an empty string. Only the
    // leading number is kept: "12,5 kom" becomes "12.5", and text that starts with no number
    // becomes empty.
    for (const QString& name : eracNumericMembers()) {
        const std::string key = ss(name);
        QString text = memberText(out, key.c_str()).trimmed();
        text.replace(QLatin1Char(','), QLatin1Char('.'));
        if (!text.isEmpty()) {
            const QRegularExpressionMatch m = leading.match(text);
            text = m.hasMatch() ? m.captured(0) : QString();
        }
        out[key] = ss(text);
    }
    return out;
}

// Shares the member list with normalizeEracRow, so the members cleaned there are the ones declared
// numeric here. A length of 10 becomes 18 and 25 becomes 20; zero decimals become 2, except for
// RBR, which has none. Character fields of 255 or more are cut to 254.
DbfField normalizeEracDbfField(const DbfField& field) {
    const QString name = field.name.toUpper();
    if (eracNumericMembers().contains(name.toLower())) {
        const bool rbr = name == QLatin1String("RBR");
        return DbfField{.name = name,
                        .type = QStringLiteral("N"),
                        .length = std::clamp(field.length, 18, 20),
                        .decimals = rbr ? 0 : (field.decimals > 0 ? field.decimals : 2)};
    }
    if (field.type.toUpper() == QLatin1String("C") && field.length >= 255) {
        return DbfField{.name = name, .type = QStringLiteral("C"), .length = 254, .decimals = 0};
    }
    return field.normalized();
}

void writeFileReplacing(const QString& path, const QByteArray& bytes) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            folder + QStringLiteral(": cannot create the folder"));
    }
    if (const auto failure = writeThroughTemporaryFile(path, bytes)) {
        throw PlatformError(PlatformError::Kind::FileSystem, path + QStringLiteral(": ") + failure->error);
    }
}

namespace {

// The reason is read from the file object, so call this before that object is reset.
[[noreturn]] void failWrite(const QString& path, const QFileDevice& file) {
    throw PlatformError(PlatformError::Kind::FileSystem, path + QStringLiteral(": ") + fileErrorText(file));
}

constexpr qsizetype kWriteBlock = 1 << 20;

} // namespace

// Runs on an exception too. Locals are destroyed in reverse order, so one declared before the
// large data releases memory after that data is gone.
ReleaseMemoryAtEnd::~ReleaseMemoryAtEnd() {
    releaseFreeMemory();
}

// Does not throw for a bad field list or a file that cannot be opened: the error is kept for
// commit(). Until then row() still parses and counts rows, but writes none.
ImportFileWriter::ImportFileWriter(const QString& path, const std::function<QList<DbfField>()>& fields,
                                   RowRule rule)
    : _path(path), _rule(std::move(rule)) {
    try {
        _writer = std::make_unique<DbfWriter>(fields());
        open();
    } catch (...) {
        _setupError = std::current_exception();
        _file.reset();
    }
}

ImportFileWriter::~ImportFileWriter() {
    if (_file) {
        _file->cancelWriting();
    }
}

void ImportFileWriter::open() {
    const QString folder = QFileInfo(_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            folder + QStringLiteral(": cannot create the folder"));
    }
    // The header takes its record count at commit.
    _buffer = _writer->header(0);
    // Records start at this offset; restart() cuts the file back to it and commit() rewrites the
    // bytes before it.
    _headerLength = _buffer.size();
    _file = std::make_unique<QSaveFile>(_path);
    // Without this, QSaveFile could write straight into the target when it cannot create a
    // temporary file, and a failed run would leave a half-written import.
    _file->setDirectWriteFallback(false);
    // Unbuffered, so that a full disk fails a write with its reason (the
    // rows are written in blocks of a megabyte anyway).
    if (!_file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        failWrite(_path, *_file);
    }
    // The quick reader yields values, not a Json, so it serves only when there is no rule to
    // inspect the row.
    if (!_rule) {
        _reader = std::make_unique<DbfJsonRowReader>(_writer->fields());
    }
}

void ImportFileWriter::restart() {
    _count = 0;
    if (!_file) {
        return;
    }
    _buffer = _buffer.left(0);
    // If nothing was flushed yet, the resize lengthens the file instead of cutting it; commit()
    // fills that gap with the header.
    if (!_file->seek(_headerLength) || !_file->resize(_headerLength)) {
        failWrite(_path, *_file);
    }
}

SyncRowFault ImportFileWriter::row(std::string_view json) {
    try {
        // The quick reader takes no escape beyond the simple ones, so a NUL
        // (only ever "\u0000") is left to the full parser and its check.
        if (_reader && _file && _reader->read(json, _values)) {
            _writer->appendRecord(_buffer, _values.data());
        } else {
            Json parsed;
            if (const SyncRowFault fault = parseRow(json, parsed); fault != SyncRowFault::None) {
                return fault;
            }
            // A row the rule turns down is no fault: it is neither written nor counted.
            if (_rule && !_rule(parsed)) {
                return SyncRowFault::None;
            }
            if (_file) {
                _writer->appendRecord(_buffer, parsed);
            }
        }
    } catch (const PlatformError& e) {
        // Only a Format error is about the row itself; others, such as a failed write, pass on
        // unchanged.
        if (e.kind() != PlatformError::Kind::Format || _rowKeys.isEmpty()) {
            throw;
        }
        failRow(e, json);
    }
    ++_count;
    if (_buffer.size() >= kWriteBlock) {
        flushBuffer();
    }
    return SyncRowFault::None;
}

void ImportFileWriter::failRow(const PlatformError& refusal, std::string_view json) const {
    // The row as the server sent it, keys looked up as the writer matches
    // fields: without regard to case.
    const Json parsed = Json::parse(json, nullptr, false);
    QStringList named;
    for (const QString& key : _rowKeys) {
        QString value;
        if (parsed.is_object()) {
            for (const auto& [member, memberValue] : parsed.items()) {
                if (QString::fromStdString(member).compare(key, Qt::CaseInsensitive) == 0) {
                    value = textForm(memberValue);
                    break;
                }
            }
        }
        named << key.trimmed().toUpper() + QStringLiteral(" = ") + value;
    }
    throw PlatformError(PlatformError::Kind::Format, refusal.textForm() + QStringLiteral(" Red: ") +
                                                         named.join(QStringLiteral(", ")) +
                                                         QStringLiteral("."));
}

void ImportFileWriter::flushBuffer() {
    if (!writeAll(*_file, _buffer)) {
        failWrite(_path, *_file);
    }
    _buffer.clear();
}

void ImportFileWriter::commit() {
    if (_setupError) {
        std::rethrow_exception(_setupError);
    }
    // The record count in a DBF header has 32 bits.
    if (quint64(_count) > 0xFFFFFFFFu) {
        throw PlatformError(PlatformError::Kind::Format,
                            _path + QStringLiteral(": more than 4294967295 records"));
    }
    // The order matters: the end mark must follow the last record, so it is flushed with the
    // remaining rows before the seek back to the header.
    _buffer.append(DbfWriter::kEndOfFile);
    flushBuffer();
    const QByteArray header = _writer->header(std::uint32_t(_count));
    // The flush is checked here: commit() would not tell a failed one.
    if (!_file->seek(0) || !writeAll(*_file, QByteArrayView(header.constData(), _headerLength)) ||
        !_file->flush()) {
        failWrite(_path, *_file);
    }
    if (!_file->commit()) {
        failWrite(_path, *_file);
    }
    // With the file released, the destructor has nothing left to cancel.
    _file.reset();
}

} // namespace qor::stages
