#pragma once

#include "core/text_form.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <string_view>
#include <vector>

namespace qor {

// The rows of a DBF file in file order, deleted records left out. Each row is
// a JSON object from the lower-case field name to the value, in field order:
// integers, floating-point numbers, texts, truth values or null by the field
// type.
struct DbfReadResult {
    std::vector<Json> rows;
};

// Reads the export files of the local program. Lenient about the version
// byte and the header date; a truncated last record ends the rows quietly.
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
