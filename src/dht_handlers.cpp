// Write tokens and the handlers of remote requests.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/crypto.h>
#include <lorvane/logger.h>

#include <algorithm>

namespace dht {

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
    const auto keep = std::min(count, nodes.size());
    std::partial_sort(nodes.begin(), nodes.begin() + keep, nodes.end(), closer);
    nodes.resize(keep);
    return nodes;
}

void Dht::rotateSecrets()
{
    oldsecret = secret;
    secret = std::uniform_int_distribution<uint64_t> {}(random_engine);
    const auto delay = uniform_duration_distribution<> {std::chrono::minutes(15), std::chrono::minutes(45)}(random_engine);
    armTimer(*rotate_secrets_timer, time() + delay, [this] { rotateSecrets(); });
}

Blob Dht::makeToken(const asio::ip::udp::endpoint& addr, bool old) const
{
    const auto& address = addr.address();
    if (!address.is_v4() && !address.is_v6())
        return {};
    Blob data;
    data.reserve(8 + 16 + 2);
    const uint64_t s = old ? oldsecret : secret;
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
    if (token.size() != 32)
        return false;
    return token == makeToken(addr, false) || token == makeToken(addr, true);
}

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
                sn->token.clear();
                sn->last_reply = time_point::min();
                searchSendGetValues(sr, nullptr, true);
                scheduleStep(*sr, now);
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

net::RequestAnswer Dht::onPing(std::shared_ptr<Node>)
{
    return {};
}

net::RequestAnswer Dht::onFindNode(std::shared_ptr<Node> node, const InfoHash& target, int8_t want)
{
    net::RequestAnswer answer;
    answer.ntoken = makeToken(node->getAddr(), false);
    const auto now = time();
    if (want & 1)
        answer.nodes4 = closestGoodNodes(buckets(AF_INET), target, now, TARGET_NODES);
    if (want & 2)
        answer.nodes6 = closestGoodNodes(buckets(AF_INET6), target, now, TARGET_NODES);
    return answer;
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

ReplyBudget::Account& ReplyBudget::account(const asio::ip::address& addr, time_point now)
{
    if (accounts.size() >= sweep_at) {
        // A full account is the same as none: dropping them bounds the map
        // by the addresses heard from within one second.
        for (auto it = accounts.begin(); it != accounts.end();)
            it = it->second.last + std::chrono::seconds(1) <= now ? accounts.erase(it) : std::next(it);
        sweep_at = std::max<size_t>(1024, accounts.size() * 2);
    }
    auto it = accounts.find(addr);
    if (it == accounts.end())
        return accounts.emplace(addr, Account {now, rate}).first->second;
    auto& a = it->second;
    if (now > a.last) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - a.last).count();
        const long double refill = static_cast<long double>(rate) * elapsed / 1e9L;
        a.level = refill >= static_cast<long double>(rate - a.level) ? rate : a.level + static_cast<int64_t>(refill);
        a.last = now;
    }
    return a;
}

size_t ReplyBudget::available(const asio::ip::address& addr, time_point now)
{
    if (unlimited())
        return SIZE_MAX;
    const auto level = account(addr, now).level;
    return level > 0 ? static_cast<size_t>(level) : 0;
}

void ReplyBudget::charge(const asio::ip::address& addr, time_point now, size_t bytes)
{
    if (unlimited())
        return;
    account(addr, now).level -= static_cast<int64_t>(bytes);
}

void Dht::chargeReply(const asio::ip::udp::endpoint& addr, size_t head, std::vector<std::shared_ptr<Value>>& values,
                      const Query& q)
{
    if (reply_budget->unlimited())
        return;
    const auto now = time();
    const auto address = addr.address();
    const size_t left = reply_budget->available(address, now);
    size_t cost = REPLY_HEAD_BYTES + head;
    if (cost > left) {
        if (logger)
            logger->d("[node %s] reply budget used up: answer dropped", addr.address().to_string().c_str());
        throw ReplyDropped();
    }
    // Values go in storage order as long as they fit; the rest waits for
    // the requester's next period.
    size_t kept = 0;
    for (; kept < values.size(); ++kept) {
        const auto c = replyCost(*values[kept], q);
        if (cost + c > left)
            break;
        cost += c;
    }
    if (kept < values.size()) {
        if (logger)
            logger->d("[node %s] reply budget: %zu of %zu values sent", addr.address().to_string().c_str(), kept,
                      values.size());
        values.resize(kept);
    }
    reply_budget->charge(address, now, cost);
}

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
    const size_t head = answer.ntoken.size() + ((want & 1) ? answer.nodes4.size() * NODE4_BYTES : 0)
        + ((want & 2) ? answer.nodes6.size() * NODE6_BYTES : 0);
    chargeReply(node->getAddr(), head, answer.values, q);
    return answer;
}

net::RequestAnswer Dht::onListen(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                 uint32_t socket_id, const Query& q, int version)
{
    if (!key) {
        if (logger)
            logger->w(node->id, "[node %s] listen with no info_hash", node->toString().c_str());
        throw net::DhtProtocolException(203, net::DhtProtocolException::LISTEN_NO_INFOHASH);
    }
    if (!tokenMatch(token, node->getAddr())) {
        if (logger)
            logger->w(key, node->id, "[node %s] incorrect token %s for 'listen'", node->toString().c_str(),
                      key.toString().c_str());
        throw net::DhtProtocolException(401, net::DhtProtocolException::LISTEN_WRONG_TOKEN);
    }
    // An address out of budget gets no answer, and no listener that would
    // be sent the values later.
    if (!reply_budget->unlimited() && reply_budget->available(node->getAddr().address(), time()) < REPLY_HEAD_BYTES) {
        if (logger)
            logger->d(key, node->id, "[node %s] reply budget used up: listen dropped", node->toString().c_str());
        throw ReplyDropped();
    }
    switch (store->storageAddListener(key, node, socket_id, q, version)) {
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
    // Only the values stored are acknowledged: an acknowledged value counts
    // as kept here for its owner, who would not put it elsewhere.
    net::RequestAnswer answer;
    answer.stored_ids.emplace();
    const auto now = time();
    const auto closest = closestGoodNodes(buckets(node->getFamily()), key, now, SEARCH_GOOD_NODES);
    if (closest.size() >= TARGET_NODES && key.xorCmp(closest.back()->id, node_id) < 0) {
        if (logger)
            logger->w(key, node->id, "[node %s] announce too far from the target. Dropping value.",
                      node->toString().c_str());
        return answer;
    }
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
            const auto& type = getType(lv->type);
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
    return answer;
}

net::RequestAnswer Dht::onRefresh(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                  const uint64_t& vid)
{
    if (!tokenMatch(token, node->getAddr())) {
        if (logger)
            logger->w(key, node->id, "[node %s] incorrect token %s for 'put'", node->toString().c_str(),
                      key.toString().c_str());
        throw net::DhtProtocolException(401, net::DhtProtocolException::PUT_WRONG_TOKEN);
    }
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
