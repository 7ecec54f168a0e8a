// QOR_SYNC.INI text: table blocks or a configuration error, never a crash;
// every table returned keeps the promised shape.
#include "core/errors.h"
#include "platform/text_codec.h"
#include "runner/qor_sync_ini.h"

#include <cstdlib>

// Bytes are decoded as ANSI text first, so the parser gets a QString for whatever input comes. A
// configuration error counts as a proper refusal.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const QString text = qor::decodeAnsi(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    try {
        const auto tables = qor::QorSyncIni::parse(text);
        for (const auto& t : tables) {
            // Names must come back trimmed and in upper case, with at least one key and one of
            // three sources.
            if (t.name.isEmpty() || t.keys.isEmpty() || t.name != t.name.trimmed().toUpper() ||
                (t.source != QLatin1String("WEB") && t.source != QLatin1String("PC") &&
                 t.source != QLatin1String("BOTH"))) {
                std::abort();
            }
            // Look-up has to ignore case: artikli must find ARTIKLI.
            if (qor::QorSyncIni::requireTable(tables, t.name.toLower()).name != t.name) {
                std::abort();
            }
        }
    } catch (const qor::QorSyncConfigError&) {
    }
    return 0;
}
