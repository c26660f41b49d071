// Storage maintenance: handing stored values on to the nodes closest to
// their key, and at shutdown, to whoever remains.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>

namespace dht {

unsigned Dht::maintainStorage(const InfoHash& key, bool force, const DoneCallback& donecb)
{
    auto st = store->findStorage(key);
    if (!st)
        return 0;
    const auto now = time();
    unsigned announced = 0;
    bool want4 = true, want6 = true;
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        const auto nodes = closestGoodNodes(buckets(af), key, now, TARGET_NODES);
        if (nodes.empty())
            continue;
        if (!force && key.xorCmp(nodes.back()->id, node_id) >= 0)
            continue;
        // Copies: an announcement may store or remove values of the key.
        std::vector<std::pair<std::shared_ptr<Value>, time_point>> vals;
        for (const auto& vs : st->getValues())
            vals.emplace_back(vs.data, vs.created);
        bool handed_on = true;
        for (const auto& [v, created] : vals) {
            if (!force && created + getType(v->type).expiration <= now + MAX_STORAGE_MAINTENANCE_EXPIRE_TIME)
                continue;
            const bool started = start_announce ? start_announce(key, af, v, donecb, created, false)
                                                : announce(key, af, v, donecb, created, false);
            if (started)
                ++announced;
            else
                handed_on = false;
        }
        // Values that could not be handed on stay here.
        if (handed_on)
            (af == AF_INET ? want4 : want6) = false;
    }
    if (!want4 && !want6) {
        if (logger)
            logger->d(key, "Discarding storage values %s", key.toString().c_str());
        store->storageClear(key);
    }
    return announced;
}

} // namespace dht
