// The secure node's checks of received values: decryption of values
// addressed to this node, signature verification, and the get and listen
// operations that hand the application only values that passed.
#include <lorvane/securedht.h>

namespace dht {

// Files the key under its own computed id, never under one supplied by a caller. The id is
// computed before the lock is taken, so if that throws the cache is unchanged.
void SecureDht::cachePublicKey(const std::shared_ptr<const crypto::PublicKey>& pk)
{
    const InfoHash id = pk->getId();
    std::lock_guard<std::mutex> lock(cache_lock);
    public_key_cache[id] = pk;
}

// Decides what the application may see: null means drop the value. An encrypted value comes back
// as its decrypted form, a signed one as itself once its signature holds, and a plain one
// unchanged.
std::shared_ptr<Value> SecureDht::checkValue(const std::shared_ptr<Value>& v)
{
    if (!v)
        return {};
    if (v->isEncrypted()) {
        if (!key)
            return {};
        // Read before decrypt runs, since the value may count as decrypted afterwards. A value
        // delivered again then does not store its owner's key a second time.
        const bool was_decrypted = v->isDecrypted();
        try {
            auto decrypted = v->decrypt(*key);
            if (!decrypted)
                return {};
            // The sender proved its key by signing what it sent us.
            if (!was_decrypted && decrypted->owner)
                cachePublicKey(decrypted->owner);
            return decrypted;
        } catch (const std::exception& e) {
            if (logger)
                logger->w("Could not decrypt value %s : %s", v->toString().c_str(), e.what());
            return {};
        }
    }
    if (v->isSigned()) {
        // Also read before the check that may change it: the owner's key is cached only on the
        // first verification, and only if cache_owner_keys is set.
        const bool cache_owner = !v->isSignatureChecked() && cache_owner_keys && v->owner;
        if (v->checkSignature()) {
            if (cache_owner) {
                try {
                    cachePublicKey(v->owner);
                } catch (const std::exception&) {
                    // A key whose id cannot be computed is not worth caching.
                }
            }
            return v;
        }
        if (logger)
            logger->w("Signature verification failed for %s", v->toString().c_str());
        return {};
    }
    // Neither encrypted nor signed, so there is nothing to verify. Callers that need a signature
    // must test for it, as putSigned does.
    return v;
}

namespace {

// Common body of both callback filters. Each value passes checkValue first and the application's
// filter second, so the filter sees decrypted content and never a null value.
template <typename Apply>
bool filterBatch(SecureDht& sd, const Value::Filter& filter, const std::vector<std::shared_ptr<Value>>& values,
                 const Apply& apply)
{
    std::vector<std::shared_ptr<Value>> checked;
    // Without a filter most of the batch is expected to stay; with one the final size is unknown,
    // so nothing is reserved.
    if (!filter)
        checked.reserve(values.size());
    for (const auto& v : values) {
        auto cv = sd.checkValue(v);
        if (cv && (!filter || filter(*cv)))
            checked.emplace_back(std::move(cv));
    }
    // A batch with nothing left does not reach the application and returns true to keep the
    // operation going. Of three values, one with a bad signature and one refused by the filter,
    // apply gets a batch of one.
    return checked.empty() ? true : apply(checked);
}

} // namespace

// The expired flag is passed on untouched, and expired values go through the same checks as new
// ones. The returned callback holds a plain pointer to this object, which must therefore outlive
// its use.
ValueCallback SecureDht::getCallbackFilter(const ValueCallback& cb, Value::Filter&& filter)
{
    return [filter = std::move(filter), this, cb](const std::vector<std::shared_ptr<Value>>& values, bool expired) {
        return filterBatch(*this, filter, values, [&](const std::vector<std::shared_ptr<Value>>& checked) {
            return cb ? cb(checked, expired) : true;
        });
    };
}

GetCallback SecureDht::getCallbackFilter(const GetCallback& cb, Value::Filter&& filter)
{
    // With no application callback the answer is true, so the get runs on to its end and its done
    // callback still fires.
    return [filter = std::move(filter), this, cb](const std::vector<std::shared_ptr<Value>>& values) {
        return filterBatch(*this, filter, values, [&](const std::vector<std::shared_ptr<Value>>& checked) {
            return cb ? cb(checked) : true;
        });
    };
}

// The other get overloads adapt their callbacks and end up here. The parameter key is the place to
// search and hides the private key member.
void SecureDht::get(const InfoHash& key, GetCallback cb, DoneCallback donecb, Value::Filter&& f, Where&& w)
{
    // The application's filter sees checked (decrypted) values, so it stays here.
    node->get(key, getCallbackFilter(cb, std::move(f)), std::move(donecb), {}, std::move(w));
}

void SecureDht::get(const InfoHash& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter&& f, Where&& w)
{
    get(key, std::move(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
}

void SecureDht::get(const InfoHash& key, GetCallbackSimple cb, DoneCallback donecb, Value::Filter&& f, Where&& w)
{
    get(key, bindGetCb(cb), std::move(donecb), std::move(f), std::move(w));
}

void SecureDht::get(const InfoHash& key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter&& f,
                    Where&& w)
{
    get(key, bindGetCb(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
}

// Hands the node an empty filter, since the application's filter runs inside the wrapped callback
// after checkValue. The Where clause does go to the node.
size_t SecureDht::listen(const InfoHash& key, GetCallback cb, Value::Filter f, Where w)
{
    return node->listen(key, getCallbackFilter(cb, std::move(f)), {}, std::move(w));
}

size_t SecureDht::listen(const InfoHash& key, GetCallbackSimple cb, Value::Filter f, Where w)
{
    return listen(key, bindGetCb(cb), std::move(f), std::move(w));
}

// Unlike the two overloads above, this one also tells the application through the expired flag
// when values go away.
size_t SecureDht::listen(const InfoHash& key, ValueCallback cb, Value::Filter f, Where w)
{
    return node->listen(key, getCallbackFilter(cb, std::move(f)), {}, std::move(w));
}

// Opens the cypher with the private key, rebuilds the value and accepts it only if recipient and
// signature both hold. Every refusal is an exception, so a returned value has passed both tests.
Value SecureDht::decrypt(const Value& v)
{
    if (!v.isEncrypted())
        throw DhtException("Data is not encrypted.");
    if (!key)
        throw crypto::DecryptError("Can't decrypt data without private key !");
    auto msg = unpackMsg(key->decrypt(v.cypher));
    // The id is taken from the outer value; the remaining fields are read from the decrypted body.
    Value ret {v.id};
    ret.msgpack_unpack_body(msg.get());
    // A body written for node A and encrypted again for this node still names A as its recipient,
    // and is refused here.
    if (ret.recipient != getId())
        throw crypto::DecryptError("Recipient mismatch");
    // The owner's key comes from the body itself, so a missing owner counts as a mismatch. Passing
    // shows that the sender holds the private key matching that owner.
    if (!ret.owner || !ret.owner->checkSignature(ret.getToSign(), ret.signature))
        throw crypto::DecryptError("Signature mismatch");
    return ret;
}

} // namespace dht
