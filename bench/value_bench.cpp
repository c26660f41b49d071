// Value forms and value cryptography, each measured beside the raw library
// doing the same work on the same bytes:
//   Pack/Unpack  vs raw msgpack-c on the same map;
//   Sign/Verify, Encrypt/Decrypt  vs raw GnuTLS on the same bytes.
// Each benchmark alternates batches of the library call and of the raw call
// in one loop, so both see the same machine load. The reported time is that
// of one batch of library calls; the counters "lib" and "raw" give seconds
// per call and "ratio" library / raw.
#include <lorvane/crypto.h>
#include <lorvane/value.h>

#include "paired.h"

#include <benchmark/benchmark.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <msgpack.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dht::Blob;
using dht::Value;


using bench::paired;

// ---------------------------------------------------------------- msgpack

Value makeValue(size_t size)
{
    Blob data(size);
    // Fills the data with a fixed pattern, so that each run measures the same bytes. The cast
    // keeps the low eight bits: index 8 gives 255, index 9 gives 286 and so 30.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    Value v(1, std::move(data), 0x1234567890abcdefULL);
    return v;
}

// N counts the terminating zero of the literal, which must not reach the wire: "id" arrives with N
// = 3 and is packed as two bytes. The length is known at compile time, so no strlen is timed.
template <size_t N>
void rawKey(msgpack::packer<msgpack::sbuffer>& pk, const char (&key)[N])
{
    pk.pack_str(N - 1);
    pk.pack_str_body(key, N - 1);
}

// The unsigned value map {"id": id, "dat": {"body": {"type": t, "data": bin}}}.
void rawPack(msgpack::packer<msgpack::sbuffer>& pk, uint64_t id, uint16_t type, const Blob& data)
{
    // Each pack_map states how many pairs follow, so the count must match the key and value calls
    // below it. The order of the pairs matters too, because checkSameBytes compares the result
    // with the library's byte for byte.
    pk.pack_map(2);
    rawKey(pk, "id");
    pk.pack(id);
    rawKey(pk, "dat");
    pk.pack_map(1);
    rawKey(pk, "body");
    pk.pack_map(2);
    rawKey(pk, "type");
    pk.pack(type);
    rawKey(pk, "data");
    // Writes only the length header; the bytes themselves come from the next call and must number
    // exactly as many.
    pk.pack_bin(data.size());
    pk.pack_bin_body(reinterpret_cast<const char*>(data.data()), data.size());
}

struct RawValue {
    uint64_t id {0};
    uint16_t type {0};
    Blob data;
};

// Linear search for a string key. It throws when the object is not a map or the key is absent, and
// so never returns null, which lets rawUnpack dereference the result at once. The pointer leads
// into the unpacked object and is valid only while its handle lives.
const msgpack::object* rawFind(const msgpack::object& map, const char* key)
{
    if (map.type != msgpack::type::MAP)
        throw msgpack::type_error();
    const size_t len = std::strlen(key);
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const auto& k = map.via.map.ptr[i].key;
        // Strings in a msgpack object carry a length and no terminating zero, so the lengths are
        // compared first and memcmp then reads exactly that many bytes.
        if (k.type == msgpack::type::STR and k.via.str.size == len and std::memcmp(k.via.str.ptr, key, len) == 0)
            return &map.via.map.ptr[i].val;
    }
    throw msgpack::type_error();
}

RawValue rawUnpack(const char* p, size_t len)
{
    // The handle owns all objects reached through o, so it has to stay in scope until the data has
    // been copied into v.
    auto oh = msgpack::unpack(p, len);
    const auto& o = oh.get();
    RawValue v;
    v.id = rawFind(o, "id")->as<uint64_t>();
    const auto& body = *rawFind(*rawFind(o, "dat"), "body");
    v.type = rawFind(body, "type")->as<uint16_t>();
    const auto& d = *rawFind(body, "data");
    // The integers above are checked by as<>(), but this field is read straight from the union, so
    // its type has to be tested first.
    if (d.type != msgpack::type::BIN)
        throw msgpack::type_error();
    v.data.assign(reinterpret_cast<const uint8_t*>(d.via.bin.ptr),
                  reinterpret_cast<const uint8_t*>(d.via.bin.ptr) + d.via.bin.size);
    return v;
}

// Run by Pack before the timed loop: the ratio means something only if both sides produce the same
// map. Sizes are compared first, so memcmp stays within both buffers.
void checkSameBytes(const Value& v)
{
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(&buf);
    rawPack(pk, v.id, v.type, v.data);
    const Blob lib = dht::packMsg(v);
    if (lib.size() != buf.size() or std::memcmp(lib.data(), buf.data(), buf.size()) != 0)
        throw std::runtime_error("raw and library value maps differ");
}

// Batches long enough for the clock reads not to count.
int msgpackBatch(size_t size)
{
    // Pack passes the data size and Unpack the packed size. Either way the 16-byte argument gives
    // batches of 256 calls and the 64 KiB one batches of 8.
    return size < 1024 ? 256 : 8;
}

void Pack(benchmark::State& state)
{
    const Value v = makeValue(state.range(0));
    checkSameBytes(v);
    paired(
        state, msgpackBatch(v.data.size()),
        [&] {
            Blob b = dht::packMsg(v);
            benchmark::DoNotOptimize(b.data());
        },
        [&] {
            // A new buffer for each call, so that the raw side also pays for its allocation, as
            // the library side does for the Blob it returns.
            msgpack::sbuffer buf;
            msgpack::packer<msgpack::sbuffer> pk(&buf);
            rawPack(pk, v.id, v.type, v.data);
            benchmark::DoNotOptimize(buf.data());
        });
}

void Unpack(benchmark::State& state)
{
    const Blob packed = dht::packMsg(makeValue(state.range(0)));
    paired(
        state, msgpackBatch(packed.size()),
        [&] {
            // Both steps are timed, parsing the bytes and building a Value from the objects, since
            // rawUnpack also goes from bytes to a filled structure.
            auto oh = dht::unpackMsg(packed);
            Value v(oh.get());
            benchmark::DoNotOptimize(v.data.data());
        },
        [&] {
            RawValue v = rawUnpack(reinterpret_cast<const char*>(packed.data()), packed.size());
            benchmark::DoNotOptimize(v.data.data());
        });
}

// Manual time is required here: paired reports the library batch through SetIterationTime, while
// the default clock would also count the raw batch.
BENCHMARK(Pack)->Arg(16)->Arg(64 * 1024)->UseManualTime();
BENCHMARK(Unpack)->Arg(16)->Arg(64 * 1024)->UseManualTime();

// ---------------------------------------------------------------- query text

// Baseline: the same text split into its keyword and comma-separated items
// with the standard library, the least work any reader of this form does.
std::vector<std::string> rawSplit(const std::string& text)
{
    std::istringstream in(text);
    std::string keyword, item;
    in >> keyword;
    std::vector<std::string> items;
    // Skips blanks before each item, then reads up to the next comma; the loop ends when the text
    // is used up. "SELECT id,value_type,owner_pk,seq" gives four items, and an item such as
    // "id=42" stays whole.
    while (std::getline(in >> std::ws, item, ','))
        items.push_back(item);
    return items;
}

void queryParse(benchmark::State& state, const std::string& text, bool where)
{
    paired(
        state, 64,
        [&] {
            // A new object is built from the text on every call, so the parse is repeated each
            // time. Its address is handed to DoNotOptimize to keep the compiler from dropping the
            // unused result.
            if (where) {
                dht::Where w(text);
                benchmark::DoNotOptimize(&w);
            } else {
                dht::Select s(text);
                benchmark::DoNotOptimize(&s);
            }
        },
        [&] {
            auto items = rawSplit(text);
            benchmark::DoNotOptimize(items.data());
        });
}

void SelectParse(benchmark::State& state) { queryParse(state, "SELECT id,value_type,owner_pk,seq", false); }
void WhereParse(benchmark::State& state)
{
    queryParse(state, "WHERE id=42,value_type=3,seq=7,user_type=text/plain", true);
}

BENCHMARK(SelectParse)->UseManualTime();
BENCHMARK(WhereParse)->UseManualTime();

// ---------------------------------------------------------------- GnuTLS

// One 2048-bit key shared by both sides: the library key, and raw GnuTLS
// handles imported from its PEM export.
struct Keys {
    dht::crypto::PrivateKey key;
    gnutls_privkey_t raw_priv {nullptr};
    gnutls_pubkey_t raw_pub {nullptr};

    Keys() : key(dht::crypto::PrivateKey::generate(2048))
    {
        const Blob pem = key.serialize();
        gnutls_x509_privkey_t x509;
        gnutls_x509_privkey_init(&x509);
        // The datum only points at the PEM bytes, so pem must live until the import is done. The
        // cast is needed because gnutls_datum_t has no const form.
        const gnutls_datum_t dat {const_cast<uint8_t*>(pem.data()), static_cast<unsigned>(pem.size())};
        if (gnutls_x509_privkey_import(x509, &dat, GNUTLS_X509_FMT_PEM) != GNUTLS_E_SUCCESS)
            throw std::runtime_error("import");
        gnutls_privkey_init(&raw_priv);
        // AUTO_RELEASE passes ownership of x509 to raw_priv, which frees it in
        // gnutls_privkey_deinit. That is why the destructor releases just two handles.
        gnutls_privkey_import_x509(raw_priv, x509, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
        gnutls_pubkey_init(&raw_pub);
        gnutls_pubkey_import_privkey(raw_pub, raw_priv, 0, 0);
    }
    ~Keys()
    {
        gnutls_pubkey_deinit(raw_pub);
        gnutls_privkey_deinit(raw_priv);
    }
};

// The key pair is generated on the first call and then shared by all the benchmarks below. Each of
// them calls this while setting up, which keeps the slow RSA generation out of the timed loops.
Keys& keys()
{
    static Keys k;
    return k;
}

constexpr size_t CRYPTO_VALUE_SIZE = 1024;

// A view, not a copy: the Blob must outlive the datum and must not be resized meanwhile.
gnutls_datum_t datum(const Blob& b)
{
    return {const_cast<uint8_t*>(b.data()), static_cast<unsigned>(b.size())};
}

Blob rawSign(const Blob& data)
{
    const gnutls_datum_t dat = datum(data);
    gnutls_datum_t sig {nullptr, 0};
    // GnuTLS allocates the signature, so it is copied into a Blob and released with gnutls_free.
    if (gnutls_privkey_sign_data(keys().raw_priv, GNUTLS_DIG_SHA512, 0, &dat, &sig) != GNUTLS_E_SUCCESS)
        throw std::runtime_error("sign");
    Blob ret(sig.data, sig.data + sig.size);
    gnutls_free(sig.data);
    return ret;
}

bool rawVerify(const Blob& data, const Blob& signature)
{
    const gnutls_datum_t dat = datum(data), sig = datum(signature);
    // GnuTLS reports failure with a negative code. The algorithm has to match the one that made
    // the signature, as the callers pass signatures made by the library.
    return gnutls_pubkey_verify_data2(keys().raw_pub, GNUTLS_SIGN_RSA_SHA512, 0, &dat, &sig) >= 0;
}

// RSA block holding a fresh AES-256 key, then nonce, AES-GCM data and tag:
// the library's layout for data longer than one RSA block.
Blob rawEncrypt(const Blob& plain)
{
    uint8_t key_bytes[32], nonce[12];
    gnutls_rnd(GNUTLS_RND_KEY, key_bytes, sizeof(key_bytes));
    gnutls_rnd(GNUTLS_RND_NONCE, nonce, sizeof(nonce));
    const gnutls_datum_t key_dat {key_bytes, sizeof(key_bytes)};
    gnutls_datum_t block {nullptr, 0};
    if (gnutls_pubkey_encrypt_data(keys().raw_pub, 0, &key_dat, &block) != GNUTLS_E_SUCCESS)
        throw std::runtime_error("encrypt");
    // Room for the RSA block, the nonce, the data and the 16-byte tag. With a 2048-bit key the
    // block has 256 bytes, so 1,000 bytes of data give 256 + 12 + 1000 + 16 = 1284.
    Blob out(block.size + sizeof(nonce) + plain.size() + 16);
    std::memcpy(out.data(), block.data, block.size);
    std::memcpy(out.data() + block.size, nonce, sizeof(nonce));
    gnutls_free(block.data);

    gnutls_aead_cipher_hd_t h;
    gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_256_GCM, &key_dat);
    // Holds the room available on entry and the length written on return; GnuTLS appends the tag
    // to the encrypted data.
    size_t out_len = plain.size() + 16;
    if (gnutls_aead_cipher_encrypt(h, nonce, sizeof(nonce), nullptr, 0, 16, plain.data(), plain.size(),
                                   out.data() + block.size + sizeof(nonce), &out_len) != GNUTLS_E_SUCCESS)
        throw std::runtime_error("aead encrypt");
    gnutls_aead_cipher_deinit(h);
    return out;
}

Blob rawDecrypt(const Blob& cypher)
{
    // The RSA block is as long as the key, 2048 / 8 = 256 bytes, so this must change together with
    // the key size in Keys.
    constexpr size_t block_size = 256;
    const gnutls_datum_t block {const_cast<uint8_t*>(cypher.data()), block_size};
    gnutls_datum_t key_dat {nullptr, 0};
    if (gnutls_privkey_decrypt_data(keys().raw_priv, 0, &block, &key_dat) != GNUTLS_E_SUCCESS)
        throw std::runtime_error("decrypt");
    gnutls_aead_cipher_hd_t h;
    gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_256_GCM, &key_dat);
    gnutls_free(key_dat.data);
    const uint8_t* nonce = cypher.data() + block_size;
    const uint8_t* body = nonce + 12;
    // What remains is the encrypted data with its tag: of 1284 bytes, 1016 are left here and 1000
    // become plain text. The input needs at least 256 + 12 + 16 = 284 bytes, or the unsigned
    // subtractions wrap around.
    const size_t body_len = cypher.size() - block_size - 12;
    Blob plain(body_len - 16);
    size_t plain_len = plain.size();
    // Decryption also checks the tag, so changed bytes or a wrong key end in the exception.
    if (gnutls_aead_cipher_decrypt(h, nonce, 12, nullptr, 0, 16, body, body_len, plain.data(), &plain_len) !=
        GNUTLS_E_SUCCESS)
        throw std::runtime_error("aead decrypt");
    gnutls_aead_cipher_deinit(h);
    return plain;
}

void Sign(benchmark::State& state)
{
    Value v = makeValue(CRYPTO_VALUE_SIZE);
    v.sign(keys().key);
    // Read after a first signing, so that the raw side signs the bytes of a value already signed
    // with this key.
    const Blob to_sign = v.getToSign();
    paired(
        state, 1,
        [&] {
            v.sign(keys().key);
            benchmark::DoNotOptimize(v.signature.data());
        },
        [&] {
            Blob sig = rawSign(to_sign);
            benchmark::DoNotOptimize(sig.data());
        });
}

void Verify(benchmark::State& state)
{
    Value v = makeValue(CRYPTO_VALUE_SIZE);
    v.sign(keys().key);
    const Blob to_sign = v.getToSign();
    paired(
        state, 4,
        [&] {
            // Reset before every call, so that each check starts from a value whose signature is
            // marked as unchecked.
            v.signatureChecked = false;
            if (not v.checkSignature())
                state.SkipWithError("bad signature");
        },
        [&] {
            // Checks the library's own signature over the bytes from getToSign, which also
            // confirms that both sides work on the same message.
            if (not rawVerify(to_sign, v.signature))
                state.SkipWithError("bad signature");
        });
}

// Value::encrypt signs the value for its recipient, then encrypts the envelope.
void Encrypt(benchmark::State& state)
{
    Value v = makeValue(CRYPTO_VALUE_SIZE);
    const auto& pub = keys().key.getPublicKey();
    // Called for its effect on v: the encrypted result is dropped, and the bytes to sign and the
    // envelope are then read from v as this call left it.
    v.encrypt(keys().key, pub);
    const Blob to_sign = v.getToSign(), envelope = v.getToEncrypt();
    paired(
        state, 1,
        [&] {
            Value e = v.encrypt(keys().key, pub);
            benchmark::DoNotOptimize(e.cypher.data());
        },
        [&] {
            // The same two costly steps as in the library call. The new signature does not go into
            // the envelope, which was prepared before the loop.
            Blob sig = rawSign(to_sign);
            Blob c = rawEncrypt(envelope);
            benchmark::DoNotOptimize(sig.data());
            benchmark::DoNotOptimize(c.data());
        });
}

// Value::decrypt decrypts, reads the inner value and checks its signature.
void Decrypt(benchmark::State& state)
{
    Value v = makeValue(CRYPTO_VALUE_SIZE);
    Value e = v.encrypt(keys().key, keys().key.getPublicKey());
    const Blob to_sign = v.getToSign();
    const Blob cypher = rawEncrypt(v.getToEncrypt());
    paired(
        state, 1,
        [&] {
            // Clears the outcome of the previous call, so that every iteration decrypts again.
            e.decrypted = false;
            e.decryptedValue.reset();
            auto d = e.decrypt(keys().key);
            benchmark::DoNotOptimize(d.get());
        },
        [&] {
            Blob plain = rawDecrypt(cypher);
            benchmark::DoNotOptimize(plain.data());
            // The signature comes from v, which encrypt signed above. The raw side does not read
            // the inner value from the plain bytes, so that step counts for the library alone.
            if (not rawVerify(to_sign, v.signature))
                state.SkipWithError("bad signature");
        });
}

// The unit applies to the reported time only; the counters "lib" and "raw" remain in seconds.
BENCHMARK(Sign)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Verify)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Encrypt)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Decrypt)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
