/*
 * Wraps SQLite: a Database owns one connection, opened read-write and created if absent, and hands
 * out Statements that prepare on construction, finalize on destruction, bind by 1-based index and
 * step through rows. Failed opens, prepares, steps and execs throw DatabaseError with SQLite's
 * message.
 */
#include "Database.h"

namespace tonvia::server
{
Statement::Statement (sqlite3* dbIn, std::string_view sql) : db (dbIn)
{
    if (sqlite3_prepare_v2 (db, sql.data(), (int) sql.size(), &statement, nullptr) != SQLITE_OK)
        throw DatabaseError (std::string ("prepare failed: ") + sqlite3_errmsg (db));
}

Statement::~Statement()
{
    sqlite3_finalize (statement);
}

Statement& Statement::bind (int index, std::int64_t value)
{
    sqlite3_bind_int64 (statement, index, value);
    return *this;
}

Statement& Statement::bind (int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound view may end before step runs.
    sqlite3_bind_text (statement, index, text.data(), (int) text.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindBlob (int index, const void* data, std::size_t size)
{
    sqlite3_bind_blob (statement, index, data, (int) size, SQLITE_TRANSIENT);
    return *this;
}

bool Statement::step()
{
    const auto rc = sqlite3_step (statement);

    if (rc == SQLITE_ROW)
        return true;

    if (rc == SQLITE_DONE)
        return false;

    // Any other result, such as SQLITE_BUSY after the busy timeout, throws with the connection's
    // latest message.
    throw DatabaseError (std::string ("step failed: ") + sqlite3_errmsg (db));
}

void Statement::run()
{
    while (step()) {}
}

std::int64_t Statement::integer (int column) const
{
    return sqlite3_column_int64 (statement, column);
}

std::string Statement::text (int column) const
{
    const auto* data = sqlite3_column_text (statement, column);
    // A NULL column reads as empty; the byte count keeps embedded NUL bytes.
    return data == nullptr ? std::string() : std::string (reinterpret_cast<const char*> (data), (size_t) sqlite3_column_bytes (statement, column));
}

Database::Database (const std::string& path)
{
    if (sqlite3_open_v2 (path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
    {
        // A failed open may still leave a handle that must be closed; a null handle means
        // allocation failed.
        const std::string message = db != nullptr ? sqlite3_errmsg (db) : "out of memory";
        sqlite3_close (db);
        throw DatabaseError ("cannot open " + path + ": " + message);
    }

    // Waits up to five seconds on another connection's lock before reporting busy.
    sqlite3_busy_timeout (db, 5000);
    exec ("PRAGMA foreign_keys = ON");
}

Database::~Database()
{
    sqlite3_close (db);
}

void Database::exec (std::string_view sql)
{
    char* error = nullptr;

    if (const auto rc = sqlite3_exec (db, std::string (sql).c_str(), nullptr, nullptr, &error); rc != SQLITE_OK)
    {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free (error);
        // The low byte is the primary result code, so extended busy and locked codes also set
        // busy.
        throw DatabaseError (message, (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED);
    }
}

} // namespace tonvia::server
