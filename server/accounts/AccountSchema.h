#pragma once

// The account database's schema, for SQLite and PostgreSQL side by side, and the one place that
// brings a database up to it.

#include "accounts/Database.h"

namespace tonvia::server
{
constexpr int accountSchemaVersion = 2;

// Brings the schema up to `accountSchemaVersion` in one transaction; servers starting together
// on one database take turns, and the later ones find it made. Throws when the database belongs
// to a newer server.
void migrateAccountSchema (Database& db);

// The version the database is at (0 when it is empty), and setting it (for migrations and tests).
int readAccountSchemaVersion (Database& db);
void writeAccountSchemaVersion (Database& db, int version);

} // namespace tonvia::server
