/*
 * Appends log entries to one file per day on a worker thread, and finds and removes those files by
 * their names. The outer object posts calls to its Writer, which run in the order posted: the
 * removal of expired files, then the entries. stop posts a quit behind them and waits, and from
 * then on append calls the Writer directly. The name built by fileName has to stay readable for
 * dayOfFileName, since removal and listing go by it.
 */
#include "page/activity_log_file.h"

#include "platform/file_io.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

namespace qor {

namespace {

Q_LOGGING_CATEGORY(lcLogFile, "qor.logfile")

constexpr auto kOwnerOnlyFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr auto kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

// Lives on the writer thread; only that thread touches its members, until
// the thread has ended.
class ActivityLogFile::Writer : public QObject {
public:
    explicit Writer(QString folder) : _folder(std::move(folder)) {}

    void removeExpired(QDate today) {
        const QDir dir(_folder);
        const QStringList names = dir.entryList(QDir::Files | QDir::NoSymLinks);
        for (const QString& name : names) {
            const auto day = dayOfFileName(name);
            // A name that is not a log file's gives no day, so other files in the folder are left
            // alone.
            if (day && !isKept(*day, today) && !QFile::remove(dir.filePath(name))) {
                qCWarning(lcLogFile) << "cannot remove old log file" << dir.filePath(name);
            }
        }
    }

    void write(QDate day, const QByteArray& bytes) {
        // A file that failed to open is tried again with the next entry, so logging resumes once
        // the obstacle is gone.
        if (!_file.isOpen() || day != _day) {
            open(day);
        }
        if (!_file.isOpen()) {
            return;
        }
        if (!writeAll(_file, bytes) || !_file.flush()) {
            reportOnce(fileErrorText(_file));
        }
    }

    void close() { _file.close(); }

private:
    void open(QDate day) {
        _file.close();
        _day = day;
        QDir dir(_folder);
        if (!dir.exists()) {
            if (!dir.mkpath(QStringLiteral("."))) {
                reportOnce(QStringLiteral("cannot create ") + _folder);
                return;
            }
            // Only a folder created here gets these rights; an existing one keeps its own.
            QFile::setPermissions(_folder, kOwnerOnlyFolder);
        }
        _file.setFileName(dir.filePath(fileName(day)));
        // Asked before opening, because opening for append creates the file.
        const bool created = !_file.exists();
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            reportOnce(fileErrorText(_file));
            return;
        }
        if (created) {
            _file.setPermissions(kOwnerOnlyFile);
        }
    }

    // A log that cannot be written must not flood the console.
    void reportOnce(const QString& problem) {
        if (!_reported) {
            _reported = true;
            qCWarning(lcLogFile) << "activity log file not written:" << problem;
        }
    }

    QString _folder;
    QFile _file;
    QDate _day;
    bool _reported = false;
};

ActivityLogFile::ActivityLogFile(QString folder, QDate today)
    : _folder(std::move(folder)), _writer(new Writer(_folder)) {
    _thread.setObjectName(QStringLiteral("activity log"));
    // Queued calls run on the thread their target belongs to, so the move comes before the first
    // one is posted.
    _writer->moveToThread(&_thread);
    _thread.start();
    QMetaObject::invokeMethod(
        _writer, [writer = _writer, today] { writer->removeExpired(today); }, Qt::QueuedConnection);
}

ActivityLogFile::~ActivityLogFile() {
    stop();
    // The thread has ended by now, so no queued call can still use the pointer.
    _writer->close();
    delete _writer;
}

void ActivityLogFile::stop() {
    // The flag is a plain bool without a lock, so stop, append and waitUntilWritten belong on one
    // thread.
    if (_stopped) {
        return;
    }
    _stopped = true;
    // Queued behind the last entries, so they are written first.
    QMetaObject::invokeMethod(
        _writer, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    _thread.wait();
}

void ActivityLogFile::append(QDate day, const QString& entry) {
    if (_stopped) {
        _writer->write(day, entry.toUtf8());
        return;
    }
    // The lambda holds its own UTF-8 copy, as it runs after append has returned.
    QMetaObject::invokeMethod(
        _writer, [writer = _writer, day, bytes = entry.toUtf8()] { writer->write(day, bytes); },
        Qt::QueuedConnection);
}

void ActivityLogFile::waitUntilWritten() {
    // With the thread gone, nothing would run the blocking call below and it would never return.
    if (_stopped) {
        return;
    }
    // An empty call waits its turn behind the queued entries. Made from the writer thread itself
    // it would deadlock.
    QMetaObject::invokeMethod(
        _writer, [] {}, Qt::BlockingQueuedConnection);
}

QString ActivityLogFile::fileName(QDate day) {
    return QStringLiteral("qor_sync_") + day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
}

std::optional<QDate> ActivityLogFile::dayOfFileName(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^qor_sync_(\\d{4}-\\d{2}-\\d{2})\\.log$"));
    const auto match = pattern.match(name);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate day = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
    // The pattern checks digits only: "2026-02-30" matches it but is no date.
    if (!day.isValid()) {
        return std::nullopt;
    }
    return day;
}

bool ActivityLogFile::isKept(QDate day, QDate today) {
    // On 2026-03-14 the file of 2026-03-01 is 13 days old and kept, while that of 2026-02-28 is 14
    // days old and not. A day after today gives a negative number and is kept.
    return day.daysTo(today) < kKeepDays;
}

QStringList ActivityLogFile::keptFiles(const QString& folder, QDate today) {
    const QDir dir(folder);
    QStringList out;
    // Sorting by name is sorting by day, since year, month and day have fixed widths in that
    // order.
    QStringList names = dir.entryList(QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QString& name : names) {
        const auto day = dayOfFileName(name);
        if (day && isKept(*day, today)) {
            out << dir.filePath(name);
        }
    }
    return out;
}

} // namespace qor
