#pragma once

// The files of the web pages, compiled into the server (cmake/EmbedFiles.cmake writes them).

#include <cstddef>

namespace tonvia::server
{
struct EmbeddedFile
{
    const char* name;              // relative to web/, as "listen/index.html"; null ends the list
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile embeddedFiles[];
} // namespace tonvia::server
