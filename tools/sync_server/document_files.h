#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qorsrv {

// The parts of a document's relative path ("/" or "\" between them), or
// nothing when the path could point anywhere but below its folder: an empty
// part (also a leading or doubled separator), ".", "..", a drive colon or a
// control character.
std::optional<std::vector<std::string>> safePathParts(const std::string& relative);

// The parts joined by "/": the form a document is listed and found under.
std::string normalRelativePath(const std::vector<std::string>& parts);

// Firm ids, modules and sources become folder names; only letters, digits,
// "_", "-" and "." (not "." or ".." alone) are allowed.
bool isSafeName(const std::string& name);

// store/<firm>/<MODULE>/<SOURCE>/<relative path>.
std::string documentFile(const std::string& storeDir, const std::string& firmId, const std::string& module,
                         const std::string& source, const std::vector<std::string>& parts);

// True when the file, with every link resolved, lies inside the firm's
// store (store/<firm>).
bool insideFirmStore(const std::string& storeDir, const std::string& firmId, const std::string& file);

// Writes the bytes to a temporary name beside the target and renames it, so
// a reader never sees half a file. Creates the folders. Throws on failure.
void writeFileAtomically(const std::string& path, const std::string& bytes);

} // namespace qorsrv
