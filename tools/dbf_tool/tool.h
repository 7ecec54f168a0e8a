#pragma once

#include <QString>
#include <cstdio>
#include <string>

namespace qordbf {

// Exit codes: 1 for a file the reader or writer refuses or an I/O failure,
// 2 for a wrong command line or bad input (JSON, field list).
constexpr int kRefused = 1;
constexpr int kBadInput = 2;

// A failure that ends the tool with its code and message.
struct ToolError {
    int code;
    QString message;
};

// Prints one object per live record as a JSON line, keys in field order.
void dumpRecords(const QString& path, std::FILE* out);
// Prints the kept field descriptors as JSON lines.
void dumpFields(const QString& path, std::FILE* out);
// Writes a DBF file from JSON lines on `in`; the file appears only whole.
void writeRecords(const QString& fieldList, const QString& outPath, std::FILE* in);

} // namespace qordbf
