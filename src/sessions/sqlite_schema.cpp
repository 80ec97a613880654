/*
 * Brings a database's tables up to the layout this code knows. The version reached is kept in the
 * database itself, one row per step applied, and the highest row counts. migrate_schema() reads
 * it, refuses a newer layout and runs the missing steps, all in one transaction, so a failure
 * leaves the database as it was.
 */
#include "sessions/sqlite_schema.h"

#include <sqlite3.h>

#include <string>

namespace corvane::sessions {

namespace {

// `to` is the version the database has once `sql` has run; the steps must stand in ascending
// order.
struct Migration {
    int to;
    const char* sql;
};

// Append only: a step, once released, never changes.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE sessions(
    id INTEGER PRIMARY KEY,
    room TEXT NOT NULL,
    name TEXT NOT NULL,
    start_wall REAL NOT NULL,
    end_wall REAL NOT NULL,
    live INTEGER NOT NULL,
    packets INTEGER NOT NULL DEFAULT 0,
    laps INTEGER NOT NULL DEFAULT 0,
    UNIQUE(room, name));
CREATE INDEX sessions_by_room ON sessions(room, start_wall);
CREATE INDEX sessions_by_start ON sessions(start_wall);
CREATE TABLE laps(
    session INTEGER NOT NULL,
    lap INTEGER NOT NULL,
    time REAL,
    valid INTEGER NOT NULL,
    reason TEXT,
    sectors BLOB NOT NULL,
    start_wall REAL NOT NULL,
    end_wall REAL NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    first_seq INTEGER NOT NULL,
    end_seq INTEGER NOT NULL,
    PRIMARY KEY(session, lap)) WITHOUT ROWID;
CREATE TABLE chunks(
    session INTEGER NOT NULL,
    first_seq INTEGER NOT NULL,
    count INTEGER NOT NULL,
    data BLOB NOT NULL);
CREATE UNIQUE INDEX chunks_by_session ON chunks(session, first_seq);
)sql"},
};

bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // Copied into `error` before the free, as SQLite owns the message's memory.
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

}  // namespace

// Gives 0 for a database without the version table and -1 when a query fails. Looking for the
// table first keeps a new database apart from a failure; -2 is used only inside, to mean that the
// table exists and its highest version must be read.
int schema_version(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'schema_version'", -1, &st, nullptr) !=
        SQLITE_OK)
        return -1;
    int version = -1;
    if (sqlite3_step(st) == SQLITE_ROW) version = sqlite3_column_int(st, 0) == 0 ? 0 : -2;
    sqlite3_finalize(st);
    if (version != -2) return version;
    if (sqlite3_prepare_v2(db, "SELECT max(version) FROM schema_version", -1, &st, nullptr) != SQLITE_OK) return -1;
    version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return version;
}

std::optional<std::string> refuse_newer(sqlite3* db) {
    const int version = schema_version(db);
    // A failed read (-1) passes here too, so callers have to check for it themselves, as
    // migrate_schema() does.
    if (version <= kSchemaVersion) return std::nullopt;
    return "it was written by a newer release (layout " + std::to_string(version) + ", this one knows " +
           std::to_string(kSchemaVersion) + ")";
}

std::optional<std::string> migrate_schema(sqlite3* db) {
    std::string error;
    // IMMEDIATE takes the write lock at once, so no other connection can migrate between the
    // version check and the steps.
    if (!exec(db, "BEGIN IMMEDIATE", error)) return error;
    // `why` is taken by value: the text from sqlite3_errmsg() is copied before the rollback can
    // overwrite it.
    auto fail = [&](std::string why) {
        std::string ignored;
        exec(db, "ROLLBACK", ignored);
        return std::optional<std::string>(std::move(why));
    };
    const int version = schema_version(db);
    if (version < 0) return fail(sqlite3_errmsg(db));
    if (auto newer = refuse_newer(db)) return fail(*newer);
    if (version == 0 && !exec(db, "CREATE TABLE schema_version(version INTEGER NOT NULL)", error)) return fail(error);
    for (const Migration& m : kMigrations) {
        // At version 0 step 1 runs and records 1; at version 1 it is skipped.
        if (m.to <= version) continue;
        if (!exec(db, m.sql, error)) return fail(error);
        const std::string record = "INSERT INTO schema_version(version) VALUES(" + std::to_string(m.to) + ")";
        if (!exec(db, record.c_str(), error)) return fail(error);
    }
    if (!exec(db, "COMMIT", error)) return fail(error);
    return std::nullopt;
}

}  // namespace corvane::sessions
