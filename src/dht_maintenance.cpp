// Bootstrap, node confirmation with bucket and neighbourhood maintenance,
// expiry, pings and inserted nodes, reported addresses and connectivity.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>

#include <asio/ip/udp.hpp>

#include <algorithm>

namespace dht {

namespace {
// Age of a bucket's time beyond which bucketMaintenance sends a find for it even though it has
// nodes.
constexpr std::chrono::minutes BUCKET_STALE_TIME {10};
// A table that grew within this time also gets neighbourhood maintenance, provided no bucket
// needed a find in that round.
constexpr std::chrono::seconds RECENT_GROWTH {150};
// A table without growth for this long lets a new node bring the next confirmation forward.
constexpr std::chrono::minutes QUIET_TABLE {5};
constexpr double NEIGHBOUR_CHANCE {1.0 / 8};
constexpr double BOTH_FAMILIES_CHANCE {1.0 / 38};

/** The bucket to ask instead of b: its next or previous neighbour when b is empty or by chance. */
RoutingTable::iterator neighbour(RoutingTable& table, RoutingTable::iterator b, std::bernoulli_distribution& near,
                                 std::mt19937_64& rd)
{
    // The second test looks at q, which may already be the next bucket, so an empty next one still
    // leads on to the previous. With all three buckets filled, b is kept in 49 of 64 cases (7/8
    // times 7/8), the next is taken in 7 and the previous in 8. The result may be empty, so
    // callers must check the node they draw from it.
    auto q = b;
    if (std::next(b) != table.end() && (q->nodes.empty() || near(rd)))
        q = std::next(b);
    if (b != table.begin() && (q->nodes.empty() || near(rd))) {
        auto prev = std::prev(b);
        if (!prev->nodes.empty())
            q = prev;
    }
    return q;
}
} // namespace

// ---------------------------------------------------------------------------
// Bootstrap

void Dht::addBootstrap(const std::string& host, const std::string& service)
{
    bootstrap_nodes.emplace_back(host, service);
    startBootstrap();
}

void Dht::startBootstrap()
{
    // Stopping first cancels a waiting round and resets the period, so several calls in a row
    // leave a single round pending.
    stopBootstrap();
    armTimer(*bootstrap_timer, time(), [this] { bootstrap(); });
}

void Dht::stopBootstrap()
{
    bootstrap_timer->cancel();
    bootstrap_period = BOOTSTRAP_PERIOD;
}

void Dht::bootstrap()
{
    // Returning without arming the timer is what ends the rounds: as soon as either family leaves
    // Disconnected, no further one follows until startBootstrap is called.
    if (kad4.status != NodeStatus::Disconnected || kad6.status != NodeStatus::Disconnected)
        return;
    if (logger)
        logger->d(node_id, "Bootstraping");
    asio::ip::udp::resolver resolver(context());
    for (const auto& [host, service] : bootstrap_nodes) {
        // The try block is inside the loop, so a host that can't be resolved is logged and the
        // remaining ones are still pinged.
        try {
            for (const auto& entry : resolver.resolve(host, service)) {
                auto ep = entry.endpoint();
                if (ep.port() == 0)
                    ep.port(net::DHT_DEFAULT_PORT);
                pingNode(ep, {});
            }
        } catch (const std::exception& e) {
            if (logger)
                logger->e(node_id, "Can't resolve %s:%s: %s", host.c_str(), service.c_str(), e.what());
        }
    }
    // Armed even if no host could be resolved, so that a start without a network is tried again
    // after the period.
    armTimer(*bootstrap_timer, time() + bootstrap_period, [this] { bootstrap(); });
}

// ---------------------------------------------------------------------------
// Pings and inserted nodes

void Dht::pingNode(asio::ip::udp::endpoint addr, DoneCallbackSimple&& cb)
{
    network_engine.syncTime();
    auto& kad = dht(addr.address().is_v4() ? AF_INET : AF_INET6);
    // Counted before the send, so a ping that ends within it finds its count in place. Either the
    // answer or the final expiry takes it off again.
    ++kad.pending_pings;
    // Shared because both handlers need the callback and only one copy was handed over. It may be
    // empty, as in bootstrap, so each handler tests it before the call.
    auto done = std::make_shared<DoneCallbackSimple>(std::move(cb));
    network_engine.sendPing(
        std::move(addr),
        [&kad, done](const net::Request&, net::RequestAnswer&&) {
            --kad.pending_pings;
            if (*done)
                (*done)(true);
        },
        [this, &kad, done](const net::Request&, bool over) {
            // An expiry that is not final leaves the ping pending, so neither the count nor the
            // callback is touched.
            if (!over)
                return;
            --kad.pending_pings;
            // Without a check here a family that pinged only dead addresses
            // would stay Connecting and never bootstrap again.
            scheduleStatusCheck();
            // Searches that waited for this ping to bring a node give up now.
            if (kad.pending_pings == 0)
                for (auto& s : kad.searches)
                    if (s.second->nodes.empty())
                        scheduleStep(*s.second, time());
            if (*done)
                (*done)(false);
        });
    scheduleStatusCheck();
}

void Dht::insertNode(const InfoHash& id, const asio::ip::udp::endpoint& addr)
{
    network_engine.syncTime();
    network_engine.insertNode(id, addr);
}

void Dht::onNewNode(const std::shared_ptr<Node>& node, int confirm)
{
    const auto now = time();
    auto& table = buckets(node->getFamily());
    // Must be worked out before the node is offered to the table, which may update grow_time. With
    // the last growth six minutes ago and confirm 0 this is true; with growth four minutes ago it
    // is false.
    const bool quick = confirm <= 1 && table.grow_time < now - QUIET_TABLE;
    const bool taken = table.onNewNode(node, confirm, now, node_id, network_engine);
    // A node the table did not take still goes to the searches if confirm is not zero. One that
    // was neither taken nor confirmed is dropped here.
    if (taken || confirm) {
        trySearchInsert(node);
        // Only ever earlier: on a busy table new nodes arrive every second,
        // and moving the confirmation to one second after each would
        // postpone it for ever.
        if (quick && confirm_nodes_timer->expiry() > now + Node::MAX_RESPONSE_TIME)
            scheduleNodeConfirmation(now + Node::MAX_RESPONSE_TIME);
        scheduleStatusCheck();
    }
    // A node new to the table may be a newcomer close to stored keys:
    // without a copy from here it would miss the values put before it came.
    // Asking it what it holds first also shows whether it is there at all.
    if (taken)
        handOnToNewNode(node);
}

// ---------------------------------------------------------------------------
// Node confirmation

void Dht::scheduleNodeConfirmation(time_point when)
{
    armTimer(*confirm_nodes_timer, when, [this] { confirmNodes(); });
}

// One round of upkeep, which always schedules the next. A connected family without searches first
// looks for our own id; then stale buckets are refreshed, and only if none needed it are recently
// grown tables explored around our id.
void Dht::confirmNodes()
{
    if (logger)
        logger->d(node_id, "confirmNodes");
    const auto now = time();
    if (kad4.searches.empty() && kad4.status == NodeStatus::Connected) {
        if (logger)
            logger->d(node_id, "[confirm nodes] initial IPv4 'get' for my id (%s)", node_id.toString().c_str());
        search(node_id, AF_INET);
    }
    if (kad6.searches.empty() && kad6.status == NodeStatus::Connected) {
        if (logger)
            logger->d(node_id, "[confirm nodes] initial IPv6 'get' for my id (%s)", node_id.toString().c_str());
        search(node_id, AF_INET6);
    }
    bool soon = bucketMaintenance(kad4.buckets);
    // The call stands before soon, so the IPv6 table is maintained even if the IPv4 one has
    // already sent something. The other order would skip it.
    soon = bucketMaintenance(kad6.buckets) || soon;
    if (!soon) {
        for (auto* table : {&kad4.buckets, &kad6.buckets})
            if (table->grow_time >= now - RECENT_GROWTH)
                soon = neighbourhoodMaintenance(*table) || soon;
    }
    // Five to 25 seconds while there is work, otherwise one to three minutes. The random spread
    // keeps nodes from falling into step.
    const auto delay = soon
        ? uniform_duration_distribution<> {std::chrono::seconds(5), std::chrono::seconds(25)}(random_engine)
        : uniform_duration_distribution<> {std::chrono::seconds(60), std::chrono::seconds(180)}(random_engine);
    scheduleNodeConfirmation(now + delay);
}

// Sends at most one find for each bucket that is empty or stale, and returns whether any was sent,
// which shortens the wait for the next round.
bool Dht::bucketMaintenance(RoutingTable& table)
{
    std::bernoulli_distribution near(NEIGHBOUR_CHANCE);
    std::bernoulli_distribution both(BOTH_FAMILIES_CHANCE);
    bool sent = false;
    for (auto b = table.begin(); b != table.end(); ++b) {
        if (!(b->time < time() - BUCKET_STALE_TIME || b->nodes.empty()))
            continue;
        // The target is drawn from b even when the node asked comes from a neighbour, so the
        // answers can fill the bucket in need.
        const auto id = table.randomId(b, random_engine);
        auto q = neighbour(table, b, near, random_engine);
        auto n = q->randomNode(random_engine);
        // A bucket without a usable node is passed over and doesn't count as sent; it is tried
        // again in the next round.
        if (!n || n->isPendingMessage())
            continue;
        int8_t want = -1;
        if (network_engine.want() != -1) {
            // The wider question is asked when the other family's bucket for this id is short of
            // nodes, or now and then by chance. An engine whose own want is -1 never asks it.
            const auto* other = findBucket(id, q->af == AF_INET ? AF_INET6 : AF_INET);
            if ((other && other->nodes.size() < TARGET_NODES) || both(random_engine))
                want = 3;
        }
        if (logger)
            logger->d(id, n->id, "[node %s] sending find %s for bucket maintenance", n->toString().c_str(),
                      id.toString().c_str());
        network_engine.sendFindNode(n, id, want, {}, [this](const net::Request&, bool over) {
            if (over)
                scheduleNodeConfirmation(time() + Node::MAX_RESPONSE_TIME);
        });
        sent = true;
    }
    return sent;
}

bool Dht::neighbourhoodMaintenance(RoutingTable& table)
{
    auto b = table.findBucket(node_id);
    if (b == table.end())
        return false;
    auto id = node_id;
    // Only the last byte is replaced, so the target differs from our id in its final eight bits at
    // most and the find explores our closest surroundings.
    id[InfoHash::size() - 1] = static_cast<uint8_t>(std::uniform_int_distribution<int> {0, 255}(random_engine));
    std::bernoulli_distribution near(NEIGHBOUR_CHANCE);
    auto q = neighbour(table, b, near, random_engine);
    if (auto n = q->randomNode(random_engine)) {
        if (logger)
            logger->d(id, n->id, "[node %s] sending [find %s] for neighborhood maintenance", n->toString().c_str(),
                      id.toString().c_str());
        network_engine.sendFindNode(n, id, network_engine.want(), {}, {});
    }
    // True even if no node could be asked. Only a table without a bucket for our id gives false,
    // so a growing table keeps the short delay.
    return true;
}

// ---------------------------------------------------------------------------
// Expiry

void Dht::expire()
{
    const auto next = time()
        + uniform_duration_distribution<> {std::chrono::minutes(2), std::chrono::minutes(6)}(random_engine);
    expireBuckets(kad4.buckets);
    expireBuckets(kad6.buckets);
    store->expireStore();
    expireSearches();
    armTimer(*expire_timer, next, [this] { expire(); });
}

void Dht::expireBuckets(RoutingTable& table)
{
    for (auto& b : table) {
        const auto before = b.nodes.size();
        b.nodes.remove_if([](const std::shared_ptr<Node>& n) { return n->isExpired(); });
        // A removed node leaves room, so the node cached for this bucket is pinged as a possible
        // replacement. Buckets that lost nothing are left alone.
        if (b.nodes.size() != before)
            sendCachedPing(b);
    }
}

void Dht::sendCachedPing(Bucket& bucket)
{
    if (bucket.cached && logger)
        logger->d(bucket.cached->id, "[node %s] sending ping to cached node", bucket.cached->toString().c_str());
    bucket.sendCachedPing(network_engine);
}

// ---------------------------------------------------------------------------
// Reported addresses and connectivity

void Dht::reportedAddr(const asio::ip::udp::endpoint& addr)
{
    // The comparison includes the port, so one address reported with two ports gives two entries.
    // Once the list is full, new endpoints are ignored while known ones go on being counted.
    auto it = std::find_if(reported_addr.begin(), reported_addr.end(),
                           [&](const std::pair<uint32_t, asio::ip::udp::endpoint>& r) { return r.second == addr; });
    if (it != reported_addr.end())
        ++it->first;
    else if (reported_addr.size() < MAX_REPORTED_ADDR)
        reported_addr.emplace_back(1, addr);
}

std::vector<asio::ip::udp::endpoint> Dht::getPublicAddress(sa_family_t af)
{
    // Sorts the member itself, most reported first, with ties in their earlier order: counts 2, 5,
    // 2 become 5 and then the two 2s as they stood. The order doesn't matter to reportedAddr,
    // which searches the whole list.
    std::stable_sort(reported_addr.begin(), reported_addr.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& r : reported_addr) {
        const sa_family_t f = r.second.address().is_v4() ? AF_INET : AF_INET6;
        // A family of 0 selects both.
        if (af == 0 || f == af)
            out.emplace_back(r.second);
    }
    return out;
}

void Dht::connectivityChanged(sa_family_t af)
{
    const auto now = time();
    scheduleNodeConfirmation(now);
    buckets(af).connectivityChanged(now);
    network_engine.connectivityChanged(af);
    // Addresses reported before the change may no longer hold, but those of the other family are
    // kept.
    reported_addr.erase(std::remove_if(reported_addr.begin(), reported_addr.end(),
                                       [&](const auto& r) {
                                           return (r.second.address().is_v4() ? AF_INET : AF_INET6) == af;
                                       }),
                        reported_addr.end());
    startBootstrap();
}

void Dht::connectivityChanged()
{
    // Covers both families in turn. The second call replaces the bootstrap round and the
    // confirmation that the first one scheduled.
    reported_addr.clear();
    connectivityChanged(AF_INET);
    connectivityChanged(AF_INET6);
}

} // namespace dht
