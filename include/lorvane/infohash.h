// Fixed-size hashes: DHT keys (InfoHash, 20 bytes) and key ids (LongId, 32 bytes).
#pragma once

#include <msgpack.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace dht {

namespace crypto {
/** Digest of the data cut to hash_length bytes (SHA-1 up to 20, SHA-256 up to 32, SHA-512 above). */
void hash(const uint8_t* data, size_t data_length, uint8_t* hash, size_t hash_length);
} // namespace crypto

/** Two lower-case hex digits for every byte value. */
struct HexMap : public std::array<std::array<char, 2>, 256> {
    constexpr HexMap() : std::array<std::array<char, 2>, 256>()
    {
        constexpr const char* digits = "0123456789abcdef";
        for (size_t i = 0; i < 256; ++i) {
            (*this)[i][0] = digits[(i >> 4) & 0xf];
            (*this)[i][1] = digits[i & 0xf];
        }
    }
};

// Constant-initialised, so it is usable from any static initialiser.
extern const HexMap hex_map;

/** Lower-case hex text of the bytes, two characters per byte. */
std::string toHex(const uint8_t* data, size_t size);
inline std::string toHex(const std::vector<uint8_t>& data)
{
    return toHex(data.data(), data.size());
}

template <size_t N>
class Hash {
public:
    using T = std::array<uint8_t, N>;
    using iterator = typename T::iterator;
    using const_iterator = typename T::const_iterator;

    Hash() noexcept : data_() {}

    /** The first N bytes; a shorter input gives the zero hash. */
    Hash(const uint8_t* h, size_t data_len) : data_()
    {
        if (h && data_len >= N)
            std::copy_n(h, N, data_.begin());
    }

    /** Hex text (either case); text shorter than 2N or not hex gives the zero hash. */
    explicit Hash(std::string_view hex) : data_()
    {
        if (hex.size() >= 2 * N)
            fromString(hex.data());
    }

    /** A msgpack BIN of exactly N bytes; anything else raises msgpack::type_error. */
    explicit Hash(const msgpack::object& o) : data_() { msgpack_unpack(o); }

    static constexpr size_t size() noexcept { return N; }

    uint8_t* data() noexcept { return data_.data(); }
    const uint8_t* data() const noexcept { return data_.data(); }

    iterator begin() noexcept { return data_.begin(); }
    const_iterator begin() const noexcept { return data_.cbegin(); }
    const_iterator cbegin() const noexcept { return data_.cbegin(); }
    iterator end() noexcept { return data_.end(); }
    const_iterator end() const noexcept { return data_.cend(); }
    const_iterator cend() const noexcept { return data_.cend(); }

    uint8_t& operator[](size_t i) noexcept { return data_[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return data_[i]; }

    explicit operator bool() const noexcept
    {
        for (auto b : data_)
            if (b)
                return true;
        return false;
    }

    bool operator==(const Hash& h) const noexcept { return data_ == h.data_; }
    bool operator!=(const Hash& h) const noexcept { return !(*this == h); }
    bool operator<(const Hash& h) const noexcept { return std::memcmp(data_.data(), h.data_.data(), N) < 0; }

    /** memcmp of the bytes: negative, zero or positive. */
    static int cmp(const Hash& a, const Hash& b) noexcept { return std::memcmp(a.data_.data(), b.data_.data(), N); }

    static Hash zero() noexcept { return Hash(); }

    /** Index of the last set bit (bit 0 is the top bit of byte 0); -1 for the zero hash. */
    int lowbit() const noexcept
    {
        int i, j;
        for (i = static_cast<int>(N) - 1; i >= 0; --i)
            if (data_[i] != 0)
                break;
        if (i < 0)
            return -1;
        for (j = 7; j >= 0; --j)
            if ((data_[i] & (0x80 >> j)) != 0)
                break;
        return 8 * i + j;
    }

    /** Number of leading bits a and b share; 8N when equal. */
    static unsigned commonBits(const Hash& a, const Hash& b) noexcept
    {
        unsigned i;
        for (i = 0; i < N; ++i)
            if (a.data_[i] != b.data_[i])
                break;
        if (i == N)
            return 8 * N;
        uint8_t x = a.data_[i] ^ b.data_[i];
        unsigned j = 0;
        while ((x & 0x80) == 0) {
            x <<= 1;
            ++j;
        }
        return 8 * i + j;
    }

    /** -1 when id1 is closer to this hash than id2 in XOR distance, 1 when farther, 0 when equal. */
    int xorCmp(const Hash& id1, const Hash& id2) const noexcept
    {
        for (size_t i = 0; i < N; ++i) {
            if (id1.data_[i] == id2.data_[i])
                continue;
            uint8_t xor1 = id1.data_[i] ^ data_[i];
            uint8_t xor2 = id2.data_[i] ^ data_[i];
            return xor1 < xor2 ? -1 : 1;
        }
        return 0;
    }

    void setBit(unsigned bit, bool b) noexcept
    {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if (b)
            data_[bit / 8] |= mask;
        else
            data_[bit / 8] &= static_cast<uint8_t>(~mask);
    }

    /** Digest of the data (SHA-1 for InfoHash). */
    static Hash get(const uint8_t* data, size_t length)
    {
        Hash h;
        crypto::hash(data, length, h.data(), N);
        return h;
    }
    static Hash get(std::string_view data)
    {
        return get(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    static Hash get(const std::vector<uint8_t>& data) { return get(data.data(), data.size()); }

    /** N/4 uniform 32-bit draws from the engine, each filling 4 bytes in host order. */
    template <typename Rd>
    static Hash getRandom(Rd& rdev)
    {
        Hash h;
        std::uniform_int_distribution<uint32_t> dist;
        for (size_t k = 0; k < N / 4; ++k) {
            uint32_t v = dist(rdev);
            std::memcpy(h.data_.data() + 4 * k, &v, sizeof(v));
        }
        return h;
    }
    static Hash getRandom()
    {
        std::random_device rdev;
        return getRandom(rdev);
    }

    /**
     * The 2N hex digits in a per-thread buffer, overwritten by the next call on
     * this thread for a hash of the same size. Does not allocate.
     */
    const char* to_c_str() const
    {
        thread_local std::array<char, 2 * N + 1> buf {};
        for (size_t i = 0; i < N; ++i) {
            const auto& d = hex_map[data_[i]];
            buf[2 * i] = d[0];
            buf[2 * i + 1] = d[1];
        }
        return buf.data();
    }

    std::string toString() const { return std::string(to_c_str(), 2 * N); }

    /** Reads the first 2N characters as hex; any non-hex character gives the zero hash. */
    void fromString(const char* in)
    {
        for (size_t i = 0; i < N; ++i) {
            int hi = hexValue(in[2 * i]);
            int lo = hi < 0 ? -1 : hexValue(in[2 * i + 1]);
            if (lo < 0) {
                data_.fill(0);
                return;
            }
            data_[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
    }

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        pk.pack_bin(N);
        pk.pack_bin_body(reinterpret_cast<const char*>(data_.data()), N);
    }

    void msgpack_unpack(const msgpack::object& o)
    {
        if (o.type != msgpack::type::BIN || o.via.bin.size != N)
            throw msgpack::type_error();
        std::memcpy(data_.data(), o.via.bin.ptr, N);
    }

private:
    static int hexValue(char c) noexcept
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    T data_;
};

template <size_t N>
std::ostream& operator<<(std::ostream& s, const Hash<N>& h)
{
    // Unformatted write: width and fill flags never pad or cut the text.
    s.write(h.to_c_str(), 2 * N);
    s.width(0);
    return s;
}

using InfoHash = Hash<20>;
using LongId = Hash<32>;

} // namespace dht
