#pragma once

#include <QByteArray>
#include <string>
#include <vector>

namespace dbftest {

// Bytes from a list of values 0..255.
inline QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) {
        out.append(char(v));
    }
    return out;
}

struct RawField {
    std::string name; // up to 11 bytes, as they go into the descriptor
    char type;
    int length;
    int decimals = 0;
};

// A DBF file put together byte by byte, so the reader meets files the
// writer would never make. Records are given with their flag byte.
struct RawDbf {
    std::vector<RawField> fields;
    std::vector<std::string> records;
    long long recordCount = -1; // -1: the number of records
    long headerLength = -1;     // -1: 32 * fields + 33
    long recordLength = -1;     // -1: 1 + the field lengths
    bool endMark = true;        // 0x1A after the records
    bool padHeader = true;      // zeros up to headerLength

    QByteArray build() const {
        const int n = int(fields.size());
        int fieldBytes = 1;
        for (const RawField& f : fields) {
            fieldBytes += f.length;
        }
        const long h = headerLength < 0 ? 32 * n + 33 : headerLength;
        const long r = recordLength < 0 ? fieldBytes : recordLength;
        const long long count = recordCount < 0 ? (long long)(records.size()) : recordCount;
        QByteArray out(32, '\0');
        out[0] = 0x03;
        for (int i = 0; i < 4; ++i) {
            out[4 + i] = char(count >> (8 * i));
        }
        out[8] = char(h & 0xFF);
        out[9] = char(h >> 8);
        out[10] = char(r & 0xFF);
        out[11] = char(r >> 8);
        for (const RawField& f : fields) {
            QByteArray d(32, '\0');
            for (std::size_t i = 0; i < f.name.size() && i < 11; ++i) {
                d[qsizetype(i)] = f.name[i];
            }
            d[11] = f.type;
            d[16] = char(f.length);
            d[17] = char(f.decimals);
            out.append(d);
        }
        out.append('\x0D');
        while (padHeader && out.size() < h) {
            out.append('\0');
        }
        for (const std::string& rec : records) {
            out.append(rec.data(), qsizetype(rec.size()));
        }
        if (endMark) {
            out.append('\x1A');
        }
        return out;
    }
};

} // namespace dbftest
