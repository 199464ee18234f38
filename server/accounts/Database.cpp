/*
 * Reads result cells as signed 64-bit integers and chooses the backend from the location: a
 * PostgreSQL URI opens a PostgresDatabase, and anything else opens a SqliteDatabase.
 */
#include "accounts/Database.h"

#include "accounts/PostgresDatabase.h"
#include "accounts/SqliteDatabase.h"

#include <charconv>

namespace tonvia::server
{
std::int64_t SqlRows::integer (std::size_t row, int column) const
{
    const auto& value = text (row, column);
    std::int64_t result = 0;

    // NULL cells arrive as empty text, so they read as zero instead of throwing.
    if (value.empty())
        return 0;

    // The whole cell must parse. "42" gives 42, but "42x", "1.5" and values beyond the int64 range
    // throw.
    if (const auto [end, error] = std::from_chars (value.data(), value.data() + value.size(), result);
        error != std::errc() || end != value.data() + value.size())
        throw DatabaseError ("not a whole number: " + value);

    return result;
}

bool isPostgresLocation (std::string_view location) noexcept { return location.starts_with ("postgresql://") || location.starts_with ("postgres://"); }

std::unique_ptr<Database> openDatabase (const std::string& location)
{
    if (isPostgresLocation (location))
        return std::make_unique<PostgresDatabase> (location);

    return std::make_unique<SqliteDatabase> (location);
}

} // namespace tonvia::server
