#pragma once

#include <lorvane/node.h>
#include <lorvane/value.h>

#include "wire.h"

#include <asio/ip/udp.hpp>
#include <msgpack.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dht {
namespace net {

/** One decoded datagram. */
struct ParsedMessage {
    using time_point = std::chrono::steady_clock::time_point;

    MessageType type {MessageType::Error};
    InfoHash id {};
    uint32_t network {0};
    bool is_client {false};
    InfoHash info_hash {};
    InfoHash target {};
    uint32_t tid {0};
    uint32_t socket_id {0};
    Blob token {};
    uint64_t value_id {0};
    time_point created {time_point::max()};
    Blob nodes4_raw {};
    Blob nodes6_raw {};
    std::vector<std::shared_ptr<Node>> nodes4 {};
    std::vector<std::shared_ptr<Node>> nodes6 {};
    std::vector<std::shared_ptr<Value>> values {};
    std::vector<uint64_t> refreshed_values {};
    std::vector<uint64_t> expired_values {};
    std::vector<std::shared_ptr<FieldValueIndex>> fields {};
    /** Index -> (declared size, bytes so far); in a value part: (offset, chunk). */
    std::map<uint32_t, std::pair<uint32_t, Blob>> value_parts {};
    Query query {};
    int8_t want {-1};
    uint16_t error_code {0};
    std::string ua {};
    int version {0};
    asio::ip::udp::endpoint addr {};

    ParsedMessage() = default;

    /** Reads a message; msgpack::type_error on a malformed one. */
    void msgpack_unpack(const msgpack::object& o);

    /** Merges the chunks of a value part; true when at least one was taken. */
    bool append(const ParsedMessage& part);

    /**
     * False while a value still lacks bytes; otherwise decodes them into
     * `values`. Constant time while parts are missing.
     */
    bool complete();

    /** Bytes the announced parts have received so far. */
    size_t receivedPartBytes();

private:
    /**
     * Counts of the parts still lacking bytes and of the bytes received,
     * taken from `value_parts` at the first append or complete and kept
     * from then on, so that neither scans all parts for each datagram.
     * `value_parts` is not to be changed by hand after that.
     */
    void countParts();
    bool parts_counted {false};
    size_t parts_missing {0};
    size_t part_bytes {0};
};

/**
 * Unpacks one msgpack object with limits bounded by the input's own length:
 * no container can declare more elements than there are bytes left, and
 * nesting stops at wire::DECODE_MAX_DEPTH. Strings and byte
 * strings of the result point into `data`, which must outlive the handle.
 */
msgpack::object_handle unpackBounded(const char* data, size_t size);
/** The same into a zone the caller keeps, so that a decoder can reuse one zone. */
msgpack::object unpackBounded(msgpack::zone& zone, const char* data, size_t size);

} // namespace net
} // namespace dht
