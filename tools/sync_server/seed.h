#pragma once

#include "database.h"
#include "json_text.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace qorsrv {

// A seed entry that cannot be taken, with the entry named in the message.
struct SeedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SeedContext {
    std::string baseDir;  // "file" and "xml_file" paths are relative to it
    std::string storeDir; // where document files are placed
    std::chrono::milliseconds tokenTtl{};
};

// Merges a seed (format in README.md) into the database in one transaction:
// entries with the same identity replace what is there, nothing is removed.
// Throws SeedError and leaves the database unchanged on a bad entry
// (document files written before it stay in the store).
void applySeed(Database& db, const Json& seed, const SeedContext& context);

} // namespace qorsrv
