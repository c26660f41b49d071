#pragma once

#include <lorvane/infohash.h>

#include <asio/ip/udp.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace dht {

struct Node;

/** Insertions into a map between two sweeps, and the most entries one sweep visits. */
constexpr size_t CLEANUP_MAX_NODES {1024};

/**
 * The one live Node object per id and family. Entries are weak, so the cache
 * never keeps a node alive; entries of nodes that are gone are swept lazily.
 */
class NodeCache {
public:
    using time_point = std::chrono::steady_clock::time_point;

    /** The nodes of one address family, by id. */
    class NodeMap {
    public:
        using Entries = std::map<InfoHash, std::weak_ptr<Node>>;

        std::shared_ptr<Node> getNode(const InfoHash& id);
        std::shared_ptr<Node> getNode(const InfoHash& id, const asio::ip::udp::endpoint& addr, time_point now,
                                      bool confirm, bool client, std::mt19937_64& rd);
        std::vector<std::shared_ptr<Node>> getCachedNodes(const InfoHash& id, size_t count) const;
        void clearBadNodes();
        void setExpired();
        void cleanup();
        /** Removes every entry whose node is gone. */
        void sweepAll();
        size_t count() const { return entries.size(); }

        Entries entries;
        size_t cleanup_counter {0};
        /**
         * Entries left by the last full sweep. The partial sweeps fall behind
         * when nearly every new entry dies at once; a full sweep whenever the
         * map has doubled since keeps dead entries bounded at an amortised
         * constant cost per insertion.
         */
        size_t swept_size {0};
    };

    explicit NodeCache(std::mt19937_64& rd) : rd(rd) {}
    ~NodeCache();

    NodeCache(const NodeCache&) = delete;
    NodeCache& operator=(const NodeCache&) = delete;

    /** The live node of that id, or null. */
    std::shared_ptr<Node> getNode(const InfoHash& id, sa_family_t family);

    /**
     * The node for this id, created when needed; never null. A known node
     * moves to the given endpoint only when confirm is set or it has not been
     * heard for a while. The zero id always yields a new, uncached node.
     */
    std::shared_ptr<Node> getNode(const InfoHash& id, const asio::ip::udp::endpoint& addr, time_point now,
                                  bool confirm, bool client = false);

    /** Up to count usable (live, not expired, not client) nodes near id, roughly nearest first. */
    std::vector<std::shared_ptr<Node>> getCachedNodes(const InfoHash& id, sa_family_t family, size_t count) const;

    /** Revives every live node of the family (0: both) and drops dead entries. */
    void clearBadNodes(sa_family_t family = 0);

    /** Entries of the family, including those whose node is gone. */
    size_t size(sa_family_t family) const { return cache(family).count(); }

    const NodeMap& cache(sa_family_t family) const { return family == AF_INET ? cache_4 : cache_6; }
    NodeMap& cache(sa_family_t family) { return family == AF_INET ? cache_4 : cache_6; }

private:
    NodeMap cache_4;
    NodeMap cache_6;
    std::mt19937_64& rd;
};

} // namespace dht
