#pragma once

#include <string>
#include <string_view>

namespace qorsrv {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits. Tokens, device
// keys and login codes are kept only in this form.
std::string sha256Hex(std::string_view bytes);

// Bytes from the system's secure random source, written as hexadecimal.
std::string randomHex(size_t byteCount);

// A uniformly drawn decimal code of the given length ("042917").
std::string randomDigits(size_t length);

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace qorsrv
