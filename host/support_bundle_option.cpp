/*
 * Runs the support bundle entry of the application library with no window. The arguments are
 * tested first, and only on a match does main() create a QCoreApplication and take its exit code
 * from here.
 */
#include "support_bundle_option.h"

#include "core/host_entry.h"
#include "start_data.h"

#include <QCoreApplication>
#include <QLibrary>

namespace qor::host {

// Qt needs the application object to exist before it can tell the program's folder.
QString applicationLibraryPath() {
    const QString dataDir = QCoreApplication::applicationDirPath() + QStringLiteral("/data");
#ifdef Q_OS_WIN
    return dataDir + QStringLiteral("/app.dll");
#else
    return dataDir + QStringLiteral("/app.so");
#endif
}

// Matches one whole argument, case included, so "--support-bundle=x" does not count.
bool isSupportBundleRequest(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--support-bundle"));
}

int runSupportBundle(const QStringList& arguments) {
    QLibrary library(applicationLibraryPath());
    if (!library.load()) {
        return 1;
    }
    auto bundle = reinterpret_cast<QorAppSupportBundleFn>(library.resolve(kQorAppSupportBundleSymbol));
    if (bundle == nullptr) {
        return 1;
    }
    // The host window is null because none exists. This object must outlive the call, as the
    // struct points into its texts.
    const HostStartData start(QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets"),
                              library.fileName(), arguments, nullptr);
    return bundle(start.get());
}

} // namespace qor::host
