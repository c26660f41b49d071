// Pieces the proxy client's source files share.
#pragma once

#include "dht_proxy_client.h"

#include <chrono>
#include <string>

namespace dht {
namespace proxy {

/** Period of the refresh of a permanent put and of the renewal of a subscription. */
constexpr std::chrono::hours REFRESH_PERIOD = OP_TIMEOUT - OP_MARGIN;

inline std::string keyTarget(const InfoHash& key) { return "/key/" + key.toString(); }

} // namespace proxy
} // namespace dht
