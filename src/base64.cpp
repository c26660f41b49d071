/*
 * Converts bytes to padded base64 text and back. The two pointer-based functions do the work and
 * share a size protocol: *size holds the capacity of out on entry and, once the input length is
 * accepted, the length needed on return, so a call with a null out serves as a size query. The
 * string and vector overloads allocate a buffer, call them and trim the result to the reported
 * length.
 */
#include "base64.h"

#include <array>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Number of '=' characters, indexed by n % 3: one leftover byte needs two, two leftover bytes need
// one.
constexpr int PADDING[] = {0, 2, 1};

// 256 entries so that any input byte indexes inside the table; bytes outside
// the alphabet decode to 0.
struct DecodingTable : std::array<uint8_t, 256> {
    constexpr DecodingTable() : std::array<uint8_t, 256>()
    {
        for (size_t i = 0; i < 64; ++i)
            (*this)[static_cast<uint8_t>(ALPHABET[i])] = static_cast<uint8_t>(i);
    }
};
constexpr DecodingTable DECODING_TABLE {};

} // namespace

char* base64_encode(const uint8_t* data, size_t n, char* out, size_t* size)
{
    const size_t needed = 4 * ((n + 2) / 3);
    const size_t capacity = *size;
    *size = needed;
    if (!out || capacity < needed)
        return nullptr;

    for (size_t i = 0, j = 0; i < n;) {
        uint32_t a = data[i++];
        uint32_t b = i < n ? data[i++] : 0;
        uint32_t c = i < n ? data[i++] : 0;
        uint32_t triple = (a << 16) | (b << 8) | c;
        out[j++] = ALPHABET[(triple >> 18) & 0x3F];
        out[j++] = ALPHABET[(triple >> 12) & 0x3F];
        out[j++] = ALPHABET[(triple >> 6) & 0x3F];
        out[j++] = ALPHABET[triple & 0x3F];
    }
    // The loop encoded absent bytes as zero bits, so their characters are overwritten here: the
    // single byte 0x4D gives "TQAA", then "TQ==".
    for (int i = 0; i < PADDING[n % 3]; ++i)
        out[needed - 1 - i] = '=';
    return out;
}

uint8_t* base64_decode(const char* text, size_t n, uint8_t* out, size_t* size)
{
    // *size is left untouched here, unlike the refusal further down, which has already stored the
    // length needed.
    if (n % 4 != 0 || n < 2)
        return nullptr;

    const size_t capacity = *size;
    // Four characters hold three bytes, less one per trailing '=': "TQ==" gives 3 - 2 = 1 byte.
    size_t decoded = n / 4 * 3;
    if (text[n - 1] == '=') {
        --decoded;
        if (text[n - 2] == '=')
            --decoded;
    }
    *size = decoded;
    if (!out || capacity < decoded)
        return nullptr;

    auto value = [](char c) -> uint32_t {
        return c == '=' ? 0 : DECODING_TABLE[static_cast<uint8_t>(c)];
    };
    for (size_t i = 0, j = 0; i < n;) {
        uint32_t a = value(text[i++]);
        uint32_t b = value(text[i++]);
        uint32_t c = value(text[i++]);
        uint32_t d = value(text[i++]);
        uint32_t triple = (a << 18) | (b << 12) | (c << 6) | d;
        // The bound skips the bytes that padding stands for, so out needs room for decoded bytes
        // and no more.
        if (j < decoded)
            out[j++] = static_cast<uint8_t>(triple >> 16);
        if (j < decoded)
            out[j++] = static_cast<uint8_t>(triple >> 8);
        if (j < decoded)
            out[j++] = static_cast<uint8_t>(triple);
    }
    return out;
}

std::string base64_encode(std::vector<uint8_t>::const_iterator begin,
                          std::vector<uint8_t>::const_iterator end)
{
    const size_t n = static_cast<size_t>(end - begin);
    size_t size = 4 * ((n + 2) / 3);
    std::string out(size, '\0');
    // &*begin is only formed for a non-empty range.
    base64_encode(n ? &*begin : nullptr, n, &out[0], &size);
    out.resize(size);
    return out;
}

std::string base64_encode(const std::vector<uint8_t>& data)
{
    return base64_encode(data.cbegin(), data.cend());
}

std::vector<uint8_t> base64_decode(const std::string& text)
{
    std::vector<uint8_t> out(3 * (text.size() / 4) + 2);
    size_t size = out.size();
    // A refused text gives no bytes rather than a buffer of zeros.
    if (!base64_decode(text.data(), text.size(), out.data(), &size))
        return {};
    out.resize(size);
    return out;
}
