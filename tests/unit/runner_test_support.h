// What the runner tests share: waiting for another thread's result, and a
// UDP socket on loopback that receives and never answers, so that a node's
// requests to it wait until they expire.
#pragma once

#include <lorvane/dhtrunner.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace test {

/** Polls pred until it holds or the limit passes; whether it held. */
template <typename P>
bool waitFor(P pred, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct SilentPeer {
    int fd {-1};
    dht::DhtRunner::Endpoint endpoint;

    explicit SilentPeer(uint16_t port = 0)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd);
            throw std::runtime_error("bind failed");
        }
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        endpoint = dht::DhtRunner::Endpoint(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
        timeval tv {0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~SilentPeer() { ::close(fd); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    /** Whether a datagram comes within the limit. */
    bool received(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[2048];
        while (std::chrono::steady_clock::now() < end)
            if (::recv(fd, buf, sizeof(buf), 0) > 0)
                return true;
        return false;
    }
};

} // namespace test
