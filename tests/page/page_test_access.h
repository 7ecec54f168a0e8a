#pragma once

#include "page/sync_home_page.h"

#include <memory>

namespace qor {

// The tests' seam into the page: its state, to arrange a case and check
// its outcome, and the routines the widgets do not call, to drive one
// directly, while the application reaches the page only through PageView
// and the intent methods. `routines(page)._syncNow()` runs the page's own
// routine of that name.
struct PageTestAccess {
    static HomePageState& state(SyncHomePage& page) { return page; }
    static bool isRegistrationDeviceError(const QString& errorText) {
        return SyncHomePage::_isRegistrationDeviceError(errorText);
    }

    SyncHomePage& page;

    const PageServices& services() const { return page.services(); }
    bool _deviceReadyForSync() const { return page._deviceReadyForSync(); }
    void _redraw() const { page._redraw(); }
    void _firmShown(const SyncFirmPtr& firm) const { page._firmShown(firm); }
    void _appendLog(const QString& message) const { page._appendLog(message); }
    QString _shortNow() const { return page._shortNow(); }
    QCoro::Task<> _saveYear() const { return page._saveYear(); }
    QCoro::Task<> _load() const { return page._load(); }
    QCoro::Task<> _configureDesktopWindow() const { return page._configureDesktopWindow(); }
    void _hideToTray() const { page._hideToTray(); }
    QCoro::Task<bool> _renewToken(bool logSuccess = false) const { return page._renewToken(logSuccess); }
    void _cancelSyncForLogout(bool logLogoutReason = false) const {
        page._cancelSyncForLogout(logLogoutReason);
    }
    void _mergeWebFirms(const QList<SyncFirm>& webFirms) const { page._mergeWebFirms(webFirms); }
    void _startDraftFolderWatch(bool checkAtOnce) const { page._startDraftFolderWatch(checkAtOnce); }
    QCoro::Task<> _checkDraftFolders() const { return page._checkDraftFolders(); }
    QCoro::Task<> _syncNow() const { return page._syncNow(); }
};

inline HomePageState& state(SyncHomePage& page) {
    return PageTestAccess::state(page);
}
inline HomePageState& state(SyncHomePage* page) {
    return PageTestAccess::state(*page);
}
inline HomePageState& state(const std::unique_ptr<SyncHomePage>& page) {
    return PageTestAccess::state(*page);
}

inline PageTestAccess routines(SyncHomePage& page) {
    return PageTestAccess{page};
}
inline PageTestAccess routines(SyncHomePage* page) {
    return PageTestAccess{*page};
}
inline PageTestAccess routines(const std::unique_ptr<SyncHomePage>& page) {
    return PageTestAccess{*page};
}

} // namespace qor
