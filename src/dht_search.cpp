// Searches: making and reusing them, feeding them nodes, stepping them, and
// their get and find requests with what a reply does to them.
#include "dht_internal.h"

#include <lorvane/logger.h>
#include <lorvane/utils.h>

namespace dht {

namespace {
char familyChar(sa_family_t af)
{
    return af == AF_INET ? '4' : '6';
}

/**
 * Value requests of one paginated get that one node has in flight at once.
 * Each answer may carry a large value in parts, and a node keeps the parts
 * of only a few answers per sender: asking for a thousand values at once
 * would have most answers dropped and the node counted dead.
 */
constexpr size_t PAGES_IN_FLIGHT {16};

/** The value ids a node listed, still to be asked for one by one. */
struct PageQueue {
    std::deque<Value::Id> ids {};
    size_t in_flight {0};
    std::function<void(const std::shared_ptr<Node>&)> next {};
};
} // namespace

std::shared_ptr<Dht::Search> Dht::search(const InfoHash& key, sa_family_t af, GetCallback on_values,
                                         QueryCallback on_fields, DoneCallback on_done, Value::Filter f,
                                         const std::shared_ptr<Query>& q)
{
    if (!isRunning(af)) {
        if (logger)
            logger->e(key, "[search %s IPv%c] unsupported protocol", key.toString().c_str(), familyChar(af));
        if (on_done)
            on_done(false, {});
        return {};
    }
    auto& srs = searches(af);
    std::shared_ptr<Search> sr;
    auto it = srs.find(key);
    if (it != srs.end()) {
        sr = it->second;
        sr->done = false;
        sr->expired = false;
    } else {
        if (srs.size() < max_searches) {
            sr = std::make_shared<Search>();
        } else {
            auto reuse = std::find_if(srs.begin(), srs.end(), [](const SearchMap::value_type& s) {
                const auto& c = *s.second;
                return (c.done || c.expired) && c.announces.empty() && c.listeners.empty();
            });
            if (reuse == srs.end()) {
                if (logger)
                    logger->e(key, "[search %s IPv%c] maximum number of searches reached !", key.toString().c_str(),
                              familyChar(af));
                if (on_done)
                    on_done(false, {});
                return {};
            }
            sr = reuse->second;
            dht(af).taking_nodes.erase(reuse->first);
            srs.erase(reuse);
        }
        srs.emplace(key, sr);
        sr->af = af;
        sr->last_step = time_point::min();
        sr->target = key;
        sr->done = false;
        sr->expired = false;
        sr->nodes.clear();
        sr->nodes.reserve(SEARCH_NODES_RESERVE);
        sr->step_timer = makeTimer();
        if (!sr->listener_expiry_timer)
            sr->listener_expiry_timer = makeTimer();
        sr->step_handler = [this, ws = std::weak_ptr<Search>(sr)] { searchStep(ws); };
        if (logger)
            logger->w(key, "[search %s IPv%c] new search", key.toString().c_str(), familyChar(af));
    }
    const auto now = time();
    takeNodes(sr);
    sr->get(std::move(f), q, std::move(on_fields), std::move(on_values), std::move(on_done), now);
    refill(*sr);
    // Also a search without get steps at once: one made for its nodes alone
    // would otherwise wait for a node to be offered before it asks anyone.
    scheduleStep(*sr, now);
    return sr;
}

void Dht::takeNodes(const std::shared_ptr<Search>& sr)
{
    if (sr)
        dht(sr->af).taking_nodes[sr->target] = sr;
}

bool Dht::trySearchInsert(const std::shared_ptr<Node>& node)
{
    if (!node)
        return false;
    // Only searches with an operation are walked: a done one is revived by
    // its next operation, which refills it from the node cache.
    auto& taking = dht(node->getFamily()).taking_nodes;
    const auto now = time();
    bool inserted = false;
    // The live search at it, or none: a done or gone one leaves the index.
    auto live = [&](std::map<InfoHash, std::weak_ptr<Search>>::iterator it) {
        auto sr = it->second.lock();
        if (sr && !sr->done && sr->target == it->first)
            return sr;
        taking.erase(it);
        return std::shared_ptr<Search> {};
    };
    // Whether the walk goes on past sr: it took the node, or it is expired.
    auto offer = [&](Search& sr) {
        if (sr.insertNode(node, now, {})) {
            inserted = true;
            scheduleStep(sr, now);
            return true;
        }
        return sr.expired;
    };
    for (auto it = taking.lower_bound(node->id); it != taking.end();) {
        auto next = std::next(it);
        auto sr = live(it);
        if (sr && !offer(*sr))
            break;
        it = next;
    }
    for (auto it = taking.lower_bound(node->id); it != taking.begin();) {
        auto prev = std::prev(it);
        auto sr = live(prev);
        if (sr && !offer(*sr))
            break;
        // An erased entry leaves it in place: the next one down is its new prev.
        if (sr)
            it = prev;
    }
    return inserted;
}

unsigned Dht::refill(Search& sr)
{
    const auto now = time();
    sr.last_refill = now;
    const auto cached = network_engine.getCachedNodes(sr.target, sr.af, SEARCH_GOOD_NODES);
    if (cached.empty()) {
        if (logger)
            logger->e(sr.target, "[search %s IPv%c] no nodes from cache while refilling search",
                      sr.target.toString().c_str(), familyChar(sr.af));
        return 0;
    }
    unsigned inserted = 0;
    for (const auto& n : cached)
        if (sr.insertNode(n, now, {}))
            ++inserted;
    if (logger)
        logger->d(sr.target, "[search %s IPv%c] refilled search with %u nodes from node cache",
                  sr.target.toString().c_str(), familyChar(sr.af), inserted);
    return inserted;
}

void Dht::scheduleStep(Search& sr, time_point when)
{
    if (sr.step_timer)
        armTimer(*sr.step_timer, when, sr.step_handler);
}

void Dht::searchStep(std::weak_ptr<Search> ws)
{
    auto sr = ws.lock();
    if (!sr || sr->expired || sr->done)
        return;
    const auto now = time();
    if (logger)
        logger->d(sr->target, "[search %s IPv%c] step (%d requests)", sr->target.toString().c_str(),
                  familyChar(sr->af), static_cast<int>(sr->currentlySolicitedNodeCount()));
    sr->last_step = now;

    if (sr->last_refill + Node::NODE_EXPIRE_TIME < now
        && sr->nodes.size() - sr->getNumberOfBadNodes() <= SEARCH_GOOD_NODES - 1)
        refill(*sr);

    if (sr->isSynced(now)) {
        if (!sr->gets.empty() || !sr->announces.empty()) {
            sr->finishDoneGets();
            sr->checkAnnounced(0);
        }
        if (!sr->listeners.empty()) {
            // Listens go to the closest synced nodes; candidates do not count
            // towards the peers, so one that stops answering is made up for.
            size_t peers = 0;
            for (size_t i = 0; i < sr->nodes.size() && peers < SEARCH_LISTEN_PEERS; ++i) {
                auto& sn = *sr->nodes[i];
                if (!sn.isSynced(now))
                    continue;
                searchSynchedNodeListen(sr, sn);
                if (!sn.candidate)
                    ++peers;
            }
        }
        // Announces (dht_announce.cpp)
        searchSendAnnounceValue(sr);
        if (sr->gets.empty() && sr->announces.empty() && sr->listeners.empty())
            sr->setDone();
    }

    while (sr->currentlySolicitedNodeCount() < SEARCH_MAX_SOLICITED)
        if (!searchSendGetValues(sr, nullptr, true))
            break;

    // A search with no node yet waits while a ping of its family may still
    // bring one: an operation started right after a bootstrap would fail.
    const bool awaiting_nodes = sr->nodes.empty() && dht(sr->af).pending_pings > 0;
    if (!awaiting_nodes
        && sr->getNumberOfConsecutiveBadNodes() >= std::min(sr->nodes.size(), SEARCH_BAD_NODES_CAP)) {
        if (logger)
            logger->w(sr->target, "[search %s IPv%c] expired", sr->target.toString().c_str(), familyChar(sr->af));
        sr->expire();
        if (!public_node)
            connectivityChanged(sr->af);
    }
}

void Dht::expireSearches()
{
    const auto cutoff = time() - SEARCH_EXPIRE_TIME;
    for (auto* kad : {&kad4, &kad6})
        erase_if(kad->searches, [&](const SearchMap::value_type& s) {
            auto& sr = *s.second;
            if (!sr.gets.empty() || !sr.announces.empty() || !sr.listeners.empty() || sr.last_step >= cutoff)
                return false;
            if (logger)
                logger->d(sr.target, "[search %s] removing search", sr.target.toString().c_str());
            kad->taking_nodes.erase(s.first);
            sr.clear();
            return true;
        });
}

Dht::SearchNode* Dht::searchSendGetValues(const std::shared_ptr<Search>& sr, SearchNode* preferred, bool update)
{
    if (sr->done || sr->currentlySolicitedNodeCount() > SEARCH_MAX_SOLICITED - 1)
        return nullptr;
    const auto now = time();
    std::weak_ptr<Search> ws = sr;

    auto pick = [&](const std::shared_ptr<Query>& q, time_point up) -> SearchNode* {
        if (preferred && preferred->canGet(now, up, q))
            return preferred;
        for (auto& sn : sr->nodes)
            if (sn->canGet(now, up, q))
                return sn.get();
        return nullptr;
    };
    auto onDone = [this, ws](const std::shared_ptr<Query>& q) {
        return [this, ws, q](const net::Request& req, net::RequestAnswer&& a) {
            searchNodeGetDone(req, std::move(a), ws, q);
        };
    };
    auto onExpired = [this, ws](const std::shared_ptr<Query>& q) {
        return [this, ws, q](const net::Request& req, bool over) { searchNodeGetExpired(req, over, ws, q); };
    };

    if (sr->gets.empty()) {
        const auto& q = anyQuery();
        auto* sn = pick(q, time_point::min());
        if (!sn)
            return nullptr;
        sn->get_requests[q] = network_engine.sendFindNode(sn->node, sr->target, -1, onDone(q), onExpired(q));
        return sn;
    }

    for (const auto& g : sr->gets) {
        const auto& q = g.second.query ? g.second.query : anyQuery();
        const auto up = update ? sr->getLastGetTime(*q) : time_point::min();
        auto* sn = pick(q, up);
        if (!sn)
            continue;
        if (g.second.query && !g.second.query->select.empty())
            sn->get_requests[q] = network_engine.sendGetValues(sn->node, sr->target, *q, -1, onDone(q), onExpired(q));
        else
            paginate(ws, q, sn);
        return sn;
    }
    return nullptr;
}

void Dht::paginate(std::weak_ptr<Search> ws, const std::shared_ptr<Query>& q, SearchNode* sn)
{
    auto sr = ws.lock();
    if (!sr)
        return;
    auto select_id = std::make_shared<Query>(Select {}.field(Value::Field::Id), q ? q->where : Where {});
    sn->pages[q].emplace_back(select_id);
    if (logger)
        logger->d(sr->target, sn->node->id, "[search %s] [node %s] sending %s", sr->target.toString().c_str(),
                  sn->node->toString().c_str(), select_id->toString().c_str());
    auto queue = std::make_shared<PageQueue>();
    // The next pages go out before an answer is handled, so that the get
    // never looks done while ids are still waiting.
    queue->next = [this, ws, q, wq = std::weak_ptr<PageQueue>(queue)](const std::shared_ptr<Node>& node) {
        auto pages = wq.lock();
        auto sr = ws.lock();
        if (!pages || !sr)
            return;
        while (pages->in_flight < PAGES_IN_FLIGHT && !pages->ids.empty()) {
            auto* sn = sr->getNode(node);
            if (!sn)
                return;
            const auto vid = pages->ids.front();
            pages->ids.pop_front();
            auto value_query = std::make_shared<Query>(Select {}, Where {}.id(vid));
            sn->pages[q].emplace_back(value_query);
            if (logger)
                logger->d(sr->target, sn->node->id, "[search %s] [node %s] sending %s", sr->target.toString().c_str(),
                          sn->node->toString().c_str(), value_query->toString().c_str());
            ++pages->in_flight;
            auto req = network_engine.sendGetValues(
                sn->node, sr->target, *value_query, -1,
                [this, ws, q, pages](const net::Request& r, net::RequestAnswer&& a) {
                    --pages->in_flight;
                    pages->next(r.node);
                    searchNodeGetDone(r, std::move(a), ws, q);
                },
                [this, ws, value_query, pages](const net::Request& r, bool over) {
                    if (over) {
                        --pages->in_flight;
                        pages->next(r.node);
                    }
                    searchNodeGetExpired(r, over, ws, value_query);
                });
            if (auto* n = sr->getNode(node))
                n->get_requests[value_query] = std::move(req);
        }
    };
    auto on_page = [this, ws, q, queue](const net::Request& req, net::RequestAnswer&& answer) {
        auto sr = ws.lock();
        if (!sr)
            return;
        auto* sn = sr->getNode(req.node);
        if (!sn)
            return;
        if (answer.fields.empty()) {
            searchNodeGetDone(req, std::move(answer), ws, q);
            return;
        }
        for (const auto& fvi : answer.fields) {
            auto id = fvi->index.find(Value::Field::Id);
            if (id == fvi->index.end()) {
                if (logger)
                    logger->e(sr->target, sn->node->id,
                              "[search %s] [node %s] received non-id field in response to 'SELECT id' request...",
                              sr->target.toString().c_str(), sn->node->toString().c_str());
                continue;
            }
            const auto vid = id->second.intValue;
            if (vid == 0)
                continue;
            queue->ids.emplace_back(vid);
        }
        queue->next(req.node);
    };
    sn->get_requests[select_id] = network_engine.sendGetValues(
        sn->node, sr->target, *select_id, -1, std::move(on_page),
        [this, ws, select_id](const net::Request& r, bool over) { searchNodeGetExpired(r, over, ws, select_id); });
}

void Dht::searchNodeGetDone(const net::Request& req, net::RequestAnswer&& answer, std::weak_ptr<Search> ws,
                            const std::shared_ptr<Query>& q)
{
    auto sr = ws.lock();
    if (!sr)
        return;
    const auto now = time();
    sr->insertNode(req.node, now, answer.ntoken);
    // The nodes the reply names go to this search even when the routing
    // table had no room for them: otherwise a search could only ever learn
    // nodes its own table takes, and would settle on far nodes.
    for (const auto& n : sr->af == AF_INET ? answer.nodes4 : answer.nodes6)
        sr->insertNode(n, now, {});
    if (auto* sn = sr->getNode(req.node)) {
        for (const auto& g : sr->gets) {
            const auto& gq = g.second.query;
            if (gq && q && gq != q && gq->isSatisfiedBy(*q))
                sn->get_requests[gq] = std::make_shared<net::Request>(net::Request::State::Cancelled);
        }
        if (!sn->sync_timer)
            sn->sync_timer = makeTimer();
        armTimer(*sn->sync_timer, sn->getSyncTime(now), [this, ws] { searchStep(ws); });
    }
    onGetValuesDone(req.node, answer, sr, q);
}

void Dht::searchNodeGetExpired(const net::Request& req, bool over, std::weak_ptr<Search> ws,
                               const std::shared_ptr<Query>& q)
{
    auto sr = ws.lock();
    if (!sr)
        return;
    if (auto* sn = sr->getNode(req.node)) {
        sn->candidate = !over;
        if (over)
            sn->get_requests.erase(q);
    }
    scheduleStep(*sr, time());
}

void Dht::onGetValuesDone(const std::shared_ptr<Node>& node, net::RequestAnswer& answer,
                          const std::shared_ptr<Search>& sr, const std::shared_ptr<Query>& q)
{
    if (!sr) {
        if (logger)
            logger->w("[search unknown] got reply to 'get'. Ignoring.");
        return;
    }
    if (answer.ntoken.empty()) {
        if (logger)
            logger->w(sr->target, "[node %s] no token provided. Ignoring response content.", node->toString().c_str());
        network_engine.blacklistNode(node);
    } else if (!answer.values.empty() || !answer.fields.empty()) {
        if (logger)
            logger->d(sr->target, node->id, "[search %s] [node %s] found %u values", sr->target.toString().c_str(),
                      node->toString().c_str(), static_cast<unsigned>(answer.values.size()));
        // A copy: a callback may start another get on this search.
        std::vector<Get> gets;
        for (const auto& g : sr->gets)
            gets.emplace_back(g.second);
        for (const auto& get : gets) {
            if (!get.on_fields && !get.on_values)
                continue;
            if (q && get.query && !get.query->isSatisfiedBy(*q))
                continue;
            if (get.on_fields) {
                if (!answer.fields.empty()) {
                    get.on_fields(answer.fields);
                } else if (!answer.values.empty()) {
                    std::vector<std::shared_ptr<FieldValueIndex>> fields;
                    const Select select = q ? q->select : Select {};
                    for (const auto& v : answer.values)
                        fields.emplace_back(std::make_shared<FieldValueIndex>(*v, select));
                    get.on_fields(fields);
                }
            } else {
                auto passed = get.filter ? get.filter.filter(answer.values) : answer.values;
                if (!passed.empty())
                    get.on_values(passed);
            }
        }
    } else if (!answer.expired_values.empty()) {
        if (logger)
            logger->w(sr->target, node->id, "[search %s] [node %s] %u expired values", sr->target.toString().c_str(),
                      node->toString().c_str(), static_cast<unsigned>(answer.expired_values.size()));
    }
    if (!sr->done) {
        searchSendGetValues(sr, nullptr, true);
        scheduleStep(*sr, time());
    }
}

} // namespace dht
