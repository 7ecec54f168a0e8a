#pragma once

#include "core/sync_models.h"
#include "runner/qor_sync_runner.h"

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
    // One stage of a firm's turn (runner/qor_sync_runner.h); the product's
    // runs stage.run on its QorSyncRunner.
    virtual QCoro::Task<QorSyncResult> runStage(const FirmStage& stage, StageInput input) = 0;
};

// The product's runner: a QorSyncRunner over the settings, a new server
// client over the same settings and the token.
std::shared_ptr<PageRunner> makeQorSyncPageRunner(const SyncSettings& settings, const QString& token);

} // namespace qor
