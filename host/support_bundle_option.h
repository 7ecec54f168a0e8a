#pragma once

#include <QString>
#include <QStringList>

namespace qor::host {

// "data/app.so" (app.dll on Windows) beside the running program.
QString applicationLibraryPath();

// The command line asks for a support bundle instead of the window.
bool isSupportBundleRequest(const QStringList& arguments);

// Loads the application library and lets it write the bundle, with no
// window and no word to a running copy. Needs a QCoreApplication. Returns
// the program's exit code: 1 when the library cannot be used.
int runSupportBundle(const QStringList& arguments);

} // namespace qor::host
