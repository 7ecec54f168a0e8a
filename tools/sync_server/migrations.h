#pragma once

#include "database.h"

namespace qorsrv {

// The schema's version as the database keeps it in `user_version`: each
// migration brings a database of the version before it to its own.
int latestSchemaVersion();

// Reads the database's version and applies every later migration in order,
// each in one write transaction with the version it ends in. Throws DbError
// for a database of a later version than this program knows.
void migrate(Connection& connection);

} // namespace qorsrv
