#pragma once

#include <QString>
#include <deque>

namespace qor {

// The activity log as the screen keeps it: the newest entries only, so a
// program left running for months does not grow with them. The day files
// keep every entry (`ActivityLogFile`).
//
// Entries are numbered from the last clear on; the oldest are dropped a
// block at a time, so that a view following the log drops them in one edit
// and appending stays cheap. A view remembers how far it has read (entry
// number and character position) and asks only for what came since.
class LogLines {
public:
    // At least a busy day of a large office; the oldest block of
    // kTrimBlock entries goes once kKeep + kTrimBlock are held.
    static constexpr qsizetype kKeep = 20000;
    static constexpr qsizetype kTrimBlock = 1000;

    explicit LogLines(qsizetype keep = kKeep, qsizetype trimBlock = kTrimBlock);

    // One entry: stamp, message and its final line feed.
    void append(QString entry);
    void clear();

    bool isEmpty() const { return _entries.empty(); }
    qsizetype size() const { return static_cast<qsizetype>(_entries.size()); }
    // The kept entries as one text, oldest first. Costs the whole log: for
    // a view starting afresh and for the tests.
    QString text() const;
    // The text of the kept entries numbered `from` and later.
    QString textFrom(qint64 from) const;

    // Number of the oldest kept entry, and one past the newest.
    qint64 firstNumber() const { return _firstNumber; }
    qint64 endNumber() const { return _firstNumber + size(); }
    // Characters of the entries dropped since the last clear, and of all
    // entries appended since then: the character position of the oldest
    // kept entry and of the end.
    qint64 droppedChars() const { return _droppedChars; }
    qint64 endChars() const { return _droppedChars + _keptChars; }
    // Counts the clears, so that a view sees one even when as many entries
    // came after it as it had shown.
    quint64 clears() const { return _clears; }

private:
    qsizetype _keep;
    qsizetype _trimBlock;
    std::deque<QString> _entries;
    qint64 _firstNumber = 0;
    qint64 _droppedChars = 0;
    qint64 _keptChars = 0;
    quint64 _clears = 0;
};

} // namespace qor
