/*
 * Merges the two ways a started process can end into one signal that a coroutine can await.
 */
#include "platform/process_wait.h"

#include <QCoroSignal>

namespace qor {

namespace {

class ProcessEnd : public QObject {
    Q_OBJECT
public:
    explicit ProcessEnd(QProcess* process) {
        connect(process, &QProcess::finished, this, &ProcessEnd::ended);
        connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            // A failed start never emits finished, so it must end the wait itself.
            if (error == QProcess::FailedToStart) {
                emit ended();
            }
        });
    }

signals:
    void ended();
};

} // namespace

QCoro::Task<> waitForProcessEnd(QProcess& process) {
    // Signals already emitted would not come again, and the wait would never end.
    if (process.state() == QProcess::NotRunning) {
        co_return;
    }
    const ProcessEnd end(&process);
    co_await qCoro(&end, &ProcessEnd::ended);
}

} // namespace qor

#include "process_wait.moc"
