// Proxy client: listens by long poll and by push subscription, the expiry of
// cancelled listens, their restart and the renewal of subscriptions.
#include "dht_proxy_client_internal.h"

#include <asio/post.hpp>
#include <restinio/http_headers.hpp>

#include <deque>
#include <tuple>

namespace dht {

using proxy::keyTarget;
using proxy::REFRESH_PERIOD;
using system_time = std::chrono::system_clock::time_point;

// Hand-over state of one listen, shared by the queued callback, the search's deliveries map and
// pending_deliveries. Batches come in with search_lock held and go out to the caller without it;
// the struct's own lock guards the queue and both flags.
struct DhtProxyClient::Delivery {
    Delivery(ValueCallback c, const InfoHash& k) : cb(std::move(c)), key(k) {}
    ValueCallback cb;
    InfoHash key;
    // Atomic because listen writes it under search_lock, while deliverPending reads it after
    // releasing that lock. It stays 0 when no listen was registered, and deliverPending then
    // cancels nothing.
    std::atomic<size_t> token {0};
    std::mutex lock;
    std::deque<std::pair<std::vector<std::shared_ptr<Value>>, bool>> queue {};
    // One thread at a time hands the batches over, so they keep their order.
    bool draining {false};
    // Set when the caller's callback refuses a batch or by cancelListen, and not reset: from then
    // on no further batch is queued or handed over.
    bool ended {false};
};

// ---- Listen ----

size_t DhtProxyClient::listen(const InfoHash& key, ValueCallback cb, Value::Filter filter, Where where)
{
    if (logger)
        logger->d(key, "[proxy:client] [listen] [search %s]", key.to_c_str());
    if (stopping || !strand)
        return 0;
    auto delivery = std::make_shared<Delivery>(std::move(cb), key);
    // The search cache calls this with search_lock held (with the values it
    // already holds, from inside listen): the batches wait for the lock to be
    // released, so that the caller's callback may call back into the client.
    ValueCallback queued = [this, delivery](const std::vector<std::shared_ptr<Value>>& values, bool expired) {
        {
            std::lock_guard<std::mutex> l(delivery->lock);
            if (delivery->ended)
                return false;
            delivery->queue.emplace_back(values, expired);
        }
        // Changes the list without locking, relying on search_lock being held by whoever called
        // the cache; locking it here would deadlock. Two batches list the same delivery twice, and
        // the second drain then finds an empty queue.
        pending_deliveries.push_back(delivery);
        // Means only that the batch was queued: the caller's own answer is known later, in drain.
        return true;
    };
    size_t token;
    {
        std::lock_guard<std::mutex> lock(search_lock);
        // Creates the record when the key is new. It must exist before ops.listen runs, since
        // onListen looks the key up and returns 0 without it.
        auto& search = searches[key];
        auto query = std::make_shared<Query>(Select {}, std::move(where));
        // This token numbers the caller's listen, the one onListen returns numbers the network
        // listener: cancelListen takes the first, onExpired the second.
        token = search.ops.listen(
            queued, query, std::move(filter),
            [this, key](const std::shared_ptr<Query>&, ValueCallback vcb, SyncCallback) {
                return onListen(key, std::move(vcb));
            },
            clock_->now());
        // Stored before search_lock is released, so that a thread taking this delivery from
        // pending_deliveries can cancel it by its token.
        delivery->token = token;
        if (token)
            search.deliveries[token] = delivery;
    }
    // Values already cached reach the caller here, before listen returns. With a token of 0
    // nothing is drained and 0 is returned below.
    bool accepted = !token || drain(delivery);
    deliverPending();
    if (!accepted) {
        // The caller refused the values it was handed at once.
        cancelListen(key, token);
        return 0;
    }
    return token;
}

size_t DhtProxyClient::listen(const InfoHash& key, GetCallback cb, Value::Filter f, Where w)
{
    // Expired batches are not passed on: for ({v}, true) the wrapper answers true, which keeps the
    // listen going, and for ({v}, false) it answers what cb returns.
    return listen(
        key,
        ValueCallback([cb = std::move(cb)](const std::vector<std::shared_ptr<Value>>& values, bool expired) {
            return expired || !cb || cb(values);
        }),
        std::move(f), std::move(w));
}

size_t DhtProxyClient::listen(const InfoHash& key, GetCallbackSimple cb, Value::Filter f, Where w)
{
    return listen(key, bindGetCb(cb), std::move(f), std::move(w));
}

// Runs from inside the search cache with search_lock already held, so it must not take it. The
// listener is registered before the request is sent, because sendListen stores the request in it.
size_t DhtProxyClient::onListen(const InfoHash& key, ValueCallback vcb)
{
    auto s = searches.find(key);
    if (s == searches.end()) {
        if (logger)
            logger->e(key, "[proxy:client] [listen] [search %s] search not found", key.to_c_str());
        return 0;
    }
    const bool push = !push_token.empty();
    if (logger)
        logger->d(key, "[proxy:client] [listen] [search %s] sending %s", key.to_c_str(),
                  push ? "subscribe" : "listen");
    auto token = ++listener_token;
    auto& listener = s->second.listeners
                         .emplace(std::piecewise_construct, std::forward_as_tuple(token),
                                  std::forward_as_tuple(std::move(vcb)))
                         .first->second;
    // Shared with the request callbacks and the renewal timer, which may run after the listener is
    // erased and still read the stopped flag from it.
    auto op = std::make_shared<OperationState>();
    listener.op_state = op;
    std::weak_ptr<int> alive = alive_;
    // Looks the listener up at each call, as it may have been erased since. The cache is fed under
    // search_lock, which the queued callbacks rely on; deliverPending takes that lock itself, so
    // it must come after the block. goOn stays false when the listener is gone.
    listener.callback = [this, alive, op, key, token](const std::vector<std::shared_ptr<Value>>& values,
                                                      bool expired, system_time t) {
        if (alive.expired() || op->stopped)
            return false;
        bool goOn = false;
        {
            std::lock_guard<std::mutex> lock(search_lock);
            auto s = searches.find(key);
            if (s != searches.end()) {
                auto l = s->second.listeners.find(token);
                if (l != s->second.listeners.end())
                    goOn = l->second.cache.onValue(values, expired, t);
            }
        }
        deliverPending();
        return goOn;
    };
    // Armed before the request goes out, so a subscription that fails to be sent is still tried
    // again after REFRESH_PERIOD.
    if (push)
        armResubscribe(key, token, listener);
    if (push)
        sendListen(restinio::http_request_header_t(restinio::http_method_subscribe(), keyTarget(key)),
                   listener.callback, op, listener, ListenMethod::Subscribe);
    else
        sendListen(restinio::http_request_header_t(restinio::http_method_get(), keyTarget(key) + "/listen"),
                   listener.callback, op, listener, ListenMethod::Listen);
    return token;
}

// Sends a first listen, a restarted one or a renewal. It is called with search_lock held, so
// values reach cb through posted tasks, since cb takes that lock. An error status or an unreadable
// line leaves op->ok false, which restartListeners looks at for subscriptions. An exception is
// logged and goes no further, so the listener stays registered.
void DhtProxyClient::sendListen(const restinio::http_request_header_t& header, const ListenerCallback& cb,
                                const std::shared_ptr<OperationState>& op, Listener& listener, ListenMethod method)
{
    if (logger)
        logger->e("[proxy:client] [listen] sendListen: %d", static_cast<int>(method));
    try {
        auto request = buildRequest();
        listener.listen_request = request;
        request->set_header(header);
        setHeaderFields(*request);
        // A stream stays quiet until the server has something to say.
        request->set_response_timeout(std::chrono::seconds(0));
        if (method == ListenMethod::Listen)
            request->set_connection_type(restinio::http_connection_header_t::keep_alive);
        else
            request->set_body(fillBody(method == ListenMethod::Resubscribe));
        // One splitter serves the whole reply, as a line may be cut between two chunks: its first
        // part waits here until the rest and the newline come.
        auto lines = std::make_shared<LineSplit>();
        std::weak_ptr<int> alive = alive_;
        auto& ctx = context();
        // Weak because the request owns this callback: a shared pointer in it would keep the
        // request alive through itself.
        std::weak_ptr<http::Request> weakRequest = request;
        auto id = request->id();
        request->add_on_body_callback([this, alive, &ctx, op, cb, lines, weakRequest, id](const char* at,
                                                                                       size_t length) {
            if (alive.expired() || op->stopped)
                return;
            try {
                lines->append(at, length);
                while (!op->stopped && lines->getLine('\n')) {
                    Json::Value json;
                    if (!parseJson(lines->line(), json)) {
                        op->ok = false;
                        return;
                    }
                    // A keep-alive line: what follows waits for the next chunk.
                    if (json.empty())
                        return;
                    auto value = std::make_shared<Value>(json);
                    if (!cb)
                        continue;
                    bool expired = json.isMember("expired") && json["expired"].asBool();
                    // A stream line brings no send time, so the callback gets the earliest time
                    // point; a push passes the time it was sent. An answer of false marks the
                    // operation stopped, and tasks already posted for later lines then do nothing.
                    asio::post(ctx, [op, cb, value, expired] {
                        if (!op->stopped && !cb({value}, expired, system_time::min()))
                            op->stopped = true;
                    });
                }
                // A line that never ends would hold the whole stream: the
                // listen is sent again by the next restart.
                if (lines->pending() > proxy::MAX_LINE_SIZE) {
                    if (logger)
                        logger->e("[proxy:client] [listen] request #%i error in parsing: line too long",
                                  static_cast<int>(id));
                    op->ok = false;
                    if (auto request = weakRequest.lock())
                        request->cancel();
                }
            } catch (const std::exception& e) {
                if (logger)
                    logger->e("[proxy:client] [listen] request #%i error in parsing: %s", static_cast<int>(id),
                              e.what());
                op->ok = false;
            }
        });
        request->add_on_done_callback([this, alive, op, id](const http::Response& response) {
            if (alive.expired())
                return;
            if (response.status_code != 200) {
                if (logger)
                    logger->e("[proxy:client] [listen] send request #%i failed with code=%i", static_cast<int>(id),
                              static_cast<int>(response.status_code));
                op->ok = false;
                // Code 0 without an abort means that no reply came, and is reported through
                // opFailed. A 404 marks only this listen as failed, and a cancelled request, which
                // ends aborted, does not reach opFailed either.
                if (response.status_code == 0 && !response.aborted)
                    opFailed();
            }
            removeRequest(id);
        });
        sendRequest(request);
    } catch (const std::exception& e) {
        if (logger)
            logger->e("[proxy:client] [listen] request failed: %s", e.what());
    }
}

// ---- Delivery to callers ----

void DhtProxyClient::deliverPending()
{
    // Must be called without search_lock, which is taken here and again by cancelListen. The list
    // is swapped out so that callers' code runs unlocked; deliveries queued meanwhile go to the
    // emptied list.
    std::vector<std::shared_ptr<Delivery>> due;
    {
        std::lock_guard<std::mutex> lock(search_lock);
        due.swap(pending_deliveries);
    }
    for (const auto& d : due)
        if (!drain(d) && d->token)
            cancelListen(d->key, d->token);
}

bool DhtProxyClient::drain(const std::shared_ptr<Delivery>& d)
{
    // False tells the caller of drain to cancel the listen. A cancel made from inside the callback
    // gives true, as nothing is left to cancel: with A and B queued and cancelListen called while
    // A is handed over, B is dropped and the result is true.
    std::unique_lock<std::mutex> l(d->lock);
    // Reached from another thread, or from the caller's callback calling back into the client. The
    // loop already running takes any new batch, as it looks at the queue again after each call.
    if (d->draining)
        return !d->ended;
    d->draining = true;
    bool refused = false;
    while (!d->ended && !d->queue.empty()) {
        auto batch = std::move(d->queue.front());
        d->queue.pop_front();
        // Unlocked during the call: a thread queuing a batch holds search_lock and would otherwise
        // wait for the caller's code, and the callback could not cancel its own listen.
        l.unlock();
        bool goOn = !d->cb || d->cb(batch.first, batch.second);
        l.lock();
        if (!goOn)
            d->ended = refused = true;
    }
    d->queue.clear();
    d->draining = false;
    return !refused;
}

// ---- Cancel and expiry ----

bool DhtProxyClient::cancelListen(const InfoHash& key, size_t token)
{
    if (logger)
        logger->d(key, "[proxy:client] [search %s] cancel listen %zu", key.to_c_str(), token);
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    if (s == searches.end())
        return false;
    // Ends the caller's listen in the cache. The network listener stays until the timer armed
    // below lets handleExpireListener drop it.
    bool result = s->second.ops.cancelListen(token, clock_->now());
    auto d = s->second.deliveries.find(token);
    if (d != s->second.deliveries.end()) {
        // Batches already queued for it are dropped: nothing reaches a
        // cancelled listen.
        auto delivery = std::move(d->second);
        // The local pointer keeps the delivery, and the mutex locked next, alive past the erase.
        s->second.deliveries.erase(d);
        // Taken after search_lock, as in the queued callback. The opposite order elsewhere could
        // deadlock.
        std::lock_guard<std::mutex> l(delivery->lock);
        delivery->ended = true;
        delivery->queue.clear();
    }
    armExpiration(key, s->second, s->second.ops.getExpiration());
    return result;
}

void DhtProxyClient::armExpiration(const InfoHash& key, ProxySearch& search, time_point at)
{
    if (!search.expiration_timer)
        search.expiration_timer = clock_->makeTimer(context());
    // A wait replaced by a new time ends with operation_aborted, which handleExpireListener
    // ignores.
    search.expiration_timer->expires_at(at);
    std::weak_ptr<int> alive = alive_;
    search.expiration_timer->async_wait([this, alive, key](const std::error_code& ec) {
        if (!alive.expired())
            handleExpireListener(ec, key);
    });
}

void DhtProxyClient::handleExpireListener(const std::error_code& ec, const InfoHash& key)
{
    if (ec == asio::error::operation_aborted || stopping)
        return;
    if (ec) {
        if (logger)
            logger->e(key, "[proxy:client] [listen %s] error in cancel: %s", key.to_c_str(), ec.message().c_str());
        return;
    }
    if (logger)
        logger->d(key, "[proxy:client] [listen %s] expire listener", key.to_c_str());
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    if (s == searches.end())
        return;
    auto& search = s->second;
    auto next = search.ops.expire(clock_->now(), [&](size_t token) { onExpired(key, search, token); });
    if (next != time_point::max())
        armExpiration(key, search, next);
    // Permanent puts were reported stored: their record stays so that they
    // are still refreshed.
    if (search.listeners.empty() && search.puts.empty() && search.pending_puts.empty())
        searches.erase(s);
}

void DhtProxyClient::onExpired(const InfoHash& key, ProxySearch& search, size_t token)
{
    auto l = search.listeners.find(token);
    if (l == search.listeners.end())
        return;
    auto& listener = l->second;
    // Values already posted and a renewal timer that still fires check this flag and do nothing.
    listener.op_state->stopped = true;
    if (push_token.empty()) {
        // Cancelled rather than only released: the server may keep the long
        // poll open for ever, and with it the connection and its entry.
        if (auto request = std::move(listener.listen_request)) {
            request->cancel();
            removeRequest(request->id());
        }
    } else {
        sendUnsubscribe(key);
    }
    search.listeners.erase(l);
    if (logger)
        logger->d(key, "[proxy:client] [listen:cancel] [search %s] %zu listener remaining", key.to_c_str(),
                  search.listeners.size());
}

void DhtProxyClient::sendUnsubscribe(const InfoHash& key)
{
    // The listener is erased whatever the server answers, so a failure is logged and not tried
    // again.
    try {
        auto request = buildRequest(keyTarget(key));
        request->set_method(restinio::http_method_unsubscribe());
        setHeaderFields(*request);
        request->set_body(unsubscribeBody());
        proxy::readWhole(*request);
        std::weak_ptr<int> alive = alive_;
        auto id = request->id();
        request->add_on_done_callback([this, alive, key, id](const http::Response& response) {
            if (alive.expired())
                return;
            if (response.status_code != 200) {
                if (logger)
                    logger->e(key, "[proxy:client] [unsubscribe %s] failed with code=%i", key.to_c_str(),
                              static_cast<int>(response.status_code));
                if (response.status_code == 0 && !response.aborted)
                    opFailed();
            }
            removeRequest(id);
        });
        sendRequest(request);
    } catch (const std::exception& e) {
        if (logger)
            logger->e(key, "[proxy:client] [unsubscribe %s] failed: %s", key.to_c_str(), e.what());
    }
}

void DhtProxyClient::cancelAllListeners()
{
    std::lock_guard<std::mutex> lock(search_lock);
    if (logger)
        logger->d("[proxy:client] [listeners] [%zu searches] cancel all", searches.size());
    for (auto& s : searches) {
        auto& listeners = s.second.listeners;
        // Each listener is erased at once, while its request is removed later by its done
        // callback. The searches and their puts are kept.
        s.second.ops.cancelAll([&listeners](size_t token) {
            auto l = listeners.find(token);
            if (l == listeners.end())
                return;
            l->second.op_state->stopped = true;
            if (l->second.listen_request)
                l->second.listen_request->cancel();
            listeners.erase(l);
        });
    }
}

// ---- Restart and renewal ----

void DhtProxyClient::restartListeners(const std::error_code& ec)
{
    if (ec == asio::error::operation_aborted)
        return;
    if (ec) {
        if (logger)
            logger->e("[proxy:client] restart error: %s", ec.message().c_str());
        return;
    }
    if (stopping)
        return;
    if (logger)
        logger->d("[proxy:client] [listeners] refresh permanent puts");
    std::lock_guard<std::mutex> lock(search_lock);
    for (auto& s : searches) {
        for (auto& p : s.second.puts) {
            // Sent at once, then the timer is moved a full REFRESH_PERIOD ahead, so a refresh that
            // was due in five minutes does not follow right after this one.
            doPut(s.first, p.second.value, {}, time_point::max(), true);
            if (!p.second.refresh_timer)
                p.second.refresh_timer = clock_->makeTimer(context());
            armRefresh(*p.second.refresh_timer, s.first, p.first, clock_->now() + REFRESH_PERIOD);
        }
    }
    if (push_token.empty()) {
        if (logger)
            logger->d("[proxy:client] [listeners] restarting listeners");
        // The old polls are all stopped and cancelled before the first new one is sent. Moving the
        // pointer out leaves listen_request null until sendListen fills it.
        for (auto& s : searches)
            for (auto& l : s.second.listeners) {
                l.second.op_state->stopped = true;
                if (auto request = std::move(l.second.listen_request))
                    request->cancel();
            }
        for (auto& s : searches)
            for (auto& l : s.second.listeners) {
                // The same state is reset, not replaced: listener.callback captured this op when
                // it was made and would go on reading the old one.
                auto& op = l.second.op_state;
                op->stopped = false;
                op->ok = true;
                sendListen(
                    restinio::http_request_header_t(restinio::http_method_get(), keyTarget(s.first) + "/listen"),
                    l.second.callback, op, l.second, ListenMethod::Listen);
            }
    } else {
        if (logger)
            logger->d("[proxy:client] [listeners] resubscribe due to a connectivity change");
        // Subscriptions whose last request did not fail are left to their own renewal timers.
        for (auto& s : searches)
            for (auto& l : s.second.listeners)
                if (!l.second.op_state->ok)
                    resubscribe(s.first, l.first, l.second);
    }
}

void DhtProxyClient::armResubscribe(const InfoHash& key, size_t token, Listener& listener)
{
    if (!listener.resubscribe_timer)
        listener.resubscribe_timer = clock_->makeTimer(context());
    // REFRESH_PERIOD is OP_TIMEOUT less OP_MARGIN, so the renewal goes out one margin before the
    // timeout.
    listener.resubscribe_timer->expires_at(clock_->now() + REFRESH_PERIOD);
    std::weak_ptr<int> alive = alive_;
    auto op = listener.op_state;
    listener.resubscribe_timer->async_wait([this, alive, key, token, op](const std::error_code& ec) {
        if (!alive.expired())
            handleResubscribe(ec, key, token, op);
    });
}

void DhtProxyClient::resubscribe(const InfoHash& key, size_t token, Listener& listener)
{
    // Needs search_lock held, as it changes the listener. The timer is armed again before sending,
    // so each renewal plans the next one even if its request fails, and a renewal asked for by a
    // push puts off the regular one.
    if (push_token.empty())
        return;
    if (logger)
        logger->d(key, "[proxy:client] [resubscribe] [search %s]", key.to_c_str());
    auto op = listener.op_state;
    listener.listen_request.reset();
    op->ok = true;
    armResubscribe(key, token, listener);
    sendListen(restinio::http_request_header_t(restinio::http_method_subscribe(), keyTarget(key)),
               listener.callback, op, listener, ListenMethod::Resubscribe);
}

void DhtProxyClient::handleResubscribe(const std::error_code& ec, const InfoHash& key, size_t token,
                                       const std::shared_ptr<OperationState>& op)
{
    if (ec == asio::error::operation_aborted)
        return;
    if (ec) {
        if (logger)
            logger->e(key, "[proxy:client] [resubscribe %s] %s", key.to_c_str(), ec.message().c_str());
        return;
    }
    // The timer holds op itself, so a stopped listener is dropped before any lookup. The token is
    // then looked up under the lock, as the listener may have been erased in the meantime.
    if (op->stopped || stopping)
        return;
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    if (s == searches.end())
        return;
    auto l = s->second.listeners.find(token);
    if (l != s->second.listeners.end())
        resubscribe(key, token, l->second);
    else if (logger)
        logger->e(key, "[proxy:client] [resubscribe %s] token not found", key.to_c_str());
}

} // namespace dht
