#pragma once

// The account store's one seam to its database: SQLite for one machine, PostgreSQL for several
// nodes that share one. Statements are written once, with `?` placeholders bound in order
// (never text pasted into SQL); errors are exceptions.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tonvia::server
{
struct DatabaseError : std::runtime_error
{
    explicit DatabaseError (const std::string& message, bool busyIn = false) : std::runtime_error (message), busy (busyIn) {}

    bool busy = false;   // another connection held the file and SQLite would not wait
};

enum class SqlDialect
{
    sqlite,
    postgresql
};

// How a transaction's commit reaches the disk. `relaxed` commits do not wait for it: a crash of
// the machine may lose the last of them (never corrupting anything). For records that matter
// only for minutes, such as rate-limited events, where waiting for the disk would cost more
// than the record is worth.
enum class Durability
{
    full,
    relaxed
};

// Bytes bound as a binary value (SQLite BLOB, PostgreSQL bytea) rather than as text.
struct SqlBlob
{
    std::string_view bytes;
};

using SqlValue = std::variant<std::int64_t, std::string_view, SqlBlob>;

// A statement's result, read whole: the store's queries return a handful of short rows.
class SqlRows
{
public:
    std::size_t size() const noexcept { return rows.size(); }
    bool empty() const noexcept { return rows.empty(); }

    std::int64_t integer (std::size_t row, int column) const;
    const std::string& text (std::size_t row, int column) const { return rows.at (row).at ((std::size_t) column); }

    std::vector<std::vector<std::string>> rows;   // NULL reads as empty text
};

class Database
{
public:
    virtual ~Database() = default;

    virtual SqlDialect dialect() const noexcept = 0;

    // One statement; returns its rows.
    virtual SqlRows query (std::string_view sql, std::initializer_list<SqlValue> values = {}) = 0;
    // One statement that returns no rows; returns how many rows it changed.
    virtual std::int64_t run (std::string_view sql, std::initializer_list<SqlValue> values = {}) = 0;
    // Several statements without values (a schema step, a transaction's edges).
    virtual void exec (std::string_view sql) = 0;

    // Runs `fn` inside one write transaction, rolling back if it throws.
    template <typename Fn>
    auto transaction (Fn&& fn, Durability durability = Durability::full)
    {
        begin (durability);

        try
        {
            if constexpr (std::is_void_v<decltype (fn())>)
            {
                fn();
                commit();
            }
            else
            {
                auto result = fn();
                commit();
                return result;
            }
        }
        catch (...)
        {
            rollback();
            throw;
        }
    }

protected:
    virtual void begin (Durability durability) = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
};

// "postgresql://…" or "postgres://…" opens PostgreSQL; anything else is a SQLite file
// (":memory:" a private database in memory).
std::unique_ptr<Database> openDatabase (const std::string& location);

bool isPostgresLocation (std::string_view location) noexcept;

} // namespace tonvia::server
