#pragma once

#include "core/json_read.h"
#include "dbf/dbf_writer.h"

#include <string>
#include <string_view>
#include <vector>

namespace qor {

// Whether the arrays and objects of a JSON text nest at most `limit` deep
// (brackets inside strings do not count). Says nothing else about validity.
bool jsonNestingWithin(std::string_view text, int limit = kJsonNestingLimit);

// Reads the common form of a JSON row line, a flat object of strings,
// numbers, truth values and nulls, straight into the writer's values, the
// way nlohmann's parser and the writer's row lookup would see it. Anything
// it is not sure of (escapes beyond the simple ones, nested values, keys
// outside ASCII, repeated keys, numbers a double cannot take, any syntax
// error) it leaves to the full parser by returning false.
class DbfJsonRowReader {
public:
    explicit DbfJsonRowReader(const QList<DbfField>& fields);

    // On true, values holds one value per field; text views point into the
    // line or into this reader and last until the next call.
    bool read(std::string_view line, std::vector<DbfValueIn>& values);

private:
    // Looks the key up and remembers it for this position.
    int fieldOf(std::string_view key, std::size_t position, bool plain);

    std::vector<std::string> _lowerNames;
    // The key met at each position of the previous row and its field;
    // plain keys had no escapes, so their bytes in the line are the key.
    struct KnownKey {
        std::string key;
        int field = -1;
        bool plain = false;
    };
    std::vector<KnownKey> _keyCache;
    // The key that gave each field its value in the current row.
    std::vector<std::string_view> _givenBy;
    std::string _unescaped;
    // Where the values of keys that count for nothing go.
    DbfValueIn _ignored;
};

} // namespace qor
