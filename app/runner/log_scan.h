#pragma once

// Judging the text a run of QOR_SYNC.EXE added to its log while that text
// is read in pieces: the log of a long run may be far larger than what the
// program should ever hold, so no piece of it is kept beyond what the
// judgement and the shown block need.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>

namespace qor {

// The current command block of a text and what it says, found as the text
// arrives piece by piece (lines may span pieces; "\r\n", "\r" and "\n" end
// them). The results are those of QorSyncRunner::_extractCurrentCommandBlock,
// _hasExpectedStart, _extractMaxDtLast, _extractMaxDtLastCount and
// _hasErrorForTables over the whole text, except that the block text is
// kept to its first and last kBlockPartChars characters (with a line naming
// what was left out between them) and a line is read to its first
// kLineChars characters.
class LogScan {
public:
    // Room for both output streams whole (QorSyncRunner keeps 4 MB of each).
    static constexpr qsizetype kBlockPartChars = 5 << 20;
    static constexpr qsizetype kLineChars = 4 << 20;

    // tables: the first gives stamp and count, all of them errors; empty
    // stands for EOTP.
    LogScan(const QString& command, const QStringList& tables);

    void add(const QString& text);
    // After the last piece.
    void finish();

    const QString& command() const { return _wanted; }
    const QStringList& tables() const { return _tables; }
    bool startFound() const { return _startFound; }
    QString stamp() const { return _stamp.value_or(QString()); }
    qint64 count() const { return _count.value_or(0); }
    bool tableError() const { return _tableError; }
    QString block() const;

private:
    void line(const QString& text, QStringView lineBreak);
    void keep(const QString& piece);

    QString _wanted;
    QStringList _tables;
    QString _pending;
    // The pending line passed kLineChars; the rest of it is dropped.
    bool _skippingLine = false;

    bool _startFound = false;
    std::optional<QString> _stamp;
    std::optional<qint64> _count;
    bool _tableError = false;

    QString _head;
    bool _headFull = false;
    std::deque<QString> _tail;
    qsizetype _tailChars = 0;
    qint64 _omittedPieces = 0;
};

// The last bytes of a stream, at most `limit` of them.
class StreamTail {
public:
    explicit StreamTail(qsizetype limit) : _limit(limit) {}
    void add(const QByteArray& bytes);
    QByteArray bytes() const { return _bytes.right(_limit); }

private:
    qsizetype _limit;
    QByteArray _bytes;
};

} // namespace qor
