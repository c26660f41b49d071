// Cryptographic primitives of the library: digests, AES-GCM, key stretching,
// and the private and public key wrappers around GnuTLS.
#pragma once

#include <lorvane/infohash.h>
#include <lorvane/utils.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <msgpack.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace dht {
namespace crypto {

class CryptoException : public std::runtime_error {
public:
    explicit CryptoException(const std::string& str) : std::runtime_error(str) {}
    explicit CryptoException(const char* str) : std::runtime_error(str) {}
    CryptoException(const CryptoException&) = default;
    CryptoException& operator=(const CryptoException&) = default;
};

/** Failure of decryption itself (bad key, bad data, failed authentication). */
class DecryptError : public CryptoException {
public:
    explicit DecryptError(const std::string& str) : CryptoException(str) {}
    explicit DecryptError(const char* str) : CryptoException(str) {}
    DecryptError(const DecryptError&) = default;
    DecryptError& operator=(const DecryptError&) = default;
};

// Certificate-side classes share the key handles (defined with certificates).
struct Certificate;
class CertificateRequest;
class RevocationList;
class OcspRequest;
class OcspResponse;
class TrustList;
struct PrivateKey;
struct PublicKey;

/** A private key and its certificate; either may be empty. */
using Identity = std::pair<std::shared_ptr<PrivateKey>, std::shared_ptr<Certificate>>;

/** A public key: verifies signatures and encrypts to its owner. */
struct PublicKey
{
    /** A new handle holding no key yet. */
    PublicKey();
    PublicKey(const uint8_t* data, size_t data_length);
    explicit PublicKey(const Blob& data) : PublicKey(data.data(), data.size()) {}
    PublicKey(PublicKey&& o) noexcept;
    PublicKey& operator=(PublicKey&& o) noexcept;
    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;
    ~PublicKey();

    /** A handle is present (false only once moved from). */
    explicit operator bool() const { return pk != nullptr; }

    bool operator==(const PublicKey& o) const;
    bool operator!=(const PublicKey& o) const { return !(*this == o); }

    /** SHA-1 key id, computed once. */
    const InfoHash& getId() const;
    /** SHA-256 key id, computed once. */
    const LongId& getLongId() const;

    /** Appends the DER SubjectPublicKeyInfo to out. */
    void pack(Blob& out) const;
    int pack(uint8_t* out, size_t* out_len) const;
    /** Reads a PEM or DER public key into the handle. */
    void unpack(const uint8_t* data, size_t data_size);

    /** PEM text of the key. */
    std::string toString() const;

    template <typename Packer>
    void msgpack_pack(Packer& p) const
    {
        Blob b;
        pack(b);
        p.pack_bin(b.size());
        p.pack_bin_body(reinterpret_cast<const char*>(b.data()), b.size());
    }
    void msgpack_unpack(const msgpack::object& o);

    bool checkSignature(const uint8_t* data, size_t data_len, const uint8_t* signature, size_t signature_len) const;
    bool checkSignature(const Blob& data, const Blob& signature) const {
        return checkSignature(data.data(), data.size(), signature.data(), signature.size());
    }

    Blob encrypt(const uint8_t* data, size_t data_len) const;
    Blob encrypt(const Blob& data) const { return encrypt(data.data(), data.size()); }

    /** Encrypts one raw RSA block; dst_size must be the block size. */
    void encryptBloc(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) const;

    gnutls_digest_algorithm_t getPreferredDigest() const;

    /** The GnuTLS handle; shared with certificates, requests and trust lists. */
    gnutls_pubkey_t pk {nullptr};

private:
    void resetIds();

    mutable std::mutex idMutex_;
    mutable InfoHash cachedId_ {};
    mutable LongId cachedLongId_ {};
    mutable std::atomic_bool idCached_ {false};
    mutable std::atomic_bool longIdCached_ {false};
};

/** A private key: signs, decrypts and derives its public key. */
struct PrivateKey
{
    /** No key. */
    PrivateKey();
    /** Takes ownership of the X.509 handle. */
    explicit PrivateKey(gnutls_x509_privkey_t key);
    /** Imports PEM or DER; password may be null (or empty) for an unencrypted key. */
    PrivateKey(const uint8_t* src, size_t src_size, const char* password = nullptr);
    explicit PrivateKey(const Blob& src, const std::string& password = {})
        : PrivateKey(src.data(), src.size(), password.empty() ? nullptr : password.c_str()) {}
    PrivateKey(PrivateKey&& o) noexcept;
    PrivateKey& operator=(PrivateKey&& o) noexcept;
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    ~PrivateKey();

    /** A key is loaded. */
    explicit operator bool() const { return key != nullptr; }

    /** SHA-512 signature of the data. */
    Blob sign(const uint8_t* data, size_t data_length) const;
    Blob sign(const Blob& data) const { return sign(data.data(), data.size()); }

    /** Reverses PublicKey::encrypt. */
    Blob decrypt(const uint8_t* cypher, size_t cypher_length) const;
    Blob decrypt(const Blob& cypher) const { return decrypt(cypher.data(), cypher.size()); }

    /** Decrypts one raw RSA block. */
    Blob decryptBloc(const uint8_t* src, size_t src_size) const;

    /** PKCS #8 PEM; encrypted (PBES2, AES-256) when password is not empty. */
    Blob serialize(const std::string& password = {}) const;
    int serialize(uint8_t* out, size_t* out_len, const std::string& password = {}) const;

    const std::shared_ptr<PublicKey>& getSharedPublicKey() const;
    const PublicKey& getPublicKey() const { return *getSharedPublicKey(); }

    /** A new RSA key of key_length bits. */
    static PrivateKey generate(unsigned key_length = 4096);
    /** A new elliptic-curve key. */
    static PrivateKey generateEC();

private:
    friend struct Certificate;
    friend class CertificateRequest;
    friend class RevocationList;

    void freeHandles();

    gnutls_privkey_t key {nullptr};
    gnutls_x509_privkey_t x509_key {nullptr};

    mutable std::mutex publicKeyMutex_;
    mutable std::shared_ptr<PublicKey> publicKey_;
};

// Digests

/** Digest of data, cut to at most hash_length bytes (SHA-1, SHA-256 or SHA-512 by length). */
Blob hash(const Blob& data, size_t hash_length);
/** Digest written into hash, whose capacity is hash_length. */
void hash(const uint8_t* data, size_t data_length, uint8_t* hash, size_t hash_length);

gnutls_digest_algorithm_t gnutlsHashAlgo(size_t length);
size_t gnutlsHashSize(gnutls_digest_algorithm_t algo);

// AES-GCM

/** Allowed AES key sizes in bytes. */
static constexpr std::array<size_t, 3> AES_LENGTHS {{128 / 8, 192 / 8, 256 / 8}};
static constexpr size_t PASSWORD_SALT_LENGTH {16};

/** The largest allowed AES key size not above max; 0 when none fits. */
constexpr size_t aesKeySize(size_t max)
{
    size_t aes_key_len = 0;
    for (size_t s : AES_LENGTHS) {
        if (s <= max)
            aes_key_len = s;
        else
            break;
    }
    return aes_key_len;
}

bool aesKeySizeGood(size_t key_size);

/** 12-byte random IV, ciphertext, 16-byte GCM tag. */
Blob aesEncrypt(const uint8_t* data, size_t data_length, const Blob& key);
inline Blob aesEncrypt(const Blob& data, const Blob& key) { return aesEncrypt(data.data(), data.size(), key); }
/** 16-byte salt followed by the AES-GCM blob under the key stretched from the password. */
Blob aesEncrypt(const Blob& data, const std::string& password);

Blob aesDecrypt(const uint8_t* data, size_t data_length, const Blob& key);
inline Blob aesDecrypt(const Blob& data, const Blob& key) { return aesDecrypt(data.data(), data.size(), key); }
Blob aesDecrypt(const uint8_t* data, size_t data_length, const std::string& password);
inline Blob aesDecrypt(const Blob& data, const std::string& password) { return aesDecrypt(data.data(), data.size(), password); }

/** argon2i key stretching; an empty salt is filled with fresh random bytes. */
Blob stretchKey(const std::string& password, Blob& salt, size_t key_length);

// Random bytes and byte order

/**
 * Uniform byte distribution used with a per-call std::random_device.
 * One instance per thread, so concurrent draws never share distribution state.
 */
extern thread_local std::uniform_int_distribution<int> rand_byte;

/** n random bytes from the system random device. */
Blob randomBytes(size_t n);

enum class Endian : uint32_t { LITTLE = 0, BIG = 1 };

/** Reverses the bytes of value for Endian::BIG (hosts are little-endian). */
template <typename T>
T endian(T value, Endian order)
{
    if (order == Endian::BIG) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &value, sizeof(T));
        std::reverse(b, b + sizeof(T));
        std::memcpy(&value, b, sizeof(T));
    }
    return value;
}

} // namespace crypto
} // namespace dht
