#pragma once

#include "core/sync_models.h"
#include "runner/sync_result.h"

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>

namespace qor {

// The page's view of the engine of one sync cycle or one folder check: the
// runner of the cycle with its server client. The product's wraps a
// QorSyncRunner; tests may script one. Every operation resolves on the main
// thread; unexpected failures are thrown, expected ones are results.
class PageRunner {
public:
    virtual ~PageRunner() = default;

    // Sets the cancel flag and kills a running local sync program.
    virtual void cancel() = 0;
    virtual bool cancelled() const = 0;

    virtual QCoro::Task<> clearAllSyncLogs() = 0;
    virtual QCoro::Task<QStringList> pcSourceTableNames() = 0;
    // The server's last change stamps of the firm's PC tables (lower-case
    // table name -> 14-digit stamp).
    virtual QCoro::Task<QMap<QString, QString>> fetchPcTablesDtLast(FirmCall call, QStringList tables) = 0;
    virtual QCoro::Task<QorSyncResult> exportPcTables(QMap<QString, QString> dtLast, SyncFirm firm) = 0;
    virtual QCoro::Task<QorSyncResult> syncBothTables(SyncFirm firm) = 0;
    virtual QCoro::Task<QorSyncResult> syncEotp(SyncFirm firm) = 0;
    virtual QCoro::Task<QorSyncResult> syncErac(SyncFirm firm) = 0;
    // kind is "EOTP" or "ERAC".
    virtual QCoro::Task<QorSyncResult> uploadLocalDrafts(QString kind, SyncFirm firm) = 0;
    virtual QCoro::Task<QorSyncResult> syncFiscal(SyncFirm firm) = 0;
    // modules drawn from "EOTP", "ERAC", in this order.
    virtual QCoro::Task<QorSyncResult> downloadServerDocuments(SyncFirm firm, QStringList modules) = 0;
};

// The product's runner: a QorSyncRunner over the settings, a new server
// client over the same settings and the token.
std::shared_ptr<PageRunner> makeQorSyncPageRunner(const SyncSettings& settings, const QString& token);

} // namespace qor
