#pragma once

#include "runner/qor_sync_runner.h"
#include "support/temp_ruv.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include <ostream>

// Readable values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace qor {
inline void PrintTo(const QorSyncResult& r, std::ostream* os) {
    *os << "{ok=" << r.ok << ", message=\"" << r.message.toStdString() << "\", log=\"" << r.log.toStdString()
        << "\", maxDtLast=" << r.maxDtLast.toStdString() << ", count=" << r.count << ", changed=" << r.changed
        << "}";
}
} // namespace qor

namespace qortest {

// Sets (or removes) an environment variable for the lifetime of the object;
// programs started meanwhile inherit it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    std::optional<QByteArray> _previous;
};

// A file the fake program writes into its log folder (QOR_SYNC\).
struct LogWrite {
    QString name;
    QByteArray bytes;
    bool replace = false;
};

// A log that lies in the log folder before the run, modified `ageSeconds`
// ago.
struct OldLog {
    QString name;
    QByteArray bytes;
    int ageSeconds = 3600;
};

// A temporary RUV folder with a runner over it. The program is either the
// fake program doing what a test lists, or the stand-in.
class ProgramFixture {
public:
    explicit ProgramFixture(const QString& ruvSubfolder = QString());

    QString ruvPath() const { return _ruvPath; }
    // File system path of a path relative to the RUV folder.
    QString path(const QString& relative) const;
    QByteArray read(const QString& relative) const;
    void write(const QString& relative, const QByteArray& bytes) const;

    // QOR_SYNC.EXE as the fake program: it records its arguments in args.txt
    // and its working folder in cwd.txt, writes the logs, prints the two
    // streams and exits with the code.
    void installFake(const QList<LogWrite>& writes, int exitCode, const QByteArray& out = {},
                     const QByteArray& err = {}) const;
    // QOR_SYNC.EXE as the fake program with the given steps.
    void installFakeSteps(const QJsonArray& steps) const;
    void installStandIn() const;
    void addOldLog(const OldLog& log) const;
    // The arguments the fake program received, one per entry.
    QStringList recordedArguments() const;

    qor::QorSyncResult run(const QString& command, const QString& firm, const QStringList& tables,
                           const QString& source, std::optional<QStringList> filter = std::nullopt);

    TempRuvFolder ruv;
    std::unique_ptr<qor::QorSyncRunner> runner;

private:
    QString _ruvPath;
};

} // namespace qortest
