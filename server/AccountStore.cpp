/*
 * Keeps user accounts, bearer tokens, friendships and two-person sessions in a SQLite database,
 * and brings its schema up to date when the database is opened. After construction, database work
 * runs under the store's mutex; renewOpenRoom expects its caller to hold that mutex already.
 * Password hashing and verification run outside the mutex, each while holding a HashSlot built
 * from hashSlots. Bearer tokens are stored only as digests. Tokens and sessions carry an expiry in
 * Unix seconds, which lookups compare with now() and which purgeExpired uses to delete rows.
 */
#include "AccountStore.h"

#include <thread>

#include <sodium.h>

namespace tonvia::server
{
namespace
{
// Each entry moves the schema from version i to version i + 1.
const char* const migrations[] = {
    R"sql(
        CREATE TABLE users (
            id INTEGER PRIMARY KEY,
            email TEXT NOT NULL,
            email_key TEXT NOT NULL UNIQUE,
            display_name TEXT NOT NULL,
            password_hash TEXT NOT NULL,
            created_at INTEGER NOT NULL);
        CREATE TABLE bearer_tokens (
            token_hash BLOB PRIMARY KEY,
            user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
            expires_at INTEGER NOT NULL);
        CREATE TABLE friendships (
            user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
            friend_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
            created_at INTEGER NOT NULL,
            PRIMARY KEY (user_id, friend_id));
        CREATE TABLE sessions (
            id INTEGER PRIMARY KEY,
            user_low INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
            user_high INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
            room_token TEXT NOT NULL UNIQUE,
            created_at INTEGER NOT NULL,
            expires_at INTEGER NOT NULL);
        CREATE INDEX sessions_by_pair ON sessions (user_low, user_high, expires_at);
    )sql",
};

// The array's length is the schema version this code builds, and the assertion stops the build
// when a migration is added without raising AccountStore::schemaVersion, or the reverse.
constexpr int migrationCount = (int) (sizeof (migrations) / sizeof (migrations[0]));
static_assert (migrationCount == AccountStore::schemaVersion);

// Reduces a token to a fixed-size BLAKE2b digest. Only this digest goes into bearer_tokens, and
// equal tokens give equal digests, so userForBearerToken finds a row by hashing the token it is
// given.
std::string tokenHash (const std::string& token)
{
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash (hash, sizeof (hash), reinterpret_cast<const unsigned char*> (token.data()), token.size(), nullptr, 0);
    return std::string (reinterpret_cast<const char*> (hash), sizeof (hash));
}

// Reads columns 0 to 2 as id, email and display name, so every query passed here must select those
// three first, in that order.
User userFrom (const Statement& s)
{
    return { s.integer (0), s.text (1), s.text (2) };
}
} // namespace

// Turns 32 random bytes into 64 lowercase hex characters; the buffer has one more byte for the NUL
// that sodium_bin2hex writes.
std::string randomToken()
{
    unsigned char bytes[32];
    randombytes_buf (bytes, sizeof (bytes));
    char hex[sizeof (bytes) * 2 + 1];
    sodium_bin2hex (hex, sizeof (hex), bytes, sizeof (bytes));
    return hex;
}

namespace
{
// A positive concurrentHashes is used as given. Otherwise the count is one fewer than the hardware
// threads, never below one: 8 threads give 7, and a hardware_concurrency of 0 (unknown) gives
// max(1, -1) = 1.
int hashSlotsFor (const AccountPolicy& policy)
{
    if (policy.concurrentHashes > 0)
        return policy.concurrentHashes;

    return std::max (1, (int) std::thread::hardware_concurrency() - 1);
}
} // namespace

AccountStore::AccountStore (const std::string& path, AccountPolicy policyIn)
    : policy (policyIn), hashSlots (hashSlotsFor (policyIn)), db (path)
{
    if (sodium_init() < 0)
        throw std::runtime_error ("libsodium could not start");

    // Servers starting together on one file: switching it to WAL and making the schema each
    // need the file to themselves for a moment, and SQLite refuses some of those waits at once
    // (to avoid a deadlock) instead of waiting. Starting up tries again for a few seconds.
    for (int attempt = 0;; ++attempt)
    {
        try
        {
            // An in-memory database keeps its default journal, since WAL needs a file.
            if (path != ":memory:")
                db.exec ("PRAGMA journal_mode = WAL");

            migrate();
            return;
        }
        catch (const DatabaseError& e)
        {
            // Only busy errors are retried, up to attempt 200 (201 tries), with a sleep of 10 to
            // 29 ms between tries, about four seconds in all. Any other error, or the last busy
            // one, goes to the caller.
            if (! e.busy || attempt >= 200)
                throw;

            std::this_thread::sleep_for (std::chrono::milliseconds (10 + attempt % 20));
        }
    }
}

// Wall-clock Unix time in whole seconds, the unit of every created_at and expires_at column.
std::int64_t AccountStore::now()
{
    return std::chrono::duration_cast<std::chrono::seconds> (std::chrono::system_clock::now().time_since_epoch()).count();
}

void AccountStore::migrate()
{
    // One write transaction from reading the version to the last step, so two servers
    // starting on one fresh file take turns: the second finds the schema made.
    db.transaction ([&]
    {
        int current = 0;
        {
            auto version = db.prepare ("PRAGMA user_version");
            version.step();
            current = (int) version.integer (0);
        }

        // A file at a higher version than this code knows is refused rather than used with a
        // schema it cannot read.
        if (current > schemaVersion)
            throw DatabaseError ("the database was written by a newer tonvia-server (schema " + std::to_string (current)
                                 + ", this server knows " + std::to_string (schemaVersion) + ")");

        // Each step runs one migration and records the version it reached. A fresh file (version
        // 0) runs migrations[0] and ends at user_version 1; a file already current runs nothing.
        for (int v = current; v < schemaVersion; ++v)
        {
            db.exec (migrations[v]);
            db.exec ("PRAGMA user_version = " + std::to_string (v + 1));
        }
    });
}

// The hash runs while a HashSlot from hashSlots is in scope, the same kind of slot the verify in
// checkPassword takes. The result is crypto_pwhash_str's: 0 on success, -1 when the memory limit
// cannot be met.
int AccountStore::hashPassword (char (&hash)[hashTextBytes], const std::string& password)
{
    static_assert (hashTextBytes == crypto_pwhash_STRBYTES);
    const HashSlot slot (hashSlots);
    return crypto_pwhash_str (hash, password.data(), password.size(), policy.passwordOpsLimit, policy.passwordMemLimit);
}

AccountStore::RegisterOutcome AccountStore::registerUser (const std::string& email, const std::string& key,
                                                          const std::string& password, User& user)
{
    char hash[crypto_pwhash_STRBYTES];

    // Hashing is slow on purpose; it runs before the lock is taken.
    if (hashPassword (hash, password) != 0)
        throw std::runtime_error ("out of memory while hashing a password");

    // The display name is the part before '@'. With no '@', find gives npos and substr keeps the
    // whole address.
    const auto at = email.find ('@');
    const auto displayName = email.substr (0, at);

    const std::lock_guard guard (lock);
    // The existence check and the insert run under one lock, so two registrations of one key
    // cannot both pass; the UNIQUE email_key column would also refuse a second row.
    auto exists = db.prepare ("SELECT 1 FROM users WHERE email_key = ?");
    exists.bind (1, key);

    if (exists.step())
        return RegisterOutcome::emailTaken;

    db.prepare ("INSERT INTO users (email, email_key, display_name, password_hash, created_at) VALUES (?, ?, ?, ?, ?)")
        .bind (1, email).bind (2, key).bind (3, displayName).bind (4, std::string_view (hash)).bind (5, now()).run();

    user = { db.lastInsertId(), email, displayName };
    return RegisterOutcome::created;
}

// The row is read under the lock and the hash is checked after the lock is released. An unknown
// key and a wrong password both give nullopt.
std::optional<User> AccountStore::checkPassword (const std::string& key, const std::string& password)
{
    std::string hash;
    User user;
    bool known = false;
    {
        const std::lock_guard guard (lock);
        auto s = db.prepare ("SELECT id, email, display_name, password_hash FROM users WHERE email_key = ?");
        s.bind (1, key);

        if (s.step())
        {
            known = true;
            user = userFrom (s);
            hash = s.text (3);
        }
    }

    // Hashing takes a large fraction of a second: never while holding the store's lock.
    if (! known)
    {
        // Spend the same time as a real check, so unknown addresses cannot be told apart.
        char dummy[crypto_pwhash_STRBYTES];
        [[maybe_unused]] const int outOfMemory = hashPassword (dummy, password);
        return std::nullopt;
    }

    // Verifying costs as much as hashing, so it takes a hash slot just as hashPassword does.
    const HashSlot slot (hashSlots);

    if (crypto_pwhash_str_verify (hash.c_str(), password.data(), password.size()) != 0)
        return std::nullopt;

    return user;
}

// The caller gets the token itself, while the row keeps only its digest and expires bearerLifetime
// seconds from now.
std::string AccountStore::issueBearerToken (std::int64_t userId)
{
    const auto token = randomToken();
    const auto hash = tokenHash (token);
    const std::lock_guard guard (lock);
    db.prepare ("INSERT INTO bearer_tokens (token_hash, user_id, expires_at) VALUES (?, ?, ?)")
        .bindBlob (1, hash.data(), hash.size()).bind (2, userId).bind (3, now() + policy.bearerLifetime.count()).run();
    return token;
}

std::optional<User> AccountStore::userForBearerToken (const std::string& token)
{
    const auto hash = tokenHash (token);
    const std::lock_guard guard (lock);
    // A token whose expires_at has been reached counts as unknown even before purgeExpired deletes
    // it; the > here is the complement of purgeExpired's <=.
    auto s = db.prepare ("SELECT u.id, u.email, u.display_name FROM bearer_tokens t JOIN users u ON u.id = t.user_id "
                         "WHERE t.token_hash = ? AND t.expires_at > ?");
    s.bindBlob (1, hash.data(), hash.size()).bind (2, now());

    if (! s.step())
        return std::nullopt;

    return userFrom (s);
}

std::optional<User> AccountStore::userById (std::int64_t id)
{
    const std::lock_guard guard (lock);
    auto s = db.prepare ("SELECT id, email, display_name FROM users WHERE id = ?");
    s.bind (1, id);
    return s.step() ? std::optional<User> (userFrom (s)) : std::nullopt;
}

std::optional<User> AccountStore::userByEmail (const std::string& key)
{
    const std::lock_guard guard (lock);
    auto s = db.prepare ("SELECT id, email, display_name FROM users WHERE email_key = ?");
    s.bind (1, key);
    return s.step() ? std::optional<User> (userFrom (s)) : std::nullopt;
}

// Stores both directions, so areFriends and friendsOf only need to look at user_id. INSERT OR
// IGNORE makes a repeated pair a no-op, and the transaction keeps the two rows together.
void AccountStore::addFriendship (std::int64_t a, std::int64_t b)
{
    const std::lock_guard guard (lock);
    db.transaction ([&]
    {
        for (const auto& [x, y] : { std::pair { a, b }, std::pair { b, a } })
            db.prepare ("INSERT OR IGNORE INTO friendships (user_id, friend_id, created_at) VALUES (?, ?, ?)")
                .bind (1, x).bind (2, y).bind (3, now()).run();
    });
}

bool AccountStore::areFriends (std::int64_t a, std::int64_t b)
{
    const std::lock_guard guard (lock);
    auto s = db.prepare ("SELECT 1 FROM friendships WHERE user_id = ? AND friend_id = ?");
    s.bind (1, a).bind (2, b);
    return s.step();
}

std::vector<User> AccountStore::friendsOf (std::int64_t userId)
{
    const std::lock_guard guard (lock);
    // Ordered by when each friendship was made, with ties broken by id, so the list comes back in
    // the same order each time.
    auto s = db.prepare ("SELECT u.id, u.email, u.display_name FROM friendships f JOIN users u ON u.id = f.friend_id "
                         "WHERE f.user_id = ? ORDER BY f.created_at, u.id");
    s.bind (1, userId);
    std::vector<User> friends;

    while (s.step())
        friends.push_back (userFrom (s));

    return friends;
}

AccountStore::Session AccountStore::startSession (std::int64_t a, std::int64_t b)
{
    // Ordering the pair as low and high means (a, b) and (b, a) look up and create the same
    // session.
    const auto low = std::min (a, b), high = std::max (a, b);
    const std::lock_guard guard (lock);

    return db.transaction ([&]
    {
        const auto t = now();
        auto open = db.prepare ("SELECT id, room_token FROM sessions WHERE user_low = ? AND user_high = ? AND expires_at > ? "
                                "ORDER BY id DESC LIMIT 1");
        open.bind (1, low).bind (2, high).bind (3, t);

        // The newest unexpired session for the pair is reused and extended to sessionLifetime from
        // now. Only when none is open is a new one made, with a fresh room token.
        if (open.step())
        {
            Session session { open.integer (0), open.text (1) };
            db.prepare ("UPDATE sessions SET expires_at = ? WHERE id = ?").bind (1, t + policy.sessionLifetime.count()).bind (2, session.id).run();
            return session;
        }

        Session session { 0, randomToken() };
        db.prepare ("INSERT INTO sessions (user_low, user_high, room_token, created_at, expires_at) VALUES (?, ?, ?, ?, ?)")
            .bind (1, low).bind (2, high).bind (3, session.roomToken).bind (4, t).bind (5, t + policy.sessionLifetime.count()).run();
        session.id = db.lastInsertId();
        return session;
    });
}

// Takes no lock itself; both callers hold it. Only a room that has not yet expired is extended, so
// a lapsed token stays lapsed. Returns whether a row changed, which is false for an unknown or
// expired token.
bool AccountStore::renewOpenRoom (const std::string& roomToken, std::int64_t t)
{
    db.prepare ("UPDATE sessions SET expires_at = ? WHERE room_token = ? AND expires_at > ?")
        .bind (1, t + policy.sessionLifetime.count()).bind (2, roomToken).bind (3, t).run();
    return db.changes() > 0;
}

bool AccountStore::useRoomToken (const std::string& roomToken)
{
    const std::lock_guard guard (lock);
    return renewOpenRoom (roomToken, now());
}

// Renews every token in one transaction with one timestamp; unknown or expired tokens are passed
// over without notice.
void AccountStore::renewRoomTokens (const std::vector<std::string>& roomTokens)
{
    const std::lock_guard guard (lock);
    const auto t = now();

    db.transaction ([&]
    {
        for (const auto& roomToken : roomTokens)
            renewOpenRoom (roomToken, t);
    });
}

// Deletes expired bearer tokens and sessions in one transaction and returns the total rows
// removed, read from changes() after each delete.
std::int64_t AccountStore::purgeExpired()
{
    const std::lock_guard guard (lock);
    const auto t = now();

    return db.transaction ([&]
    {
        db.prepare ("DELETE FROM bearer_tokens WHERE expires_at <= ?").bind (1, t).run();
        std::int64_t purged = db.changes();
        db.prepare ("DELETE FROM sessions WHERE expires_at <= ?").bind (1, t).run();
        return purged + db.changes();
    });
}

// Moves every session and bearer-token expiry earlier by `by`, so lookups and purgeExpired treat
// each row as that much older. A shift longer than a row's remaining lifetime expires it.
void AccountStore::ageEverything (std::chrono::seconds by)
{
    const std::lock_guard guard (lock);
    db.prepare ("UPDATE sessions SET expires_at = expires_at - ?").bind (1, (std::int64_t) by.count()).run();
    db.prepare ("UPDATE bearer_tokens SET expires_at = expires_at - ?").bind (1, (std::int64_t) by.count()).run();
}

} // namespace tonvia::server
