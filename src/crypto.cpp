#include <lorvane/crypto.h>

#include <argon2.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <cstdio>
#include <iostream>
#include <limits>

namespace dht {
namespace crypto {

namespace {

constexpr size_t AES_IV_SIZE {12};
constexpr size_t AES_TAG_SIZE {GCM_DIGEST_SIZE};

// Nettle keeps the key-size-generic GCM-AES interface for compatibility only;
// it is still the one that picks AES-128/192/256 from the key length.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void gcmSetup(gcm_aes_ctx& ctx, const Blob& key, const uint8_t* iv)
{
    gcm_aes_set_key(&ctx, key.size(), key.data());
    gcm_aes_set_iv(&ctx, AES_IV_SIZE, iv);
}
void gcmEncrypt(gcm_aes_ctx& ctx, size_t len, uint8_t* dst, const uint8_t* src) { gcm_aes_encrypt(&ctx, len, dst, src); }
void gcmDecrypt(gcm_aes_ctx& ctx, size_t len, uint8_t* dst, const uint8_t* src) { gcm_aes_decrypt(&ctx, len, dst, src); }
void gcmUpdate(gcm_aes_ctx& ctx, size_t len, const uint8_t* ad) { gcm_aes_update(&ctx, len, ad); }
void gcmDigest(gcm_aes_ctx& ctx, uint8_t* digest) { gcm_aes_digest(&ctx, AES_TAG_SIZE, digest); }
#pragma GCC diagnostic pop

std::string errorText(int err) { return gnutls_strerror(err); }

gnutls_datum_t toDatum(const uint8_t* data, size_t size)
{
    return gnutls_datum_t {const_cast<uint8_t*>(data), static_cast<unsigned>(size)};
}

} // namespace

// Digests

gnutls_digest_algorithm_t gnutlsHashAlgo(size_t length)
{
    if (length > 32)
        return GNUTLS_DIG_SHA512;
    if (length > 20)
        return GNUTLS_DIG_SHA256;
    return GNUTLS_DIG_SHA1;
}

size_t gnutlsHashSize(gnutls_digest_algorithm_t algo)
{
    switch (algo) {
    case GNUTLS_DIG_SHA1: return 20;
    case GNUTLS_DIG_SHA256: return 32;
    case GNUTLS_DIG_SHA512: return 64;
    default: return 0;
    }
}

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

void hash(const uint8_t* data, size_t data_length, uint8_t* hash, size_t hash_length)
{
    auto algo = gnutlsHashAlgo(hash_length);
    const gnutls_datum_t gdat = toDatum(data, data_length);
    if (auto err = gnutls_fingerprint(algo, &gdat, hash, &hash_length))
        throw CryptoException(std::string("Can't compute hash: ") + errorText(err));
}

// Random bytes

thread_local std::uniform_int_distribution<int> rand_byte {0, std::numeric_limits<uint8_t>::max()};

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
    gcmDigest(ctx, ret.data() + AES_IV_SIZE + data_length);
    return ret;
}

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
    if (data_length <= AES_IV_SIZE + AES_TAG_SIZE)
        throw DecryptError("Wrong data size");

    const size_t plain_size = data_length - AES_IV_SIZE - AES_TAG_SIZE;
    const uint8_t* iv = data;
    const uint8_t* tag = data + AES_IV_SIZE + plain_size;
    uint8_t digest[AES_TAG_SIZE];
    Blob ret(plain_size);

    gcm_aes_ctx ctx;
    gcmSetup(ctx, key, iv);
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
    if (data_length <= PASSWORD_SALT_LENGTH)
        throw DecryptError("Wrong data size");
    Blob salt {data, data + PASSWORD_SALT_LENGTH};
    Blob key = stretchKey(password, salt, 256 / 8);
    return aesDecrypt(data + PASSWORD_SALT_LENGTH, data_length - PASSWORD_SALT_LENGTH, key);
}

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

PrivateKey::PrivateKey(gnutls_x509_privkey_t k) : x509_key(k)
{
    if (!x509_key)
        throw CryptoException("Can't load generic private key !");
    if (gnutls_privkey_init(&key) != GNUTLS_E_SUCCESS) {
        key = nullptr;
        freeHandles();
        throw CryptoException("Can't load generic private key !");
    }
    if (gnutls_privkey_import_x509(key, x509_key, GNUTLS_PRIVKEY_IMPORT_COPY) != GNUTLS_E_SUCCESS) {
        freeHandles();
        throw CryptoException("Can't load generic private key !");
    }
}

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
            if (err_pem == GNUTLS_E_DECRYPTION_FAILED || err_der == GNUTLS_E_DECRYPTION_FAILED)
                throw DecryptError("Can't decrypt private key");
            throw CryptoException(std::string("Can't load private key: PEM: ") + errorText(err_pem)
                                  + " DER: " + errorText(err_der));
        }
    }

    if (gnutls_privkey_init(&key) != GNUTLS_E_SUCCESS) {
        key = nullptr;
        freeHandles();
        throw CryptoException("Can't load generic private key !");
    }
    if (gnutls_privkey_import_x509(key, x509_key, GNUTLS_PRIVKEY_IMPORT_COPY) != GNUTLS_E_SUCCESS) {
        freeHandles();
        throw CryptoException("Can't load generic private key !");
    }
}

PrivateKey::PrivateKey(PrivateKey&& o) noexcept : key(o.key), x509_key(o.x509_key)
{
    o.key = nullptr;
    o.x509_key = nullptr;
}

PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept
{
    if (this != &o) {
        freeHandles();
        {
            std::lock_guard<std::mutex> lock(publicKeyMutex_);
            publicKey_.reset();
        }
        key = o.key;
        x509_key = o.x509_key;
        o.key = nullptr;
        o.x509_key = nullptr;
    }
    return *this;
}

PrivateKey::~PrivateKey()
{
    freeHandles();
}

void PrivateKey::freeHandles()
{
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
    if (data_length > std::numeric_limits<unsigned>::max())
        throw CryptoException("Can't sign data: too large !");
    const gnutls_datum_t dat = toDatum(data, data_length);
    gnutls_datum_t sig {nullptr, 0};
    if (gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA512, 0, &dat, &sig) != GNUTLS_E_SUCCESS)
        throw CryptoException("Can't sign data !");
    Blob ret(sig.data, sig.data + sig.size);
    gnutls_free(sig.data);
    return ret;
}

Blob PrivateKey::decryptBloc(const uint8_t* src, size_t src_size) const
{
    if (!key)
        throw CryptoException("Can't decrypt data without private key !");
    const gnutls_datum_t dat = toDatum(src, src_size);
    gnutls_datum_t out {nullptr, 0};
    int err = gnutls_privkey_decrypt_data(key, 0, &dat, &out);
    if (err != GNUTLS_E_SUCCESS)
        throw DecryptError(std::string("Can't decrypt data: ") + errorText(err));
    Blob ret(out.data, out.data + out.size);
    gnutls_free(out.data);
    return ret;
}

Blob PrivateKey::decrypt(const uint8_t* cypher, size_t cypher_len) const
{
    if (!key)
        throw CryptoException("Can't decrypt data without private key !");

    unsigned key_len = 0;
    int algo = gnutls_privkey_get_pk_algorithm(key, &key_len);
    if (algo < 0)
        throw CryptoException("Can't read public key length !");
    if (algo != GNUTLS_PK_RSA)
        throw CryptoException("Must be an RSA key");

    const size_t cypher_block_sz = key_len / 8;
    if (cypher_len < cypher_block_sz)
        throw DecryptError("Unexpected cipher length");
    if (cypher_len == cypher_block_sz)
        return decryptBloc(cypher, cypher_block_sz);
    Blob aes_key = decryptBloc(cypher, cypher_block_sz);
    return aesDecrypt(cypher + cypher_block_sz, cypher_len - cypher_block_sz, aes_key);
}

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

int PrivateKey::serialize(uint8_t* out, size_t* out_len, const std::string& password) const
{
    if (!x509_key)
        return -1;
    return password.empty()
        ? gnutls_x509_privkey_export_pkcs8(x509_key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, out, out_len)
        : gnutls_x509_privkey_export_pkcs8(x509_key, GNUTLS_X509_FMT_PEM, password.c_str(),
                                           GNUTLS_PKCS_PBES2_AES_256, out, out_len);
}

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
    gnutls_x509_privkey_t k;
    if (gnutls_x509_privkey_init(&k) != GNUTLS_E_SUCCESS)
        throw CryptoException("Can't initialize private key.");
    int err = gnutls_x509_privkey_generate(k, GNUTLS_PK_RSA, key_length, 0);
    if (err != GNUTLS_E_SUCCESS) {
        gnutls_x509_privkey_deinit(k);
        throw CryptoException(std::string("Can't generate RSA key pair: ") + errorText(err));
    }
    return PrivateKey {k};
}

PrivateKey PrivateKey::generateEC()
{
    gnutls_x509_privkey_t k;
    if (gnutls_x509_privkey_init(&k) != GNUTLS_E_SUCCESS)
        throw CryptoException("Can't initialize private key.");
    int err = gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                           gnutls_sec_param_to_pk_bits(GNUTLS_PK_ECDSA, GNUTLS_SEC_PARAM_ULTRA), 0);
    if (err != GNUTLS_E_SUCCESS) {
        gnutls_x509_privkey_deinit(k);
        throw CryptoException(std::string("Can't generate EC key pair: ") + errorText(err));
    }
    return PrivateKey {k};
}

// PublicKey

PublicKey::PublicKey()
{
    int err = gnutls_pubkey_init(&pk);
    if (err != GNUTLS_E_SUCCESS) {
        pk = nullptr;
        throw CryptoException(std::string("Can't initialize public key: ") + errorText(err));
    }
}

PublicKey::PublicKey(const uint8_t* data, size_t data_length) : PublicKey()
{
    unpack(data, data_length);
}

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

void PublicKey::resetIds()
{
    std::lock_guard<std::mutex> lock(idMutex_);
    cachedId_ = {};
    cachedLongId_ = {};
    idCached_.store(false);
    longIdCached_.store(false);
}

bool PublicKey::operator==(const PublicKey& o) const
{
    return pk == o.pk || getLongId() == o.getLongId();
}

void PublicKey::pack(Blob& out) const
{
    if (!pk)
        throw CryptoException("Could not export public key: null key");
    std::vector<uint8_t> tmp(2048);
    size_t sz = tmp.size();
    int err = gnutls_pubkey_export(pk, GNUTLS_X509_FMT_DER, tmp.data(), &sz);
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Could not export public key: ") + errorText(err));
    out.insert(out.end(), tmp.begin(), tmp.begin() + sz);
}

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
    const gnutls_datum_t dat = toDatum(data, data_size);
    int err = gnutls_pubkey_import(pk, &dat, GNUTLS_X509_FMT_PEM);
    if (err != GNUTLS_E_SUCCESS)
        err = gnutls_pubkey_import(pk, &dat, GNUTLS_X509_FMT_DER);
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Could not read public key: ") + errorText(err));
}

std::string PublicKey::toString() const
{
    if (!pk)
        throw CryptoException("Could not print public key: null key");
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

void PublicKey::msgpack_unpack(const msgpack::object& o)
{
    if (o.type == msgpack::type::BIN) {
        unpack(reinterpret_cast<const uint8_t*>(o.via.bin.ptr), o.via.bin.size);
    } else {
        Blob dat = unpackBlob(o);
        unpack(dat.data(), dat.size());
    }
}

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
    if (sign_algo == GNUTLS_SIGN_UNKNOWN)
        return false;
    const gnutls_datum_t sig = toDatum(signature, signature_len);
    const gnutls_datum_t dat = toDatum(data, data_len);
    int rc = gnutls_pubkey_verify_data2(pk, sign_algo, 0, &dat, &sig);
    return rc >= 0;
}

void PublicKey::encryptBloc(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) const
{
    if (!pk)
        throw CryptoException("Can't read public key !");
    const gnutls_datum_t key_dat = toDatum(src, src_size);
    gnutls_datum_t encrypted {nullptr, 0};
    int err = gnutls_pubkey_encrypt_data(pk, 0, &key_dat, &encrypted);
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Can't encrypt data: ") + errorText(err));
    if (encrypted.size != dst_size) {
        gnutls_free(encrypted.data);
        throw CryptoException("Unexpected cypherblock size");
    }
    std::copy_n(encrypted.data, encrypted.size, dst);
    gnutls_free(encrypted.data);
}

Blob PublicKey::encrypt(const uint8_t* data, size_t data_len) const
{
    if (!pk)
        throw CryptoException("Can't read public key !");

    unsigned key_len = 0;
    int algo = gnutls_pubkey_get_pk_algorithm(pk, &key_len);
    if (algo < 0)
        throw CryptoException("Can't read public key length !");
    if (algo != GNUTLS_PK_RSA)
        throw CryptoException("Must be an RSA key");

    // PKCS #1 v1.5 padding takes 11 bytes of each block.
    const size_t cypher_block_sz = key_len / 8;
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
    ret.resize(cypher_block_sz);
    encryptBloc(key.data(), key.size(), ret.data(), cypher_block_sz);
    ret.insert(ret.end(), data_encrypted.begin(), data_encrypted.end());
    return ret;
}

const InfoHash& PublicKey::getId() const
{
    if (!pk || idCached_.load())
        return cachedId_;
    std::lock_guard<std::mutex> lock(idMutex_);
    if (idCached_.load())
        return cachedId_;
    InfoHash id;
    size_t sz = id.size();
    int err = gnutls_pubkey_get_key_id(pk, GNUTLS_KEYID_USE_SHA1, id.data(), &sz);
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Can't get public key ID: ") + errorText(err));
    if (sz != id.size())
        throw CryptoException("Can't get public key ID: wrong output length.");
    cachedId_ = id;
    idCached_.store(true);
    return cachedId_;
}

const LongId& PublicKey::getLongId() const
{
    if (!pk || longIdCached_.load())
        return cachedLongId_;
    std::lock_guard<std::mutex> lock(idMutex_);
    if (longIdCached_.load())
        return cachedLongId_;
    LongId h;
    size_t sz = h.size();
    int err = gnutls_pubkey_get_key_id(pk, GNUTLS_KEYID_USE_SHA256, h.data(), &sz);
    if (err != GNUTLS_E_SUCCESS)
        throw CryptoException(std::string("Can't get 256 bits public key ID: ") + errorText(err));
    if (sz != h.size())
        throw CryptoException("Can't get 256 bits public key ID: wrong output length.");
    cachedLongId_ = h;
    longIdCached_.store(true);
    return cachedLongId_;
}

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

} // namespace crypto
} // namespace dht
