#pragma once

#include <QString>
#include <QtGlobal>

namespace qor {

// The outcome of one run of QOR_SYNC.EXE or of one sync stage, as the
// runner gives it and the page reads it.
struct QorSyncResult {
    bool ok = false;
    // One line for the activity log and the firm's status.
    QString message;
    // Log text worth showing on failure: the command block of a run, or the
    // blocks of a stage's runs.
    QString log;
    // 14-digit stamp the program reported, or empty.
    QString maxDtLast;
    qint64 count = 0;
    // Records a stage changed (fiscal stage only).
    qint64 changed = 0;

    bool operator==(const QorSyncResult&) const = default;
};

} // namespace qor
