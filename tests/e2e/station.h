#pragma once

// The pieces of a whole workstation for the full-system test: the reference
// web service and the installed program as child processes, and the
// activity log the program echoes. Failures of these helpers are thrown as
// std::runtime_error with what went wrong.
#include "core/text_form.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <string>

namespace qore2e {

using qor::Json;

// The longest wait for one step (a program start, a sync cycle); the
// environment variable QOR_E2E_LIMIT_SECONDS raises it on slow machines.
std::chrono::milliseconds stepLimit();

// Runs a program to its end within the limit and returns its standard
// output; a start failure, a time-out or an exit code other than 0 throws.
QByteArray runToEnd(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit);

// What the program echoed to standard error, cut into activity log entries
// without their time stamps. A detail block stays one entry with its line
// feeds; Qt's notes about the offscreen platform are left out.
QStringList logEntries(const QByteArray& echoed);

// Reads a JSON file; a missing or unreadable file gives null.
Json readJsonFile(const QString& path);
void writeJsonFile(const QString& path, const Json& value);

// qor_sync_server on a free loopback port, stopped with the object.
class ReferenceServer {
public:
    ReferenceServer() = default;
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;
    ~ReferenceServer();

    void start(const QString& binDir, const QString& dataDir, const QString& seed);
    void stop();

    QString url() const;
    QString outboxPath() const { return _dataDir + QStringLiteral("/outbox.log"); }

    // One request with a JSON body (null: none); the answer must be JSON.
    // The status is returned through `status` when given.
    Json call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const QString& bearer = {}, int* status = nullptr) const;
    // The server's whole state (admin endpoint).
    Json dump() const;

private:
    QProcess _process;
    QString _dataDir;
    QString _adminToken;
    int _port = 0;
};

// One run of the installed program in a process group of its own, so that
// stopping it also ends a QOR_SYNC.EXE it is running. Standard error (the
// echoed activity log) goes to a file.
class ProgramRun {
public:
    ProgramRun(const QString& program, const QProcessEnvironment& environment, const QString& logFile);
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    ~ProgramRun();

    // Polls until `done` holds (true), the program ends or the limit passes
    // (false).
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    bool running() const { return _process.state() != QProcess::NotRunning; }
    QStringList log() const;
    // Kills the process group and waits for it to be gone.
    void stop();

private:
    QProcess _process;
    QString _logFile;
    qint64 _group = 0;
    void* _job = nullptr; // Windows: the job object holding the program and its children
};

} // namespace qore2e
