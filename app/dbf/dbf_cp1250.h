#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <string_view>

namespace qor {

// The code page of the exchange files: ASCII plus the 55 letters of
// Windows-1250 that the local program's tables use. Every other character
// becomes "?" in both directions.

// The byte of one code point: itself below 128, its table byte, or '?'.
char dbfCp1250Byte(char32_t codePoint);

// The character of one byte: itself below 128, the table's letter, or '?'.
char16_t dbfCp1250Char(unsigned char byte);

// Encodes a text one byte per code point (a surrogate pair is one).
QByteArray dbfCp1250Encode(const QString& text);
// The same for UTF-8 text; a malformed sequence gives one '?' per byte.
void dbfCp1250EncodeUtf8(std::string_view utf8, std::string& out);
// The same into a buffer: at most `limit` bytes, the first ones; returns
// how many were written.
std::size_t dbfCp1250EncodeUtf8(std::string_view utf8, char* out, std::size_t limit);

QString dbfCp1250Decode(std::string_view bytes);
// Decodes into UTF-8, appending to out.
void dbfCp1250DecodeUtf8(std::string_view bytes, std::string& out);

} // namespace qor
