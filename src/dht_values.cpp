// The value operations of the node interface: get, query and listen over
// the node's store and both families' searches, their merged results, and
// the local reads.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>

namespace dht {

namespace {

constexpr sa_family_t FAMILIES[] {AF_INET, AF_INET6};

/**
 * Ends the operation once: as soon as it is satisfied, or once both families
 * finished, with the nodes collected so far.
 */
template <typename T>
void doneCallbackWrapper(const DoneCallback& done, const std::vector<std::shared_ptr<Node>>& nodes,
                         GetStatus<T>& op)
{
    if (op.overall.done)
        return;
    op.nodes.insert(op.nodes.end(), nodes.begin(), nodes.end());
    if (!op.overall.ok && !(op.ipv4.done && op.ipv6.done))
        return;
    const bool ok = op.overall.ok || op.ipv4.ok || op.ipv6.ok;
    op.overall.done = true;
    if (done)
        done(ok, op.nodes);
}

/** Hands over what is new; a callback that wants no more satisfies the operation. False: stop. */
template <typename T, typename Cb, typename Items, typename NewItems, typename CacheItems>
bool callbackWrapper(const Cb& callback, const DoneCallback& done, const Items& items, NewItems&& new_items,
                     CacheItems&& cache_items, GetStatus<T>& op)
{
    if (op.overall.done)
        return false;
    auto fresh = new_items(op, items);
    // An empty callback means none: the operation then runs to its end.
    if (!fresh.empty() && callback) {
        op.overall.ok = !callback(fresh);
        cache_items(op, fresh);
    }
    doneCallbackWrapper(done, {}, op);
    return !op.overall.ok;
}

/** The done part of one family: records its result, then tries to end the operation. */
template <typename T>
DoneCallback familyDone(sa_family_t af, const DoneCallback& done, const std::shared_ptr<GetStatus<T>>& op)
{
    return [af, done, op](bool ok, const std::vector<std::shared_ptr<Node>>& nodes) {
        (af == AF_INET ? op->ipv4 : op->ipv6) = {true, ok};
        doneCallbackWrapper(done, nodes, *op);
    };
}

/**
 * Runs f, a part of the operation or one of its callbacks: an error there
 * fails the operation once, rather than leave it into the event loop.
 */
template <typename T, typename F>
bool guarded(const std::shared_ptr<Logger>& logger, const InfoHash& key, const char* op_name,
             const DoneCallback& done, GetStatus<T>& op, F&& f)
{
    try {
        return f();
    } catch (const std::exception& e) {
        if (logger)
            logger->e(key, "[search %s] %s failed: %s", key.toString().c_str(), op_name, e.what());
        if (!op.overall.done) {
            op.overall.done = true;
            if (done)
                done(false, {});
        }
        return false;
    }
}

using Values = std::vector<std::shared_ptr<Value>>;
using Fields = std::vector<std::shared_ptr<FieldValueIndex>>;
using GetValues = GetStatus<std::map<Value::Id, std::shared_ptr<Value>>>;
using QueryFields = GetStatus<Fields>;

/** The values not handed over yet: a known id with other content counts as new. */
Values newValues(const GetValues& op, const Values& values)
{
    Values fresh;
    for (const auto& v : values) {
        auto known = op.values.find(v->id);
        if (known == op.values.end() || !(*known->second == *v))
            fresh.emplace_back(v);
    }
    return fresh;
}

void cacheValues(GetValues& op, const Values& values)
{
    for (const auto& v : values)
        op.values[v->id] = v;
}

/**
 * The indexes no kept index holds. A broader index takes the place of the
 * first narrower one kept, so that the kept set does not grow with repeats.
 */
Fields newFields(QueryFields& op, const Fields& incoming)
{
    Fields fresh;
    auto& kept = op.values;
    for (const auto& x : incoming) {
        if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k == x || x->containedIn(*k); }))
            continue;
        auto narrower = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k->containedIn(*x); });
        if (narrower != kept.end())
            kept.erase(narrower);
        fresh.emplace_back(x);
    }
    return fresh;
}

void cacheFields(QueryFields& op, const Fields& fresh)
{
    op.values.insert(op.values.end(), fresh.begin(), fresh.end());
}

} // namespace

void Dht::get(const InfoHash& key, GetCallback cb, DoneCallback donecb, Value::Filter&& filter, Where&& where)
{
    if (!key) {
        if (logger)
            logger->w(key, "Get called with invalid key");
        if (donecb)
            donecb(false, {});
        return;
    }
    network_engine.syncTime();
    auto op = std::make_shared<GetValues>();
    guarded(logger, key, "get", donecb, *op, [&] {
        auto query = std::make_shared<Query>(Select {}, std::move(where));
        auto f = Value::Filter::chain(std::move(filter), query->where.getFilter());
        GetCallback wrapper = [cb, donecb, op, key, logger = logger](const Values& values) {
            return guarded(logger, key, "get", donecb, *op,
                           [&] { return callbackWrapper(cb, donecb, values, newValues, cacheValues, *op); });
        };
        wrapper(getLocal(key, f));
        for (auto af : FAMILIES)
            search(key, af, wrapper, {}, familyDone(af, donecb, op), f, query);
        return true;
    });
}

void Dht::get(const InfoHash& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter&& f, Where&& w)
{
    get(key, std::move(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
}

void Dht::get(const InfoHash& key, GetCallbackSimple cb, DoneCallback donecb, Value::Filter&& f, Where&& w)
{
    get(key, bindGetCb(cb), std::move(donecb), std::move(f), std::move(w));
}

void Dht::get(const InfoHash& key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter&& f, Where&& w)
{
    get(key, bindGetCb(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
}

void Dht::query(const InfoHash& key, QueryCallback cb, DoneCallback done_cb, Query&& q)
{
    if (!key) {
        if (logger)
            logger->w(key, "Query called with invalid key");
        if (done_cb)
            done_cb(false, {});
        return;
    }
    network_engine.syncTime();
    auto op = std::make_shared<QueryFields>();
    guarded(logger, key, "query", done_cb, *op, [&] {
        auto f = q.where.getFilter();
        QueryCallback wrapper = [cb, done_cb, op, key, logger = logger](const Fields& fields) {
            return guarded(logger, key, "query", done_cb, *op,
                           [&] { return callbackWrapper(cb, done_cb, fields, newFields, cacheFields, *op); });
        };
        Fields local;
        for (const auto& v : getLocal(key, f))
            local.emplace_back(std::make_shared<FieldValueIndex>(*v, q.select));
        wrapper(local);
        auto query = std::make_shared<Query>(std::move(q));
        for (auto af : FAMILIES)
            search(key, af, {}, wrapper, familyDone(af, done_cb, op), f, query);
        return true;
    });
}

void Dht::query(const InfoHash& key, QueryCallback cb, DoneCallbackSimple done_cb, Query&& q)
{
    query(key, std::move(cb), bindDoneCb(std::move(done_cb)), std::move(q));
}

std::vector<std::shared_ptr<Value>> Dht::getLocal(const InfoHash& key, const Value::Filter& f) const
{
    auto st = store->getStore().find(key);
    return st == store->getStore().end() ? std::vector<std::shared_ptr<Value>> {} : st->second.get(f);
}

std::shared_ptr<Value> Dht::getLocalById(const InfoHash& key, Value::Id vid) const
{
    auto st = store->getStore().find(key);
    return st == store->getStore().end() ? nullptr : st->second.getById(vid);
}

size_t Dht::listen(const InfoHash& key, ValueCallback cb, Value::Filter filter, Where where)
{
    if (!key) {
        if (logger)
            logger->w(key, "Listen called with invalid key");
        return 0;
    }
    network_engine.syncTime();
    const size_t token = ++listener_token;
    ListenParts parts {key};
    // A listen is whole or not at all: a failure undoes what was registered.
    auto undo = [&] { cancelListenParts(parts); };
    try {
        auto vcb = OpValueCache::cacheCallback(std::move(cb), [this, key, token] { cancelListen(key, token); });
        auto query = std::make_shared<Query>(Select {}, std::move(where));
        auto f = Value::Filter::chain(std::move(filter), query->where.getFilter());
        if (auto* st = store->getOrCreateStorage(key, time() + MAX_STORAGE_MAINTENANCE_EXPIRE_TIME)) {
            parts.local = st->listen(vcb, f, query);
            if (!parts.local)
                return 0;
        }
        // A family the node does not run is left out; one it runs must take
        // the listen, or the listen would silently miss that family's values.
        bool any = false;
        for (auto af : FAMILIES) {
            if (!isRunning(af))
                continue;
            const auto t = listenTo(key, af, vcb, f, query);
            (af == AF_INET ? parts.ipv4 : parts.ipv6) = t;
            if (!t) {
                undo();
                return 0;
            }
            any = true;
        }
        if (!any) {
            undo();
            return 0;
        }
    } catch (const std::exception& e) {
        if (logger)
            logger->e(key, "[search %s] listen failed: %s", key.toString().c_str(), e.what());
        undo();
        return 0;
    }
    listeners.emplace(token, parts);
    return token;
}

size_t Dht::listen(const InfoHash& key, GetCallback cb, Value::Filter f, Where w)
{
    return listen(
        key,
        [cb = std::move(cb)](const std::vector<std::shared_ptr<Value>>& values, bool expired) {
            return expired || !cb || cb(values);
        },
        std::move(f), std::move(w));
}

size_t Dht::listen(const InfoHash& key, GetCallbackSimple cb, Value::Filter f, Where w)
{
    return listen(key, bindGetCb(cb), std::move(f), std::move(w));
}

size_t Dht::listenTo(const InfoHash& key, sa_family_t af, ValueCallback cb, Value::Filter f,
                     const std::shared_ptr<Query>& q)
{
    if (!isRunning(af))
        return 0;
    auto it = searches(af).find(key);
    auto sr = it != searches(af).end() ? it->second : search(key, af);
    if (!sr)
        throw DhtException("Can't create search");
    if (logger)
        logger->w(key, "[search %s IPv%c] listen", key.toString().c_str(), af == AF_INET ? '4' : '6');
    const auto now = time();
    const auto token = sr->listen(cb, std::move(f), q, now);
    takeNodes(sr);
    scheduleStep(*sr, now);
    return token;
}

bool Dht::cancelListen(const InfoHash& key, size_t token)
{
    network_engine.syncTime();
    auto it = listeners.find(token);
    // A token handed out for another key is not this key's: cancelling it
    // here would end that listen and leave this key's running.
    if (it == listeners.end() || it->second.key != key) {
        if (logger)
            logger->w(key, "Listen token not found: %d", static_cast<int>(token));
        return false;
    }
    if (logger)
        logger->d(key, "cancelListen %s with token %d", key.toString().c_str(), static_cast<int>(token));
    const auto parts = it->second;
    listeners.erase(it);
    cancelListenParts(parts);
    return true;
}

void Dht::cancelListenParts(const ListenParts& parts)
{
    if (parts.local)
        if (auto* st = store->findStorage(parts.key))
            st->cancelListen(parts.local);
    for (auto af : FAMILIES) {
        const auto t = af == AF_INET ? parts.ipv4 : parts.ipv6;
        auto sr = searches(af).find(parts.key);
        if (t && sr != searches(af).end() && sr->second->cancelListen(t, time()))
            scheduleListenerExpiration(sr->second);
    }
}

} // namespace dht
