// Digests, AES-GCM and key stretching, random bytes, private and public keys.
// ctest-labels: tsan
#include <lorvane/crypto.h>

#include <gtest/gtest.h>
#include <gnutls/x509.h>
#include <nettle/gcm.h>
#include <nettle/nettle-meta.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace dht;
using namespace dht::crypto;

namespace {

std::string hexOf(const uint8_t* d, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 0xf];
    }
    return s;
}
std::string hexOf(const Blob& b) { return hexOf(b.data(), b.size()); }

Blob bytes(const std::string& s) { return Blob(s.begin(), s.end()); }

Blob pattern(size_t n)
{
    Blob b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Runs f and checks that it throws exactly E (not only a base) with what() == text,
// or what() starting with text when prefix is set.
template <typename E>
void expectThrowText(const std::function<void()>& f, const std::string& text, bool prefix = false)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const E& e) {
        std::string what = e.what();
        if (prefix) {
            EXPECT_EQ(what.substr(0, text.size()), text) << what;
            EXPECT_GT(what.size(), text.size()) << "library error text missing";
        } else {
            EXPECT_EQ(what, text);
        }
        if (std::is_same<E, CryptoException>::value) {
            EXPECT_EQ(dynamic_cast<const DecryptError*>(&e), nullptr) << "unexpected DecryptError: " << what;
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type: " << e.what();
    }
}

// Keys are made once per test program and only by the tests that need them.
const PrivateKey& rsaKey()
{
    static PrivateKey k = PrivateKey::generate(2048);
    return k;
}
const PrivateKey& otherRsaKey()
{
    static PrivateKey k = PrivateKey::generate(2048);
    return k;
}
const PrivateKey& ecKey()
{
    static PrivateKey k = PrivateKey::generateEC();
    return k;
}

// Made with Nettle's GCM directly: IV, ciphertext, tag. With plain_as_ad the tag
// also covers the plaintext as associated data.
Blob nettleGcm(const nettle_cipher& aes, const Blob& key, const Blob& iv, const Blob& data, bool plain_as_ad)
{
    std::vector<uint8_t> cipher(aes.context_size);
    aes.set_encrypt_key(cipher.data(), key.data());
    gcm_key gkey;
    gcm_ctx ctx;
    gcm_set_key(&gkey, cipher.data(), aes.encrypt);
    gcm_set_iv(&ctx, &gkey, iv.size(), iv.data());
    if (plain_as_ad)
        gcm_update(&ctx, &gkey, data.size(), data.data());
    Blob blob(iv);
    blob.resize(iv.size() + data.size() + 16);
    gcm_encrypt(&ctx, &gkey, cipher.data(), aes.encrypt, data.size(), blob.data() + iv.size(), data.data());
    gcm_digest(&ctx, &gkey, cipher.data(), aes.encrypt, 16, blob.data() + iv.size() + data.size());
    return blob;
}

} // namespace

// ---------------------------------------------------------------- digests

TEST(CryptoHash, AlgorithmFollowsOutputLength)
{
    const Blob abc = bytes("abc");
    const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string sha512 =
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
    struct Case { size_t len; std::string expect; };
    const std::vector<Case> cases {
        {0, ""},
        {16, sha1.substr(0, 32)},
        {20, sha1},
        {21, sha256.substr(0, 42)},
        {32, sha256},
        {33, sha512.substr(0, 66)},
        {64, sha512},
        {100, sha512},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexOf(hash(abc, c.len)), c.expect) << "length " << c.len;

    EXPECT_EQ(hexOf(hash(Blob {}, 20)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(CryptoHash, PointerFormWritesIntoBuffer)
{
    const Blob abc = bytes("abc");
    uint8_t out[80];
    std::memset(out, 0xAA, sizeof(out));
    hash(abc.data(), abc.size(), out, 20);
    EXPECT_EQ(hexOf(out, 20), hexOf(hash(abc, 20)));
    EXPECT_EQ(out[20], 0xAA);

    hash(abc.data(), abc.size(), out, 32);
    EXPECT_EQ(hexOf(out, 32), hexOf(hash(abc, 32)));

    std::memset(out, 0xAA, sizeof(out));
    hash(abc.data(), abc.size(), out, 80);
    EXPECT_EQ(hexOf(out, 64), hexOf(hash(abc, 64)));
    EXPECT_EQ(out[64], 0xAA);

    // 24 selects SHA-256, whose 32 bytes don't fit.
    expectThrowText<CryptoException>([&] { hash(abc.data(), abc.size(), out, 24); },
                                     std::string("Can't compute hash: ") + gnutls_strerror(GNUTLS_E_SHORT_MEMORY_BUFFER));
}

TEST(CryptoHash, AlgorithmTables)
{
    EXPECT_EQ(gnutlsHashAlgo(0), GNUTLS_DIG_SHA1);
    EXPECT_EQ(gnutlsHashAlgo(20), GNUTLS_DIG_SHA1);
    EXPECT_EQ(gnutlsHashAlgo(21), GNUTLS_DIG_SHA256);
    EXPECT_EQ(gnutlsHashAlgo(32), GNUTLS_DIG_SHA256);
    EXPECT_EQ(gnutlsHashAlgo(33), GNUTLS_DIG_SHA512);
    EXPECT_EQ(gnutlsHashSize(GNUTLS_DIG_SHA1), 20u);
    EXPECT_EQ(gnutlsHashSize(GNUTLS_DIG_SHA256), 32u);
    EXPECT_EQ(gnutlsHashSize(GNUTLS_DIG_SHA512), 64u);
    EXPECT_EQ(gnutlsHashSize(GNUTLS_DIG_MD5), 0u);
}

// ---------------------------------------------------------------- AES-GCM

TEST(CryptoAes, KeySizeTable)
{
    const std::vector<std::pair<size_t, size_t>> cases {
        {0, 0}, {15, 0}, {16, 16}, {23, 16}, {24, 24}, {31, 24}, {32, 32}, {33, 32}, {1000, 32}};
    for (auto [max, expect] : cases)
        EXPECT_EQ(aesKeySize(max), expect) << "max " << max;
    for (size_t s = 0; s < 40; ++s)
        EXPECT_EQ(aesKeySizeGood(s), s == 16 || s == 24 || s == 32) << s;
}

TEST(CryptoAes, RoundTripsWithEachKeySize)
{
    for (size_t ks : {16, 24, 32}) {
        const Blob key = pattern(ks);
        for (size_t n : {1, 15, 16, 17, 1000}) {
            const Blob data = pattern(n);
            Blob enc = aesEncrypt(data, key);
            ASSERT_EQ(enc.size(), n + 28);
            EXPECT_EQ(aesDecrypt(enc, key), data) << "key " << ks << " size " << n;
            // The random IV makes each encryption different.
            EXPECT_NE(aesEncrypt(data, key), enc);
        }
    }
}

TEST(CryptoAes, MatchesStandardGcmLayoutAndAlternateTagForm)
{
    struct Case {
        const char* name;
        const nettle_cipher& aes;
        size_t key_size;
        const char* data;
        bool plain_as_ad;
    };
    const std::vector<Case> cases {
        {"standard layout, AES-128", nettle_aes128, 16, "standard layout check", false},
        {"older tag form, AES-256", nettle_aes256, 32, "older tag form", true},
    };
    for (const auto& c : cases) {
        const Blob key = pattern(c.key_size);
        const Blob data = bytes(c.data);
        EXPECT_EQ(aesDecrypt(nettleGcm(c.aes, key, pattern(12), data, c.plain_as_ad), key), data) << c.name;
    }
}

TEST(CryptoAes, AnyAlteredByteIsRejected)
{
    const Blob key = pattern(32);
    const Blob enc = aesEncrypt(pattern(10), key);
    // Every byte: IV (0-11), ciphertext (12-21), tag (22-37).
    for (size_t i = 0; i < enc.size(); ++i) {
        Blob bad = enc;
        bad[i] ^= 0x01;
        expectThrowText<DecryptError>([&] { aesDecrypt(bad, key); }, "Can't decrypt data");
    }
    Blob otherKey = key;
    otherKey[0] ^= 0x80;
    expectThrowText<DecryptError>([&] { aesDecrypt(enc, otherKey); }, "Can't decrypt data");
}

TEST(CryptoAes, SizeErrors)
{
    const Blob key = pattern(16);
    const Blob badKey = pattern(20);
    expectThrowText<DecryptError>([&] { aesEncrypt(pattern(5), badKey); }, "Wrong key size");
    expectThrowText<DecryptError>([&] { aesDecrypt(pattern(40), badKey); }, "Wrong key size");
    expectThrowText<DecryptError>([&] { aesEncrypt(pattern(5), Blob {}); }, "Wrong key size");

    const Blob empty = aesEncrypt(Blob {}, key);
    EXPECT_EQ(empty.size(), 28u);
    expectThrowText<DecryptError>([&] { aesDecrypt(empty, key); }, "Wrong data size");
    expectThrowText<DecryptError>([&] { aesDecrypt(Blob {}, key); }, "Wrong data size");

    // The password form refuses a blob without room for the salt before stretching anything.
    expectThrowText<DecryptError>([&] { aesDecrypt(pattern(16), std::string("pw")); }, "Wrong data size");
}

TEST(CryptoAes, PasswordFormRoundTrip)
{
    // Three argon2i runs in all (about 1.5 s each).
    const Blob data = bytes("secret payload");
    const Blob enc = aesEncrypt(data, std::string("correct horse"));
    ASSERT_EQ(enc.size(), data.size() + 44);
    EXPECT_EQ(aesDecrypt(enc, std::string("correct horse")), data);
    expectThrowText<DecryptError>([&] { aesDecrypt(enc, std::string("wrong horse")); }, "Can't decrypt data");
}

// ---------------------------------------------------------------- random bytes, byte order

TEST(CryptoRandom, ConcurrentDrawsAreIndependent)
{
    constexpr int THREADS = 8;
    std::vector<Blob> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            Blob all;
            for (int i = 0; i < 200; ++i) {
                Blob b = randomBytes(32);
                all.insert(all.end(), b.begin(), b.end());
            }
            results[t] = std::move(all);
        });
    for (auto& th : threads)
        th.join();
    std::set<uint8_t> seen;
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), 6400u);
        seen.insert(r.begin(), r.end());
    }
    // 51200 uniform bytes cover the whole range.
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_NE(results[0], results[1]);
}

TEST(CryptoRandom, Endian)
{
    const uint64_t v = 0x0102030405060708ULL;
    EXPECT_EQ(endian(v, Endian::BIG), 0x0807060504030201ULL);
    EXPECT_EQ(endian(endian(v, Endian::BIG), Endian::BIG), v);
    EXPECT_EQ(endian(v, Endian::LITTLE), v);
}

// ---------------------------------------------------------------- private keys

TEST(CryptoKeys, GeneratedRsaKeyExportsAndReimports)
{
    const auto& key = rsaKey();
    ASSERT_TRUE(key);
    const auto& pub = key.getPublicKey();

    Blob pem = key.serialize();
    std::string text(pem.begin(), pem.end());
    EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << text;

    PrivateKey fromPem(pem.data(), pem.size(), nullptr);
    EXPECT_EQ(fromPem.getPublicKey().getLongId(), pub.getLongId());
    PrivateKey fromPemEmptyPw(pem.data(), pem.size(), "");
    EXPECT_EQ(fromPemEmptyPw.getPublicKey().getId(), pub.getId());

    // DER form of the same key, through GnuTLS itself.
    gnutls_x509_privkey_t raw;
    ASSERT_EQ(gnutls_x509_privkey_init(&raw), 0);
    gnutls_datum_t dat {pem.data(), static_cast<unsigned>(pem.size())};
    ASSERT_EQ(gnutls_x509_privkey_import(raw, &dat, GNUTLS_X509_FMT_PEM), 0);
    gnutls_datum_t der {nullptr, 0};
    ASSERT_EQ(gnutls_x509_privkey_export2(raw, GNUTLS_X509_FMT_DER, &der), 0);
    Blob derBlob(der.data, der.data + der.size);
    gnutls_free(der.data);
    gnutls_x509_privkey_deinit(raw);

    PrivateKey fromDer(derBlob.data(), derBlob.size(), nullptr);
    EXPECT_EQ(fromDer.getPublicKey().getLongId(), pub.getLongId());

    // Signatures of one key verify under the others' public keys.
    const Blob msg = bytes("same key");
    EXPECT_TRUE(pub.checkSignature(msg, fromDer.sign(msg)));
}

TEST(CryptoKeys, PasswordProtectedExport)
{
    const auto& key = rsaKey();
    Blob enc = key.serialize("s3cret");
    std::string text(enc.begin(), enc.end());
    EXPECT_EQ(text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << text;

    PrivateKey back(enc.data(), enc.size(), "s3cret");
    EXPECT_EQ(back.getPublicKey().getLongId(), key.getPublicKey().getLongId());

    expectThrowText<DecryptError>([&] { PrivateKey(enc.data(), enc.size(), "wrong"); }, "Can't decrypt private key");
    // Without a password the encrypted key can't be read at all.
    EXPECT_THROW(PrivateKey(enc.data(), enc.size(), nullptr), CryptoException);

    // serialize into a caller buffer, and an empty key.
    uint8_t buf[8192];
    size_t len = sizeof(buf);
    EXPECT_EQ(key.serialize(buf, &len, ""), 0);
    EXPECT_EQ(Blob(buf, buf + len), key.serialize());
    PrivateKey none;
    EXPECT_TRUE(none.serialize().empty());
    EXPECT_EQ(none.serialize(buf, &len, ""), -1);
}

TEST(CryptoKeys, GarbageImportNamesBothAttempts)
{
    const Blob junk = bytes("definitely not a key");
    try {
        PrivateKey k(junk.data(), junk.size(), nullptr);
        FAIL() << "garbage accepted";
    } catch (const DecryptError& e) {
        FAIL() << "wrong type: " << e.what();
    } catch (const CryptoException& e) {
        std::string what = e.what();
        EXPECT_EQ(what.rfind("Can't load private key: PEM: ", 0), 0u) << what;
        EXPECT_NE(what.find(" DER: "), std::string::npos) << what;
    }
}

TEST(CryptoKeys, SignAndVerify)
{
    const Blob msg = bytes("message to sign");
    for (const PrivateKey* key : {&rsaKey(), &ecKey()}) {
        const Blob sig = key->sign(msg);
        const auto& pub = key->getPublicKey();
        // The EC case covers the signature algorithm following the key type.
        EXPECT_TRUE(pub.checkSignature(msg, sig));

        Blob badMsg = msg;
        badMsg[3] ^= 1;
        EXPECT_FALSE(pub.checkSignature(badMsg, sig));
        Blob badSig = sig;
        badSig[badSig.size() / 2] ^= 1;
        EXPECT_FALSE(pub.checkSignature(msg, badSig));
        EXPECT_FALSE(pub.checkSignature(msg, Blob {}));
    }
    // Wrong key, key of another type, no key.
    const Blob rsaSig = rsaKey().sign(msg);
    EXPECT_FALSE(otherRsaKey().getPublicKey().checkSignature(msg, rsaSig));
    EXPECT_FALSE(ecKey().getPublicKey().checkSignature(msg, rsaSig));
    EXPECT_FALSE(rsaKey().getPublicKey().checkSignature(msg, ecKey().sign(msg)));
    EXPECT_FALSE(PublicKey().checkSignature(msg, rsaSig));

    // An EC public key read back from its packed form verifies too.
    Blob packed;
    ecKey().getPublicKey().pack(packed);
    EXPECT_TRUE(PublicKey(packed).checkSignature(msg, ecKey().sign(msg)));
}

TEST(CryptoKeys, EncryptionAroundBlockLimit)
{
    const auto& key = rsaKey();
    const auto& pub = key.getPublicKey();
    constexpr size_t B = 2048 / 8;
    struct Case { size_t n; size_t expected; };
    const std::vector<Case> cases {
        {0, B},
        {1, B},
        {B - 11, B},
        {B - 10, B + 12 + (B - 10) + 16},
        {B, B + 12 + B + 16},
        {5000, B + 12 + 5000 + 16},
    };
    for (const auto& c : cases) {
        const Blob data = pattern(c.n);
        const Blob enc = pub.encrypt(data);
        EXPECT_EQ(enc.size(), c.expected) << "n = " << c.n;
        EXPECT_EQ(key.decrypt(enc), data) << "n = " << c.n;
    }

    // The wrapped AES key is 32 bytes for this modulus.
    const Blob hybrid = pub.encrypt(pattern(B));
    EXPECT_EQ(key.decryptBloc(hybrid.data(), B).size(), 32u);

    Blob tail = hybrid;
    tail.back() ^= 1;
    expectThrowText<DecryptError>([&] { key.decrypt(tail); }, "Can't decrypt data");
    expectThrowText<DecryptError>([&] { key.decrypt(pattern(B - 1)); }, "Unexpected cipher length");
    // A block for another key doesn't decrypt.
    const Blob foreign = otherRsaKey().getPublicKey().encrypt(pattern(20));
    expectThrowText<DecryptError>([&] { key.decrypt(foreign); }, "Can't decrypt data: ", true);
}

TEST(CryptoKeys, EcKeysDontEncrypt)
{
    expectThrowText<CryptoException>([&] { ecKey().getPublicKey().encrypt(pattern(10)); }, "Must be an RSA key");
    expectThrowText<CryptoException>([&] { ecKey().decrypt(pattern(300)); }, "Must be an RSA key");
}

TEST(CryptoKeys, EmptyAndMovedFromKeys)
{
    PrivateKey none;
    EXPECT_FALSE(none);
    const Blob msg = bytes("x");
    expectThrowText<CryptoException>([&] { none.sign(msg); }, "Can't sign data: no private key set !");
    expectThrowText<CryptoException>([&] { none.decrypt(pattern(256)); }, "Can't decrypt data without private key !");
    expectThrowText<CryptoException>([&] { none.decryptBloc(msg.data(), msg.size()); },
                                     "Can't decrypt data without private key !");
    // No key to derive from: an exception, not a crash.
    expectThrowText<CryptoException>([&] { none.getSharedPublicKey(); }, "Can't retreive public key: ", true);
    expectThrowText<CryptoException>([&] { PrivateKey(static_cast<gnutls_x509_privkey_t>(nullptr)); },
                                     "Can't load generic private key !");

    // A moved private key keeps working under its new owner.
    PrivateKey moved = PrivateKey::generate(2048);
    const LongId id = moved.getPublicKey().getLongId();
    PrivateKey target(std::move(moved));
    EXPECT_FALSE(moved);
    EXPECT_EQ(target.getPublicKey().getLongId(), id);
    // The source gave its key away, its public key with it.
    expectThrowText<CryptoException>([&] { moved.getSharedPublicKey(); }, "Can't retreive public key: ", true);
    PrivateKey other = PrivateKey::generate(2048);
    const LongId otherId = other.getPublicKey().getLongId();
    target = std::move(other);
    EXPECT_NE(target.getPublicKey().getLongId(), id);
    EXPECT_EQ(target.getPublicKey().getLongId(), otherId);
    expectThrowText<CryptoException>([&] { other.getSharedPublicKey(); }, "Can't retreive public key: ", true);

    // Moved-from public key.
    Blob packed;
    rsaKey().getPublicKey().pack(packed);
    PublicKey a(packed);
    PublicKey b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    expectThrowText<CryptoException>([&] { Blob o; a.pack(o); }, "Could not export public key: null key");
    expectThrowText<CryptoException>([&] { a.toString(); }, "Could not print public key: null key");
    expectThrowText<CryptoException>([&] { a.encrypt(msg); }, "Can't read public key !");
    expectThrowText<CryptoException>([&] { a.unpack(packed.data(), packed.size()); }, "Could not read public key: null key");
    EXPECT_FALSE(a.checkSignature(msg, rsaKey().sign(msg)));
    EXPECT_FALSE(a.getId());
    EXPECT_EQ(b.getLongId(), rsaKey().getPublicKey().getLongId());

    // A public key with no key loaded: GnuTLS's own errors.
    PublicKey blank;
    EXPECT_TRUE(blank);
    expectThrowText<CryptoException>([&] { blank.getId(); }, "Can't get public key ID: ", true);
    expectThrowText<CryptoException>([&] { blank.getLongId(); }, "Can't get 256 bits public key ID: ", true);
    expectThrowText<CryptoException>([&] { Blob o; blank.pack(o); }, "Could not export public key: ", true);
    expectThrowText<CryptoException>([&] { blank.toString(); }, "Could not print public key: ", true);
}

// ---------------------------------------------------------------- public key forms and ids

TEST(CryptoKeys, IdsAgreeAcrossForms)
{
    const auto& pub = rsaKey().getPublicKey();
    const InfoHash id = pub.getId();
    const LongId longId = pub.getLongId();
    EXPECT_TRUE(id);
    EXPECT_TRUE(longId);

    Blob der;
    pub.pack(der);
    const std::string pem = pub.toString();
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(pem.find('\0'), std::string::npos);

    msgpack::sbuffer buf;
    msgpack::pack(buf, pub);
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
    ASSERT_EQ(oh.get().type, msgpack::type::BIN);
    EXPECT_EQ(Blob(oh.get().via.bin.ptr, oh.get().via.bin.ptr + oh.get().via.bin.size), der);
    PublicKey fromMsgpack;
    fromMsgpack.msgpack_unpack(oh.get());

    // The same bytes as a msgpack string are accepted as well.
    msgpack::sbuffer sbuf;
    msgpack::packer<msgpack::sbuffer> pk(&sbuf);
    pk.pack_str(der.size());
    pk.pack_str_body(reinterpret_cast<const char*>(der.data()), der.size());
    msgpack::object_handle soh = msgpack::unpack(sbuf.data(), sbuf.size());
    PublicKey fromStr;
    fromStr.msgpack_unpack(soh.get());

    PublicKey fromDer(der);
    PublicKey fromPem(reinterpret_cast<const uint8_t*>(pem.data()), pem.size());
    const Blob privPem = rsaKey().serialize();
    PrivateKey privAgain(privPem.data(), privPem.size(), nullptr);

    const std::vector<const PublicKey*> forms {&fromDer, &fromPem, &fromMsgpack, &fromStr, &privAgain.getPublicKey()};
    for (const PublicKey* k : forms) {
        EXPECT_EQ(k->getId(), id);
        EXPECT_EQ(k->getLongId(), longId);
        EXPECT_TRUE(*k == pub);
        EXPECT_FALSE(*k != pub);
    }
    EXPECT_TRUE(fromDer == fromDer);
    EXPECT_FALSE(fromDer == otherRsaKey().getPublicKey());
    EXPECT_NE(ecKey().getPublicKey().getId(), id);

    // The derived public key is made once.
    EXPECT_EQ(rsaKey().getSharedPublicKey().get(), &pub);
}

TEST(CryptoKeys, PackAppendsAndUnpackRejectsGarbage)
{
    const auto& pub = rsaKey().getPublicKey();
    Blob der;
    pub.pack(der);
    Blob out {1, 2, 3};
    pub.pack(out);
    ASSERT_EQ(out.size(), der.size() + 3);
    EXPECT_EQ(Blob(out.begin(), out.begin() + 3), (Blob {1, 2, 3}));
    EXPECT_EQ(Blob(out.begin() + 3, out.end()), der);

    uint8_t buf[2048];
    size_t len = sizeof(buf);
    EXPECT_EQ(pub.pack(buf, &len), 0);
    EXPECT_EQ(Blob(buf, buf + len), der);

    const Blob junk = bytes("garbage garbage");
    expectThrowText<CryptoException>([&] { PublicKey k(junk); }, "Could not read public key: ", true);
    msgpack::sbuffer sbuf;
    msgpack::pack(sbuf, 42);
    msgpack::object_handle oh = msgpack::unpack(sbuf.data(), sbuf.size());
    PublicKey k;
    EXPECT_THROW(k.msgpack_unpack(oh.get()), msgpack::type_error);
}

TEST(CryptoKeys, UnpackingAnotherKeyRenewsIds)
{
    Blob first, second;
    rsaKey().getPublicKey().pack(first);
    otherRsaKey().getPublicKey().pack(second);
    PublicKey k(first);
    EXPECT_EQ(k.getId(), rsaKey().getPublicKey().getId());
    EXPECT_EQ(k.getLongId(), rsaKey().getPublicKey().getLongId());
    k.unpack(second.data(), second.size());
    EXPECT_EQ(k.getId(), otherRsaKey().getPublicKey().getId());
    EXPECT_EQ(k.getLongId(), otherRsaKey().getPublicKey().getLongId());
    EXPECT_TRUE(k == otherRsaKey().getPublicKey());
    EXPECT_FALSE(k == rsaKey().getPublicKey());
}

// Reading into a handle that already holds a key must free the key it replaces, on
// both ways in (bytes and msgpack). The heap in use must not grow with the reads; the
// sanitizer build's leak check sees the same fault at exit.
TEST(CryptoKeys, ReadingAgainFreesTheReplacedKey)
{
    Blob first, second;
    rsaKey().getPublicKey().pack(first);
    otherRsaKey().getPublicKey().pack(second);
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_bin(second.size());
    pk.pack_bin_body(reinterpret_cast<const char*>(second.data()), second.size());
    msgpack::object_handle packedSecond = msgpack::unpack(buf.data(), buf.size());

    PublicKey k(first);
    auto readBoth = [&] {
        k.msgpack_unpack(packedSecond.get());
        k.unpack(first.data(), first.size());
    };
    readBoth();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i)
        readBoth();
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 1024) << "heap grew by " << (after - before) << " bytes over 200 reads";
    EXPECT_EQ(k.getLongId(), rsaKey().getPublicKey().getLongId());

    // A failed read keeps the key held before.
    const Blob junk {1, 2, 3};
    EXPECT_THROW(k.unpack(junk.data(), junk.size()), CryptoException);
    EXPECT_EQ(k.getLongId(), rsaKey().getPublicKey().getLongId());
}

TEST(CryptoKeys, PreferredDigest)
{
    EXPECT_NE(rsaKey().getPublicKey().getPreferredDigest(), GNUTLS_DIG_UNKNOWN);
    PublicKey blank;
    PublicKey gone(std::move(blank));
    EXPECT_EQ(blank.getPreferredDigest(), GNUTLS_DIG_UNKNOWN);
}

TEST(CryptoKeys, IdCachesAreSafeAcrossThreads)
{
    const auto& ref = rsaKey().getPublicKey();
    const InfoHash id = ref.getId();
    const LongId longId = ref.getLongId();
    Blob der;
    ref.pack(der);

    for (int round = 0; round < 20; ++round) {
        // Fresh keys, so every thread races on the first computation.
        PublicKey shared(der);
        const Blob pem = rsaKey().serialize();
        PrivateKey priv(pem.data(), pem.size(), nullptr);
        std::atomic<int> wrong {0};
        std::vector<const PublicKey*> derived(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                if (shared.getId() != id || shared.getLongId() != longId)
                    ++wrong;
                derived[t] = priv.getSharedPublicKey().get();
                if (derived[t]->getLongId() != longId)
                    ++wrong;
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(wrong.load(), 0);
        for (auto* p : derived)
            EXPECT_EQ(p, derived[0]);
    }
}

TEST(CryptoKeys, PackedFormIsKeptAndRenewedWithTheKey)
{
    // The pointer form asks GnuTLS every time: the reference for the kept bytes.
    auto exported = [](const PublicKey& k) {
        uint8_t buf[2048];
        size_t len = sizeof(buf);
        EXPECT_EQ(k.pack(buf, &len), 0);
        return Blob(buf, buf + len);
    };
    const Blob first = exported(rsaKey().getPublicKey());
    const Blob second = exported(otherRsaKey().getPublicKey());
    ASSERT_NE(first, second);

    for (int round = 0; round < 10; ++round) {
        PublicKey shared(first);
        std::atomic<int> wrong {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    Blob b;
                    shared.pack(b);
                    msgpack::sbuffer buf;
                    msgpack::packer<msgpack::sbuffer> pk(buf);
                    shared.msgpack_pack(pk);
                    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
                    if (b != first || oh.get().type != msgpack::type::BIN
                        || Blob(oh.get().via.bin.ptr, oh.get().via.bin.ptr + oh.get().via.bin.size) != first)
                        ++wrong;
                }
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(wrong.load(), 0);
    }

    // Another key read into the handle, or moved in, packs as that key.
    PublicKey k(first);
    Blob b;
    k.pack(b);
    k.unpack(second.data(), second.size());
    b.clear();
    k.pack(b);
    EXPECT_EQ(b, second);
    k = PublicKey(first);
    b.clear();
    k.pack(b);
    EXPECT_EQ(b, first);
    EXPECT_EQ(exported(k), first);
    PublicKey gone(std::move(k));
    EXPECT_THROW(k.pack(b), CryptoException);
}
