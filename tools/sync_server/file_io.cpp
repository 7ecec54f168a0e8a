/*
 * Copies a file's bytes unchanged into a string through its stream buffer.
 */
#include "file_io.h"

#include <fstream>
#include <sstream>

namespace qorsrv {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    // An empty file sets failbit on `out` only, so it yields an empty string.
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    return out.str();
}

} // namespace qorsrv
