// Feeds raw bytes to the datagram reader and to part reassembly. An input
// is one or more datagrams joined by fuzz::SEPARATOR: the first one that
// announces values in parts collects the value parts that follow.
#include <lorvane/network_engine.h>

#include "fuzz_common.h"
#include "parsed_message.h"

#include <asio/io_context.hpp>

#include <memory>

using namespace dht;
using namespace dht::net;

namespace {

struct Engine {
    asio::io_context ctx;
    InfoHash id {};
    std::mt19937_64 rd {1};
    std::unique_ptr<NetworkEngine> engine;
    Engine()
    {
        id[0] = 0x42;
        // No socket: every datagram goes through decoding and the drops that
        // precede dispatch.
        engine = std::make_unique<NetworkEngine>(id, NetworkConfig {}, std::make_shared<asio::io_context::strand>(ctx),
                                                 nullptr, nullptr, rd, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Engine e;
    std::unique_ptr<ParsedMessage> waiting;
    for (auto dgram : fuzz::splitDatagrams(data, size)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(dgram.data());
        e.engine->processMessage(bytes, dgram.size(), {});
        std::unique_ptr<ParsedMessage> msg;
        try {
            msg = NetworkEngine::decodeMessage(bytes, dgram.size());
        } catch (const std::exception&) {
            continue;
        }
        if (waiting && msg->type == MessageType::ValueData && msg->tid == waiting->tid) {
            if (waiting->append(*msg) && waiting->complete()) {
                RequestAnswer answer(std::move(*waiting));
                waiting.reset();
            }
        } else if (!waiting && !msg->value_parts.empty() && msg->type != MessageType::ValueData) {
            waiting = std::move(msg);
        } else {
            RequestAnswer answer(std::move(*msg));
        }
    }
    if (waiting)
        waiting->complete();
    // Past every partial-message limit: the engine's timers drop what waits,
    // so that one input does not carry over into the next.
    e.engine->clock()->advance(NetworkEngine::RX_MAX_PACKET_TIME + std::chrono::seconds(1));
    e.ctx.poll();
    e.ctx.restart();
    return 0;
}
