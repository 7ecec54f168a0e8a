#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <functional>
#include <memory>

namespace qor::host {

// One running copy per user: two copies would run the local sync program
// and the uploads twice over the same RUV folder. Per user, not per
// machine: on a terminal server every operator runs a copy of their own
// (the names hold the user; no Global\ object is used), while a user
// signed in to two sessions, with one settings file, still runs one. A per-user lock file
// decides which copy runs, so copies started at the same moment cannot both
// win; the winner then listens on a per-user local socket, and a later
// start asks it there to show its window.
class SingleInstance : public QObject {
public:
    enum class Start {
        // This copy holds the lock and listens; it runs the program.
        First,
        // Another copy runs (and was asked to show itself, when it answered).
        AnotherRuns,
    };

    explicit SingleInstance(QObject* parent = nullptr);

    // Takes the lock, or asks the copy that holds it to show itself. A copy
    // that holds the lock but does not answer yet (it is starting) is asked
    // again for a few seconds. `show` runs when a later start asks. The lock
    // is kept as long as this object lives.
    Start start(std::function<void()> show);

    static QString serverName();
    // The lock file: in the user's runtime folder (on Windows the folder
    // "QOR Sync Manager" of the user's local application data), named after
    // serverName().
    static QString lockPath();

private:
    // None: nobody listens. Busy: a copy listens but did not confirm yet.
    enum class Reply { None, Shown, Busy };
    Reply askRunningCopyToShow();
    // Removes a lock whose holder has ended without unlocking (killed, or
    // the machine went down) when the lock itself does not see that.
    bool holderIsGone();
    bool listen();

    std::unique_ptr<QLockFile> _lock;
    QLocalServer _server;
    std::function<void()> _show;
};

} // namespace qor::host
