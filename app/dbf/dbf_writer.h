#pragma once

#include "core/text_form.h"
#include "dbf/dbf_field.h"

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// One value on its way into a field, without a JSON document around it, so a
// caller that streams records (the DBF tool) shares every rule of encode.
// JSON null and a missing entry are both absent.
struct DbfValueIn {
    enum class Kind { Absent, Boolean, Integer, Unsigned, Float, Text, Other };
    Kind kind = Kind::Absent;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double number = 0;
    // UTF-8, for Text; it must outlive the call that takes the value.
    std::string_view text;
    // Arrays and objects, written in their text form.
    const Json* other = nullptr;
    // Optional, for Float: the number as written, when it has no exponent
    // and at most 15 significant digits. Such a text has exactly the value
    // of the double's shortest form, so number fields take it as it is.
    std::string_view literal;

    static DbfValueIn of(const Json* value);
};

// Whether a row's key names the field whose lower-cased name is given:
// case-insensitively, as every reader of JSON rows must agree.
bool fieldKeyMatches(std::string_view key, const std::string& lowerName);

// Turns rows into the bytes of a dBASE III file (no memo) in the exchange
// code page. A row is a JSON object; each field takes the value of the first
// entry whose key matches the field name in any letter case.
//
// encode fails (PlatformError of kind Format) for a field name outside
// ASCII, an empty type, a field wider than a DBF allows, and a number that
// does not fit its "N" or "F" field: the local program would otherwise import
// a cut amount without a word. Texts that do not fit are cut.
class DbfWriter {
public:
    explicit DbfWriter(QList<DbfField> fields);

    const QList<DbfField>& fields() const { return _fields; }

    // The whole file, rows in the given order.
    QByteArray encode(const std::vector<Json>& rows) const;
    // rows is a JSON array; anything else (null) counts as no rows.
    QByteArray encode(const Json& rows) const;

    // The same file piece by piece: header(count), count records, then
    // kEndOfFile. header and appendRecord fail as encode does; a record
    // that fails leaves `out` as it was.
    QByteArray header(std::uint32_t recordCount) const;
    int recordLength() const { return _recordLength; }
    void appendRecord(QByteArray& out, const Json& row) const;
    // values holds one value per field, in field order.
    void appendRecord(QByteArray& out, const DbfValueIn* values) const;
    static constexpr char kEndOfFile = 0x1A;

private:
    struct Column {
        DbfField field; // normalized
        std::string lowerName;
        char kind;  // 'N' number, 'D', 'L', 'I', 'C' any other type
        int offset; // in the record
    };

    void check() const;
    void writeField(const Column& column, const DbfValueIn& value, char* out) const;

    QList<DbfField> _fields;
    std::vector<Column> _columns;
    int _recordLength = 1;
    std::optional<QString> _error;
};

} // namespace qor
