// Stands in for the application library: logs what the host hands over and
// what it asks, into the file named by FAKE_APP_LOG.
#include "core/host_entry.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLockFile>
#include <QTimer>
#include <QWidget>

namespace {

// Copies of two users start at once and write to one file: an append on
// Windows is a seek to the end and a write, so one copy's line could
// overwrite the other's without the lock.
void log(const QByteArray& line) {
    const QString path = qEnvironmentVariable("FAKE_APP_LOG");
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.lock();
    QFile f(path);
    if (f.open(QIODevice::Append)) {
        f.write(line + '\n');
    }
}

} // namespace

extern "C" Q_DECL_EXPORT int qorAppMain(const QorHostStartData* data) {
    auto* window = static_cast<QWidget*>(data->hostWindow);
    QByteArray line = "main title=" + window->windowTitle().toUtf8() +
                      " visible=" + (window->isVisible() ? "1" : "0") +
                      " size=" + QByteArray::number(window->width()) + "x" +
                      QByteArray::number(window->height()) + " assets=" + QByteArray(data->assetsFolder);
    for (int i = 0; i < data->argc; ++i) {
        line += " arg=" + QByteArray(data->argv[i]);
    }
    log(line);
    if (qEnvironmentVariable("FAKE_APP_FAIL") == QStringLiteral("1")) {
        return 3;
    }
    return 0;
}

extern "C" Q_DECL_EXPORT void qorAppShowWindow() {
    log("show");
    if (qEnvironmentVariable("FAKE_APP_STAY") == QStringLiteral("1")) {
        return;
    }
    // The test is done with this copy once it was asked to show itself.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

extern "C" Q_DECL_EXPORT void qorAppQuit() {
    log("quit");
    // A copy that does not end when asked (a hung program).
    if (qEnvironmentVariable("FAKE_APP_IGNORE_QUIT") == QStringLiteral("1")) {
        return;
    }
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

extern "C" Q_DECL_EXPORT int qorAppSupportBundle(const QorHostStartData* data) {
    QByteArray line = QByteArray("bundle window=") + (data->hostWindow ? "1" : "0") +
                      " gui=" + (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? "1" : "0");
    for (int i = 0; i < data->argc; ++i) {
        line += " arg=" + QByteArray(data->argv[i]);
    }
    log(line);
    return 7;
}
