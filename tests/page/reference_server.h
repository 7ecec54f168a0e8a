#pragma once

// The reference web service as a child process on 127.0.0.1, with its
// admin endpoints for faults, the outbox and the stored state.

#include "core/text_form.h"

#include "support/server_process.h"

#include <QString>

namespace qortest {

class ReferenceServer {
public:
    // Starts the server over a fresh data folder with the seed; fails the
    // test (and leaves url() empty) when it does not come up.
    explicit ReferenceServer(const qor::Json& seed);
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    // "http://127.0.0.1:PORT".
    const QString& url() const { return _url; }
    int port() const { return _server.port(); }

    // An admin request; returns the decoded answer.
    qor::Json admin(const QByteArray& method, const QString& path, const qor::Json& body = nullptr);
    void addFault(const qor::Json& rule) { admin("POST", "/admin/faults", rule); }
    void clearFaults() { admin("DELETE", "/admin/faults"); }
    // How often the rules (in the order added) acted so far.
    QList<int> faultsApplied();
    // The newest login code sent for the PIB.
    QString newestCode(const QString& pib);

private:
    ServerProcess _server;
    QString _url;
};

// A port on 127.0.0.1 that nothing listens on.
QString closedLoopbackUrl();

} // namespace qortest
