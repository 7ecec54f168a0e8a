// Reading what a run of QOR_SYNC.EXE added to its log, and judging it.
#include "runner/qor_sync_runner.h"

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/folder_search.h"
#include "platform/native_path.h"
#include "platform/text_codec.h"
#include "runner/log_scan.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

namespace qor {

namespace {

QStringList splitLines(const QString& text) {
    // The pair \r\n has to be tried first; otherwise each Windows line end would count twice and
    // put an empty line between the real ones.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    return text.split(lineEnd);
}

// The value of a start line "[START]=<value>", trimmed, or nullopt.
std::optional<QString> startValue(const QString& line) {
    // The lazy group leaves trailing spaces outside the value: " [start] = IMPORT " gives
    // "IMPORT". A start line with nothing after the sign gives an empty string, not nullopt.
    static const QRegularExpression start(QStringLiteral(R"(^\s*\[START\]\s*=\s*(.*?)\s*$)"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = start.match(line);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    return m.captured(1).trimmed();
}

// Only the value from the log is upper-cased here, so wanted must already be upper case.
bool isStartFor(const QString& line, const QString& wanted) {
    const auto value = startValue(line);
    return value && value->toUpper() == wanted;
}

// Knows capital letters only, which is enough because concerns passes it a line in upper case.
bool isNameChar(QChar c) {
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
}

// Whether an upper-cased line names TABLE=<table> for its stamp and count.
// The name must end there, so a line about ARTIKLI2 never lends its stamp
// to ARTIKLI.
bool concerns(const QString& upperLine, const QString& table) {
    const QString needle = QStringLiteral("TABLE=") + table.trimmed().toUpper();
    // A rejected hit does not end the search. In "TABLE=ARTIKLI2 TABLE=ARTIKLI" the first hit for
    // ARTIKLI is followed by 2 and is passed over, and the second ends the line and counts.
    for (qsizetype at = upperLine.indexOf(needle); at >= 0; at = upperLine.indexOf(needle, at + 1)) {
        const qsizetype end = at + needle.size();
        if (end >= upperLine.size() || !isNameChar(upperLine.at(end))) {
            return true;
        }
    }
    return false;
}

const QRegularExpression& stampPattern() {
    static const QRegularExpression stamp(QStringLiteral(R"(MAX_DT_LAST\s*=\s*([0-9]{14}))"));
    return stamp;
}

const QRegularExpression& countPattern() {
    static const QRegularExpression count(QStringLiteral(R"(COUNT\s*=\s*([0-9]+))"));
    return count;
}

// Bytes of the log read at a time; between two pieces other events run.
constexpr qint64 kLogPieceBytes = 1 << 20;

} // namespace

// ---- LogScan ---------------------------------------------------------------------

LogScan::LogScan(const QString& command, const QStringList& tables) : _wanted(command.trimmed().toUpper()) {
    for (const QString& table : tables) {
        _tables << table.trimmed();
    }
    if (_tables.isEmpty()) {
        _tables << QStringLiteral("EOTP");
    }
}

void LogScan::add(const QString& text) {
    QStringView rest(text);
    if (_skippingLine) {
        qsizetype end = 0;
        while (end < rest.size() && rest[end] != QLatin1Char('\n') && rest[end] != QLatin1Char('\r')) {
            ++end;
        }
        if (end == rest.size()) {
            return;
        }
        _skippingLine = false;
        rest = rest.mid(end);
    }
    // Only the new text can hold a line end; a "\r" that ended the last
    // piece is looked at again.
    const qsizetype scanFrom = std::max<qsizetype>(0, _pending.size() - 1);
    _pending.append(rest);
    const QString& data = _pending;
    qsizetype from = 0;
    for (qsizetype at = scanFrom; at < data.size(); ++at) {
        const QChar c = data[at];
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) {
            continue;
        }
        if (c == QLatin1Char('\r') && at + 1 == data.size()) {
            break; // a "\n" may follow in the next piece
        }
        const qsizetype breakLength = c == QLatin1Char('\r') && data[at + 1] == QLatin1Char('\n') ? 2 : 1;
        line(data.mid(from, at - from), QStringView(data).mid(at, breakLength));
        at += breakLength - 1;
        from = at + 1;
    }
    if (from > 0) {
        _pending.remove(0, from);
    }
    if (_pending.size() > kLineChars) {
        _pending.truncate(kLineChars);
        _skippingLine = true;
    }
}

void LogScan::finish() {
    line(_pending, QStringView());
    _pending.clear();
    _skippingLine = false;
}

void LogScan::line(const QString& text, QStringView lineBreak) {
    const bool start =
        text.contains(QStringLiteral("[START]"), Qt::CaseInsensitive) && isStartFor(text, _wanted);
    if (start) {
        // The block begins again: only this run's last command counts.
        _startFound = true;
        _stamp.reset();
        _count.reset();
        _tableError = false;
        _head.clear();
        _headFull = false;
        _tail.clear();
        _tailChars = 0;
        _omittedPieces = 0;
        keep(text);
    } else if (_startFound) {
        keep(QLatin1Char('\n') + text);
    } else {
        // Without a start line the block is the whole text as it came.
        QString piece = text;
        keep(piece.append(lineBreak));
    }

    if (!text.contains(QStringLiteral("TABLE="), Qt::CaseInsensitive)) {
        return;
    }
    const QString upper = text.toUpper();
    const QString& first = _tables.first();
    if ((!_stamp || !_count) && concerns(upper, first)) {
        if (!_stamp) {
            const QRegularExpressionMatch m = stampPattern().match(text);
            if (m.hasMatch()) {
                _stamp = m.captured(1);
            }
        }
        if (!_count) {
            const QRegularExpressionMatch m = countPattern().match(text);
            if (m.hasMatch()) {
                bool fits = false;
                const qint64 value = m.captured(1).toLongLong(&fits);
                _count = fits ? value : 0;
            }
        }
    }
    if (!_tableError && upper.contains(QStringLiteral("ERROR"))) {
        for (const QString& table : std::as_const(_tables)) {
            if (upper.contains(QStringLiteral("TABLE=") + table.toUpper())) {
                _tableError = true;
                break;
            }
        }
    }
}

void LogScan::keep(const QString& piece) {
    if (!_headFull && _head.size() + piece.size() <= kBlockPartChars) {
        _head += piece;
        return;
    }
    _headFull = true;
    _tail.push_back(piece.left(kBlockPartChars));
    _tailChars += _tail.back().size();
    while (_tailChars > kBlockPartChars && _tail.size() > 1) {
        _tailChars -= _tail.front().size();
        _tail.pop_front();
        ++_omittedPieces;
    }
}

QString LogScan::block() const {
    QString out = _head;
    if (_omittedPieces > 0) {
        out += QStringLiteral("\n[… izostavljeno redova: %1 …]").arg(_omittedPieces);
    }
    for (const QString& piece : _tail) {
        out += piece;
    }
    return out;
}

void StreamTail::add(const QByteArray& bytes) {
    _bytes.append(bytes);
    if (_bytes.size() > 2 * _limit) {
        _bytes.remove(0, _bytes.size() - _limit);
    }
}

// ---- Judging a whole text --------------------------------------------------------

QString QorSyncRunner::_extractCurrentCommandBlock(const QString& text, const QString& command) {
    const QString wanted = command.trimmed().toUpper();
    const QStringList lines = splitLines(text);
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (isStartFor(lines.at(i), wanted)) {
            return lines.mid(i).join(QLatin1Char('\n'));
        }
    }
    return text;
}

bool QorSyncRunner::_hasExpectedStart(const QString& block, const QString& command) {
    const QString wanted = command.trimmed().toUpper();
    const QStringList lines = splitLines(block);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString& line) { return isStartFor(line, wanted); });
}

// Returns the first stamp found on a line about the table, or an empty string. A line about the
// table without 14 digits after MAX_DT_LAST is passed over and the search goes on. Only the table
// test ignores case; the stamp is matched on the line as written.
QString QorSyncRunner::_extractMaxDtLast(const QString& block, const QString& table) {
    static const QRegularExpression stamp(QStringLiteral(R"(MAX_DT_LAST\s*=\s*([0-9]{14}))"));
    for (const QString& line : splitLines(block)) {
        if (!concerns(line.toUpper(), table)) {
            continue;
        }
        const QRegularExpressionMatch m = stamp.match(line);
        if (m.hasMatch()) {
            return m.captured(1);
        }
    }
    return {};
}

qint64 QorSyncRunner::_extractMaxDtLastCount(const QString& block, const QString& table) {
    static const QRegularExpression count(QStringLiteral(R"(COUNT\s*=\s*([0-9]+))"));
    for (const QString& line : splitLines(block)) {
        if (!concerns(line.toUpper(), table)) {
            continue;
        }
        const QRegularExpressionMatch m = count.match(line);
        if (m.hasMatch()) {
            bool fits = false;
            const qint64 value = m.captured(1).toLongLong(&fits);
            // The first line with a count decides, even when its number does not fit in 64 bits,
            // which gives 0. A caller therefore cannot tell 0 from a missing or oversized count.
            return fits ? value : 0;
        }
    }
    return 0;
}

bool QorSyncRunner::_hasErrorForTables(const QString& block, const QStringList& tables) {
    for (const QString& line : splitLines(block)) {
        const QString upper = line.toUpper();
        // The word and the table must stand on the same line; an error line that names no table is
        // not charged to any.
        if (!upper.contains(QStringLiteral("ERROR"))) {
            continue;
        }
        // No name boundary here: "TABLE=ARTIKLI_IMPORT.DBF" is an error of
        // ARTIKLI too, and a false alarm costs less than a missed error.
        for (const QString& table : tables) {
            if (upper.contains(QStringLiteral("TABLE=") + table.trimmed().toUpper())) {
                return true;
            }
        }
    }
    return false;
}

QString QorSyncRunner::_decodeLogBytes(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return {};
    }
    return decodeAnsi(bytes);
}

QString QorSyncRunner::_logFolder() const {
    return nativePath(_settings.syncFolderPath());
}

// The parts are joined with underscores: firm 012, year 2024 and suffix ERAC_IMPORT.DBF give
// QORSYNC_012_2024_ERAC_IMPORT.DBF in the sync folder. Firm and year are only trimmed here, so a
// caller has to check beforehand that they can be part of a file name.
QString QorSyncRunner::exchangeFilePath(const QString& localFirm, const QString& suffix) const {
    return nativePath(_settings.syncFolderPath() + QStringLiteral("QORSYNC_") + localFirm.trimmed() +
                      QLatin1Char('_') + _settings.year.trimmed() + QLatin1Char('_') + suffix);
}

UpperNameRule QorSyncRunner::_firmLogRule(const QString& localFirm) {
    const QString firm = localFirm.trimmed().toUpper();
    if (firm.isEmpty() || firm == QStringLiteral("000")) {
        return {.prefix = QStringLiteral("QORSYNC.LOG"),
                .whole = true,
                .windowsHint = QStringLiteral("QOR?YNC.LOG")};
    }
    // The hint must take every name the rule takes: the long s upper-cases
    // to S (hence "?"), and some letters come from a ligature or a letter
    // with a mark, so the firm's part is literal only up to its first letter.
    QString literal;
    for (const QChar c : firm) {
        const bool plain = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
                           c == QLatin1Char('-');
        if (!plain) {
            break;
        }
        literal += c;
    }
    return {.prefix = QStringLiteral("QORSYNC_") + firm,
            .suffix = QStringLiteral(".LOG"),
            .windowsHint = QStringLiteral("QOR?YNC_") + literal + QStringLiteral("*.LOG")};
}

std::optional<QString> QorSyncRunner::_findNewestLogForFirm(const QString& localFirm) const {
    const QString folder = _logFolder();
    if (!QFileInfo(folder).isDir()) {
        return std::nullopt;
    }
    // Only the firm's own names are looked at: the folder holds the logs
    // and exchange files of every firm, and is searched twice a run.
    if (!_logIndex || _logIndex->folder() != folder) {
        _logIndex = std::make_unique<FolderIndex>(
            folder, UpperNameRule{.prefix = QStringLiteral("QORSYNC"), .suffix = QStringLiteral(".LOG")});
    }
    std::optional<FoundFile> newest;
    const bool listed = _logIndex->search(_firmLogRule(localFirm), [&newest](const FoundFile& file) {
        // On equal times the file found first stays.
        if (!newest || file.modifiedMs > newest->modifiedMs) {
            newest = file;
        }
    });
    if (!listed) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            QStringLiteral("Cannot list folder %1").arg(folder));
    }
    if (!newest) {
        return std::nullopt;
    }
    return QFileInfo(newest->path).absoluteFilePath();
}

QorSyncRunner::LogSnapshot QorSyncRunner::_captureLogSnapshot(const QString& localFirm) const {
    const auto file = _findNewestLogForFirm(localFirm);
    if (!file) {
        return {};
    }
    const QFileInfo info(*file);
    if (!info.exists()) {
        return {};
    }
    return {.file = *file, .length = info.size()};
}

QCoro::Task<bool> QorSyncRunner::_scanLogFile(QString file, qint64 offset, LogScan& scan) const {
    QFile log(file);
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset)) {
        co_return false;
    }
    // Piece by piece, each cut after its last line end so that no line (and
    // no character of several bytes) is split between two decodings.
    QByteArray carry;
    for (;;) {
        const QByteArray piece = log.read(kLogPieceBytes);
        if (log.error() != QFileDevice::NoError) {
            co_return false;
        }
        if (piece.isEmpty()) {
            break;
        }
        carry += piece;
        qsizetype cut = carry.lastIndexOf('\n');
        if (cut < 0 && carry.size() < kLogPieceBytes) {
            continue;
        }
        cut = cut < 0 ? carry.size() : cut + 1;
        scan.add(_decodeLogBytes(carry.left(cut)));
        carry.remove(0, cut);
        // The window stays responsive while a large log is read.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (_cancelled) {
            co_return true;
        }
    }
    scan.add(_decodeLogBytes(carry));
    co_return true;
}

QCoro::Task<bool> QorSyncRunner::_readAppendedLog(QString localFirm, LogSnapshot snapshot,
                                                  QString fallbackText, LogScan& scan) const {
    const auto file = _findNewestLogForFirm(localFirm);
    if (!file) {
        scan.add(fallbackText);
        scan.finish();
        co_return false;
    }
    // Only what this run appended; a log that was replaced (shorter now) or
    // another file is read from its start.
    const bool sameFile = snapshot.file && snapshot.file->compare(*file, Qt::CaseInsensitive) == 0;
    const qint64 size = QFileInfo(*file).size();
    const qint64 offset = sameFile && size >= snapshot.length ? snapshot.length : 0;
    if (co_await _scanLogFile(*file, offset, scan)) {
        scan.finish();
        co_return true;
    }
    // The appended part could not be read: the whole file, from its start.
    scan = LogScan(scan.command(), scan.tables());
    if (!co_await _scanLogFile(*file, 0, scan)) {
        throw PlatformError(PlatformError::Kind::FileSystem, QStringLiteral("Cannot read %1").arg(*file));
    }
    scan.finish();
    co_return true;
}

} // namespace qor
