#include "accounts/AccountStore.h"

#include "accounts/AccountSchema.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <sodium.h>

namespace tonvia::server
{
namespace
{
std::string tokenHash (const std::string& token)
{
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash (hash, sizeof (hash), reinterpret_cast<const unsigned char*> (token.data()), token.size(), nullptr, 0);
    return std::string (reinterpret_cast<const char*> (hash), sizeof (hash));
}

// The first row's id, email and display name.
std::optional<User> firstUser (const SqlRows& rows)
{
    if (rows.empty())
        return std::nullopt;

    return User { rows.integer (0, 0), rows.text (0, 1), rows.text (0, 2) };
}
} // namespace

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
int hashSlotsFor (const AccountPolicy& policy)
{
    if (policy.concurrentHashes > 0)
        return policy.concurrentHashes;

    return std::max (1, (int) std::thread::hardware_concurrency() - 1);
}
} // namespace

AccountStore::AccountStore (const std::string& location, AccountPolicy policyIn) : AccountStore (openDatabase (location), policyIn) {}

AccountStore::AccountStore (std::unique_ptr<Database> database, AccountPolicy policyIn)
    : policy (policyIn), hashSlots (hashSlotsFor (policyIn)), db (std::move (database))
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
            // A private database in memory keeps its own journal and answers this without changing.
            if (db->dialect() == SqlDialect::sqlite)
                db->exec ("PRAGMA journal_mode = WAL");

            migrateAccountSchema (*db);
            return;
        }
        catch (const DatabaseError& e)
        {
            if (! e.busy || attempt >= 200)
                throw;

            std::this_thread::sleep_for (std::chrono::milliseconds (10 + attempt % 20));
        }
    }
}

std::int64_t AccountStore::now() { return std::chrono::duration_cast<std::chrono::seconds> (std::chrono::system_clock::now().time_since_epoch()).count(); }

std::int64_t AccountStore::nowInMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::system_clock::now().time_since_epoch()).count();
}

int AccountStore::hashPassword (char (&hash)[hashTextBytes], const std::string& password)
{
    static_assert (hashTextBytes == crypto_pwhash_STRBYTES);
    const HashSlot slot (hashSlots);
    return crypto_pwhash_str (hash, password.data(), password.size(), policy.passwordOpsLimit, policy.passwordMemLimit);
}

AccountStore::RegisterOutcome AccountStore::registerUser (const std::string& email, const std::string& key, const std::string& password, User& user)
{
    char hash[crypto_pwhash_STRBYTES];

    // Hashing is slow on purpose; it runs before the lock is taken.
    if (hashPassword (hash, password) != 0)
        throw std::runtime_error ("out of memory while hashing a password");

    const auto at = email.find ('@');
    const auto displayName = email.substr (0, at);

    // The unique key decides between two nodes registering one address at once: the second
    // insert does nothing and returns no id.
    const std::lock_guard guard (lock);
    const auto inserted = db->query ("INSERT INTO users (email, email_key, display_name, password_hash, created_at) VALUES (?, ?, ?, ?, ?) "
                                     "ON CONFLICT (email_key) DO NOTHING RETURNING id",
                                     { email, key, displayName, std::string_view (hash), now() });

    if (inserted.empty())
        return RegisterOutcome::emailTaken;

    user = { inserted.integer (0, 0), email, displayName };
    return RegisterOutcome::created;
}

std::optional<User> AccountStore::checkPassword (const std::string& key, const std::string& password)
{
    std::string hash;
    std::optional<User> user;
    {
        const std::lock_guard guard (lock);
        const auto rows = db->query ("SELECT id, email, display_name, password_hash FROM users WHERE email_key = ?", { key });
        user = firstUser (rows);

        if (user)
            hash = rows.text (0, 3);
    }

    // Hashing takes a large fraction of a second: never while holding the store's lock.
    if (! user)
    {
        // Spend the same time as a real check, so unknown addresses cannot be told apart.
        char dummy[crypto_pwhash_STRBYTES];
        [[maybe_unused]] const int outOfMemory = hashPassword (dummy, password);
        return std::nullopt;
    }

    const HashSlot slot (hashSlots);

    if (crypto_pwhash_str_verify (hash.c_str(), password.data(), password.size()) != 0)
        return std::nullopt;

    return user;
}

std::string AccountStore::issueBearerToken (std::int64_t userId)
{
    const auto token = randomToken();
    const auto hash = tokenHash (token);
    const std::lock_guard guard (lock);
    db->run ("INSERT INTO bearer_tokens (token_hash, user_id, expires_at) VALUES (?, ?, ?)",
             { SqlBlob { hash }, userId, now() + policy.bearerLifetime.count() });
    return token;
}

std::optional<User> AccountStore::userForBearerToken (const std::string& token)
{
    const auto hash = tokenHash (token);
    const std::lock_guard guard (lock);
    return firstUser (db->query ("SELECT u.id, u.email, u.display_name FROM bearer_tokens t JOIN users u ON u.id = t.user_id "
                                 "WHERE t.token_hash = ? AND t.expires_at > ?",
                                 { SqlBlob { hash }, now() }));
}

std::optional<User> AccountStore::userById (std::int64_t id)
{
    const std::lock_guard guard (lock);
    return firstUser (db->query ("SELECT id, email, display_name FROM users WHERE id = ?", { id }));
}

std::optional<User> AccountStore::userByEmail (const std::string& key)
{
    const std::lock_guard guard (lock);
    return firstUser (db->query ("SELECT id, email, display_name FROM users WHERE email_key = ?", { key }));
}

void AccountStore::addFriendship (std::int64_t a, std::int64_t b)
{
    const std::lock_guard guard (lock);
    db->transaction ([&]
    {
        for (const auto& [x, y] : { std::pair { a, b }, std::pair { b, a } })
            db->run ("INSERT INTO friendships (user_id, friend_id, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING", { x, y, now() });
    });
}

bool AccountStore::areFriends (std::int64_t a, std::int64_t b)
{
    const std::lock_guard guard (lock);
    return ! db->query ("SELECT 1 FROM friendships WHERE user_id = ? AND friend_id = ?", { a, b }).empty();
}

std::vector<User> AccountStore::friendsOf (std::int64_t userId)
{
    const std::lock_guard guard (lock);
    const auto rows = db->query ("SELECT u.id, u.email, u.display_name FROM friendships f JOIN users u ON u.id = f.friend_id "
                                 "WHERE f.user_id = ? ORDER BY f.created_at, u.id",
                                 { userId });
    std::vector<User> friends;

    for (std::size_t r = 0; r < rows.size(); ++r)
        friends.push_back ({ rows.integer (r, 0), rows.text (r, 1), rows.text (r, 2) });

    return friends;
}

AccountStore::Session AccountStore::startSession (std::int64_t a, std::int64_t b)
{
    const auto low = std::min (a, b), high = std::max (a, b);
    const std::lock_guard guard (lock);

    return db->transaction ([&]
    {
        // Two nodes starting the same pair's session at once must give one room: on PostgreSQL
        // the pair's user rows are locked (in id order, so two such starts cannot deadlock) and
        // the later start, let through when the first commits, finds the first's session.
        // SQLite's write transaction already holds the whole file.
        if (db->dialect() == SqlDialect::postgresql)
            db->query ("SELECT id FROM users WHERE id IN (?, ?) ORDER BY id FOR UPDATE", { low, high });

        const auto t = now();
        const auto open = db->query ("SELECT id, room_token FROM sessions WHERE user_low = ? AND user_high = ? AND expires_at > ? AND created_at > ? "
                                     "ORDER BY id DESC LIMIT 1",
                                     { low, high, t, t - policy.sessionMaxAge.count() });

        if (! open.empty())
        {
            Session session { open.integer (0, 0), open.text (0, 1) };
            db->run ("UPDATE sessions SET expires_at = ? WHERE id = ?", { t + policy.sessionLifetime.count(), session.id });
            return session;
        }

        Session session { 0, randomToken() };
        session.id = db->query ("INSERT INTO sessions (user_low, user_high, room_token, created_at, expires_at) VALUES (?, ?, ?, ?, ?) RETURNING id",
                                { low, high, session.roomToken, t, t + policy.sessionLifetime.count() })
                         .integer (0, 0);
        return session;
    });
}

std::vector<std::string> AccountStore::endSession (std::int64_t a, std::int64_t b)
{
    const auto low = std::min (a, b), high = std::max (a, b);
    const std::lock_guard guard (lock);

    return db->transaction ([&]
    {
        const auto t = now();
        const auto ended =
            db->query ("UPDATE sessions SET expires_at = ? WHERE user_low = ? AND user_high = ? AND expires_at > ? RETURNING room_token", { t, low, high, t });
        std::vector<std::string> tokens;

        for (std::size_t r = 0; r < ended.size(); ++r)
            tokens.push_back (ended.text (r, 0));

        return tokens;
    });
}

// A session is open until it expires (each use renews it) or reaches its maximum age.
bool AccountStore::renewOpenRoom (const std::string& roomToken, std::int64_t t)
{
    return db->run ("UPDATE sessions SET expires_at = ? WHERE room_token = ? AND expires_at > ? AND created_at > ?",
                    { t + policy.sessionLifetime.count(), roomToken, t, t - policy.sessionMaxAge.count() })
        > 0;
}

bool AccountStore::useRoomToken (const std::string& roomToken)
{
    const std::lock_guard guard (lock);
    return renewOpenRoom (roomToken, now());
}

void AccountStore::renewRoomTokens (const std::vector<std::string>& roomTokens)
{
    const std::lock_guard guard (lock);
    const auto t = now();

    db->transaction ([&]
    {
        for (const auto& roomToken : roomTokens)
            renewOpenRoom (roomToken, t);
    });
}

std::int64_t AccountStore::purgeExpired()
{
    const std::lock_guard guard (lock);
    const auto t = now();

    return db->transaction ([&]
    {
        return db->run ("DELETE FROM bearer_tokens WHERE expires_at <= ?", { t })
            + db->run ("DELETE FROM sessions WHERE expires_at <= ? OR created_at <= ?", { t, t - policy.sessionMaxAge.count() });
    });
}

namespace
{
// Thrown inside a rate-limit transaction to roll back the events it took before meeting a full limit.
struct RateLimitFull
{};

// A limit's key as stored: a hash, so that whatever was typed as an account is short and binary
// safe on both engines. Its first bytes number the key's lock on PostgreSQL.
struct HashedKey
{
    unsigned char bytes[crypto_generichash_BYTES];

    explicit HashedKey (const std::string& key)
    {
        crypto_generichash (bytes, sizeof (bytes), reinterpret_cast<const unsigned char*> (key.data()), key.size(), nullptr, 0);
    }

    SqlBlob blob() const { return { std::string_view (reinterpret_cast<const char*> (bytes), sizeof (bytes)) }; }

    std::int64_t lockId() const
    {
        std::int64_t id;
        std::memcpy (&id, bytes, sizeof (id));
        return id;
    }
};

// On PostgreSQL events are timed by the database's clock, which every node shares.
constexpr auto postgresMilliseconds = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";
} // namespace

std::optional<std::vector<std::int64_t>> AccountStore::takeRateLimits (const std::vector<RateLimit>& limits, std::chrono::milliseconds window)
{
    std::vector<HashedKey> keys;

    for (const auto& l : limits)
        keys.emplace_back (l.key);

    const std::lock_guard guard (lock);

    try
    {
        // An event matters for minutes: its commit does not wait for the disk.
        return db->transaction ([&]
        {
            auto t = nowInMilliseconds();

            // SQLite's write transaction holds the whole file. On PostgreSQL each key is locked
            // for the transaction, in the order of the lock numbers, so two takes sharing keys
            // wait for each other instead of both counting the same free event, and cannot
            // deadlock. Each statement then sees what was committed before it.
            if (db->dialect() == SqlDialect::postgresql)
            {
                std::vector<std::int64_t> lockIds;

                for (const auto& key : keys)
                    lockIds.push_back (key.lockId());

                std::sort (lockIds.begin(), lockIds.end());
                lockIds.erase (std::unique (lockIds.begin(), lockIds.end()), lockIds.end());

                for (const auto id : lockIds)
                    t = db->query (std::string ("SELECT pg_advisory_xact_lock(?), ") + postgresMilliseconds, { id }).integer (0, 1);
            }

            std::vector<std::int64_t> eventIds;

            for (std::size_t i = 0; i < limits.size(); ++i)
            {
                const auto key = keys[i].blob();
                const auto inserted = db->query ("INSERT INTO rate_events (limit_key, at_ms) SELECT ?, ? "
                                                 "WHERE (SELECT count(*) FROM rate_events WHERE limit_key = ? AND at_ms > ?) < ? RETURNING id",
                                                 { key, t, key, t - window.count(), (std::int64_t) limits[i].limit });

                if (inserted.empty())
                    throw RateLimitFull();

                eventIds.push_back (inserted.integer (0, 0));
            }

            return eventIds;
        }, Durability::relaxed);
    }
    catch (const RateLimitFull&)
    {
        return std::nullopt;
    }
}

void AccountStore::giveBackRateEvents (const std::vector<std::int64_t>& eventIds)
{
    const std::lock_guard guard (lock);

    db->transaction ([&]
    {
        for (const auto id : eventIds)
            db->run ("DELETE FROM rate_events WHERE id = ?", { id });
    }, Durability::relaxed);
}

std::int64_t AccountStore::purgeRateEvents (std::chrono::milliseconds window)
{
    const std::lock_guard guard (lock);

    if (db->dialect() == SqlDialect::postgresql)
        return db->run (std::string ("DELETE FROM rate_events WHERE at_ms <= ") + postgresMilliseconds + " - ?", { (std::int64_t) window.count() });

    return db->run ("DELETE FROM rate_events WHERE at_ms <= ?", { nowInMilliseconds() - window.count() });
}

void AccountStore::ageEverything (std::chrono::seconds by)
{
    const std::lock_guard guard (lock);
    db->run ("UPDATE rate_events SET at_ms = at_ms - ?", { (std::int64_t) by.count() * 1000 });
    db->run ("UPDATE sessions SET expires_at = expires_at - ?, created_at = created_at - ?", { (std::int64_t) by.count(), (std::int64_t) by.count() });
    db->run ("UPDATE bearer_tokens SET expires_at = expires_at - ?", { (std::int64_t) by.count() });
}

} // namespace tonvia::server
