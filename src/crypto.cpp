/*
 * Implements hashing, AES-GCM, key pairs, certificates, requests, revocation lists, OCSP records
 * and trust lists on top of GnuTLS, Nettle and Argon2. The classes own raw GnuTLS handles, and a
 * null handle marks an empty or moved-from object. A private key or certificate derives its public
 * key lazily, and key ids are cached behind atomic flags and a mutex. Certificates link to their
 * issuers through shared pointers, so chain operations walk those links from the leaf upwards.
 * After signing, certificates and revocation lists are exported and read back. Failures mostly
 * surface as CryptoException, or DecryptError when decryption fails.
 */
#include <lorvane/crypto.h>

#include <argon2.h>
#include <gnutls/crypto.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <sstream>
#include <cerrno>
#include <iostream>
#include <limits>

namespace dht {
namespace crypto {

namespace {

// Layout of an encrypted blob: 12 bytes of IV, the ciphertext, which is as long as the plaintext,
// then 16 bytes of tag. Ten bytes of data thus give 38. aesEncrypt() and aesDecrypt() both compute
// their offsets from these two sizes, so changing either makes existing blobs unreadable.
constexpr size_t AES_IV_SIZE {12};
constexpr size_t AES_TAG_SIZE {GCM_DIGEST_SIZE};

// Nettle keeps the key-size-generic GCM-AES interface for compatibility only;
// it is still the one that picks AES-128/192/256 from the key length.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void gcmSetup(gcm_aes_ctx& ctx, const Blob& key, const uint8_t* iv)
{
    // The key goes first because GCM derives its hash table from it; setting the IV then starts a
    // new message by resetting the counter and the lengths. The length of the key is not checked
    // here, so callers test it with aesKeySizeGood() beforehand.
    gcm_aes_set_key(&ctx, key.size(), key.data());
    gcm_aes_set_iv(&ctx, AES_IV_SIZE, iv);
}
void gcmEncrypt(gcm_aes_ctx& ctx, size_t len, uint8_t* dst, const uint8_t* src) { gcm_aes_encrypt(&ctx, len, dst, src); }
void gcmDecrypt(gcm_aes_ctx& ctx, size_t len, uint8_t* dst, const uint8_t* src) { gcm_aes_decrypt(&ctx, len, dst, src); }
// Feeds associated data, which GCM has to receive before the message itself.
void gcmUpdate(gcm_aes_ctx& ctx, size_t len, const uint8_t* ad) { gcm_aes_update(&ctx, len, ad); }
void gcmDigest(gcm_aes_ctx& ctx, uint8_t* digest) { gcm_aes_digest(&ctx, AES_TAG_SIZE, digest); }
#pragma GCC diagnostic pop

std::string errorText(int err) { return gnutls_strerror(err); }

// GnuTLS declares the data as non-const even for input, so the const is cast away. The datum
// borrows the bytes and must not outlive them. The size is narrowed to unsigned, so a length above
// that range has to be refused before the call, as sign() does.
gnutls_datum_t toDatum(const uint8_t* data, size_t size)
{
    return gnutls_datum_t {const_cast<uint8_t*>(data), static_cast<unsigned>(size)};
}

// A datum GnuTLS allocates for its output, freed on every path out.
class OwnedDatum {
public:
    OwnedDatum() = default;
    // Copying is deleted because two owners would free the same buffer.
    OwnedDatum(const OwnedDatum&) = delete;
    OwnedDatum& operator=(const OwnedDatum&) = delete;
    // gnutls_free() accepts null, so a datum that was not filled needs no test.
    ~OwnedDatum() { gnutls_free(dat_.data); }

    // Hands the address to a GnuTLS output parameter. It does not free what is already held, so
    // reset() must come before the same object is passed a second time.
    gnutls_datum_t* out() { return &dat_; }
    void reset()
    {
        gnutls_free(dat_.data);
        dat_ = {nullptr, 0};
    }
    const gnutls_datum_t& get() const { return dat_; }
    Blob blob() const { return Blob(dat_.data, dat_.data + dat_.size); }
    std::string str() const
    {
        return dat_.data ? std::string(reinterpret_cast<const char*>(dat_.data), dat_.size) : std::string();
    }

private:
    gnutls_datum_t dat_ {nullptr, 0};
};

// A key id computed once, however many threads ask first: the bytes are stored before
// the flag is set, so a reader that sees the flag sees the id. `read` fills the id and
// its size and gives a GnuTLS error code; `what` starts both error texts.
template <typename Id, typename Read>
const Id& cachedKeyId(bool has_key, std::atomic_bool& cached, Id& value, std::mutex& mutex, const char* what,
                      Read read)
{
    // Fast path without the mutex. Without a key the value is returned as it stands and nothing is
    // marked as cached.
    if (!has_key || cached.load())
        return value;
    std::lock_guard<std::mutex> lock(mutex);
    // Checked again under the lock: another thread may have finished while this one waited, and
    // writing the value again would race with readers that already hold the reference.
    if (cached.load())
        return value;
    // Filled locally first, so that an error or a wrong length leaves the shared value and flag
    // untouched and the next call tries again.
    Id id;
    size_t sz = id.size();
    if (int err = read(id.data(), &sz))
        throw CryptoException(std::string(what) + errorText(err));
    if (sz != id.size())
        throw CryptoException(std::string(what) + "wrong output length.");
    value = id;
    cached.store(true);
    return value;
}

// Reads a key, certificate or list packed as BIN in place, any other form through a copy.
template <typename T>
void unpackObject(T& into, const msgpack::object& o)
{
    // The BIN bytes belong to the msgpack object and are read where they lie, so unpack() must be
    // done with them when it returns.
    if (o.type == msgpack::type::BIN) {
        into.unpack(reinterpret_cast<const uint8_t*>(o.via.bin.ptr), o.via.bin.size);
    } else {
        Blob dat = unpackBlob(o);
        into.unpack(dat.data(), dat.size());
    }
}

// Bytes in one RSA block, from what GnuTLS reports of a key: its algorithm (negative
// when unreadable) and its size in bits. Only RSA keys encrypt and decrypt.
size_t rsaBlockSize(int algo, unsigned key_bits)
{
    // The negative case is tested first, as an error code also differs from RSA and would
    // otherwise be reported as a wrong key type.
    if (algo < 0)
        throw CryptoException("Can't read public key length !");
    if (algo != GNUTLS_PK_RSA)
        throw CryptoException("Must be an RSA key");
    // A 2048-bit key gives 256 bytes, which is also the length of what it encrypts to.
    return key_bits / 8;
}

// Wraps an X.509 private key into a new generic handle, which signs and decrypts.
// False when that fails; key is then null or a handle for the caller to free.
bool importGenericKey(gnutls_privkey_t& key, gnutls_x509_privkey_t x509_key)
{
    if (gnutls_privkey_init(&key) != GNUTLS_E_SUCCESS) {
        // Nulled so that freeHandles(), which tests for null, does not free a handle that was not
        // created.
        key = nullptr;
        return false;
    }
    // The copy flag gives the generic key its own material, so the two handles can be freed
    // independently and in either order.
    return gnutls_privkey_import_x509(key, x509_key, GNUTLS_PRIVKEY_IMPORT_COPY) == GNUTLS_E_SUCCESS;
}

// A new X.509 private key; `kind` names the pair in the error text.
gnutls_x509_privkey_t generateX509Key(gnutls_pk_algorithm_t algo, unsigned bits, const char* kind)
{
    gnutls_x509_privkey_t k;
    if (gnutls_x509_privkey_init(&k) != GNUTLS_E_SUCCESS)
        throw CryptoException("Can't initialize private key.");
    int err = gnutls_x509_privkey_generate(k, algo, bits, 0);
    if (err != GNUTLS_E_SUCCESS) {
        gnutls_x509_privkey_deinit(k);
        throw CryptoException(std::string("Can't generate ") + kind + " key pair: " + errorText(err));
    }
    // Ownership passes to the caller: generate() and generateEC() wrap the handle at once in a
    // PrivateKey.
    return k;
}

} // namespace

// Digests

gnutls_digest_algorithm_t gnutlsHashAlgo(size_t length)
{
    // Picks the shortest of the three digests that covers the length: up to 20 bytes gives SHA-1,
    // 21 to 32 gives SHA-256, and 33 or more gives SHA-512, even beyond its 64 bytes.
    if (length > 32)
        return GNUTLS_DIG_SHA512;
    if (length > 20)
        return GNUTLS_DIG_SHA256;
    return GNUTLS_DIG_SHA1;
}

// Digest length in bytes, to be kept in step with gnutlsHashAlgo(): a digest added there without a
// case here would get 0, and hash() would allocate an empty buffer for it.
size_t gnutlsHashSize(gnutls_digest_algorithm_t algo)
{
    switch (algo) {
    case GNUTLS_DIG_SHA1: return 20;
    case GNUTLS_DIG_SHA256: return 32;
    case GNUTLS_DIG_SHA512: return 64;
    default: return 0;
    }
}

// Computes the full digest, then keeps its first hash_length bytes. Asking for 25 bytes computes
// the 32 of SHA-256 and returns 25. Asking for 100 computes SHA-512 and returns 64, so the result
// can be shorter than requested.
Blob hash(const Blob& data, size_t hash_length)
{
    auto algo = gnutlsHashAlgo(hash_length);
    size_t res_size = gnutlsHashSize(algo);
    Blob res(res_size);
    const gnutls_datum_t gdat = toDatum(data.data(), data.size());
    if (auto err = gnutls_fingerprint(algo, &gdat, res.data(), &res_size))
        throw CryptoException(std::string("Can't compute hash: ") + errorText(err));
    res.resize(std::min(hash_length, res_size));
    return res;
}

// Writes straight into the caller's buffer and, unlike the overload above, does not truncate. The
// buffer has to hold the whole digest: with a length of 25, SHA-256 is chosen, its 32 bytes do not
// fit and the GnuTLS error is thrown. Lengths of 20, 32 and 64 match a digest exactly.
void hash(const uint8_t* data, size_t data_length, uint8_t* hash, size_t hash_length)
{
    auto algo = gnutlsHashAlgo(hash_length);
    const gnutls_datum_t gdat = toDatum(data, data_length);
    if (auto err = gnutls_fingerprint(algo, &gdat, hash, &hash_length))
        throw CryptoException(std::string("Can't compute hash: ") + errorText(err));
}

// Random bytes

thread_local std::uniform_int_distribution<int> rand_byte {0, std::numeric_limits<uint8_t>::max()};

// Draws one number from the system's random device per byte. The distribution works on int because
// the standard does not provide for uint8_t there, and it is thread_local so that threads do not
// share its state.
Blob randomBytes(size_t n)
{
    std::random_device rdev;
    Blob ret(n);
    std::generate(ret.begin(), ret.end(), [&] { return static_cast<uint8_t>(rand_byte(rdev)); });
    return ret;
}

// AES-GCM

bool aesKeySizeGood(size_t key_size)
{
    return std::find(AES_LENGTHS.begin(), AES_LENGTHS.end(), key_size) != AES_LENGTHS.end();
}

// Encrypts under a fresh random IV, so the same data and key give a different blob on the next
// call; repeating an IV under one key breaks GCM. The IV is stored in the clear at the front,
// where aesDecrypt() reads it. A key of the wrong length raises DecryptError on this side too.
Blob aesEncrypt(const uint8_t* data, size_t data_length, const Blob& key)
{
    if (!aesKeySizeGood(key.size()))
        throw DecryptError("Wrong key size");

    Blob ret(data_length + AES_IV_SIZE + AES_TAG_SIZE);
    {
        Blob iv = randomBytes(AES_IV_SIZE);
        std::copy(iv.begin(), iv.end(), ret.begin());
    }
    gcm_aes_ctx ctx;
    gcmSetup(ctx, key, ret.data());
    gcmEncrypt(ctx, data_length, ret.data() + AES_IV_SIZE, data);
    // The tag is taken after the last byte is encrypted, since it covers the ciphertext and its
    // length.
    gcmDigest(ctx, ret.data() + AES_IV_SIZE + data_length);
    return ret;
}

// Password form: the salt, followed by the blob of the key-based overload. stretchKey() fills the
// empty salt, which has to travel with the result because decryption needs it to derive the same
// 32-byte key.
Blob aesEncrypt(const Blob& data, const std::string& password)
{
    Blob salt;
    Blob key = stretchKey(password, salt, 256 / 8);
    Blob encrypted = aesEncrypt(data, key);
    salt.reserve(salt.size() + encrypted.size());
    salt.insert(salt.end(), encrypted.begin(), encrypted.end());
    return salt;
}

Blob aesDecrypt(const uint8_t* data, size_t data_length, const Blob& key)
{
    if (!aesKeySizeGood(key.size()))
        throw DecryptError("Wrong key size");
    // At least one byte of ciphertext is required, which also keeps the unsigned subtraction below
    // from wrapping around.
    if (data_length <= AES_IV_SIZE + AES_TAG_SIZE)
        throw DecryptError("Wrong data size");

    const size_t plain_size = data_length - AES_IV_SIZE - AES_TAG_SIZE;
    const uint8_t* iv = data;
    // For a blob of 38 bytes, plain_size is 10 and the tag starts at offset 22.
    const uint8_t* tag = data + AES_IV_SIZE + plain_size;
    uint8_t digest[AES_TAG_SIZE];
    Blob ret(plain_size);

    gcm_aes_ctx ctx;
    gcmSetup(ctx, key, iv);
    // The plaintext is produced before the tag has been compared, so ret must not leave this
    // function until a comparison succeeds.
    gcmDecrypt(ctx, plain_size, ret.data(), data + AES_IV_SIZE);
    gcmDigest(ctx, digest);
    // Constant-time comparison: a timing difference would leak how much of a forged tag is right.
    if (memeql_sec(digest, tag, AES_TAG_SIZE))
        return ret;

    // Alternate tag form: the plaintext also authenticated as associated data.
    {
        Blob scratch(plain_size);
        gcm_aes_ctx ctx2;
        gcmSetup(ctx2, key, iv);
        gcmUpdate(ctx2, ret.size(), ret.data());
        gcmEncrypt(ctx2, ret.size(), scratch.data(), ret.data());
        gcmDigest(ctx2, digest);
    }
    if (memeql_sec(digest, tag, AES_TAG_SIZE))
        return ret;
    throw DecryptError("Can't decrypt data");
}

Blob aesDecrypt(const uint8_t* data, size_t data_length, const std::string& password)
{
    // Refuses input with nothing after the salt, and so keeps the remaining length passed on below
    // from wrapping.
    if (data_length <= PASSWORD_SALT_LENGTH)
        throw DecryptError("Wrong data size");
    Blob salt {data, data + PASSWORD_SALT_LENGTH};
    Blob key = stretchKey(password, salt, 256 / 8);
    return aesDecrypt(data + PASSWORD_SALT_LENGTH, data_length - PASSWORD_SALT_LENGTH, key);
}

// Derives a key with Argon2i: 16 passes over 64 MiB in one lane give 32 bytes, which hash() then
// brings to key_length. An empty salt is filled with random bytes and handed back through the
// reference; a given one is used as it is, which makes the result repeatable. The cost settings
// act as part of the stored format: with other values, data encrypted earlier could no longer be
// decrypted.
Blob stretchKey(const std::string& password, Blob& salt, size_t key_length)
{
    if (salt.empty())
        salt = randomBytes(PASSWORD_SALT_LENGTH);
    Blob res(32);
    auto ret = argon2i_hash_raw(16, 64 * 1024, 1, password.data(), password.size(), salt.data(), salt.size(),
                                res.data(), res.size());
    if (ret != ARGON2_OK)
        throw CryptoException("Can't compute argon2i !");
    return hash(res, key_length);
}

// PrivateKey

PrivateKey::PrivateKey() {}

// Takes ownership of k, even when it throws: the destructor does not run for a constructor that
// fails, so both handles are freed by hand.
PrivateKey::PrivateKey(gnutls_x509_privkey_t k) : x509_key(k)
{
    if (!x509_key)
        throw CryptoException("Can't load generic private key !");
    if (!importGenericKey(key, x509_key)) {
        freeHandles();
        throw CryptoException("Can't load generic private key !");
    }
}

// Accepts PEM or DER, encrypted or not. The format is not known beforehand, so PEM is tried first
// and DER second, and both error codes are kept for the message. The generic handle is made last,
// from the loaded X.509 key.
PrivateKey::PrivateKey(const uint8_t* src, size_t src_size, const char* password)
{
    if (gnutls_x509_privkey_init(&x509_key) != GNUTLS_E_SUCCESS) {
        x509_key = nullptr;
        throw CryptoException("Can't initialize private key !");
    }

    // An empty password means an unencrypted key, as serialize() writes it.
    const bool has_password = password && *password;
    const unsigned flags = has_password
        ? (GNUTLS_PKCS_PKCS12_3DES | GNUTLS_PKCS_PKCS12_ARCFOUR | GNUTLS_PKCS_PKCS12_RC2_40
           | GNUTLS_PKCS_PBES2_AES_128 | GNUTLS_PKCS_PBES2_AES_192 | GNUTLS_PKCS_PBES2_AES_256)
        : GNUTLS_PKCS_PLAIN;
    const char* pass = has_password ? password : nullptr;

    const gnutls_datum_t dt = toDatum(src, src_size);
    int err_pem = gnutls_x509_privkey_import2(x509_key, &dt, GNUTLS_X509_FMT_PEM, pass, flags);
    if (err_pem != GNUTLS_E_SUCCESS) {
        int err_der = gnutls_x509_privkey_import2(x509_key, &dt, GNUTLS_X509_FMT_DER, pass, flags);
        if (err_der != GNUTLS_E_SUCCESS) {
            freeHandles();
            // Either attempt may be the one that recognised the container and failed on the
            // password, so both codes are tested. Callers can then tell a failed decryption from a
            // malformed key by the exception type.
            if (err_pem == GNUTLS_E_DECRYPTION_FAILED || err_der == GNUTLS_E_DECRYPTION_FAILED)
                throw DecryptError("Can't decrypt private key");
            throw CryptoException(std::string("Can't load private key: PEM: ") + errorText(err_pem)
                                  + " DER: " + errorText(err_der));
        }
    }

    if (!importGenericKey(key, x509_key)) {
        freeHandles();
        throw CryptoException("Can't load generic private key !");
    }
}

// The cached public key is not carried over, so the new object derives it again on demand.
PrivateKey::PrivateKey(PrivateKey&& o) noexcept : key(o.key), x509_key(o.x509_key)
{
    o.key = nullptr;
    o.x509_key = nullptr;
    // The source holds no key any more, so it must not report one.
    std::lock_guard<std::mutex> lock(o.publicKeyMutex_);
    o.publicKey_.reset();
}

PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept
{
    if (this != &o) {
        // The old handles are freed before the pointers are overwritten, or they would leak, and
        // the public key cached from them is dropped too. The two mutexes are taken one after the
        // other and not together, so there is no lock order to respect.
        freeHandles();
        {
            std::lock_guard<std::mutex> lock(publicKeyMutex_);
            publicKey_.reset();
        }
        key = o.key;
        x509_key = o.x509_key;
        o.key = nullptr;
        o.x509_key = nullptr;
        std::lock_guard<std::mutex> lock(o.publicKeyMutex_);
        o.publicKey_.reset();
    }
    return *this;
}

PrivateKey::~PrivateKey()
{
    freeHandles();
}

void PrivateKey::freeHandles()
{
    // The pointers are nulled after freeing, so that a later call, such as the destructor's, frees
    // nothing twice.
    if (key) {
        gnutls_privkey_deinit(key);
        key = nullptr;
    }
    if (x509_key) {
        gnutls_x509_privkey_deinit(x509_key);
        x509_key = nullptr;
    }
}

Blob PrivateKey::sign(const uint8_t* data, size_t data_length) const
{
    if (!key)
        throw CryptoException("Can't sign data: no private key set !");
    // The datum length is unsigned, so a longer input would be cut and the signature would cover
    // just a part of it.
    if (data_length > std::numeric_limits<unsigned>::max())
        throw CryptoException("Can't sign data: too large !");
    const gnutls_datum_t dat = toDatum(data, data_length);
    OwnedDatum sig;
    if (gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA512, 0, &dat, sig.out()) != GNUTLS_E_SUCCESS)
        throw CryptoException("Can't sign data !");
    return sig.blob();
}

// Decrypts one block of exactly the bytes given. It serves short messages as well as the AES key
// in front of long ones. A missing key raises CryptoException, while a failed decryption raises
// DecryptError.
Blob PrivateKey::decryptBloc(const uint8_t* src, size_t src_size) const
{
    if (!key)
        throw CryptoException("Can't decrypt data without private key !");
    const gnutls_datum_t dat = toDatum(src, src_size);
    OwnedDatum out;
    int err = gnutls_privkey_decrypt_data(key, 0, &dat, out.out());
    if (err != GNUTLS_E_SUCCESS)
        throw DecryptError(std::string("Can't decrypt data: ") + errorText(err));
    return out.blob();
}

// Reverses PublicKey::encrypt() and tells its two forms apart by length. With a 2048-bit key the
// block is 256 bytes: an input of 256 bytes is one RSA block, while 300 bytes are an RSA block
// holding an AES key, followed by a 44-byte AES-GCM blob that carries 16 bytes of data.
Blob PrivateKey::decrypt(const uint8_t* cypher, size_t cypher_len) const
{
    if (!key)
        throw CryptoException("Can't decrypt data without private key !");

    unsigned key_len = 0;
    int algo = gnutls_privkey_get_pk_algorithm(key, &key_len);

    const size_t cypher_block_sz = rsaBlockSize(algo, key_len);
    if (cypher_len < cypher_block_sz)
        throw DecryptError("Unexpected cipher length");
    if (cypher_len == cypher_block_sz)
        return decryptBloc(cypher, cypher_block_sz);
    Blob aes_key = decryptBloc(cypher, cypher_block_sz);
    return aesDecrypt(cypher + cypher_block_sz, cypher_len - cypher_block_sz, aes_key);
}

// Returns an empty blob instead of throwing when there is no key or the export fails, and
// saveIdentity() tests for that. A key whose export exceeds 8192 bytes falls under the second
// case.
Blob PrivateKey::serialize(const std::string& password) const
{
    if (!x509_key)
        return {};
    size_t buf_sz = 8192;
    Blob buffer(buf_sz);
    int err = serialize(buffer.data(), &buf_sz, password);
    if (err != GNUTLS_E_SUCCESS) {
        std::cerr << "Could not export private key - " << errorText(err) << std::endl;
        return {};
    }
    buffer.resize(buf_sz);
    return buffer;
}

// Writes PKCS #8 in PEM form. An empty password exports the key unencrypted; otherwise it is
// encrypted with AES-256. *out_len is the capacity on entry and the length written on success.
// Returns -1 without a key, and the GnuTLS code otherwise.
int PrivateKey::serialize(uint8_t* out, size_t* out_len, const std::string& password) const
{
    if (!x509_key)
        return -1;
    return password.empty()
        ? gnutls_x509_privkey_export_pkcs8(x509_key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, out, out_len)
        : gnutls_x509_privkey_export_pkcs8(x509_key, GNUTLS_X509_FMT_PEM, password.c_str(),
                                           GNUTLS_PKCS_PBES2_AES_256, out, out_len);
}

// Derives the public key on first use and caches it under the mutex, so concurrent first calls
// share one object. The reference returned points at the member itself, which moving from or
// assigning to this key resets: copy the pointer to keep it longer. A failed import caches
// nothing, so the next call tries again.
const std::shared_ptr<PublicKey>& PrivateKey::getSharedPublicKey() const
{
    std::lock_guard<std::mutex> lock(publicKeyMutex_);
    if (!publicKey_) {
        if (!key)
            throw CryptoException("Can't retreive public key: no private key set !");
        auto pk = std::make_shared<PublicKey>();
        int err = gnutls_pubkey_import_privkey(pk->pk, key, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN, 0);
        if (err != GNUTLS_E_SUCCESS)
            throw CryptoException(std::string("Can't retreive public key: ") + errorText(err));
        publicKey_ = std::move(pk);
    }
    return publicKey_;
}

PrivateKey PrivateKey::generate(unsigned key_length)
{
    return PrivateKey {generateX509Key(GNUTLS_PK_RSA, key_length, "RSA")};
}

PrivateKey PrivateKey::generateEC()
{
    // GnuTLS expects a size in bits for the curve, so the security level is converted first.
    return PrivateKey {generateX509Key(
        GNUTLS_PK_ECDSA, gnutls_sec_param_to_pk_bits(GNUTLS_PK_ECDSA, GNUTLS_SEC_PARAM_ULTRA), "EC")};
}

// PublicKey

PublicKey::PublicKey()
{
    // The object starts with an initialised but empty handle, into which unpack() or the
    // getSharedPublicKey() methods of PrivateKey and Certificate load the key.
    int err = gnutls_pubkey_init(&pk);
    if (err != GNUTLS_E_SUCCESS) {
        pk = nullptr;
        throw CryptoException(std::string("Can't initialize public key: ") + errorText(err));
    }
}

// The delegated constructor has completed when unpack() runs, so the destructor still frees the
// handle if that throws.
PublicKey::PublicKey(const uint8_t* data, size_t data_length) : PublicKey()
{
    unpack(data, data_length);
}

// The ids and the DER form are not carried over; they are computed again from the handle when
// asked for.
PublicKey::PublicKey(PublicKey&& o) noexcept : pk(o.pk)
{
    o.pk = nullptr;
}

PublicKey& PublicKey::operator=(PublicKey&& o) noexcept
{
    if (this != &o) {
        if (pk)
            gnutls_pubkey_deinit(pk);
        pk = o.pk;
        o.pk = nullptr;
        resetIds();
    }
    return *this;
}

PublicKey::~PublicKey()
{
    if (pk) {
        gnutls_pubkey_deinit(pk);
        pk = nullptr;
    }
}

// Clears both ids, the DER bytes and their flags in one critical section. getId(), getLongId() and
// packedDer() return references into these members, so references obtained earlier change here and
// must not be in use in another thread.
void PublicKey::resetIds()
{
    std::lock_guard<std::mutex> lock(idMutex_);
    cachedId_ = {};
    cachedLongId_ = {};
    idCached_.store(false);
    longIdCached_.store(false);
    derCached_.store(false);
    cachedDer_.clear();
}

// Identical handles, two null ones included, are equal without computing a hash. Otherwise the
// SHA-256 ids decide; they are cached, so repeated comparisons cost little.
bool PublicKey::operator==(const PublicKey& o) const
{
    return pk == o.pk || getLongId() == o.getLongId();
}

// Appends to out and keeps what it already holds.
void PublicKey::pack(Blob& out) const
{
    const Blob& der = packedDer();
    out.insert(out.end(), der.begin(), der.end());
}

// Cached like the key ids: bytes first, then the flag; a failed export caches nothing.
const Blob& PublicKey::packedDer() const
{
    if (!pk)
        throw CryptoException("Could not export public key: null key");
    if (derCached_.load())
        return cachedDer_;
    // The ids use the same mutex, which lets resetIds() clear both kinds of cache under one lock.
    std::lock_guard<std::mutex> lock(idMutex_);
    if (derCached_.load())
        return cachedDer_;
    // A DER form above 2048 bytes makes the export fail, and the function throws rather than
    // truncating.
    Blob tmp(2048);
    size_t sz = tmp.size();
    int err = gnutls_pubkey_export(pk, GNUTLS_X509_FMT_DER, tmp.data(), &sz);
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Could not export public key: ") + errorText(err));
    tmp.resize(sz);
    cachedDer_ = std::move(tmp);
    derCached_.store(true);
    return cachedDer_;
}

// Writes into the caller's buffer without using the cache, and reports by return code instead of
// throwing. *out_len is the capacity on entry and the length on success.
int PublicKey::pack(uint8_t* out, size_t* out_len) const
{
    if (!pk)
        return GNUTLS_E_INVALID_REQUEST;
    return gnutls_pubkey_export(pk, GNUTLS_X509_FMT_DER, out, out_len);
}

void PublicKey::unpack(const uint8_t* data, size_t data_size)
{
    if (!pk)
        throw CryptoException("Could not read public key: null key");
    // GnuTLS does not free a key already held by the handle it imports into: read into
    // a fresh handle, which replaces the old one only once the read succeeded.
    const gnutls_datum_t dat = toDatum(data, data_size);
    // PEM is tried before DER, each in a handle of its own that is freed on failure. err keeps the
    // last code, so when both imports fail the message describes the DER attempt.
    gnutls_pubkey_t fresh = nullptr;
    int err = GNUTLS_E_SUCCESS;
    for (auto format : {GNUTLS_X509_FMT_PEM, GNUTLS_X509_FMT_DER}) {
        if ((err = gnutls_pubkey_init(&fresh)) != GNUTLS_E_SUCCESS)
            break;
        if ((err = gnutls_pubkey_import(fresh, &dat, format)) == GNUTLS_E_SUCCESS)
            break;
        gnutls_pubkey_deinit(fresh);
        fresh = nullptr;
    }
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Could not read public key: ") + errorText(err));
    gnutls_pubkey_deinit(pk);
    pk = fresh;
    // Ids cached for the old key are stale.
    resetIds();
}

std::string PublicKey::toString() const
{
    if (!pk)
        throw CryptoException("Could not print public key: null key");
    // The first call passes an empty buffer to learn the size, which depends on the key, and the
    // second one writes into the resized string.
    std::string ret;
    size_t sz = ret.size();
    int err = gnutls_pubkey_export(pk, GNUTLS_X509_FMT_PEM, (void*)ret.data(), &sz);
    if (err == GNUTLS_E_SHORT_MEMORY_BUFFER) {
        ret.resize(sz);
        err = gnutls_pubkey_export(pk, GNUTLS_X509_FMT_PEM, (void*)ret.data(), &sz);
    }
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Could not print public key: ") + errorText(err));
    // The size first reported counts a terminating NUL that is not part of the text.
    ret.resize(sz);
    return ret;
}

void PublicKey::msgpack_unpack(const msgpack::object& o) { unpackObject(*this, o); }

bool PublicKey::checkSignature(const uint8_t* data, size_t data_len, const uint8_t* signature,
                               size_t signature_len) const
{
    if (!pk)
        return false;
    // The signature algorithm follows the key's algorithm (RSA, ECDSA, ...), always with SHA-512,
    // matching what PrivateKey::sign produces.
    int pk_algo = gnutls_pubkey_get_pk_algorithm(pk, nullptr);
    if (pk_algo < 0)
        return false;
    auto sign_algo = gnutls_pk_to_sign(static_cast<gnutls_pk_algorithm_t>(pk_algo), GNUTLS_DIG_SHA512);
    // Some key types have no signature algorithm with SHA-512; a signature for such a key is
    // reported as not valid instead of raising an error.
    if (sign_algo == GNUTLS_SIGN_UNKNOWN)
        return false;
    const gnutls_datum_t sig = toDatum(signature, signature_len);
    const gnutls_datum_t dat = toDatum(data, data_len);
    int rc = gnutls_pubkey_verify_data2(pk, sign_algo, 0, &dat, &sig);
    return rc >= 0;
}

// Encrypts one block into dst. dst_size must be the key's block size, and an output of a different
// length is refused before the copy, so dst is not overrun. Keeping src short enough for the
// padding is up to the caller; otherwise the GnuTLS error is thrown.
void PublicKey::encryptBloc(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) const
{
    if (!pk)
        throw CryptoException("Can't read public key !");
    const gnutls_datum_t key_dat = toDatum(src, src_size);
    OwnedDatum encrypted;
    int err = gnutls_pubkey_encrypt_data(pk, 0, &key_dat, encrypted.out());
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Can't encrypt data: ") + errorText(err));
    if (encrypted.get().size != dst_size)
        throw CryptoException("Unexpected cypherblock size");
    std::copy_n(encrypted.get().data, encrypted.get().size, dst);
}

// Chooses the form by length. With a 2048-bit key the block is 256 bytes and takes up to 245 bytes
// of data directly. Longer data is encrypted under a fresh AES key, which is itself encrypted into
// the first block: 1000 bytes become 256 + 12 + 1000 + 16 = 1284. The hybrid form is longer than
// one block, which is how decrypt() recognises it.
Blob PublicKey::encrypt(const uint8_t* data, size_t data_len) const
{
    if (!pk)
        throw CryptoException("Can't read public key !");

    unsigned key_len = 0;
    int algo = gnutls_pubkey_get_pk_algorithm(pk, &key_len);

    // PKCS #1 v1.5 padding takes 11 bytes of each block.
    const size_t cypher_block_sz = rsaBlockSize(algo, key_len);
    // The test keeps the unsigned subtraction from wrapping around for a block of 11 bytes or
    // less.
    const size_t max_block_sz = cypher_block_sz > 11 ? cypher_block_sz - 11 : 0;

    if (data_len <= max_block_sz) {
        Blob ret(cypher_block_sz);
        encryptBloc(data, data_len, ret.data(), ret.size());
        return ret;
    }

    const size_t aes_key_sz = aesKeySize(max_block_sz);
    if (aes_key_sz == 0)
        throw CryptoException("Key is not long enough for AES128");
    Blob key = randomBytes(aes_key_sz);
    Blob data_encrypted = aesEncrypt(data, data_len, key);

    Blob ret;
    ret.reserve(cypher_block_sz + data_encrypted.size());
    // The resize leaves a gap for the RSA block, which is filled next; the reserve before it
    // avoids a reallocation when the AES part is appended.
    ret.resize(cypher_block_sz);
    encryptBloc(key.data(), key.size(), ret.data(), cypher_block_sz);
    ret.insert(ret.end(), data_encrypted.begin(), data_encrypted.end());
    return ret;
}

// SHA-1 over the public key. Certificate::getId() asks GnuTLS for the same kind of id, so a
// certificate and its key report equal ids.
const InfoHash& PublicKey::getId() const
{
    return cachedKeyId(pk != nullptr, idCached_, cachedId_, idMutex_, "Can't get public key ID: ",
                       [this](uint8_t* out, size_t* sz) {
                           return gnutls_pubkey_get_key_id(pk, GNUTLS_KEYID_USE_SHA1, out, sz);
                       });
}

// The SHA-256 counterpart of getId(), with a flag of its own: asking for one id does not compute
// the other. operator== compares keys by it.
const LongId& PublicKey::getLongId() const
{
    return cachedKeyId(pk != nullptr, longIdCached_, cachedLongId_, idMutex_, "Can't get 256 bits public key ID: ",
                       [this](uint8_t* out, size_t* sz) {
                           return gnutls_pubkey_get_key_id(pk, GNUTLS_KEYID_USE_SHA256, out, sz);
                       });
}

// GNUTLS_DIG_UNKNOWN stands for both a missing key and a failed query. The certificate signing
// code passes the result straight on to GnuTLS.
gnutls_digest_algorithm_t PublicKey::getPreferredDigest() const
{
    if (!pk)
        return GNUTLS_DIG_UNKNOWN;
    gnutls_digest_algorithm_t dig;
    int result = gnutls_pubkey_get_preferred_hash_algorithm(pk, &dig, nullptr);
    if (result < 0)
        return GNUTLS_DIG_UNKNOWN;
    return dig;
}

// ---- Certificates, requests, revocation lists, OCSP records and trust lists ----

namespace {

using sys_clock = std::chrono::system_clock;

// The current second as GnuTLS reads it when it checks times. time() can turn a few
// milliseconds after the real-time clock: a time taken from the system clock just
// after its second turns would be in GnuTLS's future ("not yet activated").
sys_clock::time_point gnutlsNow() { return sys_clock::from_time_t(std::time(nullptr)); }

constexpr const char* OID_NAME = "2.5.4.3";
constexpr const char* OID_UID = "0.9.2342.19200300.100.1.1";
// Ten years of 365 days, or 315,360,000 seconds. Certificate::generate() falls back on it when the
// validity given is below 1.
constexpr int64_t DEFAULT_VALIDITY = 10 * 365 * 24 * 3600; // seconds
// Starting size for names in bytes. getAltNames() grows its buffer past it, while readDN() gives
// up on a longer name and returns an empty string.
constexpr size_t DN_BUFFER_SIZE = 512;
// Room for one certificate in PEM, not for a chain: pack() and toString() take a new buffer per
// certificate, and a certificate that does not fit fails to export.
constexpr size_t CERT_EXPORT_SIZE = 8192;

gnutls_x509_subject_alt_name_t GnuTLSFromType(NameType type)
{
    switch (type) {
    case NameType::EMAIL: return GNUTLS_SAN_RFC822NAME;
    case NameType::DNS: return GNUTLS_SAN_DNSNAME;
    case NameType::URI: return GNUTLS_SAN_URI;
    case NameType::IP: return GNUTLS_SAN_IPADDRESS;
    default: return static_cast<gnutls_x509_subject_alt_name_t>(0);
    }
}

// Kinds without a counterpart become UNKNOWN, so getAltNames() keeps their entries rather than
// dropping them.
NameType typeFromGnuTLS(gnutls_x509_subject_alt_name_t type)
{
    switch (type) {
    case GNUTLS_SAN_RFC822NAME: return NameType::EMAIL;
    case GNUTLS_SAN_DNSNAME: return NameType::DNS;
    case GNUTLS_SAN_URI: return NameType::URI;
    case GNUTLS_SAN_IPADDRESS: return NameType::IP;
    default: return NameType::UNKNOWN;
    }
}

sys_clock::time_point fromGnutlsTime(time_t t)
{
    // GnuTLS reports a failed read as -1, which would otherwise turn into a moment just before
    // 1970. time_point::min() marks it instead, the same value that the getters give for an empty
    // object.
    return t == static_cast<time_t>(-1) ? sys_clock::time_point::min() : sys_clock::from_time_t(t);
}

// Compares big-endian unsigned integers by value. GnuTLS drops leading zero bytes of
// serials and CRL numbers, so byte strings of different lengths can hold equal numbers.
int compareNumbers(const Blob& a, const Blob& b)
{
    // Leading zeros are skipped, then the longer remainder is the greater number. {0, 1, 2} and
    // {1, 2} are equal, and {1, 0} is above {255} because it has two significant bytes against
    // one. An empty or all-zero blob counts as 0.
    auto ia = std::find_if(a.begin(), a.end(), [](uint8_t c) { return c != 0; });
    auto ib = std::find_if(b.begin(), b.end(), [](uint8_t c) { return c != 0; });
    auto la = a.end() - ia, lb = b.end() - ib;
    if (la != lb)
        return la < lb ? -1 : 1;
    for (; ia != a.end(); ++ia, ++ib)
        if (*ia != *ib)
            return *ia < *ib ? -1 : 1;
    return 0;
}

// Keeps the leading byte of an 8-byte DER integer in 1..127: the number stays positive
// and is always encoded on all 8 bytes.
void makePositive8(uint8_t* n)
{
    // Clearing the top bit prevents a negative number. A byte of 0x80 becomes 0 that way and is
    // then raised to 1, since a leading zero would be dropped from the encoding.
    n[0] &= 0x7f;
    if (n[0] == 0)
        n[0] = 1;
}

// One name part, which `read` copies into the buffer given and gives a GnuTLS error
// code; empty when absent or unreadable.
template <typename Read>
std::string readDN(Read read)
{
    std::string dn(DN_BUFFER_SIZE, '\0');
    // dn_sz goes in as the capacity and comes out as the length, which the resize below applies to
    // cut off the filler. A name that does not fit counts as unreadable.
    size_t dn_sz = dn.size();
    if (read(&(*dn.begin()), &dn_sz) != GNUTLS_E_SUCCESS)
        return {};
    dn.resize(dn_sz);
    return dn;
}

std::string getDN(gnutls_x509_crt_t cert, const char* oid, bool issuer = false)
{
    // The zeros select the first occurrence of the attribute and its decoded text rather than its
    // raw DER form.
    return readDN([&](char* buf, size_t* sz) {
        return issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(cert, oid, 0, 0, buf, sz)
                      : gnutls_x509_crt_get_dn_by_oid(cert, oid, 0, 0, buf, sz);
    });
}

// Signs cert with an authority's key, which must belong to a CA certificate. The digest
// is asked for only once both are checked: an empty authority has no key to ask.
template <typename Digest>
void signByCa(gnutls_x509_crt_t cert, const Certificate& ca_cert, gnutls_privkey_t ca_key, Digest digest)
{
    if (!ca_cert.isCA())
        throw CryptoException("Signing certificate must be CA");
    if (!ca_key)
        throw CryptoException(std::string("Error when signing certificate ")
                              + errorText(GNUTLS_E_INSUFFICIENT_CREDENTIALS));
    // The signature covers the certificate's fields as they are now, so callers set the validity,
    // serial and extensions before coming here.
    if (auto err = gnutls_x509_crt_privkey_sign(cert, ca_cert.cert, ca_key, digest(), 0))
        throw CryptoException(std::string("Error when signing certificate ") + errorText(err));
}

void setValidityPeriod(gnutls_x509_crt_t cert, int64_t validity)
{
    int64_t now = std::time(nullptr);
    // Saturates instead of overflowing: with now = 1000, a validity of INT64_MAX cannot be added
    // and the expiration becomes INT64_MAX itself. The comparison subtracts now from the maximum,
    // as adding first would already overflow.
    int64_t expiration = validity > std::numeric_limits<int64_t>::max() - now
                             ? std::numeric_limits<int64_t>::max()
                             : now + validity;
    gnutls_x509_crt_set_activation_time(cert, now);
    gnutls_x509_crt_set_expiration_time(cert, expiration);
}

void setRandomSerial(gnutls_x509_crt_t cert)
{
    std::random_device rdev;
    // Draws from 1 to INT64_MAX. The bytes are then copied in host order, so on a little-endian
    // machine the lowest byte comes first and can be 0 or above 127. That is why makePositive8()
    // is needed although the number itself is positive.
    std::uniform_int_distribution<int64_t> dist {1};
    int64_t cert_serial = dist(rdev);
    uint8_t serial[sizeof(cert_serial)];
    std::memcpy(serial, &cert_serial, sizeof(serial));
    makePositive8(serial);
    gnutls_x509_crt_set_serial(cert, serial, sizeof(serial));
}

// Tests the two pointers and not the handles behind them; callers that need a loaded key or
// certificate check that separately.
bool isComplete(const Identity& id) { return id.first && id.second; }

// Writes the whole file, creating it with the given mode; an existing file is truncated
// and, when restricted, gets that mode too, since open() leaves an existing mode alone.
void writeFile(const std::string& path, const Blob& data, mode_t mode, bool restricted)
{
    // O_CLOEXEC keeps the descriptor from leaking into programs that the process starts meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw CryptoException("Can't open " + path + ": " + std::strerror(errno));
    auto fail = [&](const char* what) {
        // Saved first, as close() may overwrite errno.
        int err = errno;
        ::close(fd);
        throw CryptoException(std::string("Can't ") + what + " " + path + ": " + std::strerror(err));
    };
    // Done before the first byte is written, so the contents do not sit in an existing file under
    // its older, wider mode.
    if (restricted && ::fchmod(fd, mode) != 0)
        fail("restrict access to");
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // write() may accept just a part of the buffer, so the loop advances by what it took; a
        // call interrupted by a signal is repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // A failed write can be reported as late as close(), so its result counts too. The descriptor
    // is not closed a second time, because its number may already be in use again.
    if (::close(fd) != 0)
        throw CryptoException("Can't write " + path + ": " + std::strerror(errno));
}

} // namespace

// Certificate requests

CertificateRequest::CertificateRequest()
{
    if (auto err = gnutls_x509_crq_init(&request))
        throw CryptoException(std::string("Can't initialize certificate request: ") + errorText(err));
}

CertificateRequest::CertificateRequest(const uint8_t* data, size_t size) : CertificateRequest()
{
    // The delegated constructor has finished: the destructor runs if this throws.
    int err = size > std::numeric_limits<unsigned>::max() ? GNUTLS_E_INVALID_REQUEST : 0;
    if (!err) {
        const gnutls_datum_t dat = toDatum(data, size);
        // PEM is the one format accepted here, matching what pack() writes.
        err = gnutls_x509_crq_import(request, &dat, GNUTLS_X509_FMT_PEM);
    }
    if (err) {
        // Freed and nulled here, so the destructor that still follows finds nothing left to free.
        gnutls_x509_crq_deinit(request);
        request = nullptr;
        throw CryptoException(std::string("Can't import certificate request: ") + errorText(err));
    }
}

CertificateRequest& CertificateRequest::operator=(CertificateRequest&& o) noexcept
{
    if (this != &o) {
        if (request)
            gnutls_x509_crq_deinit(request);
        request = o.request;
        o.request = nullptr;
    }
    return *this;
}

CertificateRequest::~CertificateRequest()
{
    if (request)
        gnutls_x509_crq_deinit(request);
}

// The set flag replaces alternative names given earlier instead of adding to them, so the last
// call wins.
void CertificateRequest::setAltName(NameType type, const std::string& name)
{
    gnutls_x509_crq_set_subject_alt_name(request, GnuTLSFromType(type), name.data(),
                                         static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET);
}

void CertificateRequest::setName(const std::string& name)
{
    gnutls_x509_crq_set_dn_by_oid(request, OID_NAME, 0, name.data(), static_cast<unsigned>(name.length()));
}

void CertificateRequest::setUID(const std::string& uid)
{
    gnutls_x509_crq_set_dn_by_oid(request, OID_UID, 0, uid.data(), static_cast<unsigned>(uid.length()));
}

static std::string getRequestDN(gnutls_x509_crq_t request, const char* oid)
{
    return readDN([&](char* buf, size_t* sz) { return gnutls_x509_crq_get_dn_by_oid(request, oid, 0, 0, buf, sz); });
}

std::string CertificateRequest::getName() const { return getRequestDN(request, OID_NAME); }

std::string CertificateRequest::getUID() const { return getRequestDN(request, OID_UID); }

// Completes the request: the version, an optional challenge password and the public key are set,
// then the whole is signed. Names have to be set before this call, as the signature covers them.
// Both handles of the key are needed, the X.509 one to supply the public key and the generic one
// to sign.
void CertificateRequest::sign(const PrivateKey& key, const std::string& password)
{
    if (!key.x509_key || !key.key)
        throw CryptoException(std::string("Can't set certificate request key: ")
                              + errorText(GNUTLS_E_INSUFFICIENT_CREDENTIALS));
    gnutls_x509_crq_set_version(request, 1);
    if (!password.empty())
        gnutls_x509_crq_set_challenge_password(request, password.c_str());
    if (auto err = gnutls_x509_crq_set_key(request, key.x509_key))
        throw CryptoException(std::string("Can't set certificate request key: ") + errorText(err));
    // GNUTLS_DIG_UNKNOWN leaves the choice of digest to GnuTLS.
    if (auto err = gnutls_x509_crq_privkey_sign(request, key.key, GNUTLS_DIG_UNKNOWN, 0))
        throw CryptoException(std::string("Can't sign certificate request: ") + errorText(err));
}

// GnuTLS does not check for a null handle here (a moved-from request).
bool CertificateRequest::verify() const { return request && gnutls_x509_crq_verify(request, 0) >= 0; }

Blob CertificateRequest::pack() const
{
    OwnedDatum dat;
    if (auto err = gnutls_x509_crq_export2(request, GNUTLS_X509_FMT_PEM, dat.out()))
        throw CryptoException(std::string("Can't export certificate request: ") + errorText(err));
    return dat.blob();
}

std::string CertificateRequest::toString() const
{
    Blob b = pack();
    return {b.begin(), b.end()};
}

// Certificates

Certificate::Certificate(Certificate&& o) noexcept
    : cert(o.cert), issuer(std::move(o.issuer)), ocspResponse(std::move(o.ocspResponse)),
      cachedId_(o.cachedId_), cachedLongId_(o.cachedLongId_), idCached_(o.idCached_.load()),
      longIdCached_(o.longIdCached_.load()), revocation_lists(std::move(o.revocation_lists)),
      publicKey_(std::move(o.publicKey_))
{
    o.cert = nullptr;
    // An empty certificate reports the zero ids, not those of the one it gave away.
    o.idCached_ = false;
    o.longIdCached_ = false;
    o.cachedId_ = {};
    o.cachedLongId_ = {};
}

Certificate& Certificate::operator=(Certificate&& o) noexcept
{
    if (this == &o)
        return *this;
    // Self-assignment has to be excluded before this point, as it would free the very handle being
    // moved.
    if (cert)
        gnutls_x509_crt_deinit(cert);
    cert = o.cert;
    o.cert = nullptr;
    issuer = std::move(o.issuer);
    ocspResponse = std::move(o.ocspResponse);
    cachedId_ = o.cachedId_;
    cachedLongId_ = o.cachedLongId_;
    // Atomics cannot be moved, so their values are loaded and stored one by one.
    idCached_ = o.idCached_.load();
    longIdCached_ = o.longIdCached_.load();
    o.idCached_ = false;
    o.longIdCached_ = false;
    o.cachedId_ = {};
    o.cachedLongId_ = {};
    revocation_lists = std::move(o.revocation_lists);
    // A moved-from set is valid but its content is unspecified, so it is emptied explicitly.
    o.revocation_lists.clear();
    {
        std::lock_guard<std::mutex> lock(publicKeyMutex_);
        publicKey_ = std::move(o.publicKey_);
    }
    return *this;
}

Certificate::~Certificate()
{
    if (cert) {
        gnutls_x509_crt_deinit(cert);
        cert = nullptr;
    }
}

// Loads a chain, leaf first, from PEM or else from DER. The old certificate is released before
// parsing, so a failed read leaves this object without one, unlike PublicKey::unpack() and
// RevocationList::unpack(), which keep the old content.
void Certificate::unpack(const uint8_t* dat, size_t dat_size)
{
    if (cert) {
        gnutls_x509_crt_deinit(cert);
        cert = nullptr;
    }
    // A new chain: nothing derived from the old one may survive.
    issuer.reset();
    idCached_ = false;
    longIdCached_ = false;
    cachedId_ = {};
    cachedLongId_ = {};
    {
        std::lock_guard<std::mutex> lock(publicKeyMutex_);
        publicKey_.reset();
    }

    gnutls_x509_crt_t* cert_list = nullptr;
    unsigned cert_num = 0;
    int err = GNUTLS_E_INVALID_REQUEST;
    if (dat_size <= std::numeric_limits<unsigned>::max()) {
        const gnutls_datum_t crt_dt = toDatum(dat, dat_size);
        // The flag makes GnuTLS refuse a list in which a certificate is not followed by its
        // issuer. The linking below depends on that order, as it does not compare names itself.
        err = gnutls_x509_crt_list_import2(&cert_list, &cert_num, &crt_dt, GNUTLS_X509_FMT_PEM,
                                           GNUTLS_X509_CRT_LIST_FAIL_IF_UNSORTED);
        if (err != GNUTLS_E_SUCCESS)
            err = gnutls_x509_crt_list_import2(&cert_list, &cert_num, &crt_dt, GNUTLS_X509_FMT_DER,
                                               GNUTLS_X509_CRT_LIST_FAIL_IF_UNSORTED);
    }
    if (err != GNUTLS_E_SUCCESS || cert_num == 0) {
        // A successful import of no certificates needs an error code of its own, and its array
        // still has to be freed.
        if (err == GNUTLS_E_SUCCESS) {
            gnutls_free(cert_list);
            err = GNUTLS_E_NO_CERTIFICATE_FOUND;
        }
        throw CryptoException(std::string("Could not read certificate - ") + errorText(err));
    }

    // The handles move into this object and its issuers, after which the array that carried them
    // is freed without touching them. Three certificates give a leaf whose issuer is the second
    // and whose issuer's issuer is the third.
    cert = cert_list[0];
    Certificate* crt = this;
    for (unsigned i = 1; i < cert_num; ++i) {
        crt->issuer = std::make_shared<Certificate>(cert_list[i]);
        crt = crt->issuer.get();
    }
    gnutls_free(cert_list);
}

void Certificate::msgpack_unpack(const msgpack::object& o) { unpackObject(*this, o); }

// Appends the chain in PEM, leaf first, which is the order unpack() requires. A failed export is
// logged and ends the walk without an exception, so b may then hold just the start of the chain.
// An empty certificate appends nothing.
void Certificate::pack(Blob& b) const
{
    for (const Certificate* crt = this; crt && crt->cert; crt = crt->issuer.get()) {
        Blob buf(CERT_EXPORT_SIZE);
        size_t buf_sz = buf.size();
        int err = gnutls_x509_crt_export(crt->cert, GNUTLS_X509_FMT_PEM, buf.data(), &buf_sz);
        if (err != GNUTLS_E_SUCCESS) {
            std::cerr << "Could not export certificate - " << errorText(err) << std::endl;
            return;
        }
        b.insert(b.end(), buf.begin(), buf.begin() + buf_sz);
    }
}

// Gives the same PEM text as pack(), limited to the first certificate when chain is false. A
// failed export returns an empty string and discards what was collected so far.
std::string Certificate::toString(bool chain) const
{
    std::ostringstream ss;
    for (const Certificate* crt = this; crt && crt->cert; crt = crt->issuer.get()) {
        std::string str(CERT_EXPORT_SIZE, '\0');
        size_t buf_sz = str.size();
        int err = gnutls_x509_crt_export(crt->cert, GNUTLS_X509_FMT_PEM, &(*str.begin()), &buf_sz);
        if (err != GNUTLS_E_SUCCESS) {
            std::cerr << "Could not export certificate - " << errorText(err) << std::endl;
            return {};
        }
        str.resize(buf_sz);
        ss << str;
        if (!chain)
            break;
    }
    return ss.str();
}

std::string Certificate::print() const
{
    if (!cert)
        return {};
    // If printing fails the datum stays null, which str() turns into an empty string.
    OwnedDatum out;
    gnutls_x509_crt_print(cert, GNUTLS_CRT_PRINT_FULL, out.out());
    return out.str();
}

// Builds the public key on first use, under the mutex, and shares that one object afterwards. The
// reference returned points at the member, which unpack() and assignment replace, so copy the
// pointer to keep the key beyond them.
const std::shared_ptr<PublicKey>& Certificate::getSharedPublicKey() const
{
    std::lock_guard<std::mutex> lock(publicKeyMutex_);
    if (!publicKey_) {
        if (!cert)
            throw CryptoException(std::string("Can't get certificate public key: ")
                                  + errorText(GNUTLS_E_NO_CERTIFICATE_FOUND));
        auto pk = std::make_shared<PublicKey>();
        if (auto err = gnutls_pubkey_import_x509(pk->pk, cert, 0))
            throw CryptoException(std::string("Can't get certificate public key: ") + errorText(err));
        publicKey_ = std::move(pk);
    }
    return publicKey_;
}

const PublicKey& Certificate::getPublicKey() const { return *getSharedPublicKey(); }

const InfoHash& Certificate::getId() const
{
    return cachedKeyId(cert != nullptr, idCached_, cachedId_, idMutex_, "Can't get certificate public key ID: ",
                       [this](uint8_t* out, size_t* sz) {
                           return gnutls_x509_crt_get_key_id(cert, GNUTLS_KEYID_USE_SHA1, out, sz);
                       });
}

const LongId& Certificate::getLongId() const
{
    return cachedKeyId(cert != nullptr, longIdCached_, cachedLongId_, idMutex_,
                       "Can't get certificate 256 bits public key ID: ", [this](uint8_t* out, size_t* sz) {
                           return gnutls_x509_crt_get_key_id(cert, GNUTLS_KEYID_USE_SHA256, out, sz);
                       });
}

Blob Certificate::getSerialNumber() const
{
    if (!cert)
        return {};
    // The X.509 profile limits serials to 20 octets, so 64 bytes leave room for longer ones. An
    // empty result means that there is no certificate or no readable serial.
    Blob serial(64);
    size_t size = serial.size();
    if (gnutls_x509_crt_get_serial(cert, serial.data(), &size) != GNUTLS_E_SUCCESS || size > serial.size())
        return {};
    serial.resize(size);
    return serial;
}

std::string Certificate::getName() const { return cert ? getDN(cert, OID_NAME) : std::string {}; }

std::string Certificate::getUID() const { return cert ? getDN(cert, OID_UID) : std::string {}; }

std::string Certificate::getIssuerName() const { return cert ? getDN(cert, OID_NAME, true) : std::string {}; }

std::string Certificate::getIssuerUID() const { return cert ? getDN(cert, OID_UID, true) : std::string {}; }

std::vector<std::pair<NameType, std::string>> Certificate::getAltNames() const
{
    std::vector<std::pair<NameType, std::string>> names;
    if (!cert)
        return names;
    std::string name;
    for (unsigned i = 0;;) {
        // The buffer keeps the largest size reached so far and starts at 512 bytes.
        name.resize(std::max(name.size(), DN_BUFFER_SIZE));
        size_t name_sz = name.size();
        unsigned type = 0;
        int ret = gnutls_x509_crt_get_subject_alt_name2(cert, i, &(*name.begin()), &name_sz, &type, nullptr);
        if (ret == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        // The size test guarantees progress: without it, a reported size that already fits would
        // repeat the same index forever. In that case the error falls through to the check below
        // and ends the loop.
        if (ret == GNUTLS_E_SHORT_MEMORY_BUFFER && name_sz > name.size()) {
            // A long name: read the same index again into a buffer of the reported size.
            name.resize(name_sz);
            continue;
        }
        if (ret < 0)
            break; // an unreadable extension would answer the same for every index
        names.emplace_back(typeFromGnuTLS(static_cast<gnutls_x509_subject_alt_name_t>(type)),
                           name.substr(0, name_sz));
        ++i;
    }
    return names;
}

bool Certificate::isCA() const
{
    if (!cert)
        return false;
    unsigned critical {0};
    // An error and an absent extension both count as not being a CA. The key usage has to be
    // readable as well, so a CA certificate without that extension is refused below.
    if (gnutls_x509_crt_get_ca_status(cert, &critical) <= 0)
        return false;
    unsigned usage {0};
    if (gnutls_x509_crt_get_key_usage(cert, &usage, &critical) < 0)
        return false;
    if (!critical)
        return true;
    return (usage & GNUTLS_KEY_KEY_CERT_SIGN) != 0;
}

std::chrono::system_clock::time_point Certificate::getActivation() const
{
    return cert ? fromGnutlsTime(gnutls_x509_crt_get_activation_time(cert)) : sys_clock::time_point::min();
}

std::chrono::system_clock::time_point Certificate::getExpiration() const
{
    return cert ? fromGnutlsTime(gnutls_x509_crt_get_expiration_time(cert)) : sys_clock::time_point::min();
}

// Goes through getPublicKey(), so an empty certificate throws here instead of giving
// GNUTLS_DIG_UNKNOWN.
gnutls_digest_algorithm_t Certificate::getPreferredDigest() const { return getPublicKey().getPreferredDigest(); }

// Duplicates the certificate through its DER form into a new handle, which the caller owns and
// must free. Null stands for an empty certificate or a failed copy; issuers are not included.
gnutls_x509_crt_t Certificate::getCopy() const
{
    if (!cert)
        return nullptr;
    OwnedDatum dat;
    if (gnutls_x509_crt_export2(cert, GNUTLS_X509_FMT_DER, dat.out()) != GNUTLS_E_SUCCESS)
        return nullptr;
    gnutls_x509_crt_t copy = nullptr;
    if (gnutls_x509_crt_init(&copy) == GNUTLS_E_SUCCESS
        && gnutls_x509_crt_import(copy, &dat.get(), GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS) {
        gnutls_x509_crt_deinit(copy);
        copy = nullptr;
    }
    return copy;
}

// Replaces the handle with a re-imported copy, so that what GnuTLS fills in on import matches the
// certificate just signed. Handles borrowed earlier through getChain() without copying are freed
// by this. If the copy can't be made, the old handle stays.
void Certificate::reload()
{
    if (gnutls_x509_crt_t fresh = getCopy()) {
        gnutls_x509_crt_deinit(cert);
        cert = fresh;
    }
}

// Lists the handles leaf first. Without copy they still belong to the certificates and must not be
// freed. With copy the caller owns them, and a null entry marks a copy that failed, so positions
// still match the chain.
std::vector<gnutls_x509_crt_t> Certificate::getChain(bool copy) const
{
    std::vector<gnutls_x509_crt_t> crts;
    for (const Certificate* c = this; c && c->cert; c = c->issuer.get())
        crts.emplace_back(copy ? c->getCopy() : c->cert);
    return crts;
}

// Collects the chain together with the revocation lists attached to its certificates. copy decides
// the ownership of both vectors as in getChain(); TrustList::add() asks for copies because the
// trust list frees what it holds.
std::pair<std::vector<gnutls_x509_crt_t>, std::vector<gnutls_x509_crl_t>>
Certificate::getChainWithRevocations(bool copy) const
{
    std::vector<gnutls_x509_crt_t> crts;
    std::vector<gnutls_x509_crl_t> crls;
    for (const Certificate* c = this; c && c->cert; c = c->issuer.get()) {
        crts.emplace_back(copy ? c->getCopy() : c->cert);
        for (const auto& crl : c->revocation_lists) {
            // As with certificates, a copy that can't be made is null, so the copies
            // already handed out are not lost to an exception.
            gnutls_x509_crl_t h = crl->get();
            if (copy) {
                try {
                    h = crl->getCopy();
                } catch (const CryptoException&) {
                    h = nullptr;
                }
            }
            crls.emplace_back(h);
        }
    }
    return {std::move(crts), std::move(crls)};
}

bool Certificate::crlNumberCmp::operator()(const std::shared_ptr<RevocationList>& lhs,
                                           const std::shared_ptr<RevocationList>& rhs) const
{
    // Orders the lists by ascending number, so the first one has the lowest. Lists with the same
    // number are equivalent to the set whatever else they contain.
    return compareNumbers(lhs->getNumber(), rhs->getNumber()) < 0;
}

std::vector<std::shared_ptr<RevocationList>> Certificate::getRevocationLists() const
{
    return {revocation_lists.begin(), revocation_lists.end()};
}

void Certificate::addRevocationList(RevocationList&& list)
{
    addRevocationList(std::make_shared<RevocationList>(std::move(list)));
}

void Certificate::addRevocationList(std::shared_ptr<RevocationList> list)
{
    if (!list)
        throw CryptoException("CRL is not signed by this certificate");
    // The lookup goes by number, so a list whose number is already held is ignored without an
    // error.
    if (revocation_lists.find(list) != revocation_lists.end())
        return;
    if (!list->isSignedBy(*this))
        throw CryptoException("CRL is not signed by this certificate");
    revocation_lists.emplace(std::move(list));
}

void Certificate::revoke(const PrivateKey& key, const Certificate& to_revoke)
{
    // Signing gives the list a new number, its key in the set: take it out while it changes.
    const bool fresh = revocation_lists.empty();
    std::shared_ptr<RevocationList> list;
    if (fresh) {
        list = std::make_shared<RevocationList>();
    } else {
        // The list with the lowest number is reused, and the revocations it already holds stay in
        // it.
        list = *revocation_lists.begin();
        revocation_lists.erase(revocation_lists.begin());
    }
    try {
        list->revoke(to_revoke);
        // Signing comes after the new entry, because the signature covers it. With lists 5 and 6
        // in the set, list 5 is signed as 6, meets the other one, and the loop below signs it
        // again as 7.
        list->sign(key, *this);
        // Another list may hold the new number already; keep both.
        while (revocation_lists.find(list) != revocation_lists.end())
            list->sign(key, *this);
    } catch (...) {
        // A list made here was never signed: keeping it would break every later export.
        if (!fresh)
            revocation_lists.insert(list);
        throw;
    }
    revocation_lists.insert(std::move(list));
}

// Builds a DER request about this certificate and returns it with its 32-byte nonce. The caller
// keeps the nonce and passes it to OcspResponse::verifyDirect(), which compares it with the one in
// the reply, so an old answer can't be replayed.
std::pair<std::string, Blob> Certificate::generateOcspRequest(gnutls_x509_crt_t& issuer)
{
    if (!cert || !issuer)
        throw CryptoException(errorText(GNUTLS_E_NO_CERTIFICATE_FOUND));
    gnutls_ocsp_req_t raw_req;
    int err = gnutls_ocsp_req_init(&raw_req);
    if (err < 0)
        throw CryptoException(errorText(err));
    // Owns the request from here on, so the throws below do not leak it.
    std::unique_ptr<gnutls_ocsp_req_int, decltype(&gnutls_ocsp_req_deinit)> req(raw_req, &gnutls_ocsp_req_deinit);

    // SHA-1 serves here to identify the issuer by hashes of its name and key, not to sign.
    err = gnutls_ocsp_req_add_cert(req.get(), GNUTLS_DIG_SHA1, issuer, cert);
    if (err < 0)
        throw CryptoException(errorText(err));

    Blob nonce(32);
    err = gnutls_rnd(GNUTLS_RND_NONCE, nonce.data(), nonce.size());
    if (err < 0)
        throw CryptoException(errorText(err));
    const gnutls_datum_t nonce_dat = toDatum(nonce.data(), nonce.size());
    err = gnutls_ocsp_req_set_nonce(req.get(), 0, &nonce_dat);
    if (err < 0)
        throw CryptoException(errorText(err));

    OwnedDatum rdata;
    err = gnutls_ocsp_req_export(req.get(), rdata.out());
    if (err != 0)
        throw CryptoException(errorText(err));
    return {rdata.str(), std::move(nonce)};
}

// Builds a certificate for key, signed by ca or, when ca is incomplete, by key itself. The order
// matters: the fields and extensions come first, then the signature over them, then the export and
// re-import that produce the returned object.
Certificate Certificate::generate(const PrivateKey& key, const std::string& name, const Identity& ca, bool is_ca,
                                  int64_t validity)
{
    if (!key.x509_key || !key.key)
        throw CryptoException(std::string("Error when setting certificate key ")
                              + errorText(GNUTLS_E_INSUFFICIENT_CREDENTIALS));
    gnutls_x509_crt_t raw_cert;
    if (auto err = gnutls_x509_crt_init(&raw_cert))
        throw CryptoException(std::string("Can't initialize certificate: ") + errorText(err));
    Certificate crt(raw_cert); // frees the handle if a step below throws
    gnutls_x509_crt_t cert = crt.cert;

    if (validity < 1)
        validity = DEFAULT_VALIDITY;
    setValidityPeriod(cert, validity);
    if (auto err = gnutls_x509_crt_set_key(cert, key.x509_key))
        throw CryptoException(std::string("Error when setting certificate key ") + errorText(err));
    // Version 3 is what allows the extensions set below.
    if (auto err = gnutls_x509_crt_set_version(cert, 3))
        throw CryptoException(std::string("Error when setting certificate version ") + errorText(err));

    // The key's SHA-1 id serves twice: as the subject key identifier and, in text form, as the UID
    // in the subject name.
    const auto& pk = key.getPublicKey();
    const auto& id = pk.getId();
    gnutls_x509_crt_set_subject_key_id(cert, id.data(), id.size());
    gnutls_x509_crt_set_dn_by_oid(cert, OID_NAME, 0, name.data(), static_cast<unsigned>(name.length()));
    const std::string uid = id.toString();
    gnutls_x509_crt_set_dn_by_oid(cert, OID_UID, 0, uid.data(), static_cast<unsigned>(uid.length()));

    setRandomSerial(cert);

    unsigned key_usage = 0;
    // A CA gets the rights to sign certificates and revocation lists, other certificates those for
    // signatures and data encipherment. signByCa() later relies on these settings through isCA().
    if (is_ca) {
        gnutls_x509_crt_set_ca_status(cert, 1);
        key_usage |= GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN;
    } else {
        key_usage |= GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_DATA_ENCIPHERMENT;
    }
    gnutls_x509_crt_set_key_usage(cert, key_usage);

    if (isComplete(ca)) {
        signByCa(cert, *ca.second, ca.first->key, [&] { return pk.getPreferredDigest(); });
        // Set before getPacked() below, so that the authority's chain is exported along with the
        // new certificate.
        crt.issuer = ca.second;
    } else {
        // The certificate is passed as its own issuer, which makes it self-signed.
        if (auto err = gnutls_x509_crt_privkey_sign(cert, cert, key.key, pk.getPreferredDigest(), 0))
            throw CryptoException(std::string("Error when signing certificate ") + errorText(err));
    }
    // Read back from its exported form: GnuTLS knows the raw issuer name of imported
    // certificates only, and the issuers become copies of the authority's chain.
    return Certificate(crt.getPacked());
}

// Issues a certificate from a request, which supplies the subject and the public key, while the
// validity and serial are set here. There is no self-signed fallback: ca must be complete, with
// its certificate and key loaded.
Certificate Certificate::generate(const CertificateRequest& request, const Identity& ca, int64_t validity)
{
    if (!isComplete(ca) || !*ca.second || !ca.first->key)
        throw CryptoException(std::string("Can't sign certificate: ") + errorText(GNUTLS_E_INSUFFICIENT_CREDENTIALS));
    gnutls_x509_crt_t raw_cert;
    if (auto err = gnutls_x509_crt_init(&raw_cert))
        throw CryptoException(std::string("Can't initialize certificate: ") + errorText(err));
    Certificate crt(raw_cert);
    gnutls_x509_crt_t cert = crt.cert;

    if (auto err = gnutls_x509_crt_set_crq(cert, request.get()))
        throw CryptoException(std::string("Can't initialize certificate: ") + errorText(err));
    if (auto err = gnutls_x509_crt_set_version(cert, 3))
        throw CryptoException(std::string("Can't set certificate version: ") + errorText(err));

    if (validity < 1)
        validity = DEFAULT_VALIDITY;
    setValidityPeriod(cert, validity);
    setRandomSerial(cert);

    // The digest follows the authority's key, as that is the key that signs.
    if (auto err = gnutls_x509_crt_privkey_sign(cert, ca.second->cert, ca.first->key,
                                                ca.second->getPreferredDigest(), 0))
        throw CryptoException(std::string("Can't sign certificate: ") + errorText(err));
    crt.issuer = ca.second;
    return Certificate(crt.getPacked());
}

void Certificate::setValidity(const Identity& ca, int64_t validity)
{
    if (!cert)
        throw CryptoException(std::string("Error when signing certificate ") + errorText(GNUTLS_E_NO_CERTIFICATE_FOUND));
    // The validity is used as given, without the default that generate() applies: 0 makes the
    // certificate expire in the very second it starts.
    setValidityPeriod(cert, validity);
    // Revocation lists identify certificates by serial, so the renewed certificate gets a new one
    // and is not confused with its predecessor.
    setRandomSerial(cert);
    if (isComplete(ca)) {
        signByCa(cert, *ca.second, ca.first->key, [&] { return ca.second->getPreferredDigest(); });
        reload();
    }
}

// The self-signed counterpart: key has to be the certificate's own, since the certificate is
// passed as its own issuer. The handle is reloaded after signing, so it reflects the new
// signature.
void Certificate::setValidity(const PrivateKey& key, int64_t validity)
{
    if (!cert)
        throw CryptoException(std::string("Error when signing certificate ") + errorText(GNUTLS_E_NO_CERTIFICATE_FOUND));
    if (!key.key)
        throw CryptoException(std::string("Error when signing certificate ")
                              + errorText(GNUTLS_E_INSUFFICIENT_CREDENTIALS));
    setValidityPeriod(cert, validity);
    setRandomSerial(cert);
    if (auto err = gnutls_x509_crt_privkey_sign(cert, cert, key.key, key.getPublicKey().getPreferredDigest(), 0))
        throw CryptoException(std::string("Error when signing certificate ") + errorText(err));
    reload();
}

// Identities

Identity generateIdentity(const std::string& name, const Identity& ca, unsigned key_length, bool is_ca)
{
    auto key = std::make_shared<PrivateKey>(PrivateKey::generate(key_length));
    auto cert = std::make_shared<Certificate>(Certificate::generate(*key, name, ca, is_ca));
    return {std::move(key), std::move(cert)};
}

// Without a complete ca the identity signs itself and becomes a CA; with one, it becomes an end
// certificate.
Identity generateIdentity(const std::string& name, const Identity& ca, unsigned key_length)
{
    return generateIdentity(name, ca, key_length, !isComplete(ca));
}

Identity generateEcIdentity(const std::string& name, const Identity& ca, bool is_ca)
{
    auto key = std::make_shared<PrivateKey>(PrivateKey::generateEC());
    auto cert = std::make_shared<Certificate>(Certificate::generate(*key, name, ca, is_ca));
    return {std::move(key), std::move(cert)};
}

// Applies the same default to elliptic-curve keys: the new identity is a CA exactly when no
// complete ca is given.
Identity generateEcIdentity(const std::string& name, const Identity& ca)
{
    return generateEcIdentity(name, ca, !isComplete(ca));
}

// Writes the private key to path.pem and the certificate to path.crt. Both are serialised before
// the first file is opened, so a key or certificate that can't be exported leaves existing files
// untouched.
void saveIdentity(const Identity& id, const std::string& path, const std::string& privkey_password)
{
    if (!isComplete(id) || !*id.first || !*id.second)
        throw CryptoException("Can't save identity: a private key and a certificate are needed");
    Blob key = id.first->serialize(privkey_password);
    if (key.empty())
        throw CryptoException("Can't save identity: the private key can't be serialized");
    Blob crt = id.second->getPacked();
    if (crt.empty())
        throw CryptoException("Can't save identity: the certificate can't be exported");
    // The key file is readable and writable by its owner alone, and the flag enforces that on an
    // existing file too. The certificate is public, so it is created readable by others and an
    // existing mode is left alone.
    writeFile(path + ".pem", key, S_IRUSR | S_IWUSR, true);
    writeFile(path + ".crt", crt, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH, false);
}

// Revocation lists

RevocationList::RevocationList() { gnutls_x509_crl_init(&crl); }

RevocationList::RevocationList(const Blob& b)
{
    gnutls_x509_crl_init(&crl);
    try {
        unpack(b.data(), b.size());
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the handle is freed here.
        gnutls_x509_crl_deinit(crl);
        crl = nullptr;
        throw;
    }
}

RevocationList::~RevocationList()
{
    if (crl) {
        gnutls_x509_crl_deinit(crl);
        crl = nullptr;
    }
}

// Appends the DER form to b. An empty list throws, and so does one that GnuTLS can't export, as
// before its first signature.
void RevocationList::pack(Blob& b) const
{
    OwnedDatum gdat;
    int err = crl ? gnutls_x509_crl_export2(crl, GNUTLS_X509_FMT_DER, gdat.out()) : GNUTLS_E_INVALID_REQUEST;
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Can't export CRL: ") + errorText(err));
    b.insert(b.end(), gdat.get().data, gdat.get().data + gdat.get().size);
}

void RevocationList::unpack(const uint8_t* dat, size_t dat_size)
{
    if (dat_size > std::numeric_limits<unsigned>::max())
        throw CryptoException("Can't load CRL: too large!");
    // Read into a fresh handle, so that a failure leaves the list as it was.
    gnutls_x509_crl_t fresh;
    if (auto err = gnutls_x509_crl_init(&fresh))
        throw CryptoException(std::string("Can't load CRL: ") + errorText(err));
    const gnutls_datum_t gdat = toDatum(dat, dat_size);
    // PEM is tried first, then DER; both errors go into the message, since it is not known which
    // format was meant.
    if (auto err_pem = gnutls_x509_crl_import(fresh, &gdat, GNUTLS_X509_FMT_PEM)) {
        if (auto err_der = gnutls_x509_crl_import(fresh, &gdat, GNUTLS_X509_FMT_DER)) {
            gnutls_x509_crl_deinit(fresh);
            throw CryptoException(std::string("Can't load CRL: PEM: ") + errorText(err_pem) + " DER: "
                                  + errorText(err_der));
        }
    }
    if (crl)
        gnutls_x509_crl_deinit(crl);
    crl = fresh;
}

void RevocationList::msgpack_unpack(const msgpack::object& o)
{
    // Failures are turned into msgpack's type_error, so code converting a message can treat a
    // malformed list like a field of the wrong type.
    try {
        unpackObject(*this, o);
    } catch (...) {
        throw msgpack::type_error();
    }
}

bool RevocationList::isRevoked(const Certificate& crt) const
{
    // GnuTLS answers 1 for revoked, 0 for not revoked and a negative code for an error. An empty
    // certificate or list throws instead of being answered with "not revoked".
    int ret = crt.cert && crl ? gnutls_x509_crt_check_revocation(crt.cert, &crl, 1) : GNUTLS_E_INVALID_REQUEST;
    if (ret < 0)
        throw CryptoException(std::string("Can't check certificate revocation status: ") + errorText(ret));
    return ret != 0;
}

// Adds the certificate to the list in memory; sign() has to follow before the change can be
// exported. A time of time_point::min() stands for the current second.
void RevocationList::revoke(const Certificate& crt, time_point t)
{
    if (t == time_point::min())
        t = gnutlsNow();
    int err = crt.cert && crl ? gnutls_x509_crl_set_crt(crl, crt.cert, clock::to_time_t(t)) : GNUTLS_E_INVALID_REQUEST;
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Can't revoke certificate: ") + errorText(err));
}

// Stamps, numbers and signs the list, in that order because the signature covers the times and the
// number. The certificate of ca and the X.509 handle of key must both be loaded.
void RevocationList::sign(const PrivateKey& key, const Certificate& ca, duration validity_period)
{
    if (!crl || !key.x509_key || !ca.cert)
        throw CryptoException(std::string("Can't sign certificate revocation list: ")
                              + errorText(GNUTLS_E_INSUFFICIENT_CREDENTIALS));
    // Version 2 is what allows a list to carry extensions, among them the CRL number set below.
    if (auto err = gnutls_x509_crl_set_version(crl, 2))
        throw CryptoException(std::string("Can't set CRL version: ") + errorText(err));
    auto now = gnutlsNow();
    // A zero period makes the next update fall on the expiration of the authority's own
    // certificate.
    auto next_update = validity_period == duration {} ? ca.getExpiration() : now + validity_period;
    if (auto err = gnutls_x509_crl_set_this_update(crl, clock::to_time_t(now)))
        throw CryptoException(std::string("Can't set CRL update time: ") + errorText(err));
    if (auto err = gnutls_x509_crl_set_next_update(crl, clock::to_time_t(next_update)))
        throw CryptoException(std::string("Can't set CRL next update time: ") + errorText(err));

    // The new number is the current one plus one. A list without a number, or with one longer than
    // 8 bytes, ends up all zero here and gets a random start instead. A number of exactly 8 bytes
    // skips both branches and is used as read.
    uint8_t number[8] {};
    size_t number_sz = sizeof(number);
    unsigned critical = 0;
    if (gnutls_x509_crl_get_number(crl, number, &number_sz, &critical) == GNUTLS_E_SUCCESS && number_sz > 0
        && number_sz < sizeof(number)) {
        // GnuTLS gives the shortest two's complement form: right-align the number,
        // extending its sign, before adding one.
        uint8_t fill = (number[0] & 0x80) ? 0xff : 0x00;
        // The one-byte number 5 arrives in number[0], moves to number[7], and the seven bytes
        // before it are filled with 0. memmove is needed because source and destination overlap
        // for numbers of 5 bytes or more.
        std::memmove(number + sizeof(number) - number_sz, number, number_sz);
        std::memset(number, fill, sizeof(number) - number_sz);
    } else if (number_sz != sizeof(number)) {
        std::memset(number, 0, sizeof(number));
    }
    if (std::all_of(number, number + sizeof(number), [](uint8_t c) { return c == 0; })) {
        Blob rnd = randomBytes(sizeof(number));
        std::copy(rnd.begin(), rnd.end(), number);
        makePositive8(number);
    } else {
        uint64_t value;
        std::memcpy(&value, number, sizeof(value));
        // The bytes are big-endian, so they are converted to host order for the addition and back
        // again, which carries correctly: a number ending in 00 FF becomes one ending in 01 00.
        value = endian(endian(value, Endian::BIG) + 1, Endian::BIG);
        std::memcpy(number, &value, sizeof(value));
    }
    if (auto err = gnutls_x509_crl_set_number(crl, number, sizeof(number)))
        throw CryptoException(errorText(err));

    if (auto err = gnutls_x509_crl_sign2(crl, ca.cert, key.x509_key, GNUTLS_DIG_SHA512, 0))
        throw CryptoException(std::string("Can't sign certificate revocation list: ") + errorText(err));
    // Read back, so that the in-memory list is exactly what its users will see.
    Blob packed;
    pack(packed);
    unpack(packed.data(), packed.size());
}

void RevocationList::sign(const Identity& id)
{
    if (!isComplete(id))
        throw CryptoException(std::string("Can't sign certificate revocation list: ")
                              + errorText(GNUTLS_E_INSUFFICIENT_CREDENTIALS));
    sign(*id.first, *id.second);
}

// GnuTLS reports a failed call and a failed verification separately, so both values must be clear.
// An empty list or issuer gives false.
bool RevocationList::isSignedBy(const Certificate& issuer) const
{
    if (!crl || !issuer.cert)
        return false;
    unsigned result {0};
    auto err = gnutls_x509_crl_verify(crl, &issuer.cert, 1, 0, &result);
    return err >= 0 && result == 0;
}

Blob RevocationList::getNumber() const
{
    // The 20 zero bytes stay in place when there is no readable number. compareNumbers() treats
    // them as 0, so lists without a number are equivalent to each other in a certificate's set.
    Blob number(20);
    size_t number_sz = number.size();
    unsigned critical = 0;
    if (crl && gnutls_x509_crl_get_number(crl, number.data(), &number_sz, &critical) == GNUTLS_E_SUCCESS
        && number_sz <= number.size())
        number.resize(number_sz);
    return number;
}

static std::string getCrlIssuerDN(gnutls_x509_crl_t crl, const char* oid)
{
    if (!crl)
        return {};
    return readDN([&](char* buf, size_t* sz) { return gnutls_x509_crl_get_issuer_dn_by_oid(crl, oid, 0, 0, buf, sz); });
}

std::string RevocationList::getIssuerName() const { return getCrlIssuerDN(crl, OID_NAME); }

std::string RevocationList::getIssuerUID() const { return getCrlIssuerDN(crl, OID_UID); }

RevocationList::time_point RevocationList::getUpdateTime() const
{
    return crl ? fromGnutlsTime(gnutls_x509_crl_get_this_update(crl)) : time_point::min();
}

RevocationList::time_point RevocationList::getNextUpdateTime() const
{
    return crl ? fromGnutlsTime(gnutls_x509_crl_get_next_update(crl)) : time_point::min();
}

std::string RevocationList::toString() const
{
    if (!crl)
        return {};
    OwnedDatum out;
    gnutls_x509_crl_print(crl, GNUTLS_CRT_PRINT_FULL, out.out());
    return out.str();
}

// Duplicates by export and import, so it throws for a list that can't be exported, where
// Certificate::getCopy() gives null. The handle is taken out of the temporary, whose destructor
// would otherwise free it, and belongs to the caller.
gnutls_x509_crl_t RevocationList::getCopy() const
{
    if (!crl)
        return nullptr;
    RevocationList copy(getPacked());
    gnutls_x509_crl_t ret = copy.crl;
    copy.crl = nullptr;
    return ret;
}

// OCSP

namespace {

// Reads a DER request or response into a new handle; on failure the handle is
// freed and left null, since the constructor that asked will not run its destructor.
template <typename Handle>
void importOcsp(Handle& handle, int (*init)(Handle*), int (*import)(Handle, const gnutls_datum_t*),
                void (*deinit)(Handle), const uint8_t* dat_ptr, size_t dat_size)
{
    // The GnuTLS functions are passed in, so requests and responses share these steps. A failed
    // init throws at once, as there is no handle to release yet.
    int ret = init(&handle);
    if (ret < 0)
        throw CryptoException(errorText(ret));
    ret = dat_size > std::numeric_limits<unsigned>::max() ? GNUTLS_E_INVALID_REQUEST : 0;
    if (ret == 0) {
        const gnutls_datum_t dat = toDatum(dat_ptr, dat_size);
        ret = import(handle, &dat);
    }
    if (ret < 0) {
        deinit(handle);
        handle = nullptr;
        throw CryptoException(errorText(ret));
    }
}

} // namespace

OcspRequest::OcspRequest(const uint8_t* dat_ptr, size_t dat_size)
{
    importOcsp(request, gnutls_ocsp_req_init, gnutls_ocsp_req_import, gnutls_ocsp_req_deinit, dat_ptr, dat_size);
}

OcspRequest::~OcspRequest()
{
    if (request)
        gnutls_ocsp_req_deinit(request);
}

std::string OcspRequest::toString(bool compact) const
{
    OwnedDatum dat;
    int ret = gnutls_ocsp_req_print(request, compact ? GNUTLS_OCSP_PRINT_COMPACT : GNUTLS_OCSP_PRINT_FULL, dat.out());
    // The second attempt is limited to this code and to the compact form, so other errors are
    // still thrown.
    if (ret == GNUTLS_E_INVALID_REQUEST && compact) {
        // GnuTLS has no compact form of requests: give the full one.
        dat.reset();
        ret = gnutls_ocsp_req_print(request, GNUTLS_OCSP_PRINT_FULL, dat.out());
    }
    if (ret != 0)
        throw CryptoException(errorText(ret));
    return dat.str();
}

Blob OcspRequest::pack() const
{
    OwnedDatum dat;
    int ret = gnutls_ocsp_req_export(request, dat.out());
    if (ret < 0)
        throw CryptoException(errorText(ret));
    return dat.blob();
}

// A request without a nonce makes GnuTLS report an error, so this throws instead of returning an
// empty blob.
Blob OcspRequest::getNonce() const
{
    OwnedDatum dat;
    int ret = gnutls_ocsp_req_get_nonce(request, nullptr, dat.out());
    if (ret < 0)
        throw CryptoException(errorText(ret));
    return dat.blob();
}

OcspResponse::OcspResponse(const uint8_t* dat_ptr, size_t dat_size)
{
    importOcsp(response, gnutls_ocsp_resp_init, gnutls_ocsp_resp_import, gnutls_ocsp_resp_deinit, dat_ptr, dat_size);
}

OcspResponse::~OcspResponse()
{
    if (response)
        gnutls_ocsp_resp_deinit(response);
}

Blob OcspResponse::pack() const
{
    OwnedDatum dat;
    int ret = gnutls_ocsp_resp_export(response, dat.out());
    if (ret < 0)
        throw CryptoException(errorText(ret));
    return dat.blob();
}

std::string OcspResponse::toString(bool compact) const
{
    OwnedDatum dat;
    int ret = gnutls_ocsp_resp_print(response, compact ? GNUTLS_OCSP_PRINT_COMPACT : GNUTLS_OCSP_PRINT_FULL, dat.out());
    if (ret < 0)
        throw CryptoException(errorText(ret));
    return dat.str();
}

// Reads the first entry of the response; the null arguments leave out its other details. On its
// own this checks no signature, so verifyDirect() is the call that ties the status to a
// certificate.
gnutls_ocsp_cert_status_t OcspResponse::getCertificateStatus() const
{
    unsigned status = 0;
    int ret = gnutls_ocsp_resp_get_single(response, 0, nullptr, nullptr, nullptr, nullptr, &status, nullptr,
                                          nullptr, nullptr, nullptr);
    if (ret < 0)
        throw CryptoException(errorText(ret));
    return static_cast<gnutls_ocsp_cert_status_t>(status);
}

// Checks the responder's own status, the nonce, the signature against crt's issuer and the match
// between the first entry and crt, in that order, then returns the status. A failed step throws,
// so a returned status has passed them, yet may still say revoked or unknown. An empty nonce skips
// that comparison.
gnutls_ocsp_cert_status_t OcspResponse::verifyDirect(const Certificate& crt, const Blob& nonce)
{
    int ret = gnutls_ocsp_resp_get_status(response);
    if (ret < 0)
        throw CryptoException(errorText(ret));
    if (ret != GNUTLS_OCSP_RESP_SUCCESSFUL)
        throw CryptoException("OCSP request unsuccessful: " + std::to_string(ret));

    if (!nonce.empty()) {
        OwnedDatum rnonce;
        ret = gnutls_ocsp_resp_get_nonce(response, nullptr, rnonce.out());
        if (ret < 0)
            throw CryptoException(errorText(ret));
        // The sizes are compared first, so memcmp reads past neither buffer.
        if (rnonce.get().size != nonce.size() || std::memcmp(rnonce.get().data, nonce.data(), nonce.size()) != 0)
            throw CryptoException(errorText(GNUTLS_E_OCSP_RESPONSE_ERROR));
    }

    // The signer is checked against the issuer: without one there is nothing to check against.
    if (!crt.cert || !crt.issuer || !crt.issuer->cert)
        throw CryptoException(errorText(GNUTLS_E_NO_CERTIFICATE_FOUND));
    unsigned verify = 0;
    ret = gnutls_ocsp_resp_verify_direct(response, crt.issuer->cert, &verify, 0);
    if (ret < 0)
        throw CryptoException(errorText(ret));
    // verify is a set of bits, and the first match in this order picks the message. Bits not named
    // here end in the general error, so a non-zero value does not get through.
    if (verify) {
        if (verify & GNUTLS_OCSP_VERIFY_SIGNER_NOT_FOUND)
            throw CryptoException("Signer cert not found");
        if (verify & GNUTLS_OCSP_VERIFY_SIGNER_KEYUSAGE_ERROR)
            throw CryptoException("Signer cert keyusage error");
        if (verify & GNUTLS_OCSP_VERIFY_UNTRUSTED_SIGNER)
            throw CryptoException("Signer cert is not trusted");
        if (verify & GNUTLS_OCSP_VERIFY_INSECURE_ALGORITHM)
            throw CryptoException("Insecure algorithm");
        if (verify & GNUTLS_OCSP_VERIFY_SIGNATURE_FAILURE)
            throw CryptoException("Signature failure");
        if (verify & GNUTLS_OCSP_VERIFY_CERT_NOT_ACTIVATED)
            throw CryptoException("Signer cert not yet activated");
        if (verify & GNUTLS_OCSP_VERIFY_CERT_EXPIRED)
            throw CryptoException("Signer cert expired");
        throw CryptoException(errorText(GNUTLS_E_OCSP_RESPONSE_ERROR));
    }

    // Ties the first entry to this certificate: without it, a validly signed answer about another
    // certificate would be accepted.
    ret = gnutls_ocsp_resp_check_crt(response, 0, crt.cert);
    if (ret < 0)
        throw CryptoException(errorText(ret));
    return getCertificateStatus();
}

// Trust lists

TrustList::TrustList() { gnutls_x509_trust_list_init(&trust, 0); }

TrustList::~TrustList()
{
    // The 1 also frees the certificates and lists held inside, which is why add() hands over
    // copies and not borrowed handles.
    if (trust)
        gnutls_x509_trust_list_deinit(trust, 1);
}

TrustList& TrustList::operator=(TrustList&& o) noexcept
{
    if (this != &o) {
        if (trust)
            gnutls_x509_trust_list_deinit(trust, 1);
        trust = o.trust;
        o.trust = nullptr;
    }
    return *this;
}

namespace {

// Hands one list copy to the trust list, which verifies it against the authorities it
// holds. A list none of them verifies is refused rather than dropped unseen: the
// certificates it revokes would verify as valid.
// The trust list owns the copy whatever the outcome: with GNUTLS_TL_NO_DUPLICATES it
// frees a refused list itself.
bool addCrl(gnutls_x509_trust_list_t trust, gnutls_x509_crl_t copy)
{
    return gnutls_x509_trust_list_add_crls(
               trust, &copy, 1, GNUTLS_TL_VERIFY_CRL | GNUTLS_TL_NO_DUPLICATES | GNUTLS_TL_FAIL_ON_INVALID_CRL, 0)
           >= 0;
}

} // namespace

// Adds the whole chain, leaf included, as authorities, along with the revocation lists attached to
// it. False means that a part could not be added; what was added before stays in the list.
bool TrustList::add(const Certificate& crt)
{
    if (!trust)
        return false;
    auto chain = crt.getChainWithRevocations(true);
    // Copies that could not be made are left out, and reported.
    auto dropNull = [](auto& handles) {
        auto kept = std::remove(handles.begin(), handles.end(), nullptr);
        bool all = kept == handles.end();
        handles.erase(kept, handles.end());
        return all;
    };
    bool complete = dropNull(chain.first);
    // dropNull() stands left of && so that it runs even when complete is already false, or a null
    // handle would reach GnuTLS. The loop below uses the same order, since skipping addCrl() would
    // leak the copy.
    complete = dropNull(chain.second) && complete;
    // The authorities go in before the revocation lists, because addCrl() has each list verified
    // against them.
    if (!chain.first.empty()
        && gnutls_x509_trust_list_add_cas(trust, chain.first.data(), chain.first.size(), GNUTLS_TL_NO_DUPLICATES) < 0)
        complete = false;
    for (auto crl : chain.second)
        complete = addCrl(trust, crl) && complete;
    return complete;
}

bool TrustList::add(const RevocationList& crl)
{
    if (!trust)
        return false;
    gnutls_x509_crl_t copy = nullptr;
    try {
        copy = crl.getCopy();
    } catch (const CryptoException&) {
        return false; // a list that can't be exported (never signed) revokes nothing
    }
    // A null copy comes from an empty list and is reported as a failure without reaching GnuTLS.
    return copy && addCrl(trust, copy);
}

// With parents set, the loop walks up through the issuers; otherwise the conditional ends it after
// crt itself. The handles stay owned by the certificates.
void TrustList::remove(const Certificate& crt, bool parents)
{
    if (!trust)
        return;
    for (const Certificate* c = &crt; c && c->cert; c = parents ? c->issuer.get() : nullptr)
        gnutls_x509_trust_list_remove_cas(trust, &c->cert, 1);
}

// ret tells whether the check could be run, and result holds its findings as bits. A rejected
// certificate can thus have ret 0 and a non-zero result, so both have to be looked at. An empty
// certificate or trust list gives an error in ret.
TrustList::VerifyResult TrustList::verify(const Certificate& crt) const
{
    auto chain = crt.getChain();
    if (!trust || chain.empty())
        return {GNUTLS_E_NO_CERTIFICATE_FOUND, 0};
    VerifyResult ret {0, 0};
    // The handles in chain are borrowed from crt and its issuers, leaf first. The medium profile
    // makes GnuTLS reject chains whose keys or algorithms fall below that level.
    ret.ret = gnutls_x509_trust_list_verify_crt2(trust, chain.data(), static_cast<unsigned>(chain.size()),
                                                 nullptr, 0, GNUTLS_PROFILE_TO_VFLAGS(GNUTLS_PROFILE_MEDIUM),
                                                 &ret.result, nullptr);
    return ret;
}

std::string TrustList::VerifyResult::toString() const
{
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

std::ostream& operator<<(std::ostream& o, const TrustList::VerifyResult& h)
{
    if (h.hasError()) {
        o << "Error verifying certificate: " << gnutls_strerror(h.ret) << std::endl;
    } else if (h.result & GNUTLS_CERT_INVALID) {
        o << "Certificate check failed with code: " << h.result << std::endl;
        // Several bits can be set at once, so one line is printed for each that matches. A bit
        // missing from this table still shows in the numeric code printed above.
        static const std::pair<unsigned, const char*> reasons[] {
            {GNUTLS_CERT_SIGNATURE_FAILURE, "* The signature verification failed."},
            {GNUTLS_CERT_REVOKED, "* Certificate is revoked"},
            {GNUTLS_CERT_SIGNER_NOT_FOUND, "* Certificate's issuer is not known"},
            {GNUTLS_CERT_SIGNER_NOT_CA, "* Certificate's issuer not a CA"},
            {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "* Certificate's signer constraints were violated"},
            {GNUTLS_CERT_INSECURE_ALGORITHM, "* Certificate was signed using an insecure algorithm"},
            {GNUTLS_CERT_NOT_ACTIVATED, "* Certificate is not yet activated"},
            {GNUTLS_CERT_EXPIRED, "* Certificate has expired"},
            {GNUTLS_CERT_UNEXPECTED_OWNER, "* The owner is not the expected one"},
            {GNUTLS_CERT_PURPOSE_MISMATCH, "* Certificate or an intermediate does not match the intended purpose"},
            {GNUTLS_CERT_MISMATCH, "* Certificate presented isn't the expected one"},
        };
        for (const auto& r : reasons)
            if (h.result & r.first)
                o << r.second << std::endl;
    } else {
        o << "Certificate is valid" << std::endl;
    }
    return o;
}

} // namespace crypto
} // namespace dht
