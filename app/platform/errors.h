#pragma once

#include <QString>
#include <stdexcept>

namespace qor {

// Base of every error the application raises on purpose. Its text form is
// what a log line or status shows when the error is appended to it.
class QorError : public std::exception {
public:
    explicit QorError(QString text);
    ~QorError() override = default;

    virtual QString textForm() const { return _text; }
    const char* what() const noexcept override { return _utf8.c_str(); }

protected:
    QString _text;

private:
    std::string _utf8;
};

// Failures of the operating system and of transports: file system, format,
// time-out, network, decoding. The text is the platform's own description.
class PlatformError : public QorError {
public:
    enum class Kind { FileSystem, Format, Timeout, Network, Decoding, Store };
    PlatformError(Kind kind, QString description);
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

} // namespace qor
