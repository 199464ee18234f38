#pragma once

// Rooms across nodes over several independent Redis instances. Each room lives on one of them,
// chosen from the room's token and the instances' addresses alone (rendezvous hashing), so
// every node that names the same instances picks the same one for a room, in whatever order
// they were given, and adding an instance moves only the rooms that go to it. An instance that
// is lost holds up only its own rooms across nodes.

#include "cluster/RedisRoomBus.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tonvia::server
{
class PrometheusText;

class ShardedRoomBus final : public RoomBus
{
public:
    ShardedRoomBus (boost::asio::io_context& ioc, Relay& relay, const std::vector<RedisAddress>& addresses, const NameLookup& lookup = {});

    // Connects every instance; on the I/O thread, or before it runs.
    void start();
    // Closes every connection; on the I/O thread, or after it stopped.
    void stop();

    void membersChanged (const std::string& token, std::size_t members, std::size_t receivers) override;
    void joined (const std::string& token, const std::shared_ptr<RelaySession>& newcomer) override;
    void publishFrame (const std::string& token, std::string_view payload) override;
    void publishAnnouncement (const std::string& token, std::string_view text) override;
    void publishRoomEnded (const std::string& token) override;

    std::size_t instanceCount() const noexcept { return instances.size(); }
    const RedisRoomBus& instance (std::size_t index) const { return *instances.at (index); }
    const RedisAddress& instanceAddress (std::size_t index) const { return addresses.at (index); }

    // Which of these addresses' instances carries the room.
    static std::size_t instanceFor (const std::string& token, const std::vector<RedisAddress>& addresses);

    // Totals over every instance, then each instance's connection by its address.
    void writeMetrics (PrometheusText& text) const;

private:
    RedisRoomBus& busFor (const std::string& token);

    std::vector<RedisAddress> addresses;
    std::vector<std::unique_ptr<RedisRoomBus>> instances;
    // The instance of each room with members here, so a frame costs a lookup and not a hash.
    std::unordered_map<std::string, std::size_t> roomInstances;
};

} // namespace tonvia::server
