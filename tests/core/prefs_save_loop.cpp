// Saves ever larger values into the preferences file named on the command
// line until it is killed. Prints "ready" after the first save.
#include "platform/preferences_store.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    qor::JsonFilePreferencesStore store(QString::fromLocal8Bit(argv[1]));
    for (qint64 i = 1;; ++i) {
        // Every saved file holds "n" and a text of exactly n copies of "x".
        store.setString(QStringLiteral("text"),
                        QString(static_cast<int>(1000 + i % 50000), QLatin1Char('x')));
        store.setInt(QStringLiteral("n"), 1000 + i % 50000);
        if (i == 1) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}
