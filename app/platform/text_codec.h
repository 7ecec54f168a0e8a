#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace qor {

// Text of files written by the RUV side: the Windows ANSI code page (the
// system code page on Windows, windows-1250 elsewhere); when the bytes do not
// decode there, UTF-8 is tried, and last the ANSI text is kept as it came.
QString decodeAnsi(const QByteArray& bytes);

// Output of a Windows console tool ("reg", say): the OEM code page (852 on
// a Serbian Windows, where "č" is 0x9F), which is not the ANSI one. Outside
// Windows, where no such tool runs, code page 852 stands in for it.
QString decodeOem(const QByteArray& bytes);

// Strict windows-1250 decode: nullopt when a byte has no character there.
std::optional<QString> decodeWindows1250(const QByteArray& bytes);

// Strict UTF-8 decode: nullopt for malformed input.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

// windows-1250 encode; characters outside the code page become "?".
QByteArray encodeWindows1250(const QString& text);

} // namespace qor
