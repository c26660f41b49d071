/*
 * Holds values and listeners by key, expires them by time and evicts values by size. A put enters
 * at LocalStorage::storageStore, which finds the key's Storage and the sender's StorageBucket,
 * lets Storage::store change both, then updates the totals, arms the expiry timer and tells the
 * listeners. Storage methods only report what they changed; the LocalStorage caller must carry it
 * into the totals. The buckets share an index ordered by use, from which evict picks. Buckets that
 * become empty are queued and dropped once the operation no longer uses them.
 */
#include "dht_storage.h"

#include <algorithm>

namespace dht {

// Gives the address that quotas are counted under. Plain IPv4 stays as it is, and other IPv6
// addresses are cut to their first 64 bits.
asio::ip::address
quotaAddress(const asio::ip::address& address)
{
    if (not address.is_v6())
        return address;
    const auto v6 = address.to_v6();
    // An IPv4 address written in mapped form shares the account of the plain one.
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    // Bytes 8 to 15 are the host half: senders that differ only there are charged to one account.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

// StorageBucket

bool
QuotaUseCmp::operator()(const StorageBucket* a, const StorageBucket* b) const
{
    // Largest first, so the heaviest account is at the beginning of the index.
    if (a->size() != b->size())
        return a->size() > b->size();
    // The tie-break keeps two accounts of equal size distinct; without it the index would take the
    // second for a duplicate and leave it out.
    return a->getSource() < b->getSource();
}

StorageBucket::~StorageBucket()
{
    // The index holds a bare pointer to this bucket, which must not outlive it.
    unlist();
}

void
StorageBucket::unlist()
{
    // Set only while the bucket is in the index, so a second call does nothing.
    if (listed) {
        index->erase(*listed);
        listed.reset();
    }
}

void
StorageBucket::relist()
{
    if (not index)
        return;
    // Only buckets with entries are indexed, which evict relies on. An empty one is queued by
    // address, not destroyed, because the caller is still working with it. An address may be
    // queued twice.
    if (not entries.empty())
        listed = index->insert(this).first;
    else if (emptied)
        emptied->push_back(source);
}

// The returned iterator is the handle for a later erase or refresh; the caller keeps it next to
// the value.
StorageBucket::Entries::iterator
StorageBucket::insert(const InfoHash& key, const Value& value, time_point time)
{
    // The order of the index follows the size: out while it changes.
    unlist();
    total_size += chargedSize(value);
    auto entry = entries.emplace(time, std::make_pair(key, value.id));
    relist();
    return entry;
}

// The value must be the one last charged for this entry, or the total drifts from what is held.
void
StorageBucket::erase(Entries::iterator entry, const Value& value)
{
    unlist();
    total_size -= chargedSize(value);
    entries.erase(entry);
    relist();
}

// For a replacement under the same id: the entry names only key and id, so it stays. With 1000
// charged, going from 300 to 500 gives 1200. The old charge goes first, so the sum does not dip
// below zero.
void
StorageBucket::recharge(const Value& old_value, const Value& new_value)
{
    unlist();
    total_size = total_size - chargedSize(old_value) + chargedSize(new_value);
    relist();
}

// Only the time changes, not the size, so the bucket keeps its place in the index.
StorageBucket::Entries::iterator
StorageBucket::refresh(Entries::iterator entry, time_point new_time)
{
    // The node is moved, not reallocated.
    auto node = entries.extract(entry);
    node.key() = new_time;
    return entries.insert(std::move(node));
}

// The entries are sorted by the time given to insert, which Storage passes as the expiration: this
// is the value due soonest, not the one stored first. Permanent values sort last.
std::pair<InfoHash, Value::Id>
StorageBucket::getOldest() const
{
    if (entries.empty())
        return {InfoHash {}, Value::INVALID_ID};
    return entries.begin()->second;
}

// Storage

namespace {

// A key cannot be changed inside the map, so the node is taken out and put back. The caller must
// keep the returned iterator.
ValueStorage::Expirations::iterator
moveExpiry(ValueStorage::Expirations& expirations, ValueStorage::Expirations::iterator entry, time_point time)
{
    auto node = expirations.extract(entry);
    node.key() = time;
    return expirations.insert(std::move(node));
}

} // namespace

// The pointer refers to a slot of values and is good only until a value is added or removed, since
// erase moves slots.
ValueStorage*
Storage::find(Value::Id id)
{
    auto it = index.find(id);
    return it == index.end() ? nullptr : &values[it->second];
}

std::shared_ptr<Value>
Storage::getById(Value::Id id) const
{
    auto it = index.find(id);
    return it == index.end() ? nullptr : values[it->second].data;
}

std::vector<std::shared_ptr<Value>>
Storage::get(const Value::Filter& filter) const
{
    std::vector<std::shared_ptr<Value>> ret;
    // Without a filter the result size is known; with one it is not, and nothing is reserved.
    ret.reserve(filter ? 0 : values.size());
    for (const auto& v : values)
        if (not filter or filter(*v.data))
            ret.emplace_back(v.data);
    return ret;
}

std::vector<std::shared_ptr<Value>>
Storage::get(const Where& where) const
{
    // A query that names an id is answered by one lookup instead of a scan. The filter still runs
    // on the hit, so the other conditions count.
    for (const auto& c : where.getConditions()) {
        if (c.getField() != Value::Field::Id)
            continue;
        auto v = getById(c.getInt());
        auto filter = where.getFilter();
        if (not v or (filter and not filter(*v)))
            return {};
        return {v};
    }
    return get(where.getFilter());
}

// Undoes what a value holds outside this Storage: its charge and its timer. It must run before
// erase, while the data is still in the slot, because the charge is computed from it. The totals
// are left to the caller.
void
Storage::release(ValueStorage& vs)
{
    if (vs.store_bucket) {
        vs.store_bucket->erase(vs.bucket_entry, *vs.data);
        vs.store_bucket = nullptr;
    }
    if (vs.expiration_timer)
        vs.expiration_timer->cancel();
}

void
Storage::erase(size_t pos)
{
    // Both lookups are removed first, as they are found through the slot that is overwritten next.
    expirations.erase(values[pos].expiry_entry);
    index.erase(values[pos].data->id);
    // The last value fills the gap, so removal does not shift the others. With five values and pos
    // 1, the value at 4 moves to 1 and its index entry becomes 1. The order of values is therefore
    // not kept, and references to either slot go stale.
    if (pos + 1 != values.size()) {
        values[pos] = std::move(values.back());
        index[values[pos].data->id] = pos;
    }
    values.pop_back();
}

// Adds a value, or replaces the one with the same id. A null pointer in the result means that
// there is nothing to account for or announce: no value given, the same object again, or the key
// is full.
std::pair<ValueStorage*, Storage::StoreDiff>
Storage::store(const InfoHash& key, const std::shared_ptr<Value>& value, time_point created, time_point expiration,
               StorageBucket* bucket)
{
    if (not value)
        return {nullptr, {}};
    if (auto vs = find(value->id)) {
        vs->created = created;
        if (vs->data == value)
            return {nullptr, {}};
        // Same payer: the charge is adjusted in place. Otherwise it moves from the old bucket to
        // the new one, and either may be null for values charged to nobody. All this comes before
        // data is replaced, as the old charge needs the old value.
        if (vs->store_bucket and vs->store_bucket == bucket) {
            bucket->recharge(*vs->data, *value);
            vs->bucket_entry = bucket->refresh(vs->bucket_entry, expiration);
        } else {
            if (vs->store_bucket)
                vs->store_bucket->erase(vs->bucket_entry, *vs->data);
            if (bucket)
                vs->bucket_entry = bucket->insert(key, *value, expiration);
        }
        vs->expiration = expiration;
        vs->expiry_entry = moveExpiry(expirations, vs->expiry_entry, expiration);
        vs->store_bucket = bucket;
        // Cast before subtracting, since the sizes are unsigned: going from 300 to 200 bytes must
        // give -100.
        const auto size_diff = static_cast<int64_t>(value->size()) - static_cast<int64_t>(vs->data->size());
        vs->data = value;
        total_size += size_diff;
        return {vs, {size_diff, 0, 1}};
    }
    // The limit applies to new ids only; a value already held can be replaced on a full key.
    if (values.size() >= MAX_VALUES_PER_KEY)
        return {nullptr, {}};
    // The size before the append is the position the new value is about to get.
    index.emplace(value->id, values.size());
    values.emplace_back(value, created, expiration);
    auto& vs = values.back();
    vs.expiry_entry = expirations.emplace(expiration, value->id);
    vs.store_bucket = bucket;
    if (bucket)
        vs.bucket_entry = bucket->insert(key, *value, expiration);
    total_size += value->size();
    return {&vs, {static_cast<int64_t>(value->size()), 1, 0}};
}

std::shared_ptr<Value>
Storage::remove(const InfoHash&, Value::Id id)
{
    auto it = index.find(id);
    if (it == index.end())
        return nullptr;
    const auto pos = it->second;
    auto& vs = values[pos];
    release(vs);
    total_size -= vs.data->size();
    // Copied out before erase, after which vs may refer to another value. The caller needs it to
    // tell the listeners.
    auto removed = vs.data;
    erase(pos);
    return removed;
}

// Returns the negated totals, for applyDiff. Listeners stay registered.
Storage::StoreDiff
Storage::clear()
{
    StoreDiff diff {-static_cast<int64_t>(total_size), -static_cast<int64_t>(values.size()), 0};
    for (auto& vs : values)
        release(vs);
    values.clear();
    index.clear();
    expirations.clear();
    total_size = 0;
    return diff;
}

// Drops stale listeners, then the values due by now. The byte count returned is zero or negative,
// and the expired values are kept alive in the list for the notifications.
std::pair<int64_t, std::vector<std::shared_ptr<Value>>>
Storage::expire(const InfoHash&, time_point now, const OnListenersRemoved& onRemoved)
{
    for (auto node = listeners.begin(); node != listeners.end();) {
        size_t removed = 0;
        for (auto l = node->second.begin(); l != node->second.end();) {
            // Counted from the listener's last refresh; exactly at the limit it is still kept.
            if (l->second.time + Node::NODE_EXPIRE_TIME < now) {
                if (onRemoved)
                    onRemoved(l->second.endpoint.address(), 1);
                l = node->second.erase(l);
                ++removed;
            } else
                ++l;
        }
        remote_listeners -= removed;
        // A node left without listeners is removed too, so an empty map means that nobody listens.
        node = node->second.empty() ? listeners.erase(node) : std::next(node);
    }

    // Every value timer expires its key: only what is due is visited, so
    // that the timers of a key cost no more than its values.
    std::vector<std::shared_ptr<Value>> expired;
    int64_t bytes = 0;
    // A value is due at its exact expiration, so the timer set for that moment finds it. Each turn
    // removes the first entry, so the loop ends.
    while (not expirations.empty() and expirations.begin()->first <= now) {
        auto found = index.find(expirations.begin()->second);
        if (found == index.end()) {
            // Names no stored value: drop it rather than stop expiring.
            expirations.erase(expirations.begin());
            continue;
        }
        const auto pos = found->second;
        auto& vs = values[pos];
        bytes += vs.data->size();
        release(vs);
        expired.emplace_back(vs.data);
        erase(pos);
    }
    total_size -= bytes;
    return {-bytes, std::move(expired)};
}

std::pair<ValueStorage*, time_point>
Storage::refresh(const InfoHash&, time_point now, Value::Id id, const TypeStore& types)
{
    auto vs = find(id);
    if (not vs)
        return {nullptr, time_point::max()};
    vs->created = now;
    // A refresh never shortens a lifetime. At minute 30 with a 10 minute type, a value due at
    // minute 50 keeps 50 and one due at 35 gets 40. A permanent value stays at the maximum.
    const auto renewed = std::max(vs->expiration, now + types.getType(vs->data->type).expiration);
    if (vs->store_bucket)
        vs->bucket_entry = vs->store_bucket->refresh(vs->bucket_entry, renewed);
    vs->expiration = renewed;
    vs->expiry_entry = moveExpiry(expirations, vs->expiry_entry, renewed);
    return {vs, renewed};
}

// Listeners are identified by node and socket id. Returns true for a new one; a known one is only
// refreshed and not counted again.
bool
Storage::addRemoteListener(const std::shared_ptr<Node>& node, uint64_t socket_id, time_point now, const Query& query,
                           int version, const SockAddr& from)
{
    auto& of_node = listeners[node];
    auto l = of_node.find(socket_id);
    if (l != of_node.end()) {
        l->second.refresh(now, query, from);
        return false;
    }
    of_node.emplace(socket_id, Listener(now, query, version, from));
    ++remote_listeners;
    return true;
}

size_t
Storage::listen(const ValueCallback& cb, Value::Filter filter, const std::shared_ptr<Query>& query)
{
    if (not values.empty()) {
        // Values already held are delivered at once. A callback that returns false wants no more:
        // it is not registered, and 0 is returned as its token.
        auto vals = get(filter);
        if (not vals.empty() and cb and not cb(vals, false))
            return 0;
    }
    local_listeners.emplace(++listener_token, LocalListener {query, std::move(filter), cb});
    return listener_token;
}

// LocalStorage

LocalStorage::LocalStorage(const TypeStore& types, Clock now, std::shared_ptr<Logger> logger, Hooks hooks,
                           asio::io_context* ctx, std::shared_ptr<net::EngineClock> engine_clock)
    : types(types), now(std::move(now)), logger(std::move(logger)), hooks(std::move(hooks)), ctx(ctx),
      engine_clock(std::move(engine_clock))
{}

LocalStorage::~LocalStorage() = default;

Storage*
LocalStorage::findStorage(const InfoHash& key)
{
    auto it = store.find(key);
    return it == store.end() ? nullptr : &it->second;
}

// Null only when the key is new and the key limit is reached; keys already held are found even
// then.
Storage*
LocalStorage::getOrCreateStorage(const InfoHash& key, time_point maintenance_time)
{
    auto it = store.find(key);
    if (it != store.end())
        return &it->second;
    if (store.size() >= max_store_keys)
        return nullptr;
    auto& st = store.emplace(key, Storage(maintenance_time)).first->second;
    // The first round comes a period after the storage is made: the values
    // a put just brought are being announced by their putter meanwhile.
    st.maintenance_time = std::max(maintenance_time, now() + maintenance_period);
    // The first wake-up comes after the shorter period, so a repair round can run before the first
    // maintenance. With periods of 10 and 2 minutes, the timer fires at 2 while maintenance waits
    // for 10.
    armMaintenance(key, st, now() + std::min(maintenance_period, repair_period));
    return &st;
}

void
LocalStorage::armMaintenance(const InfoHash& key, Storage& st, time_point when)
{
    if (not ctx or not engine_clock or not hooks.maintain)
        return;
    if (not st.maintenance_timer)
        st.maintenance_timer = std::make_unique<net::EngineTimer>(*ctx, engine_clock);
    // Never later than the next maintenance, which the repair rhythm must not delay.
    st.maintenance_timer->expires_at(std::min(when, st.maintenance_time));
    // The timer belongs to the storage: erasing the key aborts the wait.
    st.maintenance_timer->async_wait([this, alive = std::weak_ptr<int>(lifetime), key](const std::error_code& ec) {
        // The weak pointer is tested before any member is used, because the handler can run after
        // this object is gone.
        if (ec == asio::error::operation_aborted or alive.expired())
            return;
        if (hooks.on_timer)
            hooks.on_timer();
        onMaintenance(key);
    });
}

void
LocalStorage::onMaintenance(const InfoHash& key)
{
    auto st = findStorage(key);
    if (not st)
        return;
    const auto t = now();
    if (t >= st->maintenance_time and not st->empty()) {
        if (logger)
            logger->d(key, "[storage %s] maintenance (%u values, %u bytes)", key.toString().c_str(),
                      static_cast<unsigned>(st->valueCount()), static_cast<unsigned>(st->totalSize()));
        // The hooks may change the store, so the storage is looked up again after each one instead
        // of trusting the old pointer.
        hooks.maintain(key);
        // Maintenance may have cleared the values; the storage stays until
        // the next expiry pass.
        st = findStorage(key);
        if (not st)
            return;
    }
    // Counted from now, not from the missed time, so a late wake-up does not bring several rounds
    // in a row.
    if (t >= st->maintenance_time)
        st->maintenance_time = t + maintenance_period;
    if (not st->empty() and hooks.repair) {
        hooks.repair(key);
        st = findStorage(key);
        if (not st)
            return;
    }
    // Each round arms the next; the chain ends when the key has been erased.
    armMaintenance(key, *st, t + repair_period);
}

void
LocalStorage::applyDiff(const Storage::StoreDiff& diff)
{
    // Each value costs a fixed overhead besides its bytes. A replacement has a values_diff of 0
    // and changes only the bytes; storageRemoved takes off the same overhead.
    total_store_size += diff.size_diff + diff.values_diff * static_cast<int64_t>(VALUE_RECORD_OVERHEAD);
    total_values += diff.values_diff;
}

void
LocalStorage::armTimer(const InfoHash& key, ValueStorage& vs)
{
    if (not ctx or not engine_clock)
        return;
    if (not vs.expiration_timer)
        vs.expiration_timer = std::make_unique<net::EngineTimer>(*ctx, engine_clock);
    vs.expiration_timer->expires_at(vs.expiration);
    // The handler captures the key, not the value: slots move, and expireStorage finds by itself
    // what is due.
    vs.expiration_timer->async_wait([this, alive = std::weak_ptr<int>(lifetime), key](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted or alive.expired())
            return;
        if (hooks.on_timer)
            hooks.on_timer();
        expireStorage(key);
    });
}

// Returns true only if the value is held at the end. The order matters: the totals are updated
// before the size limit is tested, and listeners hear of the value only after it has survived
// eviction.
bool
LocalStorage::storageStore(const InfoHash& key, const std::shared_ptr<Value>& value, time_point created,
                           const std::optional<SockAddr>& source, bool permanent)
{
    if (not value)
        return false;
    const auto t = now();
    // A creation time in the future is cut to now, so no value outlives the lifetime of its type.
    created = std::min(created, t);
    const auto expiration = permanent ? time_point::max() : created + types.getType(value->type).expiration;
    // Already over: a value made 12 minutes ago with a 10 minute type is refused before a storage
    // is created for it.
    if (expiration <= t)
        return false;

    auto st = getOrCreateStorage(key, t);
    if (not st)
        return false;
    // Stays null without a source: such values are charged to no account and eviction cannot
    // choose them.
    StorageBucket* bucket = nullptr;
    if (source) {
        const auto address = quotaAddress(source->address());
        auto [b, made] = store_quota.try_emplace(address, address, &quota_by_use, &emptied_buckets);
        bucket = &b->second;
        // Dropped below unless the store charged it.
        if (made)
            emptied_buckets.push_back(address);
    }
    auto [vs, diff] = st->store(key, value, created, expiration, bucket);
    if (not vs) {
        dropEmptyBuckets();
        return false;
    }
    applyDiff(diff);
    // A replaced value may still have its old timer running. For a permanent value no new one is
    // set, so the old wait has to end here.
    if (vs->expiration_timer)
        vs->expiration_timer->cancel();
    if (not permanent)
        armTimer(key, *vs);
    // A replacement counts as new for the local listeners.
    const bool newValue = diff.values_diff > 0 or diff.edited_values != 0;

    // Expired values go by their timers: only eviction runs here, so that a
    // put at the limit costs the same however much is stored.
    if (total_store_size > max_store_size) {
        // evict drops the empty buckets itself, hence the call in the other branch only.
        evict();
        // Eviction may have taken the value again: only a value still held
        // is reported as stored.
        st = findStorage(key);
        // Compared by pointer: another object under the same id is not this value.
        if (not st or st->getById(value->id) != value)
            return false;
    } else
        dropEmptyBuckets();
    storageChanged(key, *st, value, newValue);
    return true;
}

bool
LocalStorage::storageRefresh(const InfoHash& key, Value::Id id)
{
    auto st = findStorage(key);
    if (not st)
        return false;
    auto [vs, expiration] = st->refresh(key, now(), id, types);
    // Searches announce again after a refused refresh; a success for an id
    // not held would let the value vanish from the network.
    if (not vs)
        return false;
    if (not st->listeners.empty()) {
        if (logger)
            logger->d(key, "[store %s] %lu remote listeners", key.to_c_str(), st->listeners.size());
        for (const auto& node : st->listeners)
            for (const auto& l : node.second) {
                if (logger)
                    logger->w(key, node.first->id, "[store %s] [node %s] sending refresh", key.toString().c_str(),
                              node.first->toString().c_str());
                if (hooks.tell_listener_refreshed)
                    hooks.tell_listener_refreshed(node.first, l.first, key, {id}, l.second);
            }
    }
    if (vs->expiration_timer)
        vs->expiration_timer->cancel();
    // A permanent value has no moment to wait for.
    if (expiration != time_point::max())
        armTimer(key, *vs);
    return true;
}

void
LocalStorage::storageChanged(const InfoHash& key, Storage& st, const std::shared_ptr<Value>& value, bool newValue)
{
    if (newValue and not st.local_listeners.empty()) {
        if (logger)
            logger->d(key, "[store %s] %lu local listeners", key.to_c_str(), st.local_listeners.size());
        // The callbacks are collected before any is called, since one may add or remove local
        // listeners and upset the loop over them.
        std::vector<std::pair<ValueCallback, std::vector<std::shared_ptr<Value>>>> cbs;
        for (const auto& l : st.local_listeners) {
            if (not l.second.filter or l.second.filter(*value)) {
                if (logger)
                    logger->d(key, "[store %s] sending update local listener with token %lu", key.to_c_str(),
                              static_cast<unsigned long>(l.first));
                cbs.emplace_back(l.second.get_cb, std::vector<std::shared_ptr<Value>> {value});
            }
        }
        for (auto& cb : cbs)
            if (cb.first)
                cb.first(cb.second, false);
    }
    if (not st.listeners.empty()) {
        if (logger)
            logger->d(key, "[store %s] %lu remote listeners", key.to_c_str(), st.listeners.size());
        for (const auto& node : st.listeners)
            for (const auto& l : node.second) {
                // A remote listener is told only of values that match its own query.
                auto f = l.second.query.where.getFilter();
                if (f and not f(*value))
                    continue;
                if (logger)
                    logger->w(key, node.first->id, "[store %s] [node %s] sending update", key.toString().c_str(),
                              node.first->toString().c_str());
                if (hooks.tell_listener)
                    hooks.tell_listener(node.first, l.first, key, false, {value}, l.second);
            }
    }
}

// To be called once for values already taken out of st: it lowers the totals, then tells the
// listeners. bytes is the sum of the value sizes without the overhead, which is added here. Remote
// listeners get only ids, local ones the values with the flag set to true.
void
LocalStorage::storageRemoved(const InfoHash& key, Storage& st, const std::vector<std::shared_ptr<Value>>& vals,
                             size_t bytes)
{
    if (logger)
        logger->d(key, "[store %s] discarded %ld values (%ld bytes)", key.to_c_str(), static_cast<long>(vals.size()),
                  static_cast<long>(bytes));
    total_store_size -= bytes + vals.size() * VALUE_RECORD_OVERHEAD;
    total_values -= vals.size();
    if (not st.listeners.empty()) {
        if (logger)
            logger->d(key, "[store %s] %lu remote listeners", key.to_c_str(), st.listeners.size());
        std::vector<Value::Id> ids;
        ids.reserve(vals.size());
        for (const auto& v : vals)
            ids.emplace_back(v->id);
        for (const auto& node : st.listeners)
            for (const auto& l : node.second) {
                if (logger)
                    logger->w(key, node.first->id, "[store %s] [node %s] sending expired", key.toString().c_str(),
                              node.first->toString().c_str());
                if (hooks.tell_listener_expired)
                    hooks.tell_listener_expired(node.first, l.first, key, ids, l.second);
            }
    }
    std::vector<ValueCallback> cbs;
    cbs.reserve(st.local_listeners.size());
    for (const auto& l : st.local_listeners)
        cbs.emplace_back(l.second.get_cb);
    for (const auto& cb : cbs)
        if (cb)
            cb(vals, true);
}

LocalStorage::ListenResult
LocalStorage::storageAddListener(const InfoHash& key, const std::shared_ptr<Node>& node, uint64_t socket_id,
                                 const Query& query, int version, const std::optional<SockAddr>& source)
{
    if (not node)
        return ListenResult::ListenerLimit;
    // The address the request came from, when known, takes precedence over the one recorded for
    // the node.
    const auto from = source ? *source : node->getAddr();
    const auto t = now();
    auto st = getOrCreateStorage(key, t);
    if (not st)
        return ListenResult::KeyLimit;
    // Looked up before the limits are tested, so a registered listener can renew even when the key
    // or its address is full.
    auto of_node = st->listeners.find(node);
    if (of_node != st->listeners.end()) {
        auto l = of_node->second.find(socket_id);
        if (l != of_node->second.end()) {
            // The listener's count moves with it when it listens from elsewhere.
            if (l->second.endpoint.address() != from.address()) {
                // Must come before refresh, which is given the new address; the old one could then
                // no longer be released.
                onListenersRemoved(l->second.endpoint.address(), 1);
                ++listeners_by_address[from.address()];
            }
            l->second.refresh(t, query, from);
            return ListenResult::Refreshed;
        }
    }
    // Listeners cost memory and traffic on every change of the key, and a
    // token alone does not bound how many one sender registers.
    if (st->remoteListenerCount() >= max_listeners_per_key)
        return ListenResult::ListenerLimit;
    const auto address = from.address();
    // find does not create an entry, so a refused address leaves no trace in the map.
    auto by_address = listeners_by_address.find(address);
    if (by_address != listeners_by_address.end() and by_address->second >= max_listeners_per_address)
        return ListenResult::AddressLimit;

    // Registered first: the owner may keep what does not fit the first
    // answer for the listener, and sends it later only to a listener it finds.
    st->addRemoteListener(node, socket_id, t, query, version, from);
    auto vals = st->get(query.where);
    if (not vals.empty() and hooks.tell_listener)
        hooks.tell_listener(node, socket_id, key, true, vals, st->listeners[node].at(socket_id));
    ++listeners_by_address[address];
    return ListenResult::Added;
}

void
LocalStorage::onListenersRemoved(const asio::ip::address& from, size_t count)
{
    auto it = listeners_by_address.find(from);
    if (it == listeners_by_address.end())
        return;
    // Clamped, as the count is unsigned: taking 2 from 1 gives 0 rather than wrapping. Entries at
    // 0 are erased, so the map holds only addresses with listeners.
    it->second -= std::min(it->second, count);
    if (it->second == 0)
        listeners_by_address.erase(it);
}

void
LocalStorage::expireStore(StoreMap::iterator it)
{
    auto [diff, expired] = it->second.expire(it->first, now(), [this](const asio::ip::address& from, size_t count) {
        onListenersRemoved(from, count);
    });
    // The difference is negative or zero, while storageRemoved expects a positive number of bytes.
    if (not expired.empty())
        storageRemoved(it->first, it->second, expired, static_cast<size_t>(-diff));
}

// Run by the value timers for a single key. A storage left empty is not erased here but in the
// full pass below.
void
LocalStorage::expireStorage(const InfoHash& key)
{
    auto it = store.find(key);
    if (it != store.end())
        expireStore(it);
    dropEmptyBuckets();
}

void
LocalStorage::expireStore()
{
    for (auto it = store.begin(); it != store.end();) {
        expireStore(it);
        const auto& st = it->second;
        // A storage goes only when it has neither values nor listeners of either kind; its
        // maintenance timer goes with it.
        if (st.empty() and st.listeners.empty() and st.local_listeners.empty()) {
            if (logger)
                logger->d(it->first, "[store %s] discarding empty storage", it->first.to_c_str());
            it = store.erase(it);
        } else
            ++it;
    }

    evict();
}

// Frees space from the heaviest account, one value at a time. Each removal puts the account back
// in order, so the choice is made anew: with accounts of 700 and 600, taking 200 from the first
// leaves 500, and the next turn takes from the second.
void
LocalStorage::evict()
{
    while (total_store_size > max_store_size) {
        // The index holds only accounts with entries: empty, only the
        // node's own and imported values are left.
        if (quota_by_use.empty()) {
            if (logger)
                logger->w("No space left: local data consumes all the quota!");
            break;
        }
        // Copies, because the removal below destroys the entry they come from.
        auto [key, id] = (*quota_by_use.begin())->getOldest();
        auto st = store.find(key);
        std::shared_ptr<Value> removed;
        if (st != store.end())
            removed = st->second.remove(key, id);
        if (not removed)
            break; // an entry naming no stored value: the accounts are broken, stop rather than loop
        // Lowers total_store_size, which is what brings the loop to its end.
        storageRemoved(key, st->second, {removed}, removed->size());
    }
    dropEmptyBuckets();
}

// Runs at the end of an operation, when no caller holds a bucket pointer any more. An empty bucket
// has no entries, so no stored value refers to it. An address queued twice is not found the second
// time.
void
LocalStorage::dropEmptyBuckets()
{
    if (emptied_buckets.empty())
        return;
    // An account emptied and charged again since is kept.
    for (const auto& address : emptied_buckets) {
        auto b = store_quota.find(address);
        if (b != store_quota.end() and b->second.empty())
            store_quota.erase(b);
    }
    emptied_buckets.clear();
}

// An explicit removal is reported to listeners in the same way as an expiry. Returns null if the
// value is not held.
std::shared_ptr<Value>
LocalStorage::storageRemove(const InfoHash& key, Value::Id id)
{
    auto st = store.find(key);
    if (st == store.end())
        return nullptr;
    auto removed = st->second.remove(key, id);
    if (removed)
        storageRemoved(key, st->second, {removed}, removed->size());
    dropEmptyBuckets();
    return removed;
}

// Corrects the totals and releases the charges, but sends listeners no notice. The storage itself
// stays in the map.
Storage::StoreDiff
LocalStorage::storageClear(const InfoHash& key)
{
    auto st = findStorage(key);
    if (not st)
        return {};
    auto diff = st->clear();
    applyDiff(diff);
    dropEmptyBuckets();
    return diff;
}

} // namespace dht
