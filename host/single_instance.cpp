#include "single_instance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace qor::host {

namespace {

const QByteArray kShowRequest = "show\n";
const QByteArray kQuitRequest = "quit\n";

// How long a later start waits for a copy that holds the lock but does not
// listen yet; starting takes a fraction of that.
constexpr int kWaitForRunningCopyMs = 10000;
constexpr int kRetryPauseMs = 50;

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

namespace {

// The Windows session of this process: local sockets (named pipes) are seen
// by every session of the machine, and one user may be signed in to two.
QString sessionId() {
#ifdef Q_OS_WIN
    DWORD session = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        return QString::number(session);
    }
#endif
    return {};
}

// Waits until the process has ended; true when it has (or is not there).
bool waitForProcessEnd(qint64 pid, int waitMs) {
#ifdef Q_OS_WIN
    // Its lock goes a moment before its files are free: wait for the process
    // itself. A number that is this very process's was reused (Wine hands
    // out the same numbers).
    if (pid <= 0 || pid == QCoreApplication::applicationPid()) {
        return true;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, static_cast<DWORD>(qMax(waitMs, 0))) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    // Here nothing of a program stays in use once its lock is free.
    (void)pid;
    (void)waitMs;
    return true;
#endif
}

} // namespace

QString SingleInstance::serverName(const QString& user, const QString& home, const QString& session) {
    // A hash keeps the name short and free of path characters.
    QString key = user + QLatin1Char('|') + home;
    if (!session.isEmpty()) {
        key += QLatin1Char('|') + session;
    }
    return QStringLiteral("qor_sync-") +
           QString::fromLatin1(
               QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

namespace {

QString currentUser() {
    QString user = qEnvironmentVariable("USERNAME");
    return user.isEmpty() ? qEnvironmentVariable("USER") : user;
}

} // namespace

QString SingleInstance::serverName() {
    return serverName(currentUser(), QDir::homePath(), sessionId());
}

QString SingleInstance::lockPath() {
#ifdef Q_OS_WIN
    // The user's local application data (the settings folder), not the
    // temporary folder: a terminal server gives each session a temporary
    // folder of its own, and the rule holds per user across sessions, whose
    // copies would share the settings and the RUV folder.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    folder = folder.isEmpty() ? QDir::tempPath() : folder + QStringLiteral("/QOR Sync Manager");
#else
    // Private to the user, unlike /tmp, where anyone could take the name.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
#endif
    // Named without the session: the lock holds for the user.
    return folder + QLatin1Char('/') + serverName(currentUser(), QDir::homePath(), {}) +
           QStringLiteral(".lock");
}

SingleInstance::Start SingleInstance::start(std::function<void()> show, std::function<void()> quit) {
    _show = std::move(show);
    _quit = std::move(quit);
    const QString path = lockPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    _lock = std::make_unique<QLockFile>(path);
    // A lock is stale only when its process is gone, never for its age: the
    // first copy runs for days.
    _lock->setStaleLockTime(0);

    const QDeadlineTimer deadline(kWaitForRunningCopyMs);
    while (true) {
        if (_lock->tryLock(0)) {
            // A copy of a build without the lock may still listen: it runs,
            // so this one does not, and its socket stays.
            if (ask(kShowRequest) != Reply::None) {
                _lock->unlock();
                return Start::AnotherRuns;
            }
            // Without the socket a later start cannot reach this copy, but
            // the lock still keeps it the only one.
            listen();
            return Start::First;
        }
        if (holderIsGone(*_lock)) {
            continue;
        }
        // A copy that takes the request but has not answered yet is still
        // starting: ask again, or its window would never come up.
        if (ask(kShowRequest) == Reply::Done || deadline.hasExpired()) {
            return Start::AnotherRuns;
        }
        QThread::msleep(kRetryPauseMs);
    }
}

SingleInstance::Quit SingleInstance::askRunningCopyToQuit(int waitMs) {
    const QDeadlineTimer deadline(waitMs);
    QLockFile lock(lockPath());
    lock.setStaleLockTime(0);
    bool asked = false;
    // The holder's number, kept from the last time the file could be read:
    // the holder removes it as it ends.
    qint64 holder = 0;
    while (true) {
        qint64 pid = 0;
        if (lock.getLockInfo(&pid, nullptr, nullptr)) {
            holder = pid;
        }
        // The socket first: a copy that answers runs, whatever its lock
        // looks like (under Wine the lock of a copy the 32-bit setup started
        // can look stale).
        if (!asked) {
            asked = ask(kQuitRequest) == Reply::Done;
        }
        if (lock.tryLock(0) || (holderIsGone(lock) && lock.tryLock(0))) {
            // Nobody holds the lock; a copy that no longer does may still
            // be ending.
            lock.unlock();
            if (!asked) {
                return Quit::NotRunning;
            }
            return waitForProcessEnd(holder, static_cast<int>(deadline.remainingTime())) ? Quit::Ended
                                                                                         : Quit::StillRunning;
        }
        // A copy that holds the lock but does not answer yet is still
        // starting: it is asked again.
        if (deadline.hasExpired()) {
            return Quit::StillRunning;
        }
        QThread::msleep(kRetryPauseMs);
    }
}

bool SingleInstance::holderIsGone(QLockFile& lock) {
#ifdef Q_OS_WIN
    // The holder keeps the file open without leave to delete it, so it can
    // be deleted only when no process holds it. Its process number says
    // nothing: numbers are reused, and a reused one may belong to a process
    // whose name cannot be read, which the lock counts as the holder.
    return lock.removeStaleLockFile();
#else
    // Here the lock judges by the number, the boot and the process name; a
    // number reused by this very process is the one case it takes for a
    // running copy.
    qint64 pid = 0;
    return lock.getLockInfo(&pid, nullptr, nullptr) && pid == QCoreApplication::applicationPid() &&
           lock.removeStaleLockFile();
#endif
}

SingleInstance::Reply SingleInstance::ask(const QByteArray& request) {
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(1000)) {
        return Reply::None;
    }
    socket.write(request);
    socket.waitForBytesWritten(1000);
    // Wait for the running copy to take it, so the request is not lost when
    // this process ends at once.
    QByteArray answer;
    const QDeadlineTimer deadline(5000);
    while (!answer.contains("ok") && !deadline.hasExpired() &&
           socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        answer += socket.readAll();
    }
    // A copy that ends on the request may take its answer with it: on
    // Windows a pipe that its server closes loses what was not read yet.
    const bool endedOnUs = request == kQuitRequest && socket.state() != QLocalSocket::ConnectedState;
    socket.disconnectFromServer();
    return answer.contains("ok") || endedOnUs ? Reply::Done : Reply::Busy;
}

bool SingleInstance::listen() {
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server.listen(serverName())) {
        // Only the lock holder comes here, and nobody answered on the
        // socket: it is what a copy that crashed left behind.
        QLocalServer::removeServer(serverName());
        if (!_server.listen(serverName())) {
            return false;
        }
    }
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                const QByteArray request = socket->readAll();
                if (request.contains("show")) {
                    socket->write("ok\n");
                    socket->flush();
                    if (_show) {
                        _show();
                    }
                } else if (request.contains("quit")) {
                    socket->write("ok\n");
                    socket->flush();
                    // A request sent again while this copy was starting.
                    if (_quitting) {
                        return;
                    }
                    _quitting = true;
                    // After the answer has gone out: ending may take the
                    // socket with it.
                    QTimer::singleShot(0, this, [this] {
                        if (_quit) {
                            _quit();
                        } else {
                            QCoreApplication::quit();
                        }
                    });
                }
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

} // namespace qor::host
