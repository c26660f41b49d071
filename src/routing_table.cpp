#include <lorvane/routing_table.h>
#include <lorvane/network_engine.h>
#include <lorvane/node.h>

#include <algorithm>
#include <stdexcept>

namespace dht {

namespace {
constexpr int HASH_BITS = static_cast<int>(InfoHash::size() * 8);
// In a client table, buckets up to this depth may split although they do not
// hold the own id: a client mostly asks about keys spread over the whole space.
constexpr int CLIENT_SPLIT_MAX_DEPTH = 5;
} // namespace

std::shared_ptr<Node>
Bucket::randomNode(std::mt19937_64& rd)
{
    if (nodes.empty())
        return {};
    const auto expired = static_cast<size_t>(
        std::count_if(nodes.begin(), nodes.end(), [](const std::shared_ptr<Node>& n) { return n->isExpired(); }));
    const bool some_alive = expired < nodes.size();
    const size_t choices = some_alive ? nodes.size() - expired : nodes.size();
    std::uniform_int_distribution<size_t> dist(0, choices - 1);
    size_t k = dist(rd);
    for (const auto& n : nodes) {
        if (some_alive && n->isExpired())
            continue;
        if (k-- == 0)
            return n;
    }
    return nodes.back();
}

void
Bucket::sendCachedPing(net::NetworkEngine& ne)
{
    if (!cached)
        return;
    ne.sendPing(cached, {}, {});
    cached.reset();
}

void
Bucket::connectivityChanged()
{
    time = time_point::min();
    for (auto& n : nodes)
        n->setTime(time_point::min());
}

RoutingTable::iterator
RoutingTable::findBucket(const InfoHash& id)
{
    if (empty())
        return end();
    for (auto b = begin();; ++b) {
        auto next = std::next(b);
        if (next == end() || InfoHash::cmp(id, next->first) < 0)
            return b;
    }
}

RoutingTable::const_iterator
RoutingTable::findBucket(const InfoHash& id) const
{
    return const_cast<RoutingTable*>(this)->findBucket(id);
}

bool
RoutingTable::contains(const_iterator bucket, const InfoHash& id) const
{
    if (bucket == end() || InfoHash::cmp(bucket->first, id) > 0)
        return false;
    auto next = std::next(bucket);
    return next == end() || InfoHash::cmp(id, next->first) < 0;
}

int
RoutingTable::depth(const_iterator bucket) const
{
    if (bucket == end())
        return 0;
    const int a = bucket->first.lowbit();
    auto next = std::next(bucket);
    const int b = next == end() ? -1 : next->first.lowbit();
    return std::max(a, b) + 1;
}

InfoHash
RoutingTable::middle(const_iterator bucket) const
{
    const int d = depth(bucket);
    if (d >= HASH_BITS)
        throw std::out_of_range("End of table");
    InfoHash id = bucket->first;
    id.setBit(static_cast<unsigned>(d), true);
    return id;
}

InfoHash
RoutingTable::randomId(const_iterator bucket, std::mt19937_64& rd) const
{
    const int d = depth(bucket);
    if (d >= HASH_BITS)
        return bucket->first;
    const size_t k = static_cast<size_t>(d) / 8;
    const unsigned s = static_cast<unsigned>(d) % 8;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    InfoHash id;
    std::copy_n(bucket->first.data(), k, id.data());
    const auto keep = static_cast<uint8_t>(0xff00u >> s); // top s bits
    id[k] = static_cast<uint8_t>((bucket->first[k] & keep) | (byte(rd) >> s));
    for (size_t i = k + 1; i < InfoHash::size(); ++i)
        id[i] = static_cast<uint8_t>(byte(rd));
    return id;
}

bool
RoutingTable::split(iterator bucket)
{
    InfoHash m;
    try {
        m = middle(bucket);
    } catch (const std::out_of_range&) {
        return false;
    }
    auto upper = insert(std::next(bucket), Bucket(bucket->af, m, bucket->time));
    auto moved = std::move(bucket->nodes);
    bucket->nodes.clear();
    for (auto& n : moved)
        (InfoHash::cmp(n->id, m) < 0 ? bucket : upper)->nodes.emplace_front(std::move(n));
    return true;
}

bool
RoutingTable::onNewNode(const std::shared_ptr<Node>& node, int confirm, time_point now, const InfoHash& myid,
                        net::NetworkEngine& ne)
{
    // The zero id stands for a node whose id is unknown: it has no place in
    // the id space and must not be handed on to others.
    if (!node->id)
        return false;
    auto b = findBucket(node->id);
    if (b == end())
        return false;

    if (confirm == 2)
        b->time = now;

    if (std::find(b->nodes.begin(), b->nodes.end(), node) != b->nodes.end())
        return false;

    const bool mine = contains(b, myid);
    if (mine)
        grow_time = now;

    if (b->nodes.size() < TARGET_NODES) {
        b->nodes.emplace_front(node);
        return true;
    }

    for (auto& n : b->nodes) {
        if (n->isExpired()) {
            n = node;
            return true;
        }
    }

    bool dubious = false;
    for (const auto& n : b->nodes) {
        if (!n->isGood(now)) {
            dubious = true;
            if (!n->isPendingMessage()) {
                ne.sendPing(n, {}, {});
                break;
            }
        }
    }

    const bool may_grow = mine || (is_client && depth(b) <= CLIENT_SPLIT_MAX_DEPTH);
    if (may_grow && (!dubious || size() == 1)) {
        b->sendCachedPing(ne);
        if (split(b))
            return onNewNode(node, confirm, now, myid, ne);
    }

    // Hearsay (confirm 0) must not push out a candidate that spoke to us.
    if (confirm != 0 || !b->cached) {
        b->cached = node;
        return true;
    }
    return false;
}

std::vector<std::shared_ptr<Node>>
RoutingTable::findClosestNodes(const InfoHash& id, time_point now, size_t count) const
{
    std::vector<std::shared_ptr<Node>> nodes;
    nodes.reserve(count);
    auto b = findBucket(id);
    if (b == end())
        return nodes;

    auto add = [&](const Bucket& bucket) {
        for (const auto& n : bucket.nodes) {
            if (!n->isGood(now))
                continue;
            auto pos = std::find_if(nodes.begin(), nodes.end(),
                                    [&](const std::shared_ptr<Node>& m) { return id.xorCmp(n->id, m->id) < 0; });
            nodes.insert(pos, n);
        }
    };

    auto up = b;
    bool down_left = b != begin();
    auto down = down_left ? std::prev(b) : b;
    while (nodes.size() < count && (up != end() || down_left)) {
        if (up != end()) {
            add(*up);
            ++up;
        }
        if (down_left) {
            add(*down);
            if (down == begin())
                down_left = false;
            else
                --down;
        }
    }
    if (nodes.size() > count)
        nodes.resize(count);
    return nodes;
}

void
RoutingTable::connectivityChanged(time_point now)
{
    grow_time = now;
    for (auto& b : *this)
        b.connectivityChanged();
}

} // namespace dht
