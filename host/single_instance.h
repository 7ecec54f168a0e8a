#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <functional>
#include <memory>

namespace qor::host {

// One running copy per user: two copies would run the local sync program
// and the uploads twice over the same RUV folder. A per-user lock file
// decides which copy runs, so copies started at the same moment cannot both
// win, and it holds across the sessions of one user, whose copies would share
// the settings and the RUV folder. The winner then listens on a local socket
// of its session, and a later start there asks it to show its window, or the
// installer (through `qor_sync --quit`) asks it to end before the program's
// files are replaced. On a terminal server every operator runs a copy of
// their own: the names carry the user, the profile and, for the socket, the
// Windows session (no Global\ object is used).
class SingleInstance : public QObject {
public:
    enum class Start {
        // This copy holds the lock and listens; it runs the program.
        First,
        // Another copy runs (and was asked to show itself, when it answered).
        AnotherRuns,
    };

    enum class Quit {
        // No copy runs in this session.
        NotRunning,
        // A copy ran; it was asked to end and has ended.
        Ended,
        // A copy runs and has not ended within the wait.
        StillRunning,
    };

    explicit SingleInstance(QObject* parent = nullptr);

    // Takes the lock, or asks the copy that holds it to show itself. A copy
    // that holds the lock but does not answer yet (it is starting) is asked
    // again for a few seconds. `show` runs when a later start asks, `quit`
    // when the installer asks this copy to end. The lock is kept as long as
    // this object lives.
    Start start(std::function<void()> show, std::function<void()> quit = {});

    // Asks the copy that runs in this session to end, and waits up to
    // `waitMs` until it is gone: its lock is free and, on Windows, its
    // process has ended, so its files can be replaced. A copy still starting
    // is asked again until it answers. Takes no lock of its own beyond a
    // moment's test.
    static Quit askRunningCopyToQuit(int waitMs);

    static QString serverName();
    // The name for a user, a profile folder and a session (empty where the
    // system has none): equal only when all three are.
    static QString serverName(const QString& user, const QString& home, const QString& session);
    // The lock file: in the user's runtime folder (on Windows the folder
    // "QOR Sync Manager" of the user's local application data), named for
    // the user and profile without the session.
    static QString lockPath();

private:
    // None: nobody listens. Busy: a copy listens but did not confirm yet.
    enum class Reply { None, Done, Busy };
    // Sends "show" or "quit" to the copy that listens and waits for its "ok".
    static Reply ask(const QByteArray& request);
    // Removes a lock whose holder has ended without unlocking (killed, or
    // the machine went down) when the lock itself does not see that.
    static bool holderIsGone(QLockFile& lock);
    bool listen();

    std::unique_ptr<QLockFile> _lock;
    QLocalServer _server;
    std::function<void()> _show;
    std::function<void()> _quit;
    bool _quitting = false;
};

} // namespace qor::host
