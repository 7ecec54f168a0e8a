#pragma once

#include "core/text_form.h"
#include "dbf/dbf_field.h"

#include <QByteArray>
#include <QList>
#include <vector>

namespace qor {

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
    // rows is a JSON array (null counts as no rows).
    QByteArray encode(const Json& rows) const;

private:
    QList<DbfField> _fields;
};

} // namespace qor
