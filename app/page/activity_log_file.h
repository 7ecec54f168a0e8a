#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <QThread>
#include <optional>

namespace qor {

// The activity log on disk, for a look back after a restart or a crash and
// for support: every entry the page logs is appended, already masked, to the
// file of its day ("qor_sync_2026-03-14.log", UTF-8) in the log folder.
//
// The files are written on a thread of their own, so a slow disk never holds
// up the event loop; each entry is flushed to the system as soon as it is
// written, so a killed program leaves every entry it logged before. Entries
// are written in the order they were appended. Files of days that are no
// longer kept are removed when the log opens.
class ActivityLogFile {
public:
    // A file of a day is kept while that day lies fewer than this many days
    // back.
    static constexpr int kKeepDays = 14;

    // Starts the writer; it first removes the files not kept on `today`.
    ActivityLogFile(QString folder, QDate today);
    // Writes what is still queued, then stops the writer.
    ~ActivityLogFile();
    ActivityLogFile(const ActivityLogFile&) = delete;
    ActivityLogFile& operator=(const ActivityLogFile&) = delete;

    const QString& folder() const { return _folder; }

    // Queues one entry (stamp, message and its line feed) for the file of
    // `day`; returns at once.
    void append(QDate day, const QString& entry);
    // Blocks until everything queued so far is written.
    void waitUntilWritten();
    // Writes what is still queued and ends the writer thread; entries
    // appended later are written at once by the caller. For the program's
    // exit: a thread still running when a Windows process ends can keep it
    // from ending, and a page cut off mid-routine may still log.
    void stop();

    static QString fileName(QDate day);
    // The day of a log file by its name; nothing for other files.
    static std::optional<QDate> dayOfFileName(const QString& name);
    static bool isKept(QDate day, QDate today);
    // The kept log files of the folder, oldest first, as full paths.
    static QStringList keptFiles(const QString& folder, QDate today);

private:
    class Writer;

    QString _folder;
    QThread _thread;
    Writer* _writer = nullptr;
    bool _stopped = false;
};

} // namespace qor
