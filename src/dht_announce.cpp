// Puts: the node's announces of values through its searches, and the public
// put operations over them. Until the searches send puts, each refuses
// cleanly (done with false) rather than report a success it did not achieve.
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

void Dht::put(const InfoHash& key, std::shared_ptr<Value>, DoneCallback cb, time_point, bool)
{
    refuse(logger, key, "put");
    if (cb)
        cb(false, {});
}

void Dht::put(const InfoHash& key, const std::shared_ptr<Value>& value, DoneCallbackSimple cb, time_point created,
              bool permanent)
{
    put(key, value, bindDoneCb(std::move(cb)), created, permanent);
}

void Dht::put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent)
{
    put(key, std::make_shared<Value>(std::move(value)), std::move(cb), created, permanent);
}

void Dht::put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created, bool permanent)
{
    put(key, std::make_shared<Value>(std::move(value)), bindDoneCb(std::move(cb)), created, permanent);
}

std::vector<std::shared_ptr<Value>> Dht::getPut(const InfoHash&) const
{
    return {};
}

std::shared_ptr<Value> Dht::getPut(const InfoHash&, const Value::Id&) const
{
    return {};
}

bool Dht::cancelPut(const InfoHash&, const Value::Id&)
{
    return false;
}

bool Dht::announce(const InfoHash& key, sa_family_t, const std::shared_ptr<Value>&, DoneCallback, time_point, bool)
{
    // Announcements ride on the puts of searches, which the node does not
    // send yet: nothing is started, so nothing is dropped as handed on.
    refuse(logger, key, "announce");
    return false;
}

} // namespace dht
