/*
 * Starts the reference server and the program under test as child processes and lets a test wait
 * on them, question them and end them. ReferenceServer::start() has to come before url(), call()
 * and dump(), because it makes the admin token and learns the port they use. ProgramRun starts its
 * program in the constructor and sends standard error to a file; log() reads that file afresh
 * through logEntries(), so a waitUntil() condition can watch entries appear while the program
 * runs. Both destructors call stop(), which does nothing when there is no process left to end.
 */
#include "station.h"
#include "support/paths.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <httplib.h>
#include <stdexcept>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace qore2e {

namespace {

std::runtime_error failure(const QString& what) {
    return std::runtime_error(what.toStdString());
}

} // namespace

std::chrono::milliseconds stepLimit() {
    bool ok = false;
    // "300" gives 300 seconds; an unset variable, "abc", "0" and "-5" all fall back to 120.
    const int seconds = qEnvironmentVariableIntValue("QOR_E2E_LIMIT_SECONDS", &ok);
    return std::chrono::seconds(ok && seconds > 0 ? seconds : 120);
}

// The limit applies to the start and to the run separately, so a call can take up to twice as long
// before it throws.
QByteArray runToEnd(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(static_cast<int>(limit.count()))) {
        throw failure(program + QStringLiteral(" did not start: ") + process.errorString());
    }
    if (!process.waitForFinished(static_cast<int>(limit.count()))) {
        process.kill();
        process.waitForFinished();
        throw failure(program + QStringLiteral(" did not end in time"));
    }
    // An exit code means something only after a normal exit, so a crash is tested for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw failure(program + QStringLiteral(" ") + arguments.join(QLatin1Char(' ')) +
                      QStringLiteral(" failed (exit code %1): ").arg(process.exitCode()) +
                      QString::fromUtf8(process.readAllStandardError()));
    }
    return process.readAllStandardOutput();
}

QStringList logEntries(const QByteArray& echoed) {
    // Matches 22 characters, the two closing spaces included, so what follows the match is the
    // bare entry text.
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{2}\\.\\d{2}\\.\\d{4}\\. \\d{2}:\\d{2}:\\d{2}  "));
    static const QRegularExpression platformNote(
        QStringLiteral("^(This plugin does not support|QStandardPaths: |qt\\.)"));
    QStringList entries;
    // Windows writes the echo in text mode: every "\n" arrives as "\r\n".
    const QString text = QString::fromUtf8(echoed).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = stamp.match(line);
        // A stamped line opens an entry and other lines join the last one. Stamp+"A", "b", "",
        // stamp+"C" gives "A\nb" and "C": empty lines vanish, and so does text before the first
        // stamp, which has no entry to join.
        if (match.hasMatch()) {
            entries.append(line.mid(match.capturedLength()));
        } else if (!entries.isEmpty() && !line.isEmpty() && !platformNote.match(line).hasMatch()) {
            entries.last() += QLatin1Char('\n') + line;
        }
    }
    return entries;
}

Json readJsonFile(const QString& path) {
    const QByteArray bytes = qortest::fileBytes(path);
    // With exceptions switched off, text that is not JSON, an empty text included, gives a value
    // for which is_discarded() is true.
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false, false);
}

void writeJsonFile(const QString& path, const Json& value) {
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a reader of the
    // path never meets half a document and a failed write keeps the old file.
    QSaveFile file(path);
    const std::string text = value.dump(2);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
        !file.commit()) {
        throw failure(QStringLiteral("cannot write ") + path);
    }
}

ReferenceServer::~ReferenceServer() {
    stop();
}

void ReferenceServer::start(const QString& binDir, const QString& dataDir, const QString& seed) {
    _dataDir = dataDir;
    _adminToken = QString::number(QRandomGenerator::system()->generate64(), 16);
    // The error file lies beside the data directory, not in it. Standard output stays a pipe,
    // because the port is read from it below.
    _process.setStandardErrorFile(dataDir + QStringLiteral(".err"));
#ifdef Q_OS_WIN
    const QString server = binDir + QStringLiteral("/qor_sync_server.exe");
#else
    const QString server = binDir + QStringLiteral("/qor_sync_server");
#endif
    _process.start(server, {QStringLiteral("--data"), dataDir, QStringLiteral("--seed"), seed,
                            QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--admin-token"),
                            _adminToken, QStringLiteral("--exit-with-parent")});
    // The first line names the port: "listening on http://127.0.0.1:PORT".
    static const QRegularExpression listening(
        QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)\\s*$"));
    // One deadline covers the whole loop: a read that brings only part of the line goes round
    // again with the time that remains. waitForReadyRead() also fails when the server exits, so an
    // early end is reported at once, with the server's error output.
    QDeadlineTimer deadline(stepLimit());
    while (!_process.canReadLine()) {
        if (deadline.hasExpired() || !_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            throw failure(QStringLiteral("the server did not start: ") +
                          QString::fromUtf8(qortest::fileBytes(dataDir + QStringLiteral(".err"))));
        }
    }
    // readLine() keeps the line end, which the \s* of the pattern absorbs.
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(_process.readLine()));
    if (!match.hasMatch()) {
        throw failure(QStringLiteral("the server did not name its port"));
    }
    _port = match.captured(1).toInt();
}

void ReferenceServer::stop() {
    if (_process.state() == QProcess::NotRunning) {
        return;
    }
    _process.terminate();
    // A server that does not react to terminate() delays the test by 10 seconds before it is
    // killed.
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

QString ReferenceServer::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

Json ReferenceServer::call(const std::string& method, const std::string& path, const Json& body,
                           const QString& bearer, int* status) const {
    httplib::Client client("127.0.0.1", _port);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    httplib::Headers headers{{"Accept", "application/json"}};
    if (!bearer.isEmpty()) {
        headers.emplace("Authorization", "Bearer " + bearer.toStdString());
    }
    // rfind() with position 0 is a prefix test, so the admin token goes out only with paths that
    // begin with "/admin/".
    if (path.rfind("/admin/", 0) == 0) {
        headers.emplace("X-Admin-Token", _adminToken.toStdString());
    }
    const std::string text = body.is_null() ? std::string() : body.dump();
    // GET carries no body, and a method other than GET and PATCH is sent as POST.
    httplib::Result result = method == "GET" ? client.Get(path.c_str(), headers)
                             : method == "PATCH"
                                 ? client.Patch(path.c_str(), headers, text, "application/json")
                                 : client.Post(path.c_str(), headers, text, "application/json");
    // The result is false only when no response arrived. A 404 is a response: it passes here, and
    // the caller sees it through `status`.
    if (!result) {
        throw failure(QStringLiteral("%1 %2: no answer (%3)")
                          .arg(QString::fromStdString(method), QString::fromStdString(path))
                          .arg(static_cast<int>(result.error())));
    }
    if (status != nullptr) {
        *status = result->status;
    }
    // An empty body is not JSON either and throws, but by then `status` is already set.
    Json answer = Json::parse(result->body, nullptr, false);
    if (answer.is_discarded()) {
        throw failure(QStringLiteral("%1 %2: not JSON: %3")
                          .arg(QString::fromStdString(method), QString::fromStdString(path),
                               QString::fromStdString(result->body)));
    }
    return answer;
}

Json ReferenceServer::dump() const {
    return call("GET", "/admin/dump");
}

ProgramRun::ProgramRun(const QString& program, const QProcessEnvironment& environment, const QString& logFile)
    : _logFile(logFile) {
    _process.setProcessEnvironment(environment);
    // With the null device nobody has to drain the output, so the program cannot block on a full
    // pipe.
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.setStandardErrorFile(logFile);
#ifdef Q_OS_WIN
    // A job holds the program and every QOR_SYNC.EXE it starts, so one call
    // ends them all.
    _process.start(program, {});
#else
    // Runs in the child before the program is loaded and makes it the leader of a new group whose
    // id is its own process id. That is why stop() can use -_group as the target.
    _process.setChildProcessModifier([] { ::setpgid(0, 0); });
    _process.start(program, {});
#endif
    if (!_process.waitForStarted(static_cast<int>(stepLimit().count()))) {
        throw failure(program + QStringLiteral(" did not start: ") + _process.errorString());
    }
    // Kept now because processId() is 0 once the program has ended, while stop() must still reach
    // the children it left.
    _group = _process.processId();
#ifdef Q_OS_WIN
    _job = CreateJobObjectW(nullptr, nullptr);
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(_group));
    if (_job == nullptr || process == nullptr || !AssignProcessToJobObject(_job, process)) {
        throw failure(QStringLiteral("cannot put the program into a job"));
    }
    // The job keeps its hold on the process without this handle.
    CloseHandle(process);
#endif
}

ProgramRun::~ProgramRun() {
    stop();
}

bool ProgramRun::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) {
            // Asked once more, since the condition may have come true between the last look and
            // the program's end.
            return done();
        }
        // Also the pause between two looks.
        _process.waitForFinished(100);
    }
    return true;
}

QStringList ProgramRun::log() const {
    return logEntries(qortest::fileBytes(_logFile));
}

void ProgramRun::stop() {
    // Makes a second call harmless. It also keeps 0 away from kill(), where it would mean the
    // caller's own process group.
    if (_group <= 0) {
        return;
    }
#ifdef Q_OS_WIN
    TerminateJobObject(_job, 1);
    _process.waitForFinished(10000);
    CloseHandle(_job);
    _job = nullptr;
#else
    ::kill(static_cast<pid_t>(-_group), SIGKILL);
    // Reaps the program first; as a zombie it would still count as a member of the group and keep
    // the loop below waiting.
    _process.waitForFinished(10000);
    // A QOR_SYNC.EXE of the program is reaped by the system.
    QDeadlineTimer deadline(std::chrono::seconds(5));
    // Signal 0 delivers nothing and only tells whether the group still has a member.
    while (::kill(static_cast<pid_t>(-_group), 0) == 0 && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
#endif
    _group = 0;
}

} // namespace qore2e
