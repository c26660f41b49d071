// The get, listen, put and refresh handlers over loopback, asked by a peer
// made of the message engine alone: each check reads the datagrams a real
// peer would receive.
#include "dht_test_support.h"
#include "parsed_message.h"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

void str(Packer& pk, std::string_view s)
{
    pk.pack_str(static_cast<uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void bin(Packer& pk, const Blob& b)
{
    pk.pack_bin(static_cast<uint32_t>(b.size()));
    pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
}

/** A datagram as heard: its decoded form and, for an error, its code and text. */
struct Heard {
    std::unique_ptr<net::ParsedMessage> msg;
    uint16_t code {0};
    std::string text {};
};

Heard hear(const net::ReceivedPacket& p)
{
    Heard h;
    try {
        h.msg = net::NetworkEngine::decodeMessage(p.data.data(), p.data.size());
    } catch (const std::exception&) {
        return h;
    }
    if (h.msg->type == net::MessageType::Error) {
        auto oh = msgpack::unpack(reinterpret_cast<const char*>(p.data.data()), p.data.size());
        if (auto e = findMapValue(oh.get(), "e")) {
            h.code = e->via.array.ptr[0].as<uint16_t>();
            h.text = e->via.array.ptr[1].as<std::string>();
        }
    }
    return h;
}

/** A remote node made of an engine on its own socket; it writes requests and reads what comes back. */
class WirePeer {
public:
    WirePeer(Swarm& s, const char* name, const udp::endpoint& target, const InfoHash& target_id,
             const asio::ip::address& bind = LOOPBACK4)
        : id(InfoHash::get(name)), target(target)
    {
        auto sock = std::make_unique<LoopSocket>(s.strand, false, bind);
        this->sock = sock.get();
        *this->sock->recording = true;
        net::NetworkConfig nc;
        nc.max_req_per_sec = -1;
        nc.max_peer_req_per_sec = -1;
        engine = std::make_unique<net::NetworkEngine>(id, nc, s.strand, std::move(sock), nullptr, rd, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, s.clock);
        engine->syncTime();
        node = engine->insertNode(target_id, target);
    }

    udp::endpoint addr() const { return {sock->getBound(AF_INET).address(), sock->getBound(AF_INET).port()}; }

    void send(const msgpack::sbuffer& buf)
    {
        sock->received->clear();
        engine->syncTime();
        sock->sendTo(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), target);
    }

    /** What arrived until pred held on it, or the time ran out. */
    std::vector<Heard> wait(Swarm& s, const std::function<bool(const std::vector<Heard>&)>& pred,
                            std::chrono::milliseconds limit = 3000ms)
    {
        std::vector<Heard> heard;
        size_t seen = 0;
        s.runUntil(
            [&] {
                for (; seen < sock->received->size(); ++seen)
                    heard.emplace_back(hear((*sock->received)[seen]));
                return pred(heard);
            },
            limit);
        return heard;
    }

    /** The first message of that kind (and tid, when given), waiting for it. */
    Heard reply(Swarm& s, std::optional<uint32_t> tid = {}, std::chrono::milliseconds limit = 3000ms)
    {
        auto is = [&](const Heard& h) {
            return h.msg && (h.msg->type == net::MessageType::Reply || h.msg->type == net::MessageType::Error)
                && (!tid || h.msg->tid == *tid);
        };
        auto heard = wait(s, [&](const std::vector<Heard>& hs) { return std::any_of(hs.begin(), hs.end(), is); },
                          limit);
        for (auto& h : heard)
            if (is(h))
                return std::move(h);
        return {};
    }

    Heard get(Swarm& s, const InfoHash& key, const Query& q = {})
    {
        msgpack::sbuffer buf;
        engine->packGetValues(buf, ++tid, key, q, 1);
        send(buf);
        return reply(s, tid);
    }
    Blob token(Swarm& s, const InfoHash& key) { return get(s, key).msg->token; }

    Heard put(Swarm& s, const InfoHash& key, const Blob& tok, const std::shared_ptr<Value>& v,
              std::chrono::milliseconds limit = 3000ms)
    {
        msgpack::sbuffer buf;
        engine->packAnnounceValue(buf, ++tid, key, v, engine->time(), tok);
        send(buf);
        return reply(s, tid, limit);
    }

    /** A put of several values in one request, as the node's own writer never sends. */
    Heard putMany(Swarm& s, const InfoHash& key, const Blob& tok, const std::vector<std::shared_ptr<Value>>& vals,
                  std::chrono::milliseconds limit = 3000ms)
    {
        msgpack::sbuffer buf;
        Packer pk(&buf);
        pk.pack_map(5);
        str(pk, "a");
        pk.pack_map(4);
        str(pk, "id");
        id.msgpack_pack(pk);
        str(pk, "h");
        key.msgpack_pack(pk);
        str(pk, "values");
        pk.pack_array(static_cast<uint32_t>(vals.size()));
        for (const auto& v : vals)
            v->msgpack_pack(pk);
        str(pk, "token");
        bin(pk, tok);
        str(pk, "q");
        str(pk, "put");
        str(pk, "t");
        pk.pack(++tid);
        str(pk, "y");
        str(pk, "q");
        str(pk, "v");
        str(pk, "KOV1");
        send(buf);
        return reply(s, tid, limit);
    }

    Heard refresh(Swarm& s, const InfoHash& key, const Blob& tok, Value::Id vid)
    {
        msgpack::sbuffer buf;
        engine->packRefreshValue(buf, ++tid, key, vid, tok);
        send(buf);
        return reply(s, tid);
    }

    /** A listen of the given protocol version; version 0 is the old form that carries no "ve". */
    Heard listen(Swarm& s, const InfoHash& key, const Blob& tok, uint32_t sid, int version)
    {
        msgpack::sbuffer buf;
        if (version >= 1) {
            engine->packListen(buf, ++tid, key, {}, tok, sid);
        } else {
            Packer pk(&buf);
            pk.pack_map(5);
            str(pk, "a");
            pk.pack_map(4);
            str(pk, "id");
            id.msgpack_pack(pk);
            str(pk, "h");
            key.msgpack_pack(pk);
            str(pk, "token");
            bin(pk, tok);
            str(pk, "sid");
            pk.pack(sid);
            str(pk, "q");
            str(pk, "listen");
            str(pk, "t");
            pk.pack(++tid);
            str(pk, "y");
            str(pk, "q");
            str(pk, "v");
            str(pk, "KOV1");
        }
        send(buf);
        return reply(s, tid);
    }

    InfoHash id;
    udp::endpoint target;
    std::mt19937_64 rd {7};
    LoopSocket* sock {};
    std::unique_ptr<net::NetworkEngine> engine;
    std::shared_ptr<Node> node;
    uint32_t tid {100};
};

std::shared_ptr<Value> val(Value::Id id, Blob data, ValueType::Id type = 0)
{
    auto v = std::make_shared<Value>();
    v->data = std::move(data);
    v->id = id;
    v->type = type;
    return v;
}

const ValueStorage* stored(Dht& d, const InfoHash& key, Value::Id id)
{
    const auto& st = DhtTester::storage(d).getStore();
    auto it = st.find(key);
    if (it == st.end())
        return nullptr;
    for (const auto& vs : it->second.getValues())
        if (vs.data->id == id)
            return &vs;
    return nullptr;
}

/** A node of the fixture pings the peer and hears its answer: the peer's address is then known to receive. */
bool confirm(Swarm& s, Dht& d, const WirePeer& p)
{
    bool answered = false;
    d.pingNode(p.addr(), [&](bool ok) { answered = ok; });
    return s.runUntil([&] { return answered; });
}

bool acknowledges(const Heard& h, Value::Id vid)
{
    return h.msg && h.msg->type == net::MessageType::Reply && h.msg->value_id == vid;
}

/** The error answer of a put of which nothing was stored. */
bool refuses(const Heard& h)
{
    return h.msg && h.msg->type == net::MessageType::Error && h.code == net::DhtProtocolException::PUT_REFUSED_CODE
        && h.text == net::DhtProtocolException::PUT_REFUSED;
}

class Handlers : public ::testing::Test {
protected:
    Handlers()
    {
        Config cfg;
        // Far from the keys below, so that nodes closer to a key can be made.
        cfg.node_id = InfoHash("ffffffffffffffffffffffffffffffffffffffff");
        node = &s.add(cfg);
        peer = std::make_unique<WirePeer>(s, "peer", node->addr, node->id());
    }
    Dht& dht() { return *node->dht; }

    Swarm s;
    Peer* node {};
    std::unique_ptr<WirePeer> peer;
    const InfoHash key {InfoHash::get("key")};
};

} // namespace

TEST_F(Handlers, PutWithTokenIsStoredAndAcknowledged)
{
    const auto tok = peer->token(s, key);
    ASSERT_EQ(tok.size(), 32u);
    auto ack = peer->put(s, key, tok, val(11, {1, 2, 3}));
    EXPECT_TRUE(acknowledges(ack, 11));
    ASSERT_TRUE(dht().getLocalById(key, 11));
    EXPECT_EQ(dht().getLocalById(key, 11)->data, (Blob {1, 2, 3}));
    EXPECT_EQ(dht().getStoreSize(), std::make_pair(3 + dht::VALUE_RECORD_OVERHEAD, size_t(1)));
}

TEST_F(Handlers, RefusedRequestsGetTheirErrors)
{
    const auto tok = peer->token(s, key);
    const auto foreign = dht().makeToken(udp::endpoint(asio::ip::make_address("127.0.0.9"), peer->addr().port()), false);
    using Msg = net::DhtProtocolException;
    struct Case {
        const char* name;
        std::function<Heard()> ask;
        uint16_t code;
        std::string text;
    };
    const std::vector<Case> cases {
        {"put under the zero key", [&] { return peer->put(s, InfoHash {}, tok, val(1, {1})); }, 203,
         Msg::PUT_NO_INFOHASH},
        {"put with another address's token", [&] { return peer->put(s, key, foreign, val(1, {1})); }, 401,
         Msg::PUT_WRONG_TOKEN},
        {"get under the zero key", [&] { return peer->get(s, InfoHash {}); }, 203, Msg::GET_NO_INFOHASH},
        {"listen with another address's token", [&] { return peer->listen(s, key, foreign, 1, 1); }, 401,
         Msg::LISTEN_WRONG_TOKEN},
        {"refresh of a key not stored", [&] { return peer->refresh(s, key, tok, 1); }, 404, Msg::STORAGE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        auto h = c.ask();
        ASSERT_TRUE(h.msg) << c.name << ": no answer";
        EXPECT_EQ(h.msg->type, net::MessageType::Error) << c.name;
        EXPECT_EQ(h.code, c.code) << c.name;
        EXPECT_EQ(h.text, c.text) << c.name;
    }
    EXPECT_TRUE(dht().getLocal(key, {}).empty());

    // A stored key, but not that id: a success here would keep a search
    // from putting the value again.
    ASSERT_TRUE(acknowledges(peer->put(s, key, tok, val(2, {2})), 2));
    auto h = peer->refresh(s, key, tok, 3);
    ASSERT_TRUE(h.msg);
    EXPECT_EQ(h.code, 404);
}

TEST_F(Handlers, ThreeValuePutWithSecondIdZeroKeepsTheFirst)
{
    const auto tok = peer->token(s, key);
    auto h = peer->putMany(s, key, tok, {val(21, {1}), val(0, {2}), val(23, {3})});
    ASSERT_TRUE(h.msg);
    EXPECT_EQ(h.code, 203);
    EXPECT_EQ(h.text, net::DhtProtocolException::PUT_INVALID_ID);
    EXPECT_TRUE(dht().getLocalById(key, 21));
    EXPECT_FALSE(dht().getLocalById(key, 23));
}

TEST_F(Handlers, RepeatedValueAndRefreshMoveItsExpiration)
{
    const auto tok = peer->token(s, key);
    auto v = val(31, {1, 2});
    ASSERT_TRUE(acknowledges(peer->put(s, key, tok, v), 31));
    const auto created = stored(dht(), key, 31)->created;
    const auto expires = stored(dht(), key, 31)->expiration;
    EXPECT_EQ(expires, created + 10min);

    s.clock->advance(2min);
    // The same value again: renewed in place, no second copy.
    ASSERT_TRUE(acknowledges(peer->put(s, key, tok, val(31, {1, 2})), 31));
    auto vs = stored(dht(), key, 31);
    ASSERT_TRUE(vs);
    EXPECT_GE(vs->created, created + 2min);
    EXPECT_EQ(vs->expiration, vs->created + 10min);
    EXPECT_EQ(dht().getStoreSize().second, 1u);

    s.clock->advance(3min);
    ASSERT_TRUE(acknowledges(peer->refresh(s, key, tok, 31), 31));
    vs = stored(dht(), key, 31);
    EXPECT_GE(vs->expiration, expires + 5min);
    EXPECT_EQ(vs->expiration, vs->created + 10min);

    // The renewed timer, not the first one, decides: the value outlives its first expiry.
    s.run(6min, 30s);
    EXPECT_TRUE(dht().getLocalById(key, 31));
    s.run(5min, 30s);
    EXPECT_FALSE(dht().getLocalById(key, 31));
}

TEST_F(Handlers, PutFromTooFarIsNeitherStoredNorAcknowledged)
{
    const InfoHash near_key("0000000000000000000000000000000000000001");
    std::mt19937_64 rd(5);
    const auto now = dht().time();
    for (int i = 0; i < 8; ++i) {
        InfoHash id;
        id[19] = static_cast<uint8_t>(0x10 + i);
        auto n = std::make_shared<Node>(id, udp::endpoint(LOOPBACK4, static_cast<unsigned short>(30000 + i)), rd);
        n->time = n->reply_time = now;
        DhtTester::onNewNode(dht(), n, 2);
    }
    const auto tok = peer->token(s, near_key);
    auto h = peer->put(s, near_key, tok, val(41, {4}), 600ms);
    EXPECT_TRUE(refuses(h)) << "a put that is not stored is refused, not acknowledged";
    EXPECT_FALSE(dht().getLocalById(near_key, 41));

    // The same node stores where it is among the closest.
    const auto tok2 = peer->token(s, key);
    EXPECT_TRUE(acknowledges(peer->put(s, key, tok2, val(42, {4})), 42));
}

TEST_F(Handlers, PutRefusedByPolicyOrQuotaIsNotAcknowledged)
{
    dht().registerType(ValueType(9, "closed", 10min,
                                 [](InfoHash, std::shared_ptr<Value>&, const InfoHash&, const SockAddr&) { return false; },
                                 ValueType::DEFAULT_EDIT_POLICY));
    const auto tok = peer->token(s, key);
    EXPECT_TRUE(refuses(peer->put(s, key, tok, val(51, {1}, 9), 600ms)));
    EXPECT_FALSE(dht().getLocalById(key, 51));

    // An edit the default policy refuses keeps the stored value.
    ASSERT_TRUE(acknowledges(peer->put(s, key, tok, val(52, {1})), 52));
    EXPECT_TRUE(refuses(peer->put(s, key, tok, val(52, {2}), 600ms)));
    EXPECT_EQ(dht().getLocalById(key, 52)->data, Blob {1});
}

TEST_F(Handlers, PutRefusedByAQuotaIsNotAcknowledged)
{
    const InfoHash other = InfoHash::get("other key");
    struct Case {
        const char* name;
        std::function<void(Config&)> configure;
        std::function<void(Dht&)> fill;
        InfoHash refused_key;
        std::shared_ptr<Value> refused;
        InfoHash accepted_key;
        std::shared_ptr<Value> accepted;
    };
    const std::vector<Case> cases {
        {"key limit", [](Config& c) { c.storage_key_limit = 1; },
         [&](Dht& d) {
             ASSERT_TRUE(DhtTester::storage(d).storageStore(other, val(1, {1}), d.time(), std::nullopt, false));
         },
         key, val(2, {2}), other, val(3, {3})},
        {"storage limit", [](Config& c) { c.storage_limit = 100 + VALUE_RECORD_OVERHEAD; }, [](Dht&) {}, key,
         val(4, Blob(200, 4)), key,
         val(5, Blob(10, 5))},
        {"values per key", [](Config&) {},
         [&](Dht& d) {
             auto& st = DhtTester::storage(d);
             for (Value::Id id = 1; id <= MAX_VALUES_PER_KEY; ++id)
                 ASSERT_TRUE(st.storageStore(key, val(id, {1}), d.time(), std::nullopt, true));
         },
         key, val(MAX_VALUES_PER_KEY + 1, {2}), other, val(MAX_VALUES_PER_KEY + 1, {2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Swarm sw;
        Config cfg;
        c.configure(cfg);
        auto& n = sw.add(cfg);
        c.fill(*n.dht);
        WirePeer w(sw, "w", n.addr, n.id());
        // Made here: a get of a key this full waits until the peer has shown it receives.
        const auto tok = n.dht->makeToken(w.addr(), false);
        auto h = w.put(sw, c.refused_key, tok, c.refused, 300ms);
        // Beyond the first answer: a late acknowledgement must show.
        auto late = w.wait(sw, [](const std::vector<Heard>&) { return false; }, 300ms);
        EXPECT_TRUE(refuses(h)) << "refused value not answered with a refusal";
        // What was heard since the put holds its one refusal and nothing more.
        size_t answers = 0;
        for (const auto& l : late)
            if (l.msg && l.msg->tid == w.tid) {
                ++answers;
                EXPECT_TRUE(refuses(l)) << "refused value acknowledged";
            }
        EXPECT_EQ(answers, 1u);
        EXPECT_FALSE(n.dht->getLocalById(c.refused_key, c.refused->id));
        // The node still stores what fits.
        EXPECT_TRUE(acknowledges(w.put(sw, c.accepted_key, tok, c.accepted), c.accepted->id));
        EXPECT_TRUE(n.dht->getLocalById(c.accepted_key, c.accepted->id));
    }
}

TEST_F(Handlers, ListenAnswersAreChargedToTheReplyBudget)
{
    Swarm b;
    Config cfg;
    // 330 bytes a second: one small value and the envelope take nearly all
    // of it, and it comes back slowly enough (about 0.4 s to the size of an
    // envelope) for the next listen to find it spent.
    cfg.max_reply_bytes_per_sec = 330;
    auto& n = b.add(cfg);
    for (Value::Id id = 1; id <= 10; ++id)
        ASSERT_TRUE(DhtTester::storage(*n.dht).storageStore(key, val(id, Blob(10, static_cast<uint8_t>(id))),
                                                            n.dht->time(), std::nullopt, false));
    WirePeer a(b, "a", n.addr, n.id());
    WirePeer c(b, "c", n.addr, n.id(), asio::ip::make_address("127.0.0.2"));
    // Tokens made here: a get would spend the budget first.
    const auto tok_a = n.dht->makeToken(a.addr(), false);
    const auto tok_c = n.dht->makeToken(c.addr(), false);
    const auto listeners = [&] { return DhtTester::storage(*n.dht).findStorage(key)->remoteListenerCount(); };
    auto listen = [&](WirePeer& p, const Blob& tok, uint32_t sid) {
        msgpack::sbuffer buf;
        p.engine->packListen(buf, ++p.tid, key, {}, tok, sid);
        p.send(buf);
        return p.reply(b, p.tid, 300ms);
    };

    auto first = listen(a, tok_a, 1);
    ASSERT_TRUE(first.msg);
    EXPECT_EQ(first.msg->type, net::MessageType::Reply);
    // The values go out before the confirmation.
    size_t initial = 0;
    std::set<Value::Id> heard;
    for (const auto& p : *a.sock->received) {
        auto h = hear(p);
        if (h.msg && h.msg->type == net::MessageType::UpdateValue && h.msg->socket_id == 1)
            for (const auto& v : h.msg->values)
                initial += heard.emplace(v->id).second;
    }
    EXPECT_GT(initial, 0u);
    EXPECT_LT(initial, 10u) << "the first answer is cut to the budget";

    // What the first answer carried is spent: a new listener of that address is dropped, unanswered.
    EXPECT_FALSE(listen(a, tok_a, 2).msg);
    EXPECT_EQ(listeners(), 1u);
    auto elsewhere = listen(c, tok_c, 1);
    ASSERT_TRUE(elsewhere.msg) << "another address keeps its own budget";
    EXPECT_EQ(elsewhere.msg->type, net::MessageType::Reply);
    EXPECT_EQ(listeners(), 2u);

    // What did not fit the first answer follows as the budget refills.
    for (int i = 0; i < 120 && heard.size() < 10; ++i) {
        b.run(500ms, 500ms);
        for (const auto& p : *a.sock->received) {
            auto h = hear(p);
            if (h.msg && h.msg->type == net::MessageType::UpdateValue && h.msg->socket_id == 1)
                for (const auto& v : h.msg->values)
                    heard.emplace(v->id);
        }
    }
    EXPECT_EQ(heard.size(), 10u) << "every value reaches the listener";

    // Another port of the same address: the node's searches, which ran
    // meanwhile, blacklisted the first one for its answers without a token.
    b.run(1s, 500ms);
    WirePeer a2(b, "a2", n.addr, n.id());
    auto again = listen(a2, n.dht->makeToken(a2.addr(), false), 2);
    ASSERT_TRUE(again.msg) << "the budget is back a second after the last update";
    EXPECT_EQ(again.msg->type, net::MessageType::Reply);
    EXPECT_EQ(listeners(), 3u);
}

TEST_F(Handlers, MultiValuePutAcknowledgesExactlyTheStoredValues)
{
    dht().registerType(ValueType(9, "closed", 10min,
                                 [](InfoHash, std::shared_ptr<Value>&, const InfoHash&, const SockAddr&) { return false; },
                                 ValueType::DEFAULT_EDIT_POLICY));
    const auto tok = peer->token(s, key);
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<Value>> values;
        std::vector<uint64_t> acknowledged;
    };
    const std::vector<Case> cases {
        {"the middle one refused", {val(91, {1}), val(92, {2}, 9), val(93, {3})}, {91, 93}},
        {"the first one refused", {val(94, {1}, 9), val(95, {2}), val(96, {3})}, {95, 96}},
        {"all refused", {val(97, {1}, 9), val(98, {2}, 9), val(99, {3}, 9)}, {}},
    };
    for (const auto& c : cases) {
        peer->putMany(s, key, tok, c.values, 300ms);
        // Beyond the first answer: a late acknowledgement of a refused value must show.
        auto heard = peer->wait(s, [](const std::vector<Heard>&) { return false; }, 300ms);
        std::vector<uint64_t> acks;
        size_t refusals = 0;
        for (const auto& h : heard) {
            // The node's own requests to its new contact are no answers.
            if (!h.msg || (h.msg->type != net::MessageType::Reply && h.msg->type != net::MessageType::Error))
                continue;
            EXPECT_EQ(h.msg->tid, peer->tid) << c.name;
            if (refuses(h)) {
                ++refusals;
                continue;
            }
            EXPECT_EQ(h.msg->type, net::MessageType::Reply) << c.name;
            acks.push_back(h.msg->value_id);
        }
        EXPECT_EQ(acks, c.acknowledged) << c.name;
        // A put of which nothing was kept is refused, once; a partly kept one is not.
        EXPECT_EQ(refusals, c.acknowledged.empty() ? 1u : 0u) << c.name;
        for (const auto& v : c.values) {
            const bool acked = std::find(acks.begin(), acks.end(), v->id) != acks.end();
            EXPECT_EQ(bool(dht().getLocalById(key, v->id)), acked) << c.name << ": value " << v->id;
        }
    }
}

TEST_F(Handlers, GetAppliesSelectAndWhere)
{
    const auto tok = peer->token(s, key);
    for (Value::Id id : {61, 62, 63}) {
        auto v = val(id, {static_cast<uint8_t>(id)});
        v->user_type = id == 62 ? "b" : "a";
        ASSERT_TRUE(acknowledges(peer->put(s, key, tok, v), id));
    }
    auto all = peer->get(s, key);
    ASSERT_TRUE(all.msg);
    EXPECT_EQ(all.msg->values.size(), 3u);

    auto one = peer->get(s, key, Query(Select {}, Where {}.id(62)));
    ASSERT_TRUE(one.msg);
    ASSERT_EQ(one.msg->values.size(), 1u);
    EXPECT_EQ(one.msg->values[0]->id, 62u);

    auto typed = peer->get(s, key, Query(Select {}, Where {}.userType("a")));
    ASSERT_TRUE(typed.msg);
    EXPECT_EQ(typed.msg->values.size(), 2u);

    auto ids = peer->get(s, key, Query(Select {}.field(Value::Field::Id), Where {}.userType("a")));
    ASSERT_TRUE(ids.msg);
    EXPECT_TRUE(ids.msg->values.empty());
    ASSERT_EQ(ids.msg->fields.size(), 2u);
    std::set<Value::Id> got;
    for (const auto& f : ids.msg->fields)
        got.insert(f->index.at(Value::Field::Id).getInt());
    EXPECT_EQ(got, (std::set<Value::Id> {61, 63}));
}

TEST_F(Handlers, RemoteListenersHearNewRefreshedAndExpiredValuesInBothForms)
{
    dht().registerType(ValueType(7, "short", 1min));
    const auto tok = peer->token(s, key);
    WirePeer old_peer(s, "old peer", node->addr, node->id());
    const auto old_tok = old_peer.token(s, key);
    auto first = peer->listen(s, key, tok, 77, 1);
    ASSERT_TRUE(first.msg);
    EXPECT_EQ(first.msg->type, net::MessageType::Reply);
    ASSERT_EQ(old_peer.listen(s, key, old_tok, 78, 0).msg->type, net::MessageType::Reply);

    struct Form {
        WirePeer* p;
        uint32_t sid;
        bool update_request;
    };
    const std::vector<Form> forms {{peer.get(), 77, true}, {&old_peer, 78, false}};
    // A notice in the form the listener asked for: an update request naming
    // its socket; or, in the old form, a message whose transaction id is the
    // socket: a reply carrying values, a "u" message carrying ids.
    auto notice = [&](const Form& f, const std::function<bool(const net::ParsedMessage&)>& what) {
        auto matches = [&](const Form& f, const net::ParsedMessage& m) {
            const bool form = f.update_request
                ? m.type == net::MessageType::UpdateValue && m.socket_id == f.sid
                : (m.type == net::MessageType::ValueUpdate || m.type == net::MessageType::Reply) && m.tid == f.sid;
            return form && what(m);
        };
        auto heard = f.p->wait(s, [&](const std::vector<Heard>& hs) {
            return std::any_of(hs.begin(), hs.end(), [&](const Heard& h) {
                if (!h.msg)
                    return false;
                return matches(f, *h.msg);
            });
        });
        return std::any_of(heard.begin(), heard.end(), [&](const Heard& h) { return h.msg && matches(f, *h.msg); });
    };
    auto clear = [&] {
        for (const auto& f : forms)
            f.p->sock->received->clear();
    };

    clear();
    ASSERT_TRUE(DhtTester::storage(dht()).storageStore(key, val(71, {7}, 7), dht().time(), std::nullopt, false));
    for (const auto& f : forms)
        EXPECT_TRUE(notice(f, [](const net::ParsedMessage& m) { return m.values.size() == 1 && m.values[0]->id == 71; }))
            << "new value, update request " << f.update_request;

    clear();
    ASSERT_TRUE(acknowledges(peer->refresh(s, key, tok, 71), 71));
    for (const auto& f : forms)
        EXPECT_TRUE(notice(f, [](const net::ParsedMessage& m) { return m.refreshed_values == std::vector<uint64_t> {71}; }))
            << "refreshed id, update request " << f.update_request;

    clear();
    s.run(70s, 5s);
    EXPECT_FALSE(dht().getLocalById(key, 71));
    for (const auto& f : forms)
        EXPECT_TRUE(notice(f, [](const net::ParsedMessage& m) { return m.expired_values == std::vector<uint64_t> {71}; }))
            << "expired id, update request " << f.update_request;
}

TEST_F(Handlers, NewListenerGetsTheStoredValuesAndCapsRefuseMore)
{
    Swarm capped;
    Config cfg;
    cfg.max_listeners_per_address = 2;
    cfg.max_listeners_per_key = 3;
    auto& n = capped.add(cfg);
    WirePeer a(capped, "a", n.addr, n.id());
    WirePeer b(capped, "b", n.addr, n.id(), asio::ip::make_address("127.0.0.2"));
    ASSERT_TRUE(DhtTester::storage(*n.dht).storageStore(key, val(81, {8}), n.dht->time(), std::nullopt, false));

    const auto tok = a.token(capped, key);
    a.sock->received->clear();
    auto h = a.listen(capped, key, tok, 1, 1);
    ASSERT_TRUE(h.msg);
    EXPECT_EQ(h.msg->type, net::MessageType::Reply);
    auto initial = a.wait(capped, [](const std::vector<Heard>& hs) {
        return std::any_of(hs.begin(), hs.end(), [](const Heard& x) {
            return x.msg && x.msg->type == net::MessageType::UpdateValue && x.msg->values.size() == 1;
        });
    });
    EXPECT_TRUE(std::any_of(initial.begin(), initial.end(), [](const Heard& x) {
        return x.msg && x.msg->type == net::MessageType::UpdateValue && x.msg->socket_id == 1 && x.msg->values.size() == 1;
    })) << "the stored value, in the answer to the listen";

    // Renewing the same socket costs nothing; a new socket counts.
    EXPECT_EQ(a.listen(capped, key, tok, 1, 1).msg->type, net::MessageType::Reply);
    EXPECT_EQ(a.listen(capped, key, tok, 2, 1).msg->type, net::MessageType::Reply);
    auto over = a.listen(capped, key, tok, 3, 1);
    ASSERT_TRUE(over.msg);
    EXPECT_EQ(over.msg->type, net::MessageType::Error) << "third listener of one address";
    EXPECT_EQ(over.code, 429);
    EXPECT_EQ(over.text, "Listen refused: too many listeners");

    const auto tok_b = b.token(capped, key);
    EXPECT_EQ(b.listen(capped, key, tok_b, 1, 1).msg->type, net::MessageType::Reply);
    auto full = b.listen(capped, key, tok_b, 2, 1);
    ASSERT_TRUE(full.msg);
    EXPECT_EQ(full.msg->type, net::MessageType::Error) << "fourth listener of one key";
    EXPECT_EQ(full.code, 429);
    EXPECT_EQ(full.text, "Listen refused: too many listeners");
    EXPECT_EQ(DhtTester::storage(*n.dht).findStorage(key)->remoteListenerCount(), 3u);
}

TEST_F(Handlers, GetAnswersStayWithinEachAddressBudget)
{
    // 1,000 values of 60 KiB: an answer with all of them would be 60 MB.
    auto& storage = DhtTester::storage(dht());
    for (Value::Id id = 1; id <= 1000; ++id)
        ASSERT_TRUE(storage.storageStore(key, val(id, Blob(60 * 1024, static_cast<uint8_t>(id))), dht().time(),
                                         std::nullopt, false));
    WirePeer other(s, "other", node->addr, node->id(), asio::ip::make_address("127.0.0.2"));
    const auto attacker = peer->addr().address();
    // Both have shown they receive: their answers are bounded by the budget alone.
    ASSERT_TRUE(confirm(s, dht(), *peer));
    ASSERT_TRUE(confirm(s, dht(), other));

    // The budget refills with the time the requests take; it is allowed for.
    const auto start = s.clock->now();
    for (int i = 0; i < 5; ++i) {
        msgpack::sbuffer buf;
        peer->engine->packGetValues(buf, ++peer->tid, key, {}, 1);
        peer->send(buf);
    }
    s.runUntil([] { return false; }, 300ms);
    const auto sent = node->sock->bytes_to[attacker];
    const double elapsed = std::chrono::duration<double>(s.clock->now() - start).count();
    EXPECT_GT(sent, 512u * 1024) << "the first answer carries what fits";
    EXPECT_LE(sent, DEFAULT_MAX_REPLY_BYTES_PER_SEC * (1 + elapsed));
    EXPECT_LT(elapsed, 1.0);

    auto answered = other.get(s, key);
    ASSERT_TRUE(answered.msg) << "another address keeps its own budget";
    EXPECT_EQ(answered.msg->type, net::MessageType::Reply);
    EXPECT_LE(node->sock->bytes_to[other.addr().address()], DEFAULT_MAX_REPLY_BYTES_PER_SEC);

    // A second later the budget is back.
    s.clock->advance(1s);
    const auto before = node->sock->bytes_to[attacker];
    EXPECT_TRUE(peer->get(s, key).msg);
    EXPECT_GT(node->sock->bytes_to[attacker], before);
}

namespace {

/** What a wire peer's listen sockets were told: distinct (socket, value id) pairs, values and expired ones. */
struct Pushed {
    std::set<std::pair<uint32_t, Value::Id>> values;
    std::set<std::pair<uint32_t, Value::Id>> expired;

    /** Opens a socket on the peer's record of the node that records what it is told. */
    uint32_t open(WirePeer& p)
    {
        auto sid = std::make_shared<uint32_t>(0);
        *sid = p.node->openSocket([this, sid](const std::shared_ptr<Node>&, net::RequestAnswer&& a) {
            for (const auto& v : a.values)
                values.emplace(*sid, v->id);
            for (auto id : a.expired_values)
                expired.emplace(*sid, id);
        });
        return *sid;
    }
};

double since(const Swarm& s, time_point start)
{
    return std::chrono::duration<double>(s.clock->now() - start).count();
}

} // namespace

// Every update to the listeners of one address is charged to its budget:
// 64 listeners and ten puts send no more at once than the budget holds, and
// what waited arrives as it refills, none lost. The budget is small for the
// updates: 640 of them of about 270 bytes take about ten seconds.
TEST_F(Handlers, ListenerUpdatesStayWithinTheBudgetAndAllArrive)
{
    Swarm b;
    Config cfg;
    constexpr int64_t BUDGET = 16 * 1024;
    cfg.max_reply_bytes_per_sec = BUDGET;
    auto& n = b.add(cfg);
    WirePeer l(b, "listener", n.addr, n.id(), asio::ip::make_address("127.0.0.2"));
    // Small enough that every update travels in one datagram, however many values it carries.
    constexpr size_t VSIZE = 100;
    const auto tok = n.dht->makeToken(l.addr(), false);
    Pushed pushed;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(l.listen(b, key, tok, pushed.open(l), 1).msg);
    const auto to = l.addr().address();
    auto before = n.sock->bytes_to[to];
    auto start = b.clock->now();
    auto& storage = DhtTester::storage(*n.dht);
    for (Value::Id id = 1; id <= 10; ++id)
        ASSERT_TRUE(storage.storageStore(key, val(id, Blob(VSIZE, static_cast<uint8_t>(id))), n.dht->time(),
                                         std::nullopt, false));
    b.runUntil([] { return false; }, 100ms);
    // The clock runs on while the test waits: the budget refills meanwhile.
    EXPECT_LE(n.sock->bytes_to[to] - before, BUDGET * (1 + since(b, start))) << "sent at once";
    EXPECT_LT(pushed.values.size(), 100u);

    for (int i = 0; i < 600 && pushed.values.size() < 640; ++i)
        b.run(100ms, 100ms);
    EXPECT_EQ(pushed.values.size(), 640u) << "every update reaches every listener";
    EXPECT_LE(n.sock->bytes_to[to] - before, BUDGET * (1 + since(b, start))) << "within the budget";

    // Expiry notices are charged and queued the same way, and each arrives.
    b.run(2s, 100ms);
    before = n.sock->bytes_to[to];
    start = b.clock->now();
    for (Value::Id id = 1; id <= 10; ++id)
        storage.storageRemove(key, id);
    b.runUntil([] { return false; }, 100ms);
    EXPECT_LE(n.sock->bytes_to[to] - before, BUDGET * (1 + since(b, start)));
    for (int i = 0; i < 300 && pushed.expired.size() < 640; ++i)
        b.run(100ms, 100ms);
    EXPECT_EQ(pushed.expired.size(), 640u);
    EXPECT_LE(n.sock->bytes_to[to] - before, BUDGET * (1 + since(b, start)));
}

// A listener is bound to the endpoint that presented its token: a ping
// carrying its id from another address moves the node record, not the pushes.
TEST_F(Handlers, ForgedPingDoesNotRedirectListenerUpdates)
{
    WirePeer l(s, "listener", node->addr, node->id(), asio::ip::make_address("127.0.0.2"));
    WirePeer victim(s, "listener", node->addr, node->id(), asio::ip::make_address("127.0.0.3"));
    ASSERT_EQ(l.id, victim.id);
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        const auto k = InfoHash::get("bound" + std::to_string(version));
        ASSERT_TRUE(l.listen(s, k, dht().makeToken(l.addr(), false), 5, version).msg);
        msgpack::sbuffer buf;
        victim.engine->packPing(buf, ++victim.tid);
        victim.send(buf);
        ASSERT_TRUE(victim.reply(s, victim.tid).msg);
        victim.sock->received->clear();
        l.sock->received->clear();

        ASSERT_TRUE(DhtTester::storage(dht()).storageStore(k, val(3, Blob(100, 3)), dht().time(), std::nullopt,
                                                           false));
        const auto carries = [](const Heard& h) {
            return h.msg && (!h.msg->values.empty() || h.msg->type == net::MessageType::UpdateValue);
        };
        auto heard = l.wait(s, [&](const std::vector<Heard>& hs) { return std::any_of(hs.begin(), hs.end(), carries); });
        EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), carries)) << "the listener still hears the update";
        auto forged = victim.wait(s, [](const std::vector<Heard>&) { return false; }, 100ms);
        EXPECT_FALSE(std::any_of(forged.begin(), forged.end(), carries)) << "an update went to the forged source";
    }
}

// A get needs no token and its source may be forged: until the address shows
// it receives, what it draws is bounded by what it sent.
TEST_F(Handlers, GetFromAnUnconfirmedAddressDrawsLittleMoreThanItSent)
{
    auto& storage = DhtTester::storage(dht());
    for (Value::Id id = 1; id <= 30; ++id)
        ASSERT_TRUE(storage.storageStore(key, val(id, Blob(60000, static_cast<uint8_t>(id))), dht().time(),
                                         std::nullopt, false));
    WirePeer silent(s, "silent", node->addr, node->id(), asio::ip::make_address("127.0.0.2"));
    msgpack::sbuffer buf;
    silent.engine->packGetValues(buf, ++silent.tid, key, {}, 1);
    silent.send(buf);
    s.runUntil([] { return false; }, 300ms);
    const auto drawn = node->sock->bytes_to[silent.addr().address()];
    EXPECT_GT(drawn, 0u) << "it is pinged";
    EXPECT_LE(drawn, 64 * buf.size()) << "a " << buf.size() << "-byte get";

    // Once it has answered the ping, the same get is answered in full as far as the budget goes.
    silent.send(buf);
    ASSERT_TRUE(silent.reply(s, silent.tid).msg);
    s.runUntil([] { return false; }, 300ms);
    EXPECT_GT(node->sock->bytes_to[silent.addr().address()] - drawn, 10u * 60000);
}

// Find answers go against the same budget, like a get answer without values.
TEST_F(Handlers, FindAnswersAreChargedToTheReplyBudget)
{
    Swarm b;
    Config cfg;
    constexpr int64_t BUDGET = 4096;
    cfg.max_reply_bytes_per_sec = BUDGET;
    auto& n = b.add(cfg);
    WirePeer f(b, "finder", n.addr, n.id(), asio::ip::make_address("127.0.0.2"));
    ASSERT_TRUE(confirm(b, *n.dht, f));
    const auto to = f.addr().address();
    const auto before = n.sock->bytes_to[to];
    const auto start = b.clock->now();
    for (int i = 0; i < 100; ++i) {
        msgpack::sbuffer buf;
        f.engine->packFindNode(buf, ++f.tid, InfoHash::get("target" + std::to_string(i)), 1);
        f.send(buf);
    }
    b.runUntil([] { return false; }, 300ms);
    const double elapsed = std::chrono::duration<double>(b.clock->now() - start).count();
    const auto sent = n.sock->bytes_to[to] - before;
    EXPECT_GT(sent, 0u);
    EXPECT_LE(sent, BUDGET * (1 + elapsed)) << "100 finds";
}
