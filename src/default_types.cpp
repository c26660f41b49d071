/*
 * Defines how long each built-in value type is kept and what is checked before one of its values
 * is stored. DhtMessage and IpServiceAnnouncement bring their own store policy, which looks into
 * the payload and then leaves the final decision to the default policy; the other types use the
 * default policy directly. Payloads are msgpack blobs, so malformed data shows up as an exception,
 * which both policies and the service filter catch. The two arrays at the end group the types by
 * reference, with IpServiceAnnouncement kept apart from the rest.
 */
#include <lorvane/default_types.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace dht {

using namespace std::chrono_literals;

// DhtMessage

const ValueType DhtMessage::TYPE {1, "DHT message", 5min, DhtMessage::storePolicy,
                                  ValueType::DEFAULT_EDIT_POLICY};

bool DhtMessage::storePolicy(InfoHash key, std::shared_ptr<Value>& value, const InfoHash& from,
                             const SockAddr& addr)
{
    if (not value)
        return false;
    DhtMessage request;
    try {
        request.unpackValue(*value);
    } catch (const std::exception&) {
        // Not a message: plain data of this type is accepted by size.
        return ValueType::DEFAULT_STORE_POLICY(key, value, from, addr);
    }
    // Data that does unpack as a message must name its service; an empty name is refused before
    // the default policy is asked.
    if (request.service.empty())
        return false;
    return ValueType::DEFAULT_STORE_POLICY(key, value, from, addr);
}

Value::Filter DhtMessage::ServiceFilter(const std::string& s)
{
    // Data that fails to unpack counts as no match, so one malformed value cannot end a whole
    // filtering pass with an exception.
    return Value::Filter::chain(Value::TypeFilter(TYPE), Value::Filter([s](const Value& v) {
                                    try {
                                        return unpackMsg<DhtMessage>(v.data).service == s;
                                    } catch (const std::exception&) {
                                        return false;
                                    }
                                }));
}

std::ostream& operator<<(std::ostream& s, const DhtMessage& v)
{
    s << "DhtMessage: service " << v.service << std::endl;
    return s;
}

// IpServiceAnnouncement

const ValueType IpServiceAnnouncement::TYPE {2, "Internet Service Announcement", 15min,
                                             IpServiceAnnouncement::storePolicy,
                                             ValueType::DEFAULT_EDIT_POLICY};

IpServiceAnnouncement::IpServiceAnnouncement(uint16_t family, uint16_t port)
    : addr(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), port)
{}

IpServiceAnnouncement::IpServiceAnnouncement(const Blob& b)
{
    auto msg = unpackMsg(b);
    msgpack_unpack(msg.get());
}

void IpServiceAnnouncement::msgpack_unpack(const msgpack::object& o)
{
    if (o.type != msgpack::type::BIN)
        throw msgpack::type_error();
    auto* sa = addr.data();
    // The copy is bounded by the endpoint's storage and by sockaddr_in6, 28 bytes on Linux. A
    // 16-byte IPv4 address fills the first 16 bytes and leaves the rest zero; a 100-byte blob is
    // cut to 28.
    const size_t cap = std::min<size_t>(addr.capacity(), sizeof(sockaddr_in6));
    std::memset(sa, 0, cap);
    const size_t len = std::min<size_t>(o.via.bin.size, cap);
    if (len)
        std::memcpy(sa, o.via.bin.ptr, len);
    // Only the two families make a usable socket address; any other family
    // field is read as IPv6, so the endpoint never holds a family the system
    // would refuse when it is sent to.
    if (sa->sa_family != AF_INET)
        sa->sa_family = AF_INET6;
}

bool IpServiceAnnouncement::storePolicy(InfoHash key, std::shared_ptr<Value>& value, const InfoHash& from,
                                        const SockAddr& addr)
{
    try {
        if (not value)
            return false;
        IpServiceAnnouncement request(value->data);
        if (request.getPort() == 0)
            return false;
        IpServiceAnnouncement sa_addr(addr);
        sa_addr.setPort(request.getPort());
        // The caller's pointer is replaced, so what gets stored is the rebuilt value. Only the id
        // is carried over from the received one.
        value = std::make_shared<Value>(TYPE, sa_addr, value->id);
        return ValueType::DEFAULT_STORE_POLICY(key, value, from, addr);
    } catch (const std::exception&) {}
    return false;
}

std::ostream& operator<<(std::ostream& s, const IpServiceAnnouncement& v)
{
    s << "Peer: " << v.addr;
    return s;
}

// Types without a payload class

const ValueType ImMessage::TYPE {3, "IM message", 5min, ValueType::DEFAULT_STORE_POLICY,
                                 ValueType::DEFAULT_EDIT_POLICY};
const ValueType TrustRequest::TYPE {4, "Certificate trust request", 168h, ValueType::DEFAULT_STORE_POLICY,
                                    ValueType::DEFAULT_EDIT_POLICY};
const ValueType IceCandidates::TYPE {5, "ICE candidates", 1min, ValueType::DEFAULT_STORE_POLICY,
                                     ValueType::DEFAULT_EDIT_POLICY};

// Only references are held, so the order in which the types are built does not matter.
const std::array<std::reference_wrapper<const ValueType>, 5> DEFAULT_TYPES {{
    ValueType::USER_DATA,
    DhtMessage::TYPE,
    ImMessage::TYPE,
    IceCandidates::TYPE,
    TrustRequest::TYPE,
}};

const std::array<std::reference_wrapper<const ValueType>, 1> DEFAULT_INSECURE_TYPES {{
    IpServiceAnnouncement::TYPE,
}};

} // namespace dht
