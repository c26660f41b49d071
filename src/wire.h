#pragma once

#include <cstddef>
#include <string_view>

// What the message codec, the requests and the engine share about the wire,
// kept below all three so that none of them needs another's header for it.
namespace dht {
namespace net {

/** The kinds of DHT message. */
enum class MessageType {
    Error = 0,
    Reply,
    Ping,
    FindNode,
    GetValues,
    AnnounceValue,
    Refresh,
    Listen,
    ValueData,
    ValueUpdate,
    UpdateValue
};

/** Key and query-method texts of the protocol. */
inline constexpr std::string_view KEY_Y {"y"};
inline constexpr std::string_view KEY_R {"r"};
inline constexpr std::string_view KEY_U {"u"};
inline constexpr std::string_view KEY_E {"e"};
inline constexpr std::string_view KEY_V {"p"};
inline constexpr std::string_view KEY_TID {"t"};
inline constexpr std::string_view KEY_UA {"v"};
inline constexpr std::string_view KEY_NETID {"n"};
inline constexpr std::string_view KEY_ISCLIENT {"s"};
inline constexpr std::string_view KEY_Q {"q"};
inline constexpr std::string_view KEY_A {"a"};

inline constexpr std::string_view KEY_REQ_SID {"sid"};
inline constexpr std::string_view KEY_REQ_ID {"id"};
inline constexpr std::string_view KEY_REQ_H {"h"};
inline constexpr std::string_view KEY_REQ_TARGET {"target"};
inline constexpr std::string_view KEY_REQ_QUERY {"q"};
inline constexpr std::string_view KEY_REQ_TOKEN {"token"};
inline constexpr std::string_view KEY_REQ_VALUE_ID {"vid"};
inline constexpr std::string_view KEY_REQ_NODES4 {"n4"};
inline constexpr std::string_view KEY_REQ_NODES6 {"n6"};
inline constexpr std::string_view KEY_REQ_CREATION {"c"};
inline constexpr std::string_view KEY_REQ_ADDRESS {"sa"};
inline constexpr std::string_view KEY_REQ_VALUES {"values"};
inline constexpr std::string_view KEY_REQ_EXPIRED {"exp"};
inline constexpr std::string_view KEY_REQ_REFRESHED {"re"};
inline constexpr std::string_view KEY_REQ_FIELDS {"fileds"};
inline constexpr std::string_view KEY_REQ_WANT {"w"};
inline constexpr std::string_view KEY_VERSION {"ve"};

inline constexpr std::string_view QUERY_PING {"ping"};
inline constexpr std::string_view QUERY_FIND {"find"};
inline constexpr std::string_view QUERY_GET {"get"};
inline constexpr std::string_view QUERY_UPDATE {"update"};
inline constexpr std::string_view QUERY_PUT {"put"};
inline constexpr std::string_view QUERY_LISTEN {"listen"};
inline constexpr std::string_view QUERY_REFRESH {"refresh"};

namespace wire {

/** The largest value-part size a message may declare: a value plus its envelope. */
constexpr size_t MAX_VALUE_PART_DECLARED {65568};
/**
 * Nesting allowed in a datagram. The protocol's messages nest about seven
 * deep; every nested container can make the decoder reserve room for as
 * many elements as the datagram has bytes, so the bound is kept close.
 */
constexpr unsigned DECODE_MAX_DEPTH {16};

} // namespace wire
} // namespace net
} // namespace dht
