#pragma once

#include "core/text_form.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// One field descriptor as the file declares it.
struct DbfReadField {
    // Trimmed and upper-case.
    QString name;
    // The upper-case type letter.
    QString type;
    int length = 0;
    int decimals = 0;
};

// One decoded value. Text is UTF-8.
struct DbfValue {
    enum class Kind { Null, Boolean, Integer, Float, Text };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
    std::string text;

    Json toJson() const;
};

// The checked layout of a DBF file over its bytes and the decoding of its
// records; both the reader and the DBF tool's streaming dump go through it.
// The constructor does every check that can fail, so a walk over the
// records never fails half-way. The bytes must outlive the object.
class DbfRecords {
public:
    explicit DbfRecords(std::string_view bytes);

    const std::vector<DbfReadField>& fields() const { return _fields; }
    // The keys of a row: the lower-case field names, each once, in the
    // order they first appear.
    const std::vector<std::string>& keys() const { return _keys; }

    // Calls visit(record) for every live, complete record in file order;
    // record points at its deletion flag.
    template <typename Visit>
    void forEachRecord(Visit&& visit) const {
        for (std::uint64_t i = 0; i < _complete; ++i) {
            if (const char* at = record(i); !isDeleted(at)) {
                visit(at);
            }
        }
    }

    // The complete records, live and deleted, and one of them by its
    // place (below recordCount()); it points at its deletion flag.
    std::uint64_t recordCount() const { return _complete; }
    const char* record(std::uint64_t i) const { return _bytes.data() + _headerLength + i * _recordLength; }
    static bool isDeleted(const char* record) { return *record == '*'; }

    // The value of key k in a record. Of two fields with the same name
    // the later one gives the value.
    void value(const char* record, std::size_t key, DbfValue& out) const;

private:
    struct Slot {
        char kind; // 'I', 'N' (also "F"), 'D', 'L' or 'C' any other type
        int offset;
        int length;
        int decimals;
    };

    std::string_view _bytes;
    std::uint64_t _headerLength = 0;
    std::uint64_t _recordLength = 0;
    std::uint64_t _complete = 0;
    std::vector<DbfReadField> _fields;
    std::vector<std::string> _keys;
    std::vector<Slot> _slots; // one per key
};

// The rows of a DBF file in file order, deleted records left out. Each row is
// a JSON object from the lower-case field name to the value, in field order:
// integers, floating-point numbers, texts, truth values or null by the field
// type.
struct DbfReadResult {
    std::vector<Json> rows;
};

// Reads the export files of the local program. Lenient about the version
// byte, the header date and a missing end mark; strict about the layout:
// a record length other than the fields', or fewer records than the header
// counts, fails the file, since rows lost there would never be sent again.
// Format faults raise PlatformError of kind Format with the Serbian message;
// a failure returns no rows at all.
class DbfReader {
public:
    // Fails with a file system error "Ne postoji DBF fajl" naming the path
    // when there is no file there.
    static QCoro::Task<DbfReadResult> readFile(QString path);
    static DbfReadResult decode(const QByteArray& bytes);
    static DbfReadResult decode(std::string_view bytes);
};

} // namespace qor
