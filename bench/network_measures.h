// Measures shared by the benchmarks of nodes on loopback: the raw UDP round
// trip they are compared with, what a swarm sent, percentiles and memory.
#pragma once

#include "../tests/unit/dht_test_support.h"

#include <asio/ip/udp.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace bench {

using dht::test::Swarm;
using dht::test::udp;

/** Median round trip of one datagram between two plain UDP sockets on loopback. */
inline double loopbackRttMicros()
{
    asio::io_context io;
    udp::socket a(io, udp::endpoint(dht::test::LOOPBACK4, 0));
    udp::socket b(io, udp::endpoint(dht::test::LOOPBACK4, 0));
    std::array<uint8_t, 64> buf {};
    udp::endpoint from;
    std::vector<double> rtts;
    for (int i = 0; i < 2000; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        a.send_to(asio::buffer(buf), b.local_endpoint());
        b.receive_from(asio::buffer(buf), from);
        b.send_to(asio::buffer(buf), from);
        a.receive_from(asio::buffer(buf), from);
        rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
    return rtts[rtts.size() / 2];
}

inline uint64_t datagramsSent(const Swarm& s)
{
    uint64_t n = 0;
    for (const auto& p : s.peers)
        n += p.sock->sent;
    return n;
}

inline uint64_t bytesSent(const Swarm& s)
{
    uint64_t n = 0;
    for (const auto& p : s.peers)
        for (const auto& [addr, bytes] : p.sock->bytes_to)
            n += bytes;
    return n;
}

/** Requests of every kind sent by all nodes since the last call (reading resets the counters). */
inline uint64_t requestsSent(Swarm& s)
{
    uint64_t n = 0;
    for (auto& p : s.peers)
        for (auto c : p.dht->getNodeMessageStats(false))
            n += c;
    return n;
}

/** The value below which a share q of v lies (v not empty). */
inline double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

/** CPU time of the whole process, in milliseconds. */
inline double cpuMillis()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/** Resident memory of the process, in bytes. */
inline double residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

/** Heap in use, in bytes: unlike resident memory, it does not keep what an earlier run freed. */
inline double heapInUse()
{
    malloc_trim(0);
    return double(mallinfo2().uordblks);
}

} // namespace bench
