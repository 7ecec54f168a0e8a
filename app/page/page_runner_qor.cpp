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

    // A plain call rather than a coroutine: it reaches the same runner that a suspended stage
    // holds, so that stage can see the cancel when it resumes.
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
    QCoro::Task<QorSyncResult> runStage(const FirmStage& stage, StageInput input) override {
        auto runner = _runner;
        co_return co_await stage.run(*runner, std::move(input));
    }

private:
    // Owned jointly by this object and the frames of calls still under way.
    std::shared_ptr<QorSyncRunner> _runner;
};

} // namespace

std::shared_ptr<PageRunner> makeQorSyncPageRunner(const SyncSettings& settings, const QString& token) {
    return std::make_shared<QorSyncPageRunner>(settings, token);
}

} // namespace qor
