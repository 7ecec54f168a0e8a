/*
 * Copies a column declaration, upper-casing its type and fixing integer columns at four bytes.
 */
#include "dbf/dbf_field.h"

namespace qor {

DbfField DbfField::normalized() const {
    DbfField out{name, type.toUpper(), length, decimals};
    if (out.type == QLatin1String("I")) {
        out.length = 4;
        out.decimals = 0;
    }
    return out;
}

} // namespace qor
