#include <lorvane/udp_socket.h>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/v6_only.hpp>

#include <array>
#include <stdexcept>
#include <string>

namespace dht {
namespace net {

namespace {
constexpr unsigned short FAMILY_IPV4 = 2;
constexpr unsigned short FAMILY_IPV6 = 10;
constexpr size_t RX_BUFFER_SIZE = 65536; // one whole UDP datagram
constexpr int RX_SOCKET_BUFFER = 4 * 1024 * 1024; // kernel receive queue, bytes
} // namespace

class UdpSocket::SocketHandler : public std::enable_shared_from_this<SocketHandler> {
public:
    SocketHandler(std::shared_ptr<Strand> strand, const asio::ip::udp::endpoint& bind)
        : strand_(std::move(strand)), socket_(strand_->context())
    {
        std::error_code ec;
        socket_.open(bind.protocol(), ec);
        if (ec)
            throw std::runtime_error("Failed to open socket: " + ec.message());
        // The IPv6 socket serves IPv6 alone: a dual-stack one could not take
        // the port of the IPv4 socket, and IPv4 peers have a socket of their own.
        if (bind.address().is_v6()) {
            socket_.set_option(asio::ip::v6_only(true), ec);
            if (ec)
                throw std::runtime_error("Failed to set socket option: " + ec.message());
        }
        // Reuse lets a restarted node take its own port back at once. On port
        // 0 it would let the system hand out a port that another reusing
        // socket holds, and two nodes would then share one port.
        if (bind.port() != 0) {
            socket_.set_option(asio::socket_base::reuse_address(true), ec);
            if (ec)
                throw std::runtime_error("Failed to set socket option: " + ec.message());
        }
        // Datagrams queue in the kernel while the loop handles one: with the
        // system's default buffer a burst of requests from a few peers is
        // mostly dropped, and each drop costs its sender a retry. The system
        // caps the size asked for; a refusal leaves its default.
        socket_.set_option(asio::socket_base::receive_buffer_size(RX_SOCKET_BUFFER), ec);
        socket_.bind(bind, ec);
        if (ec)
            throw std::runtime_error("Failed to bind socket: " + ec.message());
    }

    void set_receive_callback(OnReceive cb) { on_receive_ = std::move(cb); }

    // Only one receive is ever pending: a second one would read into the same
    // buffer and overwrite a datagram before it is delivered. A later call
    // therefore only replaces the callback.
    void start_receive()
    {
        if (receiving_)
            return;
        receiving_ = true;
        arm_receive();
    }

    void arm_receive()
    {
        socket_.async_receive_from(asio::buffer(buffer_), sender_,
            asio::bind_executor(*strand_,
                [self = shared_from_this()](const std::error_code& ec, size_t n) {
                    self->on_received(ec, n);
                }));
    }

    void stop()
    {
        std::error_code ec;
        socket_.close(ec);
    }

    std::error_code send_to(const uint8_t* data, size_t size, const asio::ip::udp::endpoint& dest)
    {
        std::error_code ec;
        socket_.send_to(asio::buffer(data, size), dest, 0, ec);
        return ec;
    }

    void send_to_async(Blob data, const asio::ip::udp::endpoint& dest)
    {
        auto buf = std::make_shared<Blob>(std::move(data));
        socket_.async_send_to(asio::buffer(*buf), dest,
            [buf](const std::error_code&, size_t) {});
    }

    asio::ip::udp::endpoint getBound() const { return socket_.local_endpoint(); }

private:
    void on_received(const std::error_code& ec, size_t n)
    {
        // A datagram already read when the socket was closed still completes
        // with success; dropping it keeps the promise that nothing is
        // delivered after stop (the owner may be gone by then).
        if (!ec && on_receive_ && socket_.is_open()) {
            ReceivedPacket packet;
            packet.data.assign(buffer_.begin(), buffer_.begin() + n);
            packet.from = sender_;
            on_receive_(packet);
        }
        if (ec == asio::error::operation_aborted || !socket_.is_open()) {
            receiving_ = false;
            return;
        }
        arm_receive();
    }

    std::shared_ptr<Strand> strand_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint sender_;
    std::array<uint8_t, RX_BUFFER_SIZE> buffer_;
    OnReceive on_receive_;
    bool receiving_ {false};
};

UdpSocket::UdpSocket(std::shared_ptr<Strand> strand,
                     const asio::ip::udp::endpoint& bind4,
                     const asio::ip::udp::endpoint& bind6)
{
    try {
        s4_ = std::make_shared<SocketHandler>(strand, bind4);
    } catch (const std::exception&) {
    }

    auto second = bind6;
    if (bind6.port() == 0 && s4_) {
        try {
            second.port(s4_->getBound().port());
        } catch (const std::exception&) {
        }
    }
    try {
        s6_ = std::make_shared<SocketHandler>(strand, second);
    } catch (const std::exception&) {
    }

    if (!s4_ && !s6_)
        throw std::runtime_error("Failed to bind sockets");
}

UdpSocket::~UdpSocket()
{
    stop();
    s4_.reset();
    s6_.reset();
}

const std::shared_ptr<UdpSocket::SocketHandler>&
UdpSocket::handlerFor(const asio::ip::udp::endpoint& dest) const
{
    return dest.address().is_v4() ? s4_ : s6_;
}

std::error_code
UdpSocket::sendTo(const uint8_t* data, size_t size, const asio::ip::udp::endpoint& dest)
{
    const auto& h = handlerFor(dest);
    if (!h)
        return std::error_code(EAFNOSUPPORT, std::system_category());
    return h->send_to(data, size, dest);
}

void
UdpSocket::sendToAsync(Blob data, const asio::ip::udp::endpoint& dest)
{
    if (const auto& h = handlerFor(dest))
        h->send_to_async(std::move(data), dest);
}

void
UdpSocket::setOnReceive(const OnReceive& callback)
{
    for (const auto* h : {&s4_, &s6_}) {
        if (*h) {
            (*h)->set_receive_callback(callback);
            (*h)->start_receive();
        }
    }
}

asio::ip::udp::endpoint
UdpSocket::getBound(unsigned short family) const
{
    if (family == FAMILY_IPV4 && s4_)
        return s4_->getBound();
    if (family == FAMILY_IPV6 && s6_)
        return s6_->getBound();
    throw std::runtime_error("Invalid address family");
}

void
UdpSocket::stop()
{
    if (s4_)
        s4_->stop();
    if (s6_)
        s6_->stop();
}

} // namespace net
} // namespace dht
