#pragma once

#include <QString>

namespace qor {

// One column of a DBF file as the exchange files declare it: name, dBASE type
// letter ("C" text, "N"/"F" number, "D" date, "L" logical, "I" 32-bit
// integer; any other letter is written like text), width in bytes and the
// digits after the decimal point.
struct DbfField {
    QString name;
    QString type;
    int length = 0;
    int decimals = 0;

    // The type upper-cased; an "I" field is always 4 bytes wide without
    // decimals. The name is left as given.
    DbfField normalized() const;

    bool operator==(const DbfField&) const = default;
};

} // namespace qor
