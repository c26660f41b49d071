// The node's local storage: the values stored under each key with their
// lifetimes, the per-source quota accounts, and the remote and local
// listeners of each key. Sending to remote listeners is left to the owner
// through hooks, so the store needs no network engine.
#pragma once

#include <lorvane/dht_interface.h>
#include <lorvane/logger.h>
#include <lorvane/network_engine.h>
#include <lorvane/node.h>
#include <lorvane/op_cache.h>
#include <lorvane/utils.h>
#include <lorvane/value.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dht {

class StorageBucket;

/** Most values one key holds. */
constexpr size_t MAX_VALUES_PER_KEY {65536};

/**
 * What keeping one value costs beyond its payload: the record, the shared
 * value object, its index and quota entries and its timer. Charged to every
 * stored value in the totals and quotas the storage limit measures, so that
 * values with little or no data still count.
 */
constexpr size_t VALUE_RECORD_OVERHEAD {256};

/** Bytes one stored value counts against the storage limit and its source's quota. */
inline size_t chargedSize(const Value& v)
{
    return v.size() + VALUE_RECORD_OVERHEAD;
}

/**
 * The address a source's quota is kept under: one account per IPv4 host
 * (all its ports) and per IPv6 /64, the block one host usually holds;
 * IPv4-mapped addresses count as IPv4.
 */
asio::ip::address quotaAddress(const asio::ip::address& address);

/** Orders endpoints by address, then by port. */
struct ipCmp {
    bool operator()(const SockAddr& a, const SockAddr& b) const
    {
        if (a.address() != b.address())
            return a.address() < b.address();
        return a.port() < b.port();
    }
};

/** One stored value. Move-only: its timer moves with it. */
struct ValueStorage {
    using QuotaEntries = std::multimap<time_point, std::pair<InfoHash, Value::Id>>;
    using Expirations = std::multimap<time_point, Value::Id>;

    std::shared_ptr<Value> data {};
    /** Created or last refreshed. */
    time_point created {};
    /** The maximum for a permanent value. */
    time_point expiration {};
    std::unique_ptr<net::EngineTimer> expiration_timer {};
    /** The account of the endpoint that stored it; none for the node's own and imported values. */
    StorageBucket* store_bucket {nullptr};
    /** Its entry in store_bucket, so that releasing it costs no search among equal times. */
    QuotaEntries::iterator bucket_entry {};
    /** Its entry in the key's expirations. */
    Expirations::iterator expiry_entry {};

    ValueStorage(std::shared_ptr<Value> v, time_point created, time_point expiration)
        : data(std::move(v)), created(created), expiration(expiration) {}
    ValueStorage(ValueStorage&&) noexcept = default;
    ValueStorage& operator=(ValueStorage&&) noexcept = default;
    ValueStorage(const ValueStorage&) = delete;
    ValueStorage& operator=(const ValueStorage&) = delete;
};

/** Orders quota accounts by use: most bytes first, equal sizes in address order. */
struct QuotaUseCmp {
    bool operator()(const StorageBucket* a, const StorageBucket* b) const;
};
/** The accounts that hold entries, by use: eviction takes from the first. */
using QuotaIndex = std::set<StorageBucket*, QuotaUseCmp>;

/**
 * The quota account of one source address: its values by expiration, and
 * its bytes (each value with its record overhead). With an index, the
 * account keeps its place there while it holds entries, and notes its
 * address in emptied when it holds none any more.
 */
class StorageBucket {
public:
    using Entries = ValueStorage::QuotaEntries;

    StorageBucket() = default;
    StorageBucket(asio::ip::address source, QuotaIndex* index, std::vector<asio::ip::address>* emptied)
        : source(std::move(source)), index(index), emptied(emptied) {}
    // The index holds its address.
    StorageBucket(const StorageBucket&) = delete;
    StorageBucket& operator=(const StorageBucket&) = delete;
    ~StorageBucket();

    /** Charges the value at time (its expiration). */
    Entries::iterator insert(const InfoHash& key, const Value& value, time_point time);
    /** Releases the entry and the value's bytes. */
    void erase(Entries::iterator entry, const Value& value);
    /** Charges new_value's bytes in place of old_value's. */
    void recharge(const Value& old_value, const Value& new_value);
    /** Moves the entry to new_time; the bytes stay charged. */
    Entries::iterator refresh(Entries::iterator entry, time_point new_time);

    size_t size() const { return total_size; }
    bool empty() const { return entries.empty(); }
    /** Key and id of the earliest entry; the zero key and id 0 when empty. */
    std::pair<InfoHash, Value::Id> getOldest() const;
    const asio::ip::address& getSource() const { return source; }

private:
    void unlist();
    void relist();

    Entries entries {};
    size_t total_size {0};
    asio::ip::address source {};
    QuotaIndex* index {nullptr};
    std::vector<asio::ip::address>* emptied {nullptr};
    std::optional<QuotaIndex::iterator> listed {};
};

/** One remote listener. */
struct Listener {
    /** Its last listen request. */
    time_point time;
    Query query;
    /** Protocol version of its listen request. */
    int version;
    /**
     * The endpoint that presented the write token of its last listen: the
     * only place its updates go. The node's own address follows any
     * datagram carrying its id, and that can be forged.
     */
    SockAddr endpoint {};

    Listener(time_point t, Query q, int version = 0, SockAddr endpoint = {})
        : time(t), query(std::move(q)), version(version), endpoint(std::move(endpoint))
    {}
    void refresh(time_point t, Query q, const SockAddr& from)
    {
        time = t;
        query = std::move(q);
        endpoint = from;
    }
};

/** The store of one key. */
class Storage {
public:
    struct StoreDiff {
        int64_t size_diff {0};
        int64_t values_diff {0};
        /** Values replaced by another value object: 0 or 1. */
        int64_t edited_values {0};
    };
    using RemoteListeners = std::map<std::shared_ptr<Node>, std::map<uint64_t, Listener>>;
    /** Told of the remote listeners of a node that expire stops. */
    using OnListenersRemoved = std::function<void(const asio::ip::address& from, size_t count)>;

    time_point maintenance_time;
    std::unique_ptr<net::EngineTimer> maintenance_timer {};
    /** By node, then by the socket id of the listen request. */
    RemoteListeners listeners {};
    std::map<size_t, LocalListener> local_listeners {};
    /** Last local token handed out; the first is 2. */
    size_t listener_token {1};

    explicit Storage(time_point now) : maintenance_time(now) {}
    Storage(Storage&&) = default;
    Storage& operator=(Storage&&) = default;

    bool empty() const { return values.empty(); }
    size_t valueCount() const { return values.size(); }
    size_t totalSize() const { return total_size; }
    const std::vector<ValueStorage>& getValues() const { return values; }
    /** Remote listeners over all nodes. */
    size_t remoteListenerCount() const { return remote_listeners; }

    std::shared_ptr<Value> getById(Value::Id id) const;
    /** In storage order; the empty filter accepts all. */
    std::vector<std::shared_ptr<Value>> get(const Value::Filter& filter = {}) const;
    /**
     * The values the conditions accept, in storage order; a condition on the
     * id is answered from the id index instead of a scan of the key.
     */
    std::vector<std::shared_ptr<Value>> get(const Where& where) const;
    ValueStorage* find(Value::Id id);

    /** The stored record (none when nothing was stored) and the change made. */
    std::pair<ValueStorage*, StoreDiff> store(const InfoHash& key, const std::shared_ptr<Value>& value,
                                              time_point created, time_point expiration, StorageBucket* bucket);
    /** Leaves the node totals to the caller. */
    std::shared_ptr<Value> remove(const InfoHash& key, Value::Id id);
    /** Removes every value and tells no listener; returns the negative change. */
    StoreDiff clear();
    /** Drops listeners silent for Node::NODE_EXPIRE_TIME and values due at now. */
    std::pair<int64_t, std::vector<std::shared_ptr<Value>>> expire(const InfoHash& key, time_point now,
                                                                    const OnListenersRemoved& onRemoved = {});
    /** The record (none when the id is not stored) and its new expiration (the maximum when none). */
    std::pair<ValueStorage*, time_point> refresh(const InfoHash& key, time_point now, Value::Id id,
                                                 const TypeStore& types);

    /** Adds or renews a remote listener; true when it is a new one. */
    bool addRemoteListener(const std::shared_ptr<Node>& node, uint64_t socket_id, time_point now, const Query& query,
                           int version, const SockAddr& from);

    /** Token of the new local listener; 0 when the callback refused the stored values. */
    size_t listen(const ValueCallback& cb, Value::Filter filter, const std::shared_ptr<Query>& query);
    void cancelListen(size_t token) { local_listeners.erase(token); }

private:
    void release(ValueStorage& vs);
    /** Removes values[pos] by moving the last value into its place. */
    void erase(size_t pos);

    std::vector<ValueStorage> values {};
    std::unordered_map<Value::Id, size_t> index {};
    /** The values by expiration: an expiry takes only what is due. */
    ValueStorage::Expirations expirations {};
    size_t total_size {0};
    size_t remote_listeners {0};
};

/** How the store reaches remote listeners: the owner sends the messages. */
struct StorageHooks {
    /** Sends stored values to a remote listener; initial for the answer to a new listen. */
    using TellListener = std::function<void(const std::shared_ptr<Node>& node, uint64_t socket_id,
                                            const InfoHash& key, bool initial,
                                            const std::vector<std::shared_ptr<Value>>& values,
                                            const Listener& listener)>;
    /** Sends value ids to a remote listener: expired ones, or refreshed ones. */
    using TellListenerIds = std::function<void(const std::shared_ptr<Node>& node, uint64_t socket_id,
                                               const InfoHash& key, const std::vector<Value::Id>& ids,
                                               const Listener& listener)>;

    TellListener tell_listener {};
    TellListenerIds tell_listener_expired {};
    TellListenerIds tell_listener_refreshed {};
    /** Called when a value timer fires, before its key expires: the owner brings its time up to date. */
    std::function<void()> on_timer {};
    /** The periodic maintenance of a stored key: the owner hands its values on where they belong. */
    std::function<void(const InfoHash& key)> maintain {};
    /** Run more often than maintain: the owner makes sure the key's closest nodes still hold its values. */
    std::function<void(const InfoHash& key)> repair {};
};

/**
 * All keys a node stores, their quota accounts and totals, and the limits:
 * storing with eviction, expiry, and telling listeners of changes.
 */
class LocalStorage {
public:
    using StoreMap = std::map<InfoHash, Storage>;
    /** By quotaAddress of the source. */
    using QuotaMap = std::map<asio::ip::address, StorageBucket>;

    using Hooks = StorageHooks;
    /** Gives the node's current time; also called when a value timer fires. */
    using Clock = std::function<time_point()>;

    enum class ListenResult {
        /** A new remote listener. */
        Added,
        /** The same node and socket id listened again. */
        Refreshed,
        /** No storage could be made for a new key: not registered, still answered. */
        KeyLimit,
        /** Refused: the source address holds its share of remote listeners. */
        AddressLimit,
        /** Refused: the key holds its share of remote listeners. */
        ListenerLimit,
    };

    /**
     * now gives the node's current time. With ctx and engine_clock, values
     * get expiry timers; without, expiry runs only through expireStore.
     */
    LocalStorage(const TypeStore& types, Clock now, std::shared_ptr<Logger> logger = {}, Hooks hooks = {},
                 asio::io_context* ctx = nullptr, std::shared_ptr<net::EngineClock> engine_clock = {});
    ~LocalStorage();
    LocalStorage(const LocalStorage&) = delete;
    LocalStorage& operator=(const LocalStorage&) = delete;

    /**
     * True when the value is stored once every eviction it caused is done.
     * source: the endpoint of the remote node that put it; none for the
     * node's own and imported values.
     */
    bool storageStore(const InfoHash& key, const std::shared_ptr<Value>& value, time_point created,
                      const std::optional<SockAddr>& source, bool permanent);
    /** Renews a stored value; false when the key or the id is not stored. */
    bool storageRefresh(const InfoHash& key, Value::Id id);

    void storageChanged(const InfoHash& key, Storage& st, const std::shared_ptr<Value>& value, bool newValue);
    void storageRemoved(const InfoHash& key, Storage& st, const std::vector<std::shared_ptr<Value>>& values,
                        size_t bytes);
    /** from: the endpoint that presented the token; the node's address when none. */
    ListenResult storageAddListener(const InfoHash& key, const std::shared_ptr<Node>& node, uint64_t socket_id,
                                    const Query& query, int version, const std::optional<SockAddr>& from = {});

    /** Expires every key, drops empty ones, then evicts down to the limit. Visits every key: for the periodic pass only. */
    void expireStore();
    void expireStore(StoreMap::iterator it);
    void expireStorage(const InfoHash& key);

    Storage* findStorage(const InfoHash& key);
    /** The key's storage, made with maintenance_time when absent; none at the key limit. */
    Storage* getOrCreateStorage(const InfoHash& key, time_point maintenance_time);
    /** Removes one value, telling the listeners it expired; the removed value. */
    std::shared_ptr<Value> storageRemove(const InfoHash& key, Value::Id id);
    /** Removes every value of the key, telling no listener; the change made. */
    Storage::StoreDiff storageClear(const InfoHash& key);

    const StoreMap& getStore() const { return store; }
    const QuotaMap& getQuota() const { return store_quota; }

    void setStorageLimit(size_t bytes) { max_store_size = bytes; }
    size_t getStorageLimit() const { return max_store_size; }
    /** How often each key's maintenance and its repair run, from its storage's creation on. */
    void setMaintenancePeriod(duration maintain, duration repair)
    {
        maintenance_period = maintain;
        repair_period = repair;
    }
    void setKeyLimit(size_t keys) { max_store_keys = keys; }
    size_t getKeyLimit() const { return max_store_keys; }
    void setListenerLimits(size_t per_address, size_t per_key)
    {
        max_listeners_per_address = per_address;
        max_listeners_per_key = per_key;
    }
    /** Bytes (each value with its record overhead, as the limit counts them) and count of all stored values. */
    std::pair<size_t, size_t> getStoreSize() const { return {total_store_size, total_values}; }

private:
    void armTimer(const InfoHash& key, ValueStorage& vs);
    /** Waits on the key's maintenance timer until when or its maintenance_time, whichever comes first. */
    void armMaintenance(const InfoHash& key, Storage& st, time_point when);
    void onMaintenance(const InfoHash& key);
    void onListenersRemoved(const asio::ip::address& from, size_t count);
    void applyDiff(const Storage::StoreDiff& diff);
    /** Evicts the oldest values of the most used accounts until the store is within the limit. */
    void evict();
    /** Drops the accounts left with no entry. */
    void dropEmptyBuckets();

    const TypeStore& types;
    Clock now;
    std::shared_ptr<Logger> logger;
    Hooks hooks;
    asio::io_context* ctx;
    std::shared_ptr<net::EngineClock> engine_clock;
    /** Timer handlers hold it weakly and do nothing once the storage is gone. */
    std::shared_ptr<int> lifetime {std::make_shared<int>(0)};

    StoreMap store {};
    // Before store_quota: its accounts leave the index when destroyed.
    /** The accounts of store_quota that hold entries, by use. */
    QuotaIndex quota_by_use {};
    /** Sources whose accounts lost their last entry since the last drop. */
    std::vector<asio::ip::address> emptied_buckets {};
    QuotaMap store_quota {};
    size_t total_values {0};
    size_t total_store_size {0};
    size_t max_store_keys {size_t(1) << 30};
    size_t max_store_size {64 * 1024 * 1024};
    duration maintenance_period {std::chrono::minutes(10)};
    duration repair_period {std::chrono::minutes(10)};
    size_t max_listeners_per_address {DEFAULT_MAX_LISTENERS_PER_ADDRESS};
    size_t max_listeners_per_key {DEFAULT_MAX_LISTENERS_PER_KEY};
    /** Remote listeners by source address, all ports together. */
    std::map<asio::ip::address, size_t> listeners_by_address {};
};

} // namespace dht
