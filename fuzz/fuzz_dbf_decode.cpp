// Any bytes given to the DBF reader: a row list or a format error, never a
// crash; a file it accepts has rows of exactly its keys.
#include "dbf/dbf_reader.h"
#include "platform/errors.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const qor::DbfRecords records(bytes);
        const qor::DbfReadResult result = qor::DbfReader::decode(bytes);
        std::size_t live = 0;
        records.forEachRecord([&](const char*) { ++live; });
        if (live != result.rows.size()) {
            std::abort();
        }
        for (const qor::Json& row : result.rows) {
            if (row.size() != records.keys().size()) {
                std::abort();
            }
            (void)row.dump();
        }
    } catch (const qor::PlatformError& e) {
        if (e.kind() != qor::PlatformError::Kind::Format) {
            std::abort();
        }
    }
    return 0;
}
