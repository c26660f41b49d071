// Small helpers that several test programs share: bytes written as lists, msgpack
// built by hand, files and temporary directories.
#pragma once

#include <lorvane/utils.h>

#include <msgpack.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>

namespace test_helpers {

using dht::Blob;
using Packer = msgpack::packer<msgpack::sbuffer>;

// Bytes written as numbers, e.g. {0x82, 0xa2, 'i', 'd'}.
inline Blob hexBytes(std::initializer_list<int> bytes)
{
    Blob b;
    for (int x : bytes)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Upper-case hex digits, as openssl prints serial numbers.
inline std::string hexUpper(const Blob& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline Blob toBlob(const msgpack::sbuffer& buf) { return {buf.data(), buf.data() + buf.size()}; }

// What build writes through a packer, as bytes.
inline Blob packed(const std::function<void(Packer&)>& build)
{
    msgpack::sbuffer buf;
    Packer pk(&buf);
    build(pk);
    return toBlob(buf);
}

// A map key, always as a msgpack string.
inline void key(Packer& pk, const std::string& k)
{
    pk.pack_str(k.size());
    pk.pack_str_body(k.data(), k.size());
}

inline void bin(Packer& pk, const Blob& b)
{
    pk.pack_bin(b.size());
    pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), b.size());
}

inline Blob readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const Blob& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), data.size());
}

inline void writeFile(const std::string& path, const std::string& data)
{
    writeFile(path, Blob(data.begin(), data.end()));
}

// A fresh directory under /tmp, removed with all it holds at the end of the scope.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& prefix)
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        const char* p = ::mkdtemp(&tmpl[0]);
        if (!p)
            throw std::runtime_error("mkdtemp failed");
        path = p;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

} // namespace test_helpers
