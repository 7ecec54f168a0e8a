#pragma once

#include "core/sync_models.h"
#include "page/page_interfaces.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace qor {

// The page's bookkeeping for the tray: the outcome of every firm's last
// cycle, whether the last cycle could not start for want of a token, and
// the time of the last cycle in which every firm succeeded.
//
// Balloons follow what was announced: a failure is announced once, when a
// firm (or the whole program, without a token) goes from working to
// failing, and once more when it works again; a failure that goes on is
// never announced again. A change that is not to be announced (window in
// front, notifications off) still counts as told.
class TrayStatus {
public:
    // Outcomes from the stored statuses: a firm whose status is a failure
    // counts as failing and as told, so a failure that lasted over a
    // restart is not announced again.
    void load(const QList<std::shared_ptr<SyncFirm>>& firms);

    // One firm of a cycle ended; `failed` when the cycle left it with a
    // failure status. Returns the balloon that is due.
    std::optional<TrayBalloon> firmFinished(const SyncFirm& firm, bool failed);
    // A cycle could not start (no valid token) or could again.
    std::optional<TrayBalloon> tokenRefused();
    std::optional<TrayBalloon> tokenAccepted();
    // A cycle went through all firms and every one succeeded.
    void allSucceeded(const QDateTime& at) { _lastSuccess = at; }

    bool failing(const SyncFirm& firm) const;
    int failingFirms(const QList<std::shared_ptr<SyncFirm>>& firms) const;

    // Counts the failing active firms of the list and keeps the active ones
    // by id, so that a firm's cycle moves the count without a pass over the
    // list (firmFinished). Called on every redraw of the page.
    void count(const QList<std::shared_ptr<SyncFirm>>& firms);
    int failingCount() const { return _failingCount; }

    struct PageState {
        bool busy = false;
        // A PIB is stored: the workstation was signed in once.
        bool registered = false;
        bool readyForSync = false;
        QDateTime now;
    };
    // From the count kept since the last count().
    TrayView view(const PageState& page) const;

    // "Greška kod 1 firme", "… 2 firme", "… 5 firmi", "… 21 firme".
    static QString failuresLine(int count);
    // "Firma 001 Naziv".
    static QString firmName(const SyncFirm& firm);

private:
    // By firm id: true while its last cycle failed.
    QHash<QString, bool> _failed;
    // By firm id, and "" for the token: true once a failure was told.
    QHash<QString, bool> _told;
    bool _tokenRefused = false;
    // One entry per active firm of the last count, by id: whether it is
    // counted as failing; and how many are.
    QMultiHash<QString, bool> _activeById;
    int _failingCount = 0;
    std::optional<QDateTime> _lastSuccess;
};

} // namespace qor
