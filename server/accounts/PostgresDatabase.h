#pragma once

// One connection to PostgreSQL through libpq. A connection that breaks (the database restarted,
// a network cut) is opened again at the next statement, so a node outlives its database's
// restart; meanwhile each statement fails with an error the API turns into a JSON reply.

#include "accounts/Database.h"

#include <libpq-fe.h>

namespace tonvia::server
{
class PostgresDatabase final : public Database
{
public:
    // `location` is a libpq connection URI ("postgresql://user@host:port/name?…"). Throws when
    // the database cannot be reached.
    explicit PostgresDatabase (const std::string& location);
    ~PostgresDatabase() override;
    PostgresDatabase (const PostgresDatabase&) = delete;
    PostgresDatabase& operator= (const PostgresDatabase&) = delete;

    SqlDialect dialect() const noexcept override { return SqlDialect::postgresql; }
    SqlRows query (std::string_view sql, std::initializer_list<SqlValue> values = {}) override;
    std::int64_t run (std::string_view sql, std::initializer_list<SqlValue> values = {}) override;
    void exec (std::string_view sql) override;

    // `?` placeholders as PostgreSQL's `$1`, `$2`, … (outside quoted text).
    static std::string numberedPlaceholders (std::string_view sql);

protected:
    void begin (Durability durability) override { exec (durability == Durability::relaxed ? "BEGIN; SET LOCAL synchronous_commit = off" : "BEGIN"); }

    void commit() override { exec ("COMMIT"); }
    void rollback() noexcept override;

private:
    void reconnectIfBroken();
    PGresult* execute (std::string_view sql, std::initializer_list<SqlValue> values);

    PGconn* connection = nullptr;
};

} // namespace tonvia::server
