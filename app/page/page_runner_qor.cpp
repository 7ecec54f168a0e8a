// The product's runner of a cycle or check, over QorSyncRunner.
#include "page/page_runner.h"

#include "core/errors.h"

namespace qor {

std::shared_ptr<PageRunner> makeQorSyncPageRunner(const SyncSettings&, const QString&) {
    // Replaced by the adapter once the runner's stages are in the tree.
    throw PlainError(QStringLiteral("QorSyncRunner is not available in this build."));
}

} // namespace qor
