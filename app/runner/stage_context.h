#pragma once

#include "api/sync_api_client.h"
#include "core/sync_models.h"

#include <QString>

namespace qor {

class QorSyncRunner;

// What every stage of one cycle works with, made once by the runner and
// handed to each stage it starts: the settings the cycle started with, the
// server client, the session's token, and the runner itself for runs of
// QOR_SYNC.EXE, exchange file paths and the cancel flag. It refers to the
// runner's own members, so a stage lives no longer than the runner call
// that made it.
struct StageContext {
    const SyncSettings& settings;
    SyncApiClient& api;
    const QString& token;
    QorSyncRunner& runner;

    bool cancelled() const;
};

} // namespace qor
