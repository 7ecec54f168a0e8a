#pragma once

#include <string>

namespace qorsrv {

// Reads a whole file; throws std::runtime_error when it cannot.
std::string readFile(const std::string& path);

} // namespace qorsrv
