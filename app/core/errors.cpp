/*
 * Chooses an error's text by its dynamic type; a stored exception is rethrown first, since only a
 * catch clause can recover that type.
 */
#include "core/errors.h"

#include <new>
#include <nlohmann/json.hpp>

namespace qor {

QString errorText(const std::exception& error) {
    if (const auto* own = dynamic_cast<const QorError*>(&error)) {
        return own->textForm();
    }
    if (dynamic_cast<const std::bad_alloc*>(&error)) {
        return QStringLiteral("Nema dovoljno memorije (") + QString::fromUtf8(error.what()) +
               QStringLiteral(").");
    }
    // Library errors (JSON format errors, ...) read as the library
    // describes them.
    return QString::fromUtf8(error.what());
}

QString errorText(const std::exception_ptr& error) {
    if (!error) {
        return QString();
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        // A thrown value not derived from std::exception carries no what() text, so a fixed text
        // stands in.
        return QStringLiteral("Unknown error");
    }
}

} // namespace qor
