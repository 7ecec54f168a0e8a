#pragma once

#include "core/host_entry.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

namespace qor::host {

// What the host hands to an entry of the application library, together
// with the UTF-8 texts it points into, which live as long as this object.
class HostStartData {
public:
    HostStartData(const QString& assetsFolder, const QString& appLibrary, const QStringList& arguments,
                  void* hostWindow);
    HostStartData(const HostStartData&) = delete;
    HostStartData& operator=(const HostStartData&) = delete;

    const QorHostStartData* get() const { return &_data; }

private:
    QByteArray _assets;
    QByteArray _library;
    std::vector<QByteArray> _argBytes;
    std::vector<const char*> _argPointers;
    QorHostStartData _data{};
};

} // namespace qor::host
