/*
 * Expands bytes into text through a table built at compile time.
 */
#include "infohash.h"

namespace dht {

constexpr HexMap hex_map {};

std::string toHex(const uint8_t* data, size_t size)
{
    // Sized up front, since the loop writes by index: byte 2 fills characters 4 and 5.
    std::string ret(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        const auto& d = hex_map[data[i]];
        ret[2 * i] = d[0];
        ret[2 * i + 1] = d[1];
    }
    return ret;
}

} // namespace dht
