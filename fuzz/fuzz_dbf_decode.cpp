// Any bytes given to the DBF reader: a row list or a format error, never a
// crash; a file it accepts has every record its header counts, and rows of
// exactly its keys.
#include "dbf/dbf_reader.h"
#include "platform/errors.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const qor::DbfRecords records(bytes);
        const qor::DbfReadResult result = qor::DbfReader::decode(bytes);
        // An accepted file holds every record its header counts.
        std::uint64_t counted = 0;
        for (int i = 0; i < 4; ++i) {
            counted |= std::uint64_t(data[4 + i]) << (8 * i);
        }
        if (records.recordCount() != counted) {
            std::abort();
        }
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
