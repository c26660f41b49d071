// Feeds raw bytes to the readers of values, queries, field indexes and node
// exports. Whatever reads back must write and read back again.
#include <lorvane/node.h>
#include <lorvane/value.h>

#include "parsed_message.h"

#include <cstdlib>
#include <set>

using namespace dht;

namespace {

template <typename T>
Blob repack(const T& o)
{
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(&buf);
    o.msgpack_pack(pk);
    return {buf.data(), buf.data() + buf.size()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the field set of the index reader.
    std::set<Value::Field> fields;
    for (int f = 0; f < 6; ++f)
        if (data[0] & (1 << f))
            fields.insert(static_cast<Value::Field>(f));
    msgpack::object_handle oh;
    try {
        oh = net::unpackBounded(reinterpret_cast<const char*>(data + 1), size - 1);
    } catch (const std::exception&) {
        return 0;
    }
    const auto& obj = oh.get();

    try {
        Value v(obj);
        // Values without an owner must survive a round trip unchanged.
        if (!v.owner) {
            const auto bytes = repack(v);
            Value back(unpackMsg(bytes).get());
            if (!(back == v))
                std::abort();
        }
        // The text form goes into log lines about received values: it must never throw.
        try {
            (void)v.toString();
        } catch (...) {
            std::abort();
        }
    } catch (const std::exception&) {
    }

    try {
        Query q;
        q.msgpack_unpack(obj);
        const auto bytes = repack(q);
        Query back;
        back.msgpack_unpack(unpackMsg(bytes).get());
        if (!back.isSatisfiedBy(q) || !q.isSatisfiedBy(back))
            std::abort();
        (void)q.toString();
    } catch (const std::exception&) {
    }

    try {
        FieldValueIndex index;
        index.msgpack_unpack_fields(fields, obj, data[0] >> 6);
    } catch (const std::exception&) {
    }

    try {
        NodeExport e;
        e.msgpack_unpack(obj);
        NodeExport back;
        back.msgpack_unpack(unpackMsg(repack(e)).get());
        if (back.id != e.id || back.addr != e.addr)
            std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}
