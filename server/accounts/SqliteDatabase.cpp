#include "accounts/SqliteDatabase.h"

namespace tonvia::server
{
namespace
{
// Extended result codes keep the primary code in the low byte, so masking with 0xff also catches
// variants such as SQLITE_BUSY_SNAPSHOT.
bool isBusy (int rc) noexcept { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// A prepared statement with its values bound, finalised however the caller leaves.
class Statement
{
public:
    Statement (sqlite3* dbIn, std::string_view sql, std::initializer_list<SqlValue> values) : db (dbIn)
    {
        // Passing the length means the view needs no terminator. Only the first statement in the
        // text is compiled.
        if (sqlite3_prepare_v2 (db, sql.data(), (int) sql.size(), &statement, nullptr) != SQLITE_OK)
            throw DatabaseError (std::string ("prepare failed: ") + sqlite3_errmsg (db));

        int index = 0;

        for (const auto& value : values)
        {
            // Parameters are numbered from 1, so the increment comes before binding and the first
            // value fills ?1.
            ++index;

            if (const auto* number = std::get_if<std::int64_t> (&value))
                sqlite3_bind_int64 (statement, index, *number);
            else if (const auto* text = std::get_if<std::string_view> (&value))
                sqlite3_bind_text (statement, index, text->data(), (int) text->size(), SQLITE_TRANSIENT);
            else
            {
                const auto& blob = std::get<SqlBlob> (value).bytes;
                sqlite3_bind_blob (statement, index, blob.data(), (int) blob.size(), SQLITE_TRANSIENT);
            }
        }
    }

    ~Statement() { sqlite3_finalize (statement); }
    Statement (const Statement&) = delete;
    Statement& operator= (const Statement&) = delete;

    // Steps once: true while a row is available.
    bool step()
    {
        const auto rc = sqlite3_step (statement);

        if (rc == SQLITE_ROW)
            return true;

        if (rc == SQLITE_DONE)
            return false;

        throw DatabaseError (std::string ("step failed: ") + sqlite3_errmsg (db), isBusy (rc));
    }

    std::vector<std::string> row() const
    {
        std::vector<std::string> columns;
        const auto count = sqlite3_column_count (statement);

        for (int c = 0; c < count; ++c)
        {
            // Each column is read as raw bytes whatever its type. Integers come back as decimal
            // text and NULL as an empty string, which SqlRows::integer reads as 0.
            const auto* data = sqlite3_column_blob (statement, c);
            columns.emplace_back (data == nullptr ? std::string()
                                                  : std::string (static_cast<const char*> (data), (size_t) sqlite3_column_bytes (statement, c)));
        }

        return columns;
    }

private:
    sqlite3* db;
    sqlite3_stmt* statement = nullptr;
};
} // namespace

SqliteDatabase::SqliteDatabase (const std::string& path)
{
    // FULLMUTEX serializes use of the connection across threads. A failed open can still leave a
    // handle, which is closed before throwing.
    if (sqlite3_open_v2 (path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
    {
        const std::string message = db != nullptr ? sqlite3_errmsg (db) : "out of memory";
        sqlite3_close (db);
        throw DatabaseError ("cannot open " + path + ": " + message);
    }

    sqlite3_busy_timeout (db, 5000);
    exec ("PRAGMA foreign_keys = ON");
    // Saves the starting level (0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA) so restoreDurability can put it
    // back.
    synchronous = (int) query ("PRAGMA synchronous").integer (0, 0);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close (db); }

SqlRows SqliteDatabase::query (std::string_view sql, std::initializer_list<SqlValue> values)
{
    Statement statement (db, sql, values);
    SqlRows rows;

    while (statement.step())
        rows.rows.push_back (statement.row());

    return rows;
}

std::int64_t SqliteDatabase::run (std::string_view sql, std::initializer_list<SqlValue> values)
{
    Statement statement (db, sql, values);

    // Steps until done even when rows come back, so the statement finishes. sqlite3_changes then
    // counts rows changed by the last INSERT, UPDATE or DELETE.
    while (statement.step()) {}

    return sqlite3_changes (db);
}

void SqliteDatabase::exec (std::string_view sql)
{
    char* error = nullptr;

    if (const auto rc = sqlite3_exec (db, std::string (sql).c_str(), nullptr, nullptr, &error); rc != SQLITE_OK)
    {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free (error);
        throw DatabaseError (message, isBusy (rc));
    }
}

// SQLite will not change how commits reach the disk inside a transaction: the setting is made
// before BEGIN and put back after COMMIT or ROLLBACK.
void SqliteDatabase::begin (Durability durability)
{
    // FULL or EXTRA wait for the disk at commit; NORMAL in WAL mode does not.
    if (durability == Durability::relaxed && synchronous > 1)
    {
        // The level is lowered only when it is above NORMAL. At NORMAL or OFF, relaxed stays false
        // and nothing is restored later.
        exec ("PRAGMA synchronous = NORMAL");
        relaxed = true;
    }

    // transaction calls begin outside its try, so no rollback follows a failed BEGIN. The lowered
    // level must therefore be put back here.
    try
    {
        // IMMEDIATE takes the write lock at once, so a held file fails here as busy rather than at
        // the first write.
        exec ("BEGIN IMMEDIATE");
    }
    catch (...)
    {
        restoreDurability();
        throw;
    }
}

void SqliteDatabase::commit()
{
    // If COMMIT throws, restoreDurability is skipped here, but the catch in transaction calls
    // rollback, which restores the level.
    exec ("COMMIT");
    restoreDurability();
}

void SqliteDatabase::rollback() noexcept
{
    // Errors are ignored because rollback is noexcept.
    sqlite3_exec (db, "ROLLBACK", nullptr, nullptr, nullptr);
    restoreDurability();
}

void SqliteDatabase::restoreDurability() noexcept
{
    if (! relaxed)
        return;

    const auto pragma = "PRAGMA synchronous = " + std::to_string (synchronous);
    sqlite3_exec (db, pragma.c_str(), nullptr, nullptr, nullptr);
    relaxed = false;
}

} // namespace tonvia::server
