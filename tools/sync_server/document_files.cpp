/*
 * Turns names and relative paths into a file location below a firm's folder and writes the file
 * there. documentFile() only joins, so isSafeName() and safePathParts() have to come first;
 * insideFirmStore() then tests the joined path against the real folders, and writeFileAtomically()
 * stores the bytes. The functions share no state, so the order is up to the caller.
 */
#include "document_files.h"

#include "crypto.h"
#include "text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace qorsrv {

std::optional<std::vector<std::string>> safePathParts(const std::string& relative) {
    std::string path = relative;
    // Must come before the split, so that "a\..\b" is seen as a, .. and b and refused.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || hasControlCharacter(path) || path.find(':') != std::string::npos) {
        return std::nullopt;
    }
    auto parts = split(path, '/');
    for (const auto& part : parts) {
        if (part.empty() || part == "." || part == "..") {
            return std::nullopt;
        }
    }
    return parts;
}

std::string normalRelativePath(const std::vector<std::string>& parts) {
    return join(parts, "/");
}

bool isSafeName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

std::string documentFile(const std::string& storeDir, const std::string& firmId, const std::string& module,
                         const std::string& source, const std::vector<std::string>& parts) {
    fs::path path = fs::path(storeDir) / firmId / module / source;
    for (const auto& part : parts) {
        // An absolute part would replace the whole path so far, so the parts must come from
        // safePathParts().
        path /= part;
    }
    return path.string();
}

bool insideFirmStore(const std::string& storeDir, const std::string& firmId, const std::string& file) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::path(storeDir) / firmId, ec);
    if (ec) {
        return false;
    }
    const fs::path resolved = fs::weakly_canonical(file, ec);
    if (ec) {
        return false;
    }
    auto r = root.begin();
    auto f = resolved.begin();
    // Compared part by part, not as text: a root ending in firm1 does not match a file under
    // firm10.
    for (; r != root.end(); ++r, ++f) {
        if (f == resolved.end() || *r != *f) {
            return false;
        }
    }
    return f != resolved.end();
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
    const fs::path target(path);
    fs::create_directories(target.parent_path());
    // The random part keeps two writers of one target apart; the same folder keeps the rename
    // within one file system.
    const fs::path temporary = target.string() + "." + randomHex(4) + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing brings out a late write error before the test below; the end of the block
        // closes the file before the rename.
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, target);
}

} // namespace qorsrv
