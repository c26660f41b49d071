// Shared by the fuzz targets and the seed writer: how one fuzz input holds
// several datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

// 0xc1 is never used by msgpack, so valid messages rarely hold it.
inline constexpr std::string_view SEPARATOR {"\xc1\xc1", 2};

inline std::vector<std::string_view> splitDatagrams(const uint8_t* data, size_t size)
{
    std::vector<std::string_view> out;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    while (true) {
        const auto pos = all.find(SEPARATOR);
        out.push_back(all.substr(0, pos));
        if (pos == std::string_view::npos)
            break;
        all.remove_prefix(pos + SEPARATOR.size());
    }
    return out;
}

} // namespace fuzz
