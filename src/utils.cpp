#include "utils.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <limits>
#include <type_traits>

namespace dht {

const char* version()
{
    return "2.5.2";
}

std::pair<std::string, std::string> splitPort(std::string_view s)
{
    if (s.empty())
        return {};
    if (s[0] == '[') {
        auto closure = s.find(']');
        auto found = s.rfind(':');
        if (closure == std::string_view::npos)
            return {std::string(s), {}};
        std::string host(s.substr(1, closure - 1));
        if (found == std::string_view::npos || found < closure)
            return {std::move(host), {}};
        return {std::move(host), std::string(s.substr(found + 1))};
    }
    auto found = s.find(':');
    if (found == std::string_view::npos || s.find(':', found + 1) != std::string_view::npos)
        return {std::string(s), {}};
    return {std::string(s.substr(0, found)), std::string(s.substr(found + 1))};
}

std::string print_addr(const sockaddr* sa, socklen_t slen)
{
    char hbuf[1025];
    char sbuf[32];
    if (sa && slen
        && getnameinfo(sa, slen, hbuf, sizeof(hbuf), sbuf, sizeof(sbuf), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        std::string out;
        if (sa->sa_family == AF_INET6) {
            out.reserve(std::strlen(hbuf) + std::strlen(sbuf) + 3);
            out += '[';
            out += hbuf;
            out += ']';
        } else {
            out = hbuf;
        }
        if (std::strcmp(sbuf, "0") != 0) {
            out += ':';
            out += sbuf;
        }
        return out;
    }
    return "[invalid address]";
}

std::string print_addr(const sockaddr_storage& ss, socklen_t sslen)
{
    return print_addr(reinterpret_cast<const sockaddr*>(&ss), sslen);
}

// The distance between the clocks is computed in 128 bits: far-future or
// far-past inputs would overflow 64-bit nanoseconds before saturation.
__extension__ using wide_int = __int128;

template <class TP>
TP saturate(wide_int ticks)
{
    using rep = typename TP::rep;
    if (ticks >= static_cast<wide_int>(std::numeric_limits<rep>::max()))
        return TP::max();
    if (ticks <= static_cast<wide_int>(std::numeric_limits<rep>::min()))
        return TP::min();
    return TP(typename TP::duration(static_cast<rep>(ticks)));
}

time_point from_time_t(std::time_t t)
{
    using namespace std::chrono;
    static_assert(std::is_same<system_clock::duration::period, std::nano>::value
                  && std::is_same<clock::duration::period, std::nano>::value,
                  "both clocks are expected to count nanoseconds");
    wide_int d = static_cast<wide_int>(t) * 1000000000 - system_clock::now().time_since_epoch().count();
    wide_int s = clock::now().time_since_epoch().count();
    return saturate<time_point>(s + d);
}

std::time_t to_time_t(time_point t)
{
    using namespace std::chrono;
    wide_int d = static_cast<wide_int>(t.time_since_epoch().count()) - clock::now().time_since_epoch().count();
    wide_int s = system_clock::now().time_since_epoch().count();
    return system_clock::to_time_t(saturate<system_clock::time_point>(s + d));
}

std::string to_str(double d)
{
    char buf[16];
    int n = std::snprintf(buf, sizeof(buf), "%.3g", d);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf))
        return std::to_string(d);
    return buf;
}

std::string print_duration(duration d)
{
    using namespace std::chrono;
    if (d < duration::zero())
        // The most negative count has no negation; one tick less changes nothing at three digits.
        return "-" + print_duration(d == duration::min() ? duration::max() : -d);
    if (d < milliseconds(1))
        return to_str(duration_cast<std::chrono::duration<double, std::micro>>(d).count()) + " us";
    if (d < seconds(1))
        return to_str(duration_cast<std::chrono::duration<double, std::milli>>(d).count()) + " ms";
    if (d < minutes(1))
        return to_str(duration_cast<std::chrono::duration<double>>(d).count()) + " s";
    if (d < hours(1))
        return to_str(duration_cast<std::chrono::duration<double, std::ratio<60>>>(d).count()) + " min";
    return to_str(duration_cast<std::chrono::duration<double, std::ratio<3600>>>(d).count()) + " h";
}

// later - earlier, saturated: far-apart time points (such as one near the
// clock's minimum) would overflow 64-bit nanoseconds.
static duration distance(time_point later, time_point earlier)
{
    wide_int ticks = static_cast<wide_int>(later.time_since_epoch().count()) - earlier.time_since_epoch().count();
    if (ticks >= static_cast<wide_int>(duration::max().count()))
        return duration::max();
    return duration(static_cast<duration::rep>(ticks));
}

std::string print_time_relative(time_point now, time_point d)
{
    if (d == time_point::min())
        return "never";
    if (d == now)
        return "now";
    if (d > now)
        return "in " + print_duration(distance(d, now));
    return print_duration(distance(now, d)) + " ago";
}

Blob unpackBlob(const msgpack::object& o)
{
    switch (o.type) {
    // Byte pointers, not char pointers: a char range would be converted
    // element by element instead of copied in one block.
    case msgpack::type::BIN: {
        const auto* p = reinterpret_cast<const uint8_t*>(o.via.bin.ptr);
        return {p, p + o.via.bin.size};
    }
    case msgpack::type::STR: {
        const auto* p = reinterpret_cast<const uint8_t*>(o.via.str.ptr);
        return {p, p + o.via.str.size};
    }
    case msgpack::type::ARRAY: {
        Blob ret(o.via.array.size);
        for (size_t i = 0; i < ret.size(); ++i)
            ret[i] = o.via.array.ptr[i].as<uint8_t>();
        return ret;
    }
    default:
        throw msgpack::type_error();
    }
}

msgpack::object_handle unpackMsg(const Blob& b)
{
    // Every element of a container takes at least one byte, so no container
    // in this blob can legitimately announce more entries than it has bytes.
    // Bounding the limits this way stops a forged header (such as an array of
    // 2^32-1 entries in a five-byte datagram) from reserving gigabytes.
    const size_t bound = b.size();
    return msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size(), nullptr, nullptr,
                           msgpack::unpack_limit(bound, bound, bound, bound, bound, MSGPACK_MAX_DEPTH));
}

const msgpack::object* findMapValue(const msgpack::object& map, const char* key, size_t length)
{
    if (map.type != msgpack::type::MAP)
        throw msgpack::type_error();
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const auto& o = map.via.map.ptr[i];
        if (o.key.type == msgpack::type::STR && o.key.via.str.size == length
            && std::strncmp(o.key.via.str.ptr, key, length) == 0)
            return &o.val;
    }
    return nullptr;
}

namespace crypto {
template std::mt19937_64 getSeededRandomEngine<std::mt19937_64>();
} // namespace crypto

} // namespace dht
