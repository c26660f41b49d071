// Listens of searches: the listen cache that shares them and answers gets,
// the listen requests kept alive on the closest synced nodes, and the values
// those nodes push back.
#include "dht_internal.h"

#include <lorvane/logger.h>

#include <asio/post.hpp>

namespace dht {

namespace {
/** The latest schedule decides; a wait it replaced does nothing. */
void scheduleCacheExpired(Dht::SearchNode::CachedListenStatus& l, time_point t)
{
    if (!l.cache_expiry_timer)
        return;
    // Moving the expiry aborts a wait already pending, so an entry has one live wait at a time
    // however often its cache is updated.
    l.cache_expiry_timer->expires_at(t);
    // The timer belongs to the entry: destroying the entry aborts the wait,
    // so the handler never outlives what it points at.
    l.cache_expiry_timer->async_wait([&l](const std::error_code& ec) {
        // The error code must be tested first. After an abort the entry behind l may already be
        // destroyed, and only the short circuit keeps it from being read.
        if (ec != asio::error::operation_aborted && l.cache_expiry_handler)
            l.cache_expiry_handler();
    });
}

// Stops the request and both timers but leaves the entry in its map. Both forms of cancelListen
// erase it afterwards, while the iterator is still valid.
void cancelEntry(const std::shared_ptr<Node>& node, Dht::SearchNode::CachedListenStatus& l)
{
    if (l.request)
        node->cancelRequest(l.request);
    if (l.refresh_timer)
        l.refresh_timer->cancel();
    if (l.cache_expiry_timer)
        l.cache_expiry_timer->cancel();
}
} // namespace

// ---------------------------------------------------------------------------
// SearchNode

void Dht::SearchNode::onValues(const std::shared_ptr<Query>& q, net::RequestAnswer&& answer, const TypeStore& types,
                               time_point now)
{
    auto l = listens.find(q);
    if (l == listens.end())
        return;
    // The result is the time at which the cache next needs expireValues. It is kept in a local
    // because the entry has to be looked up again before the timer can be armed.
    const auto next = l->second.cache.onValues(answer.values, answer.refreshed_values, answer.expired_values, types, now);
    // The cache's callbacks may have cancelled this listen.
    l = listens.find(q);
    if (l == listens.end())
        return;
    scheduleCacheExpired(l->second, next);
    // An id the node reports as gone will not arrive any more, so waiting for it would hold back
    // the sync. With ids 3 and 7 awaited, 3 cached and 7 expired, nothing is left and checkAwaited
    // reports synced.
    for (auto id : answer.expired_values)
        l->second.awaited.erase(id);
    l->second.checkAwaited();
}

// Reports the listen as synced once the cache holds each id the node listed. If 1, 2 and 3 are
// awaited and the cache has 1 and 3, only 2 stays and the call returns; the push that brings 2
// empties the set. An empty set syncs at once.
void Dht::SearchNode::CachedListenStatus::checkAwaited()
{
    if (!awaiting)
        return;
    for (auto it = awaited.begin(); it != awaited.end();)
        it = cache.has(*it) ? awaited.erase(it) : std::next(it);
    if (!awaited.empty())
        return;
    // Cleared before the cache is told, so a call made from within its callbacks returns at the
    // top instead of reporting a second time.
    awaiting = false;
    cache.onSynced(true);
}

void Dht::SearchNode::expireValues(const std::shared_ptr<Query>& q, time_point now)
{
    auto l = listens.find(q);
    if (l == listens.end())
        return;
    const auto next = l->second.cache.expireValues(now);
    // Looked up again for the same reason as in onValues: telling listeners of expired values may
    // cancel this very listen, and the old iterator would dangle.
    l = listens.find(q);
    if (l != listens.end())
        scheduleCacheExpired(l->second, next);
}

// Takes over the timer for the next renewal and passes the sync state to the cache. The first
// answer to a listen comes here with synced false, and checkAwaited reports true later; answers to
// renewals come with true.
void Dht::SearchNode::onListenSynced(const std::shared_ptr<Query>& q, bool synced,
                                     std::unique_ptr<net::EngineTimer> timer)
{
    auto l = listens.find(q);
    if (l == listens.end())
        return;
    if (l->second.refresh_timer)
        l->second.refresh_timer->cancel();
    l->second.refresh_timer = std::move(timer);
    l->second.cache.onSynced(synced);
}

void Dht::SearchNode::cancelListen()
{
    for (auto& l : listens)
        cancelEntry(node, l.second);
    listens.clear();
}

// A query without an entry is ignored, which lets expireListeners call this on each node of the
// search without checking where the listen was running.
void Dht::SearchNode::cancelListen(const std::shared_ptr<Query>& q)
{
    auto l = listens.find(q);
    if (l == listens.end())
        return;
    cancelEntry(node, l->second);
    listens.erase(l);
}

// ---------------------------------------------------------------------------
// Search

void Dht::Search::get(Value::Filter f, const std::shared_ptr<Query>& q, QueryCallback on_fields, GetCallback on_values,
                      DoneCallback on_done, time_point now)
{
    // With neither callback the get is dropped and on_done is not called. Otherwise the listen
    // cache is offered the get first, with the arguments still unmoved; if it accepts, nothing is
    // queued for the network.
    if ((!on_values && !on_fields) || listen_cache.get(f, q, on_values, on_done))
        return;
    gets.emplace(now, Get {now, std::move(f), q, std::move(on_fields), std::move(on_values), std::move(on_done)});
}

// The cache runs the lambda when it needs a network listener of its own. There are thus two kinds
// of token: the one returned here belongs to the cache and goes back to cancelListen, while the
// one made in the lambda is the key in listeners.
size_t Dht::Search::listen(const ValueCallback& cb, Value::Filter f, const std::shared_ptr<Query>& q, time_point now)
{
    return listen_cache.listen(
        cb, q, std::move(f),
        [this](const std::shared_ptr<Query>& query, ValueCallback vcb, SyncCallback scb) {
            // A finished search has to work again for the new listener; onListenDone, for one,
            // returns early while done is set.
            done = false;
            const auto token = ++next_listener_token;
            listeners.emplace(token, SearchListener {query, std::move(vcb), std::move(scb)});
            return token;
        },
        now);
}

// Only the cache is told. The entry in listeners and the listens on the nodes stay until the cache
// gives their token up in expireListeners.
bool Dht::Search::cancelListen(size_t token, time_point now)
{
    return listen_cache.cancelListen(token, now);
}

time_point Dht::Search::expireListeners(time_point now)
{
    return listen_cache.expire(now, [this](size_t token) {
        auto l = listeners.find(token);
        if (l == listeners.end())
            return;
        // Copied before the erase, because the query lives in the listener and is still needed to
        // cancel the listens on the nodes.
        const auto query = l->second.query;
        listeners.erase(l);
        for (auto& sn : nodes) {
            // When the last listener has gone, everything on the nodes is cancelled, whatever its
            // query. With listeners for A and B, the end of A cancels A alone, and the end of B
            // then clears the rest.
            if (listeners.empty())
                sn->cancelListen();
            else if (query)
                sn->cancelListen(query);
        }
    });
}

// ---------------------------------------------------------------------------
// Node

void Dht::scheduleListenerExpiration(const std::shared_ptr<Search>& sr)
{
    if (!sr->listener_expiry_timer)
        return;
    // The time is read from the cache when the timer is armed, so the handler calls this again
    // after each expiry. The weak pointer keeps a waiting timer from prolonging the life of the
    // search.
    armTimer(*sr->listener_expiry_timer, sr->listen_cache.getExpiration(), [this, ws = std::weak_ptr<Search>(sr)] {
        if (auto s = ws.lock()) {
            s->expireListeners(time());
            scheduleListenerExpiration(s);
        }
    });
}

// Sends a listen to this node for each listener whose listen time has come. The first send creates
// the entry with its socket, cache and callbacks; later ones renew the request on the same socket.
void Dht::searchSynchedNodeListen(const std::shared_ptr<Search>& sr, SearchNode& sn)
{
    const auto now = time();
    const auto d = getListenExpiration();
    std::weak_ptr<Search> ws = sr;
    for (const auto& listener : sr->listeners) {
        const auto& l = listener.second;
        const auto q = l.query;
        if (sn.getListenTime(q, d) > now)
            continue;
        auto entry = sn.listens.find(q);
        if (entry == sn.listens.end()) {
            // The socket's handler holds the node weakly: the node owns it.
            const auto sid = sn.node->openSocket([this, ws, q](const std::shared_ptr<Node>& node,
                                                               net::RequestAnswer&& answer) {
                auto s = ws.lock();
                if (!s)
                    return;
                const auto t = time();
                scheduleStep(*s, t);
                s->insertNode(node, t, answer.ntoken);
                // A live node that removed a value speaks for the nodes that
                // went away holding it too.
                const auto removed = answer.expired_values;
                // The answer is moved away here, which is why the removed ids were copied
                // beforehand. The node may be absent from the search even after the insertion,
                // hence the test.
                if (auto* n = s->getNode(node))
                    n->onValues(q, std::move(answer), types, t);
                if (removed.empty())
                    return;
                // Tokens first: a listener told of the removal may cancel listens.
                std::vector<size_t> tokens;
                for (const auto& l : s->listeners)
                    if (l.second.query == q && l.second.kept)
                        tokens.emplace_back(l.first);
                for (auto token : tokens) {
                    auto l = s->listeners.find(token);
                    // Looked up again for each token, since a callback run for an earlier one may
                    // have erased this listener. Only expired ids are passed, so this can take
                    // values out of the kept cache but adds none.
                    if (l != s->listeners.end() && l->second.kept)
                        scheduleKeptExpiration(s, token, l->second.kept->onValues({}, {}, removed, types, t));
                }
            });
            entry = sn.listens
                        .emplace(std::piecewise_construct, std::forward_as_tuple(q),
                                 std::forward_as_tuple(
                                     [cb = l.on_values](const std::vector<std::shared_ptr<Value>>& values,
                                                        bool expired) {
                                         if (cb)
                                             cb(values, expired);
                                     },
                                     l.on_sync, sid))
                        .first;
            // Offers the values held by a dropped cache to the listener that opened the entry. It
            // is found by token, because the listener may be gone by then.
            entry->second.cache.setOnDropped(
                [this, ws, token = listener.first](const std::vector<ValueCache::Held>& held) {
                    return keepListenValues(ws, token, held);
                });
        }
        auto& status = entry->second;
        if (!status.cache_expiry_timer) {
            status.cache_expiry_timer = makeTimer();
            // The entry stores this handler and the search owns the entry through its node, so a
            // strong pointer to the search would form a cycle and neither would be freed.
            status.cache_expiry_handler = [this, ws, q, wn = std::weak_ptr<Node>(sn.node)] {
                auto s = ws.lock();
                auto n = wn.lock();
                if (!s || !n)
                    return;
                network_engine.syncTime();
                if (auto* snode = s->getNode(n))
                    snode->expireValues(q, time());
            };
        }
        // Copied out before the send, which may erase the entry and leave status dangling.
        const auto sid = status.socket_id;
        const bool first = !status.request;
        auto req = network_engine.sendListen(
            sn.node, sr->target, *q, sn.token, sid,
            [this, ws, q, first](const net::Request& req, net::RequestAnswer&& answer) {
                auto s = ws.lock();
                if (!s)
                    return;
                scheduleStep(*s, time());
                if (auto* n = s->getNode(req.node)) {
                    auto timer = makeTimer();
                    armTimer(*timer, n->getListenTime(q, getListenExpiration()), [this, ws] { searchStep(ws); });
                    // A first listen is synced once the cache holds what the
                    // node lists: values beyond the node's reply budget come later.
                    n->onListenSynced(q, !first, std::move(timer));
                    // Asked only after onListenSynced has reported false. The listing may settle
                    // inside its own send, and its true must be the later of the two reports.
                    if (first)
                        listSyncIds(s, *n, q);
                }
                onListenDone(req.node, answer, s);
            },
            [this, ws, q](const net::Request& req, bool over) {
                auto s = ws.lock();
                if (!s)
                    return;
                scheduleStep(*s, time());
                // Until the request is over an answer may still come, so the entry stays and only
                // a step is scheduled.
                if (!over)
                    return;
                if (auto* n = s->getNode(req.node))
                    n->listens.erase(q);
            });
        // An unreachable node ends the request inside the send, and with it
        // the entry: the socket of a first listen is then closed here.
        auto e = sn.listens.find(q);
        // Storing the request lets cancelEntry stop it and makes the next send count as a renewal.
        if (e != sn.listens.end())
            e->second.request = std::move(req);
        else if (first)
            sn.node->closeSocket(sid);
    }
}

void Dht::listSyncIds(const std::shared_ptr<Search>& sr, SearchNode& sn, const std::shared_ptr<Query>& q)
{
    auto l = sn.listens.find(q);
    if (l == sn.listens.end())
        return;
    // Set before the request goes out, because settle ignores an entry that is not awaiting, and
    // the send may end at once.
    l->second.awaiting = true;
    l->second.awaited.clear();
    std::weak_ptr<Search> ws = sr;
    // Settles the listen: synced with what the node listed, or at once when
    // the node gives no list (the listen's own answer is all there is).
    auto settle = [ws, q](const std::shared_ptr<Node>& node, const std::vector<Value::Id>* ids) {
        auto s = ws.lock();
        if (!s)
            return;
        auto* n = s->getNode(node);
        if (!n)
            return;
        auto e = n->listens.find(q);
        if (e == n->listens.end() || !e->second.awaiting)
            return;
        // A list longer than MAX_VALUES is not waited for. Nothing is then awaited, and
        // checkAwaited reports synced straight away.
        if (ids && ids->size() <= ValueCache::MAX_VALUES)
            e->second.awaited.insert(ids->begin(), ids->end());
        e->second.checkAwaited();
    };
    // Asks for ids alone, under the same condition as the listen, so the list covers the values
    // the listen should bring. A null query gives an empty condition.
    auto select_id = std::make_shared<Query>(Select {}.field(Value::Field::Id), q ? q->where : Where {});
    network_engine.sendGetValues(
        sn.node, sr->target, *select_id, -1,
        [settle](const net::Request& req, net::RequestAnswer&& answer) {
            std::vector<Value::Id> ids;
            for (const auto& f : answer.fields) {
                auto id = f->index.find(Value::Field::Id);
                // An id of zero is skipped.
                if (id != f->index.end() && id->second.intValue)
                    ids.emplace_back(id->second.intValue);
            }
            for (const auto& v : answer.values)
                ids.emplace_back(v->id);
            settle(req.node, &ids);
        },
        [settle](const net::Request& req, bool over) {
            if (over)
                settle(req.node, nullptr);
        });
}

// Returns true when the listener still exists and the takeover has been posted, false when there
// is nobody left to take the values.
bool Dht::keepListenValues(const std::weak_ptr<Search>& ws, size_t token, const std::vector<ValueCache::Held>& held)
{
    auto s = ws.lock();
    if (!s)
        return false;
    auto l = s->listeners.find(token);
    if (l == s->listeners.end())
        return false;
    // Taken over on the next turn of the loop: the cache goes while its
    // owner is being changed, and taking over may tell listeners.
    asio::post(network_engine.context(), [this, alive = std::weak_ptr<int>(lifetime), ws, token, held] {
        // Everything is checked again, as a turn of the loop has passed. The lifetime pointer has
        // to be tested before any member is used, since this may be gone.
        auto s = ws.lock();
        if (alive.expired() || !s)
            return;
        auto l = s->listeners.find(token);
        if (l == s->listeners.end())
            return;
        auto& listener = l->second;
        // Made on the first takeover and then shared by later ones, so one listener gathers the
        // values of several dropped listens in one cache.
        if (!listener.kept)
            listener.kept = std::make_unique<ValueCache>(
                [cb = listener.on_values](const std::vector<std::shared_ptr<Value>>& values, bool expired) {
                    if (cb)
                        cb(values, expired);
                });
        network_engine.syncTime();
        scheduleKeptExpiration(ws, token, listener.kept->adopt(held, time()));
    });
    return true;
}

void Dht::scheduleKeptExpiration(const std::weak_ptr<Search>& ws, size_t token, time_point next)
{
    auto s = ws.lock();
    // A time of max means there is nothing left to expire, and the chain of timers ends here.
    if (!s || next == time_point::max())
        return;
    auto l = s->listeners.find(token);
    if (l == s->listeners.end())
        return;
    if (!l->second.kept_timer)
        l->second.kept_timer = makeTimer();
    armTimer(*l->second.kept_timer, next, [this, ws, token] {
        auto sr = ws.lock();
        if (!sr)
            return;
        auto it = sr->listeners.find(token);
        // expireValues runs before the call it is an argument of and may tell listeners. The call
        // therefore gets the token and finds the listener anew, rather than reusing the iterator.
        if (it != sr->listeners.end() && it->second.kept)
            scheduleKeptExpiration(ws, token, it->second.kept->expireValues(time()));
    });
}

void Dht::onListenDone(const std::shared_ptr<Node>&, net::RequestAnswer&, const std::shared_ptr<Search>& sr)
{
    if (sr->done)
        return;
    searchSendGetValues(sr, nullptr, true);
    scheduleStep(*sr, time());
}

} // namespace dht
