// Callback shapes of the node interface, their adapters, and the node
// statistics and node info records.
#pragma once

#include <lorvane/infohash.h>

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dht {

struct Node;
struct Value;
struct FieldValueIndex;

/** Routing statistics of one address family. */
struct NodeStats {
    /** Good nodes in the routing table. */
    uint32_t good {0};
    /** Nodes neither good nor expired. */
    uint32_t dubious {0};
    /** Buckets holding a replacement node. */
    uint32_t cached {0};
    /** Good nodes last heard from after their last reply. */
    uint32_t incoming {0};
    /** Depth of the bucket holding the node's own id. */
    uint32_t table_depth {0};
    uint32_t searches {0};
    /** Nodes of the family in the node cache. */
    uint32_t total_cached_nodes {0};

    NodeStats() {}
    /** Reads "good", "dubious", "incoming" and "table_depth"; Json exceptions on bad members. */
    explicit NodeStats(const Json::Value& v);

    /** 8 * 2^table_depth, saturated to the largest 64-bit number. */
    uint64_t getNetworkSizeEstimation() const;

    std::string toString() const;
    Json::Value toJson() const;
};

/** Summary of a whole node. */
struct NodeInfo {
    /** Id of the node's public key; zero without identity. */
    InfoHash id {};
    InfoHash node_id {};
    /** Not filled by this library; not part of the JSON form. */
    LongId long_id {};
    NodeStats ipv4 {};
    NodeStats ipv6 {};
    uint64_t ongoing_ops {0};
    uint64_t storage_values {0};
    uint64_t storage_size {0};
    uint16_t bound4 {0};
    uint16_t bound6 {0};

    NodeInfo() {}
    /** Reads "id", "node_id", "ipv4", "ipv6" and "ops"; Json exceptions on bad members. */
    explicit NodeInfo(const Json::Value& v);

    Json::Value toJson() const;
};

// Callback shapes. Every one may be empty, meaning no callback.

/** A batch of values; returns false to stop receiving. */
using GetCallback = std::function<bool(const std::vector<std::shared_ptr<Value>>& values)>;
/** One value; returns false to stop receiving. */
using GetCallbackSimple = std::function<bool(std::shared_ptr<Value> value)>;
/** A batch of values that appeared, or expired when the flag is set; false to stop. */
using ValueCallback = std::function<bool(const std::vector<std::shared_ptr<Value>>& values, bool expired)>;
/** The selected fields of a batch of values; false to stop. */
using QueryCallback = std::function<bool(const std::vector<std::shared_ptr<FieldValueIndex>>& fields)>;
/** End of an operation with the nodes that took part. */
using DoneCallback = std::function<void(bool success, const std::vector<std::shared_ptr<Node>>& nodes)>;
using DoneCallbackSimple = std::function<void(bool success)>;
using ShutdownCallback = std::function<void()>;

// Plain function shapes for applications that cannot pass function objects.
// The user data pointer is handed back untouched; it is never owned or freed.

using GetCallbackRaw = bool (*)(std::shared_ptr<Value> value, void* user_data);
using ValueCallbackRaw = bool (*)(std::shared_ptr<Value> value, bool expired, void* user_data);
/** The node list is the caller's and valid only during the call. */
using DoneCallbackRaw = void (*)(bool success, const std::vector<std::shared_ptr<Node>>* nodes,
                                 void* user_data);
using DoneCallbackSimpleRaw = void (*)(bool success, void* user_data);
using ShutdownCallbackRaw = void (*)(void* user_data);

/** Hands the values one by one to cb, stopping at the first false. Empty for an empty cb. */
GetCallback bindGetCb(const GetCallbackSimple& cb);
/** Empty for a null function. */
GetCallbackSimple bindGetCb(GetCallbackRaw raw_cb, void* user_data);
/** Hands the values one by one with the batch's expired flag, stopping at the first false. */
ValueCallback bindValueCb(ValueCallbackRaw raw_cb, void* user_data);
/** Empty for a null function. */
ShutdownCallback bindShutdownCb(ShutdownCallbackRaw shutdown_cb_raw, void* user_data);
/** Drops the node list. Empty for an empty donecb. */
DoneCallback bindDoneCb(DoneCallbackSimple donecb);
/** Empty for a null function. */
DoneCallback bindDoneCb(DoneCallbackRaw raw_cb, void* user_data);
/** Empty for a null function. */
DoneCallbackSimple bindDoneCbSimple(DoneCallbackSimpleRaw raw_cb, void* user_data);

} // namespace dht
