#pragma once

#include <asio/io_context_strand.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace dht {

using Blob = std::vector<uint8_t>;

namespace net {

/** One received datagram: exactly the bytes received, and who sent them. */
struct ReceivedPacket {
    Blob data;
    asio::ip::udp::endpoint from;
};

/**
 * What the message engine sends and receives through. Families are the
 * system's numbers: 2 for IPv4, 10 for IPv6.
 */
class DatagramSocket {
public:
    using OnReceive = std::function<void(const ReceivedPacket&)>;

    virtual ~DatagramSocket() = default;

    /** Sends one datagram at once; returns the send's error (none on success). */
    virtual std::error_code sendTo(const uint8_t* data, size_t size, const asio::ip::udp::endpoint& dest) = 0;

    /** Sets the receive callback and starts receiving. */
    virtual void setOnReceive(const OnReceive& callback) = 0;

    virtual bool hasIPv4() const = 0;
    virtual bool hasIPv6() const = 0;

    /** The local endpoint of a family; std::runtime_error "Invalid address family" when absent. */
    virtual asio::ip::udp::endpoint getBound(unsigned short family) const = 0;

    /** Closes the sockets; no receive callback runs afterwards. */
    virtual void stop() = 0;

    unsigned short getPort(unsigned short family) const { return getBound(family).port(); }
};

/**
 * Up to two bound UDP sockets, one per family role, receiving on a strand.
 * A family that cannot be bound is simply absent; construction fails with
 * std::runtime_error "Failed to bind sockets" only when both fail.
 */
class UdpSocket : public DatagramSocket {
public:
    using Strand = asio::io_context::strand;

    /**
     * When bind6 has port 0 and the IPv4 socket was bound, the IPv6 socket
     * takes the IPv4 socket's port so that both families share one number.
     */
    UdpSocket(std::shared_ptr<Strand> strand,
              const asio::ip::udp::endpoint& bind4,
              const asio::ip::udp::endpoint& bind6);
    ~UdpSocket() override;

    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::error_code sendTo(const uint8_t* data, size_t size, const asio::ip::udp::endpoint& dest) override;

    /** Sends without waiting; the outcome is ignored. */
    void sendToAsync(Blob data, const asio::ip::udp::endpoint& dest);

    void setOnReceive(const OnReceive& callback) override;
    bool hasIPv4() const override { return static_cast<bool>(s4_); }
    bool hasIPv6() const override { return static_cast<bool>(s6_); }
    asio::ip::udp::endpoint getBound(unsigned short family) const override;
    void stop() override;

    class SocketHandler;

private:
    const std::shared_ptr<SocketHandler>& handlerFor(const asio::ip::udp::endpoint& dest) const;

    std::shared_ptr<SocketHandler> s4_;
    std::shared_ptr<SocketHandler> s6_;
};

} // namespace net
} // namespace dht
