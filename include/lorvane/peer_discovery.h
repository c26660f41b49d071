// Multicast peer discovery: programs on one local network publish small msgpack
// records under service names and hear the records that others publish.
#pragma once

#include <lorvane/logger.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <msgpack.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace dht {

constexpr const char* MULTICAST_ADDRESS_IPV4 = "239.192.0.1";
constexpr const char* MULTICAST_ADDRESS_IPV6 = "ff08::101";

class PeerDiscovery {
public:
    static constexpr uint16_t DEFAULT_PORT = 8888;

    /** The announced record (valid only during the call) and the sender. */
    using ServiceDiscoveredCallback = std::function<void(msgpack::object&&, asio::ip::udp::endpoint)>;

    /**
     * Without a loop, makes one and runs it on a thread of its own; a loop
     * given by the caller is run by the caller. A family whose socket cannot
     * be opened is left out (logged).
     */
    PeerDiscovery(uint16_t port = DEFAULT_PORT, std::shared_ptr<asio::io_context> ioContext = {},
                  std::shared_ptr<Logger> logger = {});
    ~PeerDiscovery();

    PeerDiscovery(const PeerDiscovery&) = delete;
    PeerDiscovery& operator=(const PeerDiscovery&) = delete;

    void startDiscovery(std::string_view type, ServiceDiscoveredCallback callback);

    /** Records that do not convert to T end the handling of their datagram (logged). */
    template <typename T>
    void startDiscovery(std::string_view type, std::function<void(T&&, asio::ip::udp::endpoint&&)> cb)
    {
        startDiscovery(type, [cb](msgpack::object&& obj, asio::ip::udp::endpoint sender) {
            cb(obj.as<T>(), std::move(sender));
        });
    }

    void startPublish(const std::string& type, const msgpack::sbuffer& pack_buf);
    /** Publishes on one family only: AF_INET or AF_INET6; anything else does nothing. */
    void startPublish(sa_family_t domain, const std::string& type, const msgpack::sbuffer& pack_buf);

    template <typename T>
    void startPublish(const std::string& type, const T& object)
    {
        msgpack::sbuffer buf(8192);
        msgpack::pack(buf, object);
        startPublish(type, buf);
    }

    /** True when either family had the service. */
    bool stopDiscovery(std::string_view type);
    bool stopPublish(std::string_view type);
    bool stopPublish(sa_family_t domain, std::string_view type);

    /** Stops both sides on both families; registered services are kept for a later start. */
    void stop();

    /** Joins the groups again, queries them and re-announces. */
    void connectivityChanged();

private:
    class DomainPeerDiscovery;

    DomainPeerDiscovery* domain(sa_family_t family) const;

    // Shared, so that work queued on a caller's loop can hold a weak reference
    // and do nothing once the discovery is gone.
    std::shared_ptr<DomainPeerDiscovery> peerDiscovery4_;
    std::shared_ptr<DomainPeerDiscovery> peerDiscovery6_;
    std::shared_ptr<asio::io_context> ioContext_;
    std::thread ioRunner_;
};

} // namespace dht
