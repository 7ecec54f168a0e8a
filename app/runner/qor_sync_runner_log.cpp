// Reading what a run of QOR_SYNC.EXE added to its log, and judging it.
#include "runner/qor_sync_runner.h"

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/native_path.h"
#include "platform/text_codec.h"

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

} // namespace

// Searches from the end, so when a command was started several times the block begins at its last
// start and runs to the end of the text. Without any start the whole text comes back;
// _hasExpectedStart is the way to tell the two cases apart. Line ends become \n when a block is
// cut out.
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

std::optional<QString> QorSyncRunner::_findNewestLogForFirm(const QString& localFirm) const {
    const QString folder = _logFolder();
    if (!QFileInfo(folder).isDir()) {
        return std::nullopt;
    }
    QDir dir(folder);
    if (!dir.isReadable()) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            QStringLiteral("Cannot list folder %1").arg(folder));
    }
    const QString firm = localFirm.trimmed().toUpper();
    // An empty firm and firm 000 use the common QORSYNC.LOG; other firms look for names that begin
    // with their own prefix. Both sides are in upper case, so the spelling on disk does not
    // matter.
    const bool ownLog = !firm.isEmpty() && firm != QStringLiteral("000");
    const QString prefix = QStringLiteral("QORSYNC_") + firm;

    std::optional<QFileInfo> newest;
    // Unsorted keeps the folder's own order, so on equal times the entry
    // listed first stays.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName().toUpper();
        const bool qualifies = ownLog ? name.startsWith(prefix) && name.endsWith(QStringLiteral(".LOG"))
                                      : name == QStringLiteral("QORSYNC.LOG");
        if (qualifies && (!newest || entry.lastModified() > newest->lastModified())) {
            newest = entry;
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    return newest->absoluteFilePath();
}

// Has to be taken before the run starts, because its length marks where the text of that run will
// begin. With no log yet the snapshot names no file, and the later read starts at 0.
QorSyncRunner::_LogSnapshot QorSyncRunner::_captureLogSnapshot(const QString& localFirm) const {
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

QorSyncRunner::_LogRead QorSyncRunner::_readAppendedLog(const QString& localFirm,
                                                        const _LogSnapshot& snapshot,
                                                        const QString& fallbackText) const {
    // The log is looked up again because the run may have started a new one. If there is still
    // none, the caller's text is returned with found set to false.
    const auto file = _findNewestLogForFirm(localFirm);
    if (!file) {
        return {.text = fallbackText, .found = false};
    }
    {
        // The inner block closes the file before it is opened a second time below.
        QFile log(*file);
        if (log.open(QIODevice::ReadOnly)) {
            // Only what this run appended; a log that was replaced (shorter
            // now) or another file is read from its start.
            const bool sameFile = snapshot.file && snapshot.file->compare(*file, Qt::CaseInsensitive) == 0;
            // With a snapshot of 500 bytes and a log of 800, reading starts at 500 and returns 300
            // bytes; a log of 200 bytes is read from 0. A log that has not grown gives an empty
            // text, still with found set to true.
            const qint64 offset = sameFile && log.size() >= snapshot.length ? snapshot.length : 0;
            if (log.seek(offset)) {
                const QByteArray bytes = log.readAll();
                if (log.error() == QFileDevice::NoError) {
                    return {.text = _decodeLogBytes(bytes), .found = true};
                }
            }
        }
    }
    // Reached when opening, seeking or reading failed. This second try takes the whole file, so
    // the text can also hold earlier runs, and only a failure here is thrown.
    const FileContent whole = readWholeFile(*file);
    if (whole.error) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            QStringLiteral("Cannot read %1: %2").arg(*file, *whole.error));
    }
    return {.text = decodeAnsi(whole.bytes), .found = true};
}

} // namespace qor
