#pragma once

#include <lorvane/infohash.h>

#include <sys/socket.h>

#include <chrono>
#include <list>
#include <memory>
#include <random>
#include <vector>

namespace dht {

struct Node;

namespace net {
class NetworkEngine;
} // namespace net

/** Capacity of a bucket, and the usual number of closest nodes asked for. */
constexpr unsigned TARGET_NODES {8};

/** The known nodes of one range of ids, plus one replacement candidate. */
struct Bucket {
    using time_point = std::chrono::steady_clock::time_point;

    Bucket() = default;
    Bucket(sa_family_t af, const InfoHash& first, time_point time) : af(af), first(first), time(time) {}

    /** A random node, preferring those that are not expired; null when empty. */
    std::shared_ptr<Node> randomNode(std::mt19937_64& rd);

    /** Pings the cached node, if any, and empties the cached slot. */
    void sendCachedPing(net::NetworkEngine& ne);

    /** Makes the bucket and each of its nodes look unheard-of. */
    void connectivityChanged();

    sa_family_t af {0};
    InfoHash first {};
    time_point time {time_point::min()};
    std::list<std::shared_ptr<Node>> nodes {};
    std::shared_ptr<Node> cached {};
};

/**
 * One family's Kademlia table: buckets in ascending order of `first`, with
 * contiguous ranges. Buckets split around the own id (and, in a client table,
 * near the start of the id space) and never merge.
 */
class RoutingTable : public std::list<Bucket> {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using std::list<Bucket>::list;

    RoutingTable() = default;

    iterator findBucket(const InfoHash& id);
    const_iterator findBucket(const InfoHash& id) const;

    bool contains(const_iterator bucket, const InfoHash& id) const;

    /** 0 for the end position or a single bucket starting at zero. */
    int depth(const_iterator bucket) const;

    /** The id that halves the bucket's range; std::out_of_range "End of table" at depth 160. */
    InfoHash middle(const_iterator bucket) const;

    InfoHash randomId(const_iterator bucket, std::mt19937_64& rd) const;

    /** False, with nothing changed, when the bucket holds a single id. */
    bool split(iterator bucket);

    /**
     * Puts a node in its bucket; confirm is 0 (learned from others), 1 (heard
     * from) or 2 (answered us). True when the node was stored in a bucket's
     * list or as its cached node.
     */
    bool onNewNode(const std::shared_ptr<Node>& node, int confirm, time_point now, const InfoHash& myid,
                   net::NetworkEngine& ne);

    /** Up to count good nodes nearest to id, nearest first. */
    std::vector<std::shared_ptr<Node>> findClosestNodes(const InfoHash& id, time_point now,
                                                       size_t count = TARGET_NODES) const;

    void connectivityChanged(time_point now);

    time_point grow_time {time_point::min()};
    bool is_client {false};
};

} // namespace dht
