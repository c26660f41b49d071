/*
 * Checks the built-in value types from their packed bytes up to the rules for storing them. A
 * typed object is packed into a Value and unpacked again, and hand-written bytes go through the
 * same readers to pin down what they accept, ignore or refuse with an exception. Store policies
 * are called directly with a shared pointer that they may replace: messages keep theirs, while
 * address announcements get a new value built from the sender's address. The helpers make raw
 * values, endpoints and BIN wrappers, so malformed input needs no network.
 */
#include <lorvane/default_types.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dht::Blob;
using dht::DhtMessage;
using dht::InfoHash;
using dht::IpServiceAnnouncement;
using dht::Value;
using dht::ValueType;
using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

// Goes through the stream operator, so the tests compare the exact printed form, including whether
// it ends in a newline.
template <typename T>
std::string text(const T& t)
{
    std::ostringstream ss;
    ss << t;
    return ss.str();
}

// Takes the payload as raw bytes instead of packing a typed object, so a test can pair a type id
// with data that does not decode. The result is a shared pointer because the policies work on one.
std::shared_ptr<Value> valueOf(dht::ValueType::Id type, Blob data, Value::Id id = 0)
{
    return std::make_shared<Value>(type, std::move(data), id);
}

// Stands in where the expected policy result does not depend on who sent the value.
const udp::endpoint NO_SENDER {};

TEST(DefaultTypesTest, TypesAndLists)
{
    struct TypeCase {
        // A reference, so the checks and the policy call use the shared type object itself.
        const ValueType& type;
        ValueType::Id id;
        const char* name;
        // Minutes and hours both convert to nanoseconds without loss, so one field holds 1min as
        // well as 168h.
        std::chrono::nanoseconds expiration;
    };
    const std::vector<TypeCase> cases {
        {DhtMessage::TYPE, 1, "DHT message", 5min},
        {IpServiceAnnouncement::TYPE, 2, "Internet Service Announcement", 15min},
        {dht::ImMessage::TYPE, 3, "IM message", 5min},
        {dht::TrustRequest::TYPE, 4, "Certificate trust request", 168h},
        {dht::IceCandidates::TYPE, 5, "ICE candidates", 1min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type.id, c.id);
        EXPECT_EQ(c.type.name, c.name);
        EXPECT_EQ(c.type.expiration, c.expiration);
        auto v = valueOf(c.id, {1});
        // Old and new are the same value, so even an edit that changes nothing is refused.
        EXPECT_FALSE(c.type.editPolicy(InfoHash(), v, v, InfoHash(), NO_SENDER));
    }

    ASSERT_EQ(dht::DEFAULT_TYPES.size(), 5u);
    // Addresses are compared below, so the list must refer to these very objects, in this order;
    // equal copies would fail.
    const std::vector<const ValueType*> expected {&ValueType::USER_DATA, &DhtMessage::TYPE, &dht::ImMessage::TYPE,
                                                  &dht::IceCandidates::TYPE, &dht::TrustRequest::TYPE};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(&dht::DEFAULT_TYPES[i].get(), expected[i]) << i;
    // The list is not sorted by id: the last entry has id 4 although id 5 is also in it.
    EXPECT_EQ(dht::DEFAULT_TYPES.back().get().id, 4);
    ASSERT_EQ(dht::DEFAULT_INSECURE_TYPES.size(), 1u);
    EXPECT_EQ(&dht::DEFAULT_INSECURE_TYPES[0].get(), &IpServiceAnnouncement::TYPE);

    dht::TypeStore store;
    for (const ValueType& t : dht::DEFAULT_TYPES)
        store.registerType(t);
    EXPECT_EQ(store.getType(1).name, "DHT message");
    EXPECT_EQ(store.getType(2).id, 0); // the insecure list is not part of it
}

TEST(DhtMessageTest, PackedFormAndReadBack)
{
    const DhtMessage msg {"chat", {1, 2}};
    // A two-item array: a four-character STR for the service, then a BIN holding the two data
    // bytes.
    const Blob expected {0x92, 0xa4, 'c', 'h', 'a', 't', 0xc4, 0x02, 0x01, 0x02};
    EXPECT_EQ(dht::packMsg(msg), expected);

    // Packing without an id leaves it at 0; the typed constructor further down takes one, here 77.
    const Value v = msg.packValue();
    EXPECT_EQ(v.id, 0u);
    EXPECT_EQ(v.type, 1);
    EXPECT_EQ(v.data, expected);
    const Value typed {DhtMessage::TYPE, msg, 77};
    EXPECT_EQ(typed.id, 77u);
    EXPECT_EQ(typed.data, expected);

    DhtMessage back;
    back.unpackValue(v);
    EXPECT_EQ(back.service, "chat");
    EXPECT_EQ(back.data, (Blob {1, 2}));
    EXPECT_EQ(&back.getType(), &DhtMessage::TYPE);

    EXPECT_EQ(text(msg), "DhtMessage: service chat\n");
}

TEST(DhtMessageTest, ReaderShapes)
{
    // A one-item array sets only the service; both items may be STR or BIN.
    DhtMessage m {"old", {9}};
    // The message starts with data {9}, so finding it unchanged shows that a missing item is left
    // alone, not cleared. The value has type 0, so unpacking does not depend on the type id.
    m.unpackValue(Value(0, {0x91, 0xa2, 'h', 'i'}));
    EXPECT_EQ(m.service, "hi");
    EXPECT_EQ(m.data, (Blob {9}));
    // Here the service is a BIN and the data a STR, and the third item is ignored.
    m.unpackValue(Value(0, {0x93, 0xc4, 0x01, 'x', 0xa1, 'y', 0x05}));
    EXPECT_EQ(m.service, "x");
    EXPECT_EQ(m.data, (Blob {'y'}));

    // A map instead of an array, then integers where the two items should be, are type errors. The
    // last input promises four characters but holds one, and there any standard exception will do.
    EXPECT_THROW(m.unpackValue(Value(0, {0x81, 0xa1, 'a', 0x01})), msgpack::type_error);
    EXPECT_THROW(m.unpackValue(Value(0, {0x92, 0x01, 0x02})), msgpack::type_error);
    EXPECT_THROW(m.unpackValue(Value(0, {0x92, 0xa4, 'c'})), std::exception);
}

TEST(DhtMessageTest, StorePolicy)
{
    struct Case {
        const char* what;
        Blob data;
        bool accepted;
    };
    // Bytes that do not unpack are still accepted, while a message that unpacks to an empty
    // service is refused. In the last case the data alone has MAX_VALUE_SIZE bytes, so the packing
    // around it takes the value over the limit.
    const std::vector<Case> cases {
        {"empty service", dht::packMsg(DhtMessage {"", {1}}), false},
        {"service and 100 bytes", dht::packMsg(DhtMessage {"chat", Blob(100, 7)}), true},
        {"not msgpack at all", Blob {0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1}, true},
        {"too large", dht::packMsg(DhtMessage {"chat", Blob(dht::MAX_VALUE_SIZE, 7)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = valueOf(1, c.data, 3);
        // Shares the object, so the first check compares pointers; the contents are compared
        // separately to catch a change made in place.
        const auto before = v;
        EXPECT_EQ(DhtMessage::TYPE.storePolicy(InfoHash::get("k"), v, InfoHash(), NO_SENDER), c.accepted);
        EXPECT_EQ(v, before); // never replaced
        EXPECT_EQ(v->data, c.data);
    }
}

TEST(DhtMessageTest, ServiceFilter)
{
    const auto filter = DhtMessage::ServiceFilter("chat");
    EXPECT_TRUE(filter(Value(DhtMessage::TYPE, DhtMessage {"chat"})));
    EXPECT_FALSE(filter(Value(DhtMessage::TYPE, DhtMessage {"news"})));
    // The payload matches but the type does not, so both have to agree. The undecodable and empty
    // payloads below must give false and not throw.
    EXPECT_FALSE(filter(Value(ValueType::USER_DATA, DhtMessage {"chat"})));
    EXPECT_FALSE(filter(Value(1, {0xc1, 0x00})));
    EXPECT_FALSE(filter(Value(1, {})));
}

udp::endpoint ep(const char* addr, uint16_t port)
{
    return {make_address(addr), port};
}

TEST(IpServiceAnnouncementTest, PackedFormAndReadBack)
{
    struct Case {
        udp::endpoint addr;
        // Length of the BIN payload, without the two header bytes that precede it.
        size_t bin_size;
        const char* text;
    };
    const std::vector<Case> cases {
        {ep("192.0.2.7", 5000), 16, "Peer: 192.0.2.7:5000"},
        {ep("2001:db8::5", 4222), 28, "Peer: [2001:db8::5]:4222"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const IpServiceAnnouncement a {c.addr};
        const Blob packed = dht::packMsg(a);
        ASSERT_EQ(packed.size(), 2 + c.bin_size);
        EXPECT_EQ(packed[0], 0xc4);
        EXPECT_EQ(packed[1], c.bin_size);
        // Port in network order right after the family.
        EXPECT_EQ(packed[2 + 2], c.addr.port() >> 8);
        // Port 5000 is 0x1388, so packed[4] is 0x13 and packed[5] is 0x88.
        EXPECT_EQ(packed[2 + 3], c.addr.port() & 0xff);

        const IpServiceAnnouncement back {packed};
        EXPECT_EQ(back.getPeerAddr(), c.addr);
        EXPECT_EQ(back.getPort(), c.addr.port());
        EXPECT_EQ(text(back), c.text);

        const Value v = a.packValue();
        EXPECT_EQ(v.type, 2);
        EXPECT_EQ(v.data, packed);
        IpServiceAnnouncement from_value;
        from_value.unpackValue(v);
        EXPECT_EQ(from_value.getPeerAddr(), c.addr);
    }
    // The number 2 is AF_INET, so the length byte is that of the IPv4 form.
    EXPECT_EQ(dht::packMsg(IpServiceAnnouncement(2, 5000))[1], 16);
}

TEST(IpServiceAnnouncementTest, Construction)
{
    const IpServiceAnnouncement def;
    EXPECT_TRUE(def.getPeerAddr().address().is_v6());
    EXPECT_TRUE(def.getPeerAddr().address().is_unspecified());
    EXPECT_EQ(def.getPort(), 0);

    IpServiceAnnouncement v4 {AF_INET, 80};
    EXPECT_TRUE(v4.getPeerAddr().address().is_v4());
    EXPECT_TRUE(v4.getPeerAddr().address().is_unspecified());
    EXPECT_EQ(v4.getPort(), 80);
    // Changing the port leaves the address and its family as they were.
    v4.setPort(8080);
    EXPECT_EQ(text(v4), "Peer: 0.0.0.0:8080");
    EXPECT_TRUE(IpServiceAnnouncement(AF_INET6, 1).getPeerAddr().address().is_v6());
    EXPECT_EQ(&v4.getType(), &IpServiceAnnouncement::TYPE);
}

// Packs raw bytes as one BIN, the way a remote node may send anything.
Blob bin(const Blob& raw)
{
    // One byte for the BIN marker and one for the length, so raw must not exceed 255 bytes: 256
    // would be written as length 0.
    Blob out(2 + raw.size());
    out[0] = 0xc4;
    out[1] = static_cast<uint8_t>(raw.size());
    std::copy(raw.begin(), raw.end(), out.begin() + 2);
    return out;
}

TEST(IpServiceAnnouncementTest, ShortLongAndOddBins)
{
    // A 4-byte BIN: family and port only, the rest cleared. Heap copies let a
    // sanitizer build catch any read past the bytes given.
    const uint16_t fam = AF_INET;
    Blob four(4);
    // The family is copied in host byte order, unlike the port, whose bytes are set by hand in
    // network order: 0x13, 0x88 is 5000.
    std::memcpy(four.data(), &fam, 2);
    four[2] = 0x13;
    four[3] = 0x88;
    const IpServiceAnnouncement short_one {bin(four)};
    EXPECT_EQ(short_one.getPeerAddr(), ep("0.0.0.0", 5000));

    // More than 28 bytes: only the socket address is taken.
    Blob longer = dht::packMsg(IpServiceAnnouncement(ep("2001:db8::1", 7)));
    // Dropping the old header leaves the 28 address bytes; padding to 40 adds filler that must not
    // show up in the result.
    longer.erase(longer.begin(), longer.begin() + 2);
    longer.resize(40, 0xee);
    EXPECT_EQ(IpServiceAnnouncement(bin(longer)).getPeerAddr(), ep("2001:db8::1", 7));

    // An empty BIN and an unknown family read as IPv6, never as a family the
    // system would refuse.
    for (const Blob& raw : {Blob {}, Blob {0x7f, 0x7f, 0x00, 0x01}}) {
        const IpServiceAnnouncement a {bin(raw)};
        EXPECT_EQ(a.getPeerAddr().data()->sa_family, AF_INET6);
        // The endpoint's size follows its family, so this also shows that a full IPv6 address
        // would be handed to the system.
        EXPECT_EQ(a.getPeerAddr().size(), sizeof(sockaddr_in6));
        EXPECT_TRUE(a.getPeerAddr().address().is_unspecified());
    }
}

TEST(IpServiceAnnouncementTest, BadDataThrowsCleanly)
{
    const std::vector<Blob> bad {
        {},                                         // nothing
        {0xa3, 'a', 'b', 'c'},                      // STR, not BIN
        {0x90},                                     // array
        {0xc4, 0x10, 0x02},                         // BIN cut short
        {0xc1},                                     // never used byte
        {0xdd, 0xff, 0xff, 0xff, 0xff},             // huge array header
        {0xc6, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00}, // huge BIN header
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(dht::toHex(b));
        // Each input goes through both ways in, the constructor and unpackValue. The huge headers
        // announce far more than the few bytes that follow, and must end in an exception like the
        // others.
        EXPECT_THROW(IpServiceAnnouncement {b}, std::exception);
        IpServiceAnnouncement a;
        EXPECT_THROW(a.unpackValue(Value(2, Blob(b))), std::exception);
    }
    EXPECT_THROW(IpServiceAnnouncement {Blob({0xa1, 'x'})}, msgpack::type_error);
}

TEST(IpServiceAnnouncementTest, GarbageNeverCrashesNorBreaksValueText)
{
    // A fixed seed repeats the same inputs on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
    for (int i = 0; i < 5000; ++i) {
        Blob b(len(rng));
        for (auto& x : b)
            x = static_cast<uint8_t>(byte(rng));
        // The length may be 0, so the blob is checked before its first byte is set. The length
        // byte stays random, which also yields BINs cut short.
        if (i % 2 and not b.empty())
            b[0] = 0xc4; // often a BIN header, to reach the address copy
        // Either outcome is fine here, a parsed address or a standard exception. Printing a value
        // with the same bytes must not throw at all.
        try {
            const IpServiceAnnouncement a {b};
            (void) text(a);
        } catch (const std::exception&) {
        }
        const Value v(IpServiceAnnouncement::TYPE.id, Blob(b));
        EXPECT_NO_THROW((void) v.toString());
    }
}

TEST(IpServiceAnnouncementTest, StorePolicyKeepsOnlyThePort)
{
    const auto key = InfoHash::get("svc");
    const auto sender = ep("198.51.100.2", 9999);

    // Port 0 is refused even though the announcement is well formed.
    auto refused = std::make_shared<Value>(IpServiceAnnouncement::TYPE, IpServiceAnnouncement(ep("203.0.113.9", 0)), 5);
    EXPECT_FALSE(IpServiceAnnouncement::TYPE.storePolicy(key, refused, InfoHash(), sender));

    // Data that is no address makes the policy return false; the exception from unpacking does not
    // reach the caller.
    auto garbage = valueOf(2, {0xa1, 'x'}, 6);
    EXPECT_FALSE(IpServiceAnnouncement::TYPE.storePolicy(key, garbage, InfoHash(), sender));

    auto v = std::make_shared<Value>(IpServiceAnnouncement::TYPE, IpServiceAnnouncement(ep("203.0.113.9", 4000)), 42);
    // Set so that the checks below can tell a newly built value from an edited copy: neither field
    // survives.
    v->user_type = "dropped";
    v->seq = 3;
    // Keeps the first object alive, so the pointer comparison cannot be fooled by a reused
    // address.
    const auto original = v;
    ASSERT_TRUE(IpServiceAnnouncement::TYPE.storePolicy(key, v, InfoHash::get("from"), sender));
    ASSERT_NE(v, original);
    EXPECT_EQ(v->id, 42u);
    EXPECT_EQ(v->type, 2);
    EXPECT_TRUE(v->user_type.empty());
    EXPECT_EQ(v->seq, 0);
    EXPECT_FALSE(v->owner);
    EXPECT_EQ(IpServiceAnnouncement(v->data).getPeerAddr(), ep("198.51.100.2", 4000));

    // An IPv6 sender is announced as IPv6.
    auto v6 = std::make_shared<Value>(IpServiceAnnouncement::TYPE, IpServiceAnnouncement(ep("192.0.2.1", 53)), 1);
    // The family changes with the sender: an IPv4 announcement is rebuilt as IPv6 and keeps its
    // port 53, not the sender's port 1.
    ASSERT_TRUE(IpServiceAnnouncement::TYPE.storePolicy(key, v6, InfoHash(), ep("2001:db8::9", 1)));
    EXPECT_EQ(IpServiceAnnouncement(v6->data).getPeerAddr(), ep("2001:db8::9", 53));
}

} // namespace
