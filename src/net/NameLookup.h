#pragma once

// Turning a host name into numeric addresses, for the connections that must never wait on a
// resolver on their I/O thread: they run a lookup on a thread of its own.

#include <functional>
#include <string>
#include <vector>

namespace tonvia
{
// A host name and port as numeric addresses; an empty list with `error` set when it cannot.
// May wait on DNS for seconds.
using NameLookup = std::function<std::vector<std::string> (const std::string& host, const std::string& port, std::string& error)>;

// The system's resolver.
std::vector<std::string> systemNameLookup (const std::string& host, const std::string& port, std::string& error);
} // namespace tonvia
