/*
 * Converts separators on a copy: off Windows a\b\c.txt becomes a/b/c.txt.
 */
#include "platform/native_path.h"

namespace qor {

QString nativePath(const QString& path) {
#ifdef Q_OS_WIN
    return path;
#else
    QString out = path;
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return out;
#endif
}

} // namespace qor
