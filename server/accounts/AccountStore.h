#pragma once

// Accounts, bearer tokens, friendships, sessions and room tokens, in one SQLite file or in a
// PostgreSQL database that several nodes share.
// Secrets are kept only where they must be: passwords as argon2id hashes, bearer tokens as
// BLAKE2b hashes. Room tokens are stored as issued, because the second person of a session
// must be handed the same token as the first.

#include "accounts/Database.h"

#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

namespace tonvia::server
{
struct User
{
    std::int64_t id = 0;
    std::string email, displayName;
};

struct AccountPolicy
{
    std::chrono::seconds bearerLifetime { std::chrono::hours (24 * 30) };
    std::chrono::seconds sessionLifetime { std::chrono::hours (12) };   // renewed while in use
    std::chrono::seconds sessionMaxAge { std::chrono::hours (24 * 7) };  // from its start, however often renewed
    unsigned long long passwordOpsLimit = 2;                          // argon2id: the "interactive"
    std::size_t passwordMemLimit = 64u * 1024 * 1024;                  // cost of libsodium

    // Password hashes computed at once; 0 is one fewer than the machine's cores (at least one).
    // Each hash fills a core and streams through 64 MiB: with every core hashing, the relay's
    // I/O thread and its rooms' audio are held up for tens of milliseconds.
    int concurrentHashes = 0;
};

class AccountStore
{
public:
    // Opens (creating or migrating) the database: a SQLite file, or "postgresql://…". Throws when
    // it cannot be reached or belongs to a newer server.
    AccountStore (const std::string& location, AccountPolicy policy = {});
    // The same over a database already open (a file's or a server's connection).
    explicit AccountStore (std::unique_ptr<Database> database, AccountPolicy policy = {});

    enum class RegisterOutcome
    {
        created,
        emailTaken
    };

    // The e-mail address is stored trimmed; `normalisedEmail` is its lower-case form, the key.
    RegisterOutcome registerUser (const std::string& email, const std::string& normalisedEmail, const std::string& password, User& user);
    std::optional<User> checkPassword (const std::string& normalisedEmail, const std::string& password);

    std::string issueBearerToken (std::int64_t userId);
    std::optional<User> userForBearerToken (const std::string& token);

    std::optional<User> userById (std::int64_t id);
    std::optional<User> userByEmail (const std::string& normalisedEmail);

    void addFriendship (std::int64_t a, std::int64_t b);     // both directions
    bool areFriends (std::int64_t a, std::int64_t b);
    std::vector<User> friendsOf (std::int64_t userId);

    struct Session
    {
        std::int64_t id = 0;
        std::string roomToken;
    };

    // The open session of this unordered pair (renewed), or a new one.
    Session startSession (std::int64_t a, std::int64_t b);

    // Ends the open session of this unordered pair at once; returns its room tokens (none when
    // none was open). Starting again gives a new one.
    std::vector<std::string> endSession (std::int64_t a, std::int64_t b);

    // Whether a room token was issued here and its session is open; renews it when it is.
    bool useRoomToken (const std::string& roomToken);

    // Renews every one of these room tokens that has not expired (the rooms in use).
    void renewRoomTokens (const std::vector<std::string>& roomTokens);

    // Deletes expired bearer tokens and sessions (ended, or past their maximum age); returns how
    // many rows went.
    std::int64_t purgeExpired();

    // One rate limit: at most `limit` events within the window under `key` (the limit's name
    // and what it counts, such as an account or an address).
    struct RateLimit
    {
        std::string key;
        int limit = 0;
    };

    // Records one event under each limit, all or none: none when any of them already holds its
    // `limit` events younger than `window`. Returns the events' ids in the limits' order, or
    // nothing when a limit is full. The events are kept in the database, so every node sharing
    // it counts the same events, and two nodes taking the last event at once cannot both get it.
    std::optional<std::vector<std::int64_t>> takeRateLimits (const std::vector<RateLimit>& limits, std::chrono::milliseconds window);

    // Takes back events that turned out not to count (a login reserves both its outcomes' events).
    void giveBackRateEvents (const std::vector<std::int64_t>& eventIds);

    // Deletes events older than any window; returns how many went.
    std::int64_t purgeRateEvents (std::chrono::milliseconds window);

    // For tests: moves every expiry, start and rate-limited event this many seconds into the past.
    void ageEverything (std::chrono::seconds by);

private:
    // Waits for one of the hashing slots and holds it for its lifetime.
    class HashSlot
    {
    public:
        explicit HashSlot (std::counting_semaphore<>& slotsIn) : slots (slotsIn) { slots.acquire(); }
        ~HashSlot() { slots.release(); }
        HashSlot (const HashSlot&) = delete;
        HashSlot& operator= (const HashSlot&) = delete;

    private:
        std::counting_semaphore<>& slots;
    };

    static constexpr std::size_t hashTextBytes = 128;   // an argon2id hash as text, with its terminator
    int hashPassword (char (&hash)[hashTextBytes], const std::string& password);
    bool renewOpenRoom (const std::string& roomToken, std::int64_t t);   // with the lock held
    static std::int64_t now();
    static std::int64_t nowInMilliseconds();

    AccountPolicy policy;
    std::counting_semaphore<> hashSlots;
    std::mutex lock;   // one connection, shared by the server's threads
    std::unique_ptr<Database> db;
};

// 32 random bytes as 64 lower-case hex digits.
std::string randomToken();

} // namespace tonvia::server
