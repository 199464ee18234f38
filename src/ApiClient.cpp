/*
 * Talks to the account service over HTTP with JSON: each operation builds a body, goes through
 * requestJson, and reads the reply into a result record or an error string. requestJson copies the
 * base URL and token under fieldsLock, adds a bearer header when a token is set, and parses the
 * reply only within size and depth limits. replyObject then demands a JSON object, and
 * successfulReply also demands a true "ok". Failures surface as "network_error", "bad_json",
 * "bad_resp" or the reply's own "error" text.
 */
#include "ApiClient.h"

#include "JsonLimits.h"

#include <iostream>

namespace
{
constexpr int connectionTimeoutMs = 8000;
constexpr int maxRedirects = 3;
constexpr int logExcerptCharacters = 200;

// Replies are small (a friends list is the largest); one beyond these is not parsed at all.
constexpr std::size_t maxReplyBytes = 1024 * 1024;
constexpr int maxReplyDepth = 32;

// The var holds a counted reference to the object, so the object outlives the local Ptr.
juce::var objectWith (std::initializer_list<std::pair<const char*, juce::String>> members)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());

    for (const auto& [name, value] : members)
        object->setProperty (name, value);

    return juce::var (object.get());
}

// The reply's "ok": JSON true or a non-zero number.
bool isOk (const juce::var& reply)
{
    const auto& ok = reply["ok"];
    // Example: 1 or true counts as ok; 0, false, the string "true" or a missing member does not.
    return ok.isBool() ? (bool) ok : (ok.isInt() || ok.isInt64() || ok.isDouble()) ? (double) ok != 0.0 : false;
}

// Empty when `object` is not an object; a missing member also reads as empty.
juce::String textOf (const juce::var& object, const char* member)
{
    if (auto* o = object.getDynamicObject())
        return o->getProperty (member).toString();

    return {};
}

// The "user" object's members, when there is one.
template <typename Record>
void readUser (const juce::var& reply, Record& record)
{
    const auto& user = reply["user"];

    if (user.getDynamicObject() != nullptr)
    {
        record.userId = textOf (user, "userId");
        record.email = textOf (user, "email");
        record.displayName = textOf (user, "displayName");
    }
}

// The steps every operation shares: the request, then the transport and shape checks.
// Returns the reply object, or a void var with `error` set.
juce::var replyObject (const ApiClient& client, const juce::String& path, const juce::String& method, const juce::var& body, juce::String& error)
{
    const auto reply = client.requestJson (path, method, body, error);

    if (error.isNotEmpty())
        return {};

    // A reply that parsed but is an array, string or number is refused the same way.
    if (reply.getDynamicObject() == nullptr)
    {
        error = "bad_resp";
        return {};
    }

    return reply;
}

// The reading shared by the records with `ok` and `error`: the reply object when its "ok" is
// true; otherwise the record holds the failure and a void var comes back.
template <typename Record>
juce::var successfulReply (const ApiClient& client, const juce::String& path, const juce::String& method, const juce::var& body, Record& record)
{
    const auto reply = replyObject (client, path, method, body, record.error);

    if (record.error.isNotEmpty())
        return {};

    // When "ok" is false and the reply has no "error", the record ends with ok false and an empty
    // error.
    record.ok = isOk (reply);

    if (! record.ok)
    {
        record.error = textOf (reply, "error");
        return {};
    }

    return reply;
}
} // namespace

ApiClient::ApiClient() : baseUrl (TONVIA_DEFAULT_API_URL) {}

ApiClient::ApiClient (const ApiClient& other)
{
    // Only the source's lock is taken: this object is still being built, so nothing else can be
    // touching its fields.
    const std::lock_guard lock (other.fieldsLock);
    baseUrl = other.baseUrl;
    token = other.token;
}

ApiClient& ApiClient::operator= (const ApiClient& other)
{
    if (this != &other)
    {
        // The source is read through its getters, each taking and releasing its own lock, before
        // this object's lock is taken, so the two locks are never held together and two clients
        // assigned to each other cannot deadlock.
        const auto url = other.getBaseUrl();
        const auto otherToken = other.getToken();
        const std::lock_guard lock (fieldsLock);
        baseUrl = url;
        token = otherToken;
    }

    return *this;
}

juce::String ApiClient::getBaseUrl() const
{
    const std::lock_guard lock (fieldsLock);
    return baseUrl;
}
void ApiClient::setBaseUrl (const juce::String& url)
{
    const std::lock_guard lock (fieldsLock);
    baseUrl = url;
}
juce::String ApiClient::getToken() const
{
    const std::lock_guard lock (fieldsLock);
    return token;
}
void ApiClient::setToken (const juce::String& t)
{
    const std::lock_guard lock (fieldsLock);
    token = t;
}

//==============================================================================
juce::var ApiClient::requestJson (const juce::String& path, const juce::String& method, const juce::var& body, juce::String& error) const
{
    // Cleared first because callers judge success by an empty error, not by the returned var.
    error = {};

    juce::String base, bearer;
    {
        // Copied under the lock so the network request runs without holding it, and a token set
        // meanwhile cannot change this request partway.
        const std::lock_guard lock (fieldsLock);
        base = baseUrl;
        bearer = token;
    }

    juce::URL url (base + path);

    juce::String headers ("Content-Type: application/json\r\n");

    if (bearer.isNotEmpty())
        headers << "Authorization: Bearer " << bearer << "\r\n";

    // A void or undefined body, as the GET calls pass, sends no POST data; the method string alone
    // sets the HTTP verb.
    if (! body.isVoid() && ! body.isUndefined())
    {
        const auto json = juce::JSON::toString (body, true);

        if (json.isNotEmpty())
            url = url.withPOSTData (juce::MemoryBlock (json.toRawUTF8(), json.getNumBytesAsUTF8()));
    }

    const auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                             .withHttpRequestCmd (method)
                             .withExtraHeaders (headers)
                             .withConnectionTimeoutMs (connectionTimeoutMs)
                             .withNumRedirectsToFollow (maxRedirects);

    const auto stream = url.createInputStream (options);

    // A null stream is reported as a network failure, with no reply to parse.
    if (stream == nullptr)
    {
        error = "network_error";
        return {};
    }

    const auto text = stream->readEntireStreamAsString();
    const auto utf8 = text.toStdString();
    // The limits are checked on the UTF-8 bytes before parsing; a reply over 1 MiB or nested
    // deeper than 32 levels is treated like unparseable text.
    const auto parsed = withinJsonLimits (utf8, maxReplyBytes, maxReplyDepth) ? juce::JSON::parse (text) : juce::var();

    if (parsed.isVoid())
    {
        error = "bad_json";
        // Cut after whole characters (never inside a UTF-8 sequence).
        std::cerr << "ApiClient bad_json: " << text.substring (0, logExcerptCharacters) << std::endl;
        return {};
    }

    return parsed;
}

//==============================================================================
ApiClient::AuthResult ApiClient::authenticate (const juce::String& path, const juce::String& email, const juce::String& password)
{
    AuthResult result;
    // ok and error come from successfulReply; on failure no token is stored.
    const auto reply = successfulReply (*this, path, "POST", objectWith ({ { "email", email }, { "password", password } }), result);

    if (! result.ok)
        return result;

    result.token = textOf (reply, "token");
    setToken (result.token);   // every later request of this client carries it
    readUser (reply, result);
    return result;
}

ApiClient::AuthResult ApiClient::login (const juce::String& email, const juce::String& password) { return authenticate ("/api/auth/login", email, password); }

ApiClient::AuthResult ApiClient::registerUser (const juce::String& email, const juce::String& password)
{
    return authenticate ("/api/auth/register", email, password);
}

ApiClient::MeResult ApiClient::me() const
{
    MeResult result;
    const auto reply = successfulReply (*this, "/api/me", "GET", {}, result);

    if (! result.ok)
        return result;

    readUser (reply, result);
    return result;
}

juce::Array<ApiFriend> ApiClient::getFriends (juce::String& error) const
{
    juce::Array<ApiFriend> friends;
    const auto reply = replyObject (*this, "/api/friends", "GET", {}, error);

    if (error.isNotEmpty())
        return friends;

    if (! isOk (reply))
    {
        error = textOf (reply, "error");
        return friends;
    }

    // A missing "friends" array gives an empty list with no error, and entries that are not
    // objects are skipped.
    if (const auto* list = reply["friends"].getArray())
        for (const auto& entry : *list)
            if (entry.getDynamicObject() != nullptr)
                friends.add ({ textOf (entry, "userId"), textOf (entry, "email"), textOf (entry, "displayName") });

    return friends;
}

bool ApiClient::addFriend (const juce::String& email, juce::String& error) const
{
    const auto reply = replyObject (*this, "/api/friends/add", "POST", objectWith ({ { "email", email } }), error);
    // False with an empty error when the service answered with a false "ok", since its "error"
    // text is not read here.
    return error.isEmpty() && isOk (reply);
}

ApiClient::SessionResult ApiClient::startSession (const juce::String& friendId) const
{
    SessionResult result;
    const auto reply = successfulReply (*this, "/api/sessions/start", "POST", objectWith ({ { "friendId", friendId } }), result);

    if (! result.ok)
        return result;

    // A successful reply without sessionId or roomToken leaves them empty rather than failing.
    result.sessionId = textOf (reply, "sessionId");
    result.roomToken = textOf (reply, "roomToken");
    return result;
}
