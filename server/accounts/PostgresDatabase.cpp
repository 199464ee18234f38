/*
 * Implements Database over one libpq connection. query and run call execute, which calls
 * reconnectIfBroken, binds the values as parameters and rewrites `?` as `$n` before PQexecParams.
 * exec sends text without parameters through PQexec, so it can hold several statements. Each
 * result is held in a Result, so PQclear runs on every exit. Any failure becomes a DatabaseError
 * that carries libpq's message with trailing whitespace trimmed. Messages that quote the location
 * pass through withoutPassword.
 */
#include "accounts/PostgresDatabase.h"

#include <memory>

namespace tonvia::server
{
namespace
{
// Lets std::unique_ptr free a PGresult with PQclear, so early throws never leak a result.
struct ResultDeleter
{
    void operator() (PGresult* result) const noexcept { PQclear (result); }
};

using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's messages end in a newline. Trailing newlines and spaces are trimmed so the text can sit
// inside a longer message.
std::string lastError (const PGconn* connection)
{
    std::string message = PQerrorMessage (connection);

    while (! message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();

    return message.empty() ? "unknown error" : message;
}

// The location without its password, for messages that end up in logs.
std::string withoutPassword (const std::string& location)
{
    const auto scheme = location.find ("://");
    const auto at = location.find ('@');

    if (scheme == std::string::npos || at == std::string::npos)
        return location;

    const auto colon = location.find (':', scheme + 3);

    if (colon == std::string::npos || colon > at)
        return location;

    return location.substr (0, colon) + ":***" + location.substr (at);
}
} // namespace

PostgresDatabase::PostgresDatabase (const std::string& location)
{
    // Defaults that the location may override. A connection attempt gives up after five
    // seconds. A node holds the store's one connection while it waits, so a lock is not waited
    // for past five seconds (the request fails instead); a node that vanished inside a
    // transaction has it ended, and its locks let go, after thirty seconds; keepalives find a
    // database that vanished within about a minute.
    const char* const keywords[] = { "connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count", "options", "dbname", nullptr };
    // dbname comes last and is expanded as a URI (the final 1 below). Any parameter the URI names
    // therefore wins over the defaults listed before it.
    const char* const values[] = { "5", "30", "10", "3", "-c lock_timeout=5s -c idle_in_transaction_session_timeout=30s", location.c_str(), nullptr };
    connection = PQconnectdbParams (keywords, values, 1);

    // libpq returns no object only when it cannot allocate one.
    if (connection == nullptr)
        throw DatabaseError ("cannot open " + withoutPassword (location) + ": out of memory");

    // A failed attempt still returns a connection object. It must be finished here because a
    // constructor that throws runs no destructor.
    if (PQstatus (connection) != CONNECTION_OK)
    {
        const auto message = lastError (connection);
        PQfinish (connection);
        throw DatabaseError ("cannot open " + withoutPassword (location) + ": " + message);
    }

    // Notices (such as "relation already exists, skipping") are not errors; keep them out of stderr.
    PQsetNoticeProcessor (connection, [] (void*, const char*) {}, nullptr);
}

PostgresDatabase::~PostgresDatabase() { PQfinish (connection); }

// A quote character starts a span that only the same character ends, and `?` inside a span is left
// alone. "SELECT '?', ?, ?" becomes "SELECT '?', $1, $2".
std::string PostgresDatabase::numberedPlaceholders (std::string_view sql)
{
    std::string numbered;
    numbered.reserve (sql.size() + 16);
    int next = 0;
    char quote = 0;

    for (const auto c : sql)
    {
        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '\'' || c == '"')
            quote = c;
        else if (c == '?')
        {
            // continue skips the append below, so the `?` itself is dropped.
            numbered += '$' + std::to_string (++next);
            continue;
        }

        numbered += c;
    }

    return numbered;
}

// PQreset reopens with the parameters from the constructor, so its timeouts apply again. If the
// reset fails, this statement throws and the next one tries again.
void PostgresDatabase::reconnectIfBroken()
{
    if (PQstatus (connection) == CONNECTION_OK)
        return;

    PQreset (connection);

    if (PQstatus (connection) != CONNECTION_OK)
        throw DatabaseError ("the database is unreachable: " + lastError (connection));
}

// The caller owns the returned result and must clear it.
PGresult* PostgresDatabase::execute (std::string_view sql, std::initializer_list<SqlValue> values)
{
    reconnectIfBroken();

    // texts owns a copy of each value so that every pointer stays valid until PQexecParams
    // returns.
    std::vector<std::string> texts;
    texts.reserve (values.size());
    std::vector<const char*> pointers;
    std::vector<int> lengths, formats;

    for (const auto& value : values)
    {
        if (const auto* number = std::get_if<std::int64_t> (&value))
        {
            // Integers go as decimal text in text format 0, and the server converts them to the
            // column's type.
            texts.push_back (std::to_string (*number));
            formats.push_back (0);
        }
        else if (const auto* text = std::get_if<std::string_view> (&value))
        {
            texts.emplace_back (*text);
            formats.push_back (0);
        }
        else
        {
            texts.emplace_back (std::get<SqlBlob> (value).bytes);
            formats.push_back (1);   // bytes as they are, not escaped text
        }
    }

    // Pointers are taken only after texts stops growing. A reallocation moves the strings, and
    // short strings keep their bytes inside the object.
    for (const auto& text : texts)
    {
        pointers.push_back (text.data());
        lengths.push_back ((int) text.size());
    }

    const auto numbered = numberedPlaceholders (sql);
    // Null parameter types let the server infer each one. The final 0 asks for text results, which
    // is why every cell is read as a string.
    return PQexecParams (connection, numbered.c_str(), (int) texts.size(), nullptr, pointers.data(), lengths.data(), formats.data(), 0);
}

SqlRows PostgresDatabase::query (std::string_view sql, std::initializer_list<SqlValue> values)
{
    // Result takes ownership right away, so the throw below still clears it.
    const Result result (execute (sql, values));
    const auto status = PQresultStatus (result.get());

    // COMMAND_OK is accepted too, so query can run a statement that returns no rows and gets back
    // an empty SqlRows.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw DatabaseError ("statement failed: " + lastError (connection));

    SqlRows rows;
    const auto rowCount = PQntuples (result.get());
    const auto columnCount = PQnfields (result.get());

    for (int r = 0; r < rowCount; ++r)
    {
        auto& row = rows.rows.emplace_back();

        for (int c = 0; c < columnCount; ++c)
            row.emplace_back (PQgetvalue (result.get(), r, c), (size_t) PQgetlength (result.get(), r, c));
    }

    return rows;
}

std::int64_t PostgresDatabase::run (std::string_view sql, std::initializer_list<SqlValue> values)
{
    const Result result (execute (sql, values));
    const auto status = PQresultStatus (result.get());

    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw DatabaseError ("statement failed: " + lastError (connection));

    // PQcmdTuples gives the count as text, such as "3" after an UPDATE of three rows. It is empty
    // for commands without a count, such as CREATE, which returns 0.
    const std::string changed = PQcmdTuples (result.get());
    return changed.empty() ? 0 : std::stoll (changed);
}

void PostgresDatabase::exec (std::string_view sql)
{
    reconnectIfBroken();
    // Copying into std::string adds the terminator the view lacks. PQexec accepts several
    // semicolon-separated statements, which relaxed begin relies on.
    const Result result (PQexec (connection, std::string (sql).c_str()));
    const auto status = PQresultStatus (result.get());

    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw DatabaseError ("statement failed: " + lastError (connection));
}

void PostgresDatabase::rollback() noexcept
{
    // rollback must not throw, so it neither reconnects nor reports failure, and it frees the
    // result unread.
    if (PQstatus (connection) == CONNECTION_OK)
        PQclear (PQexec (connection, "ROLLBACK"));
}

} // namespace tonvia::server
