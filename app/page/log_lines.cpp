/*
 * Keeps the newest log entries in a deque with running character counts. append adds at the back
 * and trims a block from the front, moving its characters from kept to dropped so the end position
 * stays put. textFrom turns an entry number into a deque offset.
 */
#include "page/log_lines.h"

#include <algorithm>

namespace qor {

LogLines::LogLines(qsizetype keep, qsizetype trimBlock)
    : _keep(std::max<qsizetype>(1, keep)), _trimBlock(std::max<qsizetype>(1, trimBlock)) {}

void LogLines::append(QString entry) {
    _keptChars += entry.size();
    _entries.push_back(std::move(entry));
    // With the defaults, the 21000th entry drops the oldest 1000, and numbering then starts at
    // 1000.
    if (size() < _keep + _trimBlock) {
        return;
    }
    for (qsizetype i = 0; i < _trimBlock; ++i) {
        const qint64 chars = _entries.front().size();
        _droppedChars += chars;
        _keptChars -= chars;
        _entries.pop_front();
    }
    _firstNumber += _trimBlock;
}

void LogLines::clear() {
    // A deque keeps its blocks after clear(); an emptied log gives them back.
    std::deque<QString>().swap(_entries);
    _firstNumber = 0;
    _droppedChars = 0;
    _keptChars = 0;
    ++_clears;
}

QString LogLines::text() const {
    return textFrom(_firstNumber);
}

QString LogLines::textFrom(qint64 from) const {
    // A number already trimmed away gives all kept entries; one past the end gives an empty text.
    const qint64 skip = std::clamp<qint64>(from - _firstNumber, 0, size());
    QString text;
    qint64 chars = 0;
    for (auto it = _entries.begin() + skip; it != _entries.end(); ++it) {
        chars += it->size();
    }
    text.reserve(static_cast<qsizetype>(chars));
    for (auto it = _entries.begin() + skip; it != _entries.end(); ++it) {
        text += *it;
    }
    return text;
}

} // namespace qor
