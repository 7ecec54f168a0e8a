// BOTH stage: server changes of the tables with SOURCE BOTH come down into
// one import DBF file per table, and one IMPORT run of the local program
// takes them all in. A table that fails stops the import of every table, so
// the local tables never move forward unevenly.
#include "api/sync_api_client.h"
#include "core/errors.h"
#include "platform/native_path.h"
#include "runner/qor_sync_ini.h"
#include "runner/qor_sync_runner.h"
#include "runner/stage_firm.h"
#include "runner/table_stage_helpers.h"

#include <QFileInfo>
#include <optional>

namespace qor {

QCoro::Task<QorSyncResult> QorSyncRunner::syncBothTables(SyncFirm firm) {
    // Declared first, so it is destroyed after the other locals on every way out.
    const stages::ReleaseMemoryAtEnd releaseMemory;
    if (_cancelled) {
        co_return _cancelledResult();
    }

    QList<QorSyncTableConfig> tables;
    std::optional<QString> iniError;
    try {
        tables = co_await QorSyncIni::readFile(_settings.qorSyncIniPath());
    } catch (const std::exception& e) {
        // A fault of the INI becomes a failed result here and does not reach the caller as an
        // exception.
        iniError = errorText(e);
    }
    if (iniError) {
        co_return QorSyncResult{.message = QStringLiteral("Greška u QOR_SYNC.INI: ") + *iniError};
    }

    QList<QorSyncTableConfig> both;
    for (const auto& table : tables) {
        // XDEL_SIF only ever goes up; it is never imported.
        if (table.source == QLatin1String("BOTH") && table.name != QLatin1String("XDEL_SIF")) {
            both << table;
        }
    }
    // Nothing to import counts as success, and this is decided before the firm is checked, so a
    // firm with bad data still passes here.
    if (both.isEmpty()) {
        co_return QorSyncResult{.ok = true,
                                .message = QStringLiteral("Nema tabela sa SOURCE=BOTH u QOR_SYNC.INI.")};
    }

    const stages::StageFirm checked = stages::checkStageFirm(firm);
    if (!checked.ok()) {
        co_return QorSyncResult{.message = stages::stageFirmFaultText(checked, stages::badLocalFirmMessage)};
    }
    const QString& localFirm = checked.localFirm;
    const FirmCall call{.firmId = checked.firmId, .year = _settings.year, .token = _token};

    const QString structurePath = _settings.normalizedRuvPath() + QStringLiteral("SYS\\BASE_SQL.INI");
    if (!QFileInfo::exists(nativePath(structurePath))) {
        co_return QorSyncResult{.message = QStringLiteral("Ne postoji ") + structurePath};
    }
    // Read once and used for every table, so all import files of this pass are built from the same
    // structures.
    const QString structure = co_await readRuvText(structurePath);

    QStringList done;
    QStringList errors;
    QStringList logs;
    QStringList names;
    for (const auto& table : both) {
        // Collected before the table is tried. The list is used only when no table failed, so the
        // import then names every BOTH table.
        names << table.name;
        if (_cancelled) {
            co_return _cancelledResult();
        }
        // The same one-name list limits the program to this table and tells the judgement whose
        // log lines count.
        const QStringList only{table.name};
        const QorSyncResult get =
            co_await runQorSync(QStringLiteral("GET"), localFirm, only, QStringLiteral("WEB"), only);
        // Must come before the check of ok, since a cancelled run also returns ok false and would
        // be listed as a fault of the table.
        if (_cancelled) {
            co_return _cancelledResult();
        }
        if (!get.ok) {
            errors << table.name + QStringLiteral(": ") + get.message;
            if (!get.log.isEmpty()) {
                logs << get.log;
            }
            // The remaining tables are still tried, so the final message names every table that
            // failed.
            continue;
        }
        const bool hasStamp = !get.maxDtLast.isEmpty();
        // Where the server's changes start. A reported stamp 20250301120000 with count 3 is passed
        // on as it is; without a stamp the zero stamp goes with count 0, whatever count was read.
        const QString fromStamp = hasStamp ? get.maxDtLast : stages::kZeroStamp;
        const qint64 fromCount = hasStamp ? get.count : 0;

        std::optional<QString> error;
        try {
            // The rows go into the import file as they arrive.
            stages::ImportFileWriter file(
                exchangeFilePath(localFirm, table.name + QStringLiteral("_IMPORT.DBF")),
                [&] { return BaseSqlIni::tableFields(structure, table.name); });
            co_await _api.streamBothTableChanges(call, fromStamp, fromCount, table.keys, table.name, file);
            if (_cancelled) {
                // Leaves before commit(), so a transfer that was cut off is not committed as an
                // import file.
                co_return _cancelledResult();
            }
            // Reached only when the whole stream arrived without an exception; an error on the way
            // skips it and marks the table as failed.
            file.commit();
            done << table.name + QStringLiteral(": ") + QString::number(file.count());
        } catch (const std::exception& e) {
            error = errorText(e);
        }
        if (error) {
            errors << table.name + QStringLiteral(": ") + *error;
        }
    }
    if (_cancelled) {
        co_return _cancelledResult();
    }
    // One failed table is enough to skip the import, even when the files of the others are already
    // committed.
    if (!errors.isEmpty()) {
        co_return QorSyncResult{.message = QStringLiteral("BOTH WEB -> PC nije uspeo: ") +
                                           errors.join(QStringLiteral("; ")),
                                .log = logs.join(QLatin1Char('\n'))};
    }

    // One run takes all tables: for A and B the filter becomes /TABLE:A,B, and an error line of
    // either fails the import.
    const QorSyncResult import =
        co_await runQorSync(QStringLiteral("IMPORT"), localFirm, names, QStringLiteral("WEB"), names);
    // Handed on unchanged, with its message and log; this also covers an import that was cancelled
    // while it ran.
    if (!import.ok) {
        co_return import;
    }
    if (_cancelled) {
        co_return _cancelledResult();
    }
    co_return QorSyncResult{.ok = true,
                            .message =
                                QStringLiteral("BOTH WEB -> PC OK: ") + done.join(QStringLiteral(", ")),
                            .log = import.log};
}

} // namespace qor
