/*
 * Caches the values of listen operations in layers, so that several listeners can share one
 * search. ValueCache holds what one source reported, with lifetimes, and turns changes into add
 * and expiry notifications. OpValueCache merges sources by counting how many hold each value, and
 * passes on only the first arrival, a newer version and the last removal. OpCache fans these out
 * to its listeners, and SearchCache picks or creates the OpCache that serves a query. State is
 * changed before callbacks run, because a callback may reach back into these objects or even
 * destroy them.
 */
#include <lorvane/op_cache.h>

#include <algorithm>
#include <utility>

namespace dht {

// ValueCache

bool
supersedes(const Value& incoming, const Value& cached)
{
    // Sequence 5 replaces a cached 4, and a late 4 never replaces a cached 5, whatever the
    // contents.
    if (incoming.seq != cached.seq)
        return incoming.seq > cached.seq;
    // A signed value changes only with its sequence number; an unsigned one
    // has no other mark of a new version than its content.
    return not incoming.isSigned() and not cached.isSigned() and not incoming.contentEquals(cached);
}

ValueCache::ValueCache(Callback&& cb, SyncCallback&& scb) : callback(std::move(cb)), syncCallback(std::move(scb))
{
    // Added is reported once per cache and is matched by Removed in the destructor. The move
    // constructor takes the callback away from the source, so a move does not report either one
    // twice.
    if (syncCallback)
        syncCallback(ListenSyncStatus::Added);
}

ValueCache::ValueCache(ValueCache&& o) noexcept
    : values(std::move(o.values)), callback(std::move(o.callback)), syncCallback(std::move(o.syncCallback)),
      status(o.status), onDropped(std::move(o.onDropped))
{
    // The moved-from object still gets destroyed. Emptied like this, its destructor has nothing to
    // hand over, expire or report.
    o.values.clear();
    o.callback = {};
    o.syncCallback = {};
    o.status = ListenSyncStatus::Unsynced;
    o.onDropped = {};
}

ValueCache::~ValueCache()
{
    // The values are first offered to onDropped. If it returns true they have a new holder and are
    // dropped here without an expiry notice, otherwise clear() below reports them as expired. The
    // exchange empties the member before the call, so the same handler cannot run twice.
    if (onDropped and not values.empty()) {
        std::vector<Held> held;
        held.reserve(values.size());
        for (const auto& v : values)
            held.push_back({v.second.data, v.second.expiration});
        if (std::exchange(onDropped, {})(held))
            values.clear();
    }
    for (auto& n : clear())
        n();
    if (syncCallback) {
        // A synced source is first taken back to Unsynced, so that a receiver counting both
        // states, as OpValueCache::onNodeChanged() does, lowers each count.
        if (status == ListenSyncStatus::Synced)
            syncCallback(ListenSyncStatus::Unsynced);
        syncCallback(ListenSyncStatus::Removed);
    }
}

// Callers must check that callback is set: calling an empty std::function throws. The values are
// moved into the closure, so they stay alive even if the cache is gone when it runs.
std::function<void()>
ValueCache::notification(std::vector<std::shared_ptr<Value>>&& vals, bool expired) const
{
    // The callback is copied: the notification may run after the cache changed its own.
    return [cb = callback, vals = std::move(vals), expired] { cb(vals, expired); };
}

ValueCache::Notifications
ValueCache::clear()
{
    // Notifications are returned instead of run, which leaves the caller to decide when it is
    // ready for callbacks.
    Notifications ret;
    if (values.empty())
        return ret;
    std::vector<std::shared_ptr<Value>> gone;
    gone.reserve(values.size());
    for (auto& v : values)
        gone.emplace_back(std::move(v.second.data));
    values.clear();
    if (callback)
        ret.emplace_back(notification(std::move(gone), true));
    return ret;
}

time_point
ValueCache::onValues(const std::vector<std::shared_ptr<Value>>& new_values, const std::vector<Value::Id>& refreshed,
                     const std::vector<Value::Id>& expired, const TypeStore& types, time_point now)
{
    // Additions, refreshes and expiries are all applied before any listener hears of them. An id
    // that is both new and expired in one call ends up removed, and listeners hear the addition
    // before the expiry.
    Notifications owed;
    if (not new_values.empty())
        owed = addValues(new_values, types, now);
    for (auto id : refreshed)
        refreshValue(id, types, now);
    for (auto id : expired) {
        auto n = expireValue(id);
        std::move(n.begin(), n.end(), std::back_inserter(owed));
    }
    return notifyAfterExpiry(std::move(owed), now);
}

void
ValueCache::onSynced(bool synced)
{
    auto s = synced ? ListenSyncStatus::Synced : ListenSyncStatus::Unsynced;
    // Repeating the current status is silent, so a receiver that counts sources moves only on real
    // changes.
    if (s == status)
        return;
    status = s;
    if (syncCallback)
        syncCallback(s);
}

time_point
ValueCache::expireValues(time_point now)
{
    return notifyAfterExpiry({}, now);
}

time_point
ValueCache::notifyAfterExpiry(Notifications&& owed, time_point now)
{
    // The next wake-up time is worked out before callbacks run and kept in a local, so it can be
    // returned even if they destroy the cache. It stays time_point::max() when no value remains.
    time_point next = time_point::max();
    auto n = expirePass(now, next);
    std::move(n.begin(), n.end(), std::back_inserter(owed));
    // The callbacks may destroy the cache: nothing of it is touched after them.
    for (auto& f : owed)
        f();
    return next;
}

ValueCache::Notifications
ValueCache::addValues(const std::vector<std::shared_ptr<Value>>& new_values, const TypeStore& types, time_point now)
{
    std::vector<std::shared_ptr<Value>> added;
    for (const auto& v : new_values) {
        if (not v)
            continue;
        auto it = values.find(v->id);
        if (it == values.end()) {
            // The lifetime comes from the type of the value and starts at now, the time of
            // arrival, not at any time carried by the value.
            values.emplace(v->id, CacheValueStorage {v, now, now + types.getType(v->type).expiration});
            added.emplace_back(v);
        } else if (supersedes(*v, *it->second.data)) {
            // An update of the value (a signed value's next sequence number):
            // the cache holds what the node holds, and listeners hear it.
            it->second = CacheValueStorage {v, now, now + types.getType(v->type).expiration};
            added.emplace_back(v);
        } else if (v->seq == it->second.data->seq) {
            // The same version again: only its lifetime restarts. An older
            // version never renews or replaces a newer one.
            it->second.created = now;
            it->second.expiration = now + types.getType(it->second.data->type).expiration;
        }
    }
    Notifications ret;
    if (not added.empty() and callback)
        ret.emplace_back(notification(std::move(added), false));
    return ret;
}

time_point
ValueCache::adopt(const std::vector<Held>& held, time_point now)
{
    // Takes over values from another cache without restarting their lifetimes. Where both held the
    // same id, one copy is reported as expired. If both fed one OpValueCache, a shared value with
    // id 7 had been counted twice, and this expiry brings the count from 2 to 1, so listeners
    // notice nothing.
    std::vector<std::shared_ptr<Value>> let_go;
    for (const auto& h : held) {
        if (not h.value)
            continue;
        auto it = values.find(h.value->id);
        // A value that is new here is stored without an addition notice, unlike in addValues().
        if (it == values.end())
            values.emplace(h.value->id, CacheValueStorage {h.value, now, h.expiration});
        else if (supersedes(*h.value, *it->second.data)) {
            // The older version is saved for the expiry notice before its slot is overwritten.
            let_go.emplace_back(std::move(it->second.data));
            it->second = CacheValueStorage {h.value, now, h.expiration};
        } else {
            // Whichever copy would have lived longer sets the expiration.
            it->second.expiration = std::max(it->second.expiration, h.expiration);
            let_go.emplace_back(h.value);
        }
    }
    Notifications owed;
    if (not let_go.empty() and callback)
        owed.emplace_back(notification(std::move(let_go), true));
    return notifyAfterExpiry(std::move(owed), now);
}

void
ValueCache::refreshValue(Value::Id id, const TypeStore& types, time_point now)
{
    auto it = values.find(id);
    // Refreshing an id that is not held does nothing, as there is no value to extend.
    if (it == values.end())
        return;
    it->second.created = now;
    it->second.expiration = now + types.getType(it->second.data->type).expiration;
}

ValueCache::Notifications
ValueCache::expireValue(Value::Id id)
{
    Notifications ret;
    auto it = values.find(id);
    if (it == values.end())
        return ret;
    // The value is moved out before erase() destroys its entry, because the notification still
    // needs it.
    auto v = std::move(it->second.data);
    values.erase(it);
    if (callback)
        ret.emplace_back(notification({std::move(v)}, true));
    return ret;
}

ValueCache::Notifications
ValueCache::expirePass(time_point now, time_point& next)
{
    std::vector<std::shared_ptr<Value>> gone;
    for (auto it = values.begin(); it != values.end();) {
        // A value whose expiration equals now is already dropped. For those that stay, next
        // collects the earliest expiration, so the caller must pass it in as time_point::max().
        if (it->second.expiration <= now) {
            gone.emplace_back(std::move(it->second.data));
            it = values.erase(it);
        } else {
            next = std::min(next, it->second.expiration);
            ++it;
        }
    }
    if (values.size() > MAX_VALUES) {
        // Sorting once keeps a large batch from costing a scan per dropped value.
        std::vector<std::pair<time_point, Value::Id>> order;
        order.reserve(values.size());
        for (const auto& v : values)
            order.emplace_back(v.second.created, v.first);
        // Above MAX_VALUES the entries with the oldest created time go first, and the id breaks
        // ties. Two values over the limit means that exactly two are dropped. Since a refresh
        // renews created, recently confirmed values survive.
        const size_t excess = values.size() - MAX_VALUES;
        // Only the first excess positions need to be in order, which is cheaper than sorting
        // everything.
        std::partial_sort(order.begin(), order.begin() + excess, order.end());
        for (size_t i = 0; i < excess; ++i) {
            auto it = values.find(order[i].second);
            gone.emplace_back(std::move(it->second.data));
            values.erase(it);
        }
        // The next expiration may have belonged to a dropped value.
        next = time_point::max();
        for (const auto& v : values)
            next = std::min(next, v.second.expiration);
    }
    Notifications ret;
    if (not gone.empty() and callback)
        ret.emplace_back(notification(std::move(gone), true));
    return ret;
}

// OpValueCache

OpValueCache::OpValueCache(OpValueCache&& o) noexcept : values(std::move(o.values)), callback(std::move(o.callback))
{
    o.values.clear();
    o.callback = {};
}

ValueCallback
OpValueCache::cacheCallback(ValueCallback&& cb, std::function<void()>&& onCancel)
{
    // std::function may be copied, so the cache sits behind a shared pointer: every copy of the
    // returned callback then updates the same counts.
    auto cache = std::make_shared<OpValueCache>(std::move(cb));
    return [cache, onCancel = std::move(onCancel)](const std::vector<std::shared_ptr<Value>>& vals, bool expired) {
        // False comes only from the wrapped callback, when it wants no more values. onCancel then
        // runs and the source gets false as well.
        if (not cache->onValue(vals, expired)) {
            if (onCancel)
                onCancel();
            return false;
        }
        return true;
    };
}

bool
OpValueCache::onValue(const std::vector<std::shared_ptr<Value>>& vals, bool expired, system_time t)
{
    return expired ? onValuesExpired(vals, t) : onValuesAdded(vals, t);
}

bool
OpValueCache::report(std::vector<std::shared_ptr<Value>>&& vals, bool expired)
{
    // Having nothing to tell counts as success, so a report that changes nothing never ends the
    // listening.
    if (vals.empty() or not callback)
        return true;
    return callback(vals, expired);
}

bool
OpValueCache::onValuesAdded(const std::vector<std::shared_ptr<Value>>& vals, system_time t)
{
    std::vector<std::shared_ptr<Value>> added;
    for (const auto& v : vals) {
        if (not v)
            continue;
        // Two sources reporting an equal value cause one notification: the first stores it and the
        // second only raises refCount.
        auto it = values.find(v->id);
        if (it == values.end()) {
            it = values.emplace(v->id, OpCacheValueStorage {v}).first;
            added.emplace_back(v);
        } else if (*it->second.data == *v) {
            ++it->second.refCount;
        } else if (supersedes(*v, *it->second.data)) {
            // Only the reporting source is known to hold the new version;
            // sources of the old one count again when they report it.
            it->second.data = v;
            it->second.refCount = 1;
            added.emplace_back(v);
        }
        // release() compares this stamp with the time of a removal, so a removal dated before the
        // latest report has no effect.
        it->second.updated = t;
    }
    return report(std::move(added), false);
}

void
OpValueCache::release(Value::Id id, system_time t, std::vector<std::shared_ptr<Value>>& gone)
{
    auto it = values.find(id);
    // A removal that is older than the last update is ignored, while one with the same time still
    // counts.
    if (it == values.end() or it->second.updated > t)
        return;
    it->second.updated = t;
    // With two holders the first removal takes the count from 2 to 1 and stays silent. The second
    // reaches 0, and only then is the value reported as gone.
    if (--it->second.refCount == 0) {
        gone.emplace_back(std::move(it->second.data));
        values.erase(it);
    }
}

bool
OpValueCache::onValuesExpired(const std::vector<std::shared_ptr<Value>>& vals, system_time t)
{
    std::vector<std::shared_ptr<Value>> gone;
    for (const auto& v : vals) {
        if (not v)
            continue;
        // A source letting an older version go says nothing of the newer one.
        auto it = values.find(v->id);
        // The arguments are reversed on purpose: the question is whether the cached value is newer
        // than the expired one. With sequence 5 cached, an expiry of sequence 4 is skipped and
        // refCount stays as it is.
        if (it != values.end() and supersedes(*it->second.data, *v))
            continue;
        release(v->id, t, gone);
    }
    return report(std::move(gone), true);
}

bool
OpValueCache::onValuesExpired(const std::vector<Value::Id>& ids, system_time t)
{
    // An id carries no version, so unlike the overload above this releases whatever version is
    // cached.
    std::vector<std::shared_ptr<Value>> gone;
    for (auto id : ids)
        release(id, t, gone);
    return report(std::move(gone), true);
}

void
OpValueCache::onNodeChanged(ListenSyncStatus status)
{
    // A source reporting more removals than additions must not wrap the counts.
    switch (status) {
    case ListenSyncStatus::Added:
        ++nodes;
        break;
    case ListenSyncStatus::Synced:
        ++syncedNodes;
        break;
    case ListenSyncStatus::Unsynced:
        if (syncedNodes)
            --syncedNodes;
        break;
    case ListenSyncStatus::Removed:
        if (nodes)
            --nodes;
        break;
    }
}

std::vector<std::shared_ptr<Value>>
OpValueCache::get(const Value::Filter& filter) const
{
    std::vector<std::shared_ptr<Value>> ret;
    // An empty filter accepts every value, which getValues() relies on.
    for (const auto& v : values)
        if (not filter or filter(*v.second.data))
            ret.emplace_back(v.second.data);
    return ret;
}

std::shared_ptr<Value>
OpValueCache::get(Value::Id id) const
{
    auto it = values.find(id);
    return it == values.end() ? nullptr : it->second.data;
}

std::vector<std::shared_ptr<Value>>
OpValueCache::getValues() const
{
    return get(Value::Filter {});
}

// OpCache

OpCache::OpCache(time_point now)
    : cache([this](const std::vector<std::shared_ptr<Value>>& vals, bool expired) {
          // The inner cache calls this only with net changes. The lambda captures this, so the
          // object must keep its address while the cache can call it.
          if (expired)
              onValuesExpired(vals);
          else
              onValuesAdded(vals);
          return true;
      }),
      lastRemoved(now)
{}

bool
OpCache::onValue(const std::vector<std::shared_ptr<Value>>& vals, bool expired)
{
    cache.onValue(vals, expired);
    // Checked after delivery, because a callback may have removed the last listener. The values
    // are stored either way, and false tells the source that nobody is listening now.
    return not listeners.empty();
}

void
OpCache::onValuesAdded(const std::vector<std::shared_ptr<Value>>& vals)
{
    tellListeners(vals, false);
}

void
OpCache::onValuesExpired(const std::vector<std::shared_ptr<Value>>& vals)
{
    tellListeners(vals, true);
}

void
OpCache::tellListeners(const std::vector<std::shared_ptr<Value>>& vals, bool expired)
{
    if (listeners.empty())
        return;
    // A copy: callbacks may add or remove listeners.
    std::vector<LocalListener> current;
    current.reserve(listeners.size());
    for (const auto& l : listeners)
        current.emplace_back(l.second);
    // Since the walk uses the copy, a listener removed by an earlier callback in this round still
    // gets this batch, and one added meanwhile does not.
    for (const auto& l : current)
        if (l.get_cb)
            l.get_cb(l.filter.filter(vals), expired);
}

bool
OpCache::addListener(size_t token, const ValueCallback& cb, const std::shared_ptr<Query>& q, Value::Filter&& filter)
{
    // A new listener first gets what is already cached, as one batch of additions. If its callback
    // answers false it is never registered, and with nothing cached it is registered without being
    // called.
    auto cached = cache.get(filter);
    if (not cached.empty() and cb and not cb(cached, false))
        return false;
    listeners.emplace(token, LocalListener {q, std::move(filter), cb});
    return true;
}

bool
OpCache::removeListener(size_t token, time_point now)
{
    lastRemoved = now;
    return listeners.erase(token) != 0;
}

time_point
OpCache::getExpiration() const
{
    // An operation with listeners never expires. Without any it lingers for EXPIRATION after
    // lastRemoved, which starts as the construction time, so a new listener can still reuse it and
    // its values.
    if (not listeners.empty())
        return time_point::max();
    return lastRemoved + EXPIRATION;
}

// SearchCache

OpCache*
SearchCache::getOp(const std::shared_ptr<Query>& q)
{
    // Casting const away is sound here because this overload runs on a non-const object and the
    // map holds non-const OpCache objects.
    return const_cast<OpCache*>(static_cast<const SearchCache*>(this)->getOp(q));
}

const OpCache*
SearchCache::getOp(const std::shared_ptr<Query>& q) const
{
    // An exact key match wins. Otherwise any operation whose query satisfies q will do, so a
    // narrower query can share a search that is already running. A null query matches only by
    // exact key.
    auto exact = ops.find(q);
    if (exact != ops.end())
        return exact->second.get();
    if (not q)
        return nullptr;
    for (const auto& op : ops)
        if (op.first and q->isSatisfiedBy(*op.first))
            return op.second.get();
    return nullptr;
}

size_t
SearchCache::listen(const ValueCallback& get_cb, const std::shared_ptr<Query>& q, Value::Filter&& filter,
                    const OnListen& start, time_point now)
{
    auto op = getOp(q);
    if (not op) {
        auto created = std::make_shared<OpCache>(now);
        op = created.get();
        // The operation is registered before start() runs, so code reached from start() can
        // already find it in ops.
        ops.emplace(q, created);
        // The source callbacks hold only a weak pointer. They do not keep a dropped operation
        // alive, and once it is gone on_values returns false and on_sync does nothing.
        std::weak_ptr<OpCache> weak = created;
        auto on_values = [weak](const std::vector<std::shared_ptr<Value>>& vals, bool expired) {
            if (auto o = weak.lock())
                return o->onValue(vals, expired);
            return false;
        };
        auto on_sync = [weak](ListenSyncStatus status) {
            if (auto o = weak.lock())
                o->onNodeChanged(status);
        };
        if (start)
            op->searchToken = start(q, std::move(on_values), std::move(on_sync));
    }
    auto token = nextToken++;
    // Token 0 is the answer for a refused listener, so the counter skips it when it wraps.
    if (nextToken == 0)
        nextToken = 1;
    // Cached values reach the new listener inside this call. If its callback declines them, the
    // result is 0 and there is nothing to cancel.
    return op->addListener(token, get_cb, q, std::move(filter)) ? token : 0;
}

bool
SearchCache::cancelListen(size_t token, time_point now)
{
    for (auto& op : ops) {
        if (op.second->removeListener(token, now)) {
            // If other listeners remain, getExpiration() gives time_point::max() and the minimum
            // is unchanged. Otherwise the deadline may move closer.
            nextExpiration = std::min(nextExpiration, op.second->getExpiration());
            return true;
        }
    }
    return false;
}

void
SearchCache::cancelAll(const OnStop& stop)
{
    // Working on a moved-out map means that a stop() callback which changes ops cannot disturb
    // this loop.
    auto all = std::move(ops);
    ops.clear();
    for (auto& op : all) {
        op.second->removeAll();
        if (stop)
            stop(op.second->searchToken);
        // The operation is released only after stop() has been given its searchToken, and before
        // the next one is handled.
        op.second.reset();
    }
}

time_point
SearchCache::expire(time_point now, const OnStop& stop)
{
    // Rebuilt from scratch on each run, since the earlier minimum may belong to an operation that
    // is now removed or has listeners again.
    nextExpiration = time_point::max();
    for (auto it = ops.begin(); it != ops.end();) {
        auto expiration = it->second->getExpiration();
        // The comparison is strict, so an operation whose deadline is exactly now survives until a
        // later run.
        if (expiration < now) {
            // The local pointer keeps the operation alive for its searchToken, while the map has
            // already let go of it when stop() runs.
            auto op = std::move(it->second);
            it = ops.erase(it);
            if (stop)
                stop(op->searchToken);
        } else {
            nextExpiration = std::min(nextExpiration, expiration);
            ++it;
        }
    }
    return nextExpiration;
}

bool
SearchCache::get(const Value::Filter& filter, const std::shared_ptr<Query>& q, const GetCallback& get_cb,
                 const DoneCallback& done_cb) const
{
    auto op = getOp(q);
    if (not op)
        return false;
    // The result says whether the cache alone settled the request. With no match that takes a
    // synced operation. With matches, it is settled if get_cb returns false to stop or the
    // operation is synced. An unsynced operation whose get_cb returns true therefore yields false,
    // although values were delivered.
    auto vals = op->get(filter);
    bool finished;
    if (vals.empty())
        finished = op->isSynced();
    else if (not get_cb)
        return false;
    else
        finished = not get_cb(vals) or op->isSynced();
    if (finished and done_cb)
        done_cb(true, {});
    return finished;
}

std::vector<std::shared_ptr<Value>>
SearchCache::get(const Value::Filter& filter) const
{
    // With one operation no id can occur twice, so the merge is skipped.
    if (ops.size() == 1)
        return ops.begin()->second->get(filter);
    // Several operations may hold the same id. emplace() keeps the first one met, and the result
    // comes out ordered by id.
    std::map<Value::Id, std::shared_ptr<Value>> merged;
    for (const auto& op : ops)
        for (auto& v : op.second->get(filter))
            merged.emplace(v->id, std::move(v));
    std::vector<std::shared_ptr<Value>> ret;
    ret.reserve(merged.size());
    for (auto& v : merged)
        ret.emplace_back(std::move(v.second));
    return ret;
}

std::shared_ptr<Value>
SearchCache::get(Value::Id id) const
{
    // The first operation that holds the id answers; versions in other operations are not
    // compared.
    for (const auto& op : ops)
        if (auto v = op.second->get(id))
            return v;
    return nullptr;
}

} // namespace dht
