#pragma once

// Windows data protection (user scope) for the secret login values.
// No Qt here: this file is also compiled alone with mingw-w64 as a check
// that it builds for Windows.

#include <string>

namespace qor::win {

bool dpapiProtect(const std::string& plain, std::string& sealed);
bool dpapiUnprotect(const std::string& sealed, std::string& plain);

} // namespace qor::win
