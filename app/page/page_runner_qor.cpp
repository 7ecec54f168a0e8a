// The product's runner of a cycle or check, over QorSyncRunner.
#include "api/sync_api_client.h"
#include "page/page_runner.h"
#include "runner/qor_sync_runner.h"

namespace qor {

namespace {

class QorSyncPageRunner : public PageRunner {
public:
    QorSyncPageRunner(const SyncSettings& settings, const QString& token)
        : _runner(std::make_shared<QorSyncRunner>(settings, SyncApiClient(settings), token)) {}

    void cancel() override { _runner->cancel(); }
    bool cancelled() const override { return _runner->cancelled(); }

    // Each call keeps the runner alive until it has ended: a cancelled run
    // still resumes once its killed program is reaped.
    QCoro::Task<> clearAllSyncLogs() override {
        auto runner = _runner;
        co_await runner->clearAllSyncLogs();
    }
    QCoro::Task<QStringList> pcSourceTableNames() override {
        auto runner = _runner;
        co_return co_await runner->pcSourceTableNames();
    }
    QCoro::Task<QMap<QString, QString>> fetchPcTablesDtLast(FirmCall call, QStringList tables) override {
        auto runner = _runner;
        co_return co_await runner->api().fetchPcTablesDtLast(std::move(call), std::move(tables));
    }
    QCoro::Task<QorSyncResult> exportPcTables(QMap<QString, QString> dtLast, SyncFirm firm) override {
        auto runner = _runner;
        co_return co_await runner->exportPcTables(std::move(dtLast), std::move(firm));
    }
    QCoro::Task<QorSyncResult> syncBothTables(SyncFirm firm) override {
        auto runner = _runner;
        co_return co_await runner->syncBothTables(std::move(firm));
    }
    QCoro::Task<QorSyncResult> syncEotp(SyncFirm firm) override {
        auto runner = _runner;
        co_return co_await runner->syncEotp(std::move(firm));
    }
    QCoro::Task<QorSyncResult> syncErac(SyncFirm firm) override {
        auto runner = _runner;
        co_return co_await runner->syncErac(std::move(firm));
    }
    QCoro::Task<QorSyncResult> uploadLocalDrafts(QString kind, SyncFirm firm) override {
        auto runner = _runner;
        co_return co_await runner->uploadLocalDrafts(std::move(kind), std::move(firm));
    }
    QCoro::Task<QorSyncResult> syncFiscal(SyncFirm firm) override {
        auto runner = _runner;
        co_return co_await runner->syncFiscal(std::move(firm));
    }
    QCoro::Task<QorSyncResult> downloadServerDocuments(SyncFirm firm, QStringList modules) override {
        auto runner = _runner;
        co_return co_await runner->downloadServerDocuments(std::move(firm), std::move(modules));
    }

private:
    std::shared_ptr<QorSyncRunner> _runner;
};

} // namespace

std::shared_ptr<PageRunner> makeQorSyncPageRunner(const SyncSettings& settings, const QString& token) {
    return std::make_shared<QorSyncPageRunner>(settings, token);
}

} // namespace qor
