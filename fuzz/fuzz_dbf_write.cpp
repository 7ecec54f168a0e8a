// Fields and a row from the input go through the writer and back through
// the reader. The writer either refuses with a format error or makes a
// file the reader takes whole, whose numbers read back as written.
#include "dbf/dbf_number.h"
#include "dbf/dbf_reader.h"
#include "dbf/dbf_writer.h"
#include "platform/errors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

const char kTypes[] = {'C', 'N', 'F', 'D', 'L', 'I', 'X'};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // Layout: a count of fields, then per field type, length and decimals
    // bytes; the rest is split at '\x01' into the values of the fields.
    if (size < 1) {
        return 0;
    }
    const int count = data[0] % 6;
    std::size_t at = 1;
    QList<qor::DbfField> fields;
    for (int i = 0; i < count && at + 3 <= size; ++i, at += 3) {
        fields.append(qor::DbfField{QStringLiteral("F%1").arg(i), QString(QChar(kTypes[data[at] % 7])),
                                    int(data[at + 1]), int(data[at + 2] % 20)});
    }
    qor::Json row = qor::Json::object();
    std::string_view rest(reinterpret_cast<const char*>(data) + at, size - at);
    for (int i = 0; i < fields.size() && !rest.empty(); ++i) {
        const std::size_t cut = rest.find('\x01');
        const std::string_view text = rest.substr(0, cut);
        // Strings must be valid UTF-8 in a JSON value; the row carries the
        // bytes as Latin-1 then.
        row["f" + std::to_string(i)] = QString::fromLatin1(text.data(), qsizetype(text.size())).toStdString();
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    QByteArray file;
    try {
        file = qor::DbfWriter(fields).encode(std::vector<qor::Json>{row, row});
    } catch (const qor::PlatformError& e) {
        if (e.kind() != qor::PlatformError::Kind::Format) {
            std::abort();
        }
        return 0;
    }
    if (fields.isEmpty()) {
        return 0;
    }
    try {
        const qor::DbfReadResult back = qor::DbfReader::decode(file);
        if (back.rows.size() != 2) {
            std::abort();
        }
        for (int i = 0; i < fields.size(); ++i) {
            const qor::DbfField f = fields[i].normalized();
            const std::string key = "f" + std::to_string(i);
            if ((f.type != QLatin1String("N") && f.type != QLatin1String("F")) || f.length == 0 ||
                !row.contains(key)) {
                continue;
            }
            std::string dotted = QString::fromStdString(row[key].get<std::string>()).trimmed().toStdString();
            std::replace(dotted.begin(), dotted.end(), ',', '.');
            const auto written = qor::dbfnum::parseDouble(dotted);
            if (!written) {
                continue;
            }
            // A number that fit reads back as a number, rounded to the
            // field's decimals.
            const qor::Json& read = back.rows[0][key];
            if (!read.is_number()) {
                std::abort();
            }
            const double x = *written;
            const double r = read.get<double>();
            const double tolerance = 0.5 * std::pow(10.0, -f.decimals) * (1 + 1e-9) + 1e-12 * std::fabs(x);
            if (std::fabs(r - x) > tolerance) {
                std::abort();
            }
        }
    } catch (const qor::PlatformError&) {
        // Only fields of width 0 leave the reader without fields.
        for (const auto& f : fields) {
            if (f.normalized().length > 0) {
                std::abort();
            }
        }
    }
    return 0;
}
