// Writes the seed corpora of the fuzz targets: every kind of valid message
// (some joined with the value parts they announce) and valid values, queries
// and node exports.
#include <lorvane/network_engine.h>
#include <lorvane/udp_socket.h>

#include "fuzz_common.h"
#include "parsed_message.h"

#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace dht;
using namespace dht::net;
using asio::ip::udp;

namespace {

// Collects each datagram the engine hands to its socket instead of putting it on a network, so the
// seeds come from the engine's real encoders.
class Recorder : public DatagramSocket {
public:
    std::error_code sendTo(const uint8_t* data, size_t size, const udp::endpoint&) override
    {
        // The bytes are copied, so the record stays valid whatever the caller does with its buffer
        // after the call.
        sent.emplace_back(data, data + size);
        return {};
    }
    void setOnReceive(const OnReceive&) override {}
    bool hasIPv4() const override { return true; }
    bool hasIPv6() const override { return true; }
    udp::endpoint getBound(unsigned short) const override { return {}; }
    void stop() override {}
    std::vector<Blob> sent;
};

void write(const std::filesystem::path& dir, const std::string& name, const Blob& bytes)
{
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Inverse of fuzz::splitDatagrams as long as no part holds the separator bytes itself. Parts of 10
// and 20 bytes give 32 bytes; a single part comes out unchanged, and no parts give an empty blob.
Blob join(const std::vector<Blob>& parts)
{
    Blob out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out.insert(out.end(), fuzz::SEPARATOR.begin(), fuzz::SEPARATOR.end());
        out.insert(out.end(), parts[i].begin(), parts[i].end());
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_seeds DIR\n";
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    const auto dgrams = root / "datagram", values = root / "value";
    std::filesystem::create_directories(dgrams);
    std::filesystem::create_directories(values);

    asio::io_context ctx;
    InfoHash id = InfoHash::get("seed node");
    // A constant seed, so the draws from this generator repeat from run to run.
    std::mt19937_64 rd {3};
    auto sock = std::make_unique<Recorder>();
    // Taken before sock is moved into the engine. From then on this pointer is the only way to the
    // recorder here, and it must not be used after the engine is gone.
    auto* rec = sock.get();
    // Nothing in main runs ctx, so a seed holds just the datagrams sent before each engine call
    // returns.
    NetworkEngine engine(id, NetworkConfig {}, std::make_shared<asio::io_context::strand>(ctx), std::move(sock),
                         nullptr, rd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const udp::endpoint to4 {asio::ip::make_address("127.0.0.1"), 4222};
    const udp::endpoint to6 {asio::ip::make_address("::1"), 4222};
    auto node = std::make_shared<Node>(InfoHash::get("peer"), to4, rd);
    const auto key = InfoHash::get("key");
    const Blob token {1, 2, 3, 4};

    auto small = std::make_shared<Value>(0, Blob {1, 2, 3}, 1);
    small->user_type = "text/plain";
    auto big = std::make_shared<Value>(0, Blob(3000, 0x5a), 2);
    Query q;
    q.select.field(Value::Field::Id).field(Value::Field::UserType);
    q.where.valueType(0).userType("text/plain");

    // Call it after each message: it writes all datagrams recorded since the last call as one
    // seed. Without the clear, the next seed would begin with the datagrams of this one.
    auto take = [&](const std::string& name) {
        write(dgrams, name, join(rec->sent));
        rec->sent.clear();
    };
    engine.sendPing(node, {}, {});
    take("ping");
    engine.sendFindNode(node, key, 3, {}, {});
    take("find");
    engine.sendGetValues(node, key, q, 1, {}, {});
    take("get");
    engine.sendListen(node, key, q, token, 7, {}, {});
    take("listen");
    engine.sendAnnounceValue(node, key, small, engine.time() - std::chrono::seconds(5), token, {}, {});
    take("put");
    engine.sendAnnounceValue(node, key, big, engine.time(), token, {}, {});
    take("put_parts");
    engine.sendRefreshValue(node, key, 1, token, {}, {}, {});
    take("refresh");
    engine.sendUpdateValues(node, key, {small, big}, engine.time(), token, 7);
    take("update_parts");
    engine.sendPong(to6, 1);
    take("pong");
    engine.sendValueAnnounced(to4, 1, 1);
    take("announced");
    NetworkEngine::NodeList n4 {node}, n6 {std::make_shared<Node>(InfoHash::get("peer6"), to6, rd)};
    auto nodes = NetworkEngine::bufferNodes(AF_INET, key, 3, n4, n6);
    engine.sendNodesValues(to4, 1, nodes.first, nodes.second, {small}, {}, token);
    take("nodes_values");
    // Unlike the call above, the query is not empty: q selects two fields, and small is listed
    // twice to give the answer more than one entry.
    engine.sendNodesValues(to4, 1, {}, {}, {small, small}, q, token);
    take("fields");
    engine.sendError(to4, 1, 401, DhtProtocolException::PUT_WRONG_TOKEN, true);
    take("error");
    engine.tellListenerExpired(node, 7, key, token, {1, 2}, 0);
    take("expired_old");
    engine.tellListenerRefreshed(node, 7, key, token, {1, 2}, 1);
    take("refreshed_new");

    // Matches the input layout of value_fuzz.cpp, where the low six bits of the first byte pick
    // field numbers and the top two bits are passed on as a number. 0x21 has bits 0 and 5 set, so
    // it picks fields 0 and 5 and passes 0.
    auto seed = [&](const std::string& name, uint8_t fields, const Blob& b) {
        // The braces make a blob of one byte with this value; parentheses would make one of that
        // many zero bytes.
        Blob out {fields};
        out.insert(out.end(), b.begin(), b.end());
        write(values, name, out);
    };
    seed("value_small", 0x21, packMsg(*small));
    auto prio = std::make_shared<Value>(5, Blob {9}, 1234567);
    prio->priority = 3;
    seed("value_priority", 0x06, packMsg(*prio));
    seed("query", 0x3e, packMsg(q));
    seed("node_export4", 0x02, packMsg(node->exportNode()));
    seed("node_export6", 0x02, packMsg(n6[0]->exportNode()));
    msgpack::sbuffer fbuf;
    msgpack::packer<msgpack::sbuffer> fpk(&fbuf);
    // Keep this count in step with the five fields listed below and with the five bits set in
    // 0x3e.
    fpk.pack_array(5);
    small->msgpack_pack_fields({Value::Field::Id, Value::Field::ValueType, Value::Field::OwnerPk,
                                Value::Field::SeqNum, Value::Field::UserType},
                               fpk);
    seed("fields", 0x3e, Blob(fbuf.data(), fbuf.data() + fbuf.size()));

    // Requests and their node hold each other until the node expires.
    node->setExpired();
    return 0;
}
