#pragma once

#include "api/sync_api_client.h"
#include "core/sync_models.h"
// Table stages (DBF fields, INI table blocks).
#include "dbf/dbf_field.h"
#include "platform/folder_search.h"
#include "runner/qor_sync_ini.h"
#include "runner/stage_context.h"
#include "runner/sync_result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QProcess;

namespace qor {

class LogScan;

// The sync engine of one cycle (or of one draft folder check): it runs the
// local sync program and the server transfers of every stage. A runner is
// made for one cycle and is not reused once cancelled. It owns no files:
// every path is formed from the settings at the moment of use.
//
// Each stage is a class of its own built from the runner's StageContext
// (pc_stage.h, both_stage.h, edoc_stage.h, fiscal_stage.h,
// documents_stage.h, drafts_stage.h) behind a runner method, which the
// stage's FirmStage (end of this header) names for the page; the stages
// use runQorSync, cancelled() and _cancelledResult() and return a
// QorSyncResult. The runner must outlive
// every run it started: a cancelled run still resumes once its killed
// program is reaped.
class QorSyncRunner {
public:
    QorSyncRunner(SyncSettings settings, SyncApiClient api, QString token);
    ~QorSyncRunner();
    QorSyncRunner(const QorSyncRunner&) = delete;
    QorSyncRunner& operator=(const QorSyncRunner&) = delete;

    const SyncSettings& settings() const { return _settings; }
    // The server client of the cycle; copies of it share one connection pool.
    SyncApiClient& api() { return _api; }
    const QString& token() const { return _token; }
    // Set by cancel() and never cleared.
    bool cancelled() const { return _cancelled; }
    // Whether a run is waiting on the program right now.
    bool isRunning() const { return _process != nullptr; }

    // Runs QOR_SYNC.EXE once with
    //   /PG:<year> /FIRM:<firm> /PATH:<ruv path> /SOURCE:<source> [/TABLE:<a,b>] /CMD:<command>
    // and judges the outcome from the exit code and from the part of the
    // firm's log the run appended. `tables` names the tables whose log lines
    // count (the first for stamp and count, all for errors); empty means
    // EOTP. A non-empty `tableFilter` becomes /TABLE:. Waits without a time
    // limit; only cancel() ends a hanging run. A failure to start the program
    // or to list the log folder is raised, every other outcome is the result.
    QCoro::Task<QorSyncResult> runQorSync(QString command, QString localFirm, QStringList tables,
                                          QString source,
                                          std::optional<QStringList> tableFilter = std::nullopt);

    // File system path of an exchange file in the sync folder:
    // "QORSYNC_" + firm + "_" + year + "_" + suffix, with the firm and year
    // trimmed as runQorSync passes them to the program.
    // exchangeFilePath("001", "ARTIKLI_IMPORT.DBF") -> .../QOR_SYNC/QORSYNC_001_2025_ARTIKLI_IMPORT.DBF
    QString exchangeFilePath(const QString& localFirm, const QString& suffix) const;

    // Sets the cancel flag and kills a running program; the waiting run then
    // returns the cancelled result.
    void cancel();

    // Deletes every log of the program (QORSYNC*.LOG in the sync folder).
    // Listing and deletion failures are raised.
    QCoro::Task<> clearAllSyncLogs();

    // ok false, "Sinhronizacija je zaustavljena.", everything else empty.
    static QorSyncResult _cancelledResult();

    // Judging a log text. Pure, so the stages and tests can use them.

    // From the last start line "[START]=<command>" to the end, lines joined
    // by "\n"; the whole text unchanged when there is no such line.
    static QString _extractCurrentCommandBlock(const QString& text, const QString& command);
    static bool _hasExpectedStart(const QString& block, const QString& command);
    // First "MAX_DT_LAST=<14 digits>" on a line naming TABLE=<table>, or "".
    static QString _extractMaxDtLast(const QString& block, const QString& table);
    // First "COUNT=<n>" on a line naming TABLE=<table>, or 0.
    static qint64 _extractMaxDtLastCount(const QString& block, const QString& table);
    // Some line holds both ERROR and TABLE=<one of tables>.
    static bool _hasErrorForTables(const QString& block, const QStringList& tables);
    // Log bytes: empty gives "", else the ANSI code page with the platform's
    // UTF-8 fallback.
    static QString _decodeLogBytes(const QByteArray& bytes);

    // ---- File stages ---------------------------------------------------------
    // Fiscal receipts (fiscal_stage.cpp), server documents
    // (documents_stage.cpp) and local drafts
    // (drafts_stage.cpp). Outside values that become parts of file
    // names (receipt numbers, firm numbers, the year, relative paths) are
    // checked first; a value that could leave its folder is an error.

    // The firm's current fiscal receipts into ERAC through one IMPORT, with
    // an HTML and a PDF copy of each in EFISK; receipts the server reports
    // as deleted are removed through FISK_DELETE and then acknowledged.
    // Server and DBF failures propagate (FiscalStage, fiscal_stage.cpp).
    QCoro::Task<QorSyncResult> syncFiscal(SyncFirm firm);
    // The copies step of the fiscal stage alone: makes the missing copies
    // of the receipts in EFISK and sets "path" and "file" of every row.
    // rows must outlive the call.
    QCoro::Task<QorSyncResult> _prepareFiscalEracFiles(SyncFirm firm, QList<Json>& rows);
    // Puts bytes at a file (a path as the RUV side writes it) through
    // file + ".download", flushed to disk, so the final name only ever shows
    // a complete file. Raises PlatformError(FileSystem).
    static void atomicWrite(const QString& file, const QByteArray& bytes);

    // Mirrors the server's documents of the modules ("EOTP", "ERAC") into
    // the eRacuni tree beside the RUV folder; only missing or changed files
    // are downloaded and nothing is deleted (DocumentsStage,
    // documents_stage.cpp).
    QCoro::Task<QorSyncResult> downloadServerDocuments(SyncFirm firm, QStringList modules);

    // Uploads the XML drafts of one kind ("EOTP", "ERAC") that the local
    // program prepared for the firm and deletes each one the server has.
    // Files changed in the last 3 seconds wait for a later pass
    // (DraftsStage, drafts_stage.cpp).
    QCoro::Task<QorSyncResult> uploadLocalDrafts(QString kind, SyncFirm firm);
    // ---- End of file stages --------------------------------------------------

    // ---- Table stages --------------------------------------------------------
    // PC export and upload (pc_stage.cpp), BOTH import
    // (both_stage.cpp), eOtp and eRač import
    // (edoc_stage.cpp). Expected failures are the result; a failure
    // to start the program propagates, and so do the server and DBF failures
    // of the eOtp and eRač stages.

    // Names of the tables with SOURCE PC or BOTH (XDEL_SIF too), INI order.
    // Errors of QOR_SYNC.INI are raised.
    QCoro::Task<QStringList> pcSourceTableNames();
    // Exports the PC tables changed after the server's stamps (table name ->
    // stamp) and uploads every export file; XDEL_SIF first and alone
    // (PcStage, pc_stage.cpp).
    QCoro::Task<QorSyncResult> exportPcTables(QMap<QString, QString> stamps, SyncFirm firm);
    // Server changes of the BOTH tables into import files, then one IMPORT
    // (BothStage, both_stage.cpp).
    QCoro::Task<QorSyncResult> syncBothTables(SyncFirm firm);
    // The eOtp and eRač imports (EdocStage, edoc_stage.cpp).
    QCoro::Task<QorSyncResult> syncEotp(SyncFirm firm);
    QCoro::Task<QorSyncResult> syncErac(SyncFirm firm);

    // Import file images with the fields of BASE_SQL.INI; the eRač one
    // repairs rows and fields first (the fiscal stage uses it too). A
    // missing BASE_SQL.INI raises PlainError "Ne postoji definicija
    // struktura: " + path.
    QCoro::Task<QByteArray> _makeEotpDbf(SyncRows rows);
    // The fields of a table in BASE_SQL.INI; raises as above.
    QCoro::Task<QList<DbfField>> _edocFields(QString table);
    QCoro::Task<QByteArray> _makeEracDbf(SyncRows rows);
    static bool _isFiscalEracRow(const Json& row);
    static Json _normalizeEracRow(const Json& row);
    static DbfField _normalizeEracDbfField(const DbfField& field);

    // The 14-digit stamp of a table; QorSyncConfigError for another length.
    static QString normalizedDtLast(const QMap<QString, QString>& stamps, const QString& table);
    // "DT_LAST:" + lower-case table:stamp pairs joined by ",".
    static QString makeCmd(const QMap<QString, QString>& stamps, const QStringList& tables);
    static bool _looksLikeMissingLocalXdel(const QorSyncResult& result);
    // ---- End of table stages -------------------------------------------------

protected:
    // The newest log of a firm before a run, and its size then. Routines
    // and fields named with a leading underscore keep the names this
    // system's design gives what is private to its class (`_syncNow`,
    // `_captureLogSnapshot`); only a record's name loses the underscore,
    // since one before a capital letter is reserved in C++.
    struct LogSnapshot {
        std::optional<QString> file;
        qint64 length = 0;
    };

    // The context every stage class of this runner is built from.
    StageContext _stageContext() { return StageContext{_settings, _api, _token, *this}; }

    // The file system path of the program's log folder.
    QString _logFolder() const;
    // Which names of the log folder are the firm's logs.
    static UpperNameRule _firmLogRule(const QString& localFirm);
    // Among the firm's logs in the log folder, the one modified last.
    std::optional<QString> _findNewestLogForFirm(const QString& localFirm) const;
    LogSnapshot _captureLogSnapshot(const QString& localFirm) const;
    // Feeds the scan with the log text the run added, read in pieces with
    // other events running between them, or with the fallback text (stdout
    // and stderr) when no log was found; returns whether one was. A log whose
    // added part cannot be read is read whole; when that fails too,
    // PlatformError(FileSystem) is raised. Stops early once the runner is
    // cancelled.
    QCoro::Task<bool> _readAppendedLog(QString localFirm, LogSnapshot snapshot, QString fallbackText,
                                       LogScan& scan) const;
    // False when the file cannot be opened or read from the offset on.
    QCoro::Task<bool> _scanLogFile(QString file, qint64 offset, LogScan& scan) const;
    // The outcome of a finished run, judged from its exit and the log text
    // it added: the first of the scan's tables gives stamp and count, any of
    // them an error.
    static QorSyncResult _judgeRun(const QString& cmd, const QString& src, bool exitedNormally, int exitCode,
                                   bool logFound, const LogScan& scan);

    SyncSettings _settings;
    SyncApiClient _api;
    QString _token;
    // The program while a run waits on it; owned by that run.
    QProcess* _process = nullptr;
    // The log folder's names, kept for the cycle: every run looks for its
    // firm's log twice in a folder with the files of every firm.
    mutable std::unique_ptr<FolderIndex> _logIndex;
    bool _cancelled = false;
};

// What a stage of a firm's turn is given: the firm, and what some stages
// take besides it.
struct StageInput {
    SyncFirm firm;
    // PC: the server's change stamps (table name -> stamp).
    QMap<QString, QString> stamps;
    // Drafts: "EOTP" or "ERAC".
    QString kind;
    // Documents: drawn from "EOTP", "ERAC", in this order.
    QStringList modules;
};

// One stage as the page's cycle and folder check run it, each defined
// beside its runner method in the stage's own file.
struct FirmStage {
    // Names the stage to a scripted runner and in its record of calls;
    // the drafts' kind follows after ":".
    const char* key;
    QCoro::Task<QorSyncResult> (*run)(QorSyncRunner& runner, StageInput input);
};

namespace stages {

extern const FirmStage pcExport;
extern const FirmStage bothImport;
extern const FirmStage eotpImport;
extern const FirmStage eracImport;
extern const FirmStage draftsUpload;
extern const FirmStage fiscalSync;
extern const FirmStage documentsDownload;

} // namespace stages

} // namespace qor
