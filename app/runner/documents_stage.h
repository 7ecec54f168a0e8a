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
//   through a temporary file -> one summary line, the errors as its log.

#include "runner/qor_sync_runner.h"
#include "runner/stage_context.h"

#include <QList>
#include <QStringList>
#include <optional>
#include <utility>

namespace qor {

class DocumentsStage {
public:
    DocumentsStage(const StageContext& context, SyncFirm firm, QStringList modules);

    QCoro::Task<QorSyncResult> run();

private:
    enum class Next { Entry, Module };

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
};

} // namespace qor
