// The [SYNC] options of QOR_SYNC.INI never fail.
#include "platform/text_codec.h"
#include "runner/qor_sync_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const QString text = qor::decodeAnsi(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    (void)qor::QorSyncIni::parseOptions(text);
    return 0;
}
