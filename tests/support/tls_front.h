#pragma once

// HTTPS before a plain HTTP server of a test: the TLS front
// (tools/tls_front) with certificates made for the run
// (tests/support/make-test-certs).
//
// On Linux the front runs as a child process of the test over certificates
// this test program makes, and the test CA is added to the process's default
// TLS configuration, from which the client's requests take theirs; nothing
// of the product changes. Under Wine, scripts/test-windows runs the Linux
// front beside the Windows programs, names its control port in
// QOR_TEST_TLS_CONTROL and has put the test CA into the Wine prefix's root
// store, so the program trusts it as Windows trusts any installed authority.

#include <QString>
#include <map>
#include <memory>
#include <optional>

class QProcess;
class QTcpSocket;

namespace qortest {

class TlsFront {
public:
    enum class Kind {
        Trusted,    // signed by the test CA for 127.0.0.1 and localhost
        OtherHost,  // signed by the test CA for another host name
        SelfSigned, // signed by nobody trusted
        Tls12,      // as Trusted, and TLS 1.2 only
    };

    // Why this platform has no front (Windows when not run through
    // scripts/test-windows): the test should skip. nullopt where it has one.
    static std::optional<QString> unavailable();

    // Fronts of every kind before the server on 127.0.0.1 at that port;
    // they close with this object. On failure error() says why.
    explicit TlsFront(int upstreamPort);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // Empty when the fronts are ready.
    const QString& error() const { return _error; }
    // "https://127.0.0.1:PORT".
    QString url(Kind kind) const;

private:
    bool open(int controlPort, int upstreamPort);

    std::unique_ptr<QProcess> _process;
    std::unique_ptr<QTcpSocket> _control;
    std::map<Kind, int> _ports;
    QString _error;
};

} // namespace qortest
