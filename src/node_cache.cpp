/*
 * Shares one Node object per id and address family, so that users of the same peer see the same
 * state. The maps hold weak pointers: a node lives as long as someone outside uses it, and its
 * dead entry is removed later. Lookups drop the dead entry they hit, while creating nodes now and
 * then triggers a bounded cleanup() or a full sweepAll(). Entries are sorted by id, which
 * getCachedNodes() uses to walk outwards from a target.
 */
#include <lorvane/node_cache.h>
#include <lorvane/node.h>

#include <algorithm>

namespace dht {

NodeCache::~NodeCache()
{
    // Nodes may outlive the cache in other hands, so their pending requests are expired here.
    cache_4.setExpired();
    cache_6.setExpired();
}

std::shared_ptr<Node>
NodeCache::getNode(const InfoHash& id, sa_family_t family)
{
    return cache(family).getNode(id);
}

std::shared_ptr<Node>
NodeCache::getNode(const InfoHash& id, const asio::ip::udp::endpoint& addr, time_point now, bool confirm,
                   bool client)
{
    // Without a usable id there is no key to share under, so each call gets a fresh node that is
    // not cached.
    if (!id)
        return std::make_shared<Node>(id, addr, rd, client);
    return cache(addr.address().is_v4() ? AF_INET : AF_INET6).getNode(id, addr, now, confirm, client, rd);
}

std::vector<std::shared_ptr<Node>>
NodeCache::getCachedNodes(const InfoHash& id, sa_family_t family, size_t count) const
{
    return cache(family).getCachedNodes(id, count);
}

void
NodeCache::clearBadNodes(sa_family_t family)
{
    // Family 0 stands for both maps.
    if (family == 0) {
        cache_4.clearBadNodes();
        cache_6.clearBadNodes();
    } else {
        cache(family).clearBadNodes();
    }
}

std::shared_ptr<Node>
NodeCache::NodeMap::getNode(const InfoHash& id)
{
    auto it = entries.find(id);
    if (it == entries.end())
        return {};
    auto node = it->second.lock();
    if (!node)
        entries.erase(it);
    return node;
}

std::shared_ptr<Node>
NodeCache::NodeMap::getNode(const InfoHash& id, const asio::ip::udp::endpoint& addr, time_point now, bool confirm,
                            bool client, std::mt19937_64& rd)
{
    // operator[] creates an empty weak pointer for an unknown id. Its lock() fails just like that
    // of a dead node, so both cases go on to create a node.
    auto& entry = entries[id];
    if (auto node = entry.lock()) {
        // Unconfirmed news of a recently heard node could be stale or forged:
        // keep the address the node itself last spoke from.
        if (confirm || node->isOld(now))
            node->update(addr);
        return node;
    }
    auto node = std::make_shared<Node>(id, addr, rd, client);
    entry = node;
    // The old counter value is compared, so the pass runs on creation CLEANUP_MAX_NODES + 1 and
    // then counting restarts. The new node is held by a local pointer and cannot be swept away.
    if (cleanup_counter++ == CLEANUP_MAX_NODES) {
        cleanup();
        cleanup_counter = 0;
    }
    // A full sweep waits until the map has doubled, which spreads its cost over many insertions.
    // If the last sweep left 5000 entries and that exceeds CLEANUP_MAX_NODES, the next comes at
    // 10000.
    if (entries.size() >= 2 * std::max(swept_size, CLEANUP_MAX_NODES))
        sweepAll();
    return node;
}

std::vector<std::shared_ptr<Node>>
NodeCache::NodeMap::getCachedNodes(const InfoHash& id, size_t count) const
{
    std::vector<std::shared_ptr<Node>> nodes;
    nodes.reserve(std::min(entries.size(), count));

    auto up = entries.lower_bound(id);
    auto down = up;
    // There is no position before begin(), so a flag marks the lower side as used up. In an empty
    // map both sides are done at once.
    bool down_done = (down == entries.begin());
    if (!down_done)
        --down;

    auto take = [&](const Entries::const_iterator& it) {
        auto node = it->second.lock();
        // Skipped nodes do not count, so the walk goes on until enough usable ones are found or
        // both sides end.
        if (node && !node->isExpired() && !node->isClient())
            nodes.emplace_back(std::move(node));
    };

    while (nodes.size() < count && (!down_done || up != entries.end())) {
        bool take_down;
        if (down_done)
            take_down = false;
        else if (up == entries.end())
            take_down = true;
        else
            take_down = id.xorCmp(down->first, up->first) < 0;

        if (take_down) {
            take(down);
            if (down == entries.begin())
                down_done = true;
            else
                --down;
        } else {
            take(up);
            ++up;
        }
    }
    return nodes;
}

void
NodeCache::NodeMap::clearBadNodes()
{
    for (auto it = entries.begin(); it != entries.end();) {
        if (auto node = it->second.lock()) {
            // Live nodes get another chance, but must answer a request again before isGood()
            // accepts them.
            node->reset();
            ++it;
        } else {
            it = entries.erase(it);
        }
    }
    cleanup_counter = 0;
    swept_size = entries.size();
}

void
NodeCache::NodeMap::sweepAll()
{
    for (auto it = entries.begin(); it != entries.end();) {
        // This asks whether the Node object is gone, not whether Node::isExpired() holds: an
        // expired node still in use keeps its entry.
        if (it->second.expired())
            it = entries.erase(it);
        else
            ++it;
    }
    swept_size = entries.size();
}

void
NodeCache::NodeMap::setExpired()
{
    // Expiring a node runs its requests' callbacks, which may reach back into
    // the cache; hold the nodes first so the walk never meets a changed map.
    std::vector<std::shared_ptr<Node>> alive;
    alive.reserve(entries.size());
    for (const auto& e : entries)
        if (auto node = e.second.lock())
            alive.emplace_back(std::move(node));
    for (const auto& node : alive)
        node->setExpired();
    entries.clear();
    cleanup_counter = 0;
    swept_size = 0;
}

void
NodeCache::NodeMap::cleanup()
{
    if (entries.empty())
        return;
    // A random start lets successive bounded passes reach different parts of the map.
    auto it = entries.lower_bound(InfoHash::getRandom());
    // The step count never exceeds the initial size and each step erases at most one entry, so
    // wrapping to begin() always finds an entry.
    for (size_t n = std::min(entries.size(), CLEANUP_MAX_NODES); n > 0; --n) {
        if (it == entries.end())
            it = entries.begin();
        if (it->second.expired())
            it = entries.erase(it);
        else
            ++it;
    }
}

} // namespace dht
