#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace qortest {

// Every entry of a zip archive by name, unpacked; empty when the file is
// no readable archive.
QMap<QString, QByteArray> readZip(const QString& path);

} // namespace qortest
