#pragma once

#include <QString>

namespace qor {

// Paths are built as text with "\" exactly as the RUV side documents them;
// this turns such a text into a path of the running system at the moment of
// use. On Windows it is unchanged; elsewhere every "\" becomes "/".
QString nativePath(const QString& path);

// For a call straight to the Windows API (Qt's own file functions do this
// themselves): the absolute, cleaned path with "\" and the "\\?\" prefix
// ("\\?\UNC\" for a network path), which lifts the 260-character limit.
// Unchanged elsewhere, and when it has the prefix already.
QString extendedLengthPath(const QString& path);

// The path without a "\\?\" or "\\?\UNC\" prefix.
QString withoutExtendedLengthPrefix(const QString& path);

} // namespace qor
