#pragma once

#include "platform/app_api.h"

#include "core/sync_models.h"
#include "page/log_lines.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace qor {

class SyncHomePage;

// What the widgets may read of the main page, read again after each
// stateChanged(). It holds the page by reference and copies nothing; the
// widgets change the page only through its intent methods.
class QOR_APP_API PageView {
public:
    explicit PageView(const SyncHomePage& page) : _page(page) {}

    const SyncSettings& settings() const;
    // Text of the "Godina" field.
    const QString& yearText() const;

    const SyncLoginData& loginData() const;
    const QString& webUserName() const;
    const QString& webUserPib() const;
    // The workstation is registered and the server has not dropped it: the
    // sign-in button offers "Odjava".
    bool signedIn() const;
    bool logoutInProgress() const;
    // The signed-in PIB and token are present and the server has not
    // dropped the registration.
    bool deviceReadyForSync() const;

    const QList<std::shared_ptr<SyncFirm>>& firms() const;
    const LocalFirmCatalog& localFirmCatalog() const;
    bool showOnlyActive() const;
    bool isSelected(const QString& firmId) const;

    bool busy() const;
    bool autoRunning() const;
    bool autoStartPending() const;
    int autoStartRemaining() const;
    int repeatRemaining() const;

    // The kept log entries; a view reads what came since it last read.
    const LogLines& log() const;
    // All kept entries as one text; costs the whole log.
    QString logText() const;

private:
    const SyncHomePage& _page;
};

} // namespace qor
