#include "runner/qor_sync_runner.h"

#include "platform/child_process.h"
#include "platform/errors.h"
#include "platform/native_path.h"
#include "platform/process_wait.h"
#include "platform/text_codec.h"
#include "runner/log_scan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace qor {

namespace {

const QString kWeb = QStringLiteral("WEB");
// The most of each output stream a run keeps.
constexpr qsizetype kStreamTailBytes = 4 << 20;
const QString kPc = QStringLiteral("PC");

// Clears the runner's process pointer however the run ends.
class ProcessSlot {
public:
    // The slot is a reference to the runner's member, so the assignment is seen at once by
    // isRunning() and cancel().
    ProcessSlot(QProcess*& slot, QProcess* process) : _slot(slot), _process(process) { _slot = process; }
    // Clears the pointer only while it still names this run's process, so it can't wipe one set by
    // another run.
    ~ProcessSlot() {
        if (_slot == _process) {
            _slot = nullptr;
        }
    }
    ProcessSlot(const ProcessSlot&) = delete;
    ProcessSlot& operator=(const ProcessSlot&) = delete;

private:
    QProcess*& _slot;
    QProcess* _process;
};

// Trims and upper-cases the names and drops blanks; order and duplicates stay. For example {"
// artikli ", "", "eotp"} gives {"ARTIKLI", "EOTP"}.
QStringList filterArgument(const QStringList& filter) {
    QStringList names;
    for (const QString& entry : filter) {
        const QString name = entry.trimmed().toUpper();
        if (!name.isEmpty()) {
            names << name;
        }
    }
    return names;
}

// The program's command line; firm, year and command as given.
QStringList programArguments(const QString& year, const QString& firm, const QString& ruvPath,
                             const QString& src, const QString& cmd,
                             const std::optional<QStringList>& tableFilter) {
    // Year 2025, firm 001, source WEB, command GET and filter {"a", " b "} give /PG:2025 /FIRM:001
    // /PATH:... /SOURCE:WEB /TABLE:A,B /CMD:GET.
    QStringList arguments{QStringLiteral("/PG:") + year, QStringLiteral("/FIRM:") + firm,
                          QStringLiteral("/PATH:") + ruvPath, QStringLiteral("/SOURCE:") + src};
    if (tableFilter) {
        // Only named tables make a filter; a list of blanks is no filter.
        const QStringList names = filterArgument(*tableFilter);
        if (!names.isEmpty()) {
            arguments << QStringLiteral("/TABLE:") + names.join(QLatin1Char(','));
        }
    }
    arguments << QStringLiteral("/CMD:") + cmd;
    return arguments;
}

// Windows starts a program, and enters its working folder, only from a path
// shorter than 260 characters; past that the short (8.3) form is used. Empty
// when the path has no form that short.
std::optional<QString> startableOnWindows(const QString& path, qsizetype limit) {
#ifdef Q_OS_WIN
    const QString native = QDir::toNativeSeparators(path);
    return startablePath(native, shortPathForm(native), limit);
#else
    Q_UNUSED(limit);
    return path;
#endif
}

// Where Windows cannot start the program from a long path even by its short
// form (a volume without 8.3 names; Wine), a text that names the limit
// instead of the system's bare "path not found".
PlatformError tooLongPathError(const QString& path) {
    return PlatformError(
        PlatformError::Kind::FileSystem,
        QStringLiteral("QOR_SYNC.EXE se ne može pokrenuti: putanja %1 ima %2 znakova, a Windows pokreće "
                       "program samo sa putanje od najviše %3 znakova (ograničenje od 260), ni preko "
                       "kratkog (8.3) imena. Premestite RUV u kraću putanju.")
            .arg(QDir::toNativeSeparators(path))
            .arg(path.size())
            .arg(kLongestStartablePath));
}

} // namespace

QorSyncRunner::QorSyncRunner(SyncSettings settings, SyncApiClient api, QString token)
    : _settings(std::move(settings)), _api(std::move(api)), _token(std::move(token)) {}

QorSyncRunner::~QorSyncRunner() = default;

// Reads the runner's flag on each call, so a stage also notices a cancel that came while it was
// suspended.
bool StageContext::cancelled() const {
    return runner.cancelled();
}

QorSyncResult QorSyncRunner::_cancelledResult() {
    return QorSyncResult{.ok = false, .message = QStringLiteral("Sinhronizacija je zaustavljena.")};
}

// The flag is set before the kill, so the waiting run finds it when it resumes. kill() does not
// wait for the program to end.
void QorSyncRunner::cancel() {
    _cancelled = true;
    if (_process != nullptr && _process->state() != QProcess::NotRunning) {
        _process->kill();
    }
}

QCoro::Task<QorSyncResult> QorSyncRunner::runQorSync(QString command, QString localFirm, QStringList tables,
                                                     QString source, std::optional<QStringList> tableFilter) {
    const QString src = source.trimmed().toUpper();
    const QString cmd = command.trimmed();
    const QString firm = localFirm.trimmed();
    if (src != kWeb && src != kPc) {
        co_return QorSyncResult{.message = QStringLiteral("Neispravan SOURCE=") + source +
                                           QStringLiteral(". Dozvoljeno je WEB ili PC.")};
    }

    const QString ruvPath = _settings.normalizedRuvPath();
    const QFileInfo program(nativePath(_settings.qorSyncExePath()));
    if (!program.isFile()) {
        co_return QorSyncResult{.message =
                                    QStringLiteral("Ne postoji ") + ruvPath + QStringLiteral("QOR_SYNC.EXE")};
    }

    const QStringList arguments =
        programArguments(_settings.year.trimmed(), firm, ruvPath, src, cmd, tableFilter);
    if (_cancelled) {
        co_return _cancelledResult();
    }

    // The working folder needs room for the final separator Windows adds.
    const std::optional<QString> programPath =
        startableOnWindows(program.absoluteFilePath(), kLongestStartablePath);
    const std::optional<QString> folder =
        startableOnWindows(program.absolutePath(), kLongestStartablePath - 1);
    if (!programPath || !folder) {
        throw tooLongPathError(program.absoluteFilePath());
    }

    const LogSnapshot snapshot = _captureLogSnapshot(firm);

    // The program itself, never a shell: every argument reaches it as one
    // argv entry, blanks and quotes included.
    QProcess process;
    process.setProgram(*programPath);
    process.setArguments(arguments);
    process.setWorkingDirectory(*folder);
    process.setStandardInputFile(QProcess::nullDevice());
    // Both streams are drained while the program runs, so a talkative
    // program never blocks on a full pipe, and only their last megabytes
    // are kept: they only serve as the log when the program wrote none.
    StreamTail out(kStreamTailBytes);
    StreamTail err(kStreamTailBytes);
    std::exception_ptr readFailure;
    const auto drain = [&process, &readFailure](StreamTail& tail, QProcess::ProcessChannel channel) {
        if (readFailure) {
            return;
        }
        try {
            process.setReadChannel(channel);
            tail.add(process.readAll());
        } catch (...) {
            // An allocation that failed: the run fails, not the program.
            readFailure = std::current_exception();
            process.kill();
        }
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { drain(out, QProcess::StandardOutput); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { drain(err, QProcess::StandardError); });
    {
        const ProcessSlot slot(_process, &process);
        // Ends with this program, however this program ends.
        startTiedToThisProgram(process, QIODevice::ReadOnly);
        // No time limit.
        co_await waitForProcessEnd(process);
    }
    drain(out, QProcess::StandardOutput);
    drain(err, QProcess::StandardError);
    if (readFailure) {
        std::rethrow_exception(readFailure);
    }
    if (_cancelled) {
        co_return _cancelledResult();
    }
    if (process.error() == QProcess::FailedToStart) {
#ifdef Q_OS_WIN
        if (program.absoluteFilePath().size() > kLongestStartablePath) {
            throw tooLongPathError(program.absoluteFilePath());
        }
#endif
        throw PlatformError(
            PlatformError::Kind::FileSystem,
            QStringLiteral("Cannot start %1: %2").arg(program.absoluteFilePath(), process.errorString()));
    }

    const QString stdoutText = decodeAnsi(out.bytes());
    const QString stderrText = decodeAnsi(err.bytes());
    LogScan scan(cmd, tables);
    const bool logFound =
        co_await _readAppendedLog(firm, snapshot, stdoutText + QLatin1Char('\n') + stderrText, scan);
    if (_cancelled) {
        co_return _cancelledResult();
    }
    co_return _judgeRun(cmd, src, process.exitStatus() == QProcess::NormalExit, process.exitCode(), logFound,
                        scan);
}

QorSyncResult QorSyncRunner::_judgeRun(const QString& cmd, const QString& src, bool exitedNormally,
                                       int exitCode, bool logFound, const LogScan& scan) {
    const QString block = scan.block();
    const bool startFound = scan.startFound();
    const QString stamp = scan.stamp();
    const qint64 count = scan.count();
    const bool tableError = scan.tableError();

    // Without a log file there is nothing this run can be judged by: its
    // output may repeat a start line, but success needs the log.
    const bool ok = exitedNormally && exitCode == 0 && logFound && startFound && !tableError;

    const QString head = cmd.toUpper() + QStringLiteral(" SOURCE=") + src;
    QString message;
    if (ok) {
        message = head + QStringLiteral(" OK");
    } else if (!logFound) {
        message = head + QStringLiteral(": QOR_SYNC.EXE nije napravio LOG fajl.");
    } else if (!startFound) {
        message = head + QStringLiteral(": LOG nema [START]=") + cmd + QLatin1Char('.');
    } else if (tableError) {
        message = head + QStringLiteral(" greška u LOG fajlu.");
    } else {
        message =
            head + QStringLiteral(" greška (exit code ") + QString::number(exitCode) + QStringLiteral(").");
    }
    return QorSyncResult{
        .ok = ok, .message = message, .log = block, .maxDtLast = stamp, .count = count, .changed = 0};
}

QCoro::Task<> QorSyncRunner::clearAllSyncLogs() {
    const QString folder = _logFolder();
    if (!QFileInfo(folder).isDir()) {
        co_return;
    }
    QDir dir(folder);
    // Checked first because listing an unreadable folder gives an empty list, which would pass for
    // a folder without logs.
    if (!dir.isReadable()) {
        throw PlatformError(PlatformError::Kind::FileSystem,
                            QStringLiteral("Cannot list folder %1").arg(folder));
    }
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName().toUpper();
        if (!name.startsWith(QStringLiteral("QORSYNC")) || !name.endsWith(QStringLiteral(".LOG"))) {
            continue;
        }
        QFile file(entry.absoluteFilePath());
        // The first log that can't be deleted ends the loop; those already removed stay removed.
        if (!file.remove()) {
            throw PlatformError(
                PlatformError::Kind::FileSystem,
                QStringLiteral("Cannot delete %1: %2").arg(entry.absoluteFilePath(), file.errorString()));
        }
    }
}

} // namespace qor
