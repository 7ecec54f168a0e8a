#pragma once

#include "platform/app_api.h"

#include <QObject>
#include <exception>

namespace qor {

// The token renewal now running. Every caller that arrives while it runs
// waits for finished() and takes the same result or error.
class QOR_APP_API PendingRenewal : public QObject {
    Q_OBJECT
public:
    bool done = false;
    bool result = false;
    std::exception_ptr error;

    void finish() {
        done = true;
        emit finished();
    }

signals:
    void finished();
};

} // namespace qor
