#pragma once

// Local drafts: the XML files that the local program prepares for the
// server (e-delivery notes, e-invoices) wait in a folder under the sync
// folder; each one is uploaded and deleted once the server has it. The
// folder itself is the queue, so a failed upload is simply tried again on
// the next pass, and a file changed in the last 3 seconds is left to the
// local program that may still be writing it.
//
// Flow of run():
//   check the kind and the firm -> find the firm's folder -> list its XML
//   files -> send each one that is not too fresh and delete it -> one
//   summary line, with a log line per file.

#include "runner/qor_sync_runner.h"
#include "runner/stage_context.h"

#include <QStringList>
#include <optional>

namespace qor {

class DraftsStage {
public:
    DraftsStage(const StageContext& context, const QString& kind, const SyncFirm& firm);

    QCoro::Task<QorSyncResult> run();

private:
    // The refusal of a kind other than EOTP/ERAC, of an unpaired firm or of
    // a firm number that cannot name a folder.
    std::optional<QorSyncResult> _refusal() const;
    // The folder of the firm's drafts (RUV notation).
    QString _folder() const;
    // Sends one draft and deletes it; adds its log line and counts it.
    QCoro::Task<> _sendOne(const QString& path);
    QorSyncResult _summary() const;

    const StageContext& _context;
    const QString _type;
    const QString _localFirm;
    const QString _firmId;
    const QString _prefix;
    QStringList _lines;
    qint64 _uploaded = 0;
    qint64 _deleted = 0;
    qint64 _errors = 0;
};

} // namespace qor
