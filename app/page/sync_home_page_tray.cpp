// What the tray tells while the window is away: the state line of the
// tooltip, the warning badge, and a balloon when a firm starts failing in
// automatic mode or works again.
#include "core/sync_storage.h"
#include "page/sync_home_page.h"

namespace qor {

void SyncHomePage::_refreshTray() {
    if (!_services.tray || _trayGone) {
        return;
    }
    _trayStatus.count(_firms);
    _showTrayStatus();
}

void SyncHomePage::_showTrayStatus() {
    if (!_services.tray || _trayGone) {
        return;
    }
    const TrayStatus::PageState state{
        .busy = _busy,
        .registered = !_loginData.pib.trimmed().isEmpty(),
        .readyForSync = _deviceReadyForSync(),
        .now = _now(),
    };
    const TrayView view = _trayStatus.view(state);
    if (_trayShown == view) {
        return;
    }
    try {
        _services.tray->setStatus(view);
        _trayShown = view;
    } catch (...) {
        // The program goes on without (part of) the tray.
    }
}

void SyncHomePage::_trayFirmFinished(const SyncFirm& firm, bool failed) {
    const auto balloon = _trayStatus.firmFinished(firm, failed);
    if (_autoRunning) {
        _showTrayBalloon(balloon);
    }
    // The badge follows at once; the state line waits for the cycle's end.
    _showTrayStatus();
}

void SyncHomePage::_trayTokenRefused(bool automatic) {
    // A lost registration has switched automatic mode off by now; the
    // cycle that found it still counts as automatic.
    const auto balloon = _trayStatus.tokenRefused();
    if (automatic) {
        _showTrayBalloon(balloon);
    }
    _refreshTray();
}

void SyncHomePage::_trayTokenAccepted() {
    const auto balloon = _trayStatus.tokenAccepted();
    if (_autoRunning) {
        _showTrayBalloon(balloon);
    }
    _refreshTray();
}

void SyncHomePage::_showTrayBalloon(const std::optional<TrayBalloon>& balloon) {
    if (!balloon || !_services.tray || _trayGone) {
        return;
    }
    if (!_storage.store().getBool(prefkeys::trayNotifications).value_or(true)) {
        return;
    }
    try {
        if (_services.window && _services.window->isInFront()) {
            return;
        }
        _services.tray->showBalloon(*balloon);
    } catch (...) {
        // A balloon that cannot be shown is not worth a word.
    }
}

} // namespace qor
