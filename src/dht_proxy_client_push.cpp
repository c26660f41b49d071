// Proxy client: the push notifications the application hands over, which
// renew subscriptions and permanent puts, fetch a key again or expire values.
#include "dht_proxy_client_internal.h"

#include <asio/post.hpp>

namespace dht {

using system_time = std::chrono::system_clock::time_point;

void DhtProxyClient::pushNotificationReceived(const std::map<std::string, std::string>& data)
{
    {
        std::lock_guard<std::mutex> lock(status_lock);
        // Must be read before both statuses are overwritten below: a restart is asked for only if
        // the better of the two was not yet Connected.
        if (std::max(status_ipv4, status_ipv6) != NodeStatus::Connected)
            restart_on_connect = true;
        status_ipv4 = NodeStatus::Connected;
        status_ipv6 = NodeStatus::Connected;
        reportChangesLocked();
    }
    auto session = data.find("s");
    if (session != data.end() && session->second != push_session_id) {
        if (logger)
            logger->d("[proxy:client] [push] ignoring push for other session");
        return;
    }
    try {
        // What this block throws, such as a key without a search or a malformed vid, is logged at
        // the end and the push goes no further. Using at() rather than [] also keeps a push from
        // creating an empty search.
        std::lock_guard<std::mutex> lock(search_lock);
        auto timeout = data.find("timeout");
        if (timeout != data.end()) {
            InfoHash key(timeout->second);
            auto& search = searches.at(key);
            auto vid = data.find("vid");
            if (vid != data.end()) {
                auto ids = parseValueIds(vid->second);
                if (ids.size() != 1)
                    throw std::invalid_argument("not a value id: " + vid->second);
                auto& put = search.puts.at(ids.front());
                if (!put.refresh_timer)
                    put.refresh_timer = clock_->makeTimer(context());
                // Made due now instead of being sent from here, so the put takes the same path as
                // a periodic refresh.
                armRefresh(*put.refresh_timer, key, ids.front(), clock_->now());
            } else {
                // resubscribe relies on the lock held here, and neither adds nor erases listeners,
                // so the loop stays valid.
                for (auto& l : search.listeners)
                    resubscribe(key, l.first, l.second);
            }
            return;
        }
        InfoHash key(data.at("key"));
        auto sent = pushSendTime(data);
        auto& search = searches.at(key);
        auto exp = data.find("exp");
        std::weak_ptr<int> alive = alive_;
        for (auto& l : search.listeners) {
            auto& listener = l.second;
            if (listener.op_state->stopped)
                continue;
            if (logger)
                logger->d(key, "[proxy:client] [push] [search %s] received", key.to_c_str());
            // Without exp the key is fetched again. If 1 and 2 are held and the reply brings 2 and
            // 3, then 2 and 3 arrive, 1 and 2 expire once, and 2 and 3 remain.
            if (exp == data.end()) {
                // Every value of the fresh reply counts as arrived, then every
                // value held before as expired once: what the server no
                // longer holds goes.
                auto old = listener.cache.getValues();
                // Copied, as the listener may be gone when the reply comes. The callback takes
                // search_lock and checks for itself that the listener still exists.
                auto cb = listener.callback;
                get(key,
                    GetCallback([cb, sent](const std::vector<std::shared_ptr<Value>>& values) {
                        return cb(values, false, sent);
                    }),
                    DoneCallback([cb, old, sent](bool, const std::vector<std::shared_ptr<Node>>&) {
                        cb(old, true, sent);
                    }),
                    {}, {});
            } else {
                auto ids = parseValueIds(exp->second);
                auto token = l.first;
                auto op = listener.op_state;
                // Posted because deliverPending takes search_lock, which is held here. The task
                // finds the listener again by key and token, since it may have been erased by
                // then.
                asio::post(context(), [this, alive, key, token, op, ids, sent] {
                    if (alive.expired() || op->stopped)
                        return;
                    {
                        std::lock_guard<std::mutex> lock(search_lock);
                        auto s = searches.find(key);
                        if (s == searches.end())
                            return;
                        auto l = s->second.listeners.find(token);
                        // The stopped flag is tested again, as it may have been set while the task
                        // waited for the lock.
                        if (l != s->second.listeners.end() && !op->stopped
                            && !l->second.cache.onValuesExpired(ids, sent))
                            op->stopped = true;
                    }
                    deliverPending();
                });
            }
        }
    } catch (const std::exception& e) {
        if (logger)
            logger->e("[proxy:client] [push] receive error: %s", e.what());
    }
}

} // namespace dht
