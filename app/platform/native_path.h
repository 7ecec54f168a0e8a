#pragma once

#include <QString>

namespace qor {

// Paths are built as text with "\" exactly as the RUV side documents them;
// this turns such a text into a path of the running system at the moment of
// use. On Windows it is unchanged; elsewhere every "\" becomes "/".
QString nativePath(const QString& path);

} // namespace qor
