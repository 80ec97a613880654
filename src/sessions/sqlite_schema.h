#pragma once

#include <optional>
#include <string>

struct sqlite3;

namespace corvane::sessions {

// The layout this build writes. Each release that changes it adds a step to the list in the .cpp file; a
// database from any earlier release is brought up to date on open, in one transaction.
inline constexpr int kSchemaVersion = 1;

// Creates the tables of a new database or migrates an older one. Returns why it could not: a database from a
// newer release (left untouched), or what SQLite said.
std::optional<std::string> migrate_schema(sqlite3* db);

// Why a database cannot be used by this release: it comes from a newer one. Reads only.
std::optional<std::string> refuse_newer(sqlite3* db);

// The version a database is at; 0 for a new one, -1 when it cannot be read.
int schema_version(sqlite3* db);

}  // namespace corvane::sessions
