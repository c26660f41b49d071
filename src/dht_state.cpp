// Saved state: export and import of nodes and values, and the state file
// read at construction and written at shutdown.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>

#include <msgpack.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace dht {

namespace {

constexpr unsigned STATE_VERSION {1};
// Starting capacity of the buffer for one key's values; the buffer grows when an export needs
// more.
constexpr size_t EXPORT_BUFFER {8 * 1024};

/** The saved state record; the file holds it as one msgpack map. */
struct DhtState {
    unsigned v {STATE_VERSION};
    InfoHash id {};
    // A key absent from the file leaves its member at the default, so a partial map still loads.
    std::vector<NodeExport> nodes {};
    // Each blob is a msgpack array built by exportValues, carried here as opaque bytes, so damage
    // inside one key's values does not stop the rest from being read.
    std::vector<std::pair<InfoHash, Blob>> values {};

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        // The count must match the key and value pairs packed below. A new field needs it raised,
        // or the extra pair falls outside the map and the reader never sees it.
        pk.pack_map(4);
        pk.pack("v");
        pk.pack(v);
        pk.pack("id");
        id.msgpack_pack(pk);
        pk.pack("nodes");
        pk.pack_array(static_cast<uint32_t>(nodes.size()));
        for (const auto& n : nodes)
            n.msgpack_pack(pk);
        pk.pack("values");
        pk.pack_array(static_cast<uint32_t>(values.size()));
        for (const auto& kv : values) {
            pk.pack_array(2);
            kv.first.msgpack_pack(pk);
            // pack_bin writes only the header with the length; the bytes follow through
            // pack_bin_body, and both must be given the same size.
            pk.pack_bin(static_cast<uint32_t>(kv.second.size()));
            pk.pack_bin_body(reinterpret_cast<const char*>(kv.second.data()), static_cast<uint32_t>(kv.second.size()));
        }
    }

    /** Keys in any order, others ignored; a key that is not a string fails the read. */
    void msgpack_unpack(const msgpack::object& o)
    {
        if (o.type != msgpack::type::MAP)
            throw msgpack::type_error();
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
            const auto& kv = o.via.map.ptr[i];
            if (kv.key.type != msgpack::type::STR)
                throw msgpack::type_error();
            // A view into the unpacked object, not a copy: it holds only while the caller keeps
            // the object handle alive.
            const std::string_view k(kv.key.via.str.ptr, kv.key.via.str.size);
            if (k == "v") {
                v = kv.val.as<unsigned>();
            } else if (k == "id") {
                id.msgpack_unpack(kv.val);
            } else if (k == "nodes") {
                if (kv.val.type != msgpack::type::ARRAY)
                    throw msgpack::type_error();
                // A repeated key replaces the earlier list instead of adding to it.
                nodes.clear();
                for (uint32_t j = 0; j < kv.val.via.array.size; ++j) {
                    NodeExport n;
                    n.msgpack_unpack(kv.val.via.array.ptr[j]);
                    nodes.emplace_back(std::move(n));
                }
            } else if (k == "values") {
                if (kv.val.type != msgpack::type::ARRAY)
                    throw msgpack::type_error();
                values.clear();
                for (uint32_t j = 0; j < kv.val.via.array.size; ++j) {
                    const auto& e = kv.val.via.array.ptr[j];
                    // The size is tested before element 1 is touched. Longer entries pass and
                    // their extra elements are ignored; a malformed entry fails the whole read.
                    if (e.type != msgpack::type::ARRAY || e.via.array.size < 2 || e.via.array.ptr[1].type != msgpack::type::BIN)
                        throw msgpack::type_error();
                    InfoHash key;
                    key.msgpack_unpack(e.via.array.ptr[0]);
                    const auto& b = e.via.array.ptr[1].via.bin;
                    // The bytes are copied, because the msgpack object only points into memory
                    // owned by its handle.
                    values.emplace_back(key, Blob(b.ptr, b.ptr + b.size));
                }
            }
        }
    }
};

/** Writes all of data to fd; false on a failed write. */
bool writeAll(int fd, const char* data, size_t size)
{
    // write may take fewer bytes than asked. If 4096 of 10000 bytes go out, the next turn starts
    // at offset 4096 with 5904 left. A size of zero succeeds without a call.
    while (size > 0) {
        const auto n = ::write(fd, data, size);
        if (n < 0) {
            // Interrupted before anything was written: the same range is tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Good nodes only, those of the buckets covering our own id first, so that loadState, which
// inserts in list order, begins with them.
std::vector<NodeExport> Dht::exportNodes() const
{
    const auto now = time();
    std::vector<NodeExport> nodes;
    auto take = [&](const Bucket& b) {
        for (const auto& n : b.nodes)
            if (n->isGood(now))
                nodes.emplace_back(n->exportNode());
    };
    const Bucket* own4 = findBucket(node_id, AF_INET);
    const Bucket* own6 = findBucket(node_id, AF_INET6);
    if (own4)
        take(*own4);
    if (own6)
        take(*own6);
    // Comparing bucket addresses keeps the own bucket, already taken above, from being exported
    // twice. With no own bucket the pointer is null and nothing is skipped.
    for (const auto& b : buckets(AF_INET))
        if (&b != own4)
            take(b);
    for (const auto& b : buckets(AF_INET6))
        if (&b != own6)
            take(b);
    return nodes;
}

// Makes one blob per key: an array of pairs, each a creation time and a packed value. A key
// without values gives an empty array, which importValues reads as nothing to do.
std::vector<std::pair<InfoHash, Blob>> Dht::exportValues() const
{
    std::vector<std::pair<InfoHash, Blob>> out;
    out.reserve(store->getStore().size());
    for (const auto& [key, st] : store->getStore()) {
        msgpack::sbuffer buffer(EXPORT_BUFFER);
        msgpack::packer<msgpack::sbuffer> pk(&buffer);
        const auto& vals = st.getValues();
        pk.pack_array(static_cast<uint32_t>(vals.size()));
        for (const auto& vs : vals) {
            pk.pack_array(2);
            // Written in nanoseconds whatever the tick of the clock; importValues converts back to
            // that tick.
            pk.pack(static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(vs.created.time_since_epoch()).count()));
            vs.data->msgpack_pack(pk);
        }
        out.emplace_back(key, Blob(buffer.data(), buffer.data() + buffer.size()));
    }
    return out;
}

// Errors are contained at two levels. A value that cannot be read is skipped alone; a broken array
// or entry gives up the rest of that key, keeps what was already stored from it and goes on with
// the next key.
void Dht::importValues(const std::vector<std::pair<InfoHash, Blob>>& values)
{
    const auto now = time();
    for (const auto& [key, blob] : values) {
        if (blob.empty())
            continue;
        try {
            // The handle owns the memory that arr and e point into, so it must outlive the loop.
            auto oh = msgpack::unpack(reinterpret_cast<const char*>(blob.data()), blob.size());
            const auto& arr = oh.get();
            if (arr.type != msgpack::type::ARRAY)
                throw msgpack::type_error();
            for (uint32_t i = 0; i < arr.via.array.size; ++i) {
                const auto& e = arr.via.array.ptr[i];
                if (e.type != msgpack::type::ARRAY || e.via.array.size < 2)
                    throw msgpack::type_error();
                time_point created;
                std::shared_ptr<Value> v;
                try {
                    created = time_point(std::chrono::duration_cast<time_point::duration>(
                        std::chrono::nanoseconds(e.via.array.ptr[0].as<int64_t>())));
                    v = std::make_shared<Value>(e.via.array.ptr[1]);
                } catch (const std::exception&) {
                    if (logger)
                        logger->e(key, "Error reading value at %s", key.toString().c_str());
                    continue;
                }
                // Creation times are steady-clock times: one later than now
                // comes from before a reset of that clock, and its age is
                // unknown. Stored as new it would get a whole new lifetime.
                if (created > now) {
                    if (logger)
                        logger->w(key, "[store %s] value %016lx saved in the future: not restored",
                                  key.toString().c_str(), static_cast<unsigned long>(v->id));
                    continue;
                }
                // With no source the value is charged to no address, so eviction does not pick it.
                // Its lifetime still counts from the original creation: with a 10 minute type, a
                // value made 4 minutes ago gets 6 more.
                store->storageStore(key, v, created, std::nullopt, false);
            }
        } catch (const std::exception&) {
            if (logger)
                logger->e(key, "Error reading values at %s", key.toString().c_str());
        }
    }
}

void Dht::saveState(const std::string& path) const
{
    DhtState state;
    state.id = node_id;
    state.nodes = exportNodes();
    state.values = exportValues();
    msgpack::sbuffer buffer;
    // Everything is packed in memory before a file is opened, so an exception up to here leaves no
    // temporary file behind.
    msgpack::pack(buffer, state);

    // A file rewritten in place is lost to a crash or a full disk half way:
    // the state goes to a file beside it that replaces it once complete.
    const auto tmp = path + ".tmp";
    // O_TRUNC discards what an interrupted save may have left under the temporary name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    auto fail = [&](const char* what) {
        // errno is copied first, since logging may change it; call this directly after the call
        // that failed.
        const int err = errno;
        if (logger)
            logger->e("Error saving state to %s: %s: %s", path.c_str(), what, std::strerror(err));
    };
    if (fd < 0) {
        fail("open");
        return;
    }
    // A failed write is only reported here; the descriptor is closed and the temporary file
    // removed further down.
    const bool written = writeAll(fd, buffer.data(), buffer.size());
    if (!written)
        fail("write");
    else if (::fsync(fd) != 0) {
        // The data must be on disk before the rename, or a crash could leave the final name
        // pointing at an incomplete file.
        fail("flush");
        ::close(fd);
        ::unlink(tmp.c_str());
        return;
    }
    // A close error counts as a failed save too, but is not logged on top of a write error.
    if (::close(fd) != 0 && written) {
        fail("close");
        ::unlink(tmp.c_str());
        return;
    }
    if (!written) {
        ::unlink(tmp.c_str());
        return;
    }
    // The old state stays untouched until this step, so each failure above keeps it.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        fail("rename");
        ::unlink(tmp.c_str());
    }
}

void Dht::loadState(const std::string& path)
{
    if (logger)
        logger->d("Importing state from %s", path.c_str());
    try {
        std::ifstream file(path, std::ios::binary);
        // No readable file, as on a first start, is not an error.
        if (!file)
            return;
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        msgpack::unpacker pac;
        // The order matters: room is reserved, the bytes are copied in, then the unpacker is told
        // how many are valid.
        pac.reserve_buffer(content.size());
        std::memcpy(pac.buffer(), content.data(), content.size());
        pac.buffer_consumed(content.size());
        msgpack::object_handle oh;
        // An empty or cut-off file holds no complete object: nothing is imported.
        if (!pac.next(oh))
            return;
        DhtState state;
        // The whole record is decoded before any of it is applied, so a malformed one throws and
        // leaves the node as it was.
        state.msgpack_unpack(oh.get());
        if (logger)
            logger->d("Importing %zu nodes", state.nodes.size());
        // An id that tests false keeps the node id already in place.
        if (state.id)
            node_id = state.id;
        for (const auto& n : state.nodes)
            network_engine.insertNode(n.id, n.addr);
        importValues(state.values);
    } catch (const std::exception& e) {
        if (logger)
            logger->w("Error importing state from %s: %s", path.c_str(), e.what());
    }
}

} // namespace dht
