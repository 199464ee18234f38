#include "FuzzChecks.h"

#include "accounts/AccountService.h"
#include "accounts/AccountStore.h"
#include "http/HttpSession.h"
#include "http/Log.h"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace tonvia::fuzz
{
namespace
{
namespace http = boost::beast::http;

// One account service for the whole run, over a SQLite file of its own, with the cheapest
// password hash libsodium allows (the hash is not what is being tried here). A signed-in user's
// token stands in for "Bearer fuzz-user", so inputs reach the endpoints that need one.
struct Service
{
    std::string path = (std::filesystem::temp_directory_path() / ("tonvia-fuzz-" + std::to_string (getpid()) + ".db")).string();
    std::unique_ptr<server::AccountStore> store;
    std::unique_ptr<server::AccountService> accounts;
    std::string token;

    Service()
    {
        server::setLoggingEnabled (false);
        std::filesystem::remove (path);
        server::AccountPolicy policy;
        policy.passwordOpsLimit = 1;
        policy.passwordMemLimit = 8192;
        store = std::make_unique<server::AccountStore> (path, policy);
        accounts = std::make_unique<server::AccountService> (*store);

        server::User user, friendOfUser;
        store->registerUser ("fuzz@example.com", "fuzz@example.com", "fuzz password", user);
        store->registerUser ("friend@example.com", "friend@example.com", "friend password", friendOfUser);
        store->addFriendship (user.id, friendOfUser.id);
        token = store->issueBearerToken (user.id);
    }

    ~Service()
    {
        accounts->stop();
        accounts.reset();
        store.reset();
        std::filesystem::remove (path);
    }
};

Service& service()
{
    static Service instance;
    return instance;
}
} // namespace

std::string httpRequest (const std::uint8_t* data, std::size_t size)
{
    // The server's own limits on what it reads.
    http::request_parser<http::string_body> parser;
    parser.body_limit (server::HttpSession::maxBodyBytes);
    parser.header_limit (server::HttpSession::maxHeaderBytes);
    parser.eager (true);
    boost::beast::error_code ec;
    parser.put (boost::asio::buffer (data, size), ec);

    if (ec || ! parser.is_done())
        return {};   // the session answers 413/431 or closes; nothing reaches the service

    auto request = parser.release();
    auto& s = service();

    if (request[http::field::authorization] == "Bearer fuzz-user")
        request.set (http::field::authorization, "Bearer " + s.token);

    const auto reply = s.accounts->answer (request, "192.0.2.1");
    const auto body = nlohmann::json::parse (reply.body(), nullptr, false);

    if (! body.is_object() || ! body.contains ("ok") || ! body["ok"].is_boolean())
        return "a reply that is not a JSON object with \"ok\": " + reply.body();

    const bool success = reply.result_int() >= 200 && reply.result_int() < 300;

    if (body["ok"].get<bool>() != success)
        return "\"ok\" is " + body["ok"].dump() + " with status " + std::to_string (reply.result_int());

    if (! success && (! body.contains ("error") || ! body["error"].is_string()))
        return "a failure without an error code: " + reply.body();

    if (reply[http::field::content_type] != "application/json")
        return "a reply of type " + std::string (reply[http::field::content_type]);

    return {};
}
} // namespace tonvia::fuzz
