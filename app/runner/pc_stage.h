#pragma once

// PC stage: the local program exports every changed row of the tables with
// SOURCE PC or BOTH into one DBF file per table; each file is read and its
// rows are uploaded. XDEL_SIF, the log of deleted rows, goes first and alone
// so that a deletion never reaches the server after a newer insert.
//
// Flow of run():
//   the firm check -> the PC tables and options of QOR_SYNC.INI -> XDEL_SIF:
//   its key checked, one export run, its file uploaded -> if nothing failed,
//   one export run of the other tables and the upload of each file -> one
//   summary line.

#include "runner/qor_sync_ini.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_context.h"

#include <QIODevice>
#include <QList>
#include <QMap>
#include <QStringList>
#include <memory>
#include <optional>

namespace qor {

class PcStage {
public:
    PcStage(const StageContext& context, QMap<QString, QString> stamps, SyncFirm firm);

    QCoro::Task<QorSyncResult> run();

private:
    // Fills _options, _xdelGroup and _mainGroup; the failure or the
    // "nothing to do" result otherwise.
    QCoro::Task<std::optional<QorSyncResult>> _readTables();
    // One export run for the group, then the upload of each export file;
    // failures are noted in _errors.
    QCoro::Task<> _exportAndUpload(QList<QorSyncTableConfig> group, bool optionalMissingXdel = false);
    // Notes the run's log and stamp; false when the group's files are not
    // to be uploaded.
    bool _takeExportRun(const QorSyncResult& result, bool optionalMissingXdel);
    // Uploads one export file and deletes it when DEL_DBF asks for it.
    QCoro::Task<> _upload(QorSyncTableConfig table);
    // The upload body of an export file; a damaged file fails here, its
    // format error naming the file.
    std::unique_ptr<QIODevice> _openBody(const QString& path, const QorSyncTableConfig& table) const;
    QorSyncResult _summary() const;

    const StageContext& _context;
    const QMap<QString, QString> _stamps;
    const SyncFirm _firm;
    QString _localFirm;
    QString _firmId;
    QorSyncOptions _options;
    QList<QorSyncTableConfig> _xdelGroup;
    QList<QorSyncTableConfig> _mainGroup;
    QStringList _uploaded;
    QStringList _unchanged;
    QStringList _errors;
    QStringList _logs;
    QString _lastStamp;
};

} // namespace qor
