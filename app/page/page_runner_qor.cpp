// The product's runner of a cycle or check, over QorSyncRunner.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "page/page_runner.h"
#include "runner/qor_sync_runner.h"

namespace qor {

namespace {

StageResult stageResult(const QorSyncResult& result) {
    return StageResult{.ok = result.ok, .message = result.message, .log = result.log};
}

// The fiscal, document and draft stages arrive in the runner later; until a
// stage is there, a call to it fails like any unexpected error of that firm.
[[noreturn]] void stageMissing(const char* stage) {
    throw PlainError(
        QStringLiteral("QorSyncRunner::%1 is not available in this build.").arg(QLatin1String(stage)));
}

template <typename Runner>
QCoro::Task<StageResult> drafts(Runner& runner, QString kind, SyncFirm firm) {
    if constexpr (requires { runner.uploadLocalDrafts(kind, firm); }) {
        co_return stageResult(co_await runner.uploadLocalDrafts(std::move(kind), std::move(firm)));
    } else {
        stageMissing("uploadLocalDrafts");
    }
}

template <typename Runner>
QCoro::Task<StageResult> fiscal(Runner& runner, SyncFirm firm) {
    if constexpr (requires { runner.syncFiscal(firm); }) {
        co_return stageResult(co_await runner.syncFiscal(std::move(firm)));
    } else {
        stageMissing("syncFiscal");
    }
}

template <typename Runner>
QCoro::Task<StageResult> documents(Runner& runner, SyncFirm firm, QStringList modules) {
    if constexpr (requires { runner.downloadServerDocuments(firm, modules); }) {
        co_return stageResult(co_await runner.downloadServerDocuments(std::move(firm), std::move(modules)));
    } else {
        stageMissing("downloadServerDocuments");
    }
}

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
    QCoro::Task<QMap<QString, QString>> fetchPcTablesDtLast(QString firmId, QStringList tables, QString token,
                                                            QString year) override {
        auto runner = _runner;
        co_return co_await runner->api().fetchPcTablesDtLast(std::move(firmId), std::move(tables),
                                                             std::move(token), std::move(year));
    }
    QCoro::Task<StageResult> exportPcTables(QMap<QString, QString> dtLast, SyncFirm firm) override {
        auto runner = _runner;
        co_return stageResult(co_await runner->exportPcTables(std::move(dtLast), std::move(firm)));
    }
    QCoro::Task<StageResult> syncBothTables(SyncFirm firm) override {
        auto runner = _runner;
        co_return stageResult(co_await runner->syncBothTables(std::move(firm)));
    }
    QCoro::Task<StageResult> syncEotp(SyncFirm firm) override {
        auto runner = _runner;
        co_return stageResult(co_await runner->syncEotp(std::move(firm)));
    }
    QCoro::Task<StageResult> syncErac(SyncFirm firm) override {
        auto runner = _runner;
        co_return stageResult(co_await runner->syncErac(std::move(firm)));
    }
    QCoro::Task<StageResult> uploadLocalDrafts(QString kind, SyncFirm firm) override {
        auto runner = _runner;
        co_return co_await drafts(*runner, std::move(kind), std::move(firm));
    }
    QCoro::Task<StageResult> syncFiscal(SyncFirm firm) override {
        auto runner = _runner;
        co_return co_await fiscal(*runner, std::move(firm));
    }
    QCoro::Task<StageResult> downloadServerDocuments(SyncFirm firm, QStringList modules) override {
        auto runner = _runner;
        co_return co_await documents(*runner, std::move(firm), std::move(modules));
    }

private:
    std::shared_ptr<QorSyncRunner> _runner;
};

} // namespace

std::shared_ptr<PageRunner> makeQorSyncPageRunner(const SyncSettings& settings, const QString& token) {
    return std::make_shared<QorSyncPageRunner>(settings, token);
}

} // namespace qor
