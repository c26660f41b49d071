// Puts: the public put operations, the announces they ride on in each
// family's search, and the put, probe and refresh requests that keep an
// announced value on the nodes closest to its key.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>

#include <limits>

namespace dht {

namespace {
/** Asks a node which values it stores under the key, by id and sequence number. */
const std::shared_ptr<Query>& probeQuery()
{
    // One shared instance serves every probe, so the key a probe is filed under in get_requests is
    // the same one used to find it again.
    static const auto q = std::make_shared<Query>(Select {}.field(Value::Field::Id).field(Value::Field::SeqNum));
    return q;
}

/** The field of the index, when it has it. */
const FieldValue* findField(const FieldValueIndex& fvi, Value::Field f)
{
    auto it = fvi.index.find(f);
    return it == fvi.index.end() ? nullptr : &it->second;
}

/** Whether the probe answer lists the value; its sequence number then. */
std::pair<bool, uint16_t> storedSeq(const std::vector<std::shared_ptr<FieldValueIndex>>& fields, Value::Id vid)
{
    for (const auto& fvi : fields) {
        const auto* id = findField(*fvi, Value::Field::Id);
        if (!id)
            break;
        if (id->getInt() != vid)
            continue;
        const auto* seq = findField(*fvi, Value::Field::SeqNum);
        return {true, seq ? static_cast<uint16_t>(seq->getInt()) : uint16_t(0)};
    }
    return {false, 0};
}

} // namespace

// ---------------------------------------------------------------------------
// Announces of a search

void Dht::Search::put(const std::shared_ptr<Value>& value, DoneCallback on_done, time_point created, bool permanent)
{
    // A search that had finished or expired has work again, so both marks are cleared.
    done = false;
    expired = false;
    // Drops what the nodes were asked and answered about this id, so that an earlier reply or
    // refusal is not taken as one for the new value.
    auto forgetOnNodes = [&] {
        for (auto& sn : nodes) {
            sn->announce_probe.reset();
            auto& entry = sn->announced[value->id];
            entry.request.reset();
            entry.refused = false;
        }
    };
    auto a = std::find_if(announces.begin(), announces.end(),
                          [&](const Announce& an) { return an.value->id == value->id; });
    if (a == announces.end()) {
        announces.emplace_back(Announce {permanent, value, created, std::move(on_done)});
        forgetOnNodes();
        return;
    }
    a->permanent = permanent;
    a->creation_time = created;
    // Pointers are compared, not contents. Putting the same object again keeps the nodes' replies;
    // another object with the same id must be sent again, even if its data is equal.
    if (a->value != value) {
        a->value = value;
        forgetOnNodes();
    }
    if (isAnnounced(value->id)) {
        // Both callbacks run after the last use of the iterator, because a callback may put or
        // cancel values and thereby change the list of announces.
        auto stored = std::move(a->on_done);
        a->on_done = {};
        if (stored)
            stored(true, {});
        if (on_done)
            on_done(true, {});
        return;
    }
    auto stored = std::move(a->on_done);
    // The new callback is in place before the old one is told it was replaced, so a put made from
    // within the old callback sees a consistent entry.
    a->on_done = std::move(on_done);
    if (stored)
        stored(false, {});
}

std::vector<std::shared_ptr<Value>> Dht::Search::getPut() const
{
    std::vector<std::shared_ptr<Value>> values;
    values.reserve(announces.size());
    for (const auto& a : announces)
        values.emplace_back(a.value);
    return values;
}

std::shared_ptr<Value> Dht::Search::getPut(Value::Id vid) const
{
    for (const auto& a : announces)
        if (a.value->id == vid)
            return a.value;
    return {};
}

// Removes the announce and everything the nodes hold for its id. The put's callback is dropped
// with it, without being called. The result tells whether an announce was there; entries on the
// nodes are cleared either way.
bool Dht::Search::cancelPut(Value::Id vid)
{
    const auto before = announces.size();
    announces.erase(std::remove_if(announces.begin(), announces.end(),
                                   [&](const Announce& a) { return a.value->id == vid; }),
                    announces.end());
    for (auto& sn : nodes) {
        auto e = sn->announced.find(vid);
        if (e == sn->announced.end())
            continue;
        if (e->second.request)
            e->second.request->cancel();
        // Requests and refresh timers are cancelled before the entry goes, so that no refresh
        // brings the cancelled value back to the node.
        if (e->second.refresh_timer)
            e->second.refresh_timer->cancel();
        sn->announced.erase(e);
    }
    return announces.size() != before;
}

// ---------------------------------------------------------------------------
// Put, probe and refresh requests

std::shared_ptr<net::Request> Dht::sendPut(const std::shared_ptr<Search>& sr, SearchNode& sn,
                                           const std::shared_ptr<Value>& value, time_point created)
{
    std::weak_ptr<Search> ws = sr;
    return network_engine.sendAnnounceValue(
        sn.node, sr->target, value, created, sn.token,
        [this, ws](const net::Request& req, net::RequestAnswer&& answer) {
            auto sr = ws.lock();
            if (!sr)
                return;
            onAnnounceDone(req.node, answer, sr);
            scheduleStep(*sr, time());
        },
        // A refusal ends this node's part of the put; the node itself
        // answered, so it stays good.
        [this, ws, vid = value->id](const net::Request& req, net::DhtProtocolException&& e) {
            // Returning false leaves any other error to the engine's own handling; returning true
            // marks the refusal as dealt with, even if the search is already gone.
            if (e.getCode() != net::DhtProtocolException::PUT_REFUSED_CODE)
                return false;
            auto sr = ws.lock();
            if (!sr)
                return true;
            if (logger)
                logger->w(sr->target, req.node->id, "[search %s] [node %s] put refused (vid: %016lx)",
                          sr->target.toString().c_str(), req.node->toString().c_str(), static_cast<unsigned long>(vid));
            if (auto* sn = sr->getNode(req.node)) {
                auto entry = sn->announced.find(vid);
                // The entry may belong to a newer put by now. Only a refusal of the request it
                // currently holds marks the node as refusing, so a late answer to a replaced value
                // changes nothing.
                if (entry != sn->announced.end() && entry->second.request.get() == &req)
                    entry->second.refused = true;
            }
            scheduleStep(*sr, time());
            return true;
        },
        [this, ws](const net::Request&, bool over) {
            auto sr = ws.lock();
            // The search takes a step only when the request is finally given up, not at an earlier
            // expiry that is still to be followed by another try.
            if (sr && over)
                scheduleStep(*sr, time());
        });
}

// Asks a node to keep a value it already has, which spares sending the data again. Success is
// handled as for a put; a 404 answer turns the refresh into a full put.
std::shared_ptr<net::Request> Dht::sendRefresh(const std::shared_ptr<Search>& sr, SearchNode& sn,
                                               const std::shared_ptr<Value>& value, time_point stored_until)
{
    std::weak_ptr<Search> ws = sr;
    return network_engine.sendRefreshValue(
        sn.node, sr->target, value->id, sn.token,
        [this, ws](const net::Request& req, net::RequestAnswer&& answer) {
            auto sr = ws.lock();
            if (!sr)
                return;
            onAnnounceDone(req.node, answer, sr);
            scheduleStep(*sr, time());
        },
        [this, ws, value, stored_until](const net::Request& req, net::DhtProtocolException&& e) {
            if (e.getCode() != 404)
                return false;
            if (logger)
                logger->e(req.node->id, "[node %s] returned error 404: storage not found", req.node->toString().c_str());
            auto sr = ws.lock();
            if (!sr)
                return false;
            auto* sn = sr->getNode(req.node);
            if (!sn)
                return false;
            // The node lost the value: it gets the whole value again.
            auto& entry = sn->announced[value->id];
            // The put takes the refresh's place in the entry, so the search now waits for the
            // put's answer. The creation time is time_point::max(), as for the other puts of
            // permanent values, and the storage deadline computed for the refresh is kept.
            entry.request = sendPut(sr, *sn, value, time_point::max());
            entry.stored_until = stored_until;
            scheduleStep(*sr, time());
            return true;
        },
        [this, ws](const net::Request&, bool over) {
            auto sr = ws.lock();
            if (sr && over)
                scheduleStep(*sr, time());
        });
}

// Goes through the search's nodes and sends each synced one the values that are due there. Other
// values are put at once; permanent ones are first asked about with a single probe per node, and
// searchNodeProbeDone then chooses between a put and a refresh.
void Dht::searchSendAnnounceValue(const std::shared_ptr<Search>& sr)
{
    if (sr->announces.empty())
        return;
    const auto now = time();
    std::weak_ptr<Search> ws = sr;
    unsigned counted = 0;
    for (auto& node : sr->nodes) {
        auto& sn = *node;
        if (!sn.isSynced(now))
            continue;
        // A probe still under way will settle all values due on this node when it is answered.
        // Sending now as well could deliver the same value twice.
        if (sn.announce_probe) {
            auto p = sn.get_requests.find(sn.announce_probe);
            if (p != sn.get_requests.end() && p->second && p->second->pending())
                continue;
        }
        bool probe = false;
        for (const auto& a : sr->announces) {
            // An announce time in the future means the node holds the value for now or is not to
            // be asked yet.
            if (sn.getAnnounceTime(a.value->id) > now)
                continue;
            // A permanent value may already be there: asking first lets a
            // refresh stand in for sending it whole.
            if (a.permanent) {
                probe = true;
                continue;
            }
            if (logger)
                logger->w(sr->target, sn.node->id, "[search %s] [node %s] sending 'put' (vid: %016lx)",
                          sr->target.toString().c_str(), sn.node->toString().c_str(),
                          static_cast<unsigned long>(a.value->id));
            auto& entry = sn.announced[a.value->id];
            entry.request = sendPut(sr, sn, a.value, a.creation_time);
            // A value of a type that expires after 5 minutes, put at 12:00, counts as stored on
            // this node until 12:05.
            entry.stored_until = now + getType(a.value->type).expiration;
        }
        // The probe is sent once, after the loop, however many permanent values are due. It is
        // filed in get_requests under the same query that announce_probe points to, which is how
        // the pending check above finds it.
        if (probe) {
            const auto& q = probeQuery();
            sn.announce_probe = q;
            if (logger)
                logger->d(sr->target, sn.node->id, "[search %s] [node %s] sending %s", sr->target.toString().c_str(),
                          sn.node->toString().c_str(), q->toString().c_str());
            sn.get_requests[q] = network_engine.sendGetValues(
                sn.node, sr->target, *q, -1,
                [this, ws](const net::Request& req, net::RequestAnswer&& answer) {
                    searchNodeProbeDone(req, std::move(answer), ws);
                },
                [this, ws](const net::Request& req, bool over) { searchNodeGetExpired(req, over, ws, probeQuery()); });
        }
        // Candidates are served without using up one of the TARGET_NODES places, so they do not
        // crowd out confirmed nodes.
        if (!sn.candidate && ++counted == TARGET_NODES)
            break;
    }
}

// Decides for each due value, from what the node says it stores, whether to put it, refresh it or
// leave it alone. All announces are checked, not just the permanent ones that caused the probe,
// since others may have come due in the meantime.
void Dht::searchNodeProbeDone(const net::Request& req, net::RequestAnswer&& answer, std::weak_ptr<Search> ws)
{
    auto sr = ws.lock();
    if (!sr)
        return;
    const auto now = time();
    // The answer carries a fresh token, which has to be recorded before the puts and refreshes
    // below use it. The node is looked up again afterwards, as the search may not have kept it.
    sr->insertNode(req.node, now, answer.ntoken);
    auto* sn = sr->getNode(req.node);
    if (!sn)
        return;
    // Without a synced node nothing can be announced to it; the next step decides how to go on.
    if (!sn->isSynced(now)) {
        scheduleStep(*sr, now);
        return;
    }
    for (const auto& a : sr->announces) {
        const auto vid = a.value->id;
        if (sn->getAnnounceTime(vid) > now)
            continue;
        const auto [stored, seq] = storedSeq(answer.fields, vid);
        const auto stored_until = now + getType(a.value->type).expiration;
        auto& entry = sn->announced[vid];
        // The old refresh timer is stopped first, as it was set for the previous storage deadline
        // and would wake the search too early.
        if (entry.refresh_timer) {
            entry.refresh_timer->cancel();
            entry.refresh_timer.reset();
        }
        // With sequence 5 here, a node that lacks the value or has sequence 4 gets the whole
        // value. A node with 5 or more gets a refresh if the value is permanent, and nothing
        // otherwise.
        if (!stored || seq < a.value->seq) {
            if (logger)
                logger->d(sr->target, sn->node->id, "[search %s] [node %s] sending 'put' (vid: %016lx)",
                          sr->target.toString().c_str(), sn->node->toString().c_str(), static_cast<unsigned long>(vid));
            entry.request = sendPut(sr, *sn, a.value, a.permanent ? time_point::max() : a.creation_time);
        } else if (a.permanent) {
            if (logger)
                logger->w(sr->target, sn->node->id, "[search %s] [node %s] sending 'refresh' (vid: %016lx)",
                          sr->target.toString().c_str(), sn->node->toString().c_str(), static_cast<unsigned long>(vid));
            entry.request = sendRefresh(sr, *sn, a.value, stored_until);
        } else {
            if (logger)
                logger->w(sr->target, sn->node->id, "[search %s] [node %s] already has value (vid: %016lx). Aborting.",
                          sr->target.toString().c_str(), sn->node->toString().c_str(), static_cast<unsigned long>(vid));
            // No request is needed, but the search reads a node's progress from its request. A
            // completed one with a reply time of now stands for the node's confirmation.
            auto done = std::make_shared<net::Request>(net::Request::State::Completed);
            done->reply_time = now;
            entry.request = std::move(done);
            scheduleStep(*sr, now);
        }
        entry.stored_until = stored_until;
        // Only permanent values are renewed. The search wakes REANNOUNCE_MARGIN before the node's
        // copy expires, leaving time for a new probe and refresh. The timer holds the search
        // weakly and does nothing for one that is gone.
        if (a.permanent) {
            entry.refresh_timer = makeTimer();
            armTimer(*entry.refresh_timer, stored_until - REANNOUNCE_MARGIN, [this, ws] { searchStep(ws); });
        }
    }
}

// Common end of a successful put and refresh. The id in the answer tells the search which of its
// values this node has just confirmed.
void Dht::onAnnounceDone(const std::shared_ptr<Node>& node, net::RequestAnswer& answer,
                         const std::shared_ptr<Search>& sr)
{
    if (logger)
        logger->d(sr->target, node->id, "[search %s] [node %s] got reply to put!", sr->target.toString().c_str(),
                  node->toString().c_str());
    searchSendGetValues(sr, nullptr, true);
    sr->checkAnnounced(answer.vid);
}

// ---------------------------------------------------------------------------
// Public operations

void Dht::put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created, bool permanent)
{
    if (!key || !value) {
        if (logger)
            logger->w(key, "Put called with invalid key or value");
        if (cb)
            cb(false, {});
        return;
    }
    auto op = std::make_shared<OpStatus>();
    // Nothing may escape into the event loop: a failure inside (a listener
    // of the local store that throws, say) ends the put as failed, once.
    try {
        // The id is written into the caller's own object, so the caller can read it there and
        // later pass it to cancelPut. The draw starts at 1.
        if (value->id == Value::INVALID_ID)
            value->id = std::uniform_int_distribution<Value::Id> {1, std::numeric_limits<Value::Id>::max()}(
                random_engine);
        network_engine.syncTime();
        // A creation time in the future is cut back to now, so a value cannot gain extra lifetime
        // by being dated ahead.
        created = std::min(created, time());
        // The local store comes before the announces, so a failure here ends the put before any
        // node has been contacted.
        store->storageStore(key, value, created, {}, permanent);
        if (logger)
            logger->d(key, "put: adding %s -> %s", key.toString().c_str(), value->toString().c_str());

        auto familyDone = [this, key, cb, op](sa_family_t af) {
            return [this, key, cb, op, af](bool ok, const std::vector<std::shared_ptr<Node>>& nodes) {
                if (logger)
                    logger->d(key, af == AF_INET ? "Announce done IPv4 %d" : "Announce done IPv6 %d", ok ? 1 : 0);
                auto& f = af == AF_INET ? op->ipv4 : op->ipv6;
                f.done = true;
                f.ok = ok;
                // With IPv4 failed and IPv6 succeeded, the callback gets true. The nodes passed on
                // are those of the family that ended last.
                if (cb && !op->overall.done && op->ipv4.done && op->ipv6.done) {
                    // The mark is set before the call: if the callback itself throws, the catch
                    // below sees the put as finished and does not call it again.
                    op->overall.done = true;
                    cb(op->ipv4.ok || op->ipv6.ok, nodes);
                }
            };
        };
        for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
            auto done = familyDone(af);
            // A family without a search ends at once as failed. Otherwise the callback would wait
            // forever for its result.
            if (!announce(key, af, value, done, created, permanent))
                done(false, {});
        }
    } catch (const std::exception& e) {
        if (logger)
            logger->e(key, "put failed: %s", e.what());
        if (cb && !op->overall.done) {
            op->overall.done = true;
            cb(false, {});
        }
    }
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

// Adds the value to the family's search for this key, starting one if there is none. False means
// no search could be had, and done has then not been called: the caller has to end that family
// itself.
bool Dht::announce(const InfoHash& key, sa_family_t af, const std::shared_ptr<Value>& value, DoneCallback done,
                   time_point created, bool permanent)
{
    auto& srs = searches(af);
    auto it = srs.find(key);
    auto sr = it != srs.end() ? it->second : search(key, af);
    if (!sr)
        return false;
    // The value has to be in the search before the step is scheduled, so that the step finds
    // something to announce.
    sr->put(value, std::move(done), created, permanent);
    takeNodes(sr);
    scheduleStep(*sr, time());
    return true;
}

// Collects from both families, so a value announced over IPv4 and IPv6 appears twice in the
// result.
std::vector<std::shared_ptr<Value>> Dht::getPut(const InfoHash& key) const
{
    std::vector<std::shared_ptr<Value>> values;
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        auto it = searches(af).find(key);
        if (it == searches(af).end())
            continue;
        auto puts = it->second->getPut();
        values.insert(values.end(), puts.begin(), puts.end());
    }
    return values;
}

std::shared_ptr<Value> Dht::getPut(const InfoHash& key, const Value::Id& vid) const
{
    // IPv4 is looked at first; IPv6 counts only when the IPv4 search is absent or does not hold
    // the id.
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        auto it = searches(af).find(key);
        if (it == searches(af).end())
            continue;
        if (auto v = it->second->getPut(vid))
            return v;
    }
    return {};
}

bool Dht::cancelPut(const InfoHash& key, const Value::Id& vid)
{
    bool cancelled = false;
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        auto it = searches(af).find(key);
        // The call stands before the "or" on purpose: the other way round, a put cancelled over
        // IPv4 would short-circuit and leave the IPv6 announce running.
        if (it != searches(af).end())
            cancelled = it->second->cancelPut(vid) || cancelled;
    }
    // Removing tells the store's listeners the value expired.
    if (cancelled)
        store->storageRemove(key, vid);
    return cancelled;
}

} // namespace dht
