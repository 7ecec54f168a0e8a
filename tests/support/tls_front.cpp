/*
 * Puts HTTPS listeners with different certificates in front of a test's plain HTTP server. Except
 * on Windows, where the control port comes from the environment, the constructor obtains the
 * certificates, starts the front as a child and reads the port from its first output line. Both
 * ways then meet in open(), which sends the upstream port and stores the listener ports it gets
 * back. The control connection must stay open while those ports are in use.
 */
#include "support/tls_front.h"

#include "support/paths.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <utility>

namespace qortest {

namespace {

constexpr int kWaitMs = 15'000;

#ifndef Q_OS_WIN
struct Certificates {
    QString dir;
    QString error;
};

// The certificates of this test program, made at the first use, with the
// test CA added to the default TLS configuration.
const Certificates& certificates() {
    // Static, so the folder stays on disk until the program ends and later TlsFront objects can
    // use the same certificates.
    static QTemporaryDir folder;
    // Runs once and keeps its result, a failure included: later callers get the same error without
    // another run of the script.
    static const Certificates made = [] {
        Certificates out;
        if (!folder.isValid()) {
            out.error = QStringLiteral("no temporary folder for the test certificates");
            return out;
        }
        QProcess script;
        // Merged, so that readAll() below also returns what the script wrote to standard error.
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(QStringLiteral("bash"),
                     {sourceDir() + QStringLiteral("/tests/support/make-test-certs"), folder.path()});
        if (!script.waitForFinished(60'000) || script.exitStatus() != QProcess::NormalExit ||
            script.exitCode() != 0) {
            out.error = QStringLiteral("make-test-certs failed: ") + QString::fromLocal8Bit(script.readAll());
            return out;
        }
        const QList<QSslCertificate> ca =
            QSslCertificate::fromPath(folder.filePath(QStringLiteral("ca.pem")));
        if (ca.isEmpty()) {
            out.error = QStringLiteral("make-test-certs wrote no readable ca.pem");
            return out;
        }
        // Starts from a copy of the current default, so the authorities already in it stay. Only
        // what reads the default afterwards sees the test CA.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(ca);
        QSslConfiguration::setDefaultConfiguration(tls);
        out.dir = folder.path();
        return out;
    }();
    return made;
}
#endif

} // namespace

std::optional<QString> TlsFront::unavailable() {
#ifdef Q_OS_WIN
    if (!qEnvironmentVariableIsSet("QOR_TEST_TLS_CONTROL")) {
        return QStringLiteral("no TLS front: scripts/test-windows starts one for the Windows tests");
    }
#endif
    return std::nullopt;
}

TlsFront::TlsFront(int upstreamPort) {
#ifdef Q_OS_WIN
    bool ok = false;
    const int controlPort = qEnvironmentVariable("QOR_TEST_TLS_CONTROL").toInt(&ok);
    if (!ok) {
        _error = unavailable().value_or(QStringLiteral("QOR_TEST_TLS_CONTROL is not a port"));
        return;
    }
    open(controlPort, upstreamPort);
#else
    const Certificates& certs = certificates();
    if (!certs.error.isEmpty()) {
        _error = certs.error;
        return;
    }
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process->start(binPath(QStringLiteral("qor_tls_front")),
                    {QStringLiteral("--certs"), certs.dir, QStringLiteral("--exit-with-parent")});
    QByteArray line;
    const QDeadlineTimer deadline(kWaitMs);
    // The line may arrive in pieces, and one deadline covers them all. A timeout or the end of the
    // child makes the wait return false, and the match below then judges whatever came.
    while (!line.contains('\n') && _process->waitForReadyRead(int(deadline.remainingTime()))) {
        line += _process->readAllStandardOutput();
    }
    static const QRegularExpression announced(QStringLiteral("^control on 127\\.0\\.0\\.1:(\\d+)\\n"));
    const QRegularExpressionMatch match = announced.match(QString::fromLatin1(line));
    if (!match.hasMatch()) {
        _error = QStringLiteral("qor_tls_front did not start: ") + QString::fromLocal8Bit(line) +
                 _process->errorString();
        return;
    }
    open(match.captured(1).toInt(), upstreamPort);
#endif
}

TlsFront::~TlsFront() {
    // The front closes the listeners when the control connection ends.
    if (_control) {
        _control->abort();
    }
    if (_process) {
        _process->kill();
        _process->waitForFinished(kWaitMs);
    }
}

bool TlsFront::open(int controlPort, int upstreamPort) {
    _control = std::make_unique<QTcpSocket>();
    _control->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(controlPort));
    if (!_control->waitForConnected(kWaitMs)) {
        _error = QStringLiteral("cannot reach the TLS front at 127.0.0.1:%1: %2")
                     .arg(controlPort)
                     .arg(_control->errorString());
        return false;
    }
    _control->write("upstream " + QByteArray::number(upstreamPort) + "\n");
    _control->waitForBytesWritten(kWaitMs);
    QByteArray answer;
    while (!answer.contains('\n') && _control->waitForReadyRead(kWaitMs)) {
        answer += _control->readAll();
    }
    static const std::pair<QByteArray, Kind> kNames[] = {{"trusted", Kind::Trusted},
                                                         {"other-host", Kind::OtherHost},
                                                         {"self-signed", Kind::SelfSigned},
                                                         {"tls1.2", Kind::Tls12}};
    const QList<QByteArray> words = answer.trimmed().split(' ');
    // Reads name and port in pairs: "trusted 40001 other-host 40002" is taken at i = 0 and i = 2.
    // An unknown name is passed over, and so is a port that does not parse, since toInt() then
    // gives 0.
    for (qsizetype i = 0; i + 1 < words.size(); i += 2) {
        for (const auto& [name, kind] : kNames) {
            if (words[i] == name && words[i + 1].toInt() > 0) {
                _ports[kind] = words[i + 1].toInt();
            }
        }
    }
    // A name given twice overwrites its own entry, so the full count means that all kinds have a
    // port. An incomplete set is dropped whole.
    if (_ports.size() != std::size(kNames)) {
        _error = QStringLiteral("the TLS front answered: ") + QString::fromLatin1(answer.trimmed());
        _ports.clear();
        return false;
    }
    return true;
}

QString TlsFront::url(Kind kind) const {
    const auto it = _ports.find(kind);
    return QStringLiteral("https://127.0.0.1:%1").arg(it == _ports.end() ? 0 : it->second);
}

} // namespace qortest
