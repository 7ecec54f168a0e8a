#pragma once

// Server documents: the files of a firm's e-delivery notes and e-invoices
// are mirrored into the eRacuni tree beside the RUV folder, one year per
// folder. The local files decide what is downloaded: a copy of the right
// size that is not older than the server's (2 seconds of tolerance for file
// systems with coarse times) is left alone. Nothing is deleted locally.
//
// Flow of run():
//   check the switch and the pairing -> fetch every module's manifest ->
//   refuse entries that would share one local file -> for each other file:
//   check its path, skip an unchanged local copy, download and write it
//   through a temporary file -> the written files' times once their bytes
//   are on the disk -> one summary line, the errors as its log.

#include "platform/file_io.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_context.h"

#include <QList>
#include <QSet>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace qor {

class DocumentsStage {
public:
    DocumentsStage(const StageContext& context, SyncFirm firm, const QStringList& modules);

    QCoro::Task<QorSyncResult> run();

    // Downloads that have not yet waited for the disk are settled at the
    // latest after this many files or bytes, so a crash costs at most these
    // again.
    static constexpr size_t kPendingFiles = 1000;
    static constexpr qint64 kPendingBytes = qint64(256) << 20;

private:
    enum class Next { Entry, Module };

    // The manifests and the files; the early result when cancelled.
    QCoro::Task<std::optional<QorSyncResult>> _mirrorAll();
    // Waits for the disk once for every file written since the last time
    // and gives each its true modification time; removes the stage's
    // temporary folders (made again when more files follow).
    void _settle();

    // The module's manifest; nullopt (the error noted) when it could not
    // be fetched.
    QCoro::Task<std::optional<Json>> _manifest(QString module);
    // For each entry (module, manifest entry), the reason it is not
    // mirrored when Windows would take its local file for another entry's
    // (case, final dots and blanks, a year or IN/OUT folder dropped, two
    // modules in one folder); nullopt for the others. Such entries all fail,
    // so none takes the file of another.
    QList<std::optional<QString>> _sharedFiles(const QList<std::pair<QString, Json>>& entries) const;
    // Mirrors one manifest entry. Module: the local layout itself is wrong,
    // so the module's other entries would fail alike.
    QCoro::Task<Next> _mirror(QString module, Json entry);
    // The local path of a server document, as the RUV side writes paths.
    // Raises PlainError for a firm number, year or relative path that
    // cannot be part of a path.
    QString _localPath(const QString& module, const QString& relativePath) const;
    QorSyncResult _summary() const;

    const StageContext& _context;
    const SyncFirm _firm;
    const QStringList _modules;
    const QString _year;
    const FirmCall _call;
    qint64 _downloaded = 0;
    qint64 _unchanged = 0;
    QStringList _errors;
    QStringList _storageTypes;
    std::vector<PendingStamp> _pending;
    QSet<QString> _temporaryFolders;
    qint64 _pendingBytes = 0;
};

} // namespace qor
