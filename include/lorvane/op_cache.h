// The listen caches: the values one remote node reported for a query, the
// merge of several sources into one stream, one listen operation shared by
// several local listeners, and the operations of one search by query.
#pragma once

#include <lorvane/callbacks.h>
#include <lorvane/utils.h>
#include <lorvane/value.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace dht {

/** What a source of a listen reports about itself. */
enum class ListenSyncStatus {
    /** A source starts listening for the query. */
    Added = 0,
    /** That source's listen became synced. */
    Synced,
    /** That source's listen is no longer synced. */
    Unsynced,
    /** That source stops listening. */
    Removed
};

using SyncCallback = std::function<void(ListenSyncStatus)>;

/** Whether incoming is a newer version of cached (the same id): a higher sequence number, or for unsigned values other content. */
bool supersedes(const Value& incoming, const Value& cached);

/** One local listen: its query, its filter and its callback. */
struct LocalListener {
    std::shared_ptr<Query> query {};
    Value::Filter filter {};
    ValueCallback get_cb {};
};

/**
 * The values one remote node reported for one listened query, each with its
 * own lifetime. Notifications are made only after every change of a call, so
 * a callback may call back into the cache's owner.
 */
class ValueCache {
public:
    using Callback = std::function<void(const std::vector<std::shared_ptr<Value>>& values, bool expired)>;
    /** Most values kept; beyond it the least recently added or refreshed go. */
    static constexpr size_t MAX_VALUES {4096};

    /** Reports Added at once when the sync callback is set. */
    explicit ValueCache(Callback&& cb, SyncCallback&& scb = {});
    /** Takes the values and callbacks over; the source reports nothing when destroyed. */
    ValueCache(ValueCache&& o) noexcept;
    ValueCache(const ValueCache&) = delete;
    ValueCache& operator=(const ValueCache&) = delete;
    ValueCache& operator=(ValueCache&&) = delete;
    /** Reports every cached value as expired, then Unsynced when synced, then Removed. */
    ~ValueCache();

    /** Applies one listen answer of the node; returns the next expiration. */
    time_point onValues(const std::vector<std::shared_ptr<Value>>& values, const std::vector<Value::Id>& refreshed,
                        const std::vector<Value::Id>& expired, const TypeStore& types, time_point now);

    void onSynced(bool synced);

    /** Removes and reports the values due at now; the next expiration, or the maximum when empty. */
    time_point expireValues(time_point now);

    /** A cached value and the end of its lifetime. */
    struct Held {
        std::shared_ptr<Value> value;
        time_point expiration;
    };
    /**
     * Offered the values when the cache is destroyed; when it returns true
     * it took them over and they are not reported expired: a source that
     * goes away does not make its values gone from the network.
     */
    using OnDropped = std::function<bool(const std::vector<Held>&)>;
    void setOnDropped(OnDropped cb) { onDropped = std::move(cb); }
    /**
     * Takes over values another source held, each until its expiration,
     * without reporting them again; a copy of a value already here (or an
     * older version of it) is let go and reported expired, so that every
     * report stays matched. Returns the next expiration.
     */
    time_point adopt(const std::vector<Held>& held, time_point now);

    size_t size() const { return values.size(); }
    bool has(Value::Id id) const { return values.count(id) != 0; }

private:
    struct CacheValueStorage {
        std::shared_ptr<Value> data {};
        time_point created {};
        time_point expiration {};
    };
    using Notifications = std::vector<std::function<void()>>;

    Notifications clear();
    Notifications addValues(const std::vector<std::shared_ptr<Value>>& new_values, const TypeStore& types,
                            time_point now);
    Notifications expireValue(Value::Id id);
    void refreshValue(Value::Id id, const TypeStore& types, time_point now);
    Notifications expirePass(time_point now, time_point& next);
    /** Expires what is due at now, then calls owed and those notifications; the next expiration. */
    time_point notifyAfterExpiry(Notifications&& owed, time_point now);
    std::function<void()> notification(std::vector<std::shared_ptr<Value>>&& vals, bool expired) const;

    std::map<Value::Id, CacheValueStorage> values {};
    Callback callback {};
    SyncCallback syncCallback {};
    ListenSyncStatus status {ListenSyncStatus::Unsynced};
    OnDropped onDropped {};
};

/**
 * Merges value batches of several sources into one stream for one callback:
 * each value is reported once when the first source reports it and once
 * when the last source that reported it lets it go.
 */
class OpValueCache {
public:
    using system_time = std::chrono::system_clock::time_point;

    explicit OpValueCache(ValueCallback&& cb) noexcept : callback(std::move(cb)) {}
    /** Takes over the values and the callback; the counters start at 0. */
    OpValueCache(OpValueCache&& o) noexcept;
    OpValueCache(const OpValueCache&) = delete;
    OpValueCache& operator=(const OpValueCache&) = delete;

    /**
     * A callback owning a new cache around cb, for handing to every source of
     * one listen; when cb returns false, onCancel is called and the
     * callback returns false.
     */
    static ValueCallback cacheCallback(ValueCallback&& cb, std::function<void()>&& onCancel);

    /** The results are true when nothing was reported, else the callback's result. */
    bool onValue(const std::vector<std::shared_ptr<Value>>& vals, bool expired,
                 system_time t = system_time::min());
    bool onValuesAdded(const std::vector<std::shared_ptr<Value>>& vals, system_time t = system_time::min());
    bool onValuesExpired(const std::vector<std::shared_ptr<Value>>& vals, system_time t = system_time::min());
    bool onValuesExpired(const std::vector<Value::Id>& ids, system_time t = system_time::min());

    void onNodeChanged(ListenSyncStatus status);
    /** Some source feeds the cache and all of them are synced. */
    bool isSynced() const { return nodes != 0 and syncedNodes == nodes; }

    /** In value-id order. */
    std::vector<std::shared_ptr<Value>> get(const Value::Filter& filter) const;
    std::shared_ptr<Value> get(Value::Id id) const;
    std::vector<std::shared_ptr<Value>> getValues() const;

private:
    struct OpCacheValueStorage {
        std::shared_ptr<Value> data {};
        uint32_t refCount {1};
        system_time updated {system_time::min()};
    };
    /** Lowers the count of the entry; collects its value when it reaches 0. */
    void release(Value::Id id, system_time t, std::vector<std::shared_ptr<Value>>& gone);
    bool report(std::vector<std::shared_ptr<Value>>&& vals, bool expired);

    size_t nodes {0};
    size_t syncedNodes {0};
    std::map<Value::Id, OpCacheValueStorage> values {};
    ValueCallback callback {};
};

/**
 * One listen operation shared by several local listeners, each with its own
 * filter. It outlives its last listener by EXPIRATION, so a listen cancelled
 * and started again soon finds the operation and its values still there.
 */
class OpCache {
public:
    static constexpr std::chrono::seconds EXPIRATION {60};

    explicit OpCache(time_point now = clock::now());
    OpCache(const OpCache&) = delete;
    OpCache& operator=(const OpCache&) = delete;

    /** Hands the batch to the merging cache; returns whether a listener remains. */
    bool onValue(const std::vector<std::shared_ptr<Value>>& vals, bool expired);
    void onNodeChanged(ListenSyncStatus status) { cache.onNodeChanged(status); }

    /**
     * Hands cb the cached values the filter accepts first; when cb refuses
     * them the listener is not added. An existing token stays unchanged.
     */
    bool addListener(size_t token, const ValueCallback& cb, const std::shared_ptr<Query>& q,
                     Value::Filter&& filter);
    /** Sets the time of the last removal even when the token is absent. */
    bool removeListener(size_t token, time_point now);
    void removeAll() { listeners.clear(); }
    bool hasListeners() const { return not listeners.empty(); }

    bool isSynced() const { return cache.isSynced(); }
    std::vector<std::shared_ptr<Value>> get(const Value::Filter& filter) const { return cache.get(filter); }
    std::shared_ptr<Value> get(Value::Id id) const { return cache.get(id); }

    /** The maximum while a listener remains, else the last removal plus EXPIRATION. */
    time_point getExpiration() const;

    /** Token of the underlying listen operation. */
    size_t searchToken {0};

private:
    void onValuesAdded(const std::vector<std::shared_ptr<Value>>& vals);
    void onValuesExpired(const std::vector<std::shared_ptr<Value>>& vals);
    void tellListeners(const std::vector<std::shared_ptr<Value>>& vals, bool expired);

    OpValueCache cache;
    std::map<size_t, LocalListener> listeners {};
    time_point lastRemoved;
};

/**
 * The listen operations of one search (or of one key of the proxy client)
 * by query: a new listen reuses a running operation whose query covers it.
 */
class SearchCache {
public:
    using OnListen = std::function<size_t(const std::shared_ptr<Query>&, ValueCallback, SyncCallback)>;
    using OnStop = std::function<void(size_t)>;

    SearchCache() {}
    SearchCache(const SearchCache&) = delete;
    SearchCache& operator=(const SearchCache&) = delete;
    SearchCache(SearchCache&&) = default;
    SearchCache& operator=(SearchCache&&) = default;

    /**
     * A listener token (0 on failure). start begins a new underlying
     * operation when no running one covers q; now is the creation time of
     * such an operation.
     */
    size_t listen(const ValueCallback& get_cb, const std::shared_ptr<Query>& q, Value::Filter&& filter,
                  const OnListen& start, time_point now = clock::now());
    bool cancelListen(size_t token, time_point now);
    /** Ends every operation, calling stop with its token. */
    void cancelAll(const OnStop& stop);
    /** Ends the operations expired at now; returns the next expiration. */
    time_point expire(time_point now, const OnStop& stop);

    /**
     * Answers a get from a running listen covering q. True when the get is
     * finished (done called with true); false when the caller must go on
     * with a network get.
     */
    bool get(const Value::Filter& filter, const std::shared_ptr<Query>& q, const GetCallback& get_cb,
             const DoneCallback& done_cb) const;
    std::vector<std::shared_ptr<Value>> get(const Value::Filter& filter) const;
    std::shared_ptr<Value> get(Value::Id id) const;

    OpCache* getOp(const std::shared_ptr<Query>& q);
    const OpCache* getOp(const std::shared_ptr<Query>& q) const;

    time_point getExpiration() const { return nextExpiration; }

private:
    // Shared so that the callbacks handed to an operation's sources hold it
    // weakly: a source that outlives the op then reports into nothing.
    std::map<std::shared_ptr<Query>, std::shared_ptr<OpCache>> ops {};
    size_t nextToken {1};
    time_point nextExpiration {time_point::max()};
};

} // namespace dht
