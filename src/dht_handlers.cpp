// Write tokens and the handlers of remote requests.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/crypto.h>
#include <lorvane/logger.h>

#include <algorithm>

namespace dht {

// The good nodes of all buckets are gathered before any ordering, so a near node in a late bucket
// still wins. The result is shorter than count when fewer good nodes are known, and empty when
// there are none.
std::vector<std::shared_ptr<Node>> closestGoodNodes(const RoutingTable& table, const InfoHash& id, time_point now,
                                                    size_t count)
{
    std::vector<std::shared_ptr<Node>> nodes;
    for (const auto& b : table)
        for (const auto& n : b.nodes)
            if (n->isGood(now))
                nodes.emplace_back(n);
    const auto closer = [&](const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) {
        return id.xorCmp(a->id, b->id) < 0;
    };
    // partial_sort needs its middle iterator inside the vector: with count 8 and 5 good nodes,
    // keep is 5 and all five are sorted.
    const auto keep = std::min(count, nodes.size());
    std::partial_sort(nodes.begin(), nodes.begin() + keep, nodes.end(), closer);
    nodes.resize(keep);
    return nodes;
}

// Re-arms itself, so one call keeps the rotation going. tokenMatch accepts the current and the
// previous secret, so a token outlives one rotation: it holds for at least 15 minutes, and for up
// to 90 when made just after a rotation with both delays at 45.
void Dht::rotateSecrets()
{
    // Must come before the new draw, or tokens handed out under the present secret would stop
    // matching at once.
    oldsecret = secret;
    secret = std::uniform_int_distribution<uint64_t> {}(random_engine);
    const auto delay = uniform_duration_distribution<> {std::chrono::minutes(15), std::chrono::minutes(45)}(random_engine);
    armTimer(*rotate_secrets_timer, time() + delay, [this] { rotateSecrets(); });
}

// The token is a hash of secret, address and port, so nothing is stored per requester: tokenMatch
// computes it again from the sender's endpoint. The same host on another port gets a different
// token.
Blob Dht::makeToken(const asio::ip::udp::endpoint& addr, bool old) const
{
    const auto& address = addr.address();
    if (!address.is_v4() && !address.is_v6())
        return {};
    Blob data;
    // The longest input: 8 bytes of secret, 16 of an IPv6 address and 2 of port. An IPv4 address
    // makes it 14 bytes.
    data.reserve(8 + 16 + 2);
    const uint64_t s = old ? oldsecret : secret;
    // Low byte first by shifting, so the hashed input does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i)
        data.push_back(static_cast<uint8_t>(s >> (8 * i)));
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        data.insert(data.end(), b.begin(), b.end());
    } else {
        const auto b = address.to_v6().to_bytes();
        data.insert(data.end(), b.begin(), b.end());
    }
    const auto port = addr.port();
    data.push_back(static_cast<uint8_t>(port & 0xff));
    data.push_back(static_cast<uint8_t>(port >> 8));
    return crypto::hash(data, 32);
}

bool Dht::tokenMatch(const Blob& token, const asio::ip::udp::endpoint& addr) const
{
    // Must follow the hash length used in makeToken. It also turns away an empty token, which
    // would otherwise equal the empty blob makeToken returns for an address of neither family.
    if (token.size() != 32)
        return false;
    return token == makeToken(addr, false) || token == makeToken(addr, true);
}

// On a 401 the token held for the node is useless: each search of its family that lists the node
// forgets it and asks for values again, since a get answer brings a new token. A 404 answers the
// refresh of a value the node does not hold, and ends the request. Other codes change nothing
// here.
void Dht::onError(std::shared_ptr<net::Request> req, net::DhtProtocolException e)
{
    if (!req || !req->node)
        return;
    const auto& node = req->node;
    if (e.getCode() == 401) {
        if (logger)
            logger->e(node->id, "[node %s] token flush", node->toString().c_str());
        node->authError();
        const auto now = time();
        // A copy: sending may add nodes to these searches.
        auto srs = searches(node->getFamily());
        for (auto& s : srs) {
            auto& sr = s.second;
            for (auto& sn : sr->nodes) {
                if (sn->node != node)
                    continue;
                // With no token and the minimum reply time, SearchNode::isSynced is false for this
                // node until a reply renews both.
                sn->token.clear();
                sn->last_reply = time_point::min();
                searchSendGetValues(sr, nullptr, true);
                scheduleStep(*sr, now);
                // Leaves the loop right after the send, which may have grown sr->nodes and
                // invalidated the loop's iterators.
                break;
            }
        }
    } else if (e.getCode() == 404) {
        if (logger)
            logger->e(node->id, "[node %s] returned error 404: storage not found", node->toString().c_str());
        node->cancelRequest(req);
    }
}

void Dht::onReportedAddr(const InfoHash&, const asio::ip::udp::endpoint& addr)
{
    reportedAddr(addr);
}

// The reply itself is the answer. It carries no token and, unlike find and get answers, is not
// charged to the reply budget.
net::RequestAnswer Dht::onPing(std::shared_ptr<Node>)
{
    return {};
}

namespace {
/** Protocol error of a listen past the listener caps. */
constexpr uint16_t LISTEN_REFUSED_CODE {429};
const std::string LISTEN_REFUSED {"Listen refused: too many listeners"};

// Estimates of answer bytes for the reply budget, on the high side: the
// envelope with its ids, address, token and node records; each value's
// carried bytes, its owner key and record keys, and the heads of the parts
// a large value travels in.
constexpr size_t REPLY_HEAD_BYTES {160};
constexpr size_t NODE4_BYTES {26};
constexpr size_t NODE6_BYTES {38};
constexpr size_t VALUE_RECORD_BYTES {96};
constexpr size_t OWNER_KEY_BYTES {600};
constexpr size_t PART_HEAD_BYTES {48};
constexpr size_t FIELD_BYTES {12};
/** A value id in a notice of expired or refreshed values. */
constexpr size_t ID_BYTES {9};
/** Longest wait between two sends of a queue of updates. */
constexpr std::chrono::seconds PUSH_WAIT_MAX {1};
// Keeps the push timer from firing in a tight loop when only a few bytes are missing. It is also
// the whole wait when the rate is not positive.
constexpr std::chrono::milliseconds PUSH_WAIT_MIN {10};

// With a selection only the chosen fields count: two plain fields cost 24. Otherwise the whole
// value counts, with at least one part head: an ownerless value of 100 bytes that is smaller than
// one part costs 100 + 96 + 48 = 244.
size_t replyCost(const Value& v, const Query& q)
{
    if (!q.select.empty()) {
        size_t cost = 0;
        for (auto f : q.select.getSelection())
            cost += FIELD_BYTES + (f == Value::Field::UserType ? v.user_type.size() : 0)
                + (f == Value::Field::OwnerPk ? InfoHash::size() * 2 : 0);
        return cost;
    }
    const size_t carried = v.size();
    return carried + VALUE_RECORD_BYTES + (v.owner ? OWNER_KEY_BYTES : 0)
        + (carried / net::NetworkEngine::VALUE_PART_SIZE + 1) * PART_HEAD_BYTES;
}
} // namespace

// want is a bit set: 1 asks for IPv4 nodes, 2 for IPv6 nodes, 3 for both. The token in the answer
// is bound to the asker's endpoint, which must echo it in a later listen, put or refresh.
net::RequestAnswer Dht::onFindNode(std::shared_ptr<Node> node, const InfoHash& target, int8_t want)
{
    net::RequestAnswer answer;
    answer.ntoken = makeToken(node->getAddr(), false);
    const auto now = time();
    if (want & 1)
        answer.nodes4 = closestGoodNodes(buckets(AF_INET), target, now, TARGET_NODES);
    if (want & 2)
        answer.nodes6 = closestGoodNodes(buckets(AF_INET6), target, now, TARGET_NODES);
    // Charged like a get answer without values.
    std::vector<std::shared_ptr<Value>> none;
    // May throw ReplyDropped, in which case the answer built above is discarded.
    chargeReply(node->getAddr(), answer.ntoken.size() + answer.nodes4.size() * NODE4_BYTES
                    + answer.nodes6.size() * NODE6_BYTES, none, Query {});
    return answer;
}


// Returns the account brought up to now; an address not in the map starts with a full second's
// worth. A later call may sweep the entry away, so use the reference at once and do not keep it.
ReplyBudget::Account& ReplyBudget::account(const asio::ip::address& addr, time_point now)
{
    if (accounts.size() >= sweep_at) {
        // A full account is the same as none: dropping them bounds the map
        // by the addresses heard from within one second.
        for (auto it = accounts.begin(); it != accounts.end();)
            it = it->second.last + std::chrono::seconds(1) <= now ? accounts.erase(it) : std::next(it);
        // The threshold moves to twice the survivors, so the full scan runs rarely even when many
        // accounts are active: 3000 left means the next sweep at 6000.
        sweep_at = std::max<size_t>(1024, accounts.size() * 2);
    }
    auto it = accounts.find(addr);
    if (it == accounts.end())
        return accounts.emplace(addr, Account {now, rate}).first->second;
    auto& a = it->second;
    // A clock that has not moved forward adds nothing and keeps last, so no span is counted twice.
    if (now > a.last) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - a.last).count();
        // With a rate of 1000 and a level of -500, 250 ms add 250 and leave -250. Floating point
        // avoids the overflow that rate times nanoseconds could cause in 64 bits.
        const long double refill = static_cast<long double>(rate) * elapsed / 1e9L;
        // The cap is tested before the cast, because the refill after a long silence may not fit
        // an int64_t.
        a.level = refill >= static_cast<long double>(rate - a.level) ? rate : a.level + static_cast<int64_t>(refill);
        a.last = now;
    }
    return a;
}

// Finds or creates the record of addr, sweeping stale ones first when the map has grown. As with
// account, the reference must not be kept across another call.
ReplyBudget::Receiver& ReplyBudget::receiver(const asio::ip::address& addr, time_point now)
{
    if (receivers.size() >= receivers_sweep_at) {
        // What is stale is the same as nothing: the map holds the addresses
        // confirmed lately and those pinged within the ping interval.
        for (auto it = receivers.begin(); it != receivers.end();) {
            const auto& r = it->second;
            // Both times must be unset or past. Dropping a record for its old confirmation alone
            // would forget a recent ping and let pingDue allow another too early.
            const bool stale = (r.confirmed == time_point::min() || r.confirmed + RECEIVER_TIME <= now)
                && (r.pinged == time_point::min() || r.pinged + RECEIVER_PING_INTERVAL <= now);
            it = stale ? receivers.erase(it) : std::next(it);
        }
        receivers_sweep_at = std::max<size_t>(1024, receivers.size() * 2);
    }
    // A new record has both times at the minimum, meaning neither confirmed nor pinged.
    return receivers[addr];
}

// Call this only after proof that addr receives, such as a matching token: it lifts the
// amplification limit in chargeReply for RECEIVER_TIME. Nothing is recorded without a rate, as
// isReceiver then accepts everyone.
void ReplyBudget::setReceiver(const asio::ip::address& addr, time_point now)
{
    if (unlimited())
        return;
    receiver(addr, now).confirmed = now;
}

// Looks up without creating a record, so asking about unknown addresses does not grow the map. A
// confirmation counts for 120 minutes from the last setReceiver.
bool ReplyBudget::isReceiver(const asio::ip::address& addr, time_point now) const
{
    if (unlimited())
        return true;
    auto it = receivers.find(addr);
    return it != receivers.end() && it->second.confirmed != time_point::min()
        && it->second.confirmed + RECEIVER_TIME > now;
}

// A true result starts the next interval, so the caller has to send the ping. After one at second
// 0, a call at second 3 gets false and one at second 5 gets true.
bool ReplyBudget::pingDue(const asio::ip::address& addr, time_point now)
{
    auto& r = receiver(addr, now);
    if (r.pinged != time_point::min() && r.pinged + RECEIVER_PING_INTERVAL > now)
        return false;
    r.pinged = now;
    return true;
}

size_t ReplyBudget::available(const asio::ip::address& addr, time_point now)
{
    if (unlimited())
        return SIZE_MAX;
    const auto level = account(addr, now).level;
    // The level can be negative after an oversized push; converted directly it would become a huge
    // size_t.
    return level > 0 ? static_cast<size_t>(level) : 0;
}

// The level may go below zero: flushPush lets one item larger than a second's worth leave a full
// account. At a rate of 1000, an item of 3000 bytes leaves -2000.
void ReplyBudget::charge(const asio::ip::address& addr, time_point now, size_t bytes)
{
    if (unlimited())
        return;
    account(addr, now).level -= static_cast<int64_t>(bytes);
}

// Decides whether an answer may go and trims values in place to what fits, so the caller sends
// just what was charged. It throws ReplyDropped when the head does not fit, when no value fits, or
// when an unconfirmed address would get only a part. With 1000 bytes left, a head of 50 and values
// of 244 each, the cost runs 210, 454, 698, 942: three values go.
void Dht::chargeReply(const asio::ip::udp::endpoint& addr, size_t head, std::vector<std::shared_ptr<Value>>& values,
                      const Query& q)
{
    if (reply_budget->unlimited())
        return;
    const auto now = time();
    const auto address = addr.address();
    size_t left = reply_budget->available(address, now);
    // A source that has not shown it receives what is sent there may be
    // forged: what it draws stays within a fixed multiple of what came.
    // No datagram at all (0) is a handler called by the node itself.
    const auto received = network_engine.lastReceivedBytes();
    const bool receiver = received == 0 || reply_budget->isReceiver(address, now);
    // A request of 100 bytes from an unconfirmed address draws at most 6400, or less if its budget
    // is lower.
    if (!receiver)
        left = std::min(left, UNCONFIRMED_AMPLIFICATION * received);
    size_t cost = REPLY_HEAD_BYTES + head;
    if (cost > left) {
        if (logger)
            logger->d("[node %s] reply budget used up: answer dropped", addr.address().to_string().c_str());
        // A confirmed address only has to wait for its refill; for an unconfirmed one the answer
        // to this ping lifts the tighter limit.
        if (!receiver)
            pingUnconfirmed(addr);
        throw ReplyDropped();
    }
    // Values go in storage order as long as they fit; the rest waits for
    // the requester's next period.
    size_t kept = 0;
    // Stops at the first value that does not fit, even if a smaller one follows, which keeps the
    // values sent a prefix of the storage order.
    for (; kept < values.size(); ++kept) {
        const auto c = replyCost(*values[kept], q);
        if (cost + c > left)
            break;
        cost += c;
    }
    if (kept < values.size()) {
        if (!receiver || kept == 0) {
            // A part, or nothing, would look like all there is. The
            // request's retry is answered once the address has answered the
            // ping, or once the budget has refilled.
            if (logger)
                logger->d("[node %s] answer held until the address answers a ping",
                          addr.address().to_string().c_str());
            if (!receiver)
                pingUnconfirmed(addr);
            throw ReplyDropped();
        }
        if (logger)
            logger->d("[node %s] reply budget: %zu of %zu values sent", addr.address().to_string().c_str(), kept,
                      values.size());
        values.resize(kept);
    }
    // Reached only when the answer goes out, so dropped answers cost the address nothing.
    reply_budget->charge(address, now, cost);
}

// The interval is kept per address, so requests from many ports of one host still draw a single
// ping per period.
void Dht::pingUnconfirmed(const asio::ip::udp::endpoint& addr)
{
    if (!reply_budget->pingDue(addr.address(), time()))
        return;
    // The answer confirms the address through the engine's answer hook.
    network_engine.sendPing(asio::ip::udp::endpoint(addr), nullptr, nullptr);
}

// Merges an update into what already waits for this listener and tries to send at once. What does
// not fit stays queued for the timer, and an emptied queue is erased, so an entry exists only
// while something waits.
void Dht::queuePush(const std::shared_ptr<Node>& node, uint64_t sid, const InfoHash& key, bool initial,
                    const std::vector<std::shared_ptr<Value>>& values, const std::vector<Value::Id>& expired,
                    const std::vector<Value::Id>& refreshed)
{
    auto& q = pushes->queues[Pushes::Key {key, node.get(), sid}];
    // The map key holds a bare Node pointer. This shared pointer keeps the node alive, so its
    // address cannot be reused by another node while the entry exists.
    if (!q.node)
        q.node = node;
    // Stays set across merges until flushPush has sent a batch of values.
    q.initial = q.initial || initial;
    // Each list holds an id once: what waits for one listener is bounded by
    // the ids of the key, whatever the number of changes.
    for (const auto& v : values)
        if (v && q.queued.emplace(v->id).second)
            q.values.emplace_back(v->id);
    for (auto id : expired)
        if (q.expired.size() < MAX_VALUES_PER_KEY)
            q.expired.emplace(id);
    // An id already queued as a value needs no refresh notice, since the value itself will be
    // sent.
    for (auto id : refreshed)
        if (!q.queued.count(id) && q.refreshed.size() < MAX_VALUES_PER_KEY)
            q.refreshed.emplace(id);
    // Zero means nothing is left to send or the listener is gone. The erase below ends the life of
    // q, so q must not be used after it.
    const auto need = flushPush(key, sid, q);
    if (need)
        schedulePushes(need);
    else
        pushes->queues.erase(Pushes::Key {key, node.get(), sid});
}

// Sends what the budget allows, in the order expired, refreshed, values. Returns 0 when the queue
// can be dropped, otherwise roughly how many bytes are missing, which schedulePushes turns into a
// wait.
size_t Dht::flushPush(const InfoHash& key, uint64_t sid, PushQueue& q)
{
    auto* st = store->findStorage(key);
    const Listener* l = nullptr;
    if (st) {
        auto of_node = st->listeners.find(q.node);
        if (of_node != st->listeners.end()) {
            auto it = of_node->second.find(sid);
            if (it != of_node->second.end())
                l = &it->second;
        }
    }
    // The listener was removed while updates waited; returning 0 makes the callers drop the queue.
    if (!l)
        return 0;
    const auto now = time();
    const auto& to = l->endpoint;
    const auto address = to.address();
    const bool unlimited = reply_budget->unlimited();
    auto available = [&] { return unlimited ? SIZE_MAX : reply_budget->available(address, now); };
    // A full budget always lets one item go: an update larger than one
    // second's worth would otherwise wait for ever.
    auto allowed = [&](size_t cost, size_t left) { return cost <= left || left >= reply_budget->capacity(); };
    const auto token = makeToken(to, false);
    const auto sock = static_cast<uint32_t>(sid);

    for (bool expired : {true, false}) {
        auto& ids = expired ? q.expired : q.refreshed;
        if (ids.empty())
            continue;
        const size_t cost = REPLY_HEAD_BYTES + token.size() + ids.size() * ID_BYTES;
        const auto left = available();
        // The notice goes whole or not at all. Returning here holds back the later kinds too,
        // which keeps the order, and the difference is above zero because allowed failed.
        if (!allowed(cost, left))
            return cost - left;
        if (!unlimited)
            reply_budget->charge(address, now, cost);
        std::vector<Value::Id> list(ids.begin(), ids.end());
        ids.clear();
        if (expired)
            network_engine.tellListenerExpired(q.node, sock, key, token, list, l->version, to);
        else
            network_engine.tellListenerRefreshed(q.node, sock, key, token, list, l->version, to);
    }

    if (q.values.empty())
        return 0;
    std::vector<std::shared_ptr<Node>> nodes4, nodes6;
    size_t cost = REPLY_HEAD_BYTES + token.size();
    int8_t want = 0;
    // Only the first batch carries nodes, for both families (1 + 2), and they are counted before
    // any value.
    if (q.initial) {
        want = 3;
        nodes4 = closestGoodNodes(buckets(AF_INET), key, now, TARGET_NODES);
        nodes6 = closestGoodNodes(buckets(AF_INET6), key, now, TARGET_NODES);
        cost += nodes4.size() * NODE4_BYTES + nodes6.size() * NODE6_BYTES;
    }
    const auto left = available();
    const auto filter = l->query.where.getFilter();
    std::vector<std::shared_ptr<Value>> batch;
    size_t taken = 0;
    size_t need = 0;
    for (; taken < q.values.size(); ++taken) {
        // Ids are queued rather than values, so what goes out is the value as stored now, checked
        // against the filter again.
        auto v = st->getById(q.values[taken]);
        // Gone since: its expiry notice is queued instead.
        if (!v || (filter && !filter(*v)))
            continue;
        const auto c = replyCost(*v, l->query);
        // Only the first value may exceed the budget. left is not reduced in this loop, so using
        // allowed throughout would let the whole queue through on a full account.
        if (!(batch.empty() ? allowed(cost + c, left) : cost + c <= left)) {
            // With cost 500, c 700 and left 900, 300 bytes are missing.
            need = cost + c - std::min(left, cost + c);
            break;
        }
        cost += c;
        batch.emplace_back(std::move(v));
    }
    // taken counts the skipped ids as well as the sent ones. Forgetting them here lets a later
    // change of the same value be queued again.
    for (size_t i = 0; i < taken; ++i)
        q.queued.erase(q.values[i]);
    q.values.erase(q.values.begin(), q.values.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!batch.empty()) {
        if (!unlimited)
            reply_budget->charge(address, now, cost);
        // Cleared only once a batch goes, so that the nodes are not lost when nothing fits. The
        // log below must stay ahead of the send, which moves batch away.
        q.initial = false;
        if (logger)
            logger->d(key, q.node->id, "[node %s] sending %zu values to listener, %zu waiting",
                      to.address().to_string().c_str(), batch.size(), q.values.size());
        network_engine.tellListener(q.node, sock, key, want, token, std::move(nodes4), std::move(nodes6),
                                    std::move(batch), l->query, l->version, to);
    }
    // Callers read 0 as finished, so values still waiting report at least 1.
    return q.values.empty() ? 0 : std::max<size_t>(need, 1);
}

// Waits need / rate seconds, held between 10 ms and 1 s: at 10000 bytes per second, 500 missing
// bytes give 50 ms, while 5 would give 0.5 ms and are raised to 10.
void Dht::schedulePushes(size_t need)
{
    const auto rate = reply_budget->getRate();
    auto wait = rate > 0 ? std::chrono::duration_cast<duration>(std::chrono::duration<double>(
                               static_cast<double>(need) / static_cast<double>(rate)))
                         : duration(PUSH_WAIT_MIN);
    wait = std::max<duration>(PUSH_WAIT_MIN, std::min<duration>(PUSH_WAIT_MAX, wait));
    const auto when = time() + wait;
    // An earlier wake-up still ahead serves this need too, since flushPushes tries each queue. A
    // time already past does not count as pending.
    if (pushes->at <= when && pushes->at > time())
        return;
    pushes->at = when;
    if (!pushes->timer)
        pushes->timer = makeTimer();
    armTimer(*pushes->timer, when, [this] {
        // Reset before the flush, or the schedulePushes call inside it could take this fired timer
        // for one still pending.
        pushes->at = time_point::max();
        flushPushes();
    });
}

void Dht::flushPushes()
{
    size_t need = 0;
    for (auto it = pushes->queues.begin(); it != pushes->queues.end();) {
        const auto n = flushPush(std::get<0>(it->first), std::get<2>(it->first), it->second);
        if (n) {
            // The smallest need sets the next wake-up, as all accounts refill at the same rate:
            // needs of 800 and 200 give 200.
            need = need ? std::min(need, n) : n;
            ++it;
        } else
            it = pushes->queues.erase(it);
    }
    if (need)
        schedulePushes(need);
}

// Answers with a token, the closest good nodes and the stored values matching q.where. The
// selection in q only affects the cost here. chargeReply may then shorten the values or drop the
// answer, so the count logged before it can be higher than what is sent.
net::RequestAnswer Dht::onGetValues(std::shared_ptr<Node> node, const InfoHash& key, int8_t want, const Query& q)
{
    if (!key) {
        if (logger)
            logger->w("[node %s] Eek! Got get_values with no info_hash", node->toString().c_str());
        throw net::DhtProtocolException(203, net::DhtProtocolException::GET_NO_INFOHASH);
    }
    net::RequestAnswer answer;
    answer.ntoken = makeToken(node->getAddr(), false);
    const auto now = time();
    answer.nodes4 = closestGoodNodes(buckets(AF_INET), key, now, TARGET_NODES);
    answer.nodes6 = closestGoodNodes(buckets(AF_INET6), key, now, TARGET_NODES);
    auto st = store->findStorage(key);
    if (st && !st->empty()) {
        answer.values = st->get(q.where);
        if (logger)
            logger->d(key, "[node %s] sending %u values", node->toString().c_str(),
                      static_cast<unsigned>(answer.values.size()));
    }
    // Both node lists are filled whatever want says; only the wanted ones are charged.
    const size_t head = answer.ntoken.size() + ((want & 1) ? answer.nodes4.size() * NODE4_BYTES : 0)
        + ((want & 2) ? answer.nodes6.size() * NODE6_BYTES : 0);
    chargeReply(node->getAddr(), head, answer.values, q);
    return answer;
}

// The checks run from key to token to budget, and the listener is stored only after all of them,
// so a refused request leaves none behind.
net::RequestAnswer Dht::onListen(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                 uint32_t socket_id, const Query& q, int version)
{
    if (!key) {
        if (logger)
            logger->w(node->id, "[node %s] listen with no info_hash", node->toString().c_str());
        throw net::DhtProtocolException(203, net::DhtProtocolException::LISTEN_NO_INFOHASH);
    }
    // Has to precede setReceiver: only a matching token shows that something sent to this endpoint
    // arrived.
    if (!tokenMatch(token, node->getAddr())) {
        if (logger)
            logger->w(key, node->id, "[node %s] incorrect token %s for 'listen'", node->toString().c_str(),
                      key.toString().c_str());
        throw net::DhtProtocolException(401, net::DhtProtocolException::LISTEN_WRONG_TOKEN);
    }
    // The token went to this endpoint alone: it receives what is sent there.
    reply_budget->setReceiver(node->getAddr().address(), time());
    // An address out of budget gets no answer, and no listener that would
    // be sent the values later.
    if (!reply_budget->unlimited() && reply_budget->available(node->getAddr().address(), time()) < REPLY_HEAD_BYTES) {
        if (logger)
            logger->d(key, node->id, "[node %s] reply budget used up: listen dropped", node->toString().c_str());
        throw ReplyDropped();
    }
    // Both limits become the same 429 error for the requester; other results count as accepted.
    switch (store->storageAddListener(key, node, socket_id, q, version, node->getAddr())) {
    case LocalStorage::ListenResult::AddressLimit:
    case LocalStorage::ListenResult::ListenerLimit:
        if (logger)
            logger->w(key, node->id, "[node %s] listen for %s refused: too many listeners", node->toString().c_str(),
                      key.toString().c_str());
        throw net::DhtProtocolException(LISTEN_REFUSED_CODE, LISTEN_REFUSED);
    default:
        break;
    }
    return {};
}

// Each value takes one of three ways: identical to the stored one, an edit of it, or new.
// stored_ids collects the ids held afterwards, and a put with values of which none is held ends in
// a refusal.
net::RequestAnswer Dht::onAnnounce(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                   const std::vector<std::shared_ptr<Value>>& values, const time_point& created)
{
    if (!key) {
        if (logger)
            logger->w(node->id, "put with no info_hash");
        throw net::DhtProtocolException(203, net::DhtProtocolException::PUT_NO_INFOHASH);
    }
    if (!tokenMatch(token, node->getAddr())) {
        if (logger)
            logger->w(key, node->id, "[node %s] incorrect token %s for 'put'", node->toString().c_str(),
                      key.toString().c_str());
        throw net::DhtProtocolException(401, net::DhtProtocolException::PUT_WRONG_TOKEN);
    }
    reply_budget->setReceiver(node->getAddr().address(), time());
    // Only the values stored are acknowledged: an acknowledged value counts
    // as kept here for its owner, who would not put it elsewhere. A put of
    // which nothing is kept is refused at once, so that the putter neither
    // sends it again nor takes this node for dead.
    const auto refused = [] {
        return net::DhtProtocolException(net::DhtProtocolException::PUT_REFUSED_CODE,
                                         net::DhtProtocolException::PUT_REFUSED);
    };
    net::RequestAnswer answer;
    answer.stored_ids.emplace();
    const auto now = time();
    const auto closest = closestGoodNodes(buckets(node->getFamily()), key, now, SEARCH_GOOD_NODES);
    // Refuses when enough good nodes are known and even the farthest of the closest ones is nearer
    // to the key than this node. With fewer than TARGET_NODES known, the put is accepted rather
    // than judged on too little.
    if (closest.size() >= TARGET_NODES && key.xorCmp(closest.back()->id, node_id) < 0) {
        if (logger)
            logger->w(key, node->id, "[node %s] announce too far from the target. Dropping value.",
                      node->toString().c_str());
        throw refused();
    }
    // A creation time in the future counts as now, so a putter cannot stretch the lifetime by
    // dating ahead.
    const auto when = std::min(created, now);
    for (const auto& v : values) {
        if (!v)
            continue;
        if (v->id == Value::INVALID_ID) {
            if (logger)
                logger->w(key, node->id, "[value %s] incorrect value id", key.toString().c_str());
            throw net::DhtProtocolException(203, net::DhtProtocolException::PUT_INVALID_ID);
        }
        auto lv = getLocalById(key, v->id);
        bool stored = false;
        if (lv && *lv == *v) {
            // A copy handed on with its creation time keeps the lifetime it
            // has: only a put of now renews it.
            stored = created < now || store->storageRefresh(key, v->id);
            if (logger)
                logger->d(key, node->id, "[store %s] [node %s] refreshed value %016lx", key.toString().c_str(),
                          node->toString().c_str(), static_cast<unsigned long>(v->id));
        } else if (lv) {
            // The type of the stored value decides, not that of the new one, so an edit cannot
            // choose its own policy by changing type.
            const auto& type = getType(lv->type);
            // The policy works on its own pointer, so v still names the id to acknowledge below.
            auto nv = v;
            if (type.editPolicy(key, lv, nv, node->id, node->getAddr())) {
                if (logger)
                    logger->d(key, node->id, "[store %s] editing %s", key.toString().c_str(), nv->toString().c_str());
                stored = nv && store->storageStore(key, nv, when, node->getAddr(), false);
            } else if (logger)
                logger->d(key, node->id, "[store %s] rejecting edition of %s because of storage policy",
                          key.toString().c_str(), v->toString().c_str());
        } else {
            const auto& type = getType(v->type);
            auto nv = v;
            if (type.storePolicy(key, nv, node->id, node->getAddr())) {
                stored = nv && store->storageStore(key, nv, when, node->getAddr(), false);
            } else if (logger)
                logger->d(key, node->id, "[store %s] rejecting storage of %s", key.toString().c_str(),
                          v->toString().c_str());
        }
        if (stored)
            answer.stored_ids->push_back(v->id);
    }
    // An empty put is not refused: it gets an empty list of ids.
    if (answer.stored_ids->empty() && !values.empty())
        throw refused();
    return answer;
}

// Renews a value already held without its data being sent again. The token is checked first, as in
// onAnnounce, and success is an empty answer.
net::RequestAnswer Dht::onRefresh(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                  const uint64_t& vid)
{
    if (!tokenMatch(token, node->getAddr())) {
        if (logger)
            logger->w(key, node->id, "[node %s] incorrect token %s for 'put'", node->toString().c_str(),
                      key.toString().c_str());
        throw net::DhtProtocolException(401, net::DhtProtocolException::PUT_WRONG_TOKEN);
    }
    reply_budget->setReceiver(node->getAddr().address(), time());
    // Searches put a value again after a 404: answering success for an id
    // not held would let an announced value vanish.
    if (!store->storageRefresh(key, vid)) {
        if (logger)
            logger->d(key, node->id, "[store %s] [node %s] got refresh for unknown value", key.toString().c_str(),
                      node->toString().c_str());
        throw net::DhtProtocolException(404, net::DhtProtocolException::STORAGE_NOT_FOUND);
    }
    if (logger)
        logger->d(key, node->id, "[store %s] [node %s] refreshed value %016lx", key.toString().c_str(),
                  node->toString().c_str(), static_cast<unsigned long>(vid));
    return {};
}

} // namespace dht
