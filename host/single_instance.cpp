#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>

namespace qor::host {

namespace {
const QByteArray kShowRequest = "show\n";
}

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

bool SingleInstance::askRunningCopyToShow() {
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(1000)) {
        return false;
    }
    socket.write(kShowRequest);
    socket.waitForBytesWritten(1000);
    // Wait for the running copy to take it, so the request is not lost when
    // this process ends at once.
    socket.waitForReadyRead(2000);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(std::function<void()> show) {
    _show = std::move(show);
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server.listen(serverName())) {
        // A copy that crashed leaves its socket behind; nobody answered on it.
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
