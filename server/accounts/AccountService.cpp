/*
 * Answers the account HTTP API (registration, login, profile, friends and sessions) and serves the
 * relay's room-token checks. handler() wraps each request so that its reply is recorded with the
 * endpoint, status, error code and time taken, then puts the work on a bounded worker pool. It
 * refuses with 429 "busy" when the pool is full. answer() routes by path and method, parses JSON
 * bodies, takes rate limits through the store and turns any exception into a 500. Room-token
 * checks, renewals and the periodic purge run on the separate roomWork executor. stop() cancels
 * the purge there and then joins both pools.
 */
#include "accounts/AccountService.h"

#include "http/AddressKey.h"
#include "http/Log.h"
#include "relay/Relay.h"
#include "RoomKey.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

namespace tonvia::server
{
namespace http = boost::beast::http;
using json = nlohmann::json;

namespace
{
// The longest e-mail address accepted, in bytes.
constexpr std::size_t maxEmailBytes = 254;
// Counted in UTF-8 characters, while the maximum below is counted in bytes.
constexpr std::size_t minPasswordCharacters = 8;
constexpr std::size_t maxPasswordBytes = 1024;

struct Failure
{
    unsigned status;
    const char* code;
};

// Every failure body is {"ok":false,"error":code}; the reply wrapper in handler() reads that code
// back for the metrics.
HttpResponse fail (Failure f) { return jsonResponse (f.status, json { { "ok", false }, { "error", f.code } }.dump()); }

HttpResponse ok (json body)
{
    body["ok"] = true;
    return jsonResponse (200, body.dump());
}

// The id goes out as a decimal string; sessions/start accepts friendId either as a string or as an
// integer.
json userJson (const User& u) { return { { "userId", std::to_string (u.id) }, { "email", u.email }, { "displayName", u.displayName } }; }

// The lead byte sets how many continuation bytes follow: 0xxxxxxx takes none, 110xxxxx one,
// 1110xxxx two and 11110xxx three. Any other lead byte, such as a stray 10xxxxxx or 0xF8, fails.
bool isValidUtf8 (std::string_view s)
{
    for (size_t i = 0; i < s.size();)
    {
        const auto c = (unsigned char) s[i];
        const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : -1;

        // For extra > 0, the last continuation byte must lie inside s. Example: the single byte
        // "\xC3" has i=0, extra=1 and size 1, and 1 >= 1 fails. For extra == 0, i >= size+1 never
        // holds.
        if (extra < 0 || i + (size_t) extra >= s.size() + (extra == 0 ? 1 : 0))
            return false;

        for (int k = 1; k <= extra; ++k)
            if (((unsigned char) s[i + (size_t) k] >> 6) != 0x2)
                return false;

        i += (size_t) extra + 1;
    }

    return true;
}

// Counts every byte that is not a continuation byte (10xxxxxx), so the two-byte "é" counts as one.
// Registration checks isValidUtf8 before relying on this.
size_t utf8Characters (std::string_view s)
{
    size_t n = 0;

    for (const auto c : s)
        n += ((unsigned char) c >> 6) != 0x2;

    return n;
}

// Strips spaces, tabs, CR and LF from both ends: "  a@b \n" becomes "a@b", and a string of only
// whitespace becomes empty.
std::string trim (const std::string& s)
{
    const auto first = s.find_first_not_of (" \t\r\n");

    if (first == std::string::npos)
        return {};

    return s.substr (first, s.find_last_not_of (" \t\r\n") - first + 1);
}

// A usable address: one '@' with something on both sides, no spaces or control characters.
std::optional<std::string> emailKey (const std::string& email)
{
    // Three bytes is the shortest possible form, as in "a@b".
    if (email.size() < 3 || email.size() > maxEmailBytes || ! isValidUtf8 (email))
        return std::nullopt;

    const auto at = email.find ('@');

    // Exactly one '@', and it is neither the first nor the last byte.
    if (at == 0 || at == std::string::npos || at + 1 == email.size() || email.find ('@', at + 1) != std::string::npos)
        return std::nullopt;

    std::string key;

    for (const auto c : email)
    {
        if ((unsigned char) c <= 0x20 || c == 0x7f)
            return std::nullopt;

        key += (c >= 'A' && c <= 'Z') ? (char) (c - 'A' + 'a') : c;
    }

    return key;
}

// A missing member, or one that is not a string (such as "password": 123), gives nullopt, which
// the callers answer with bad_request.
std::optional<std::string> stringMember (const json& body, const char* name)
{
    const auto found = body.find (name);

    if (found == body.end() || ! found->is_string())
        return std::nullopt;

    return found->get<std::string>();
}

std::string bearerOf (const HttpRequest& request)
{
    const auto header = request[http::field::authorization];
    constexpr std::string_view prefix = "Bearer ";

    // The scheme is matched case-sensitively with one space. A header of just "Bearer " gives an
    // empty token, which answer() treats as no token.
    if (header.size() <= prefix.size() || header.substr (0, prefix.size()) != prefix)
        return {};

    return std::string (header.substr (prefix.size()));
}

struct Route
{
    const char* path;
    http::verb method;
    bool needsBody;
};

// Each route gives its path, its one allowed method, and whether the body must be a JSON object.
constexpr Route routes[] = {
    { "/api/auth/login", http::verb::post, true },   { "/api/auth/register", http::verb::post, true }, { "/api/me", http::verb::get, false },
    { "/api/friends", http::verb::get, false },      { "/api/friends/add", http::verb::post, true },   { "/api/sessions/start", http::verb::post, true },
    { "/api/sessions/end", http::verb::post, true },
};

std::string pathOf (const HttpRequest& request)
{
    const auto target = std::string (request.target());
    return target.substr (0, target.find ('?'));
}

// The endpoint a request counts under: one of ours, or "other" for any path at all.
std::string endpointOf (const HttpRequest& request)
{
    // Unknown paths fold into "other", so the metrics carry at most eight endpoint labels: the
    // seven routes and "other".
    const auto path = pathOf (request);

    for (const auto& r : routes)
        if (path == r.path)
            return path;

    return "other";
}
} // namespace

AccountService::AccountService (AccountStore& storeIn, AccountLimits limitsIn, int threads) : store (storeIn), limits (limitsIn), workers (threads, 19)
{
    // The first purge is posted to roomWork, so it and every later purge run there, as does
    // stop()'s cancel. They share stopping and purgeTimer without a lock.
    boost::asio::post (roomWork.executor(), [this] { purgeLater(); });
}

AccountService::~AccountService() { stop(); }

void AccountService::stop()
{
    // Posted rather than done directly because stopping and purgeTimer belong to roomWork. The
    // joins come after, once no new purge will be armed.
    boost::asio::post (roomWork.executor(), [this]
    {
        stopping = true;
        purgeTimer.cancel();
    });

    workers.join();
    roomWork.join();
}

void AccountService::purgeLater()
{
    // Checked again on each round, so a timer that fired just before stop()'s post still ends the
    // chain.
    if (stopping)
        return;

    // Each purge step has its own try, so a failing step skips neither the other step nor the
    // re-arm.
    try
    {
        if (const auto purged = store.purgeExpired(); purged > 0)
            logLine ("purged " + std::to_string (purged) + " expired tokens and sessions");
    }
    catch (const std::exception& e)
    {
        logLine (std::string ("purging expired tokens failed: ") + e.what());
    }

    try
    {
        store.purgeRateEvents (limits.window);
    }
    catch (const std::exception& e)
    {
        logLine (std::string ("purging old rate-limited events failed: ") + e.what());
    }

    purgeTimer.expires_after (limits.purgeInterval);
    purgeTimer.async_wait ([this] (boost::system::error_code ec)
    {
        if (! ec)
            purgeLater();
    });
}

void AccountService::writeMetrics (PrometheusText& text) const { replyMetrics.writeTo (text); }

HttpHandler AccountService::handler()
{
    return [this] (HttpRequest request, const std::string& remote, std::function<void (HttpResponse)> replyIn)
    {
        // Every reply is counted, with how long it took from here.
        auto reply = [this, replyIn = std::move (replyIn), endpoint = endpointOf (request), started = std::chrono::steady_clock::now()] (HttpResponse response)
        {
            // The error code is read back from the body, so the metrics record exactly what fail()
            // wrote. A success body has no "error" and records an empty code.
            const auto body = json::parse (response.body(), nullptr, false);
            const auto error = body.is_object() && body.contains ("error") && body["error"].is_string() ? body["error"].get<std::string>() : std::string();
            replyMetrics.record (endpoint, response.result_int(), error, std::chrono::steady_clock::now() - started);
            replyIn (std::move (response));
        };

        // The request is moved into the work. reply is copied, so both the work and the busy path
        // below can use it.
        auto work = [this, request = std::move (request), remote, reply] { reply (answer (request, remote)); };

        // When maxQueuedRequests tasks are already waiting, the task is refused, and the 429 is
        // sent right away on the calling thread.
        if (! workers.tryPost (std::move (work), limits.maxQueuedRequests))
        {
            logLine ("busy: request from " + remote + " refused");
            reply (fail ({ 429, "busy" }));
        }
    };
}

void AccountService::checkRoomToken (const std::string& token, std::function<void (bool valid)> answer)
{
    // Runs on roomWork. answer is always called, with false when the store throws, so the caller
    // is never left waiting.
    roomWork.post ([this, token, answer = std::move (answer)]
    {
        bool valid = false;

        try
        {
            valid = store.useRoomToken (token);
        }
        catch (const std::exception& e)
        {
            logLine (std::string ("room token check failed: ") + e.what());
        }

        answer (valid);
    });
}

void AccountService::watchClosedRooms (std::function<void (const std::string& token)> closed)
{
    // Shares its lock with roomClosed, so replacing the watcher (or clearing it with nullptr)
    // waits until any callback that is running has returned.
    const std::lock_guard hold (closedRoomsLock);
    closedRooms = std::move (closed);
}

void AccountService::roomClosed (const std::string& token)
{
    const std::lock_guard hold (closedRoomsLock);   // held while it runs: the watcher may be going

    if (closedRooms)
        closedRooms (token);
}

void AccountService::renewRooms (std::vector<std::string> tokens)
{
    roomWork.post ([this, tokens = std::move (tokens)]
    {
        try
        {
            store.renewRoomTokens (tokens);
        }
        catch (const std::exception& e)
        {
            logLine (std::string ("renewing rooms in use failed: ") + e.what());
        }
    });
}

// An event that cannot be given back only counts until its window ends: the request goes on.
void AccountService::giveBackRateEvents (const std::vector<std::int64_t>& eventIds)
{
    // A failure is only logged; the caller's request goes on.
    try
    {
        store.giveBackRateEvents (eventIds);
    }
    catch (const std::exception& e)
    {
        logLine (std::string ("giving back rate-limited events failed: ") + e.what());
    }
}

// Records one event under a limit that counts alone; false when the limit is full.
bool AccountService::takeRateLimit (const std::string& key, int limit) { return store.takeRateLimits ({ { key, limit } }, limits.window).has_value(); }

// An unusable e-mail address arrives here with an empty password: it fails, without a hash, and
// counts like any other failure.
HttpResponse AccountService::login (const std::string& account, const std::string& password, const std::string& from)
{
    // Both outcomes' events are taken before the password is checked, and the outcome that did
    // not happen gives its own back: guesses running at once, on any node, cannot overrun a limit.
    const auto taken = store.takeRateLimits ({ { "failed login of account from address: " + from + " " + account, limits.failedLoginsPerAccountAndAddress },
                                               { "failed login from address: " + from, limits.failedLoginsPerAddress },
                                               { "login of account: " + account, limits.loginsPerAccount },
                                               { "login from address: " + from, limits.loginsPerAddress } },
                                             limits.window);

    if (! taken)
        return fail ({ 429, "rate_limited" });

    const auto& events = *taken;
    std::optional<User> user;

    try
    {
        // An empty or oversized password skips checkPassword, and the attempt still counts as a
        // failure.
        user = password.empty() || password.size() > maxPasswordBytes ? std::nullopt : store.checkPassword (account, password);
    }
    catch (...)
    {
        // No outcome (the database went away): the attempt counts as neither.
        giveBackRateEvents (events);
        // Rethrown so that answer()'s catch replies with a 500.
        throw;
    }

    if (! user)
    {
        // events follows the order of the list above: [0] and [1] are the failure limits, [2] and
        // [3] the login limits. A failed attempt keeps only [0] and [1]; a success keeps only [2]
        // and [3].
        giveBackRateEvents ({ events[2], events[3] });
        return fail ({ 401, "invalid_credentials" });
    }

    giveBackRateEvents ({ events[0], events[1] });
    return ok ({ { "token", store.issueBearerToken (user->id) }, { "user", userJson (*user) } });
}

HttpResponse AccountService::answer (const HttpRequest& request, const std::string& remote)
{
    const auto path = pathOf (request);
    const auto method = request.method();

    const Route* route = nullptr;

    for (const auto& r : routes)
        if (path == r.path)
            route = &r;

    if (route == nullptr)
        return fail ({ 404, "not_found" });

    if (method != route->method)
        return fail ({ 405, "method_not_allowed" });

    json body;

    if (route->needsBody)
    {
        // Parsed without exceptions: invalid JSON becomes discarded and gets bad_json, while valid
        // JSON that is not an object, such as [] or "x", gets bad_request.
        body = json::parse (request.body(), nullptr, false);

        if (body.is_discarded())
            return fail ({ 400, "bad_json" });

        if (! body.is_object())
            return fail ({ 400, "bad_request" });
    }

    // One key for the client's address, used in every address-based limit below.
    const auto from = limitKeyForAddress (remote);

    try
    {
        if (path == "/api/auth/register" || path == "/api/auth/login")
        {
            const auto email = stringMember (body, "email");
            const auto password = stringMember (body, "password");

            if (! email || ! password)
                return fail ({ 400, "bad_request" });

            const auto trimmed = trim (*email);
            const auto key = emailKey (trimmed);

            if (path == "/api/auth/register")
            {
                // The registration limit is taken before any validation, so malformed attempts
                // count too.
                if (! takeRateLimit ("registration from address: " + from, limits.registrationsPerAddress))
                    return fail ({ 429, "rate_limited" });

                if (! key)
                    return fail ({ 400, "bad_email" });

                if (! isValidUtf8 (*password) || password->size() > maxPasswordBytes)
                    return fail ({ 400, "bad_password" });

                if (utf8Characters (*password) < minPasswordCharacters)
                    return fail ({ 400, "weak_password" });

                User user;

                if (store.registerUser (trimmed, *key, *password, user) == AccountStore::RegisterOutcome::emailTaken)
                    return fail ({ 409, "email_taken" });

                logLine ("register user " + std::to_string (user.id));
                return ok ({ { "token", store.issueBearerToken (user.id) }, { "user", userJson (user) } });
            }

            return login (key ? *key : trimmed, key ? *password : std::string(), from);
        }

        // Everything else needs a signed-in account.
        const auto bearer = bearerOf (request);
        // An empty token skips the store lookup and gets 401 like an unknown one.
        const auto me = bearer.empty() ? std::nullopt : store.userForBearerToken (bearer);

        if (! me)
            return fail ({ 401, "unauthorized" });

        if (path == "/api/me")
            return ok ({ { "user", userJson (*me) } });

        if (path == "/api/friends")
        {
            auto list = json::array();

            for (const auto& f : store.friendsOf (me->id))
                list.push_back (userJson (f));

            return ok ({ { "friends", list } });
        }

        if (path == "/api/friends/add")
        {
            const auto email = stringMember (body, "email");

            if (! email)
                return fail ({ 400, "bad_request" });

            // Taken before the lookup, so probing addresses that are not registered counts against
            // the limit as well.
            if (! takeRateLimit ("friend add by account: " + std::to_string (me->id), limits.friendAddsPerAccount))
                return fail ({ 429, "rate_limited" });

            const auto key = emailKey (trim (*email));
            const auto other = key ? store.userByEmail (*key) : std::nullopt;

            if (! other)
                return fail ({ 404, "unknown_user" });

            if (other->id == me->id)
                return fail ({ 400, "cannot_add_self" });

            store.addFriendship (me->id, other->id);
            return ok (json::object());
        }

        // /api/sessions/start and /api/sessions/end: with a friend, or with oneself
        const bool ending = path == "/api/sessions/end";

        // Ending and starting count under separate keys, each up to the same
        // sessionStartsPerAccount limit.
        if (! takeRateLimit ((ending ? "session end by account: " : "session start by account: ") + std::to_string (me->id), limits.sessionStartsPerAccount))
            return fail ({ 429, "rate_limited" });

        const auto friendField = body.find ("friendId");
        std::string friendText;

        if (friendField != body.end() && friendField->is_string())
            friendText = friendField->get<std::string>();
        else if (friendField != body.end() && friendField->is_number_integer())
            friendText = std::to_string (friendField->get<long long>());
        else
            return fail ({ 400, "bad_request" });

        // At most 18 digits keeps std::stoll below its overflow point, since 10^18 − 1 is less
        // than 2^63. A negative integer such as -5 becomes "-5", fails the digit check and gets
        // unknown_user.
        if (friendText.empty() || friendText.size() > 18 || friendText.find_first_not_of ("0123456789") != std::string::npos)
            return fail ({ 404, "unknown_user" });

        const auto other = store.userById (std::stoll (friendText));

        if (! other)
            return fail ({ 404, "unknown_user" });

        // A session with oneself needs no friendship.
        if (other->id != me->id && ! store.areFriends (me->id, other->id))
            return fail ({ 403, "not_friends" });

        if (ending)
        {
            for (const auto& token : store.endSession (me->id, other->id))
            {
                logLine ("session ended by account " + std::to_string (me->id) + ": room " + roomLabel (token));
                // Each room ended is handed to the closed-rooms watcher, if one is set.
                roomClosed (token);
            }

            return ok (json::object());
        }

        const auto session = store.startSession (me->id, other->id);
        // The room's key too, for clients that cannot hash the token themselves (the listening
        // page): with it in the relay address, a load balancer sends the room's members to one node.
        return ok ({ { "sessionId", std::to_string (session.id) }, { "roomToken", session.roomToken }, { "roomKey", roomKeyFor (session.roomToken) } });
    }
    catch (const std::exception& e)
    {
        // The exception's text goes only to the log; the client sees server_error.
        logLine (std::string ("request ") + path + " failed: " + e.what());
        return fail ({ 500, "server_error" });
    }
}

} // namespace tonvia::server
