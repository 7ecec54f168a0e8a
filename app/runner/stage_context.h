#pragma once

#include "api/sync_api_client.h"
#include "core/sync_models.h"
#include "runner/stage_firm.h"
#include "runner/sync_result.h"

#include <QString>
#include <optional>

namespace qor {

class QorSyncRunner;

// What every stage of one cycle works with, made once by the runner and
// handed to each stage it starts: the settings the cycle started with, the
// server client, the session's token, and the runner itself for runs of
// QOR_SYNC.EXE, exchange file paths and the cancel flag. It refers to the
// runner's own members, so a stage lives no longer than the runner call
// that made it.
struct StageContext {
    // The firm a stage works for once the check every stage opens with has
    // passed, or the failure that ends the stage there.
    struct OpenedFirm {
        // Trimmed; names exchange files, folders and "/FIRM:".
        QString localFirm;
        // The trimmed firm id with the cycle's year and token.
        FirmCall call;
        std::optional<QorSyncResult> stop;
    };

    const SyncSettings& settings;
    SyncApiClient& api;
    const QString& token;
    QorSyncRunner& runner;

    bool cancelled() const;
    // stages::checkStageFirm on `firm`; a fault becomes the stop, worded by
    // stages::stageFirmFaultText with `notPathPart`.
    OpenedFirm openFirm(const SyncFirm& firm,
                        QString (*notPathPart)(const QString& localFirm) = stages::badLocalFirmMessage) const;
};

} // namespace qor
