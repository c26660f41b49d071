// Node statistics and the text reports of the node.
#include "dht_internal.h"

#include <lorvane/logger.h>

namespace dht {

NodeStats Dht::Kad::getNodesStats(time_point now, const InfoHash& myid) const
{
    NodeStats stats;
    for (const auto& b : buckets) {
        for (const auto& n : b.nodes) {
            if (n->isGood(now)) {
                ++stats.good;
                if (n->isIncoming())
                    ++stats.incoming;
            } else if (!n->isExpired()) {
                ++stats.dubious;
            }
        }
        if (b.cached)
            ++stats.cached;
    }
    stats.table_depth = static_cast<uint32_t>(buckets.depth(buckets.findBucket(myid)));
    stats.searches = static_cast<uint32_t>(searches.size());
    return stats;
}

NodeStats Dht::getNodesStats(sa_family_t af) const
{
    auto stats = dht(af).getNodesStats(time(), node_id);
    stats.total_cached_nodes = static_cast<uint32_t>(network_engine.getNodeCacheSize(af == AF_INET ? AF_INET : AF_INET6));
    return stats;
}

// The text reports come with the diagnostics of the stored values and the
// searches; until then they are empty.
std::string Dht::getStorageLog() const
{
    return {};
}

std::string Dht::getStorageLog(const InfoHash&) const
{
    return {};
}

std::string Dht::getRoutingTablesLog(sa_family_t) const
{
    return {};
}

std::string Dht::getSearchesLog(sa_family_t) const
{
    return {};
}

std::string Dht::getSearchLog(const InfoHash&, sa_family_t) const
{
    return {};
}

void Dht::dumpTables() const {}

} // namespace dht
