// Message codec against plain msgpack-c packing and unpacking of the same
// maps: a ping, a find reply with 8 IPv4 and 8 IPv6 nodes, a get reply with
// 10 small values, and a get reply with one 60 KiB value sent in parts.
// Each codec figure runs beside its raw twin in one loop (paired.h) and
// reports "ratio" codec / raw, over several repetitions.
#include <lorvane/network_engine.h>

#include "paired.h"
#include "parsed_message.h"

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace dht;
using namespace dht::net;
using asio::ip::udp;
using bench::paired;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Writes one msgpack string as a length header followed by the bytes. The header must carry the
// exact body size, because the packer does not check that the two agree.
void str(Packer& pk, std::string_view s)
{
    pk.pack_str(s.size());
    pk.pack_str_body(s.data(), s.size());
}

// Uses the msgpack bin family, not str, so the type byte differs from what str() writes for the
// same bytes. The cast is there because the packer takes char pointers.
void bin(Packer& pk, const uint8_t* p, size_t n)
{
    pk.pack_bin(n);
    pk.pack_bin_body(reinterpret_cast<const char*>(p), n);
}

// Holds the inputs that both sides encode, so a difference in the figures cannot come from
// different data. Member order matters: ctx, id and rd are used by the initializer of engine and
// must be declared before it.
struct Fixture {
    asio::io_context ctx;
    InfoHash id = InfoHash::get("bench node");
    std::mt19937_64 rd {1};
    NetworkEngine engine {id,      NetworkConfig {}, std::make_shared<asio::io_context::strand>(ctx),
                          nullptr, nullptr,          rd,
                          nullptr, nullptr,          nullptr,
                          nullptr, nullptr,          nullptr,
                          nullptr, nullptr,          nullptr};
    udp::endpoint to {asio::ip::make_address("198.51.100.7"), 4222};
    InfoHash key = InfoHash::get("key");
    Blob token = Blob(32, 7);
    Blob nodes4, nodes6;
    NetworkEngine::ValueList small_values;
    std::shared_ptr<Value> big_value;

    Fixture()
    {
        NetworkEngine::NodeList n4, n6;
        for (int i = 0; i < 8; ++i) {
            n4.push_back(std::make_shared<Node>(InfoHash::get("n4" + std::to_string(i)),
                                                udp::endpoint {asio::ip::make_address("192.0.2.1"), 4222}, rd));
            n6.push_back(std::make_shared<Node>(InfoHash::get("n6" + std::to_string(i)),
                                                udp::endpoint {asio::ip::make_address("2001:db8::1"), 4222}, rd));
        }
        // The node lists are serialized once here, and both encoders later copy the finished
        // blobs. The find reply figure therefore leaves out the cost of bufferNodes.
        nodes4 = NetworkEngine::bufferNodes(AF_INET, key, n4);
        nodes6 = NetworkEngine::bufferNodes(AF_INET6, key, n6);
        // Ids run from 1000 to 1009, and value i holds 20 bytes that all equal i, so a swapped or
        // repeated value shows up in the byte comparison.
        for (int i = 0; i < 10; ++i)
            small_values.push_back(std::make_shared<Value>(0, Blob(20, static_cast<uint8_t>(i)), 1000 + i));
        big_value = std::make_shared<Value>(0, Blob(60 * 1024, 0x5a), 99);
    }

    // The same maps written with msgpack-c alone.
    void rawHeaderTail(Packer& pk, uint32_t tid, std::string_view y) const
    {
        // Adds exactly three entries (t, y, v) to a map the caller has already opened. The
        // caller's entry count must include them, since msgpack writes the count first and cannot
        // correct it afterwards.
        str(pk, "t");
        pk.pack(tid);
        str(pk, "y");
        str(pk, y);
        str(pk, "v");
        str(pk, "KOV1");
    }
    void rawPing(msgpack::sbuffer& buf) const
    {
        Packer pk(&buf);
        // Five entries: a and q from here, plus the three of rawHeaderTail.
        pk.pack_map(5);
        str(pk, "a");
        pk.pack_map(1);
        str(pk, "id");
        bin(pk, id.data(), id.size());
        str(pk, "q");
        str(pk, "ping");
        rawHeaderTail(pk, 1, "q");
    }
    void rawReplyStart(Packer& pk, size_t entries) const
    {
        // Four entries: r plus the three of rawHeaderTail, which the caller must write last. The
        // argument entries counts the whole inner map including id and sa, so the caller still
        // owes entries - 2 pairs; rawFindReply passes 5 and adds n4, n6 and token.
        pk.pack_map(4);
        str(pk, "r");
        pk.pack_map(entries);
        str(pk, "id");
        bin(pk, id.data(), id.size());
        str(pk, "sa");
        // to_v4() throws for an address that is not IPv4, so the endpoint in to has to stay IPv4.
        // It yields 4 bytes here, without the port.
        const auto a = to.address().to_v4().to_bytes();
        bin(pk, a.data(), a.size());
    }
    void rawFindReply(msgpack::sbuffer& buf) const
    {
        Packer pk(&buf);
        rawReplyStart(pk, 5);
        str(pk, "n4");
        bin(pk, nodes4.data(), nodes4.size());
        str(pk, "n6");
        bin(pk, nodes6.data(), nodes6.size());
        str(pk, "token");
        bin(pk, token.data(), token.size());
        rawHeaderTail(pk, 1, "r");
    }
    static void rawValue(Packer& pk, const Value& v)
    {
        // Key order and nesting are part of the comparison: the same map with its keys in another
        // order would be equal in meaning but fail the byte check.
        pk.pack_map(2);
        str(pk, "id");
        pk.pack(v.id);
        str(pk, "dat");
        pk.pack_map(1);
        str(pk, "body");
        pk.pack_map(2);
        str(pk, "type");
        pk.pack(v.type);
        str(pk, "data");
        bin(pk, v.data.data(), v.data.size());
    }
    void rawGetReply(msgpack::sbuffer& buf) const
    {
        Packer pk(&buf);
        rawReplyStart(pk, 4);
        str(pk, "token");
        bin(pk, token.data(), token.size());
        str(pk, "values");
        pk.pack_array(small_values.size());
        for (const auto& v : small_values)
            rawValue(pk, *v);
        rawHeaderTail(pk, 1, "r");
    }
    /** The get reply and its value parts, each into the reused buffer. */
    template <typename Sink>
    void rawBigGet(msgpack::sbuffer& buf, Sink&& sink) const
    {
        // The value is serialized whole before it is cut up, because the reply announces its total
        // size. The initial capacity of 65,600 bytes exceeds the 61,440 data bytes plus the short
        // keys and headers, so the buffer does not have to grow.
        msgpack::sbuffer vbuf(64 * 1024 + 64);
        Packer vpk(&vbuf);
        rawValue(vpk, *big_value);
        {
            Packer pk(&buf);
            rawReplyStart(pk, 4);
            str(pk, "token");
            bin(pk, token.data(), token.size());
            str(pk, "values");
            pk.pack_array(1);
            // An integer in place of a value map announces a value sent in parts, and gives its
            // serialized size. rawDecode tells the two cases apart by the type of the array item.
            pk.pack(static_cast<uint64_t>(vbuf.size()));
            rawHeaderTail(pk, 1, "r");
        }
        sink(buf);
        // Cuts the serialized value into chunks of 1280 bytes. The 61,440 data bytes carry 30
        // bytes of keys and headers, 61,470 in all, which gives 48 full chunks and a last one of
        // 30 bytes. The buffer is cleared for each part, so the sink must copy whatever it wants
        // to keep before it returns.
        for (size_t off = 0; off < vbuf.size(); off += 1280) {
            buf.clear();
            Packer pk(&buf);
            pk.pack_map(3);
            str(pk, "y");
            str(pk, "p");
            str(pk, "t");
            pk.pack(1u);
            // The first "p" above was the value of y; this one is a key. Its map goes from the
            // position in the reply's values array, here 0, to the offset o and the bytes d.
            str(pk, "p");
            pk.pack_map(1);
            pk.pack(0u);
            pk.pack_map(2);
            str(pk, "o");
            pk.pack(static_cast<uint64_t>(off));
            str(pk, "d");
            bin(pk, reinterpret_cast<const uint8_t*>(vbuf.data()) + off, std::min<size_t>(1280, vbuf.size() - off));
            sink(buf);
        }
    }
    template <typename Sink>
    void codecBigGet(msgpack::sbuffer& buf, Sink&& sink) const
    {
        // The reply goes into buf, while the serialized value comes back in the result. Only one
        // value is passed, so parts[0] belongs to index 0, the index given to packValuePart below.
        auto parts = engine.packNodesValues(buf, to, 1, {}, {}, {big_value}, {}, token);
        sink(buf);
        for (size_t off = 0; off < parts[0].size(); off += 1280) {
            buf.clear();
            engine.packValuePart(buf, 1, 0, off, parts[0].data() + off, std::min<size_t>(1280, parts[0].size() - off));
            sink(buf);
        }
    }

    // Makes an independent copy, which stays valid after the buffer is cleared for the next
    // datagram.
    static Blob bytes(const msgpack::sbuffer& b) { return Blob(b.data(), b.data() + b.size()); }
};

// Built on the first call. The benchmarks reach it through an encoding step before they enter
// paired(), which keeps the setup out of the measured work.
Fixture& fx()
{
    static Fixture f;
    return f;
}

// What a plain msgpack-c reader does with the same bytes: unpack, then copy
// out the same fields with msgpack-c's own conversions.
struct RawMessage {
    std::string y, q, v;
    uint32_t tid {0};
    Blob id, sa, token, n4, n6;
    // Pairs of value id and data; the type is not copied out.
    std::vector<std::pair<uint64_t, Blob>> values;
    // Keyed by position in the values array. The number is the announced total size when it comes
    // from a reply, and the chunk's offset when it comes from a part.
    std::map<uint32_t, std::pair<uint64_t, Blob>> parts;
};

RawMessage rawDecode(const Blob& b)
{
    RawMessage m;
    // The handle owns the unpacked objects. The body pointer, the string_view keys and the nested
    // maps all refer to storage that must outlive them, so every field is copied into m before the
    // function returns.
    auto oh = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
    const auto& top = oh.get().via.map;
    // The body is only located in the first loop and read after it, so it does not matter where a
    // or r stands among the top-level keys.
    const msgpack::object* body = nullptr;
    for (uint32_t i = 0; i < top.size; ++i) {
        const auto k = top.ptr[i].key.as<std::string_view>();
        const auto& val = top.ptr[i].val;
        if (k == "y")
            m.y = val.as<std::string>();
        else if (k == "q")
            m.q = val.as<std::string>();
        else if (k == "v")
            m.v = val.as<std::string>();
        else if (k == "t")
            m.tid = val.as<uint32_t>();
        else if (k == "a" || k == "r")
            body = &val;
        else if (k == "p") {
            for (uint32_t j = 0; j < val.via.map.size; ++j) {
                const auto& e = val.via.map.ptr[j];
                // Converting to a std::map allows lookup by name in any order; at() throws if a
                // key is absent.
                const auto rec = e.val.as<std::map<std::string_view, msgpack::object>>();
                m.parts[e.key.as<uint32_t>()] = {rec.at("o").as<uint64_t>(), rec.at("d").as<Blob>()};
            }
        }
    }
    if (body) {
        for (uint32_t i = 0; i < body->via.map.size; ++i) {
            const auto k = body->via.map.ptr[i].key.as<std::string_view>();
            const auto& val = body->via.map.ptr[i].val;
            if (k == "id")
                m.id = val.as<Blob>();
            else if (k == "sa")
                m.sa = val.as<Blob>();
            else if (k == "token")
                m.token = val.as<Blob>();
            else if (k == "n4")
                m.n4 = val.as<Blob>();
            else if (k == "n6")
                m.n6 = val.as<Blob>();
            else if (k == "values")
                for (uint32_t j = 0; j < val.via.array.size; ++j) {
                    const auto& item = val.via.array.ptr[j];
                    // A bare integer is the size of a value that follows in parts. For the 60 KiB
                    // reply this leaves parts[0] = {61470, empty} and no entry in values.
                    if (item.type == msgpack::type::POSITIVE_INTEGER) {
                        m.parts[j] = {item.as<uint64_t>(), {}};
                        continue;
                    }
                    const auto vmap = item.as<std::map<std::string_view, msgpack::object>>();
                    const auto dat = vmap.at("dat").as<std::map<std::string_view, msgpack::object>>();
                    const auto bodyv = dat.at("body").as<std::map<std::string_view, msgpack::object>>();
                    m.values.emplace_back(vmap.at("id").as<uint64_t>(), bodyv.at("data").as<Blob>());
                }
        }
    }
    return m;
}

enum class Msg { Ping, FindReply, GetReply };

// Transaction id 1 and the fixture's token match what the raw writers put in, as checkSameBytes
// requires.
void encode(msgpack::sbuffer& buf, Msg m)
{
    auto& f = fx();
    switch (m) {
    case Msg::Ping: f.engine.packPing(buf, 1); break;
    case Msg::FindReply: f.engine.packNodesValues(buf, f.to, 1, f.nodes4, f.nodes6, {}, {}, f.token); break;
    case Msg::GetReply: f.engine.packNodesValues(buf, f.to, 1, {}, {}, f.small_values, {}, f.token); break;
    }
}

// The raw writers append without clearing, so buf has to be empty on entry.
void encodeRaw(msgpack::sbuffer& buf, Msg m)
{
    auto& f = fx();
    switch (m) {
    case Msg::Ping: f.rawPing(buf); break;
    case Msg::FindReply: f.rawFindReply(buf); break;
    case Msg::GetReply: f.rawGetReply(buf); break;
    }
}

/** Both sides must write the same bytes, or the comparison means nothing. */
void checkSameBytes(benchmark::State& state, Msg m)
{
    msgpack::sbuffer a, b;
    encode(a, m);
    encodeRaw(b, m);
    if (Fixture::bytes(a) != Fixture::bytes(b))
        state.SkipWithError("codec and raw bytes differ");
}

// Batches long enough for the clock reads not to count.
constexpr int SMALL_BATCH = 64;
// One run of the big get already handles 50 datagrams, the reply and 49 parts, so 8 runs make a
// batch of 400.
constexpr int BIG_BATCH = 8;

void BM_Encode(benchmark::State& state, Msg m)
{
    checkSameBytes(state, m);
    paired(
        state, SMALL_BATCH,
        [m] {
            // Each call allocates a fresh buffer of the same size on both sides, so allocation
            // weighs equally in the ratio.
            msgpack::sbuffer buf(8192);
            encode(buf, m);
            benchmark::DoNotOptimize(buf.data());
        },
        [m] {
            msgpack::sbuffer buf(8192);
            encodeRaw(buf, m);
            benchmark::DoNotOptimize(buf.data());
        });
}

void BM_Decode(benchmark::State& state, Msg m)
{
    msgpack::sbuffer buf;
    // Encoded once outside the measured work. Both decoders read this same blob, which the lambdas
    // hold by reference.
    encode(buf, m);
    const auto b = Fixture::bytes(buf);
    paired(
        state, SMALL_BATCH,
        [&b] {
            auto msg = NetworkEngine::decodeMessage(b.data(), b.size());
            benchmark::DoNotOptimize(msg.get());
        },
        [&b] {
            auto msg = rawDecode(b);
            benchmark::DoNotOptimize(msg.tid);
        });
}

// Element 0 is the reply and the rest are the parts in rising offset order, an order the decoding
// benchmark depends on.
std::vector<Blob> datagrams(bool raw)
{
    std::vector<Blob> out;
    msgpack::sbuffer buf;
    auto sink = [&](const msgpack::sbuffer& b) { out.push_back(Fixture::bytes(b)); };
    if (raw)
        fx().rawBigGet(buf, sink);
    else
        fx().codecBigGet(buf, sink);
    return out;
}

void BM_BigGetEncode(benchmark::State& state)
{
    // Comparing the vectors checks the number of datagrams and each one's bytes, so both sides
    // must also cut the value at the same offsets.
    if (datagrams(false) != datagrams(true))
        state.SkipWithError("codec and raw bytes differ");
    paired(
        state, BIG_BATCH,
        [] {
            msgpack::sbuffer buf(8192);
            size_t total = 0;
            // The sink only adds up sizes. Copying each datagram, as datagrams() does, would add
            // the same work to both sides and pull the ratio toward 1.
            fx().codecBigGet(buf, [&](const msgpack::sbuffer& b) { total += b.size(); });
            benchmark::DoNotOptimize(total);
        },
        [] {
            msgpack::sbuffer buf(8192);
            size_t total = 0;
            fx().rawBigGet(buf, [&](const msgpack::sbuffer& b) { total += b.size(); });
            benchmark::DoNotOptimize(total);
        });
}

void BM_BigGetDecode(benchmark::State& state)
{
    const auto dg = datagrams(false);
    const auto raw_dg = datagrams(true);
    paired(
        state, BIG_BATCH,
        [&dg, &state] {
            // The reply has to be decoded first, since it creates the message that the parts are
            // appended to.
            auto msg = NetworkEngine::decodeMessage(dg[0].data(), dg[0].size());
            for (size_t i = 1; i < dg.size(); ++i)
                msg->append(*NetworkEngine::decodeMessage(dg[i].data(), dg[i].size()));
            if (!msg->complete() || msg->values.size() != 1)
                state.SkipWithError("value not reassembled");
            benchmark::DoNotOptimize(msg.get());
        },
        [&raw_dg] {
            auto msg = rawDecode(raw_dg[0]);
            Blob whole;
            for (size_t i = 1; i < raw_dg.size(); ++i) {
                auto part = rawDecode(raw_dg[i]);
                auto& chunk = part.parts.at(0);
                // A chunk is accepted only if it starts where the gathered bytes end: the third
                // part, at offset 2560, fits once two chunks of 1280 are in. This works without
                // sorting because the datagrams are in offset order.
                if (chunk.first == whole.size())
                    whole.insert(whole.end(), chunk.second.begin(), chunk.second.end());
            }
            // The joined bytes form a msgpack document of their own and need a second unpack,
            // which throws if the bytes end too early.
            auto oh = msgpack::unpack(reinterpret_cast<const char*>(whole.data()), whole.size());
            const auto vmap = oh.get().as<std::map<std::string_view, msgpack::object>>();
            const auto dat = vmap.at("dat").as<std::map<std::string_view, msgpack::object>>();
            const auto body = dat.at("body").as<std::map<std::string_view, msgpack::object>>();
            auto data = body.at("data").as<Blob>();
            benchmark::DoNotOptimize(data.data());
        });
}

} // namespace

// Every figure is repeated; the aggregates give the spread of the ratio.
constexpr int REPETITIONS = 5;
// Manual time is needed because both sides run inside one loop, where the library's own clock
// would count them together. Only the console output is cut down to the aggregates.
#define CODEC_BENCH(...) __VA_ARGS__->UseManualTime()->Repetitions(REPETITIONS)->DisplayAggregatesOnly(true)

CODEC_BENCH(BENCHMARK_CAPTURE(BM_Encode, ping, Msg::Ping));
CODEC_BENCH(BENCHMARK_CAPTURE(BM_Decode, ping, Msg::Ping));
CODEC_BENCH(BENCHMARK_CAPTURE(BM_Encode, find_reply_8v4_8v6, Msg::FindReply));
CODEC_BENCH(BENCHMARK_CAPTURE(BM_Decode, find_reply_8v4_8v6, Msg::FindReply));
CODEC_BENCH(BENCHMARK_CAPTURE(BM_Encode, get_reply_10_values, Msg::GetReply));
CODEC_BENCH(BENCHMARK_CAPTURE(BM_Decode, get_reply_10_values, Msg::GetReply));
CODEC_BENCH(BENCHMARK(BM_BigGetEncode));
CODEC_BENCH(BENCHMARK(BM_BigGetDecode));
