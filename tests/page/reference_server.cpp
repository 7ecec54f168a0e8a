/*
 * Starts the reference web service for a test and reads or changes its state through the admin
 * endpoints. The constructor records the address once the process is up, and the other methods
 * send their requests through admin() and pick values out of the decoded answer.
 * closedLoopbackUrl() needs no server at all.
 */
#include "page/reference_server.h"

#include <QTcpServer>
#include <gtest/gtest.h>

namespace qortest {

ReferenceServer::ReferenceServer(const qor::Json& seed) : _server(seed) {
    const bool up = _server.start();
    // EXPECT and not ASSERT, since the fatal form returns from the function and cannot be used in
    // a constructor.
    EXPECT_TRUE(up) << "reference server did not start: " << _server.startError.toStdString();
    if (up) {
        _url = _server.url();
    }
}

ReferenceServer::~ReferenceServer() = default;

qor::Json ReferenceServer::admin(const QByteArray& method, const QString& path, const qor::Json& body) {
    // A null body, the default, is sent as an empty object.
    return _server
        .admin(method.toStdString(), path.toStdString(), body.is_null() ? qor::Json::object() : body)
        .json;
}

QList<int> ReferenceServer::faultsApplied() {
    QList<int> applied;
    const qor::Json answer = admin("GET", "/admin/faults");
    // Takes both {"faults": [...]} and a bare array; any other answer gives an empty list.
    const qor::Json& rules = answer.is_object() && answer.contains("faults") ? answer["faults"] : answer;
    if (rules.is_array()) {
        for (const auto& rule : rules) {
            // A rule without a counter adds 0, so positions still match the order of the rules.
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
            // Later matches overwrite earlier ones, so the last listed message wins. Without a
            // match the code stays empty.
            code = qor::qs(message.value("code", ""));
        }
    }
    return code;
}

QString closedLoopbackUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which serverPort() would return 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

} // namespace qortest
