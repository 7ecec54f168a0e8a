#pragma once

#include "platform/errors.h"

#include <QString>
#include <exception>

namespace qor {

// The error of the web service's endpoints: the server's own text or a fixed
// Serbian one. Its text form is the message alone.
class SyncApiException : public QorError {
public:
    explicit SyncApiException(QString message) : QorError(std::move(message)) {}
    QString message() const { return _text; }
};

// A fault in the RUV side's configuration files; its text form is its message.
class QorSyncConfigError : public QorError {
public:
    explicit QorSyncConfigError(QString message) : QorError(std::move(message)) {}
    QString message() const { return _text; }
};

// An error the program raises with a message of its own; it reads
// "Exception: " + message.
class PlainError : public QorError {
public:
    explicit PlainError(QString message) : QorError(std::move(message)) {}
    QString message() const { return _text; }
    QString textForm() const override { return QStringLiteral("Exception: ") + _text; }
};

// The text form of any caught error, as it is appended to a log line or a
// status.
QString errorText(const std::exception& error);
QString errorText(const std::exception_ptr& error);

} // namespace qor
