#pragma once

#include <QLocalServer>
#include <QObject>
#include <functional>

namespace qor::host {

// One running copy per user: two copies would run the local sync program
// and the uploads twice over the same RUV folder. The first copy listens on
// a per-user local socket; a later start asks it to show its window.
class SingleInstance : public QObject {
public:
    explicit SingleInstance(QObject* parent = nullptr);

    // True when another copy runs and took the request to show itself.
    bool askRunningCopyToShow();
    // Starts listening; `show` runs when a later start asks.
    bool listen(std::function<void()> show);

    static QString serverName();

private:
    QLocalServer _server;
    std::function<void()> _show;
};

} // namespace qor::host
