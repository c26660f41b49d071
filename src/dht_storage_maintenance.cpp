// Storage maintenance: handing stored values on to the nodes closest to
// their key, periodically, to new close nodes as they arrive, and at
// shutdown to whoever remains.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>

#include <algorithm>

namespace dht {

namespace {
/** Keys and pairs remembered by the hand-over; beyond it the oldest go. */
constexpr size_t HAND_ON_MEMORY {16384};
/** Stored keys looked at for one arriving node, at most. */
constexpr size_t HAND_ON_KEYS_PER_NODE {256};
/**
 * Leading bits below those a new node shares with this one that still bound
 * the keys looked at: a key both are close to lies in a subtree they share,
 * give or take a sparse neighbourhood.
 */
constexpr unsigned HAND_ON_SLACK_BITS {3};

/** Asks a node which values it holds under the key, by id and sequence number. */
const Query& holdingsQuery()
{
    static const Query q {Select {}.field(Value::Field::Id).field(Value::Field::SeqNum)};
    return q;
}

/** The sequence number the answer lists for the id, when it lists it. */
std::optional<uint16_t> heldSeq(const std::vector<std::shared_ptr<FieldValueIndex>>& fields, Value::Id vid)
{
    for (const auto& fvi : fields) {
        if (!fvi)
            continue;
        auto id = fvi->index.find(Value::Field::Id);
        if (id == fvi->index.end() || id->second.getInt() != vid)
            continue;
        auto seq = fvi->index.find(Value::Field::SeqNum);
        return seq == fvi->index.end() ? uint16_t(0) : static_cast<uint16_t>(seq->second.getInt());
    }
    return std::nullopt;
}
} // namespace

bool Dht::RecentIds::insert(const Id& id, time_point now, duration window, size_t cap)
{
    while (!order.empty() && (order.front().first + window <= now || order.size() >= cap)) {
        auto it = at.find(order.front().second);
        if (it != at.end() && it->second == order.front().first)
            at.erase(it);
        order.pop_front();
    }
    auto it = at.find(id);
    if (it != at.end() && it->second + window > now)
        return false;
    at[id] = now;
    order.emplace_back(now, id);
    return true;
}

unsigned Dht::maintainStorage(const InfoHash& key, bool force, const DoneCallback& donecb)
{
    auto st = store->findStorage(key);
    if (!st)
        return 0;
    const auto now = time();
    unsigned announced = 0;
    // A family this node does not run cannot want the data.
    bool want4 = network_engine.isRunning(AF_INET), want6 = network_engine.isRunning(AF_INET6);
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        if (!(af == AF_INET ? want4 : want6))
            continue;
        const auto nodes = closestGoodNodes(buckets(af), key, now, TARGET_NODES);
        if (nodes.empty())
            continue;
        if (!force && key.xorCmp(nodes.back()->id, node_id) >= 0)
            continue;
        // Copies: an announcement may store or remove values of the key.
        std::vector<std::tuple<std::shared_ptr<Value>, time_point, bool>> vals;
        for (const auto& vs : st->getValues())
            vals.emplace_back(vs.data, vs.created, vs.expiration == time_point::max());
        bool handed_on = true;
        for (const auto& [v, created, permanent] : vals) {
            // Values with little life left go too: with the creation time
            // they keep their remaining lifetime, and dropped here without
            // a copy elsewhere they would be lost before their time.
            if (!permanent && created + getType(v->type).expiration <= now)
                continue;
            const bool started = start_announce ? start_announce(key, af, v, donecb, created, false)
                                                : announce(key, af, v, donecb, created, false);
            if (started)
                ++announced;
            else
                handed_on = false;
        }
        // Values that could not be handed on stay here.
        if (handed_on)
            (af == AF_INET ? want4 : want6) = false;
    }
    if (!want4 && !want6) {
        if (logger)
            logger->d(key, "Discarding storage values %s", key.toString().c_str());
        store->storageClear(key);
    }
    return announced;
}

void Dht::handOnToNewNode(const std::shared_ptr<Node>& node)
{
    if (!node || !node->id || node->id == node_id || node->isExpired())
        return;
    const auto& keys = store->getStore();
    if (keys.empty())
        return;
    const auto now = time();
    if (!new_nodes_seen.insert({node->id, InfoHash {}}, now, MAX_STORAGE_MAINTENANCE_EXPIRE_TIME, HAND_ON_MEMORY))
        return;
    // Only keys in the subtree this node shares with the new one (a few
    // levels wider) can have both among their closest.
    const unsigned common = InfoHash::commonBits(node_id, node->id);
    const unsigned prefix = common > HAND_ON_SLACK_BITS ? common - HAND_ON_SLACK_BITS : 0;
    InfoHash low = node_id, high = node_id;
    for (unsigned bit = prefix; bit < InfoHash::size() * 8; ++bit) {
        low.setBit(bit, false);
        high.setBit(bit, true);
    }
    const auto& table = buckets(node->getFamily());
    std::vector<InfoHash> targets;
    size_t looked = 0;
    for (auto it = keys.lower_bound(low); it != keys.end() && !(high < it->first); ++it) {
        if (++looked > HAND_ON_KEYS_PER_NODE)
            break;
        if (it->second.empty())
            continue;
        const auto& key = it->first;
        auto others = closestGoodNodes(table, key, now, TARGET_NODES + 1);
        others.erase(std::remove(others.begin(), others.end(), node), others.end());
        if (others.size() > TARGET_NODES)
            others.resize(TARGET_NODES);
        // One copy, not eight: only the closest holder this node knows of sends.
        if (!others.empty() && key.xorCmp(others.front()->id, node_id) < 0)
            continue;
        if (others.size() == TARGET_NODES && key.xorCmp(others.back()->id, node->id) < 0)
            continue;
        targets.emplace_back(key);
    }
    for (const auto& key : targets)
        if (handed_on.insert({node->id, key}, now, MAX_STORAGE_MAINTENANCE_EXPIRE_TIME, HAND_ON_MEMORY))
            handOn(node, key);
}

void Dht::repairKey(const InfoHash& key, bool again)
{
    auto st = store->findStorage(key);
    if (!st || st->empty())
        return;
    const auto now = time();
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        const auto nodes = closestGoodNodes(buckets(af), key, now, TARGET_NODES);
        // This node's rank among the closest.
        size_t rank = 0;
        while (rank < nodes.size() && key.xorCmp(nodes[rank]->id, node_id) < 0)
            ++rank;
        if (nodes.empty() || rank >= TARGET_NODES)
            continue;
        // Each holder looks after its neighbours in distance to the key, the
        // next closer and the next farther among the closest: every place
        // is watched by the holders beside it, at a fraction of the cost of
        // every holder probing all of them. A newcomer that holds nothing
        // has no maintenance to run, so it cannot be the one to do it.
        std::vector<std::shared_ptr<Node>> watched;
        if (rank > 0)
            watched.emplace_back(nodes[rank - 1]);
        if (rank < nodes.size() && rank + 1 < TARGET_NODES)
            watched.emplace_back(nodes[rank]);
        for (const auto& n : watched)
            if (handed_on.insert({n->id, key}, now, MAX_STORAGE_MAINTENANCE_EXPIRE_TIME / 2, HAND_ON_MEMORY))
                handOn(n, key, again);
    }
}

void Dht::handOn(const std::shared_ptr<Node>& node, const InfoHash& key, bool repair)
{
    if (logger)
        logger->d(key, node->id, "[storage %s] [node %s] handing values on to a new close node",
                  key.toString().c_str(), node->toString().c_str());
    ++handed_on_probes;
    network_engine.sendGetValues(
        node, key, holdingsQuery(), -1,
        [this, key, alive = std::weak_ptr<int>(lifetime)](const net::Request& req, net::RequestAnswer&& answer) {
            if (alive.expired() || answer.ntoken.empty())
                return;
            auto st = store->findStorage(key);
            if (!st)
                return;
            const auto now = time();
            // Copies: the sends below may end requests and run callbacks.
            std::vector<std::pair<std::shared_ptr<Value>, time_point>> vals;
            for (const auto& vs : st->getValues()) {
                if (vs.expiration <= now)
                    continue;
                const auto held = heldSeq(answer.fields, vs.data->id);
                if (held && *held >= vs.data->seq)
                    continue;
                // A permanent value lives on the new node as its owner's
                // next refresh says; the others keep their creation time.
                vals.emplace_back(vs.data, vs.expiration == time_point::max() ? time_point::max() : vs.created);
            }
            auto n = req.node;
            for (const auto& [v, created] : vals) {
                ++handed_on_values;
                network_engine.sendAnnounceValue(n, key, v, created, answer.ntoken, {}, {});
            }
        },
        [this, key, repair, alive = std::weak_ptr<int>(lifetime)](const net::Request&, bool over) {
            // The node is gone: the next closest one takes its place, once.
            if (over && repair && !alive.expired())
                repairKey(key, false);
        });
}

} // namespace dht
