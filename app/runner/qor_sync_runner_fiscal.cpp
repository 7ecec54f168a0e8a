// Fiscal receipts: the server's receipts of a firm go into the local ERAC
// table as fiscal rows (one IMPORT of all current receipts on every call),
// and each gets an HTML and a PDF copy in EFISK. Whether a receipt needs
// work is decided by its two copies alone, so a copy deleted by hand is made
// again. Receipts the server reports as deleted are removed locally first
// and acknowledged only after the local program has applied the deletion.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "dbf/dbf_writer.h"
#include "platform/errors.h"
#include "platform/native_path.h"
#include "runner/file_stage_helpers.h"
#include "runner/fiscal_render.h"
#include "runner/qor_sync_ini.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_firm.h"

#include <QDir>
#include <QFileInfo>

namespace qor {

namespace {

// Serves both as the section looked up in QOR_SYNC.INI and as the table list handed to each run.
const QString kErac = QStringLiteral("ERAC");
const QString kWeb = QStringLiteral("WEB");

// The fields of the fiscal delete file.
QList<DbfField> fiscalDeleteFields() {
    // DT_LAST has room for exactly 14 characters and PFR for 40; the records built in syncFiscal
    // use these same two names as keys.
    return {DbfField{.name = QStringLiteral("PFR"), .type = QStringLiteral("C"), .length = 40},
            DbfField{.name = QStringLiteral("DT_LAST"), .type = QStringLiteral("C"), .length = 14}};
}

// Creates a folder of the RUV side with its parents.
void makeFolder(const QString& ruvStylePath) {
    const QString folder = nativePath(ruvStylePath);
    // mkpath also succeeds when the folder is already there, so this can be called before every
    // write.
    if (!QDir().mkpath(folder)) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            folder + QStringLiteral(": cannot create the folder"));
    }
}

// The copy in EFISK is missing or empty.
bool copyNeeded(const QString& ruvStylePath) {
    const QFileInfo info(nativePath(ruvStylePath));
    // A copy of zero bytes counts as missing, so an empty file left behind is made again instead
    // of being taken for a finished one.
    return !info.exists() || info.size() == 0;
}

// Sets a member of a row under the key it already has (lower or upper case).
void setMember(Json& row, const char* lowerKey, const QString& value) {
    const std::string upper = QString::fromLatin1(lowerKey).toUpper().toStdString();
    // Keeps one spelling per member, so a row never ends up with an old and a new value side by
    // side. A row with only FILE gets its FILE replaced; a row with file, with both or with
    // neither gets file.
    if (!row.contains(lowerKey) && row.contains(upper)) {
        row[upper] = ss(value);
    } else {
        row[lowerKey] = ss(value);
    }
}

} // namespace

// Callers pass the path in RUV style; it is converted here and must not be converted before.
void QorSyncRunner::atomicWrite(const QString& file, const QByteArray& bytes) {
    filestages::writeThroughDownloadFile(nativePath(file), bytes);
}

// Runs in a fixed order: check the settings, apply and acknowledge deletions, list the receipts,
// make their copies, write the import file, run the import. Cancellation is tested again after the
// server calls and runs, so a cancelled call stops before its next step. Only a failed INI read is
// turned into a result here; an exception from a later server call or file write leaves this
// method.
QCoro::Task<QorSyncResult> QorSyncRunner::syncFiscal(SyncFirm firm) {
    if (_cancelled) {
        co_return _cancelledResult();
    }
    QorSyncTableConfig config;
    std::optional<QString> iniError;
    try {
        const QList<QorSyncTableConfig> tables = co_await QorSyncIni::readFile(_settings.qorSyncIniPath());
        config = QorSyncIni::requireTable(tables, kErac);
    } catch (const std::exception& e) {
        iniError = errorText(e);
    }
    if (iniError) {
        co_return QorSyncResult{.message = QStringLiteral("Greška u QOR_SYNC.INI: ") + *iniError};
    }
    // WEB and BOTH both pass, compared exactly as the INI reader returns them. The two runs below
    // ask for WEB in either case.
    if (config.source != kWeb && config.source != QLatin1String("BOTH")) {
        co_return QorSyncResult{.message =
                                    QStringLiteral("Tabela ERAC u QOR_SYNC.INI mora imati SOURCE=WEB.")};
    }
    // The three key fields must come in this order; another order of the same fields is refused as
    // well.
    if (config.key() != QLatin1String("ESERV,BOX,ID")) {
        co_return QorSyncResult{
            .message = QStringLiteral("Tabela ERAC u QOR_SYNC.INI mora imati KEY=ESERV,BOX,ID.")};
    }
    // The firm number and the year both name the exchange files in the sync
    // folder.
    const stages::StageFirm checked = stages::checkStageFirm(firm);
    if (!checked.ok()) {
        co_return QorSyncResult{.message = stages::stageFirmFaultText(checked, stages::unsafeLocalFirmText)};
    }
    // These are references into checked, which lives in the coroutine frame, so they stay valid
    // across every co_await below.
    const QString& localFirm = checked.localFirm;
    const QString& firmId = checked.firmId;
    const QString year = _settings.year.trimmed();
    if (!stages::isSafePathPart(year)) {
        co_return QorSyncResult{.message = stages::unsafeYearText(year)};
    }

    // Deleted receipts first, so that a receipt deleted and listed again
    // ends up present.
    const FirmCall call{.firmId = firmId, .year = year, .token = _token};
    const QList<Json> deletedRows = co_await _api.fetchFiscalDeleted(call);
    if (_cancelled) {
        co_return _cancelledResult();
    }
    // This list is what gets acknowledged and counted. The delete file is built from the rows
    // themselves, so two rows with the same number give two records there.
    const QStringList deletedPfrs = filestages::distinctDeletedPfrs(deletedRows);
    qint64 deleted = 0;
    QString deleteLog;
    if (!deletedPfrs.isEmpty()) {
        std::vector<Json> records;
        for (const Json& row : deletedRows) {
            const QString pfr = filestages::rowText(row, "pfr").trimmed().toUpper();
            // A row without a number cannot point to a receipt, so it gets no record.
            if (!pfr.isEmpty()) {
                records.push_back(
                    Json{{"PFR", ss(pfr)}, {"DT_LAST", ss(filestages::rowText(row, "dt_last").trimmed())}});
            }
        }
        const DbfWriter writer(fiscalDeleteFields());
        makeFolder(_settings.syncFolderPath());
        // Has to be on disk before the run starts: the run is given only the firm and the table,
        // not the path or the records.
        filestages::writeThroughDownloadFile(exchangeFilePath(localFirm, QStringLiteral("FISK_DELETE.DBF")),
                                             writer.encode(records));

        const QorSyncResult run =
            co_await runQorSync(QStringLiteral("FISK_DELETE"), localFirm, QStringList(kErac), kWeb);
        // A failed run ends the whole call before the acknowledgement, and no receipts are listed
        // or imported after it.
        if (!run.ok) {
            co_return run;
        }
        // Cancelling here leaves a deletion applied locally but not acknowledged to the server.
        if (_cancelled) {
            co_return _cancelledResult();
        }
        deleteLog = run.log;
        co_await _api.ackFiscalDeleted(call, deletedPfrs);
        // Set only after the acknowledgement has returned, so the count covers deletions that both
        // sides know about.
        deleted = deletedPfrs.size();
    }

    const QList<Json> listed = co_await _api.fetchFiscalList(call);
    if (_cancelled) {
        co_return _cancelledResult();
    }
    QList<Json> rows;
    for (const Json& fiscalRow : listed) {
        // A receipt for which no ERAC row can be formed for this year is left out, and gets
        // neither copies nor an import record.
        if (auto row = filestages::fiscalEracRow(fiscalRow, year)) {
            rows.append(std::move(*row));
        }
    }
    // With no rows there is nothing to import, but deletions already made still count: with 2
    // deleted the message says 2 and changed is 2.
    if (rows.isEmpty()) {
        const QString message = deleted == 0 ? QStringLiteral("FISK OK, nema novih računa.")
                                             : QStringLiteral("FISK OK, obrisano lokalno: ") +
                                                   QString::number(deleted) +
                                                   QStringLiteral(", nema aktuelnih računa.");
        co_return QorSyncResult{.ok = true, .message = message, .log = deleteLog, .changed = deleted};
    }

    // Must come before the import image, because it writes path and file into these same rows and
    // _makeEracDbf then reads them.
    const QorSyncResult prepared = co_await _prepareFiscalEracFiles(firm, rows);
    if (_cancelled) {
        co_return _cancelledResult();
    }
    // One receipt with an error is enough to stop the import of all of them. Copies already
    // written stay in EFISK and are found as existing on the next call.
    if (!prepared.ok) {
        co_return prepared;
    }

    // Repeated here because the earlier call is skipped when there were no deletions.
    makeFolder(_settings.syncFolderPath());
    const QByteArray image = co_await _makeEracDbf(rows);
    filestages::writeThroughDownloadFile(exchangeFilePath(localFirm, QStringLiteral("ERAC_IMPORT.DBF")),
                                         image);
    if (_cancelled) {
        co_return _cancelledResult();
    }

    const QorSyncResult import =
        co_await runQorSync(QStringLiteral("IMPORT"), localFirm, QStringList(kErac), kWeb);
    if (!import.ok) {
        co_return import;
    }
    if (_cancelled) {
        co_return _cancelledResult();
    }

    QStringList logs;
    // Joined in the order the steps ran. deleteLog is empty when nothing was deleted, and blank
    // logs are dropped so that they add no empty lines.
    for (const QString& log : QStringList{deleteLog, prepared.log, import.log}) {
        if (!log.trimmed().isEmpty()) {
            logs.append(log);
        }
    }
    QStringList pieces;
    if (deleted > 0) {
        pieces.append(QStringLiteral("obrisano: ") + QString::number(deleted));
    }
    if (prepared.changed > 0) {
        pieces.append(QStringLiteral("novih računa: ") + QString::number(prepared.changed));
    }
    // With 2 deleted and 3 prepared this gives "FISK OK, obrisano: 2, novih računa: 3." and
    // changed is 5. With neither, the text says there are no new receipts, although the import of
    // all rows has still run.
    const QString message =
        pieces.isEmpty() ? QStringLiteral("FISK OK, nema novih računa.")
                         : QStringLiteral("FISK OK, ") + pieces.join(QStringLiteral(", ")) + QLatin1Char('.');
    co_return QorSyncResult{.ok = true,
                            .message = message,
                            .log = logs.join(QLatin1Char('\n')),
                            .maxDtLast = import.maxDtLast,
                            .changed = deleted + prepared.changed};
}

// Works on the caller's list by reference, so that list must outlive the task; syncFiscal awaits
// it at once. An error of one receipt is collected and the loop goes on, and the result is ok only
// when no error was collected.
QCoro::Task<QorSyncResult> QorSyncRunner::_prepareFiscalEracFiles(SyncFirm firm, QList<Json>& rows) {
    if (rows.isEmpty()) {
        co_return QorSyncResult{.ok = true, .message = QStringLiteral("FISK: nema novih računa.")};
    }
    const QString efisk = _settings.normalizedRuvPath() + QStringLiteral("EFISK\\");
    makeFolder(efisk);
    // Trimmed again because firm arrives here as the caller got it, not as the checked values of
    // syncFiscal.
    const FirmCall call{.firmId = firm.firmId.trimmed(), .year = _settings.year.trimmed(), .token = _token};

    qint64 htmlNew = 0;
    qint64 htmlExisting = 0;
    qint64 pdfNew = 0;
    qint64 pdfExisting = 0;
    qint64 changed = 0;
    QStringList lines;
    QStringList errors;
    for (Json& row : rows) {
        if (_cancelled) {
            co_return _cancelledResult();
        }
        const QString idParent = filestages::rowText(row, "id_parent").trimmed();
        const QString id = filestages::rowText(row, "id").trimmed();
        QString file = filestages::rowText(row, "file").trimmed();

        QString base;
        // The five characters cut off are ".html" in any case: "A-7.HTML" gives the base "A-7".
        // Without such a name, id_parent "A" and id "7" give the same base.
        if (file.toLower().endsWith(QStringLiteral(".html"))) {
            base = file.chopped(5);
        } else if (!idParent.isEmpty() && !id.isEmpty()) {
            base = idParent + QLatin1Char('-') + id;
        }
        // Reached when the file name is unusable and an id is missing, or when the name is nothing
        // but ".html".
        if (base.isEmpty()) {
            errors.append(QStringLiteral("FISK: nedostaje PFR za ID=") + id);
            continue;
        }
        // The receipt number comes from the server and names the copies.
        if (!stages::isSafePathPart(base)) {
            // Tested before the row is changed and before any path is built, so a refused name
            // never reaches EFISK.
            errors.append(QStringLiteral("FISK ") + base +
                          QStringLiteral(": PFR ne može biti naziv fajla, kopije nisu napravljene."));
            continue;
        }
        // A name that already ends in .html keeps its own spelling; an empty one or one with
        // another ending is replaced by the base name.
        if (file.isEmpty() || !file.toLower().endsWith(QStringLiteral(".html"))) {
            file = base + QStringLiteral(".html");
        }
        // Done before the check for existing copies, since a receipt that needs no work is
        // imported too and its record needs the location.
        setMember(row, "path", efisk);
        setMember(row, "file", file);

        const QString htmlPath = efisk + file;
        const QString pdfPath = efisk + base + QStringLiteral(".pdf");
        // Both answers are taken once, before anything is written, so the counters, the steps and
        // the log line agree.
        const bool htmlNeeded = copyNeeded(htmlPath);
        const bool pdfNeeded = copyNeeded(pdfPath);
        // Counts receipts, not copies: one with both copies missing adds 1. It is counted before
        // the download, so a receipt that then fails is included.
        if (htmlNeeded || pdfNeeded) {
            ++changed;
        }
        htmlExisting += htmlNeeded ? 0 : 1;
        pdfExisting += pdfNeeded ? 0 : 1;
        if (!htmlNeeded && !pdfNeeded) {
            lines.append(QStringLiteral("FISK ") + base + QStringLiteral(": HTML postoji, PDF postoji -> ") +
                         efisk);
            continue;
        }

        std::optional<QString> failure;
        try {
            // One download serves both copies, and it is made even when only one of them is
            // missing.
            const QString xml = co_await _api.downloadFiskXml(call, base);
            if (htmlNeeded) {
                atomicWrite(htmlPath,
                            FiscalRender::fiskHtmlFileBytes(FiscalRender::_fiskHtmlFromXml(xml, base)));
                ++htmlNew;
            }
            // The HTML is already written at this point. If the PDF fails, the HTML stays and is
            // counted as new, and the next call makes only the PDF.
            if (pdfNeeded) {
                const QByteArray pdf = co_await FiscalRender::_fiskPdfFromXml(xml);
                // An empty PDF on disk would count as missing again on every call, so it is
                // reported as an error instead of being written.
                if (pdf.isEmpty()) {
                    throw PlainError(QStringLiteral("lokalno formiran PDF je prazan"));
                }
                atomicWrite(pdfPath, pdf);
                ++pdfNew;
            }
            const auto state = [](bool made) {
                return made ? QStringLiteral("kreiran") : QStringLiteral("postoji");
            };
            lines.append(QStringLiteral("FISK ") + base + QStringLiteral(": XML preuzet; HTML ") +
                         state(htmlNeeded) + QStringLiteral(", PDF ") + state(pdfNeeded) +
                         QStringLiteral(" -> ") + efisk);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (failure) {
            errors.append(QStringLiteral("FISK ") + base + QStringLiteral(": ") + *failure);
        }
    }

    // A copy that could not be made is in neither number. With 3 usable receipts, one HTML made,
    // one failed and one found, the HTML part reads "1 novo/1 postoji".
    QString message = QStringLiteral("FISK iz XML: HTML ") + QString::number(htmlNew) +
                      QStringLiteral(" novo/") + QString::number(htmlExisting) +
                      QStringLiteral(" postoji; PDF ") + QString::number(pdfNew) + QStringLiteral(" novo/") +
                      QString::number(pdfExisting) + QStringLiteral(" postoji");
    if (!errors.isEmpty()) {
        message += QStringLiteral("; greške ") + QString::number(errors.size());
    }
    message += QLatin1Char('.');
    co_return QorSyncResult{.ok = errors.isEmpty(),
                            .message = message,
                            .log = (lines + errors).join(QLatin1Char('\n')),
                            .changed = changed};
}

} // namespace qor
