/*
 * Stores each error's text twice, so the pointer from what() lives as long as the error.
 */
#include "platform/errors.h"

namespace qor {

QorError::QorError(QString text) : _text(std::move(text)), _utf8(_text.toStdString()) {}

PlatformError::PlatformError(Kind kind, QString description)
    : QorError(std::move(description)), _kind(kind) {}

} // namespace qor
