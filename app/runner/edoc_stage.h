#pragma once

// eOtp and eRač stages: the server's changes of the e-delivery notes (EOTP)
// and e-invoices (ERAC) come down into an import DBF file that one IMPORT
// run of the local program takes in. Fiscal receipt rows of ERAC are left to
// the fiscal stage, and e-invoice amounts are repaired before they are
// written.
//
// Flow of run():
//   the table of QOR_SYNC.INI (WEB, its key) -> the firm check -> a GET run
//   for the table's stamp -> the changes after it streamed into the import
//   file -> no eRač changes: done -> one IMPORT run.

#include "runner/qor_sync_runner.h"
#include "runner/stage_context.h"

#include <optional>

namespace qor {

class EdocStage {
public:
    enum class Kind { Eotp, Erac };

    EdocStage(const StageContext& context, Kind kind, SyncFirm firm);

    QCoro::Task<QorSyncResult> run();

private:
    // The failure when the table is missing or not a WEB table with its key.
    QCoro::Task<std::optional<QorSyncResult>> _checkTable();
    // The stamp and count the local table has reached, from a GET run; the
    // failed or cancelled result otherwise.
    QCoro::Task<std::optional<QorSyncResult>> _readStamp();
    // The changes after the stamp into the import file, counted in _rows;
    // the cancelled result, or the result when eRač has nothing to import.
    QCoro::Task<std::optional<QorSyncResult>> _downloadChanges();
    QCoro::Task<QorSyncResult> _import();

    const StageContext& _context;
    const Kind _kind;
    const SyncFirm _firm;
    const QString _table;
    const QString _key;
    QString _localFirm;
    FirmCall _call;
    QString _fromStamp;
    qint64 _fromCount = 0;
    qint64 _rows = 0;
};

} // namespace qor
