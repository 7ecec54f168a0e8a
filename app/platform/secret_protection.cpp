/*
 * Seals secrets into prefixed text on Windows and opens them again; elsewhere both functions
 * return their input.
 */
#include "platform/secret_protection.h"

#ifdef Q_OS_WIN
#include "platform/win/dpapi.h"

#include <QByteArray>
#endif

namespace qor {

#ifdef Q_OS_WIN
namespace {
// Marks sealed values, so unprotectSecret() can pass text stored without it through unchanged.
const QString kPrefix = QStringLiteral("dpapi:");
}

QString protectSecret(const QString& plain) {
    if (plain.isEmpty()) {
        return plain;
    }
    std::string sealed;
    if (!win::dpapiProtect(plain.toStdString(), sealed)) {
        return plain;
    }
    // Sealed bytes are binary; Base64 makes them text the store can hold.
    return kPrefix + QString::fromLatin1(QByteArray::fromStdString(sealed).toBase64());
}

QString unprotectSecret(const QString& stored) {
    if (!stored.startsWith(kPrefix)) {
        return stored;
    }
    const QByteArray sealed = QByteArray::fromBase64(stored.mid(kPrefix.size()).toLatin1());
    std::string plain;
    if (!win::dpapiUnprotect(sealed.toStdString(), plain)) {
        // A value that cannot be unsealed reads as empty, not as an error.
        return QString();
    }
    return QString::fromStdString(plain);
}
#else
QString protectSecret(const QString& plain) {
    return plain;
}
QString unprotectSecret(const QString& stored) {
    return stored;
}
#endif

} // namespace qor
