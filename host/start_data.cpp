/*
 * Turns the host's Qt strings into the plain C struct an application library entry receives,
 * making the UTF-8 copies first and taking pointers into them afterwards.
 */
#include "start_data.h"

namespace qor::host {

HostStartData::HostStartData(const QString& assetsFolder, const QString& appLibrary,
                             const QStringList& arguments, void* hostWindow)
    : _assets(assetsFolder.toUtf8()), _library(appLibrary.toUtf8()) {
    for (const QString& arg : arguments) {
        _argBytes.push_back(arg.toUtf8());
    }
    // Pointers are collected only after _argBytes has its final size.
    for (const QByteArray& arg : _argBytes) {
        _argPointers.push_back(arg.constData());
    }
    _data.structSize = sizeof(QorHostStartData);
    _data.assetsFolder = _assets.constData();
    _data.appLibrary = _library.constData();
    // Without arguments argc is 0 and argv may be null; the list has no terminating null pointer.
    _data.argc = static_cast<int>(_argPointers.size());
    _data.argv = _argPointers.data();
    _data.hostWindow = hostWindow;
}

} // namespace qor::host
