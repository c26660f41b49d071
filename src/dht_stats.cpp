// Node statistics: the per-family counts of the routing tables.
#include "dht_internal.h"

namespace dht {

// An expired node that is not good enters no count, and incoming is a part of good. Of five nodes,
// three good with one incoming and one expired, this gives good 3, incoming 1, dubious 1.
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
    // Any family other than AF_INET is counted as AF_INET6.
    stats.total_cached_nodes = static_cast<uint32_t>(network_engine.getNodeCacheSize(af == AF_INET ? AF_INET : AF_INET6));
    return stats;
}

} // namespace dht
