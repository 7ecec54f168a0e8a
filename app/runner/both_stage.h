#pragma once

// BOTH stage: server changes of the tables with SOURCE BOTH come down into
// one import DBF file per table, and one IMPORT run of the local program
// takes them all in. A table that fails stops the import of every table, so
// the local tables never move forward unevenly.
//
// Flow of run():
//   the BOTH tables of QOR_SYNC.INI -> the firm check -> the table
//   structures of BASE_SQL.INI -> for each table: a GET run for its stamp,
//   then its changes streamed into its import file -> on any error stop,
//   else one IMPORT run of all tables.

#include "runner/qor_sync_ini.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_context.h"

#include <QList>
#include <QStringList>
#include <optional>

namespace qor {

class BothStage {
public:
    BothStage(const StageContext& context, SyncFirm firm);

    QCoro::Task<QorSyncResult> run();

private:
    enum class Went { On, Cancelled };

    // Fills _tables; the failure or the "nothing to do" result otherwise.
    QCoro::Task<std::optional<QorSyncResult>> _readTables();
    // Fills _structure; the failure when BASE_SQL.INI is missing.
    QCoro::Task<std::optional<QorSyncResult>> _readStructure();
    // One table's GET run and its changes into its import file; a failure
    // is noted in _errors.
    QCoro::Task<Went> _download(QorSyncTableConfig table);
    QCoro::Task<QorSyncResult> _import();

    const StageContext& _context;
    const SyncFirm _firm;
    QString _localFirm;
    FirmCall _call;
    QList<QorSyncTableConfig> _tables;
    QString _structure;
    QStringList _done;
    QStringList _errors;
    QStringList _logs;
};

} // namespace qor
