/*
 * Serves the embedded listening page and its files under /listen. isListenPagePath decides whether
 * a path belongs here. answerListenPage turns the rest of the path into a name in the embedded
 * table and looks it up. It answers with the file's bytes, a content type from the extension and
 * headers that keep the page to its own origin. Methods other than GET and HEAD get a JSON 405,
 * and unknown names a JSON 404.
 */
#include "pages/ListenPage.h"

#include "pages/EmbeddedFiles.h"

#include <string>

namespace tonvia::server
{
namespace http = boost::beast::http;

namespace
{
constexpr std::string_view prefix = "/listen";

// Scripts, styles, the socket and the audio worklet from this origin only; nothing inline, no
// frames, no forms that post elsewhere.
constexpr const char* contentSecurityPolicy = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                                              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Only the last dot counts: "app.min.js" gives ".js". A name with no dot, or an unknown extension,
// is sent as octet-stream, and with nosniff set the browser does not guess.
std::string_view contentTypeOf (std::string_view name)
{
    const auto dot = name.rfind ('.');
    const auto extension = dot == std::string_view::npos ? std::string_view() : name.substr (dot);

    if (extension == ".html")
        return "text/html; charset=utf-8";

    if (extension == ".js")
        return "text/javascript; charset=utf-8";

    if (extension == ".css")
        return "text/css; charset=utf-8";

    return "application/octet-stream";
}

// Walks the table up to the entry with a null name that ends it; the first exact match wins, and
// nullptr means no such file.
const EmbeddedFile* findFile (std::string_view name)
{
    for (const auto* file = embeddedFiles; file->name != nullptr; ++file)
        if (name == file->name)
            return file;

    return nullptr;
}
} // namespace

bool isListenPagePath (std::string_view path) noexcept
{
    // "/listen/" itself matches, since it is longer than "/listen" and its first eight characters
    // are the prefix and a slash; "/listening" does not, because its eighth character is 'i'.
    return path == prefix || (path.size() > prefix.size() && path.substr (0, prefix.size() + 1) == "/listen/");
}

HttpResponse answerListenPage (const HttpRequest& request, std::string_view path)
{
    if (request.method() != http::verb::get && request.method() != http::verb::head)
    {
        auto refusal = jsonResponse (405, R"({"ok":false,"error":"method_not_allowed"})", request.version(), request.keep_alive());
        refusal.set (http::field::allow, "GET, HEAD");
        return refusal;
    }

    // The page itself at "/listen" and "/listen/"; its other files by their names beside it.
    auto rest = path.substr (std::min (path.size(), prefix.size() + 1));
    const auto name = "listen/" + std::string (rest.empty() ? "index.html" : rest);
    const auto* file = findFile (name);

    if (file == nullptr)
        return jsonResponse (404, R"({"ok":false,"error":"not_found"})", request.version(), request.keep_alive());

    HttpResponse response { http::status::ok, request.version() };
    response.set (http::field::server, "tonvia-server");
    response.set (http::field::content_type, contentTypeOf (name));
    response.set (http::field::cache_control, "no-cache");
    response.set ("Content-Security-Policy", contentSecurityPolicy);
    response.set ("Cross-Origin-Opener-Policy", "same-origin");
    response.set ("Cross-Origin-Embedder-Policy", "require-corp");
    response.set ("Cross-Origin-Resource-Policy", "same-origin");
    response.set ("X-Content-Type-Options", "nosniff");
    response.set ("Referrer-Policy", "no-referrer");
    response.keep_alive (request.keep_alive());
    // The embedded bytes are copied into the body, and prepare_payload sets Content-Length from
    // them; HEAD keeps that length after the body is cleared.
    response.body().assign (reinterpret_cast<const char*> (file->data), file->size);
    response.prepare_payload();

    // HEAD: the headers of GET, the length included, and no body.
    if (request.method() == http::verb::head)
        response.body().clear();

    return response;
}
} // namespace tonvia::server
