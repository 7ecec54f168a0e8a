/*
 * Turns the outcomes of firms and token into a tooltip, a warning badge and balloons. load() seeds
 * the outcomes from stored statuses, and firmFinished(), tokenRefused() and tokenAccepted() then
 * return a balloon only when the outcome differs from what was last told. count() rebuilds the
 * number of failing active firms, firmFinished() adjusts it between counts, and view() reads it
 * without looking at the firms, so count() must run after the list or a firm's active state
 * changes.
 */
#include "page/tray_status.h"

#include "page/desktop_shell.h"
#include "page/status_texts.h"

namespace qor {

namespace {

const QString kTokenKey;

bool isFailureStatus(const QString& status) {
    return status.startsWith(QStringLiteral("Greška"));
}

} // namespace

// Clearing _told also forgets what was announced about the token. The failing count is not
// touched, so it stays as it was until the next count().
void TrayStatus::load(const QList<std::shared_ptr<SyncFirm>>& firms) {
    _failed.clear();
    _told.clear();
    for (const auto& firm : firms) {
        const bool failed = isFailureStatus(firm->status);
        _failed.insert(firm->firmId, failed);
        _told.insert(firm->firmId, failed);
    }
}

std::optional<TrayBalloon> TrayStatus::firmFinished(const SyncFirm& firm, bool failed) {
    _failed.insert(firm.firmId, failed);
    // Every counted firm of this id goes by the new outcome.
    for (auto [it, end] = _activeById.equal_range(firm.firmId); it != end; ++it) {
        // Adds the difference between new and old outcome: +1 when a working firm fails, -1 when a
        // failing one recovers, 0 when nothing changed. A repeated failure is therefore not
        // counted twice.
        _failingCount += (failed ? 1 : 0) - (*it ? 1 : 0);
        *it = failed;
    }
    // An unknown id counts as told to be working: a new firm's first success is silent, its first
    // failure gives a balloon.
    const bool told = _told.value(firm.firmId, false);
    if (failed == told) {
        return std::nullopt;
    }
    _told.insert(firm.firmId, failed);
    if (failed) {
        return TrayBalloon{
            .title = texts::balloonFailureTitle,
            .text = firmName(firm) + QStringLiteral(": ") + firm.status,
            .warning = true,
        };
    }
    return TrayBalloon{
        .title = texts::balloonRecoveryTitle,
        .text = firmName(firm) + texts::balloonFirmRecovered,
    };
}

std::optional<TrayBalloon> TrayStatus::tokenRefused() {
    // Set before the early return, so the tooltip and badge follow even when no balloon is due.
    _tokenRefused = true;
    if (_told.value(kTokenKey, false)) {
        return std::nullopt;
    }
    _told.insert(kTokenKey, true);
    return TrayBalloon{.title = texts::balloonBlockedTitle, .text = texts::balloonBlocked, .warning = true};
}

std::optional<TrayBalloon> TrayStatus::tokenAccepted() {
    _tokenRefused = false;
    if (!_told.value(kTokenKey, false)) {
        return std::nullopt;
    }
    _told.insert(kTokenKey, false);
    return TrayBalloon{.title = texts::balloonRecoveryTitle, .text = texts::balloonUnblocked};
}

bool TrayStatus::failing(const SyncFirm& firm) const {
    // A firm added since the load has no cycle yet; its status speaks.
    return _failed.value(firm.firmId, isFailureStatus(firm.status));
}

int TrayStatus::failingFirms(const QList<std::shared_ptr<SyncFirm>>& firms) const {
    int count = 0;
    for (const auto& firm : firms) {
        if (firm->active && failing(*firm)) {
            ++count;
        }
    }
    return count;
}

void TrayStatus::count(const QList<std::shared_ptr<SyncFirm>>& firms) {
    _activeById.clear();
    _failingCount = 0;
    for (const auto& firm : firms) {
        if (firm->active) {
            const bool fails = failing(*firm);
            _activeById.insert(firm->firmId, fails);
            _failingCount += fails ? 1 : 0;
        }
    }
}

// The first matching state gives the line, but the badge is worked out separately: a busy page
// with 3 failing firms shows the busy text and still warns. A workstation with no stored PIB does
// not warn merely for not being signed in.
TrayView TrayStatus::view(const PageState& page) const {
    const int failures = _failingCount;
    const bool registrationLost = page.registered && !page.readyForSync;
    QString line;
    if (page.busy) {
        line = texts::trayBusy;
    } else if (!page.readyForSync) {
        line = texts::trayNotSignedIn;
    } else if (_tokenRefused) {
        line = texts::trayNoToken;
    } else if (failures > 0) {
        line = failuresLine(failures);
    } else if (_lastSuccess) {
        const bool today = _lastSuccess->date() == page.now.date();
        line = texts::trayLastSuccess +
               _lastSuccess->toString(today ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM.yyyy HH:mm"));
    } else {
        line = texts::trayNoSyncYet;
    }
    return TrayView{
        .toolTip = kAppTitle + QLatin1Char('\n') + line,
        .warning = failures > 0 || _tokenRefused || registrationLost,
    };
}

QString TrayStatus::failuresLine(int count) {
    // Serbian takes the genitive singular after 1, 21, 31 … and after 2 to
    // 4 (but not 12 to 14); the genitive plural otherwise.
    const int ones = count % 10;
    const int tens = count % 100;
    // 22 has ones 2 and tens 22, so it is singular; 12 and 112 both leave tens 12 and are plural,
    // as is 111, which leaves tens 11. 0 and 5 to 9 fit neither case and are plural.
    const bool singular = (ones == 1 && tens != 11) || (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14));
    return texts::trayFailuresAt + QString::number(count) + QLatin1Char(' ') +
           (singular ? texts::firmGenitive : texts::firmGenitivePlural);
}

QString TrayStatus::firmName(const SyncFirm& firm) {
    return QStringLiteral("Firma ") + firm.localFirm + QLatin1Char(' ') + firm.name;
}

} // namespace qor
