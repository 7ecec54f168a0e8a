// The fast JSON row reader against nlohmann's parser: a line the fast
// reader accepts must parse as a JSON object and give the same record bytes
// through the writer.
#include "dbf/dbf_json_row.h"
#include "dbf/dbf_writer.h"
#include "platform/errors.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const QList<qor::DbfField> fields{{"T", "C", 12, 0}, {"N", "N", 12, 3}, {"K", "N", 5, 0},
                                             {"D", "D", 8, 0},  {"L", "L", 1, 0},  {"I", "I", 4, 0}};
    static const qor::DbfWriter writer(fields);
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string_view::npos) {
        return 0;
    }
    qor::DbfJsonRowReader fast(fields);
    std::vector<qor::DbfValueIn> values;
    if (!fast.read(line, values)) {
        return 0;
    }
    qor::Json row;
    try {
        row = qor::Json::parse(line.begin(), line.end());
    } catch (const qor::Json::parse_error&) {
        std::abort(); // the fast reader took what is no JSON
    }
    if (!row.is_object()) {
        std::abort();
    }
    QByteArray mine;
    QByteArray theirs;
    bool mineFailed = false;
    bool theirsFailed = false;
    try {
        writer.appendRecord(mine, values.data());
    } catch (const qor::PlatformError&) {
        mineFailed = true;
    }
    try {
        writer.appendRecord(theirs, row);
    } catch (const qor::PlatformError&) {
        theirsFailed = true;
    }
    if (mineFailed != theirsFailed || (!mineFailed && mine != theirs)) {
        std::abort();
    }
    return 0;
}
