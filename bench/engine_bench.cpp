// Throughput of the message engine: requests through the receive path in
// process (answers go to a sink), and ping round trips between two engines
// over loopback beside a raw UDP echo on the same loopback, in one loop
// (paired.h), with the ratio over repetitions.
#include <lorvane/network_engine.h>
#include <lorvane/udp_socket.h>

#include "paired.h"
#include "parsed_message.h"
#include "request.h"

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/ip/udp.hpp>
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>

using namespace dht;
using namespace dht::net;
using udp = asio::ip::udp;

namespace {

/** Counts the answers and drops them. */
class SinkSocket : public DatagramSocket {
public:
    std::error_code sendTo(const uint8_t*, size_t size, const udp::endpoint&) override
    {
        ++count;
        bytes += size;
        return {};
    }
    void setOnReceive(const OnReceive&) override {}
    bool hasIPv4() const override { return true; }
    bool hasIPv6() const override { return false; }
    udp::endpoint getBound(unsigned short) const override { return {asio::ip::make_address("127.0.0.1"), 4000}; }
    void stop() override {}
    size_t count {0};
    size_t bytes {0};
};

struct Side {
    Side(asio::io_context& io, std::unique_ptr<DatagramSocket> sock, std::vector<std::shared_ptr<Node>> found = {})
        : id(InfoHash::getRandom()), rd(42), strand(std::make_shared<asio::io_context::strand>(io)),
          found(std::move(found))
    {
        engine = std::make_unique<NetworkEngine>(
            id, NetworkConfig {0, -1, -1}, strand, std::move(sock), nullptr, rd, nullptr, nullptr, nullptr,
            [](std::shared_ptr<Node>) { return RequestAnswer {}; },
            [this](std::shared_ptr<Node>, const InfoHash&, int8_t) {
                RequestAnswer a;
                a.nodes4 = this->found;
                return a;
            },
            nullptr, nullptr, nullptr, nullptr);
    }
    InfoHash id;
    std::mt19937_64 rd;
    std::shared_ptr<asio::io_context::strand> strand;
    std::vector<std::shared_ptr<Node>> found;
    std::unique_ptr<NetworkEngine> engine;
};

Blob toBlob(const msgpack::sbuffer& b)
{
    return Blob(reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size());
}

void receivePath(benchmark::State& state, bool find)
{
    asio::io_context io;
    auto sink = std::make_unique<SinkSocket>();
    auto* sinkp = sink.get();
    std::mt19937_64 rd(1);
    std::vector<std::shared_ptr<Node>> found;
    for (int i = 0; i < 8; ++i)
        found.push_back(std::make_shared<Node>(
            InfoHash::getRandom(), udp::endpoint(asio::ip::make_address_v4(0xc0000200u + i), 4222), rd));
    Side dut(io, std::move(sink), found);
    Side peer(io, std::make_unique<SinkSocket>());
    msgpack::sbuffer buf;
    if (find)
        peer.engine->packFindNode(buf, 77, InfoHash::getRandom(), 1);
    else
        peer.engine->packPing(buf, 77);
    const auto data = toBlob(buf);
    const udp::endpoint from {asio::ip::make_address("127.0.0.1"), 5000};
    for (auto _ : state)
        dut.engine->processMessage(data.data(), data.size(), from);
    state.SetItemsProcessed(state.iterations());
    state.counters["answers"] = static_cast<double>(sinkp->count);
}

void BM_ReceivePing(benchmark::State& state) { receivePath(state, false); }
void BM_ReceiveFind(benchmark::State& state) { receivePath(state, true); }
BENCHMARK(BM_ReceivePing);
BENCHMARK(BM_ReceiveFind);

const udp::endpoint LOOP4 {asio::ip::make_address("127.0.0.1"), 0};
const udp::endpoint LOOP6 {asio::ip::make_address("::1"), 0};

/** Two engines on one loop over loopback; one ping answered per call. */
struct PingPair {
    asio::io_context io;
    Side a {io, std::make_unique<UdpSocket>(std::make_shared<asio::io_context::strand>(io), LOOP4, LOOP6)};
    Side b {io, std::make_unique<UdpSocket>(std::make_shared<asio::io_context::strand>(io), LOOP4, LOOP6)};
    std::shared_ptr<Node> node = a.engine->insertNode(
        b.id, udp::endpoint(asio::ip::make_address("127.0.0.1"), b.engine->getSocket()->getPort(AF_INET)));
    size_t lost {0};

    void roundTrip()
    {
        bool done = false;
        a.engine->syncTime();
        auto req = a.engine->sendPing(node, [&](const Request&, RequestAnswer&&) { done = true; }, {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!done && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(100));
        if (!done) {
            ++lost;
            node->cancelRequest(req);
        }
    }
};

/** The same exchange with blocking sockets and nothing else. */
struct RawEcho {
    asio::io_context io;
    udp::socket a {io, LOOP4};
    udp::socket b {io, LOOP4};
    udp::endpoint a_addr = a.local_endpoint();
    udp::endpoint b_addr = b.local_endpoint();
    std::array<uint8_t, 64> msg {};
    std::array<uint8_t, 2048> rx {};
    udp::endpoint sender;

    void roundTrip()
    {
        a.send_to(asio::buffer(msg), b_addr);
        const auto n = b.receive_from(asio::buffer(rx), sender);
        b.send_to(asio::buffer(rx.data(), n), a_addr);
        a.receive_from(asio::buffer(rx), sender);
    }
};

/**
 * The echo through the same event loop and strands as the engines, with no
 * engine: what the loop itself costs over blocking sockets (a readiness wait
 * and a read that finds nothing for every datagram).
 */
struct LoopEcho {
    asio::io_context io;
    asio::io_context::strand strand {io};
    udp::socket a {io, LOOP4};
    udp::socket b {io, LOOP4};
    udp::endpoint a_addr = a.local_endpoint();
    udp::endpoint b_addr = b.local_endpoint();
    std::array<uint8_t, 64> msg {};
    std::array<uint8_t, 2048> rx_a {}, rx_b {};
    udp::endpoint from_a, from_b;
    bool done {false};

    LoopEcho()
    {
        armB();
        armA();
    }
    void armB()
    {
        b.async_receive_from(asio::buffer(rx_b), from_b, asio::bind_executor(strand, [this](const std::error_code& ec, size_t n) {
            if (ec)
                return;
            b.send_to(asio::buffer(rx_b.data(), n), from_b);
            armB();
        }));
    }
    void armA()
    {
        a.async_receive_from(asio::buffer(rx_a), from_a, asio::bind_executor(strand, [this](const std::error_code& ec, size_t) {
            if (ec)
                return;
            done = true;
            armA();
        }));
    }
    void roundTrip()
    {
        done = false;
        a.send_to(asio::buffer(msg), b_addr);
        while (!done)
            io.run_one_for(std::chrono::milliseconds(100));
    }
};

// Engine round trips beside raw echoes in one loop: "ratio" is engine time
// over raw time, "of_raw" the engine's share of the raw echo rate.
void BM_EnginePingRoundTrip(benchmark::State& state)
{
    PingPair engines;
    RawEcho raw;
    bench::paired(
        state, 64, [&] { engines.roundTrip(); }, [&] { raw.roundTrip(); });
    const double ratio = state.counters["ratio"];
    state.counters["of_raw"] = ratio > 0 ? 1 / ratio : 0;
    state.counters["lost"] = static_cast<double>(engines.lost);
}
BENCHMARK(BM_EnginePingRoundTrip)->UseManualTime()->Repetitions(5)->DisplayAggregatesOnly(true);

// The bare event-loop echo beside the raw echo: the most an engine on this
// loop could reach.
void BM_LoopEchoRoundTrip(benchmark::State& state)
{
    LoopEcho loop;
    RawEcho raw;
    bench::paired(
        state, 64, [&] { loop.roundTrip(); }, [&] { raw.roundTrip(); });
    const double ratio = state.counters["ratio"];
    state.counters["of_raw"] = ratio > 0 ? 1 / ratio : 0;
}
BENCHMARK(BM_LoopEchoRoundTrip)->UseManualTime()->Repetitions(5)->DisplayAggregatesOnly(true);

void BM_RawUdpEcho(benchmark::State& state)
{
    RawEcho raw;
    for (auto _ : state)
        raw.roundTrip();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawUdpEcho)->UseRealTime();

} // namespace
