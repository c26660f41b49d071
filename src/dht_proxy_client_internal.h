// Pieces the proxy client's source files share.
#pragma once

#include "dht_proxy_client.h"

#include <chrono>
#include <memory>
#include <string>

namespace dht {
namespace proxy {

/** Period of the refresh of a permanent put and of the renewal of a subscription. */
constexpr std::chrono::hours REFRESH_PERIOD = OP_TIMEOUT - OP_MARGIN;

inline std::string keyTarget(const InfoHash& key) { return "/key/" + key.toString(); }

/** Longest reply read whole (node information, put, unsubscription): the bound of a stream line. */
constexpr size_t MAX_BODY_SIZE = MAX_LINE_SIZE;

/** The body of a reply read whole, or the mark that it grew past MAX_BODY_SIZE. */
struct WholeBody {
    std::string text;
    bool too_long {false};
};

/**
 * Collects the request's body in place of the HTTP client, which would take
 * all a server sends: past MAX_BODY_SIZE the request is cancelled (it ends
 * aborted) and the reply counts as failed. Both callbacks run on the loop.
 */
inline std::shared_ptr<WholeBody> readWhole(http::Request& request)
{
    auto body = std::make_shared<WholeBody>();
    std::weak_ptr<http::Request> weak = request.shared_from_this();
    request.add_on_body_callback([body, weak](const char* at, size_t length) {
        if (body->too_long)
            return;
        if (length > MAX_BODY_SIZE - body->text.size()) {
            body->too_long = true;
            std::string().swap(body->text);
            if (auto r = weak.lock())
                r->cancel();
            return;
        }
        body->text.append(at, length);
    });
    return body;
}

} // namespace proxy
} // namespace dht
