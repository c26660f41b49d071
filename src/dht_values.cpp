// The value operations of the node interface. The local reads answer from
// the node's store; the announces and searches the others rest on are not
// part of the node yet: until they are, each refuses cleanly (done with
// false, no values, listen token 0) rather than report a success it did not
// achieve.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>

namespace dht {

namespace {
void refuse(const std::shared_ptr<Logger>& logger, const InfoHash& key, const char* op)
{
    if (logger)
        logger->w(key, "[store %s] '%s' is not available on this node", key.toString().c_str(), op);
}
} // namespace

void Dht::get(const InfoHash& key, GetCallback, DoneCallback donecb, Value::Filter&&, Where&&)
{
    refuse(logger, key, "get");
    if (donecb)
        donecb(false, {});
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

void Dht::query(const InfoHash& key, QueryCallback, DoneCallback done_cb, Query&&)
{
    refuse(logger, key, "query");
    if (done_cb)
        done_cb(false, {});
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

size_t Dht::listen(const InfoHash& key, GetCallback, Value::Filter, Where)
{
    refuse(logger, key, "listen");
    return 0;
}

size_t Dht::listen(const InfoHash& key, GetCallbackSimple, Value::Filter, Where)
{
    refuse(logger, key, "listen");
    return 0;
}

size_t Dht::listen(const InfoHash& key, ValueCallback, Value::Filter, Where)
{
    refuse(logger, key, "listen");
    return 0;
}

bool Dht::cancelListen(const InfoHash&, size_t)
{
    return false;
}

} // namespace dht
