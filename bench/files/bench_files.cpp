// One stage of one firm against a running reference service, as a process
// of its own so that bench/files/run can time it whole:
//
//   bench_files fiscal URL RUV_FOLDER      the receipts' HTML and PDF copies
//   bench_files documents URL RUV_FOLDER   the server documents of EOTP
//
// The fiscal stage's per-receipt work (receipt XML, both copies, writing
// them) is the preparation of the copies; the one import run of the local
// program per stage is left out, so the figure is the receipts' alone. The
// firm, year and token are those of bench/files/run's seed. Exit code 0 when
// the stage reported success; its message goes to standard error.
#include "api/sync_api_client.h"
#include "runner/file_stage_helpers.h"
#include "runner/qor_sync_runner.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <cstdio>

namespace {

const char* const kToken = "bench-files-token";

// Made outside the coroutine: GCC does not take string literals into a
// coroutine's frame everywhere.
qor::SyncSettings benchSettings(const QString& url, const QString& ruv) {
    return qor::SyncSettings{.serverUrl = url, .ruvPath = ruv, .year = QStringLiteral("2025")};
}

qor::SyncFirm benchFirm() {
    return qor::SyncFirm{.active = true,
                         .localFirm = QStringLiteral("001"),
                         .firmId = QStringLiteral("7001"),
                         .apl = QStringLiteral("ORF")};
}

QCoro::Task<int> runStage(bool fiscal, qor::SyncSettings settings, qor::SyncFirm firm, QString token,
                          QStringList modules) {
    qor::QorSyncRunner runner(settings, qor::SyncApiClient(settings), token);
    qor::QorSyncResult result;
    if (fiscal) {
        qor::SyncApiClient api(settings);
        // A named call: GCC destroys a temporary in a co_await expression
        // twice.
        const qor::FirmCall call{.firmId = firm.firmId, .year = settings.year, .token = token};
        const auto listed = co_await api.fetchFiscalList(call);
        QList<qor::Json> rows;
        for (const qor::Json& row : listed) {
            if (auto eracRow = qor::filestages::fiscalEracRow(row, settings.year)) {
                rows.append(std::move(*eracRow));
            }
        }
        result = co_await runner._prepareFiscalEracFiles(firm, rows);
    } else {
        result = co_await runner.downloadServerDocuments(firm, modules);
    }
    std::fprintf(stderr, "%s\n", result.message.toUtf8().constData());
    if (!result.ok) {
        // The first few error lines: the log holds the files' lines first.
        const QStringList lines = result.log.split(QLatin1Char('\n'));
        int shown = 0;
        for (qsizetype i = lines.size() - 1; i >= 0 && shown < 5; --i, ++shown) {
            std::fprintf(stderr, "%s\n", lines.at(i).toUtf8().constData());
        }
    }
    co_return result.ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_files fiscal|documents URL RUV_FOLDER\n");
        return 2;
    }
    int code = 1;
    try {
        code = QCoro::waitFor(
            runStage(qstrcmp(argv[1], "fiscal") == 0,
                     benchSettings(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])),
                     benchFirm(), QString::fromLatin1(kToken), QStringList{QStringLiteral("EOTP")}));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    }
    return code;
}
