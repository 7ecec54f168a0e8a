// BASE_SQL.INI text: the first line names the table, the rest is the file.
// The result is a non-empty list of fields that fit a DBF name, or a
// configuration error.
#include "core/errors.h"
#include "platform/text_codec.h"
#include "runner/qor_sync_ini.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const QString all = qor::decodeAnsi(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const qsizetype nl = all.indexOf(QLatin1Char('\n'));
    const QString table = nl < 0 ? all : all.left(nl);
    const QString text = nl < 0 ? QString() : all.mid(nl + 1);
    try {
        const auto fields = qor::BaseSqlIni::tableFields(text, table);
        if (fields.isEmpty()) {
            std::abort();
        }
        for (const auto& f : fields) {
            if (f.name.isEmpty() || f.name.size() > 10 || f.type.size() != 1 || f.length < 0 ||
                f.decimals < 0) {
                std::abort();
            }
        }
    } catch (const qor::QorSyncConfigError&) {
    }
    return 0;
}
