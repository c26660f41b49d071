#include <lorvane/callbacks.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace dht {

namespace {

// asLargestUInt truncates a real in range, but its range check lets 2^64
// itself through, and converting that is undefined: refuse it the way the
// library refuses any other real out of range.
uint64_t readUnsigned(const Json::Value& v)
{
    if (v.type() == Json::realValue and not (v.asDouble() < 18446744073709551616.0))
        Json::throwLogicError("double out of UInt64 range");
    return v.asLargestUInt();
}

} // namespace

// NodeStats

NodeStats::NodeStats(const Json::Value& val)
{
    // isMember and readUnsigned raise Json::LogicError on a non-object or a
    // member that is not an unsigned number; the caller decides what to drop.
    if (val.isMember("good"))
        good = static_cast<uint32_t>(readUnsigned(val["good"]));
    if (val.isMember("dubious"))
        dubious = static_cast<uint32_t>(readUnsigned(val["dubious"]));
    if (val.isMember("incoming"))
        incoming = static_cast<uint32_t>(readUnsigned(val["incoming"]));
    if (val.isMember("table_depth"))
        table_depth = static_cast<uint32_t>(readUnsigned(val["table_depth"]));
}

uint64_t NodeStats::getNetworkSizeEstimation() const
{
    // A depth read from a remote JSON reply can be anything: from depth 61 on
    // the estimate no longer fits, and converting it would be undefined.
    const double estimate = std::ldexp(8.0, static_cast<int>(std::min<uint32_t>(table_depth, 1024)));
    constexpr double limit = 18446744073709551616.0; // 2^64
    if (estimate >= limit)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(estimate);
}

std::string NodeStats::toString() const
{
    std::ostringstream ss;
    ss << "Known nodes: " << good << " good, " << dubious << " dubious, " << incoming << " incoming." << std::endl;
    ss << searches << " searches, " << total_cached_nodes << " total cached nodes" << std::endl;
    if (table_depth > 1) {
        ss << "Routing table depth: " << table_depth << std::endl;
        ss << "Network size estimation: " << getNetworkSizeEstimation() << " nodes" << std::endl;
    }
    return ss.str();
}

Json::Value NodeStats::toJson() const
{
    Json::Value val(Json::objectValue);
    val["good"] = static_cast<Json::UInt>(good);
    val["dubious"] = static_cast<Json::UInt>(dubious);
    val["incoming"] = static_cast<Json::UInt>(incoming);
    if (table_depth > 1) {
        val["table_depth"] = static_cast<Json::UInt>(table_depth);
        val["network_size_estimation"] = static_cast<Json::UInt64>(getNetworkSizeEstimation());
    }
    return val;
}

// NodeInfo

NodeInfo::NodeInfo(const Json::Value& v)
{
    if (v.isMember("id"))
        id = InfoHash(v["id"].asString());
    node_id = InfoHash(v["node_id"].asString());
    ipv4 = NodeStats(v["ipv4"]);
    ipv6 = NodeStats(v["ipv6"]);
    if (v.isMember("ops"))
        ongoing_ops = readUnsigned(v["ops"]);
}

Json::Value NodeInfo::toJson() const
{
    Json::Value val(Json::objectValue);
    if (id)
        val["id"] = id.toString();
    val["node_id"] = node_id.toString();
    val["ipv4"] = ipv4.toJson();
    val["ipv6"] = ipv6.toJson();
    val["ops"] = static_cast<Json::UInt64>(ongoing_ops);
    return val;
}

// Adapters

GetCallback bindGetCb(const GetCallbackSimple& cb)
{
    if (not cb)
        return {};
    return [cb](const std::vector<std::shared_ptr<Value>>& values) {
        for (const auto& v : values)
            if (not cb(v))
                return false;
        return true;
    };
}

GetCallbackSimple bindGetCb(GetCallbackRaw raw_cb, void* user_data)
{
    if (not raw_cb)
        return {};
    return [=](const std::shared_ptr<Value>& value) { return raw_cb(value, user_data); };
}

ValueCallback bindValueCb(ValueCallbackRaw raw_cb, void* user_data)
{
    if (not raw_cb)
        return {};
    return [=](const std::vector<std::shared_ptr<Value>>& values, bool expired) {
        for (const auto& v : values)
            if (not raw_cb(v, expired, user_data))
                return false;
        return true;
    };
}

ShutdownCallback bindShutdownCb(ShutdownCallbackRaw shutdown_cb_raw, void* user_data)
{
    // Callers pass a function; a null one still must not become a call through null.
    if (not shutdown_cb_raw)
        return {};
    return [=]() { shutdown_cb_raw(user_data); };
}

DoneCallback bindDoneCb(DoneCallbackSimple donecb)
{
    if (not donecb)
        return {};
    return [donecb = std::move(donecb)](bool ok, const std::vector<std::shared_ptr<Node>>&) { donecb(ok); };
}

DoneCallback bindDoneCb(DoneCallbackRaw raw_cb, void* user_data)
{
    if (not raw_cb)
        return {};
    return [=](bool ok, const std::vector<std::shared_ptr<Node>>& nodes) { raw_cb(ok, &nodes, user_data); };
}

DoneCallbackSimple bindDoneCbSimple(DoneCallbackSimpleRaw raw_cb, void* user_data)
{
    if (not raw_cb)
        return {};
    return [=](bool ok) { raw_cb(ok, user_data); };
}

} // namespace dht
