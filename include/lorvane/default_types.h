// Typed payloads stored in value data, and the value types every node knows.
#pragma once

#include <lorvane/value.h>

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace dht {

/** A service name and its bytes, packed as [service, data]. */
class DhtMessage : public Value::Serializable<DhtMessage> {
public:
    static const ValueType TYPE;

    DhtMessage(const std::string& s = {}, const Blob& msg = {}) : service(s), data(msg) {}

    std::string getService() const { return service; }

    /**
     * Stores values holding a message with a service, and data that is not a
     * message at all when it is small enough; refuses an empty service.
     */
    static bool storePolicy(InfoHash key, std::shared_ptr<Value>& value, const InfoHash& from,
                            const SockAddr& addr);

    /** Values of this type whose message names the given service. */
    static Value::Filter ServiceFilter(const std::string& s);

    friend std::ostream& operator<<(std::ostream&, const DhtMessage&);

    std::string service;
    Blob data;

    MSGPACK_DEFINE(service, data)
};

/** Announces a service on a UDP endpoint; packed as the raw socket address. */
class IpServiceAnnouncement : public Value::Serializable<IpServiceAnnouncement> {
public:
    static const ValueType TYPE;

    /** The any-address of the family (IPv4 for AF_INET, IPv6 otherwise) with that port. */
    IpServiceAnnouncement(uint16_t family = 0, uint16_t port = 0);
    IpServiceAnnouncement(const asio::ip::udp::endpoint& sa) : addr(sa) {}
    /** Decodes a packed announcement; msgpack exceptions on bad bytes. */
    IpServiceAnnouncement(const Blob& b);

    ~IpServiceAnnouncement() override = default;

    const ValueType& getType() const override { return TYPE; }

    uint16_t getPort() const { return addr.port(); }
    void setPort(uint16_t p) { addr.port(p); }
    const asio::ip::udp::endpoint& getPeerAddr() const { return addr; }

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        const auto len = addr.size();
        pk.pack_bin(len);
        pk.pack_bin_body(reinterpret_cast<const char*>(addr.data()), len);
    }

    /** Reads a BIN holding a socket address; msgpack::type_error for anything else. */
    virtual void msgpack_unpack(const msgpack::object& o);

    /**
     * Keeps only the announced port: the stored value announces the address
     * the put came from, so a node cannot announce somebody else's address.
     */
    static bool storePolicy(InfoHash key, std::shared_ptr<Value>& value, const InfoHash& from,
                            const SockAddr& addr);

    friend std::ostream& operator<<(std::ostream&, const IpServiceAnnouncement&);

private:
    asio::ip::udp::endpoint addr;
};

// Types the library names but gives no payload class.
class ImMessage {
public:
    static const ValueType TYPE;
};

class TrustRequest {
public:
    static const ValueType TYPE;
};

class IceCandidates {
public:
    static const ValueType TYPE;
};

/** Types registered on every node, with the secure layer's signature checks. */
extern const std::array<std::reference_wrapper<const ValueType>, 5> DEFAULT_TYPES;

/** Types registered on every node without signature checks. */
extern const std::array<std::reference_wrapper<const ValueType>, 1> DEFAULT_INSECURE_TYPES;

} // namespace dht
