// Predicates and bookkeeping of a search and its nodes.
#include "dht_internal.h"

#include <algorithm>

namespace dht {

const std::shared_ptr<Query>& anyQuery()
{
    static const auto q = std::make_shared<Query>(Select {}, Where {}, true);
    return q;
}

// ---------------------------------------------------------------------------
// SearchNode

Dht::SearchNode::~SearchNode()
{
    if (node) {
        cancelGet();
        cancelListen();
        cancelAnnounce();
    }
}

Dht::SearchNode::CachedListenStatus::~CachedListenStatus()
{
    if (socket_id && request && request->node)
        request->node->closeSocket(socket_id);
}

bool Dht::SearchNode::pendingGet() const
{
    return std::any_of(get_requests.begin(), get_requests.end(),
                       [](const RequestMap::value_type& r) { return r.second && r.second->pending(); });
}

bool Dht::SearchNode::hasStartedPagination(const std::shared_ptr<Query>& q) const
{
    auto p = pages.find(q);
    if (p == pages.end())
        return false;
    return std::any_of(p->second.begin(), p->second.end(), [&](const std::shared_ptr<Query>& pq) {
        auto r = get_requests.find(pq);
        return r != get_requests.end() && r->second;
    });
}

bool Dht::SearchNode::isDone(const Get& get) const
{
    if (hasStartedPagination(get.query)) {
        const auto& pq = pages.at(get.query);
        return std::none_of(pq.begin(), pq.end(), [&](const std::shared_ptr<Query>& q) {
            auto r = get_requests.find(q);
            return r != get_requests.end() && r->second && r->second->pending();
        });
    }
    if (!get.query)
        return false;
    auto r = get_requests.find(get.query);
    return r != get_requests.end() && r->second && !r->second->pending();
}

bool Dht::SearchNode::canGet(time_point now, time_point update, const std::shared_ptr<Query>& q) const
{
    if (node->isExpired())
        return false;
    bool any_pending = false, q_pending = false, q_answered = false;
    for (const auto& [sq, req] : get_requests) {
        if (req && req->pending())
            any_pending = true;
        if (sq && q && req && q->isSatisfiedBy(*sq)) {
            if (req->pending())
                q_pending = true;
            else if (req->completed() && req->reply_time >= update)
                q_answered = true;
            if (q_pending && q_answered)
                break;
        }
    }
    if (!any_pending && now > last_reply + Node::NODE_EXPIRE_TIME)
        return true;
    return !q_answered && !q_pending && !hasStartedPagination(q);
}

void Dht::SearchNode::cancelGet()
{
    for (auto& r : get_requests)
        if (r.second && r.second->pending())
            node->cancelRequest(r.second);
    get_requests.clear();
}

bool Dht::SearchNode::isAnnounced(Value::Id vid) const
{
    auto a = announced.find(vid);
    return a != announced.end() && a->second.request && a->second.request->completed();
}

bool Dht::SearchNode::isRefused(Value::Id vid) const
{
    auto a = announced.find(vid);
    return a != announced.end() && a->second.refused;
}

time_point Dht::SearchNode::getAnnounceTime(Value::Id vid) const
{
    auto a = announced.find(vid);
    if (a != announced.end() && a->second.refused)
        return time_point::max();
    if (a == announced.end() || !a->second.request)
        return time_point::min();
    const auto& r = *a->second.request;
    if (r.completed())
        return a->second.stored_until - REANNOUNCE_MARGIN;
    if (r.pending())
        return time_point::max();
    return time_point::min();
}

bool Dht::SearchNode::isListening(time_point now, const CachedListenStatus& entry, duration d)
{
    return entry.request && entry.request->reply_time + d > now;
}

bool Dht::SearchNode::isListening(time_point now, duration d) const
{
    return std::any_of(listens.begin(), listens.end(),
                       [&](const ListenMap::value_type& l) { return isListening(now, l.second, d); });
}

time_point Dht::SearchNode::getListenTime(const CachedListenStatus& entry, duration d)
{
    if (!entry.request)
        return time_point::min();
    if (entry.request->pending())
        return time_point::max();
    return entry.request->reply_time + d - REANNOUNCE_MARGIN;
}

time_point Dht::SearchNode::getListenTime(const std::shared_ptr<Query>& q, duration d) const
{
    auto l = listens.find(q);
    return l == listens.end() ? time_point::min() : getListenTime(l->second, d);
}

void Dht::SearchNode::cancelAnnounce()
{
    for (auto& a : announced) {
        if (a.second.request && a.second.request->pending())
            node->cancelRequest(a.second.request);
        if (a.second.refresh_timer)
            a.second.refresh_timer->cancel();
    }
    announced.clear();
}

// ---------------------------------------------------------------------------
// Search

Dht::Search::~Search()
{
    // Collected first: a callback may start or cancel operations on the key.
    std::vector<DoneCallback> callbacks;
    for (auto& g : gets)
        if (g.second.on_done)
            callbacks.emplace_back(std::move(g.second.on_done));
    for (auto& a : announces)
        if (a.on_done)
            callbacks.emplace_back(std::move(a.on_done));
    gets.clear();
    announces.clear();
    for (auto& cb : callbacks)
        cb(false, {});
}

bool Dht::Search::insertNode(const std::shared_ptr<Node>& snode, time_point now, const Blob& token)
{
    if (snode->getFamily() != af)
        return false;

    bool found = false;
    size_t place = nodes.size();
    while (place > 0) {
        const auto& entry = nodes[place - 1];
        if (entry->node == snode) {
            found = true;
            --place;
            break;
        }
        if (target.xorCmp(snode->id, entry->node->id) > 0)
            break;
        --place;
    }

    if (!found) {
        size_t cut = nodes.size();
        size_t bad = 0;
        bool full;
        if (expired) {
            full = nodes.size() > SEARCH_GOOD_NODES - 1;
            if (full)
                cut = SEARCH_GOOD_NODES;
        } else {
            bad = getNumberOfBadNodes();
            full = nodes.size() - bad > SEARCH_GOOD_NODES - 1;
            while (cut > bad && cut - bad > SEARCH_GOOD_NODES) {
                --cut;
                if (nodes[cut]->isBad())
                    --bad;
            }
        }
        if (full) {
            const bool before = place < cut;
            if (cut < nodes.size())
                nodes.erase(nodes.begin() + cut, nodes.end());
            if (!before)
                return false;
        }
        if (nodes.empty())
            last_step = time_point::min();
        nodes.insert(nodes.begin() + place, std::make_unique<SearchNode>(snode));
        snode->setTime(now);
        if (snode->isExpired()) {
            if (!expired)
                ++bad;
        } else if (expired) {
            bad = nodes.size() - 1;
            expired = false;
        }
        while (nodes.size() > bad && nodes.size() - bad > SEARCH_GOOD_NODES) {
            if (!expired && nodes.back()->isBad())
                --bad;
            nodes.pop_back();
        }
    }

    if (!token.empty() && place < nodes.size() && nodes[place]->node == snode) {
        auto& sn = *nodes[place];
        sn.candidate = false;
        sn.last_reply = now;
        if (token.size() <= SEARCH_TOKEN_MAX)
            sn.token = token;
        expired = false;
    }
    if (!found)
        removeExpiredNode(now);
    return !found;
}

std::vector<std::shared_ptr<Node>> Dht::Search::getNodes() const
{
    std::vector<std::shared_ptr<Node>> out;
    out.reserve(nodes.size());
    for (const auto& sn : nodes)
        out.emplace_back(sn->node);
    return out;
}

Dht::SearchNode* Dht::Search::getNode(const std::shared_ptr<Node>& n)
{
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const std::unique_ptr<SearchNode>& sn) { return sn->node == n; });
    return it == nodes.end() ? nullptr : it->get();
}

namespace {
/** Calls f on the first `count` good nodes; false as soon as f is; also false without good node. */
template <typename Nodes, typename F>
bool allOfFirstGood(const Nodes& nodes, size_t count, F&& f)
{
    size_t seen = 0;
    for (const auto& sn : nodes) {
        if (sn->isBad())
            continue;
        if (!f(*sn))
            return false;
        if (++seen == count)
            break;
    }
    return seen > 0;
}
} // namespace

bool Dht::Search::isSynced(time_point now) const
{
    return allOfFirstGood(nodes, TARGET_NODES, [&](const SearchNode& sn) { return sn.isSynced(now); });
}

bool Dht::Search::isAnnounced(Value::Id vid) const
{
    return allOfFirstGood(nodes, TARGET_NODES, [&](const SearchNode& sn) { return sn.isAnnounced(vid); });
}

bool Dht::Search::isAnnounceSettled(Value::Id vid) const
{
    return allOfFirstGood(nodes, TARGET_NODES,
                          [&](const SearchNode& sn) { return sn.isAnnounced(vid) || sn.isRefused(vid); });
}

bool Dht::Search::isListening(time_point now, duration d) const
{
    if (listeners.empty())
        return false;
    return allOfFirstGood(nodes, SEARCH_LISTEN_PEERS, [&](const SearchNode& sn) { return sn.isListening(now, d); });
}

bool Dht::Search::isDone(const Get& get) const
{
    size_t seen = 0;
    for (const auto& sn : nodes) {
        if (sn->isBad())
            continue;
        if (!sn->isDone(get))
            return false;
        if (++seen == TARGET_NODES)
            break;
    }
    return true;
}

time_point Dht::Search::getLastGetTime(const Query& q) const
{
    auto last = time_point::min();
    for (const auto& g : gets)
        if (g.second.query && q.isSatisfiedBy(*g.second.query))
            last = std::max(last, g.first);
    return last;
}

time_point Dht::Search::getLastGetTime() const
{
    return gets.empty() ? time_point::min() : gets.rbegin()->first;
}

unsigned Dht::Search::currentlySolicitedNodeCount() const
{
    return static_cast<unsigned>(std::count_if(nodes.begin(), nodes.end(), [](const std::unique_ptr<SearchNode>& sn) {
        return !sn->isBad() && sn->pendingGet();
    }));
}

size_t Dht::Search::getNumberOfBadNodes() const
{
    return std::count_if(nodes.begin(), nodes.end(), [](const std::unique_ptr<SearchNode>& sn) { return sn->isBad(); });
}

size_t Dht::Search::getNumberOfConsecutiveBadNodes() const
{
    size_t count = 0;
    for (const auto& sn : nodes) {
        if (!sn->node->isExpired())
            break;
        ++count;
    }
    return count;
}

bool Dht::Search::removeExpiredNode(time_point now)
{
    for (size_t i = nodes.size(); i > 0; --i) {
        if (nodes[i - 1]->node->isRemovable(now)) {
            nodes.erase(nodes.begin() + (i - 1));
            return true;
        }
    }
    return false;
}

void Dht::Search::finishDoneGets()
{
    // The done gets leave the records before any callback runs: a callback
    // may start gets, listens or puts on this search, or drop its nodes.
    std::vector<Get> finished;
    for (auto g = gets.begin(); g != gets.end();) {
        if (isDone(g->second)) {
            finished.emplace_back(std::move(g->second));
            g = gets.erase(g);
        } else {
            ++g;
        }
    }
    if (finished.empty())
        return;
    for (const auto& get : finished)
        for (auto& sn : nodes) {
            auto p = sn->pages.find(get.query);
            if (p != sn->pages.end()) {
                for (const auto& pq : p->second)
                    sn->get_requests.erase(pq);
                sn->pages.erase(p);
            }
            sn->get_requests.erase(get.query);
        }
    const auto found = getNodes();
    for (auto& get : finished)
        if (get.on_done)
            get.on_done(true, found);
}

void Dht::Search::setDone()
{
    for (auto& sn : nodes) {
        sn->get_requests.clear();
        sn->listens.clear();
        sn->announced.clear();
    }
    done = true;
}

void Dht::Search::expire()
{
    expired = true;
    nodes.clear();
    if (announces.empty() && listeners.empty())
        setDone();
    // Every record is settled before the first callback: one that starts a
    // put or get here must not see it failed with the expired ones.
    std::vector<DoneCallback> callbacks;
    for (auto& g : gets)
        if (g.second.on_done)
            callbacks.emplace_back(std::move(g.second.on_done));
    gets.clear();
    for (auto& a : announces)
        if (a.on_done)
            callbacks.emplace_back(std::move(a.on_done)), a.on_done = {};
    announces.erase(std::remove_if(announces.begin(), announces.end(), [](const Announce& a) { return !a.permanent; }),
                    announces.end());
    for (auto& cb : callbacks)
        cb(false, {});
}

void Dht::Search::checkAnnounced(Value::Id vid)
{
    // Callbacks run once the announces and nodes are settled: one may put
    // again or cancel a put on this key, which changes both.
    // A put ends once each of the first good nodes stored or refused it; it
    // failed only when none of the nodes stored it.
    std::vector<std::pair<DoneCallback, bool>> callbacks;
    std::vector<Value::Id> dropped;
    for (auto a = announces.begin(); a != announces.end();) {
        const auto id = a->value->id;
        if ((vid && id != vid) || !isAnnounceSettled(id)) {
            ++a;
            continue;
        }
        if (a->on_done) {
            const bool stored = std::any_of(nodes.begin(), nodes.end(),
                                            [&](const std::unique_ptr<SearchNode>& sn) { return sn->isAnnounced(id); });
            callbacks.emplace_back(std::move(a->on_done), stored);
            a->on_done = {};
        }
        if (a->permanent) {
            ++a;
        } else {
            dropped.emplace_back(a->value->id);
            a = announces.erase(a);
        }
    }
    for (auto id : dropped)
        for (auto& sn : nodes) {
            auto e = sn->announced.find(id);
            if (e == sn->announced.end())
                continue;
            if (e->second.request)
                e->second.request->cancel();
            sn->announced.erase(e);
        }
    if (callbacks.empty())
        return;
    const auto found = getNodes();
    for (auto& [cb, stored] : callbacks)
        cb(stored, found);
}

void Dht::Search::dropListeners()
{
    // The operations go first: the callbacks the nodes' listens hold reach
    // them weakly, so closing those listens then reports into nothing.
    listen_cache.cancelAll({});
    listeners.clear();
    for (auto& sn : nodes)
        sn->cancelListen();
}

void Dht::Search::clear()
{
    announces.clear();
    gets.clear();
    dropListeners();
    nodes.clear();
    step_timer.reset();
}

} // namespace dht
