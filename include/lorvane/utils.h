// Small helpers shared by every layer: version, addresses, clocks, msgpack
// helpers, the seeded random engine and the library's general exception.
#pragma once

#include <msgpack.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dht {

using Blob = std::vector<uint8_t>;

using clock = std::chrono::steady_clock;
using time_point = clock::time_point;
using duration = clock::duration;

/** The library's general runtime error. */
class DhtException : public std::runtime_error {
public:
    explicit DhtException(const std::string& str = {})
        : std::runtime_error("DhtException occurred: " + str) {}
    DhtException(const DhtException&) = default;
    DhtException(DhtException&&) = default;
    DhtException& operator=(const DhtException&) = default;
    DhtException& operator=(DhtException&&) = default;
    ~DhtException() override = default;
};

/** Library version text, "2.5.2". */
const char* version();

/**
 * Splits "host:port", "[v6addr]:port" or a bare host into (host, service).
 * A bare IPv6 address (several ':') is all host.
 */
std::pair<std::string, std::string> splitPort(std::string_view s);

/** Numeric text of a socket address: "1.2.3.4:80", "[::1]:4222", or "[invalid address]". */
std::string print_addr(const sockaddr* sa, socklen_t slen);
std::string print_addr(const sockaddr_storage& ss, socklen_t sslen);

/** Calendar time to the monotonic clock at the same distance from now (saturating). */
time_point from_time_t(std::time_t t);
/** Monotonic time point to calendar time at the same distance from now (saturating). */
std::time_t to_time_t(time_point t);

/** A double with three significant digits ("%.3g"). */
std::string to_str(double d);

/** Duration text with one unit: "us", "ms", "s", "min" or "h". */
std::string print_duration(duration d);

/** The same for any other duration type. */
template <class Rep, class Period>
std::string print_duration(std::chrono::duration<Rep, Period> d)
{
    return print_duration(std::chrono::duration_cast<duration>(d));
}

/** "never", "now", "in <duration>" or "<duration> ago". */
std::string print_time_relative(time_point now, time_point d);

/** Bytes of a msgpack STR, BIN or ARRAY of 0..255 integers; anything else raises msgpack::type_error. */
Blob unpackBlob(const msgpack::object& o);

/**
 * Unpacks a whole blob. Size limits are bounded by the blob's own length, so
 * a forged container header cannot make the decoder reserve more than the
 * datagram could hold, and nesting is bounded to MSGPACK_MAX_DEPTH.
 */
msgpack::object_handle unpackMsg(const Blob& b);

constexpr size_t MSGPACK_MAX_DEPTH = 32;

/** Unpacks a blob and converts it to T; a mismatch raises msgpack::type_error. */
template <typename T>
T unpackMsg(const Blob& b)
{
    msgpack::object_handle oh = unpackMsg(b);
    return oh.get().as<T>();
}

/**
 * msgpack output stream that writes straight into a Blob, so a packed record
 * needs no second copy out of an intermediate buffer. The many small header
 * writes of a record are gathered in a local buffer first: appending them to
 * the vector one by one costs more than the packing itself.
 */
class BlobWriter {
public:
    explicit BlobWriter(size_t reserve = 8192) { blob_.reserve(reserve); }
    void write(const char* data, size_t size)
    {
        // Empty byte strings come with a null pointer, which memcpy must not see.
        if (size == 0)
            return;
        if (size <= sizeof(pending_) - pendingSize_) {
            std::memcpy(pending_ + pendingSize_, data, size);
            pendingSize_ += size;
            return;
        }
        flush();
        if (size < sizeof(pending_)) {
            std::memcpy(pending_, data, size);
            pendingSize_ = size;
        } else {
            const auto* p = reinterpret_cast<const uint8_t*>(data);
            blob_.insert(blob_.end(), p, p + size);
        }
    }
    Blob take()
    {
        flush();
        return std::move(blob_);
    }

private:
    void flush()
    {
        blob_.insert(blob_.end(), pending_, pending_ + pendingSize_);
        pendingSize_ = 0;
    }
    Blob blob_;
    uint8_t pending_[256];
    size_t pendingSize_ {0};
};

/** The msgpack form of an object. */
template <typename T>
Blob packMsg(const T& o)
{
    BlobWriter buffer(8192);
    msgpack::pack(buffer, o);
    return buffer.take();
}

/**
 * Value of the first entry of a msgpack MAP whose key is a STR equal to the
 * given key; null when none. An object that is not a MAP raises msgpack::type_error.
 */
const msgpack::object* findMapValue(const msgpack::object& map, const char* key, size_t length);

inline const msgpack::object* findMapValue(const msgpack::object& map, const char* key)
{
    return findMapValue(map, key, std::strlen(key));
}

inline const msgpack::object* findMapValue(const msgpack::object& map, std::string_view key)
{
    return findMapValue(map, key.data(), key.size());
}

/** Uniform distribution over durations, both ends included. */
template <class DT = duration>
class uniform_duration_distribution {
public:
    uniform_duration_distribution(DT min, DT max)
        : dist_(static_cast<int64_t>(min.count()), static_cast<int64_t>(max.count())) {}

    template <class Generator>
    DT operator()(Generator& g)
    {
        return DT(dist_(g));
    }

private:
    std::uniform_int_distribution<int64_t> dist_;
};

/** Removes, in order, every entry of an ordered map that the predicate accepts. */
template <typename Map, typename Pred>
void erase_if(Map& map, const Pred& pred)
{
    for (auto it = map.begin(); it != map.end();) {
        if (pred(*it))
            it = map.erase(it);
        else
            ++it;
    }
}

namespace crypto {

namespace detail {
/**
 * Seeds an engine of type T from devices made by makeDevice, retrying up to
 * 256 times with a 1 ms pause when a device fails.
 */
template <class T, class MakeDevice>
T seedRandomEngine(MakeDevice&& makeDevice)
{
    constexpr int MAX_TRIES = 256;
    constexpr size_t SEED_WORDS = 312;
    for (int i = 0; i < MAX_TRIES; ++i) {
        try {
            auto device = makeDevice();
            std::array<uint64_t, SEED_WORDS> seed;
            for (auto& s : seed)
                s = device();
            std::seed_seq seq(seed.begin(), seed.end());
            return T(seq);
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    throw std::runtime_error("Can't seed random engine");
}
} // namespace detail

/** A freshly seeded random engine; throws std::runtime_error when no device works. */
template <class T = std::mt19937_64>
T getSeededRandomEngine()
{
    return detail::seedRandomEngine<T>([] { return std::random_device(); });
}

extern template std::mt19937_64 getSeededRandomEngine<std::mt19937_64>();

} // namespace crypto

} // namespace dht
