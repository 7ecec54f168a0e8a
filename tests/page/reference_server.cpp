#include "page/reference_server.h"

#include "support/paths.h"
#include "support/run_task.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace qortest {

namespace {

QCoro::Task<QByteArray> send(QString url, QByteArray method, QByteArray token, QByteArray body) {
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("X-Admin-Token", token);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
    co_await qCoro(reply.get()).waitForFinished();
    co_return reply->readAll();
}

} // namespace

ReferenceServer::ReferenceServer(const qor::Json& seed) {
    const QString seedPath = _data.filePath("seed.json");
    QFile file(seedPath);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(seed.dump()));
    file.close();

    _process.setProgram(binPath("qor_sync_server"));
    _process.setArguments(
        {"--data", _data.filePath("data"), "--seed", seedPath, "--port", "0", "--exit-with-parent"});
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start();
    static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
    static const QRegularExpression admin(QStringLiteral("admin token: ([0-9A-Fa-f]+)"));
    QByteArray output;
    const bool up = waitUntil([&] {
        output += _process.readAllStandardOutput();
        const QString text = QString::fromUtf8(output);
        const auto url = listening.match(text);
        const auto token = admin.match(text);
        if (url.hasMatch() && token.hasMatch()) {
            _url = url.captured(1);
            _adminToken = token.captured(1);
            return true;
        }
        return _process.state() == QProcess::NotRunning;
    });
    EXPECT_TRUE(up && !_url.isEmpty()) << "reference server did not start: " << output.toStdString();
    // Keep draining standard output so that the outbox lines never fill
    // the pipe.
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, &_process,
                     [this] { _process.readAllStandardOutput(); });
}

ReferenceServer::~ReferenceServer() {
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
}

qor::Json ReferenceServer::admin(const QByteArray& method, const QString& path, const qor::Json& body) {
    const QByteArray payload = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    const QByteArray answer = runTask(send(_url + path, method, _adminToken.toUtf8(), payload), 20s);
    return qor::Json::parse(answer.toStdString(), nullptr, false);
}

QList<int> ReferenceServer::faultsApplied() {
    QList<int> applied;
    const qor::Json answer = admin("GET", "/admin/faults");
    const qor::Json& rules = answer.is_object() && answer.contains("faults") ? answer["faults"] : answer;
    if (rules.is_array()) {
        for (const auto& rule : rules) {
            applied << rule.value("applied", 0);
        }
    }
    return applied;
}

QString ReferenceServer::newestCode(const QString& pib) {
    const qor::Json answer = admin("GET", "/admin/outbox");
    QString code;
    for (const auto& message : answer.value("messages", qor::Json::array())) {
        if (qor::qs(message.value("pib", "")) == pib) {
            code = qor::qs(message.value("code", ""));
        }
    }
    return code;
}

QString closedLoopbackUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

} // namespace qortest
