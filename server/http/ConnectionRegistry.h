#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tonvia::server
{
// The live connections of a server, so that a shutdown can reach each of them and a limit can
// be kept. Used only on the server's I/O thread.
class ConnectionRegistry
{
public:
    using Closer = std::function<void()>;

    // `from` is the key the connection counts under for the limit per address.
    std::uint64_t add (const std::string& from, Closer closer)
    {
        const auto id = ++lastId;
        closers.emplace (id, Entry { from, std::move (closer) });
        ++perAddress[from];
        return id;
    }

    void remove (std::uint64_t id)
    {
        const auto found = closers.find (id);

        if (found == closers.end())
            return;

        uncount (found->second.from);
        closers.erase (found);

        if (closers.empty() && onEmpty)
            onEmpty();
    }

    // Counts connection `id` under `from` from now on (a connection through a trusted proxy,
    // once its request names the client), unless `from` already has `limit` connections: false
    // then, and the connection stays counted where it was.
    bool countUnder (std::uint64_t id, const std::string& from, std::size_t limit)
    {
        const auto found = closers.find (id);

        if (found == closers.end() || found->second.from == from)
            return true;

        if (countFrom (from) >= limit)
            return false;

        uncount (found->second.from);
        found->second.from = from;
        ++perAddress[from];
        return true;
    }

    std::size_t size() const noexcept { return closers.size(); }

    std::size_t countFrom (const std::string& from) const
    {
        const auto found = perAddress.find (from);
        return found == perAddress.end() ? 0 : (std::size_t) found->second;
    }

    // Forgets the closeAll() callback (whatever it refers to is about to go).
    void clearOnEmpty() { onEmpty = nullptr; }

    // Asks every connection to close; `whenEmpty` runs once the last one has gone.
    void closeAll (std::function<void()> whenEmpty)
    {
        onEmpty = std::move (whenEmpty);

        if (closers.empty())
        {
            if (onEmpty)
                onEmpty();
            return;
        }

        auto copy = closers;   // closers may remove themselves while running

        for (auto& [id, entry] : copy)
            entry.closer();
    }

private:
    void uncount (const std::string& from)
    {
        if (const auto count = perAddress.find (from); count != perAddress.end() && --count->second == 0)
            perAddress.erase (count);
    }

    struct Entry
    {
        std::string from;
        Closer closer;
    };

    std::map<std::uint64_t, Entry> closers;
    std::map<std::string, int> perAddress;
    std::function<void()> onEmpty;
    std::uint64_t lastId = 0;
};

} // namespace tonvia::server
