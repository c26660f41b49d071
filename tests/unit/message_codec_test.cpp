// Wire format: writers and reader of every DHT message, values in parts,
// node records, and refusal of malformed datagrams.
#include <lorvane/logger.h>
#include <lorvane/network_engine.h>
#include <lorvane/udp_socket.h>

#include "parsed_message.h"
#include "request.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace dht;
using namespace dht::net;
using asio::ip::udp;

namespace {

struct Sent {
    udp::endpoint to;
    Blob data;
};

/** Records every datagram instead of sending it. */
class RecordingSocket : public DatagramSocket {
public:
    // Keeps a reference to the caller's vector, which therefore has to outlive the socket. The v6
    // flag is the answer that hasIPv6 gives.
    explicit RecordingSocket(std::vector<Sent>& out, bool v6 = false) : out(out), v6(v6) {}
    std::error_code sendTo(const uint8_t* data, size_t size, const udp::endpoint& dest) override
    {
        // The bytes are copied, so a test can read them after the sender's buffer is gone. The
        // empty error code reports success.
        out.push_back({dest, Blob(data, data + size)});
        return {};
    }
    void setOnReceive(const OnReceive& cb) override { on_receive = cb; }
    bool hasIPv4() const override { return true; }
    bool hasIPv6() const override { return v6; }
    udp::endpoint getBound(unsigned short) const override { return {}; }
    void stop() override {}

    std::vector<Sent>& out;
    bool v6;
    OnReceive on_receive;
};

// Returns the keys in wire order, because msgpack keeps a map as an array of pairs. The argument
// has to be a map with text keys: the union is read without a check of the type, and a key of
// another kind throws.
std::vector<std::string> keysOf(const msgpack::object& o)
{
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < o.via.map.size; ++i)
        keys.push_back(o.via.map.ptr[i].key.as<std::string>());
    return keys;
}

// Linear search in which the first of two equal keys wins. A missing key throws instead of giving
// a null object, so the test stops there. The reference points into the unpacked message, so its
// object_handle has to stay alive while the result is used.
const msgpack::object& at(const msgpack::object& map, const std::string& key)
{
    for (uint32_t i = 0; i < map.via.map.size; ++i)
        if (map.via.map.ptr[i].key.as<std::string>() == key)
            return map.via.map.ptr[i].val;
    throw std::out_of_range(key);
}

std::string hex(const Blob& b)
{
    return toHex(b.data(), b.size());
}

// Takes two digits per byte, the high one first, and drops an odd digit at the end: "abc" gives
// the single byte 0xab.
Blob fromHex(const std::string& h)
{
    Blob b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The last byte is set as well, so makeId(0x00) is still a non-zero id. Two ids made here differ
// in their first byte.
InfoHash makeId(uint8_t first)
{
    InfoHash h;
    h[0] = first;
    h[19] = 0x01;
    return h;
}

/** A value whose wire form is exactly `encoded` bytes long (at least 30). */
std::shared_ptr<Value> valueOfEncodedSize(size_t encoded, uint64_t id = 1)
{
    auto v = std::make_shared<Value>(0, Blob {}, id);
    // Starts with 40 data bytes fewer than the goal, which is more than the framing needs, and
    // adds one byte per round: for a goal of 600 the first try has 560 bytes.
    for (size_t len = encoded > 40 ? encoded - 40 : 0;; ++len) {
        v->data.assign(len, 0x5a);
        const auto size = packMsg(*v).size();
        if (size == encoded)
            return v;
        // A size can be jumped over: msgpack's length field for the data grows from one byte to
        // two at 256 bytes, so the total then rises by two at once. The loop gives up here instead
        // of running on.
        if (size > encoded)
            throw std::logic_error("no such size");
    }
}

// The base class takes a parameter, but TEST_F tests use this fixture too and do not read it; they
// start with the constructor's default network id of 0.
class Codec : public ::testing::TestWithParam<uint32_t> {
protected:
    explicit Codec(uint32_t network = 0) { build(network); }

    // A test may call this again to get an engine for another network id. The recorded datagrams
    // are cleared, while the lists of warnings and debug lines carry on.
    void build(uint32_t network)
    {
        sent.clear();
        // The old engine goes first, so two engines never share the strand, the generator and the
        // recording list.
        engine.reset();
        NetworkConfig cfg;
        cfg.network = network;
        // The logger callbacks store the format string and ignore the arguments, so tests compare
        // against text that still holds its "%u" or "%s". The error level is left empty and
        // records nothing.
        engine = std::make_unique<NetworkEngine>(
            myid, cfg, strand, std::make_unique<RecordingSocket>(sent, true),
            std::make_shared<Logger>(LogMethod {}, [this](const char* f, va_list) { warnings.push_back(f); },
                                     [this](const char* f, va_list) { debugs.push_back(f); }),
            rd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    /**
     * A node from the engine's cache, as the engine's own nodes are: a node and
     * its pending requests hold each other, and the cache breaks that cycle when
     * the engine goes.
     */
    std::shared_ptr<Node> peer(const udp::endpoint& ep = {asio::ip::make_address("127.0.0.1"), 4222})
    {
        return engine->insertNode(makeId(0x42), ep);
    }

    /** Decodes one sent datagram and checks its top keys. */
    msgpack::object_handle top(size_t i)
    {
        // at() throws when fewer datagrams were sent than the test asks for.
        return msgpack::unpack(reinterpret_cast<const char*>(sent.at(i).data.data()), sent.at(i).data.size());
    }

    std::unique_ptr<ParsedMessage> parse(size_t i)
    {
        return NetworkEngine::decodeMessage(sent.at(i).data.data(), sent.at(i).data.size());
    }

    // Expected key lists are written for network 0; this adds the "n" that a non-zero id brings.
    // It goes to the end, or to the front for value parts.
    std::vector<std::string> withNet(std::vector<std::string> keys, bool first = false) const
    {
        if (engine->getConfig().network) {
            if (first)
                keys.insert(keys.begin(), "n");
            else
                keys.push_back("n");
        }
        return keys;
    }

    asio::io_context ctx;
    std::shared_ptr<asio::io_context::strand> strand {std::make_shared<asio::io_context::strand>(ctx)};
    InfoHash myid {makeId(0x80)};
    // A fixed seed gives the engine the same random sequence in each run.
    std::mt19937_64 rd {42};
    std::vector<Sent> sent;
    std::vector<std::string> warnings;
    std::vector<std::string> debugs;
    // Declared last, so it is destroyed first: the socket and the logger callbacks inside it refer
    // to sent, warnings and debugs, which have to be there until the engine is gone.
    std::unique_ptr<NetworkEngine> engine;
};

// Builds the engine with the suite's parameter, so each TEST_P body runs once without "n" and once
// with it.
class CodecNet : public Codec {
protected:
    CodecNet() : Codec(GetParam()) {}
};

} // namespace

TEST_F(Codec, PingIsExactlyItsFiftyBytes)
{
    InfoHash id;
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(i + 1);
    // The fixture's constructor has already built the engine, so the new id shows up in the ping
    // only if the engine reads myid by reference.
    myid = id;
    msgpack::sbuffer buf;
    engine->packPing(buf, 1);
    const Blob bytes(buf.data(), buf.data() + buf.size());
    // The id makes up 20 of the 50 bytes. The whole message is spelled out, so a change in key
    // order or in the width of a number fails here even if the reader would still accept it.
    const std::string expected = "85" "a161" "81" "a26964" "c414" + hex(Blob(id.begin(), id.end())) + "a171"
                                 "a470696e67" "a174" "01" "a179" "a171" "a176" "a44b4f5631";
    EXPECT_EQ(bytes.size(), 50u);
    EXPECT_EQ(hex(bytes), expected);
}

INSTANTIATE_TEST_SUITE_P(NetworkIds, CodecNet, ::testing::Values(0u, 5u));

// Every message kind through its writer and the reader: keys in written
// order, "n" only for a non-zero network id, the fields read back.
TEST_P(CodecNet, RequestsRoundTrip)
{
    const auto node = peer();
    const InfoHash key = makeId(0x11);
    const Blob token {1, 2, 3};
    // Just the where part is set, which has to be enough to make the writer add "q".
    Query where_only;
    where_only.where.id(7);
    auto value = std::make_shared<Value>(0, Blob {9, 9}, 77);

    struct Case {
        std::string name;
        std::function<std::shared_ptr<Request>()> send;
        MessageType type;
        std::vector<std::string> body;
        // Null where the type, the keys and the common fields checked in the loop are all there is
        // to compare.
        std::function<void(const ParsedMessage&)> check;
    };
    const auto now = engine->time();
    std::vector<Case> cases {
        {"ping", [&] { return engine->sendPing(node, {}, {}); }, MessageType::Ping, {"id"}, nullptr},
        {"find", [&] { return engine->sendFindNode(node, key, -1, {}, {}); }, MessageType::FindNode,
         {"id", "target"}, [&](const ParsedMessage& m) {
             // A want of -1 is sent by leaving "w" out, and the reader gives -1 when it is
             // missing. A want of 0 leaves it out too, as the case below shows, so both look the
             // same on the wire.
             EXPECT_EQ(m.target, key);
             EXPECT_EQ(m.want, -1);
         }},
        {"find want 3", [&] { return engine->sendFindNode(node, key, 3, {}, {}); }, MessageType::FindNode,
         {"id", "target", "w"}, [&](const ParsedMessage& m) { EXPECT_EQ(m.want, 3); }},
        {"find want 0", [&] { return engine->sendFindNode(node, key, 0, {}, {}); }, MessageType::FindNode,
         {"id", "target"}, nullptr},
        {"get", [&] { return engine->sendGetValues(node, key, Query {}, 2, {}, {}); }, MessageType::GetValues,
         {"id", "h", "w"}, [&](const ParsedMessage& m) {
             EXPECT_EQ(m.info_hash, key);
             EXPECT_EQ(m.want, 2);
             // An empty query adds no "q", and the reader then leaves its query empty.
             EXPECT_TRUE(m.query.where.empty());
         }},
        {"get with where", [&] { return engine->sendGetValues(node, key, where_only, -1, {}, {}); },
         MessageType::GetValues, {"id", "h", "q"},
         [&](const ParsedMessage& m) { EXPECT_FALSE(m.query.where.empty()); }},
        {"listen", [&] { return engine->sendListen(node, key, Query {}, {}, 9, {}, {}); }, MessageType::Listen,
         {"id", "ve", "h", "token", "sid"}, [&](const ParsedMessage& m) {
             // The socket id travels as "sid" and the version as "ve". The empty token is still
             // written, as an empty "token".
             EXPECT_EQ(m.version, 1);
             EXPECT_EQ(m.socket_id, 9u);
             EXPECT_TRUE(m.token.empty());
         }},
        {"put now", [&] { return engine->sendAnnounceValue(node, key, value, now, token, {}, {}); },
         MessageType::AnnounceValue, {"id", "h", "values", "token"}, [&](const ParsedMessage& m) {
             ASSERT_EQ(m.values.size(), 1u);
             EXPECT_EQ(*m.values[0], *value);
             EXPECT_EQ(m.token, token);
             // No "c" is sent for a value created now, and without it the reader leaves created at
             // the largest time point.
             EXPECT_EQ(m.created, ParsedMessage::time_point::max());
         }},
        {"put earlier", [&] {
             return engine->sendAnnounceValue(node, key, value, now - std::chrono::seconds(1), token, {}, {});
         }, MessageType::AnnounceValue, {"id", "h", "values", "c", "token"},
         [&](const ParsedMessage& m) {
             // Whole seconds of wall time: the second before now, give or take the truncation.
             EXPECT_GE(m.created, now - std::chrono::seconds(3));
             EXPECT_LE(m.created, now);
         }},
        {"refresh", [&] { return engine->sendRefreshValue(node, key, 77, token, {}, {}, {}); },
         MessageType::Refresh, {"id", "h", "vid", "token"},
         [&](const ParsedMessage& m) { EXPECT_EQ(m.value_id, 77u); }},
        {"update", [&] {
             // The list lives only inside the lambda, so sendUpdateValues has to be done with the
             // iterators when it returns.
             NetworkEngine::ValueList vals {value};
             return engine->sendUpdateValues(node, key, vals.cbegin(), vals.cend(), now, token, 4);
         }, MessageType::UpdateValue, {"id", "ve", "h", "sid", "values", "token"},
         [&](const ParsedMessage& m) {
             EXPECT_EQ(m.socket_id, 4u);
             EXPECT_EQ(m.values.size(), 1u);
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty record, so sent[0] is its own datagram.
        sent.clear();
        auto req = c.send();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, node->getAddr());
        EXPECT_EQ(req->getType(), c.type);
        // The request keeps the very bytes that went out, and the node can find it by its
        // transaction id.
        EXPECT_EQ(req->getMessage(), sent[0].data);
        EXPECT_EQ(node->getRequest(req->getTid()), req);
        auto oh = top(0);
        // Key order is compared as well as presence, because keysOf returns the keys as they were
        // written.
        EXPECT_EQ(keysOf(oh.get()), withNet({"a", "q", "t", "y", "v"}));
        EXPECT_EQ(keysOf(at(oh.get(), "a")), c.body);
        auto m = parse(0);
        EXPECT_EQ(m->type, c.type);
        EXPECT_EQ(m->tid, req->getTid());
        EXPECT_EQ(m->id, myid);
        EXPECT_EQ(m->network, GetParam());
        EXPECT_EQ(m->ua, "KOV1");
        if (c.check)
            c.check(*m);
    }
}

TEST_P(CodecNet, RepliesErrorsAndNoticesRoundTrip)
{
    const udp::endpoint to4 {asio::ip::make_address("198.51.100.7"), 5000};
    const udp::endpoint to6 {asio::ip::make_address("2001:db8::5"), 5001};
    const Blob token {7, 7};
    // One node record each: 20 bytes of id, then 4 or 16 of address and 2 of port.
    const Blob n4(26, 0x01), n6(38, 0x02);
    auto value = std::make_shared<Value>(0, Blob {1}, 1);
    value->user_type = "text/plain";

    struct Case {
        std::string name;
        std::function<void()> send;
        MessageType type;
        std::vector<std::string> top;
        std::string body_key;
        std::vector<std::string> body;
        std::function<void(const ParsedMessage&)> check;
    };
    Query select_id;
    select_id.select.field(Value::Field::Id).field(Value::Field::UserType);
    const auto node = peer(to4);

    std::vector<Case> cases {
        {"pong v4", [&] { engine->sendPong(to4, 3); }, MessageType::Reply, withNet({"r", "t", "y", "v"}), "r",
         {"id", "sa"}, [&](const ParsedMessage& m) {
             // "sa" carries the address without a port, so the reader gives port 0 and the
             // expected endpoint is rebuilt that way.
             EXPECT_EQ(m.addr, udp::endpoint(to4.address(), 0));
             EXPECT_EQ(m.tid, 3u);
         }},
        {"pong v6", [&] { engine->sendListenConfirmation(to6, 3); }, MessageType::Reply,
         withNet({"r", "t", "y", "v"}), "r", {"id", "sa"},
         [&](const ParsedMessage& m) { EXPECT_EQ(m.addr, udp::endpoint(to6.address(), 0)); }},
        {"value announced", [&] { engine->sendValueAnnounced(to4, 3, 99); }, MessageType::Reply,
         withNet({"r", "t", "y", "v"}), "r", {"id", "vid", "sa"},
         [&](const ParsedMessage& m) { EXPECT_EQ(m.value_id, 99u); }},
        {"nodes and values", [&] { engine->sendNodesValues(to4, 3, n4, n6, {value}, Query {}, token); },
         MessageType::Reply, withNet({"r", "t", "y", "v"}), "r", {"id", "sa", "n4", "n6", "token", "values"},
         [&](const ParsedMessage& m) {
             EXPECT_EQ(m.nodes4_raw, n4);
             EXPECT_EQ(m.nodes6_raw, n6);
             EXPECT_EQ(m.token, token);
             ASSERT_EQ(m.values.size(), 1u);
             EXPECT_EQ(*m.values[0], *value);
         }},
        {"bare reply", [&] { engine->sendNodesValues(to4, 3, {}, {}, {}, Query {}, {}); }, MessageType::Reply,
         withNet({"r", "t", "y", "v"}), "r", {"id", "sa"}, nullptr},
        {"fields", [&] { engine->sendNodesValues(to4, 3, {}, {}, {value, value}, select_id, {}); },
         MessageType::Reply, withNet({"r", "t", "y", "v"}), "r", {"id", "sa", "fileds"},
         [&](const ParsedMessage& m) {
             // With a select query the reply holds the chosen fields under "fileds", spelled that
             // way on the wire, and no "values". Each value gives one entry, hence two for the
             // same value listed twice.
             ASSERT_EQ(m.fields.size(), 2u);
             EXPECT_EQ(m.fields[0]->index.at(Value::Field::Id).getInt(), 1u);
             EXPECT_TRUE(m.values.empty());
         }},
        {"error", [&] { engine->sendError(to4, 3, 401, "Put with wrong token", true); }, MessageType::Error,
         withNet({"e", "r", "t", "y", "v"}), "r", {"id"}, [&](const ParsedMessage& m) {
             // The code comes from "e" while the sender's id sits in "r". An error can hold both
             // keys, so "r" alone does not make a message a reply.
             EXPECT_EQ(m.error_code, 401);
             EXPECT_EQ(m.id, myid);
         }},
        {"expired, old listener", [&] { engine->tellListenerExpired(node, 12, makeId(1), {}, {7}, 0); },
         MessageType::ValueUpdate, {}, "u", {"id", "exp"}, [&](const ParsedMessage& m) {
             // For an old listener, socket id 12 is sent as the transaction id; the new form in
             // the next case puts it in "sid".
             EXPECT_EQ(m.tid, 12u);
             EXPECT_EQ(m.expired_values, std::vector<uint64_t> {7});
         }},
        {"refreshed, new listener", [&] { engine->tellListenerRefreshed(node, 12, makeId(1), token, {5, 6}, 1); },
         MessageType::UpdateValue, withNet({"a", "y", "v"}), "a", {"id", "sid", "token", "re"},
         [&](const ParsedMessage& m) {
             EXPECT_EQ(m.socket_id, 12u);
             EXPECT_EQ(m.refreshed_values, (std::vector<uint64_t> {5, 6}));
         }},
    };
    // Old-style notices carry "n" before "t"; new-style ones end with "q", "t".
    cases[7].top = engine->getConfig().network ? std::vector<std::string> {"u", "y", "v", "n", "t"}
                                               : std::vector<std::string> {"u", "y", "v", "t"};
    // The indices 7 and 8 are positions in the list above, so inserting a case before them means
    // changing these lines. With network 5, case 8 ends up as a, y, v, n, q, t.
    cases[8].top.push_back("q");
    cases[8].top.push_back("t");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        c.send();
        ASSERT_EQ(sent.size(), 1u);
        auto oh = top(0);
        EXPECT_EQ(keysOf(oh.get()), c.top);
        EXPECT_EQ(keysOf(at(oh.get(), c.body_key)), c.body);
        auto m = parse(0);
        EXPECT_EQ(m->type, c.type);
        EXPECT_EQ(m->network, GetParam());
        if (c.check)
            c.check(*m);
    }
}

// Values go inline up to 599 packed bytes (and 49 values), in parts beyond;
// parts are cut into chunks of at most 1280 bytes that reassemble.
TEST_P(CodecNet, ValuesInlineOrInParts)
{
    struct Case {
        size_t count;
        size_t encoded;
        // True when the array should hold the values themselves, false when it should hold their
        // sizes.
        bool inline_;
    };
    // The smallest wire form of a value is 30 bytes, so the byte bound
    // decides before the count bound can.
    const std::vector<Case> cases {{1, 599, true}, {1, 600, false}, {19, 30, true}, {20, 30, false}, {60, 30, false}};
    // 19 values of 30 bytes add up to 570 and go inline; one more makes 600, and then all of them
    // go in parts.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.encoded));
        NetworkEngine::ValueList vals;
        for (size_t i = 0; i < c.count; ++i)
            vals.push_back(valueOfEncodedSize(c.encoded, i + 1));
        msgpack::sbuffer buf;
        // Writes the key and the array into buf and returns the packed values that still have to
        // be sent as parts; the result is empty when they went inline.
        auto parts = NetworkEngine::packValueHeader(buf, vals);
        EXPECT_EQ(parts.empty(), c.inline_);
        auto oh = msgpack::unpack(buf.data(), buf.size());
        EXPECT_EQ(oh.get().as<std::string>(), "values");
        // The offset moves past one object per call: the first call that takes it reads the key
        // again, the second reads the array.
        size_t off = 0;
        oh = msgpack::unpack(buf.data(), buf.size(), off);
        oh = msgpack::unpack(buf.data(), buf.size(), off);
        ASSERT_EQ(oh.get().type, msgpack::type::ARRAY);
        ASSERT_EQ(oh.get().via.array.size, c.count);
        const auto& first = oh.get().via.array.ptr[0];
        if (c.inline_) {
            EXPECT_EQ(Value(first), *vals[0]);
        } else {
            // Here the array holds the packed size of each value as a number, which tells the
            // receiver when a part is complete.
            EXPECT_EQ(first.as<uint64_t>(), c.encoded);
            ASSERT_EQ(parts.size(), c.count);
            EXPECT_EQ(parts[0], packMsg(*vals[0]));
        }
    }
}

// The count bound at its edge: an encrypted value with a one-byte cypher
// and a one-byte id is 12 bytes, the smallest wire form there is, so 49 of
// them (588 bytes) stay inline and 50 (600 bytes) go in parts.
TEST_F(Codec, FortyNineSmallestValuesGoInlineFiftyInParts)
{
    for (size_t count : {size_t {1}, size_t {48}, size_t {49}, size_t {50}, size_t {51}}) {
        SCOPED_TRACE(count);
        NetworkEngine::ValueList vals;
        for (size_t i = 0; i < count; ++i) {
            // Ids 1 to 51 stay below 128, so msgpack writes each in one byte and the size holds at
            // 12.
            auto v = std::make_shared<Value>(Value::Id(i + 1));
            v->setCypher(Blob {static_cast<uint8_t>(i)});
            // The arithmetic of the cases rests on this size, so the test stops if the wire form
            // changes.
            ASSERT_EQ(packMsg(*v).size(), 12u);
            vals.push_back(v);
        }
        msgpack::sbuffer buf;
        auto parts = NetworkEngine::packValueHeader(buf, vals);
        const bool inline_ = count <= 49;
        EXPECT_EQ(parts.empty(), inline_);
        size_t off = 0;
        auto oh = msgpack::unpack(buf.data(), buf.size(), off);
        EXPECT_EQ(oh.get().as<std::string>(), "values");
        oh = msgpack::unpack(buf.data(), buf.size(), off);
        ASSERT_EQ(oh.get().type, msgpack::type::ARRAY);
        ASSERT_EQ(oh.get().via.array.size, count);
        // The last value is the one that crosses the bound, so it is the one compared.
        const auto& last = oh.get().via.array.ptr[count - 1];
        if (inline_) {
            EXPECT_EQ(Value(last), *vals.back());
        } else {
            EXPECT_EQ(last.as<uint64_t>(), 12u);
            ASSERT_EQ(parts.size(), count);
            EXPECT_EQ(parts.back(), packMsg(*vals.back()));
        }
    }
}

TEST_P(CodecNet, LargeValueTravelsInChunksAndReassembles)
{
    // The first size gives chunks of 1280, 1280 and 440 bytes. The second is 61471 bytes: 48 full
    // chunks make 61440, and a 49th holds the last 31.
    for (size_t encoded : {size_t {3000}, size_t {60 * 1024 + 31}}) {
        SCOPED_TRACE(encoded);
        sent.clear();
        auto value = valueOfEncodedSize(encoded, 5);
        auto node = peer();
        auto req = engine->sendAnnounceValue(node, makeId(3), value, engine->time(), {1}, {}, {});
        // Division rounded up: (3000 + 1279) / 1280 = 3.
        const size_t chunks = (encoded + 1279) / 1280;
        ASSERT_EQ(sent.size(), 1 + chunks);

        auto announce = parse(0);
        ASSERT_EQ(announce->value_parts.size(), 1u);
        // Until chunks arrive, the message holds the announced size under index 0 and no value.
        EXPECT_EQ(announce->value_parts.at(0).first, encoded);
        EXPECT_TRUE(announce->values.empty());
        EXPECT_FALSE(announce->complete());

        for (size_t i = 0; i < chunks; ++i) {
            auto oh = top(1 + i);
            // Value parts put "n" in front, where requests and replies have it at the end.
            EXPECT_EQ(keysOf(oh.get()), withNet({"y", "t", "p"}, true));
            const auto& chunk = at(oh.get(), "p").via.map.ptr[0];
            // The key inside "p" is the value's place in the announced array.
            EXPECT_EQ(chunk.key.as<uint32_t>(), 0u);
            EXPECT_EQ(keysOf(chunk.val), (std::vector<std::string> {"o", "d"}));
            EXPECT_EQ(at(chunk.val, "o").as<uint64_t>(), i * 1280);
            EXPECT_EQ(at(chunk.val, "d").via.bin.size, std::min<size_t>(1280, encoded - i * 1280));
            auto part = parse(1 + i);
            EXPECT_EQ(part->type, MessageType::ValueData);
            // The chunks share the announcement's transaction id, which ties them to it.
            EXPECT_EQ(part->tid, req->getTid());
            EXPECT_TRUE(announce->append(*part));
            // The repeat fails because its offset now lies behind the number of bytes already
            // held.
            EXPECT_FALSE(announce->append(*part)) << "a repeated chunk is not taken";
        }
        ASSERT_TRUE(announce->complete());
        ASSERT_EQ(announce->values.size(), 1u);
        EXPECT_EQ(*announce->values[0], *value);
    }
}

// Several values in parts: each part is numbered by its place in "values",
// and the reassembled values keep the order of the announcement.
TEST_P(CodecNet, SeveralPartsAreNumberedInOrder)
{
    const udp::endpoint to {asio::ip::make_address("198.51.100.7"), 5000};
    // Together these are 2240 bytes, past the inline limit, so even the 40-byte value goes in a
    // part.
    const NetworkEngine::ValueList vals {valueOfEncodedSize(700, 1), valueOfEncodedSize(1500, 2),
                                         valueOfEncodedSize(40, 3)};
    engine->sendNodesValues(to, 9, {}, {}, vals, Query {}, {});
    // The reply, then one chunk for the first part, two for the second, one for the third.
    ASSERT_EQ(sent.size(), 5u);
    auto reply = parse(0);
    EXPECT_TRUE(reply->values.empty());
    ASSERT_EQ(reply->value_parts.size(), 3u);
    // Pairs of value index and byte offset. The 1500-byte value is cut at 1280, which leaves 220
    // bytes for its second chunk.
    const std::vector<std::pair<uint32_t, uint64_t>> chunks {{0, 0}, {1, 0}, {1, 1280}, {2, 0}};
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[1 + i].to, to);
        auto oh = top(1 + i);
        const auto& entry = at(oh.get(), "p").via.map.ptr[0];
        EXPECT_EQ(entry.key.as<uint32_t>(), chunks[i].first);
        EXPECT_EQ(at(entry.val, "o").as<uint64_t>(), chunks[i].second);
        auto part = parse(1 + i);
        EXPECT_EQ(part->tid, 9u);
        EXPECT_TRUE(reply->append(*part));
    }
    ASSERT_TRUE(reply->complete());
    ASSERT_EQ(reply->values.size(), 3u);
    for (size_t i = 0; i < vals.size(); ++i)
        EXPECT_EQ(*reply->values[i], *vals[i]);
}

TEST_F(Codec, PartsOutOfOrderOrOversizedAreRefused)
{
    ParsedMessage msg;
    // In the waiting message the pair is the expected size and the bytes held so far; in a chunk
    // it is the offset and the bytes carried. A chunk fits when its offset equals the number of
    // bytes held.
    msg.value_parts[0] = {2000, {}};
    auto chunk = [](uint32_t index, uint32_t offset, size_t len) {
        ParsedMessage p;
        p.type = MessageType::ValueData;
        p.value_parts[index] = {offset, Blob(len, 0xaa)};
        return p;
    };
    EXPECT_FALSE(msg.append(chunk(0, 1280, 720))) << "offset ahead of the bytes received";
    // An offset of 2^32 read from the wire must not wrap to 0.
    const Blob wrapped = fromHex("83a179a170a17405a170" "81" "00" "82a16fcf0000000100000000a164c403010203");
    EXPECT_FALSE(msg.append(*NetworkEngine::decodeMessage(wrapped.data(), wrapped.size())));
    EXPECT_FALSE(msg.append(chunk(1, 0, 10))) << "unknown index";
    // After this, 1280 of the 2000 bytes are held, so 1280 is the one offset that can follow.
    EXPECT_TRUE(msg.append(chunk(0, 0, 1280)));
    EXPECT_FALSE(msg.complete());
    EXPECT_FALSE(msg.append(chunk(0, 0, 1280))) << "repeated chunk";
    EXPECT_TRUE(msg.append(chunk(0, 1280, 1280))) << "a chunk past the size is taken whole";
    // 2560 would be the next offset in line, but the 2000 bytes are already covered, so nothing
    // more is taken.
    EXPECT_FALSE(msg.append(chunk(0, 2560, 10))) << "value already complete";
    EXPECT_TRUE(msg.complete()) << "garbage bytes complete but yield no value";
    EXPECT_TRUE(msg.values.empty());

    // Declared sizes above 65568 are never awaited.
    const Blob values_decl = fromHex("83a161" "82a26964c414" + std::string(40, '1') +
                                     "a676616c756573" "92" "ce00010020" "ce00010021" "a171a3707574a174" "01");
    auto m = NetworkEngine::decodeMessage(values_decl.data(), values_decl.size());
    // The two declared sizes are 65568 and 65569: the first is kept under index 0, the second is
    // dropped.
    ASSERT_EQ(m->value_parts.size(), 1u);
    EXPECT_EQ(m->value_parts.at(0).first, 65568u);
}

TEST_F(Codec, PartReassemblyDecodesWithBoundedLimits)
{
    // A reassembled part declaring a huge array must be refused by the
    // limits, not by an attempt to reserve the memory.
    ParsedMessage msg;
    // Five bytes are awaited, and the chunk delivers exactly five: an array header that claims
    // 4294967295 items with none behind it.
    msg.value_parts[0] = {5, {}};
    ParsedMessage part;
    part.value_parts[0] = {0, fromHex("ddffffffff")};
    // The bytes are taken and the part counts as complete. The failed decoding shows as a missing
    // value, not as an exception from append.
    ASSERT_TRUE(msg.append(part));
    EXPECT_TRUE(msg.complete());
    EXPECT_TRUE(msg.values.empty());
    EXPECT_THROW(unpackBounded("\xdd\xff\xff\xff\xff", 5), msgpack::size_overflow);
}

TEST_F(Codec, NodeRecordsNearestFirst)
{
    const InfoHash target = makeId(0x00);
    NetworkEngine::NodeList v4, v6;
    for (uint8_t i = 0; i < 12; ++i) {
        InfoHash id;
        // The first bytes run from 0xb0 down to 0x00, so the nodes enter farthest first, and the
        // records come out nearest first only if bufferNodes sorts them.
        id[0] = static_cast<uint8_t>(0xb0 - i * 0x10);
        v4.push_back(std::make_shared<Node>(id, udp::endpoint {asio::ip::make_address("192.0.2.1"),
                                                               static_cast<unsigned short>(1000 + i)}, rd));
        v6.push_back(std::make_shared<Node>(id, udp::endpoint {asio::ip::make_address("2001:db8::1"),
                                                               static_cast<unsigned short>(2000 + i)}, rd));
    }
    const auto b4 = NetworkEngine::bufferNodes(AF_INET, target, v4);
    // Eight records of 26 bytes: the four farthest of the twelve nodes are left out.
    ASSERT_EQ(b4.size(), 208u);
    for (size_t r = 0; r + 1 < 8; ++r)
        EXPECT_LT(b4[r * 26], b4[(r + 1) * 26]) << "record " << r;
    EXPECT_EQ(b4[0], 0x00);
    // Record 0: id 0x00..., 192.0.2.1, port 1011 (the twelfth node).
    EXPECT_EQ(hex(Blob(b4.begin() + 20, b4.begin() + 26)), "c000020103f3");
    const auto ep = deserializeIPv4(b4.data() + 20);
    EXPECT_EQ(ep, udp::endpoint(asio::ip::make_address("192.0.2.1"), 1011));

    const auto b6 = NetworkEngine::bufferNodes(AF_INET6, target, v6);
    ASSERT_EQ(b6.size(), 8u * 38);
    // The same twelfth node in the other family; its address starts after the 20 id bytes.
    EXPECT_EQ(deserializeIPv6(b6.data() + 20), udp::endpoint(asio::ip::make_address("2001:db8::1"), 2011));

    NetworkEngine::NodeList three(v4.begin(), v4.begin() + 3);
    EXPECT_EQ(NetworkEngine::bufferNodes(AF_INET, target, three).size(), 78u);
    // Address family 0 gives an empty buffer, not an error.
    EXPECT_TRUE(NetworkEngine::bufferNodes(0, target, three).empty());

    struct WantCase {
        sa_family_t af;
        // -1 stands for the family given in af, 3 for both families and 0 for neither.
        int8_t want;
        bool has4, has6;
    };
    for (const auto& c : std::vector<WantCase> {
             {AF_INET, -1, true, false}, {AF_INET6, -1, false, true}, {AF_INET, 3, true, true}, {AF_INET6, 0, false, false}}) {
        auto p = NetworkEngine::bufferNodes(c.af, target, c.want, v4, v6);
        EXPECT_EQ(!p.first.empty(), c.has4) << int(c.want);
        EXPECT_EQ(!p.second.empty(), c.has6) << int(c.want);
    }
}

// New values for a listener: an old-style one (version 0) gets a reply under
// its socket id with the nodes of its family; a new-style one an update
// request naming the socket, without nodes and without "c".
TEST_F(Codec, TellListenerByVersion)
{
    const auto listener = peer({asio::ip::make_address("198.51.100.7"), 5000});
    const InfoHash key = makeId(0x21);
    const Blob token {4, 4};
    auto value = std::make_shared<Value>(0, Blob {1, 2}, 8);
    const NetworkEngine::NodeList v4 {
        std::make_shared<Node>(makeId(0x22), udp::endpoint {asio::ip::make_address("192.0.2.9"), 7}, rd)};
    const NetworkEngine::NodeList v6 {
        std::make_shared<Node>(makeId(0x23), udp::endpoint {asio::ip::make_address("2001:db8::9"), 7}, rd)};

    // Copies of the node lists are passed, because the second call below needs the same nodes
    // again.
    engine->tellListener(listener, 77, key, -1, token, NetworkEngine::NodeList(v4), NetworkEngine::NodeList(v6),
                         {value}, Query {}, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, listener->getAddr());
    auto old_style = parse(0);
    EXPECT_EQ(old_style->type, MessageType::Reply);
    EXPECT_EQ(old_style->tid, 77u);
    EXPECT_EQ(old_style->nodes4_raw.size(), 26u);
    EXPECT_TRUE(old_style->nodes6_raw.empty()) << "want -1 gives the listener's own family";
    EXPECT_EQ(old_style->token, token);
    ASSERT_EQ(old_style->values.size(), 1u);
    EXPECT_EQ(*old_style->values[0], *value);

    sent.clear();
    engine->tellListener(listener, 77, key, 3, token, NetworkEngine::NodeList(v4), NetworkEngine::NodeList(v6),
                         {value}, Query {}, 1);
    ASSERT_EQ(sent.size(), 1u);
    auto oh = top(0);
    EXPECT_EQ(keysOf(at(oh.get(), "a")), (std::vector<std::string> {"id", "ve", "h", "sid", "values", "token"}));
    auto new_style = parse(0);
    EXPECT_EQ(new_style->type, MessageType::UpdateValue);
    EXPECT_EQ(new_style->socket_id, 77u);
    // 77 names the socket here, so the request has a transaction id of its own, under which the
    // listener's node can find it.
    EXPECT_NE(new_style->tid, 77u);
    EXPECT_EQ(new_style->info_hash, key);
    // Want 3 asks for both families, yet the new form carries no nodes.
    EXPECT_TRUE(new_style->nodes4_raw.empty());
    EXPECT_EQ(listener->getRequest(new_style->tid)->getType(), MessageType::UpdateValue);
}

TEST_F(Codec, UpdateValuesAreBatchedBySize)
{
    NetworkEngine::ValueList vals;
    // Each value packs to a little over 10000 bytes, so three fill a request and the fourth starts
    // a new one.
    for (int i = 0; i < 5; ++i)
        vals.push_back(std::make_shared<Value>(0, Blob(10000, 1), i + 1));
    engine->sendUpdateValues(peer(), makeId(1), std::move(vals), engine->time(), {}, 3);
    // Two requests (three values, then two), each followed by its parts.
    std::vector<size_t> counts;
    // The chunk datagrams in between decode as another type and are passed over. Each value is too
    // big to go inline, so the number of parts in a request is its number of values.
    for (size_t i = 0; i < sent.size(); ++i) {
        auto m = parse(i);
        if (m->type == MessageType::UpdateValue)
            counts.push_back(m->value_parts.size());
    }
    EXPECT_EQ(counts, (std::vector<size_t> {3, 2}));
}

TEST_F(Codec, ReaderRules)
{
    const std::string id = "a26964c414" + std::string(40, 'a');
    struct Case {
        std::string name;
        std::string hex;
        MessageType type;
        std::function<void(const ParsedMessage&)> check;
    };
    // The "w" cases show how address families become want: family 10 counts 2 and family 2 counts
    // 1, so [2, 10] gives 3 and an empty list 0. A transaction id given as bytes is read high byte
    // first, so 00 00 01 02 is 258.
    const std::vector<Case> cases {
        {"r decides before y", "82a172" "81" + id + "a179a171", MessageType::Reply, nullptr},
        {"e and r: an error whose body is r", "82a16592cd0191a0a172" "81" + id, MessageType::Error,
         [](const ParsedMessage& m) {
             // "e" wins over "r": the message is an error, and "r" supplies the body with the id.
             EXPECT_EQ(m.error_code, 401);
             EXPECT_TRUE(static_cast<bool>(m.id));
         }},
        {"error without r", "81a16592cd0191a0", MessageType::Error, nullptr},
        {"request without y", "82a171a470696e67a161" "81" + id, MessageType::Ping, nullptr},
        {"tid as 4 bytes", "83a171a470696e67a161" "81" + id + "a174c40400000102", MessageType::Ping,
         [](const ParsedMessage& m) { EXPECT_EQ(m.tid, 258u); }},
        {"values: a size and a value", "81a172" "82" + id + "a676616c75657392" "7b"
                                       "82a26964" "01" "a3646174" "81a4626f6479" "82a474797065" "00" "a464617461c40101",
         MessageType::Reply, [](const ParsedMessage& m) {
             // Sizes and values may share one array: 0x7b is 123 and is taken as the size of a
             // part, while the map after it is decoded as a value.
             EXPECT_EQ(m.value_parts.size(), 1u);
             EXPECT_EQ(m.value_parts.at(0).first, 123u);
             EXPECT_EQ(m.values.size(), 1u);
         }},
        {"values: a bad value is skipped", "81a172" "82" + id + "a676616c756573" "92" "a178" "c0", MessageType::Reply,
         [](const ParsedMessage& m) { EXPECT_TRUE(m.values.empty()); }},
        {"w [10]", "83a171a466696e64a161" "82" + id + "a177910a" "a179a171", MessageType::FindNode,
         [](const ParsedMessage& m) { EXPECT_EQ(m.want, 2); }},
        {"w [2, 10]", "82a171a466696e64a161" "82" + id + "a17792020a", MessageType::FindNode,
         [](const ParsedMessage& m) { EXPECT_EQ(m.want, 3); }},
        {"w []", "82a171a466696e64a161" "82" + id + "a17790", MessageType::FindNode,
         [](const ParsedMessage& m) { EXPECT_EQ(m.want, 0); }},
        {"sa of 16 bytes", "81a172" "82" + id + "a27361c410" + std::string(30, '0') + "01", MessageType::Reply,
         [](const ParsedMessage& m) { EXPECT_EQ(m.addr, udp::endpoint(asio::ip::make_address("::1"), 0)); }},
        {"sa of 5 bytes", "81a172" "82" + id + "a27361c4050102030405", MessageType::Reply,
         [](const ParsedMessage& m) { EXPECT_EQ(m.addr, udp::endpoint()); }},
        {"fileds with 2 fields and 5 items", "81a172" "82" + id + "a666696c656473" "82a166920102" "a17695" "01" "02" "03" "04" "05",
         MessageType::Reply, [](const ParsedMessage& m) {
             // The field list has length 2, so the five items make two records, (1, 2) and (3, 4),
             // and the fifth is dropped.
             ASSERT_EQ(m.fields.size(), 2u);
             EXPECT_EQ(m.fields[1]->index.at(Value::Field::Id).getInt(), 3u);
             EXPECT_EQ(m.fields[1]->index.at(Value::Field::ValueType).getInt(), 4u);
         }},
        {"unknown keys ignored", "84a178c0" "01c0" "a172" "82" + id + "a178c0" "a17401", MessageType::Reply,
         [](const ParsedMessage& m) { EXPECT_EQ(m.tid, 1u); }},
        {"value part", "83a179a170a17405a170" "81" "00" "82a16f00a164c403010203", MessageType::ValueData,
         [](const ParsedMessage& m) {
             EXPECT_EQ(m.tid, 5u);
             EXPECT_EQ(m.value_parts.at(0).second, (Blob {1, 2, 3}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        std::unique_ptr<ParsedMessage> m;
        ASSERT_NO_THROW(m = NetworkEngine::decodeMessage(bytes.data(), bytes.size()));
        EXPECT_EQ(m->type, c.type);
        if (c.check)
            c.check(*m);
    }
}

// Malformed datagrams raise an error from the decoder, never a crash or a
// huge reservation; the engine drops them with a warning.
TEST_F(Codec, MalformedDatagramsAreRefused)
{
    const std::string id = "a26964c414" + std::string(40, 'a');
    // A well-formed ping of 43 bytes. The truncated case keeps 40 hex digits of it, which is 20
    // bytes, and so ends in the middle of the id.
    const std::string ping = "84a171a470696e67a161" "81" + id + "a179a171a17401";
    std::string deep;
    // A hundred arrays of one element, each inside the one before, around the number 1.
    for (int i = 0; i < 100; ++i)
        deep += "91";
    deep += "01";
    const std::vector<std::pair<std::string, std::string>> cases {
        {"empty", ""},
        {"huge array", "ddffffffff"},
        {"huge map", "dfffffffff"},
        {"huge array inside a body", "82a171a470696e67a161ddffffffff"},
        {"huge map 16", "deffff"},
        {"huge bin", "c6ffffffff00"},
        {"truncated ping", ping.substr(0, 40)},
        {"deep nesting", deep},
        {"not a map", "01"},
        {"tid too large", "83a171a470696e67a161" "81" + id + "a174cf0000000100000000"},
        {"tid of 5 bytes", "83a171a470696e67a161" "81" + id + "a174c4050000000001"},
        {"negative tid", "83a171a470696e67a161" "81" + id + "a174ff"},
        {"y is not q", "83a171a470696e67a161" "81" + id + "a179a178"},
        {"y r without r", "83a171a470696e67a161" "81" + id + "a179a172"},
        {"unknown method", "82a171a3666f6fa161" "81" + id},
        {"no method", "81a161" "81" + id},
        {"no body", "81a171a470696e67"},
        {"e not an array", "82a16501a172" "81" + id},
        {"e empty", "82a16590a172" "81" + id},
        {"p not a map", "81a17001"},
        {"p with a text index", "81a170" "81a178" "82a16f00a164c400"},
        {"p entry not a map", "81a170" "810001"},
        {"id of 19 bytes", "82a171a470696e67a161" "81a26964c413" + std::string(38, 'a')},
        {"sa not bin", "81a172" "82" + id + "a27361a401020304"},
        {"values not an array", "81a172" "82" + id + "a676616c75657380"},
        {"w not an array", "82a171a466696e64a161" "82" + id + "a17702"},
        {"fileds without f", "81a172" "82" + id + "a666696c65647380"},
        {"fileds v not an array", "81a172" "82" + id + "a666696c656473" "82a16691" "01" "a17601"},
        {"network id negative", "83a171a470696e67a161" "81" + id + "a16eff"},
        {"s not a boolean", "83a171a470696e67a161" "81" + id + "a17301"},
        {"body not a map", "82a171a470696e67a16101"},
    };
    // Bytes that are no msgpack object within the limits fail in the decoder;
    // every other case is a well-formed object that is no valid message,
    // which the reader refuses with msgpack's type error.
    const std::set<std::string> decoder_errors {"empty", "huge array", "huge map", "huge array inside a body",
                                                "huge map 16", "huge bin", "truncated ping", "deep nesting"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const auto bytes = fromHex(c.second);
        // Any exception is accepted here, since the decoder's own errors differ from case to case;
        // the stricter check follows for the cases outside decoder_errors.
        EXPECT_THROW(NetworkEngine::decodeMessage(bytes.data(), bytes.size()), std::exception);
        if (!decoder_errors.count(c.first)) {
            EXPECT_THROW(NetworkEngine::decodeMessage(bytes.data(), bytes.size()), msgpack::type_error);
        }
        warnings.clear();
        // The same bytes through the engine, which has to catch the exception itself. Exactly one
        // warning shows the drop, recorded as its unfilled format string.
        engine->processMessage(bytes.data(), bytes.size(), {asio::ip::make_address("127.0.0.1"), 1});
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "Can't parse message of size %lu: %s");
    }
    // The fault this guards against: without bounds the first byte string
    // asks the decoder for about 100 GB before reading anything.
    const auto huge = fromHex("dfffffffff");
    EXPECT_THROW(NetworkEngine::decodeMessage(huge.data(), huge.size()), msgpack::size_overflow);
    const auto nested = fromHex(deep);
    EXPECT_THROW(NetworkEngine::decodeMessage(nested.data(), nested.size()), msgpack::depth_size_overflow);
}

namespace {
/** A reply whose body holds `key` (packed, with its array header) followed by `count` copies of `item`. */
Blob replyWithItems(const std::string& key_hex, uint32_t count, const std::string& item_hex)
{
    // Opens a map with "r" whose body has two entries, the 20-byte id and the one begun by
    // key_hex; "dd" starts an array with a 32-bit count.
    std::string h = "81a172" "82a26964c414" + std::string(40, '1') + key_hex + "dd";
    // Writes the count high byte first: 65000 is 0xfde8 and becomes 0000fde8.
    for (int shift = 24; shift >= 0; shift -= 8) {
        char b[3];
        std::snprintf(b, sizeof(b), "%02x", (count >> shift) & 0xff);
        h += b;
    }
    for (uint32_t i = 0; i < count; ++i)
        h += item_hex;
    return fromHex(h);
}
} // namespace

// A datagram full of items that cannot decode must not cost one thrown
// exception per item: that made one 64 KB datagram take over 100 ms of the
// event loop. Undecodable items are still skipped and good ones kept.
TEST_F(Codec, JunkItemsAreCheap)
{
#ifdef __SANITIZE_ADDRESS__
    // Instrumented code runs several times slower; the plain build holds the real bound.
    const long limit_ms = 120;
#else
    const long limit_ms = 30;
#endif
    const std::string values = "a676616c756573";
    const std::string fields_f1 = "a666696c65647382a16691" "01" "a176";
    const std::string no_body = "82a2696400a364617480"; // {"id": 0, "dat": {}}
    // The items take about 64 KB in each datagram: 65000 of one byte or 6500 of ten bytes.
    const std::vector<std::pair<std::string, Blob>> cases {
        {"nil values", replyWithItems(values, 65000, "c0")},
        {"values without a body", replyWithItems(values, 6500, no_body)},
        {"nil field items", replyWithItems(fields_f1, 65000, "c0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // The best of three runs is compared, so one run slowed down by other load on the machine
        // does not fail the test.
        auto best = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            auto m = NetworkEngine::decodeMessage(c.second.data(), c.second.size());
            best = std::min(best, std::chrono::steady_clock::now() - start);
            EXPECT_TRUE(m->values.empty());
            EXPECT_TRUE(m->fields.empty());
        }
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(best).count(), limit_ms);
    }

    // Items of other kinds are skipped without counting as broken values;
    // past 64 broken values the rest are not decoded.
    NetworkEngine::ValueList one {std::make_shared<Value>(0, Blob {1}, 5)};
    msgpack::sbuffer good;
    // The writer produces the good value, so its bytes need not be spelled out here and follow any
    // change of the wire form.
    NetworkEngine::packValueHeader(good, one);
    const auto good_hex = hex(Blob(good.data() + 7 + 1, good.data() + good.size())); // past "values" and [1]
    struct Mix {
        std::string junk;
        uint32_t count;
        size_t kept;
    };
    // A thousand nil items do no harm to the good value at the end. 64 broken values still leave
    // it readable, and with 65 it is lost.
    for (const auto& mix : std::vector<Mix> {{"c0", 1000, 1}, {no_body, 64, 1}, {no_body, 65, 0}}) {
        SCOPED_TRACE(std::to_string(mix.count) + " x " + mix.junk);
        // One item more than the junk count, so the array header already includes the place of the
        // good value.
        auto bytes = replyWithItems(values, mix.count + 1, mix.junk);
        // The last item becomes the good value.
        bytes.resize(bytes.size() - mix.junk.size() / 2);
        // The length was halved above because two hex digits make one byte. Cutting one item and
        // putting the good value in its place keeps the declared count true.
        const auto tail = fromHex(good_hex);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        auto m = NetworkEngine::decodeMessage(bytes.data(), bytes.size());
        ASSERT_EQ(m->values.size(), mix.kept);
        if (mix.kept) {
            EXPECT_EQ(*m->values[0], *one[0]);
        }
    }
}

TEST_F(Codec, ForeignNetworkAndSelfAreDropped)
{
    msgpack::sbuffer foreign, own;
    // Both pings carry the same sender id as the engine that reads them. The first, built for
    // network 5 and read with network 0, is reported as foreign, so the network is checked before
    // the sender.
    build(5);
    engine->packPing(foreign, 1);
    build(0);
    engine->packPing(own, 1);
    engine->processMessage(reinterpret_cast<const uint8_t*>(foreign.data()), foreign.size(), {});
    engine->processMessage(reinterpret_cast<const uint8_t*>(own.data()), own.size(), {});
    // Either drop is logged at debug level, not as a warning.
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(debugs, (std::vector<std::string> {"Received message from other config.network %u",
                                                 "Received message from self"}));
}

TEST_F(Codec, TidAndCompactEndpoints)
{
    struct Case {
        std::string hex;
        bool ok;
        uint32_t tid;
    };
    // A transaction id may be a number that fits 32 bits, or raw bytes, binary or text, read high
    // byte first: 0x0102 is 258. Five bytes, a larger number, a negative one and nil are refused.
    for (const auto& c : std::vector<Case> {{"00", true, 0},
                                            {"ce ffffffff", true, 0xffffffff},
                                            {"c40400000102", true, 258},
                                            {"a40100ff02", true, 0x0100ff02},
                                            {"c4020102", true, 0x0102},
                                            {"cf0000000100000000", false, 0},
                                            {"c4050000000001", false, 0},
                                            {"ff", false, 0},
                                            {"c0", false, 0}}) {
        std::string h = c.hex;
        // The space in one literal has to go, since fromHex takes its digits in fixed pairs.
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        const auto b = fromHex(h);
        auto oh = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
        if (c.ok)
            EXPECT_EQ(unpackTid(oh.get()), c.tid) << h;
        else
            EXPECT_THROW(unpackTid(oh.get()), msgpack::type_error) << h;
    }
    // The port follows the address, high byte first: 0x107e is 4222.
    const uint8_t v4[6] {198, 51, 100, 7, 0x10, 0x7e};
    EXPECT_EQ(deserializeIPv4(v4), udp::endpoint(asio::ip::make_address("198.51.100.7"), 4222));
    uint8_t v6[18] {};
    v6[15] = 1;
    v6[16] = 0x10;
    v6[17] = 0x7e;
    EXPECT_EQ(deserializeIPv6(v6), udp::endpoint(asio::ip::make_address("::1"), 4222));
}

TEST_F(Codec, RequestAnswerTakesTheMessageLists)
{
    ParsedMessage m;
    m.token = {1};
    m.value_id = 9;
    m.values.push_back(std::make_shared<Value>(1));
    m.refreshed_values = {2};
    m.expired_values = {3};
    m.nodes4.push_back(peer());
    RequestAnswer a(std::move(m));
    EXPECT_EQ(a.ntoken, Blob {1});
    // The message's value id of 9 is not taken over; vid stays 0.
    EXPECT_EQ(a.vid, 0u);
    EXPECT_EQ(a.values.size(), 1u);
    EXPECT_EQ(a.refreshed_values, std::vector<uint64_t> {2});
    EXPECT_EQ(a.expired_values, std::vector<uint64_t> {3});
    EXPECT_EQ(a.nodes4.size(), 1u);

    DhtProtocolException e(401, DhtProtocolException::PUT_WRONG_TOKEN);
    EXPECT_EQ(e.getCode(), 401);
    EXPECT_EQ(e.getMsg(), "Put with wrong token");
    EXPECT_STREQ(e.what(), "DhtException occurred: Put with wrong token");
}

TEST_F(Codec, RequestStates)
{
    struct Step {
        std::string name;
        std::function<void(Request&)> act;
        // The letters seen here are f for a new request, a for done, e for expired or failed and c
        // for cancelled.
        char state;
        int done_calls, expired_calls;
    };
    // A 401 makes setError return false and ends the request as 'e' without calling the expired
    // callback; cancel calls neither callback.
    const std::vector<Step> steps {
        {"done", [](Request& r) { r.setDone(ParsedMessage {}); }, 'a', 1, 0},
        {"expired", [](Request& r) { r.setExpired(); }, 'e', 0, 1},
        {"cancelled", [](Request& r) { r.cancel(); }, 'c', 0, 0},
        {"error", [](Request& r) { EXPECT_FALSE(r.setError(DhtProtocolException(401))); }, 'e', 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        int done = 0, expired = 0;
        Request r(MessageType::Ping, 1, peer(), Blob {1, 2}, [&](const Request&, ParsedMessage&&) { ++done; },
                  [&](const Request&, bool) { ++expired; });
        EXPECT_EQ(r.getStateChar(), 'f');
        s.act(r);
        EXPECT_EQ(r.getStateChar(), s.state);
        // Reaching a final state also empties the stored datagram.
        EXPECT_TRUE(r.getMessage().empty());
        // Final states ignore everything after.
        r.setDone(ParsedMessage {});
        r.setExpired();
        // On a request that is already in a final state, setError returns true and changes
        // nothing.
        EXPECT_TRUE(r.setError(DhtProtocolException(404)));
        EXPECT_EQ(r.getStateChar(), s.state);
        EXPECT_EQ(done, s.done_calls);
        EXPECT_EQ(expired, s.expired_calls);
    }
    // A request can also be built directly in a final state, with no node and no callbacks.
    EXPECT_EQ(Request(Request::State::Completed).getStateChar(), 'a');
}
