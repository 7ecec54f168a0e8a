/*
 * Answers the widgets' reads straight from the page's state, without caching. Settings, sign-in
 * data, firms and the log come back as references to the page's own members, so they follow later
 * changes and must not outlive the page. Flags and countdowns are returned by value.
 */
#include "page/page_view.h"

#include "page/sync_home_page.h"

namespace qor {

const SyncSettings& PageView::settings() const {
    return _page._settings;
}
const QString& PageView::yearText() const {
    return _page._yearController;
}

const SyncLoginData& PageView::loginData() const {
    return _page._loginData;
}
const QString& PageView::webUserName() const {
    return _page._webUserName;
}
const QString& PageView::webUserPib() const {
    return _page._webUserPib;
}
bool PageView::signedIn() const {
    // A stored registration is not enough: once the page has flagged that the device must register
    // again, this is false even though the login data is still there.
    return _page._loginData.hasRegistration() && !_page._deviceRegistrationRequired;
}
bool PageView::logoutInProgress() const {
    return _page._logoutInProgress;
}
bool PageView::deviceReadyForSync() const {
    return _page._deviceReadyForSync();
}

const QList<std::shared_ptr<SyncFirm>>& PageView::firms() const {
    return _page._firms;
}
const LocalFirmCatalog& PageView::localFirmCatalog() const {
    return _page._localFirmCatalog;
}
bool PageView::showOnlyActive() const {
    return _page._showOnlyActive;
}
bool PageView::isSelected(const QString& firmId) const {
    // With no firm selected this is false for any id, even an empty one.
    return _page._selectedFirmId && *_page._selectedFirmId == firmId;
}

bool PageView::busy() const {
    return _page._busy;
}
bool PageView::autoRunning() const {
    return _page._autoRunning;
}
bool PageView::autoStartPending() const {
    return _page._autoStartPending;
}
int PageView::autoStartRemaining() const {
    return _page._autoStartRemaining;
}
int PageView::repeatRemaining() const {
    return _page._repeatRemaining;
}

const LogLines& PageView::log() const {
    return _page._logText;
}

QString PageView::logText() const {
    return _page._logText.text();
}

} // namespace qor
