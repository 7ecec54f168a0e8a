// The host's entry for "qor_sync --support-bundle FILE.zip".
#include "core/errors.h"
#include "core/host_entry.h"
#include "page/desktop_shell.h"
#include "page/status_texts.h"
#include "page/support_bundle.h"
#include "platform/app_folders.h"
#include "platform/clock.h"
#include "platform/preferences_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <cstdio>

namespace {

// Writes UTF-8 bytes whatever the locale, and flushes so that the line does not depend on how the
// process ends.
void printLine(FILE* stream, const QString& text) {
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

// Returns 0 when the bundle is written, 1 for unusable start data, a missing application object or
// a failed write, and 2 for a wrong command line. A structSize below this build's size is refused,
// since fields past its end would be read.
extern "C" Q_DECL_EXPORT int qorAppSupportBundle(const QorHostStartData* data) {
    if (data == nullptr || data->structSize < static_cast<int>(sizeof(QorHostStartData)) ||
        QCoreApplication::instance() == nullptr) {
        return 1;
    }
    QStringList arguments;
    for (int i = 0; i < data->argc; ++i) {
        arguments << QString::fromUtf8(data->argv[i]);
    }
    // Only the argument right after the option counts. If the option comes last, or another "--"
    // option follows it, the usage text is printed.
    const qsizetype at = arguments.indexOf(QStringLiteral("--support-bundle"));
    const QString target = at >= 0 && at + 1 < arguments.size() ? arguments[at + 1].trimmed() : QString();
    if (target.isEmpty() || target.startsWith(QStringLiteral("--"))) {
        printLine(stderr, qor::texts::bundleUsage);
        return 2;
    }
    // The same folders as the running program, which is named so.
    QCoreApplication::setApplicationName(qor::kAppTitle);
    const QString path = QDir::current().absoluteFilePath(target);
    // Every exception becomes a message and an exit code here, so that none leaves through the C
    // interface.
    try {
        qor::writeSupportBundle(path, {
                                          .logFolder = qor::activityLogFolder(),
                                          .preferencesFile = qor::defaultPreferencesPath(),
                                          .now = qor::clock().now(),
                                      });
    } catch (...) {
        printLine(stderr, qor::texts::bundleFailed + qor::errorText(std::current_exception()));
        return 1;
    }
    printLine(stdout, qor::texts::bundleWritten + QDir::toNativeSeparators(path));
    return 0;
}
