// Proxy client: construction, the protocol pieces, connectivity checks and
// node information, get, put and permanent puts.
#include "dht_proxy_client_internal.h"

#include <algorithm>
#include <charconv>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <restinio/http_headers.hpp>

#include <random>

namespace dht {

namespace {

constexpr char SESSION_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&()*+,./:;<=>?@[]^_`{|}~";

using proxy::keyTarget;
using proxy::REFRESH_PERIOD;

class SteadyTimer : public proxy::Timer {
public:
    explicit SteadyTimer(asio::io_context& ctx) : timer_(ctx) {}
    void expires_at(time_point t) override { timer_.expires_at(t); }
    void async_wait(Handler handler) override { timer_.async_wait(std::move(handler)); }

private:
    asio::steady_timer timer_;
};

const char* familyName(sa_family_t family) { return family == AF_INET ? "ipv4" : "ipv6"; }
int familyNumber(sa_family_t family) { return family == AF_INET ? 4 : 6; }

} // namespace

std::unique_ptr<proxy::Timer> proxy::Clock::makeTimer(asio::io_context& ctx)
{
    return std::make_unique<SteadyTimer>(ctx);
}

std::string getRandomSessionId(size_t length)
{
    std::random_device rd;
    std::uniform_int_distribution<size_t> dist(0, sizeof(SESSION_ALPHABET) - 2);
    std::string id(length, ' ');
    for (auto& c : id)
        c = SESSION_ALPHABET[dist(rd)];
    return id;
}

bool LineSplit::getLine(char delimiter)
{
    // What was scanned for another delimiter may hold this one.
    if (delimiter != scan_delimiter_) {
        scan_delimiter_ = delimiter;
        scanned_ = 0;
    }
    for (auto it = buf_.begin() + static_cast<std::ptrdiff_t>(scanned_); it != buf_.end(); ++it) {
        if (*it == delimiter) {
            line_.assign(buf_.begin(), it);
            buf_.erase(buf_.begin(), it + 1);
            scanned_ = 0;
            return true;
        }
    }
    scanned_ = buf_.size();
    return false;
}

struct DhtProxyClient::PendingDone {
    explicit PendingDone(std::function<void(bool)> cb) : done(std::move(cb)) {}
    void fire(bool ok)
    {
        if (!called.exchange(true) && done)
            done(ok);
    }
    std::function<void(bool)> done;
    std::atomic_bool called {false};
};

// ---- Construction ----

DhtProxyClient::DhtProxyClient() : clock_(std::make_shared<proxy::Clock>())
{
    json_reader.reset(Json::CharReaderBuilder {}.newCharReader());
}

DhtProxyClient::DhtProxyClient(std::shared_ptr<crypto::Certificate> ca, crypto::Identity identity,
                               std::shared_ptr<Strand> s, const std::string& host, const std::string& client_id,
                               std::shared_ptr<Logger> l, std::shared_ptr<proxy::Clock> clock)
    : DhtInterface(std::move(l)),
      clock_(clock ? std::move(clock) : std::make_shared<proxy::Clock>()),
      server_host(host),
      client_identity(std::move(identity)),
      server_ca(std::move(ca)),
      push_client_id(client_id),
      push_session_id(getRandomSessionId(8)),
      strand(std::move(s))
{
    json_writer["commentStyle"] = "None";
    json_writer["indentation"] = "";
    json_reader.reset(Json::CharReaderBuilder {}.newCharReader());
    if (logger) {
        if (server_ca)
            logger->d("[proxy:client] using ca certificate for ssl:\n%s", server_ca->toString(false).c_str());
        if (client_identity.first && client_identity.second)
            logger->d("[proxy:client] using client certificate for ssl:\n%s",
                      client_identity.second->toString(false).c_str());
    }
    if (!server_host.empty())
        startProxy();
}

DhtProxyClient::~DhtProxyClient()
{
    stop();
    alive_.reset();
}

void DhtProxyClient::stop()
{
    if (stopping.exchange(true))
        return;
    std::shared_ptr<http::Resolver> resolver;
    {
        std::lock_guard<std::mutex> lock(resolver_lock);
        resolver.swap(proxy_resolver);
    }
    resolver.reset();
    cancelAllListeners();
    {
        std::lock_guard<std::mutex> lock(status_lock);
        if (info_state)
            info_state->cancelled = true;
    }
    decltype(requests) cancelled;
    decltype(pending_dones) unfinished;
    {
        std::lock_guard<std::mutex> lock(request_lock);
        cancelled.swap(requests);
        unfinished.swap(pending_dones);
    }
    for (auto& r : cancelled)
        r.second->cancel();
    // A cancelled request dropped here reports nothing more: its operation
    // still owes its caller one done.
    if (strand)
        for (auto& d : unfinished)
            postDone(d.second, false);
}

void DhtProxyClient::shutdown(ShutdownCallback cb, bool)
{
    stop();
    if (cb)
        cb();
}

// ---- Status and information ----

NodeStatus DhtProxyClient::getStatus(sa_family_t af) const
{
    std::lock_guard<std::mutex> lock(status_lock);
    switch (af) {
    case AF_INET:
        return status_ipv4;
    case AF_INET6:
        return status_ipv6;
    default:
        return NodeStatus::Disconnected;
    }
}

NodeStatus DhtProxyClient::getStatus() const { return std::max(getStatus(AF_INET6), getStatus(AF_INET)); }

bool DhtProxyClient::isRunning(sa_family_t af) const
{
    std::lock_guard<std::mutex> lock(status_lock);
    switch (af) {
    case AF_INET:
        return status_ipv4 != NodeStatus::Disconnected;
    case AF_INET6:
        return status_ipv6 != NodeStatus::Disconnected;
    default:
        return false;
    }
}

void DhtProxyClient::addOnConnectedCallback(std::function<void()> cb)
{
    std::lock_guard<std::mutex> lock(status_lock);
    connected_callbacks.emplace_back(std::move(cb));
}

void DhtProxyClient::addOnStateChangeCallback(StatusCallback cb)
{
    std::lock_guard<std::mutex> lock(status_lock);
    state_change_callbacks.emplace_back(std::move(cb));
}

void DhtProxyClient::addOnNodeIdChangedCallback(std::function<void(const InfoHash&)> cb)
{
    std::lock_guard<std::mutex> lock(status_lock);
    node_id_callbacks.emplace_back(std::move(cb));
}

void DhtProxyClient::reportChangesLocked()
{
    const DhtNodeStatus now {status_ipv4, status_ipv6};
    const bool status_changed = now.ipv4 != reported_status.ipv4 || now.ipv6 != reported_status.ipv6;
    const bool id_changed = proxy_node_id != reported_node_id;
    if (!status_changed && !id_changed)
        return;
    reported_status = now;
    reported_node_id = proxy_node_id;
    if (!strand)
        return;
    // Called from the loop without any lock, so that they may call the client.
    std::weak_ptr<int> alive = alive_;
    asio::post(context(), [this, alive, now, status_changed, id_changed, id = proxy_node_id] {
        if (alive.expired() || stopping)
            return;
        std::vector<StatusCallback> status_cbs;
        std::vector<std::function<void(const InfoHash&)>> id_cbs;
        {
            std::lock_guard<std::mutex> lock(status_lock);
            if (status_changed)
                status_cbs = state_change_callbacks;
            if (id_changed)
                id_cbs = node_id_callbacks;
        }
        for (const auto& cb : id_cbs)
            if (cb)
                cb(id);
        for (const auto& cb : status_cbs)
            if (cb)
                cb(now);
    });
}

NodeStats DhtProxyClient::getNodesStats(sa_family_t af) const
{
    std::lock_guard<std::mutex> lock(status_lock);
    return af == AF_INET ? stats_ipv4 : stats_ipv6;
}

std::vector<asio::ip::udp::endpoint> DhtProxyClient::getPublicAddress(sa_family_t af)
{
    std::lock_guard<std::mutex> lock(status_lock);
    std::vector<asio::ip::udp::endpoint> result;
    const asio::ip::udp::endpoint none;
    if (public_address_ipv6 != none && af != AF_INET)
        result.emplace_back(public_address_ipv6);
    if (public_address_ipv4 != none && af != AF_INET6)
        result.emplace_back(public_address_ipv4);
    return result;
}

void DhtProxyClient::setPushNotificationToken(const std::string& token) { push_token = token; }
void DhtProxyClient::setPushNotificationTopic(const std::string& topic) { push_topic = topic; }
void DhtProxyClient::setPushNotificationPlatform(const std::string& platform) { push_platform = platform; }

// ---- Protocol pieces ----

std::shared_ptr<http::Request> DhtProxyClient::buildRequest(const std::string& target)
{
    std::shared_ptr<http::Resolver> resolver;
    {
        std::lock_guard<std::mutex> lock(resolver_lock);
        resolver = proxy_resolver;
    }
    if (!resolver)
        resolver = std::make_shared<http::Resolver>(context(), server_host, logger);
    auto request = target.empty() ? std::make_shared<http::Request>(context(), resolver)
                                  : std::make_shared<http::Request>(context(), resolver, target);
    request->set_timeout(requestTimeout());
    if (server_ca)
        request->set_certificate_authority(server_ca);
    if (client_identity.first && client_identity.second)
        request->set_identity(client_identity);
    request->set_header_field(restinio::http_field_t::user_agent, "RESTinio client");
    return request;
}

void DhtProxyClient::setHeaderFields(http::Request& request)
{
    request.set_header_field(restinio::http_field_t::accept, "*/*");
    request.set_header_field(restinio::http_field_t::content_type, "application/json");
}

void DhtProxyClient::getPushRequest(Json::Value& body) const
{
    body["key"] = push_token;
    body["client_id"] = push_client_id;
    body["session_id"] = push_session_id;
    body["topic"] = push_topic;
    body["platform"] = push_platform;
}

std::string DhtProxyClient::fillBody(bool resubscribe) const
{
    Json::Value body(Json::objectValue);
    getPushRequest(body);
    if (resubscribe)
        body["refresh"] = true;
    auto text = Json::writeString(json_writer, body) + "\n";
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string DhtProxyClient::putBody(const Value& value, bool permanent) const
{
    auto json = value.toJson();
    if (permanent) {
        if (push_token.empty()) {
            json["permanent"] = true;
        } else {
            Json::Value refresh(Json::objectValue);
            getPushRequest(refresh);
            json["permanent"] = refresh;
        }
    }
    return Json::writeString(json_writer, json);
}

std::string DhtProxyClient::unsubscribeBody() const
{
    Json::Value body(Json::objectValue);
    body["key"] = push_token;
    body["client_id"] = push_client_id;
    return Json::writeString(json_writer, body);
}

asio::ip::udp::endpoint DhtProxyClient::parsePublicAddress(const Json::Value& value)
{
    auto host = splitPort(value.asString()).first;
    auto address = asio::ip::make_address(host);
    if (address.is_v4() && address.to_v4() == asio::ip::address_v4::any())
        return {};
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), 0};
    return {address, 0};
}

namespace {
// The whole text as a decimal number; no sign, no spaces, nothing after it.
template <typename T>
bool parseDecimal(const std::string& text, T& out)
{
    auto end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, out);
    return !text.empty() && r.ec == std::errc {} && r.ptr == end;
}
} // namespace

std::chrono::system_clock::time_point DhtProxyClient::pushSendTime(const std::map<std::string, std::string>& data)
{
    using system_time = std::chrono::system_clock::time_point;
    auto t = data.find("t");
    int64_t ms = 0;
    if (t == data.end() || !parseDecimal(t->second, ms))
        return system_time::min();
    // The clock's finer ticks overflow on the way for times it cannot hold.
    using ticks = system_time::duration;
    constexpr auto most = std::chrono::duration_cast<std::chrono::milliseconds>(ticks::max()).count();
    constexpr auto least = std::chrono::duration_cast<std::chrono::milliseconds>(ticks::min()).count();
    if (ms > most || ms < least)
        return system_time::min();
    return system_time(std::chrono::duration_cast<ticks>(std::chrono::milliseconds(ms)));
}

std::vector<Value::Id> DhtProxyClient::parseValueIds(const std::string& text)
{
    std::vector<Value::Id> ids;
    size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        auto part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Value::Id id;
        if (!parseDecimal(part, id))
            throw std::invalid_argument("not a value id: " + part);
        ids.push_back(id);
        if (comma == std::string::npos)
            return ids;
        start = comma + 1;
    }
}

bool DhtProxyClient::parseJson(const std::string& text, Json::Value& out) const
{
    std::string err;
    // The reader throws on some input (nesting past its stack limit): a
    // reply that does not parse, like any other.
    try {
        return json_reader->parse(text.data(), text.data() + text.size(), &out, &err);
    } catch (const std::exception& e) {
        if (logger)
            logger->e("[proxy:client] reply does not parse: %s", e.what());
        return false;
    }
}

// ---- Requests in flight ----

void DhtProxyClient::sendRequest(const std::shared_ptr<http::Request>& request,
                                 const std::shared_ptr<PendingDone>& done)
{
    {
        std::lock_guard<std::mutex> lock(request_lock);
        requests[request->id()] = request;
        if (done)
            pending_dones[request->id()] = done;
    }
    // Without request_lock: a resolver that already failed ends the exchange
    // inside send(), and its done handler takes the lock.
    request->send();
}

size_t DhtProxyClient::requestsInFlight()
{
    std::lock_guard<std::mutex> lock(request_lock);
    return requests.size();
}

void DhtProxyClient::removeRequest(unsigned id)
{
    if (stopping)
        return;
    std::shared_ptr<http::Request> request;
    std::lock_guard<std::mutex> lock(request_lock);
    auto r = requests.find(id);
    if (r != requests.end()) {
        // Released after the lock: the request may be the caller of this handler.
        request = std::move(r->second);
        requests.erase(r);
    }
    pending_dones.erase(id);
}

void DhtProxyClient::postDone(const std::shared_ptr<PendingDone>& done, bool ok)
{
    if (done)
        asio::post(context(), [done, ok] { done->fire(ok); });
}

// ---- Connectivity ----

void DhtProxyClient::startProxy()
{
    if (server_host.empty())
        return;
    if (logger)
        logger->d("[proxy:client] start proxy with %s", server_host.c_str());
    std::weak_ptr<int> w = alive_;
    std::lock_guard<std::mutex> lock(status_lock);
    confirm_timer = clock_->makeTimer(context());
    confirm_timer->expires_at(clock_->now());
    confirm_timer->async_wait([w, this](const std::error_code& ec) {
        if (!w.expired())
            handleProxyConfirm(ec);
    });
    listener_restart_timer = clock_->makeTimer(context());
}

void DhtProxyClient::handleProxyConfirm(const std::error_code& ec)
{
    if (ec == asio::error::operation_aborted)
        return;
    if (ec) {
        if (logger)
            logger->e("[proxy:client] confirm error: %s", ec.message().c_str());
        return;
    }
    if (!server_host.empty())
        getConnectivityStatus();
}

void DhtProxyClient::getConnectivityStatus()
{
    if (logger)
        logger->d("[proxy:client] [connectivity] get status");
    if (!stopping)
        getProxyInfos();
}

void DhtProxyClient::connectivityChanged()
{
    if (!stopping)
        getProxyInfos();
}

void DhtProxyClient::getProxyInfos()
{
    if (!strand)
        return;
    if (logger)
        logger->d("[proxy:client] [info] requesting proxy server node information");
    auto state = std::make_shared<InfoState>();
    {
        std::lock_guard<std::mutex> lock(status_lock);
        if (info_state)
            info_state->cancelled = true;
        info_state = state;
        if (status_ipv4 == NodeStatus::Disconnected)
            status_ipv4 = NodeStatus::Connecting;
        if (status_ipv6 == NodeStatus::Disconnected)
            status_ipv6 = NodeStatus::Connecting;
        reportChangesLocked();
    }
    if (logger)
        logger->d("[proxy:client] [status] sending request");
    std::shared_ptr<http::Resolver> resolver;
    try {
        resolver = std::make_shared<http::Resolver>(context(), server_host, logger);
    } catch (const std::exception& e) {
        if (logger)
            logger->e("[proxy:client] [status] error sending request: %s", e.what());
        return;
    }
    queryProxyInfo(state, resolver, AF_INET);
    queryProxyInfo(state, resolver, AF_INET6);
    // The old resolver ends after the lock: its destructor takes its own
    // mutex, which a completing resolver holds while the client takes this one.
    std::shared_ptr<http::Resolver> old = resolver;
    std::lock_guard<std::mutex> lock(resolver_lock);
    proxy_resolver.swap(old);
}

void DhtProxyClient::queryProxyInfo(const std::shared_ptr<InfoState>& state,
                                    const std::shared_ptr<http::Resolver>& resolver, sa_family_t family)
{
    if (logger)
        logger->d("[proxy:client] [status] query ipv%i info", familyNumber(family));
    try {
        auto request = std::make_shared<http::Request>(context(), resolver, family);
        request->set_timeout(requestTimeout());
        if (server_ca)
            request->set_certificate_authority(server_ca);
        request->set_method(restinio::http_method_get());
        setHeaderFields(*request);
        auto body = proxy::readWhole(*request);
        std::weak_ptr<int> w = alive_;
        auto id = request->id();
        request->add_on_done_callback([w, this, state, family, id, body](const http::Response& response) {
            if (w.expired())
                return;
            if (!state->cancelled) {
                if (body->too_long) {
                    if (logger)
                        logger->e("[proxy:client] [status] ipv%i reply too long", familyNumber(family));
                    onProxyInfos(Json::Value {}, family);
                } else if (response.status_code != 200) {
                    if (logger)
                        logger->e("[proxy:client] [status] ipv%i failed with code=%i", familyNumber(family),
                                  static_cast<int>(response.status_code));
                    onProxyInfos(Json::Value {}, family);
                } else {
                    Json::Value proxyInfos;
                    if (!parseJson(body->text, proxyInfos)) {
                        onProxyInfos(Json::Value {}, family);
                    } else if (!state->cancelled) {
                        if (auto req = response.request.lock())
                            if (auto connection = req->get_connection())
                                if (proxyInfos.isObject())
                                    proxyInfos["local_ip"] = connection->local_address().to_string();
                        onProxyInfos(proxyInfos, family);
                    }
                }
            }
            // A superseded check's request ends here too, so it leaves the table.
            removeRequest(id);
        });
        if (!state->cancelled)
            sendRequest(request);
    } catch (const std::exception& e) {
        if (logger)
            logger->e("[proxy:client] [status] error sending request: %s", e.what());
    }
}

void DhtProxyClient::onProxyInfos(const Json::Value& reply, sa_family_t family)
{
    if (stopping)
        return;
    std::lock_guard<std::mutex> lock(status_lock);
    auto oldStatus = std::max(status_ipv4, status_ipv6);
    auto& status = family == AF_INET ? status_ipv4 : status_ipv6;
    auto& publicAddress = family == AF_INET ? public_address_ipv4 : public_address_ipv6;
    auto& localAddress = family == AF_INET ? local_address_ipv4 : local_address_ipv6;
    const asio::ip::udp::endpoint none;
    bool changed = false;
    if (reply.isObject() && reply.isMember("node_id")) {
        try {
            if (logger)
                logger->d("[proxy:client] [info] got proxy reply for %s", familyName(family));
            proxy_node_id = InfoHash(reply["node_id"].asString());
            stats_ipv4 = NodeStats(reply["ipv4"]);
            stats_ipv6 = NodeStats(reply["ipv6"]);
            auto p = parsePublicAddress(reply["public_ip"]);
            changed = publicAddress != none && publicAddress != p;
            publicAddress = p;
            if (reply.isMember("local_ip")) {
                auto a = asio::ip::make_address(reply["local_ip"].asString());
                if (a != localAddress.address()) {
                    localAddress = asio::ip::udp::endpoint(a, localAddress.port());
                    changed = localAddress != none;
                }
            }
            if (!changed && stats_ipv4.good + stats_ipv6.good > 0)
                status = NodeStatus::Connected;
            else if (!changed && stats_ipv4.dubious + stats_ipv6.dubious > 0)
                status = NodeStatus::Connecting;
            else
                status = NodeStatus::Disconnected;
        } catch (const std::exception& e) {
            if (logger)
                logger->e("[proxy:client] [info] error processing: %s", e.what());
        }
    } else {
        if (logger)
            logger->e("[proxy:client] [info] request failed for %s", familyName(family));
        status = NodeStatus::Disconnected;
        if (publicAddress != none) {
            publicAddress = none;
            changed = true;
        }
    }

    reportChangesLocked();
    auto newStatus = std::max(status_ipv4, status_ipv6);
    std::weak_ptr<int> w = alive_;
    auto confirmIn = [&](std::chrono::steady_clock::duration d) {
        if (!confirm_timer)
            confirm_timer = clock_->makeTimer(context());
        confirm_timer->expires_at(clock_->now() + d);
        confirm_timer->async_wait([w, this](const std::error_code& ec) {
            if (!w.expired())
                handleProxyConfirm(ec);
        });
    };
    if (newStatus == NodeStatus::Connected) {
        if (oldStatus != NodeStatus::Connected || restart_on_connect) {
            restart_on_connect = false;
            if (!listener_restart_timer)
                listener_restart_timer = clock_->makeTimer(context());
            listener_restart_timer->expires_at(clock_->now());
            listener_restart_timer->async_wait([w, this](const std::error_code& ec) {
                if (!w.expired())
                    restartListeners(ec);
            });
            if (!connected_callbacks.empty()) {
                // Their owners (the secure node above) go with the client:
                // nothing of them is called once it is stopped or gone.
                asio::post(context(), [this, w, cbs = std::move(connected_callbacks)]() mutable {
                    if (w.expired() || stopping)
                        return;
                    for (auto& cb : cbs)
                        if (cb)
                            cb();
                });
                connected_callbacks.clear();
            }
        }
        confirmIn(proxy::CONFIRM_CONNECTED);
    } else if (newStatus == NodeStatus::Disconnected) {
        confirmIn(changed ? std::chrono::steady_clock::duration::zero()
                          : std::chrono::steady_clock::duration(proxy::CONFIRM_DISCONNECTED));
    }
}

void DhtProxyClient::opFailed()
{
    if (stopping)
        return;
    if (logger)
        logger->e("[proxy:client] proxy request failed");
    {
        std::lock_guard<std::mutex> lock(status_lock);
        status_ipv4 = NodeStatus::Disconnected;
        status_ipv6 = NodeStatus::Disconnected;
        reportChangesLocked();
    }
    getConnectivityStatus();
}

// ---- Get ----

void DhtProxyClient::get(const InfoHash& key, GetCallback cb, DoneCallback donecb, Value::Filter&& f, Where&& w)
{
    if (logger)
        logger->d(key, "[proxy:client] [get] [search %s]", key.to_c_str());
    if (stopping || !strand) {
        if (donecb)
            donecb(false, {});
        return;
    }
    auto op = std::make_shared<OperationState>();
    auto done = std::make_shared<PendingDone>([donecb = std::move(donecb), op](bool ok) {
        if (donecb)
            donecb(ok, {});
        op->stopped = true;
    });
    try {
        auto request = buildRequest(keyTarget(key));
        request->set_method(restinio::http_method_get());
        setHeaderFields(*request);
        auto filter = Value::Filter::chain(std::move(f), w.getFilter());
        auto lines = std::make_shared<LineSplit>();
        std::weak_ptr<int> alive = alive_;
        auto& ctx = context();
        std::weak_ptr<http::Request> weakRequest = request;
        request->add_on_body_callback([alive, this, &ctx, key, op, cb, filter, lines,
                                       weakRequest](const char* at, size_t length) {
            // Once stopped nothing more is read, so nothing more is kept.
            if (alive.expired() || op->stopped)
                return;
            std::vector<std::shared_ptr<Value>> values;
            try {
                lines->append(at, length);
                while (!op->stopped && lines->getLine('\n')) {
                    Json::Value json;
                    if (!parseJson(lines->line(), json)) {
                        op->ok = false;
                        return;
                    }
                    auto value = std::make_shared<Value>(json);
                    if (cb && (!filter || filter(*value)))
                        values.emplace_back(std::move(value));
                }
                // A line that never ends would hold the whole stream.
                if (lines->pending() > proxy::MAX_LINE_SIZE) {
                    if (logger)
                        logger->e(key, "[proxy:client] [get %s] body parsing error: line too long", key.to_c_str());
                    op->ok = false;
                    op->stopped = true;
                    if (auto request = weakRequest.lock())
                        request->cancel();
                    return;
                }
            } catch (const std::exception& e) {
                if (logger)
                    logger->e(key, "[proxy:client] [get %s] body parsing error: %s", key.to_c_str(), e.what());
                op->ok = false;
                return;
            }
            // The callback belongs to the node above (the secure node), which
            // goes with the client: a batch still queued then is dropped.
            if (!values.empty() && cb)
                asio::post(ctx, [this, alive, op, cb, values = std::move(values)] {
                    if (alive.expired() || stopping || op->stopped)
                        return;
                    if (!cb(values))
                        op->stopped = true;
                });
        });
        auto id = request->id();
        request->add_on_done_callback([alive, this, &ctx, key, op, done, id](const http::Response& response) {
            if (alive.expired())
                return;
            if (response.status_code != 200) {
                if (logger)
                    logger->e(key, "[proxy:client] [get %s] failed with code=%i", key.to_c_str(),
                              static_cast<int>(response.status_code));
                op->ok = false;
                if (response.status_code == 0 && !response.aborted)
                    opFailed();
            }
            asio::post(ctx, [done, op] { done->fire(op->ok); });
            removeRequest(id);
        });
        sendRequest(request, done);
    } catch (const std::exception& e) {
        if (logger)
            logger->e(key, "[proxy:client] [get %s] error: %s", key.to_c_str(), e.what());
        // The caller counts the get until its done: it still gets one.
        {
            std::lock_guard<std::mutex> lock(request_lock);
            for (auto it = pending_dones.begin(); it != pending_dones.end(); ++it)
                if (it->second == done) {
                    pending_dones.erase(it);
                    break;
                }
        }
        postDone(done, false);
    }
}

void DhtProxyClient::get(const InfoHash& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter&& f,
                         Where&& w)
{
    get(key, std::move(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
}

void DhtProxyClient::get(const InfoHash& key, GetCallbackSimple cb, DoneCallback donecb, Value::Filter&& f,
                         Where&& w)
{
    get(key, bindGetCb(cb), std::move(donecb), std::move(f), std::move(w));
}

void DhtProxyClient::get(const InfoHash& key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter&& f,
                         Where&& w)
{
    get(key, bindGetCb(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
}

// ---- Put ----

void DhtProxyClient::put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created,
                         bool permanent)
{
    if (!value || stopping || !strand) {
        if (cb)
            cb(false, {});
        return;
    }
    if (logger)
        logger->d(key, "[proxy:client] [put] [search %s]", key.to_c_str());
    if (permanent) {
        std::lock_guard<std::mutex> lock(search_lock);
        auto& search = searches[key];
        if (value->id != Value::INVALID_ID) {
            auto timer = clock_->makeTimer(context());
            armRefresh(*timer, key, value->id, clock_->now() + REFRESH_PERIOD);
            search.puts.erase(value->id);
            search.puts.emplace(value->id, PermanentPut {value, std::move(timer)});
        } else {
            search.pending_puts.emplace(value);
        }
    }
    auto done = std::make_shared<PendingDone>([cb = std::move(cb)](bool ok) {
        if (cb)
            cb(ok, {});
    });
    doPut(key, value, [this, done](bool ok) { postDone(done, ok); }, created, permanent, done);
}

void DhtProxyClient::put(const InfoHash& key, const std::shared_ptr<Value>& value, DoneCallbackSimple cb,
                         time_point created, bool permanent)
{
    put(key, value, bindDoneCb(std::move(cb)), created, permanent);
}

void DhtProxyClient::put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent)
{
    put(key, std::make_shared<Value>(std::move(value)), std::move(cb), created, permanent);
}

void DhtProxyClient::put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created,
                         bool permanent)
{
    put(key, std::make_shared<Value>(std::move(value)), bindDoneCb(std::move(cb)), created, permanent);
}

void DhtProxyClient::doPut(const InfoHash& key, const std::shared_ptr<Value>& value, std::function<void(bool)> done,
                           time_point, bool permanent, const std::shared_ptr<PendingDone>& pending)
{
    if (logger)
        logger->d(key, "[proxy:client] [put] [search %s] executing for %s", key.to_c_str(), value->toString().c_str());
    try {
        auto request = buildRequest(keyTarget(key));
        request->set_method(restinio::http_method_post());
        setHeaderFields(*request);
        request->set_body(putBody(*value, permanent));
        auto body = proxy::readWhole(*request);
        std::weak_ptr<int> alive = alive_;
        auto id = request->id();
        request->add_on_done_callback([alive, this, key, value, done, permanent, id,
                                       body](const http::Response& response) {
            if (alive.expired())
                return;
            bool ok = response.status_code == 200 && !body->too_long;
            if (body->too_long) {
                if (logger)
                    logger->e(key, "[proxy:client] [status] reply too long");
            } else if (!ok) {
                if (logger)
                    logger->e(key, "[proxy:client] [status] failed with code=%i",
                              static_cast<int>(response.status_code));
                if (response.status_code == 0 && !response.aborted)
                    opFailed();
            } else if (value->id == Value::INVALID_ID) {
                Json::Value json;
                if (!parseJson(body->text, json)) {
                    if (logger)
                        logger->e(key, "[proxy:client] [status] failed to parse value from  server");
                } else {
                    try {
                        value->id = Value(json).id;
                    } catch (const std::exception& e) {
                        if (logger)
                            logger->e(key, "[proxy:client] [status] failed to parse value from  server");
                    }
                    if (permanent && value->id != Value::INVALID_ID) {
                        std::lock_guard<std::mutex> lock(search_lock);
                        auto& search = searches[key];
                        auto pending = search.pending_puts.find(value);
                        if (pending != search.pending_puts.end()) {
                            if (search.puts.find(value->id) == search.puts.end()) {
                                auto timer = clock_->makeTimer(context());
                                armRefresh(*timer, key, value->id, clock_->now() + REFRESH_PERIOD);
                                search.puts.emplace(value->id, PermanentPut {value, std::move(timer)});
                            }
                            search.pending_puts.erase(pending);
                        }
                    }
                }
            }
            if (done)
                done(ok);
            removeRequest(id);
        });
        sendRequest(request, pending);
    } catch (const std::exception& e) {
        if (logger)
            logger->e(key, "[proxy:client] [put %s] error: %s", key.to_c_str(), e.what());
        // The caller counts the put until its done: it still gets one.
        if (done)
            done(false);
    }
}

void DhtProxyClient::armRefresh(proxy::Timer& timer, const InfoHash& key, Value::Id id, time_point at)
{
    std::weak_ptr<int> alive = alive_;
    timer.expires_at(at);
    timer.async_wait([alive, this, key, id](const std::error_code& ec) {
        if (!alive.expired())
            handleRefreshPut(ec, key, id);
    });
}

void DhtProxyClient::handleRefreshPut(const std::error_code& ec, const InfoHash& key, Value::Id id)
{
    if (ec == asio::error::operation_aborted || stopping)
        return;
    if (ec) {
        if (logger)
            logger->e(key, "[proxy:client] [put] [refresh %s] %s", key.to_c_str(), ec.message().c_str());
        return;
    }
    if (logger)
        logger->d(key, "[proxy:client] [put] [refresh %s]", key.to_c_str());
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    if (s == searches.end())
        return;
    auto p = s->second.puts.find(id);
    if (p == s->second.puts.end())
        return;
    doPut(key, p->second.value, {}, time_point::max(), true);
    armRefresh(*p->second.refresh_timer, key, id, clock_->now() + REFRESH_PERIOD);
}

std::vector<std::shared_ptr<Value>> DhtProxyClient::getPut(const InfoHash& key) const
{
    std::vector<std::shared_ptr<Value>> values;
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    if (s != searches.end())
        for (const auto& p : s->second.puts)
            values.emplace_back(p.second.value);
    return values;
}

std::shared_ptr<Value> DhtProxyClient::getPut(const InfoHash& key, const Value::Id& vid) const
{
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    if (s == searches.end())
        return {};
    auto p = s->second.puts.find(vid);
    return p == s->second.puts.end() ? nullptr : p->second.value;
}

bool DhtProxyClient::cancelPut(const InfoHash& key, const Value::Id& vid)
{
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    if (s == searches.end())
        return false;
    if (logger)
        logger->d(key, "[proxy:client] [put] [search %s] cancel", key.to_c_str());
    return s->second.puts.erase(vid) > 0;
}

std::vector<std::shared_ptr<Value>> DhtProxyClient::getLocal(const InfoHash& key, const Value::Filter& f) const
{
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    return s == searches.end() ? std::vector<std::shared_ptr<Value>> {} : s->second.ops.get(f);
}

std::shared_ptr<Value> DhtProxyClient::getLocalById(const InfoHash& key, Value::Id vid) const
{
    std::lock_guard<std::mutex> lock(search_lock);
    auto s = searches.find(key);
    return s == searches.end() ? nullptr : s->second.ops.get(vid);
}

// ---- Constant answers ----

void DhtProxyClient::pingNode(asio::ip::udp::endpoint, DoneCallbackSimple&& cb)
{
    // The runner counts the ping until its done: answer it, from the loop.
    if (cb && strand)
        asio::post(context(), [cb = std::move(cb)] { cb(false); });
}

void DhtProxyClient::query(const InfoHash&, QueryCallback, DoneCallback done_cb, Query&&)
{
    if (done_cb && strand)
        asio::post(context(), [done_cb = std::move(done_cb)] { done_cb(false, {}); });
}

void DhtProxyClient::query(const InfoHash& key, QueryCallback cb, DoneCallbackSimple done_cb, Query&& q)
{
    query(key, std::move(cb), bindDoneCb(std::move(done_cb)), std::move(q));
}

} // namespace dht
