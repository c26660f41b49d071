// Write tokens and the handlers of remote requests.
#include "dht_internal.h"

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

net::RequestAnswer Dht::onGetValues(std::shared_ptr<Node> node, const InfoHash& key, int8_t, const Query&)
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
    // Values join the answer once the node keeps a local store.
    return answer;
}

net::RequestAnswer Dht::onListen(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token, uint32_t,
                                 const Query&, int)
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
    return {};
}

net::RequestAnswer Dht::onAnnounce(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                   const std::vector<std::shared_ptr<Value>>& values, const time_point&)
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
    const auto closest = closestGoodNodes(buckets(node->getFamily()), key, time(), SEARCH_GOOD_NODES);
    if (closest.size() >= TARGET_NODES && key.xorCmp(closest.back()->id, node_id) < 0) {
        if (logger)
            logger->w(key, node->id, "[node %s] announce too far from the target. Dropping value.",
                      node->toString().c_str());
        return {};
    }
    for (const auto& v : values) {
        if (v->id == Value::INVALID_ID) {
            if (logger)
                logger->w(key, node->id, "[value %s] incorrect value id", key.toString().c_str());
            throw net::DhtProtocolException(203, net::DhtProtocolException::PUT_INVALID_ID);
        }
    }
    // Values are kept once the node has a local store.
    return {};
}

net::RequestAnswer Dht::onRefresh(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                  const uint64_t&)
{
    if (!tokenMatch(token, node->getAddr())) {
        if (logger)
            logger->w(key, node->id, "[node %s] incorrect token %s for 'put'", node->toString().c_str(),
                      key.toString().c_str());
        throw net::DhtProtocolException(401, net::DhtProtocolException::PUT_WRONG_TOKEN);
    }
    // Nothing is stored yet, so every refresh concerns an unknown key.
    if (logger)
        logger->d(key, node->id, "[store %s] [node %s] got refresh for unknown value", key.toString().c_str(),
                  node->toString().c_str());
    throw net::DhtProtocolException(404, net::DhtProtocolException::STORAGE_NOT_FOUND);
}

} // namespace dht
