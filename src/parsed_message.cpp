/*
 * Turns msgpack data from the network into ParsedMessage fields and puts values that arrive in
 * pieces back together. msgpack_unpack walks the outer map to find the message type, then reads
 * the matching body. A value announced by size gets an empty entry in value_parts; append fills
 * such entries from later ValueData messages, and complete decodes them once none lacks bytes.
 * Inline and reassembled values both pass through readValue, and unpackBounded limits what a
 * buffer may declare. Malformed structure raises msgpack::type_error, while a single value that
 * fails to decode is dropped.
 */
#include "parsed_message.h"

#include <lorvane/utils.h>

#include <algorithm>
#include <cstring>

namespace dht {
namespace net {

namespace {

// Reads the str member of the union unchecked, so the caller must have tested for STR first.
std::string_view keyView(const msgpack::object& o)
{
    return {o.via.str.ptr, o.via.str.size};
}

/** Text may come as a str or a bin. */
std::string_view textView(const msgpack::object& o)
{
    if (o.type == msgpack::type::STR)
        return {o.via.str.ptr, o.via.str.size};
    if (o.type == msgpack::type::BIN)
        return {o.via.bin.ptr, o.via.bin.size};
    throw msgpack::type_error();
}

// The caller must have checked that map is a MAP. The first match wins if a key is repeated, and
// keys that are not strings are passed over.
const msgpack::object* findKey(const msgpack::object& map, std::string_view key)
{
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const auto& kv = map.via.map.ptr[i];
        if (kv.key.type == msgpack::type::STR && keyView(kv.key) == key)
            return &kv.val;
    }
    return nullptr;
}

std::vector<uint64_t> unpackIds(const msgpack::object& o)
{
    return o.as<std::vector<uint64_t>>();
}

/**
 * Honest senders send values that decode, so a message with more broken
 * values than this (inline or reassembled) comes from no honest sender; past
 * it, the remaining values are not decoded at all.
 */
constexpr size_t MAX_VALUE_FAILURES {64};

/**
 * Decodes one value if it has the shape the value reader needs; junk of the
 * wrong shape is refused by that check without an exception. Counts the
 * values that failed further in.
 */
void readValue(const msgpack::object& o, std::vector<std::shared_ptr<Value>>& out, size_t& failures)
{
    // Once 65 values have failed, the rest cost one comparison each. Values refused for their
    // shape do not count towards the bound.
    if (failures > MAX_VALUE_FAILURES || !Value::hasWireShape(o))
        return;
    try {
        out.emplace_back(std::make_shared<Value>(o));
    } catch (const std::exception&) {
        // A value that does not decode is dropped; the message stands.
        ++failures;
    }
}

} // namespace

uint32_t unpackTid(const msgpack::object& o)
{
    if (o.type == msgpack::type::POSITIVE_INTEGER)
        return o.as<uint32_t>();
    const char* p;
    uint32_t n;
    if (o.type == msgpack::type::STR) {
        p = o.via.str.ptr;
        n = o.via.str.size;
    } else if (o.type == msgpack::type::BIN) {
        p = o.via.bin.ptr;
        n = o.via.bin.size;
    } else {
        throw msgpack::type_error();
    }
    // More than four bytes would shift the leading ones out of v. The bytes 01 02 give 0x0102 =
    // 258, and zero bytes give 0.
    if (n > 4)
        throw msgpack::type_error();
    // Fewer than 4 bytes read as a shorter big-endian number; never past the given bytes.
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// Reads 6 bytes, which the caller must provide: four of address, then the port with its high byte
// first. Port bytes 0x1A 0xE1 give 26 * 256 + 225 = 6881.
asio::ip::udp::endpoint deserializeIPv4(const uint8_t* ptr)
{
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), ptr, 4);
    const uint16_t port = static_cast<uint16_t>((ptr[4] << 8) | ptr[5]);
    return {asio::ip::address_v4(b), port};
}

// Needs 18 readable bytes: sixteen of address, then the big-endian port. The scope id is set to 0,
// as the input carries none.
asio::ip::udp::endpoint deserializeIPv6(const uint8_t* ptr)
{
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ptr, 16);
    const uint16_t port = static_cast<uint16_t>((ptr[16] << 8) | ptr[17]);
    return {asio::ip::address_v6(b, 0), port};
}

namespace {
// Every element takes at least one byte and every map entry two, so
// nothing honest declares more than that; msgpack reserves memory for
// the declared count before reading the elements.
msgpack::unpack_limit boundedLimit(size_t n)
{
    // The arguments bound arrays, maps, strings, byte strings, extensions and depth, in that
    // order. For a 100-byte input an array may declare 100 elements but a map only 50 entries; a
    // larger count makes unpack throw.
    return msgpack::unpack_limit(n, n / 2, n, n, n, wire::DECODE_MAX_DEPTH);
}

// Strings and byte strings point into the input instead of being copied.
bool referenceInput(msgpack::type::object_type, std::size_t, void*)
{
    return true;
}
} // namespace

msgpack::object_handle unpackBounded(const char* data, size_t size)
{
    return msgpack::unpack(data, size, referenceInput, nullptr, boundedLimit(size));
}

// The result lives in zone and its strings in data, so both must outlive the returned object;
// clearing zone for the next input ends it.
msgpack::object unpackBounded(msgpack::zone& zone, const char* data, size_t size)
{
    return msgpack::unpack(zone, data, size, referenceInput, nullptr, boundedLimit(size));
}

// Fields are assigned as they are met, so a throw part way leaves the object partly filled, and
// fields the message lacks mostly keep what they held: call it on a fresh ParsedMessage. Of a
// repeated outer key the last one counts.
void ParsedMessage::msgpack_unpack(const msgpack::object& msg)
{
    if (msg.type != msgpack::type::MAP)
        throw msgpack::type_error();

    // The map may list its keys in any order, so the pass below only remembers where the parts
    // that depend on each other are. They are read once the type is known.
    const msgpack::object* y = nullptr;
    const msgpack::object* r = nullptr;
    const msgpack::object* u = nullptr;
    const msgpack::object* e = nullptr;
    const msgpack::object* p = nullptr;
    const msgpack::object* a = nullptr;
    std::string_view q;
    bool has_q = false;

    for (uint32_t i = 0; i < msg.via.map.size; ++i) {
        const auto& kv = msg.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR)
            continue;
        const auto key = keyView(kv.key);
        if (key == KEY_Y)
            y = &kv.val;
        else if (key == KEY_R)
            r = &kv.val;
        else if (key == KEY_U)
            u = &kv.val;
        else if (key == KEY_E)
            e = &kv.val;
        else if (key == KEY_V)
            p = &kv.val;
        else if (key == KEY_A)
            a = &kv.val;
        else if (key == KEY_TID)
            tid = unpackTid(kv.val);
        else if (key == KEY_UA)
            ua = std::string(textView(kv.val));
        else if (key == KEY_NETID)
            network = kv.val.as<uint32_t>();
        else if (key == KEY_ISCLIENT)
            is_client = kv.val.as<bool>();
        else if (key == KEY_Q) {
            q = textView(kv.val);
            has_q = true;
        }
    }

    // The order of these tests is the precedence when several keys are present: a message with
    // both e and r is an Error. The y entry is looked at only when none of the four is there.
    if (e)
        type = MessageType::Error;
    else if (r)
        type = MessageType::Reply;
    else if (p)
        type = MessageType::ValueData;
    else if (u)
        type = MessageType::ValueUpdate;
    else {
        // A message may leave out y, but a y that names another kind, with none of the four bodies
        // found, is refused rather than read as a query.
        if (y && textView(*y) != "q")
            throw msgpack::type_error();
        if (!has_q)
            throw msgpack::type_error();
        if (q == QUERY_PING)
            type = MessageType::Ping;
        else if (q == QUERY_FIND)
            type = MessageType::FindNode;
        else if (q == QUERY_GET)
            type = MessageType::GetValues;
        else if (q == QUERY_LISTEN)
            type = MessageType::Listen;
        else if (q == QUERY_PUT)
            type = MessageType::AnnounceValue;
        else if (q == QUERY_REFRESH)
            type = MessageType::Refresh;
        else if (q == QUERY_UPDATE)
            type = MessageType::UpdateValue;
        else
            throw msgpack::type_error();
    }

    // A value part has its own layout, a map from value index to offset and chunk, and returns
    // before the body is read. The fields filled from a body, want among them, keep their earlier
    // values.
    if (type == MessageType::ValueData) {
        if (p->type != msgpack::type::MAP)
            throw msgpack::type_error();
        for (uint32_t i = 0; i < p->via.map.size; ++i) {
            const auto& kv = p->via.map.ptr[i];
            const auto index = kv.key.as<uint32_t>();
            if (kv.val.type != msgpack::type::MAP)
                throw msgpack::type_error();
            const auto* o = findKey(kv.val, "o");
            const auto* d = findKey(kv.val, "d");
            // An entry without offset or data is skipped, whereas an index or offset of the wrong
            // type throws for the whole message.
            if (!o || !d)
                continue;
            // The offset travels as a u64 and is kept as a u32. A larger one
            // is kept as the largest u32, which no part can reach, instead of
            // wrapping to a small offset that could match.
            const auto offset64 = o->as<uint64_t>();
            const auto offset = static_cast<uint32_t>(std::min<uint64_t>(offset64, UINT32_MAX));
            auto bytes = unpackBlob(*d);
            // emplace keeps the first chunk if one message repeats an index.
            value_parts.emplace(index, std::make_pair(offset, std::move(bytes)));
        }
        return;
    }

    // For a query r, u and e are all null, so one without a ends in the throw below. For the other
    // types a still takes precedence over their own body.
    const msgpack::object* body = a ? a : r ? r : u ? u : e;
    if (!body)
        throw msgpack::type_error();

    if (e) {
        if (e->type != msgpack::type::ARRAY || e->via.array.size == 0)
            throw msgpack::type_error();
        // Only the first element is read, and a code above 65535 makes the conversion throw.
        error_code = e->via.array.ptr[0].as<uint16_t>();
    }

    // An error that carries no "r" has no body map: read it as an empty body.
    if (body->type != msgpack::type::MAP) {
        if (body == e)
            return;
        throw msgpack::type_error();
    }

    const msgpack::object* sa = nullptr;
    const msgpack::object* values_obj = nullptr;
    const msgpack::object* fields_obj = nullptr;
    const msgpack::object* want_obj = nullptr;

    for (uint32_t i = 0; i < body->via.map.size; ++i) {
        const auto& kv = body->via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR)
            continue;
        const auto key = keyView(kv.key);
        if (key == KEY_REQ_SID)
            socket_id = unpackTid(kv.val);
        else if (key == KEY_REQ_ID)
            id.msgpack_unpack(kv.val);
        else if (key == KEY_REQ_H)
            info_hash.msgpack_unpack(kv.val);
        else if (key == KEY_REQ_TARGET)
            target.msgpack_unpack(kv.val);
        else if (key == KEY_REQ_QUERY)
            query.msgpack_unpack(kv.val);
        else if (key == KEY_REQ_TOKEN)
            token = unpackBlob(kv.val);
        else if (key == KEY_REQ_VALUE_ID)
            value_id = kv.val.as<uint64_t>();
        else if (key == KEY_REQ_NODES4)
            nodes4_raw = unpackBlob(kv.val);
        else if (key == KEY_REQ_NODES6)
            nodes6_raw = unpackBlob(kv.val);
        else if (key == KEY_REQ_ADDRESS)
            sa = &kv.val;
        else if (key == KEY_REQ_CREATION)
            created = from_time_t(kv.val.as<int64_t>());
        else if (key == KEY_REQ_VALUES)
            values_obj = &kv.val;
        else if (key == KEY_REQ_EXPIRED)
            expired_values = unpackIds(kv.val);
        else if (key == KEY_REQ_REFRESHED)
            refreshed_values = unpackIds(kv.val);
        else if (key == KEY_REQ_FIELDS)
            fields_obj = &kv.val;
        else if (key == KEY_REQ_WANT)
            want_obj = &kv.val;
        else if (key == KEY_VERSION)
            version = kv.val.as<int>();
    }

    if (sa) {
        if (sa->type != msgpack::type::BIN)
            throw msgpack::type_error();
        const auto* b = reinterpret_cast<const uint8_t*>(sa->via.bin.ptr);
        // The bytes hold an address alone, so the port is set to 0. A byte string of another
        // length leaves addr as it was and is no error.
        if (sa->via.bin.size == 4) {
            asio::ip::address_v4::bytes_type a4;
            std::memcpy(a4.data(), b, 4);
            addr = {asio::ip::address_v4(a4), 0};
        } else if (sa->via.bin.size == 16) {
            asio::ip::address_v6::bytes_type a6;
            std::memcpy(a6.data(), b, 16);
            addr = {asio::ip::address_v6(a6, 0), 0};
        }
    }

    if (values_obj) {
        if (values_obj->type != msgpack::type::ARRAY)
            throw msgpack::type_error();
        size_t failed_values = 0;
        // An integer item announces a value that follows in parts, and its array position becomes
        // the part index. With [value, 1500, value], the second item creates entry 1 as (1500,
        // empty) if MAX_VALUE_PART_DECLARED allows that size; the other two are decoded here.
        for (uint32_t i = 0; i < values_obj->via.array.size; ++i) {
            const auto& item = values_obj->via.array.ptr[i];
            if (item.type == msgpack::type::POSITIVE_INTEGER) {
                const auto size = item.via.u64;
                // Indexes only grow here, so the end is the place.
                if (size <= wire::MAX_VALUE_PART_DECLARED)
                    value_parts.emplace_hint(value_parts.end(), i,
                                             std::make_pair(static_cast<uint32_t>(size), Blob {}));
                continue;
            }
            readValue(item, values, failed_values);
        }
    } else if (fields_obj) {
        if (fields_obj->type != msgpack::type::MAP)
            throw msgpack::type_error();
        const auto* f = findKey(*fields_obj, "f");
        if (!f)
            throw msgpack::type_error();
        // A set, because the rows in v are read by ascending field number, and a field named twice
        // must count once in the row width.
        std::set<Value::Field> field_set;
        for (const auto n : f->as<std::vector<int>>())
            field_set.insert(static_cast<Value::Field>(n));
        if (const auto* v = findKey(*fields_obj, "v")) {
            if (v->type != msgpack::type::ARRAY)
                throw msgpack::type_error();
            const size_t nf = field_set.size();
            if (nf > 0) {
                // v is a flat array of rows with nf items each. With 3 fields and 7 items there
                // are 2 rows, and the item left over is ignored.
                const size_t count = v->via.array.size / nf;
                const msgpack::object* items = v->via.array.ptr;
                for (size_t m = 0; m < count; ++m) {
                    size_t k = 0;
                    for (const auto field : field_set) {
                        // Row m starts at m * nf: with 3 fields, row 1 covers items 3 to 5. One
                        // item of the wrong shape drops the row before an index object is made for
                        // it.
                        if (!FieldValueIndex::itemFits(field, items[m * nf + k]))
                            break;
                        ++k;
                    }
                    if (k < nf)
                        continue;
                    auto index = std::make_shared<FieldValueIndex>();
                    try {
                        index->msgpack_unpack_fields(field_set, *v, static_cast<unsigned>(m * nf));
                        // Added only after unpacking succeeded, so fields gets no half-read row; a
                        // throw drops this row and the loop goes on.
                        fields.emplace_back(std::move(index));
                    } catch (const std::exception&) {
                    }
                }
            }
        }
    }

    if (want_obj) {
        if (want_obj->type != msgpack::type::ARRAY)
            throw msgpack::type_error();
        // A bit mask: [2] gives 1, [10] gives 2, [2, 10] gives 3, and other numbers are ignored.
        // An empty list gives 0, which differs from the -1 of a message with no list at all.
        want = 0;
        for (uint32_t i = 0; i < want_obj->via.array.size; ++i) {
            const auto& w = want_obj->via.array.ptr[i];
            if (w.type != msgpack::type::POSITIVE_INTEGER)
                continue;
            if (w.via.u64 == 2)
                want |= 1;
            else if (w.via.u64 == 10)
                want |= 2;
        }
    } else {
        want = -1;
    }
}

// An entry is full once it holds at least its declared size, the test append uses too. Entries of
// (1000, 400 bytes) and (300, 300 bytes) give parts_missing 1 and part_bytes 700.
void ParsedMessage::countParts()
{
    parts_missing = 0;
    part_bytes = 0;
    for (const auto& e : value_parts) {
        if (e.second.second.size() < e.second.first)
            ++parts_missing;
        part_bytes += e.second.second.size();
    }
    parts_counted = true;
}

size_t ParsedMessage::receivedPartBytes()
{
    if (!parts_counted)
        countParts();
    return part_bytes;
}

// The pairs differ in meaning: in this object they are (declared size, bytes so far), in part they
// are (offset, chunk). An index that was not announced here is ignored.
bool ParsedMessage::append(const ParsedMessage& part)
{
    if (!parts_counted)
        countParts();
    bool taken = false;
    for (const auto& chunk : part.value_parts) {
        auto it = value_parts.find(chunk.first);
        if (it == value_parts.end())
            continue;
        auto& entry = it->second;
        if (entry.second.size() >= entry.first)
            continue;
        // Chunks are taken in order only. With 1400 bytes stored, a chunk at offset 1400 is
        // appended, while one at 0 (a repeat) or 2800 (a gap) is skipped; after a gap the later
        // chunk has to come again.
        if (chunk.second.first != entry.second.size())
            continue;
        const auto& bytes = chunk.second.second;
        entry.second.insert(entry.second.end(), bytes.begin(), bytes.end());
        part_bytes += bytes.size();
        // Runs once per entry, on the chunk that fills it, since full entries are skipped above.
        // That keeps parts_missing from dropping below zero.
        if (entry.second.size() >= entry.first)
            --parts_missing;
        taken = true;
    }
    return taken;
}

bool ParsedMessage::complete()
{
    if (!parts_counted)
        countParts();
    // With no announced parts the answer is true at once. Each call that gets past this test
    // appends to values, in index order after the inline ones, so callers should stop after the
    // first true.
    if (parts_missing > 0)
        return false;
    // Reassembled values take the checks and the failure bound of inline ones.
    size_t failures = 0;
    for (const auto& e : value_parts) {
        if (failures > MAX_VALUE_FAILURES)
            break;
        const auto& bytes = e.second.second;
        msgpack::object_handle oh;
        try {
            // The same bounded decoder as for datagrams: reassembled bytes
            // come from the network too.
            oh = unpackBounded(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } catch (const std::exception&) {
            // Bytes that do not unpack count as a failure just like a value that does not decode.
            // An entry announced with size 0 and left empty ends here too.
            ++failures;
            continue;
        }
        readValue(oh.get(), values, failures);
    }
    return true;
}

} // namespace net
} // namespace dht
