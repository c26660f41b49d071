// The runner's peer discovery: the record it announces and hears, its
// start with the node, and the nodes it hands to the node.
#include "dhtrunner_internal.h"

#include <lorvane/peer_discovery.h>

#include <asio/ip/udp.hpp>

namespace dht {

// A shorter array would leave fields unread: value-initialised, but not what
// the sender meant.
void NodeInsertionPack::msgpack_unpack(const msgpack::object& o)
{
    if (o.type != msgpack::type::ARRAY || o.via.array.size != 3)
        throw msgpack::type_error();
    node_id = o.via.array.ptr[0].as<InfoHash>();
    port = o.via.array.ptr[1].as<in_port_t>();
    network = o.via.array.ptr[2].as<uint32_t>();
}

void DhtRunner::Impl::startDiscovery(Context& context)
{
    peer_discovery = context.peer_discovery ? std::move(context.peer_discovery)
                                            : std::make_shared<PeerDiscovery>(PeerDiscovery::DEFAULT_PORT);
    if (config.peer_discovery) {
        std::weak_ptr<Impl> w = weak_from_this();
        peer_discovery->startDiscovery<NodeInsertionPack>(
            PEER_DISCOVERY_DHT_SERVICE, [w](NodeInsertionPack&& pack, asio::ip::udp::endpoint&& ep) {
                if (auto r = w.lock())
                    r->onPeerDiscovered(pack, std::move(ep));
            });
    }
    if (config.peer_publish) {
        NodeInsertionPack pack;
        pack.node_id = node->getNodeId();
        pack.network = config.secure_config.node_config.network;
        msgpack::sbuffer buf(8192);
        for (const auto& b : {std::make_pair(AF_INET, bound4), std::make_pair(AF_INET6, bound6)}) {
            if (b.second.port() == 0 || b.second == Endpoint {})
                continue;
            pack.port = b.second.port();
            buf.clear();
            msgpack::pack(buf, pack);
            peer_discovery->startPublish(b.first, PEER_DISCOVERY_DHT_SERVICE, buf);
        }
    }
}

void DhtRunner::Impl::onPeerDiscovered(const NodeInsertionPack& pack, Endpoint endpoint)
{
    endpoint.port(pack.port);
    InfoHash own;
    {
        std::lock_guard<std::mutex> lk(info_lock);
        own = cached_node_id;
    }
    if (pack.node_id == own || pack.network != network_id.load())
        return;
    whileRunning([id = pack.node_id, endpoint](SecureDht& n) { n.insertNode(id, endpoint); });
}

} // namespace dht
