// Cryptography of the library: digests, AES-GCM, key stretching, private and
// public keys, certificates and requests, revocation lists, OCSP records and trust lists.
#pragma once

#include <lorvane/infohash.h>
#include <lorvane/utils.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/ocsp.h>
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
#include <vector>
#include <string_view>
#include <set>
#include <ostream>
#include <chrono>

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
        const Blob& b = packedDer();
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
    // The DER form, exported once: every signed value packs its owner's key.
    const Blob& packedDer() const;

    mutable std::mutex idMutex_;
    mutable InfoHash cachedId_ {};
    mutable LongId cachedLongId_ {};
    mutable Blob cachedDer_ {};
    mutable std::atomic_bool idCached_ {false};
    mutable std::atomic_bool longIdCached_ {false};
    mutable std::atomic_bool derCached_ {false};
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

// ---- Certificates, requests, revocation lists, OCSP records and trust lists ----

// Kind of a subject alternative name.
enum class NameType { UNKNOWN = 0, EMAIL, DNS, URI, IP };

// PKCS #10 certificate signing request.
class CertificateRequest {
public:
    CertificateRequest();
    CertificateRequest(const uint8_t* data, size_t size);
    CertificateRequest(const Blob& data) : CertificateRequest(data.data(), data.size()) {}
    CertificateRequest(CertificateRequest&& o) noexcept : request(o.request) { o.request = nullptr; }
    CertificateRequest& operator=(CertificateRequest&& o) noexcept;
    ~CertificateRequest();

    void setName(const std::string& name);
    void setUID(const std::string& name);
    void setAltName(NameType type, const std::string& name);

    std::string getName() const;
    std::string getUID() const;

    void sign(const PrivateKey& key, const std::string& password = {});
    bool verify() const;

    Blob pack() const;
    std::string toString() const;

    gnutls_x509_crq_t get() const { return request; }

private:
    CertificateRequest(const CertificateRequest&) = delete;
    CertificateRequest& operator=(const CertificateRequest&) = delete;
    gnutls_x509_crq_t request {nullptr};
};

// OCSP request (RFC 6960), DER form.
class OcspRequest {
public:
    OcspRequest(const uint8_t* dat_ptr, size_t dat_size);
    ~OcspRequest();

    std::string toString(bool compact = true) const;
    Blob pack() const;
    Blob getNonce() const;

private:
    OcspRequest(const OcspRequest&) = delete;
    OcspRequest& operator=(const OcspRequest&) = delete;
    gnutls_ocsp_req_t request {nullptr};
};

// OCSP response (RFC 6960), DER form.
class OcspResponse {
public:
    OcspResponse(const uint8_t* dat_ptr, size_t dat_size);
    ~OcspResponse();

    Blob pack() const;
    std::string toString(bool compact = true) const;

    // Status in the first single response, without any check.
    gnutls_ocsp_cert_status_t getCertificateStatus() const;
    // Status after checking the response state, the nonce (when given), the signature
    // against the certificate's issuer and that the response is about this certificate.
    gnutls_ocsp_cert_status_t verifyDirect(const Certificate& crt, const Blob& nonce);

private:
    OcspResponse(const OcspResponse&) = delete;
    OcspResponse& operator=(const OcspResponse&) = delete;
    gnutls_ocsp_resp_t response {nullptr};
};

// One X.509 certificate, linked to its issuer.
struct Certificate {
    Certificate() noexcept {}
    // Takes ownership of the handle (explicit: a temporary would free it).
    explicit Certificate(gnutls_x509_crt_t crt) noexcept : cert(crt) {}
    Certificate(Certificate&& o) noexcept;
    Certificate(const Blob& crt) { unpack(crt.data(), crt.size()); }
    Certificate(std::string_view pem) { unpack(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()); }
    Certificate(const uint8_t* dat, size_t dat_size) { unpack(dat, dat_size); }
    Certificate& operator=(Certificate&& o) noexcept;
    ~Certificate();

    // Reads a chain (PEM or DER), subject first.
    void unpack(const uint8_t* dat, size_t dat_size);
    // Appends the PEM chain.
    void pack(Blob& b) const;
    Blob getPacked() const {
        Blob b;
        pack(b);
        return b;
    }

    template <typename Packer>
    void msgpack_pack(Packer& p) const {
        Blob b = getPacked();
        p.pack_bin(b.size());
        p.pack_bin_body(reinterpret_cast<const char*>(b.data()), b.size());
    }
    void msgpack_unpack(const msgpack::object& o);

    explicit operator bool() const { return cert != nullptr; }

    const PublicKey& getPublicKey() const;
    const std::shared_ptr<PublicKey>& getSharedPublicKey() const;

    const InfoHash& getId() const;
    const LongId& getLongId() const;

    Blob getSerialNumber() const;

    std::string getName() const;
    std::string getUID() const;
    std::string getIssuerName() const;
    std::string getIssuerUID() const;
    std::vector<std::pair<NameType, std::string>> getAltNames() const;

    std::chrono::system_clock::time_point getActivation() const;
    std::chrono::system_clock::time_point getExpiration() const;

    bool isCA() const;

    std::string toString(bool chain = true) const;
    std::string print() const;

    // Records to_revoke in this authority's revocation list and signs it again.
    void revoke(const PrivateKey& key, const Certificate& to_revoke);
    std::vector<std::shared_ptr<RevocationList>> getRevocationLists() const;
    void addRevocationList(RevocationList&& list);
    void addRevocationList(std::shared_ptr<RevocationList> list);

    static Certificate generate(const PrivateKey& key, const std::string& name = "dhtnode",
                                const Identity& ca = {}, bool is_ca = false, int64_t validity = 0);
    static Certificate generate(const CertificateRequest& request, const Identity& ca,
                                int64_t validity = 0);

    // New handle owned by the caller, or null.
    gnutls_x509_crt_t getCopy() const;
    std::vector<gnutls_x509_crt_t> getChain(bool copy = false) const;
    std::pair<std::vector<gnutls_x509_crt_t>, std::vector<gnutls_x509_crl_t>>
    getChainWithRevocations(bool copy = false) const;

    gnutls_digest_algorithm_t getPreferredDigest() const;

    // DER request for this certificate and the nonce it carries.
    std::pair<std::string, Blob> generateOcspRequest(gnutls_x509_crt_t& issuer);

    void setValidity(const Identity& ca, int64_t validity);
    void setValidity(const PrivateKey& key, int64_t validity);

    gnutls_x509_crt_t cert {nullptr};
    std::shared_ptr<Certificate> issuer {};
    std::shared_ptr<OcspResponse> ocspResponse {};

private:
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    // Replaces the handle by a re-imported copy of itself, so that GnuTLS's cached
    // raw names match what it signed.
    void reload();

    // Guards the first computation of the cached ids, which several threads
    // may ask for at once.
    mutable std::mutex idMutex_ {};
    mutable InfoHash cachedId_ {};
    mutable LongId cachedLongId_ {};
    mutable std::atomic_bool idCached_ {false};
    mutable std::atomic_bool longIdCached_ {false};

    // Orders revocation lists by CRL number, compared as numbers.
    struct crlNumberCmp {
        bool operator()(const std::shared_ptr<RevocationList>& lhs,
                        const std::shared_ptr<RevocationList>& rhs) const;
    };
    std::set<std::shared_ptr<RevocationList>, crlNumberCmp> revocation_lists;

    mutable std::mutex publicKeyMutex_ {};
    mutable std::shared_ptr<PublicKey> publicKey_ {};
};

// X.509 certificate revocation list.
class RevocationList {
public:
    using clock = std::chrono::system_clock;
    using time_point = clock::time_point;
    using duration = clock::duration;

    RevocationList();
    RevocationList(const Blob& b);
    RevocationList(RevocationList&& o) noexcept : crl(o.crl) { o.crl = nullptr; }
    ~RevocationList();

    void pack(Blob& b) const;
    void unpack(const uint8_t* dat, size_t dat_size);
    Blob getPacked() const {
        Blob b;
        pack(b);
        return b;
    }
    void msgpack_unpack(const msgpack::object& o);

    bool isRevoked(const Certificate& crt) const;
    // A minimum time point stands for now. The list must be signed again afterwards.
    void revoke(const Certificate& crt, time_point t = time_point::min());

    std::string getIssuerName() const;
    std::string getIssuerUID() const;

    time_point getUpdateTime() const;
    time_point getNextUpdateTime() const;

    // A zero validity period means until the authority certificate expires.
    void sign(const PrivateKey& key, const Certificate& ca, duration validity_period = {});
    // Throws CryptoException when the identity lacks its key or its certificate.
    void sign(const Identity& id);

    bool isSignedBy(const Certificate& issuer) const;

    // CRL number, big-endian bytes as GnuTLS reports them.
    Blob getNumber() const;

    std::string toString() const;

    gnutls_x509_crl_t get() { return crl; }
    // New handle owned by the caller, or null.
    gnutls_x509_crl_t getCopy() const;

private:
    RevocationList(const RevocationList&) = delete;
    RevocationList& operator=(const RevocationList&) = delete;
    gnutls_x509_crl_t crl {nullptr};
};

// Trusted authorities with their revocation lists.
class TrustList {
public:
    struct VerifyResult {
        int ret;
        unsigned result;
        bool hasError() const { return ret < 0; }
        bool isValid() const { return !hasError() && !(result & GNUTLS_CERT_INVALID); }
        explicit operator bool() const { return isValid(); }
        std::string toString() const;
        friend std::ostream& operator<<(std::ostream& s, const VerifyResult& h);
    };

    TrustList();
    TrustList(TrustList&& o) noexcept : trust(o.trust) { o.trust = nullptr; }
    TrustList& operator=(TrustList&& o) noexcept;
    ~TrustList();

    /**
     * Trusts the certificate and each issuer of its chain, with the revocation lists
     * they hold. Returns false when something given could not be stored, above all a
     * revocation list that no authority of this list verifies: such a list is left
     * out, so the certificates it revokes still verify as valid. The authorities are
     * trusted either way.
     */
    bool add(const Certificate& crt);
    /**
     * Adds a revocation list once an authority of this list verifies it (issuer known,
     * signature good, not issued in the future). Returns false when none does or the
     * list was never signed: the list is not held and revokes nothing here.
     */
    bool add(const RevocationList& crl);
    void remove(const Certificate& crt, bool parents = true);
    VerifyResult verify(const Certificate& crt) const;

private:
    TrustList(const TrustList&) = delete;
    TrustList& operator=(const TrustList&) = delete;
    gnutls_x509_trust_list_t trust {nullptr};
};

std::ostream& operator<<(std::ostream& s, const TrustList::VerifyResult& h);

Identity generateIdentity(const std::string& name, const Identity& ca, unsigned key_length, bool is_ca);
Identity generateIdentity(const std::string& name = "dhtnode", const Identity& ca = {},
                          unsigned key_length = 4096);
Identity generateEcIdentity(const std::string& name, const Identity& ca, bool is_ca);
Identity generateEcIdentity(const std::string& name = "dhtnode", const Identity& ca = {});

// Writes path + ".pem" (the private key, mode 0600) and path + ".crt" (the chain).
// Throws CryptoException when the identity is incomplete or a file cannot be written.
void saveIdentity(const Identity& id, const std::string& path, const std::string& privkey_password = {});

} // namespace crypto
} // namespace dht
