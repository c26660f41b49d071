#pragma once

#include <lorvane/network_engine.h>
#include <lorvane/node.h>

#include "parsed_message.h"


#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

namespace dht {
namespace net {

/** One outstanding request: its datagram, its node, its callbacks, its state. */
struct Request {
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;
    using OnDone = std::function<void(const Request&, ParsedMessage&&)>;
    using OnError = std::function<bool(const Request&, DhtProtocolException&&)>;
    using OnExpired = std::function<void(const Request&, bool)>;

    enum class State { Pending, Cancelled, Expired, Completed };

    std::shared_ptr<Node> node {};
    time_point reply_time {time_point::min()};
    /** Where it goes when not to the node's current address: a push to the endpoint that listened. */
    std::optional<asio::ip::udp::endpoint> dest {};
    const asio::ip::udp::endpoint& destination() const { return dest ? *dest : node->getAddr(); }

    Request(MessageType type, uint32_t tid, std::shared_ptr<Node> node, Blob&& msg, OnDone on_done,
            OnError on_error, OnExpired on_expired)
        : node(std::move(node)), tid(tid), type(type), on_done(std::move(on_done)), on_error(std::move(on_error)),
          on_expired(std::move(on_expired)), msg(std::move(msg))
    {}
    Request(MessageType type, uint32_t tid, std::shared_ptr<Node> node, Blob&& msg, OnDone on_done,
            OnExpired on_expired)
        : Request(type, tid, std::move(node), std::move(msg), std::move(on_done), {}, std::move(on_expired))
    {}
    explicit Request(State state) : state(state) {}

    ~Request() { release(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool pending() const { return state == State::Pending; }
    bool cancelled() const { return state == State::Cancelled; }
    bool expired() const { return state == State::Expired; }
    bool completed() const { return state == State::Completed; }

    char getStateChar() const
    {
        switch (state) {
        case State::Pending: return 'f';
        case State::Cancelled: return 'c';
        case State::Expired: return 'e';
        case State::Completed: return 'a';
        default: return '?';
        }
    }

    uint32_t getTid() const { return tid; }
    MessageType getType() const { return type; }
    State getState() const { return state; }
    const Blob& getMessage() const { return msg; }

    bool isExpired(time_point now) const
    {
        return pending() && now > last_try + attempt_duration && attempt_count >= 3;
    }

    /** The answer arrived. The callback is moved out first, so it may drop the request freely. */
    void setDone(ParsedMessage&& answer)
    {
        if (!pending())
            return;
        state = State::Completed;
        release();
        auto cb = std::move(on_done);
        clear();
        if (cb)
            cb(*this, std::move(answer));
    }

    /** An error reply; true when it was handled (or the request was no longer pending). */
    bool setError(DhtProtocolException&& e)
    {
        if (!pending())
            return true;
        state = State::Expired;
        release();
        auto cb = std::move(on_error);
        clear();
        return cb && cb(*this, std::move(e));
    }

    void setExpired()
    {
        if (!pending())
            return;
        state = State::Expired;
        release();
        auto cb = std::move(on_expired);
        clear();
        if (cb)
            cb(*this, true);
    }

    void cancel()
    {
        if (!pending())
            return;
        state = State::Cancelled;
        release();
        clear();
    }

    void clear()
    {
        on_done = {};
        on_error = {};
        on_expired = {};
        msg.clear();
        msg.shrink_to_fit();
        parts.clear();
    }

    /** Gives back the engine's slot for requests with value parts, once. */
    void release()
    {
        if (!on_release)
            return;
        auto f = std::move(on_release);
        on_release = nullptr;
        f();
    }

    // Retry bookkeeping, driven by the engine.
    uint32_t tid {0};
    MessageType type {MessageType::Error};
    State state {State::Pending};
    unsigned attempt_count {0};
    /** The first attempt's silence was reported; a send that hit EAGAIN repeats the step, not the report. */
    bool first_expiry_reported {false};
    std::chrono::nanoseconds attempt_duration {
        std::chrono::duration_cast<std::chrono::nanoseconds>(Node::MAX_RESPONSE_TIME) / 2};
    time_point start {time_point::min()};
    time_point last_try {time_point::min()};

    OnDone on_done {};
    OnError on_error {};
    OnExpired on_expired {};
    Blob msg {};
    std::vector<Blob> parts {};
    std::function<void()> on_release {};
};

} // namespace net
} // namespace dht
