#pragma once

// Fiscal receipts: the server's receipts of a firm go into the local ERAC
// table as fiscal rows (one IMPORT of all current receipts on every call),
// and each gets an HTML and a PDF copy in EFISK. Whether a receipt needs
// work is decided by its two copies alone, so a copy deleted by hand is made
// again, and so is a page that was rendered from an answer without a
// journal. Copies are made only from a well-formed receipt XML with a
// journal, and the missing ones of a receipt are written together or not at
// all. Receipts the server reports as deleted are removed locally first and
// acknowledged only after the local program has applied the deletion.
//
// Flow of run():
//   the ERAC table of QOR_SYNC.INI -> the firm and year check -> the
//   deleted receipts through FISK_DELETE, then acknowledged -> the current
//   receipts as ERAC rows -> their missing copies in EFISK -> one IMPORT of
//   all rows -> one summary line.

#include "runner/fiscal_render.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_context.h"

#include <QList>
#include <QStringList>
#include <exception>
#include <optional>

namespace qor {

class FiscalStage {
public:
    FiscalStage(const StageContext& context, SyncFirm firm);

    QCoro::Task<QorSyncResult> run();

    // Makes the missing copies of the receipts in EFISK and sets "path" and
    // "file" of every row; rows must outlive the call.
    QCoro::Task<QorSyncResult> prepareCopies(QList<Json>& rows);

private:
    // The failure when the ERAC table is missing or not a WEB table keyed
    // ESERV,BOX,ID.
    QCoro::Task<std::optional<QorSyncResult>> _checkEracTable();
    // Fills _localFirm; the failure when the firm number or the year
    // cannot name an exchange file.
    std::optional<QorSyncResult> _checkFirmAndYear();
    // Removes the receipts the server reports as deleted and acknowledges
    // them; the failed or cancelled result otherwise.
    QCoro::Task<std::optional<QorSyncResult>> _removeDeleted();
    // The current receipts as ERAC rows.
    QCoro::Task<QList<Json>> _currentRows();
    // One receipt's copies; its line or its error is noted. shared: the
    // copy of another receipt that Windows would take for one of these.
    QCoro::Task<> _prepareCopy(Json& row, std::optional<QString> shared);
    // Fills _font at the first PDF of the stage; throws the font's error
    // for this and every later PDF when it cannot be loaded.
    QCoro::Task<> _loadReceiptFont();
    QCoro::Task<QorSyncResult> _import(const QList<Json>& rows);
    QorSyncResult _summary(const QorSyncResult& prepared, const QorSyncResult& import) const;

    const StageContext& _context;
    const SyncFirm _firm;
    const QString _year;
    const FirmCall _call;
    QString _localFirm;
    qint64 _deleted = 0;
    QString _deleteLog;

    // The copies step.
    QString _efisk;
    qint64 _htmlNew = 0;
    qint64 _htmlExisting = 0;
    qint64 _pdfNew = 0;
    qint64 _pdfExisting = 0;
    qint64 _changed = 0;
    QStringList _lines;
    QStringList _errors;
    std::optional<FiscalRender::ReceiptFont> _font;
    std::exception_ptr _fontError;
};

} // namespace qor
