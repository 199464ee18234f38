#pragma once

// The listening page: a session heard in a browser, served by the server itself from files
// compiled into it, under /listen on the port (and the TLS) of the account service.

#include "http/Routing.h"

#include <optional>
#include <string_view>

namespace tonvia::server
{
// Whether the path is the page's: "/listen" or anything under "/listen/".
bool isListenPagePath (std::string_view path) noexcept;

// The answer to a request for one of the page's paths: the file, with headers that keep the page
// to its own origin (a strict content security policy) and isolate it, so that it may share
// memory with its audio thread; a JSON 404 for a file it does not have, 405 for any method but
// GET and HEAD.
// `path` is the request's target without its query.
HttpResponse answerListenPage (const HttpRequest& request, std::string_view path);
} // namespace tonvia::server
