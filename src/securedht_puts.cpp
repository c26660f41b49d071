// The secure node's signed and encrypted puts, and the lookup of
// certificates and public keys: own identity, cache, local store, DHT.
#include <lorvane/securedht.h>

#include <random>

namespace dht {

namespace {

/** A done callback that reaches cb at most once, whatever path ends the operation. */
DoneCallback once(DoneCallback cb)
{
    // An empty callback stays empty, because the wrapper below would count as set and hide that
    // from fail's own test.
    if (!cb)
        return {};
    // The callback sits in one shared slot, since std::function objects are copied freely: a copy
    // kept by the node and one used in a catch block both empty the same slot.
    auto inner = std::make_shared<DoneCallback>(std::move(cb));
    return [inner](bool ok, const std::vector<std::shared_ptr<Node>>& nodes) {
        if (*inner) {
            // The slot is emptied before the call, so a callback that leads back here finds
            // nothing left to run. The explicit reset is needed because a moved-from std::function
            // has an unspecified content.
            auto cb = std::move(*inner);
            *inner = {};
            cb(ok, nodes);
        }
    };
}

// Reports failure with an empty node list and accepts an empty callback, so callers need no test
// of their own.
void fail(const DoneCallback& cb)
{
    if (cb)
        cb(false, {});
}

} // namespace

// Dereferences the node's private key without a test; putSigned refuses to start without one.
void SecureDht::sign(Value& v) const
{
    v.sign(*key);
}

// Uses the node's own key besides the recipient's, because decrypt on the receiving side refuses a
// body that lacks a valid signature of its owner.
Value SecureDht::encrypt(Value& v, const crypto::PublicKey& to) const
{
    return v.encrypt(*key, to);
}

// Works in two stages: a get for the same value id finds the sequence numbers already in use, then
// the done callback of that get signs and puts. The caller's val is itself changed on the way (id,
// seq, signature), so it should not be altered elsewhere until the callback has run.
void SecureDht::putSigned(const InfoHash& hash, std::shared_ptr<Value> val, DoneCallback callback, bool permanent)
{
    if (!key || !hash || !val) {
        fail(callback);
        return;
    }
    // Signing happens only once the get below is done: refused there, the
    // failure would surface inside the event loop.
    if (val->isEncrypted()) {
        if (logger)
            logger->e(hash, "Can't sign encrypted data.");
        fail(callback);
        return;
    }
    // The id has to be settled first, since both the lookup of our own announced put and the get
    // below search by it. The distribution starts at 1, so 0 is never drawn.
    if (val->id == Value::INVALID_ID) {
        std::random_device rdev;
        val->id = std::uniform_int_distribution<Value::Id> {1}(rdev);
    }
    // A value this node already announces under the same id must be outranked: with 4 announced
    // and val at 0, val goes to 5. With val already at 6 nothing changes.
    if (auto announced = node->getPut(hash, val->id))
        if (announced->seq >= val->seq)
            val->seq = announced->seq + 1;

    // Both the put and the catch block below may report, for instance when put throws after it has
    // used the callback; the wrapper lets the first report through and swallows the second.
    auto done = once(std::move(callback));
    const InfoHash my_id = getId();
    // Used twice in the get: the Where clause narrows the query handed to the node, and the
    // IdFilter is applied to the values after they are checked.
    const Value::Id vid = val->id;
    get(
        hash,
        [this, val, my_id](const std::vector<std::shared_ptr<Value>>& values) {
            if (logger)
                logger->d("Found online previous value being announced.");
            // Only values signed by this node move the sequence number. An unsigned value or one
            // of another owner is logged and the put still goes ahead.
            for (const auto& v : values) {
                if (!v->isSigned()) {
                    if (logger)
                        logger->e("Existing non-signed value seems to exists at this location.");
                } else if (v->owner->getId() != my_id) {
                    if (logger)
                        logger->e("Existing signed value belonging to someone else seems to exists at this location.");
                } else if (v->seq >= val->seq) {
                    // Continues from the step above: if val reached 5 and the network holds our
                    // value at 7, val becomes 8. A later batch with a lower number leaves it
                    // there.
                    val->seq = v->seq + 1;
                }
            }
            // Keeps the get running, so that replies still to come can raise the number further.
            return true;
        },
        [this, life = std::weak_ptr<bool>(alive), hash, val, done,
         permanent](bool, const std::vector<std::shared_ptr<Node>>&) {
            // The get may finish after this object is gone. The token is then expired, and only
            // the callback, which the lambda owns, may be touched; key, node and logger may not.
            if (life.expired()) {
                fail(done);
                return;
            }
            try {
                // Signing comes after the last change to seq, so that the signature is made over
                // the value as it is sent.
                sign(*val);
                node->put(hash, val, done, time_point::max(), permanent);
            } catch (const std::exception& e) {
                if (logger)
                    logger->e(hash, "Error putting signed data: %s", e.what());
                fail(done);
            }
        },
        Value::IdFilter(vid), Where {}.id(vid));
}

// The recipient is known by id only, so its public key is looked up first. That may end at once
// from a cache or later from the network, and the callback can therefore run before or after this
// method returns.
void SecureDht::putEncrypted(const InfoHash& hash, const InfoHash& to, std::shared_ptr<Value> val,
                             DoneCallback callback, bool permanent)
{
    if (!key || !val) {
        fail(callback);
        return;
    }
    // The callback is wrapped here because putEncryptedTo may hand it to the node and then also
    // report a failure with it.
    findPublicKey(to, [this, hash, val, callback = once(std::move(callback)),
                       permanent](const std::shared_ptr<const crypto::PublicKey>& pk) {
        // Without a usable key nothing is sent: the value is never put in clear as a fallback.
        if (!pk || !*pk) {
            fail(callback);
            return;
        }
        if (logger)
            logger->w("Encrypting data for PK: %s", pk->getId().toString().c_str());
        putEncryptedTo(hash, *pk, val, callback, permanent);
    });
}

// The key is at hand, so no lookup takes place and the put is issued before this returns.
void SecureDht::putEncrypted(const InfoHash& hash, const crypto::PublicKey& to, std::shared_ptr<Value> val,
                             DoneCallback callback, bool permanent)
{
    if (!key || !val) {
        fail(callback);
        return;
    }
    if (logger)
        logger->w("Encrypting data for PK: %s", to.getLongId().toString().c_str());
    putEncryptedTo(hash, to, val, once(std::move(callback)), permanent);
}

// Shared end of both putEncrypted overloads. It expects a callback already wrapped by once, and a
// non-null key and val, which both overloads test.
void SecureDht::putEncryptedTo(const InfoHash& hash, const crypto::PublicKey& to, const std::shared_ptr<Value>& val,
                               const DoneCallback& callback, bool permanent)
{
    // Covers encryption as well as the put, since either may throw; for the overload that looks
    // the key up, this keeps the exception out of the lookup's callback.
    try {
        node->put(hash, encrypt(*val, to), callback, time_point::max(), permanent);
    } catch (const std::exception& e) {
        if (logger)
            logger->e("Error putting encrypted data: %s", e.what());
        fail(callback);
    }
}

// Certificates and public keys

std::shared_ptr<crypto::Certificate> SecureDht::getCertificate(const InfoHash& id) const
{
    // Our own certificate is a member and not a cache entry, so it is answered without the lock
    // and may be null.
    if (id == getId())
        return certificate;
    std::lock_guard<std::mutex> lock(cache_lock);
    auto it = certificate_cache.find(id);
    return it == certificate_cache.end() ? nullptr : it->second;
}

// Looks only at our own identity and the key cache. A certificate cached for id is not consulted
// here; findPublicKey reaches it through findCertificate.
std::shared_ptr<const crypto::PublicKey> SecureDht::getPublicKey(const InfoHash& id) const
{
    if (id == getId())
        return certificate ? certificate->getSharedPublicKey() : nullptr;
    std::lock_guard<std::mutex> lock(cache_lock);
    auto it = public_key_cache.find(id);
    return it == public_key_cache.end() ? nullptr : it->second;
}

// Parses data and caches it only if its public key hashes to id. Unreadable data, an invalid
// certificate and a mismatch all return null and leave the cache as it was.
std::shared_ptr<crypto::Certificate> SecureDht::registerCertificate(const InfoHash& id, const Blob& data)
{
    std::shared_ptr<crypto::Certificate> crt;
    InfoHash crt_id;
    try {
        crt = std::make_shared<crypto::Certificate>(data);
        if (!*crt)
            return {};
        crt_id = crt->getPublicKey().getId();
    } catch (const std::exception&) {
        return {};
    }
    // This comparison ties the certificate to the requested id, as anyone may publish certificate
    // data at that place in the DHT.
    if (crt_id != id) {
        if (logger)
            logger->w("Certificate %s for node %s does not match node id !", crt_id.toString().c_str(),
                      id.toString().c_str());
        return {};
    }
    if (logger)
        logger->d("Registering certificate for %s", crt_id.toString().c_str());
    // Locked only now, so that parsing and hashing do not hold up other lookups.
    std::lock_guard<std::mutex> lock(cache_lock);
    certificate_cache[id] = crt;
    return crt;
}

// There is no expected id to compare with: the certificate is filed under the id it reports
// itself, replacing an earlier entry.
void SecureDht::registerCertificate(std::shared_ptr<crypto::Certificate>& cert)
{
    if (!cert || !*cert)
        return;
    const InfoHash id = cert->getId();
    std::lock_guard<std::mutex> lock(cache_lock);
    certificate_cache[id] = cert;
}

void SecureDht::setLocalCertificateStore(CertificateStoreQuery&& query)
{
    // Held by shared pointer so that a lookup running on another thread can finish with the old
    // store after it is replaced.
    auto store = std::make_shared<const CertificateStoreQuery>(std::move(query));
    std::lock_guard<std::mutex> lock(cache_lock);
    certificate_store = std::move(store);
}

// Returns the first valid certificate from the application's store whose id equals the requested
// one, or null. It does not cache the result; findCertificate does.
std::shared_ptr<crypto::Certificate> SecureDht::fromLocalStore(const InfoHash& id)
{
    std::shared_ptr<const CertificateStoreQuery> store;
    {
        std::lock_guard<std::mutex> lock(cache_lock);
        store = certificate_store;
    }
    // Called unlocked: the application's store may register certificates itself.
    if (!store || !*store)
        return {};
    std::vector<std::shared_ptr<crypto::Certificate>> found;
    try {
        found = (*store)(id);
    } catch (const std::exception& e) {
        if (logger)
            logger->e("Local certificate store failed for %s: %s", id.toString().c_str(), e.what());
        return {};
    }
    // A store can answer any certificate: caching one of another key under
    // id would make an encrypted put to id readable by that key's owner.
    for (const auto& crt : found) {
        if (!crt || !*crt)
            continue;
        InfoHash crt_id;
        // An entry whose id cannot be computed is skipped, so the remaining ones still get their
        // chance.
        try {
            crt_id = crt->getId();
        } catch (const std::exception&) {
            continue;
        }
        if (crt_id == id)
            return crt;
        if (logger)
            logger->w("Certificate %s for node %s does not match node id !", crt_id.toString().c_str(),
                      id.toString().c_str());
    }
    return {};
}

// Tries the sources from cheapest to slowest and stops at the first hit. For the first two, cb
// runs before this method returns; a null certificate means that none of them had a match.
void SecureDht::findCertificate(const InfoHash& id, const CertificateCallback& cb)
{
    auto crt = getCertificate(id);
    if (crt && *crt) {
        if (logger)
            logger->d("Using certificate from cache for %s", id.toString().c_str());
        if (cb)
            cb(crt);
        return;
    }
    if (auto local = fromLocalStore(id)) {
        if (logger)
            logger->d("Registering certificate from local store for %s", id.toString().c_str());
        {
            std::lock_guard<std::mutex> lock(cache_lock);
            // emplace keeps an entry that is already there, such as one the store registered while
            // it was being asked.
            certificate_cache.emplace(id, local);
        }
        if (cb)
            cb(local);
        return;
    }
    // Shared by the two callbacks below: the first sets it on a hit, and the done callback reads
    // it to decide whether a null answer is still due.
    auto found = std::make_shared<bool>(false);
    // Goes to the node directly, past checkValue. The id comparison in registerCertificate is what
    // selects a certificate here.
    node->get(
        id,
        [this, id, cb, found](const std::vector<std::shared_ptr<Value>>& values) {
            // A batch already on its way after the stop must not answer twice.
            if (*found)
                return false;
            for (const auto& v : values) {
                if (!v)
                    continue;
                if (auto c = registerCertificate(id, v->data)) {
                    *found = true;
                    if (logger)
                        logger->d(id, "Found certificate for %s", id.toString().c_str());
                    if (cb)
                        cb(c);
                    // Stops the get, as one matching certificate is enough.
                    return false;
                }
            }
            return true;
        },
        DoneCallbackSimple([cb, found](bool) {
            if (!*found && cb)
                cb(nullptr);
        }),
        Value::TypeFilter(CERTIFICATE_TYPE), Where {});
}

// Asks the key cache first, then falls back on findCertificate and takes the key from what it
// returns. cb receives null if no certificate or no readable key turns up.
void SecureDht::findPublicKey(const InfoHash& id, const PublicKeyCallback& cb)
{
    std::shared_ptr<const crypto::PublicKey> pk;
    try {
        pk = getPublicKey(id);
    } catch (const std::exception&) {
        // Our own certificate without a readable key: look it up as any other.
    }
    if (pk && *pk) {
        if (logger)
            logger->d(id, "Found public key from cache for %s", id.toString().c_str());
        if (cb)
            cb(pk);
        return;
    }
    findCertificate(id, [this, cb](const std::shared_ptr<crypto::Certificate>& crt) {
        // Hides the member of the same name, the node's private key, within this lambda.
        std::shared_ptr<const crypto::PublicKey> key;
        try {
            if (crt && *crt)
                key = crt->getSharedPublicKey();
        } catch (const std::exception&) {
        }
        if (key && *key) {
            // Stored so that the next lookup of this id ends at the cache test above.
            cachePublicKey(key);
            if (cb)
                cb(key);
        } else if (cb) {
            cb(nullptr);
        }
    });
}

} // namespace dht
