#pragma once

#include <QByteArray>
#include <QString>

namespace qortest {

// build/bin, where every program of the build lies (QOR_BIN_DIR, set by
// CTest; the folder of the test executable otherwise).
QString binDir();
// A program of the build by name, e.g. binPath("qor_sync_local").
QString binPath(const QString& name);
// The source tree (QOR_SOURCE_DIR).
QString sourceDir();

// The whole content of a file; empty when it does not exist or cannot be read.
QByteArray fileBytes(const QString& path);

} // namespace qortest
