/*
 * Rewrites path texts between the plain form, the running system's separators and the prefixed
 * form of the Windows API, without checking that the path exists.
 */
#include "platform/native_path.h"

#include <QDir>
#include <QFileInfo>

namespace qor {

namespace {

const QString kExtended = QStringLiteral("\\\\?\\");
const QString kExtendedUnc = QStringLiteral("\\\\?\\UNC\\");

} // namespace

QString nativePath(const QString& path) {
#ifdef Q_OS_WIN
    return path;
#else
    QString out = path;
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return out;
#endif
}

QString extendedLengthPath(const QString& path) {
#ifdef Q_OS_WIN
    // A "\\.\" path names a device directly and must not get a second prefix.
    if (path.startsWith(kExtended) || path.startsWith(QStringLiteral("\\\\.\\"))) {
        return path;
    }
    // The prefix turns off the system's own clean-up of "." and "..".
    const QString absolute = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    // The two leading backslashes give way to the prefix: "\\srv\share\a" becomes
    // "\\?\UNC\srv\share\a".
    if (absolute.startsWith(QStringLiteral("\\\\"))) {
        return kExtendedUnc + absolute.mid(2);
    }
    return kExtended + absolute;
#else
    return path;
#endif
}

QString withoutExtendedLengthPrefix(const QString& path) {
    // The longer prefix is tested first because it begins with the shorter one; the other order
    // would turn "\\?\UNC\srv\a" into "UNC\srv\a".
    if (path.startsWith(kExtendedUnc)) {
        return QStringLiteral("\\\\") + path.mid(kExtendedUnc.size());
    }
    if (path.startsWith(kExtended)) {
        return path.mid(kExtended.size());
    }
    return path;
}

} // namespace qor
