/*
 * Turns node states into text, derives the network limits from the node configuration, and
 * installs or replaces the log methods.
 */
#include <lorvane/dht_interface.h>
#include <lorvane/network_engine.h>

namespace dht {

const char* statusToStr(NodeStatus status)
{
    switch (status) {
    case NodeStatus::Connected: return "connected";
    case NodeStatus::Connecting: return "connecting";
    default: return "disconnected";
    }
}

net::NetworkConfig fromDhtConfig(const Config& config)
{
    net::NetworkConfig nc;
    nc.network = config.network;
    // Zero selects the default, and a negative rate passes through as unlimited. Without a peer
    // limit of its own, a global 1600 gives each sender 200.
    nc.max_req_per_sec = config.max_requests_per_sec ? config.max_requests_per_sec : MAX_REQUESTS_PER_SEC;
    if (config.max_peer_requests_per_sec)
        nc.max_peer_req_per_sec = config.max_peer_requests_per_sec;
    else
        // An unlimited global rate leaves senders unlimited too: one eighth
        // of -1 would truncate to 0, which refuses every request.
        nc.max_peer_req_per_sec = nc.max_req_per_sec < 0 ? -1 : nc.max_req_per_sec / 8;
    return nc;
}

// An existing Logger is changed in place, so whoever shares the pointer logs through the new
// methods too.
void DhtInterface::setLoggers(LogMethod error, LogMethod warn, LogMethod debug)
{
    if (logger) {
        logger->debug = std::move(debug);
        logger->warning = std::move(warn);
        logger->error = std::move(error);
    } else {
        logger = std::make_shared<Logger>(std::move(error), std::move(warn), std::move(debug));
    }
}

void DhtInterface::setLogger(const Logger& l)
{
    if (logger)
        *logger = l;
    else
        logger = std::make_shared<Logger>(l);
}

} // namespace dht
