#include "single_instance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace qor::host {

namespace {

const QByteArray kShowRequest = "show\n";

// How long a later start waits for a copy that holds the lock but does not
// listen yet; starting takes a fraction of that.
constexpr int kWaitForRunningCopyMs = 10000;
constexpr int kRetryPauseMs = 50;

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

QString SingleInstance::serverName() {
    // Per user and per installation folder's user profile; a hash keeps the
    // name short and free of path characters.
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty()) {
        user = qEnvironmentVariable("USER");
    }
    const QByteArray key = (user + QLatin1Char('|') + QDir::homePath()).toUtf8();
    return QStringLiteral("qor_sync-") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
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
    return folder + QLatin1Char('/') + serverName() + QStringLiteral(".lock");
}

SingleInstance::Start SingleInstance::start(std::function<void()> show) {
    _show = std::move(show);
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
            if (askRunningCopyToShow() != Reply::None) {
                _lock->unlock();
                return Start::AnotherRuns;
            }
            // Without the socket a later start cannot reach this copy, but
            // the lock still keeps it the only one.
            listen();
            return Start::First;
        }
        if (holderIsGone()) {
            continue;
        }
        // A copy that takes the request but has not answered yet is still
        // starting: ask again, or its window would never come up.
        if (askRunningCopyToShow() == Reply::Shown || deadline.hasExpired()) {
            return Start::AnotherRuns;
        }
        QThread::msleep(kRetryPauseMs);
    }
}

bool SingleInstance::holderIsGone() {
#ifdef Q_OS_WIN
    // The holder keeps the file open without leave to delete it, so it can
    // be deleted only when no process holds it. Its process number says
    // nothing: numbers are reused, and a reused one may belong to a process
    // whose name cannot be read, which the lock counts as the holder.
    return _lock->removeStaleLockFile();
#else
    // Here the lock judges by the number, the boot and the process name; a
    // number reused by this very process is the one case it takes for a
    // running copy.
    qint64 pid = 0;
    return _lock->getLockInfo(&pid, nullptr, nullptr) && pid == QCoreApplication::applicationPid() &&
           _lock->removeStaleLockFile();
#endif
}

SingleInstance::Reply SingleInstance::askRunningCopyToShow() {
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(1000)) {
        return Reply::None;
    }
    socket.write(kShowRequest);
    socket.waitForBytesWritten(1000);
    // Wait for the running copy to take it, so the request is not lost when
    // this process ends at once.
    QByteArray answer;
    const QDeadlineTimer deadline(5000);
    while (!answer.contains("ok") && !deadline.hasExpired() &&
           socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        answer += socket.readAll();
    }
    socket.disconnectFromServer();
    return answer.contains("ok") ? Reply::Shown : Reply::Busy;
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
                if (socket->readAll().contains("show")) {
                    socket->write("ok\n");
                    socket->flush();
                    if (_show) {
                        _show();
                    }
                }
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

} // namespace qor::host
