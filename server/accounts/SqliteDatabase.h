#pragma once

// One SQLite connection. Writers take the whole file (BEGIN IMMEDIATE), and a writer that finds
// it held waits up to five seconds before failing as busy. Commits wait for the disk (synchronous
// FULL) unless a transaction is relaxed.

#include "accounts/Database.h"

#include <sqlite3.h>

namespace tonvia::server
{
class SqliteDatabase final : public Database
{
public:
    explicit SqliteDatabase (const std::string& path);
    ~SqliteDatabase() override;
    SqliteDatabase (const SqliteDatabase&) = delete;
    SqliteDatabase& operator= (const SqliteDatabase&) = delete;

    SqlDialect dialect() const noexcept override { return SqlDialect::sqlite; }
    SqlRows query (std::string_view sql, std::initializer_list<SqlValue> values = {}) override;
    std::int64_t run (std::string_view sql, std::initializer_list<SqlValue> values = {}) override;
    void exec (std::string_view sql) override;

protected:
    void begin (Durability durability) override;
    void commit() override;
    void rollback() noexcept override;

private:
    void restoreDurability() noexcept;

    sqlite3* db = nullptr;
    int synchronous = 2;   // the connection's own setting (FULL unless built otherwise)
    bool relaxed = false;  // a relaxed transaction has set NORMAL for now
};

} // namespace tonvia::server
