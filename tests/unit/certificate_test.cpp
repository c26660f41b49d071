// Certificates, requests, identities, revocation lists, OCSP records and trust lists.
// ctest-labels: tsan
#include <lorvane/crypto.h>
#include <lorvane/value.h>

#include <gtest/gtest.h>

#include "test_helpers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace dht;
using namespace dht::crypto;
using namespace test_helpers;

namespace {

constexpr unsigned KEY_BITS = 2048;

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

// Big-endian number right-aligned on 8 bytes, as an integer.
uint64_t numberValue(const Blob& n)
{
    uint64_t v = 0;
    for (uint8_t b : n)
        v = (v << 8) | b;
    return v;
}

unsigned keyUsage(const Certificate& crt)
{
    unsigned usage = 0, critical = 0;
    EXPECT_GE(gnutls_x509_crt_get_key_usage(crt.cert, &usage, &critical), 0);
    return usage;
}

template <typename F>
std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const CryptoException& e) {
        return e.what();
    }
    return "(no CryptoException)";
}

// Identities shared by the tests: generating keys is the slow part.
class CertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ca = new Identity(generateIdentity("ca1", {}, KEY_BITS));
        ee = new Identity(generateIdentity("dev1", *ca, KEY_BITS));
        ee2 = new Identity(generateIdentity("dev2", *ca, KEY_BITS));
        otherCa = new Identity(generateIdentity("ca2", {}, KEY_BITS));
    }
    static void TearDownTestSuite()
    {
        delete ca;
        delete ee;
        delete ee2;
        delete otherCa;
    }
    static Identity* ca;
    static Identity* ee;
    static Identity* ee2;
    static Identity* otherCa;
};
Identity* CertificateTest::ca;
Identity* CertificateTest::ee;
Identity* CertificateTest::ee2;
Identity* CertificateTest::otherCa;

} // namespace

// ---- Certificates ----

TEST_F(CertificateTest, SelfSignedAuthority)
{
    const Certificate& c = *ca->second;
    EXPECT_TRUE(c.isCA());
    EXPECT_EQ(keyUsage(c), unsigned(GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN));
    EXPECT_EQ(c.getName(), "ca1");
    EXPECT_EQ(c.getIssuerName(), "ca1");
    EXPECT_EQ(c.getUID(), c.getId().toString());
    EXPECT_EQ(c.getId(), c.getPublicKey().getId());
    EXPECT_EQ(c.getId(), ca->first->getPublicKey().getId());
    EXPECT_EQ(c.getLongId(), ca->first->getPublicKey().getLongId());
    EXPECT_FALSE(c.issuer);
    // Validity 0 stands for ten years.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c.getExpiration() - c.getActivation()).count(),
              315360000);
}

TEST_F(CertificateTest, EndEntityNamesItsIssuer)
{
    const Certificate& c = *ee->second;
    EXPECT_FALSE(c.isCA());
    EXPECT_EQ(keyUsage(c), unsigned(GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_DATA_ENCIPHERMENT));
    EXPECT_EQ(c.getIssuerName(), "ca1");
    EXPECT_EQ(c.getIssuerUID(), ca->second->getUID());
    ASSERT_TRUE(c.issuer);
    EXPECT_EQ(c.issuer->getId(), ca->second->getId());
    EXPECT_NE(c.issuer.get(), ca->second.get()); // a copy of the authority's chain

    Blob packed = c.getPacked();
    std::string text(packed.begin(), packed.end());
    EXPECT_EQ(countOf(text, "-----BEGIN CERTIFICATE-----"), 2u);
    EXPECT_EQ(text, c.toString(true));
    EXPECT_EQ(countOf(c.toString(false), "-----BEGIN CERTIFICATE-----"), 1u);

    Certificate back(packed);
    EXPECT_EQ(back.getId(), c.getId());
    ASSERT_TRUE(back.issuer);
    EXPECT_EQ(back.issuer->getId(), ca->second->getId());
    EXPECT_FALSE(back.issuer->issuer);
}

TEST_F(CertificateTest, EllipticCurveIdentities)
{
    auto ecCa = generateEcIdentity("ec ca");
    auto ecDev = generateEcIdentity("ec dev", ecCa);
    EXPECT_TRUE(ecCa.second->isCA());
    EXPECT_FALSE(ecDev.second->isCA());
    EXPECT_EQ(ecDev.second->getIssuerName(), "ec ca");
    EXPECT_EQ(ecDev.second->getId(), ecDev.first->getPublicKey().getId());
    // An RSA authority issues to an EC key too.
    auto mixed = Certificate::generate(*ecDev.first, "mixed", *ca);
    TrustList trust;
    trust.add(*ecCa.second);
    trust.add(*ca->second);
    for (const Certificate* c : {ecDev.second.get(), &mixed}) {
        auto v = trust.verify(*c);
        EXPECT_TRUE(v) << v;
    }
}

TEST_F(CertificateTest, ChainGivenIssuerFirstIsRefused)
{
    std::string reversed = ca->second->toString(false) + ee->second->toString(false);
    EXPECT_EQ(errorOf([&] { Certificate c(std::string_view {reversed}); }).rfind("Could not read certificate - ", 0), 0u);
    EXPECT_EQ(errorOf([&] { Certificate c(Blob {1, 2, 3}); }).rfind("Could not read certificate - ", 0), 0u);
}

TEST_F(CertificateTest, NonAuthorityCannotIssue)
{
    EXPECT_EQ(errorOf([&] { Certificate::generate(*ee2->first, "x", *ee); }), "Signing certificate must be CA");
    // The same rule when an existing certificate is signed again.
    Certificate copy(ee2->second->getPacked());
    EXPECT_EQ(errorOf([&] { copy.setValidity(*ee, 3600); }), "Signing certificate must be CA");
}

TEST_F(CertificateTest, FailuresThrowInsteadOfGivingEmptyResults)
{
    Identity incomplete {ca->first, nullptr};
    CertificateRequest request;
    request.setName("r");
    request.sign(*ee->first);
    Certificate noIssuer(ee->second->toString(false));
    OcspResponse unsuccessful(std::array<uint8_t, 5> {0x30, 0x03, 0x0a, 0x01, 0x01}.data(), 5);

    const std::vector<std::pair<const char*, std::function<void()>>> cases {
        {"generate from an empty key", [] { Certificate::generate(PrivateKey {}, "x"); }},
        {"generate from a request without authority", [&] { Certificate::generate(request, {}); }},
        {"generate from a request, authority without certificate", [&] { Certificate::generate(request, incomplete); }},
        {"save an incomplete identity", [&] { saveIdentity(incomplete, "/tmp/lorvane-never-written"); }},
        {"public key of an empty certificate", [] { Certificate {}.getPublicKey(); }},
        {"sign a request with an empty key", [&] { CertificateRequest r; r.sign(PrivateKey {}); }},
        {"CRL signed with an empty key", [&] { RevocationList l; l.sign(PrivateKey {}, *ca->second); }},
        {"CRL signed with an identity without certificate", [&] { RevocationList l; l.sign(incomplete); }},
        {"CRL signed with an identity without key", [&] { RevocationList l; l.sign(Identity {nullptr, ca->second}); }},
        {"revoke an empty certificate", [&] { RevocationList l; l.revoke(Certificate {}); }},
        {"OCSP request for an empty certificate", [&] { Certificate {}.generateOcspRequest(ca->second->cert); }},
    };
    for (const auto& c : cases)
        EXPECT_THROW(c.second(), CryptoException) << c.first;
    EXPECT_FALSE(access("/tmp/lorvane-never-written.pem", F_OK) == 0);
    // The checks before the issuer link still come first.
    EXPECT_EQ(errorOf([&] { unsuccessful.verifyDirect(noIssuer, {}); }), "OCSP request unsuccessful: 1");
}

TEST_F(CertificateTest, SerialsArePositiveEightByteNumbers)
{
    std::set<Blob> seen;
    auto check = [&](const Certificate& c) {
        Blob serial = c.getSerialNumber();
        ASSERT_EQ(serial.size(), 8u);
        EXPECT_EQ(serial[0] & 0x80, 0) << "negative serial";
        EXPECT_NE(serial[0], 0) << "leading zero byte";
        EXPECT_TRUE(seen.insert(serial).second) << "repeated serial";
    };
    // A draw has its top bit set half of the time: enough certificates to meet it.
    Certificate c(ee->second->getPacked());
    for (int i = 0; i < 24; ++i) {
        c.setValidity(*ca, 3600);
        check(c);
    }
    check(*ca->second);
    check(*ee->second);
}

TEST_F(CertificateTest, ResignedCertificateVerifiesInMemory)
{
    // GnuTLS learns a certificate's raw issuer name on import only: a certificate
    // signed again in memory must still be recognised by trust lists.
    Certificate c(ee->second->getPacked());
    c.setValidity(*ca, 7200);
    auto now = std::chrono::system_clock::now();
    EXPECT_LE(c.getActivation(), now);
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(c.getExpiration() - c.getActivation()).count(),
                7200, 1);
    EXPECT_EQ(c.getId(), ee->second->getId());
    TrustList trust;
    trust.add(*ca->second);
    auto v = trust.verify(c);
    EXPECT_TRUE(v) << v;

    Certificate self(ca->second->toString(false));
    self.setValidity(*ca->first, 7200);
    TrustList selfTrust;
    selfTrust.add(self);
    auto v2 = selfTrust.verify(self);
    EXPECT_TRUE(v2) << v2;
}

TEST_F(CertificateTest, OneLinePemReads)
{
    std::string pem = ee->second->toString(false);
    std::string oneLine;
    for (char ch : pem)
        if (ch != '\n')
            oneLine += ch;
    Certificate c(std::string_view {oneLine});
    EXPECT_EQ(c.getId(), ee->second->getId());
    EXPECT_EQ(c.getSerialNumber(), ee->second->getSerialNumber());
}

TEST_F(CertificateTest, IdCachesAreSafeAcrossThreads)
{
    const std::string pem = ee->second->toString(false);
    const InfoHash id = ee->second->getId();
    const LongId longId = ee->second->getLongId();
    for (int round = 0; round < 20; ++round) {
        // A fresh copy each round, so every thread races on the first computation.
        Certificate fresh(std::string_view {pem});
        std::atomic<int> wrong {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                if (fresh.getId() != id || fresh.getLongId() != longId)
                    ++wrong;
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST_F(CertificateTest, MsgpackAndValueForms)
{
    Blob msg = packMsg(*ee->second);
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(msg[0], 0xc5); // BIN 16: the packed chain is longer than 255 bytes
    auto back = unpackMsg<Certificate>(msg);
    EXPECT_EQ(back.getId(), ee->second->getId());
    ASSERT_TRUE(back.issuer);
    EXPECT_EQ(back.issuer->getId(), ca->second->getId());

    // An ARRAY of byte values holding the PEM reads too.
    Blob pem = ee->second->getPacked();
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_array(pem.size());
    for (uint8_t b : pem)
        pk.pack(b);
    auto fromArray = unpackMsg<Certificate>(Blob(buf.data(), buf.data() + buf.size()));
    EXPECT_EQ(fromArray.getId(), ee->second->getId());

    ValueType certType(8, "Certificate");
    Value v(certType, *ee->second, 42);
    EXPECT_EQ(v.id, 42u);
    EXPECT_EQ(v.type, 8);
    EXPECT_EQ(v.data, msg);
    EXPECT_FALSE(v.owner);
    EXPECT_TRUE(v.signature.empty());
    auto fromValue = unpackMsg<Certificate>(v.data);
    EXPECT_EQ(fromValue.getLongId(), ee->second->getLongId());
}

// ---- Certificate requests ----

TEST_F(CertificateTest, RequestSignPackVerify)
{
    auto key = PrivateKey::generate(KEY_BITS);
    CertificateRequest request;
    EXPECT_EQ(request.getName(), "");
    EXPECT_EQ(request.getUID(), "");
    request.setName("Test Device");
    request.setUID("device-1");
    request.setAltName(NameType::EMAIL, "dev@example.org");
    request.sign(key);
    EXPECT_TRUE(request.verify());

    Blob packed = request.pack();
    EXPECT_EQ(std::string(packed.begin(), packed.end()), request.toString());
    CertificateRequest imported(packed);
    EXPECT_TRUE(imported.verify());
    EXPECT_EQ(imported.getName(), "Test Device");
    EXPECT_EQ(imported.getUID(), "device-1");

    std::string san(256, '\0');
    size_t san_sz = san.size();
    unsigned san_type = 0;
    ASSERT_GE(gnutls_x509_crq_get_subject_alt_name(imported.get(), 0, &san[0], &san_sz, &san_type, nullptr), 0);
    EXPECT_EQ(san_type, unsigned(GNUTLS_SAN_RFC822NAME));
    EXPECT_EQ(san.substr(0, san_sz), "dev@example.org");
    request.setAltName(NameType::DNS, "dev.example.org");
    request.sign(key);
    san_sz = san.size();
    ASSERT_GE(gnutls_x509_crq_get_subject_alt_name(request.get(), 0, &san[0], &san_sz, &san_type, nullptr), 0);
    EXPECT_EQ(san_type, unsigned(GNUTLS_SAN_DNSNAME));

    // A name changed after signing breaks the self-signature until signed again.
    imported.setName("Someone Else");
    EXPECT_FALSE(imported.verify());
    imported.sign(key);
    EXPECT_TRUE(imported.verify());

    auto crt = Certificate::generate(request, *ca, 0);
    EXPECT_EQ(crt.getName(), "Test Device");
    EXPECT_EQ(crt.getIssuerName(), "ca1");
    EXPECT_EQ(crt.getPublicKey().getId(), key.getPublicKey().getId());
    TrustList trust;
    trust.add(*ca->second);
    auto v = trust.verify(crt);
    EXPECT_TRUE(v) << v;
}

TEST_F(CertificateTest, RequestFromDerIsRefused)
{
    CertificateRequest request;
    request.setName("x");
    request.sign(*ee->first);
    gnutls_datum_t der {nullptr, 0};
    ASSERT_EQ(gnutls_x509_crq_export2(request.get(), GNUTLS_X509_FMT_DER, &der), 0);
    Blob derBytes(der.data, der.data + der.size);
    gnutls_free(der.data);
    EXPECT_EQ(errorOf([&] { CertificateRequest r(derBytes); }).rfind("Can't import certificate request: ", 0), 0u);
}

// ---- Identities ----

TEST_F(CertificateTest, SaveAndLoadIdentity)
{
    TempDir dir("lorvane-cert");
    const std::string path = dir / "id";
    // An existing key file readable by all must not stay so.
    writeFile(path + ".pem", std::string("old"));
    ::chmod((path + ".pem").c_str(), 0644);

    saveIdentity(*ee, path);
    struct stat st {};
    ASSERT_EQ(::stat((path + ".pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Blob keyData = readFile(path + ".pem");
    EXPECT_NE(std::string(keyData.begin(), keyData.end()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    PrivateKey key(keyData);
    Certificate crt(readFile(path + ".crt"));
    EXPECT_EQ(key.getPublicKey().getId(), ee->second->getId());
    EXPECT_EQ(crt.getId(), ee->second->getId());
    EXPECT_EQ(crt.getLongId(), ee->second->getLongId());
    ASSERT_TRUE(crt.issuer);
    EXPECT_EQ(crt.issuer->getId(), ca->second->getId());

    // With a password the key file is encrypted.
    const std::string secret = dir / "secret";
    saveIdentity(*ee, secret, "pass phrase");
    ASSERT_EQ(::stat((secret + ".pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Blob encrypted = readFile(secret + ".pem");
    EXPECT_NE(std::string(encrypted.begin(), encrypted.end()).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    PrivateKey decrypted(encrypted, "pass phrase");
    EXPECT_EQ(decrypted.getPublicKey().getLongId(), ee->second->getLongId());
}

TEST_F(CertificateTest, SaveIdentityReportsFileErrors)
{
    TempDir dir("lorvane-cert");
    EXPECT_THROW(saveIdentity(*ee, dir / "missing/dir/id"), CryptoException);
    // The key file's name is taken by a directory.
    ASSERT_EQ(::mkdir((dir / "taken.pem").c_str(), 0700), 0);
    EXPECT_THROW(saveIdentity(*ee, dir / "taken"), CryptoException);
    EXPECT_NE(::access((dir / "taken.crt").c_str(), F_OK), 0);
}

TEST_F(CertificateTest, SaveIdentityRefusesAnEmptyKeyAndReportsShortWrites)
{
    TempDir dir("lorvane-cert");
    // A key object without a key: nothing to write, and no file appears.
    Identity noKey {std::make_shared<PrivateKey>(), ee->second};
    EXPECT_THROW(saveIdentity(noKey, dir / "empty"), CryptoException);
    EXPECT_NE(::access((dir / "empty.pem").c_str(), F_OK), 0);
    EXPECT_NE(::access((dir / "empty.crt").c_str(), F_OK), 0);

    // A file that cannot be written whole (the process may write at most
    // 100 bytes per file): a failure, not a silently cut key.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        saveIdentity(*ee, dir / "short");
    } catch (const CryptoException&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(threw);
    EXPECT_EQ(::access((dir / "short.pem").c_str(), F_OK), 0) << "opened: the failure came from writing";
    EXPECT_NE(::access((dir / "short.crt").c_str(), F_OK), 0) << "the certificate is not written after a failed key";
}

// ---- Revocation lists ----

TEST_F(CertificateTest, RevokeMarksOnlyThatCertificate)
{
    auto authority = generateIdentity("revoker", {}, KEY_BITS);
    auto a = generateIdentity("a", authority, KEY_BITS);
    auto b = generateIdentity("b", authority, KEY_BITS);

    authority.second->revoke(*authority.first, *a.second);
    auto lists = authority.second->getRevocationLists();
    ASSERT_EQ(lists.size(), 1u);
    const auto& crl = *lists.front();
    EXPECT_TRUE(crl.isRevoked(*a.second));
    EXPECT_FALSE(crl.isRevoked(*b.second));
    EXPECT_TRUE(crl.isSignedBy(*authority.second));
    EXPECT_FALSE(crl.isSignedBy(*ca->second));
    EXPECT_EQ(crl.getIssuerName(), "revoker");
    EXPECT_EQ(crl.getIssuerUID(), authority.second->getUID());
    EXPECT_EQ(crl.getNextUpdateTime(), authority.second->getExpiration());
    uint64_t first = numberValue(crl.getNumber());

    // A second revocation signs the same list again, one number further.
    authority.second->revoke(*authority.first, *b.second);
    lists = authority.second->getRevocationLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists.front()->isRevoked(*a.second));
    EXPECT_TRUE(lists.front()->isRevoked(*b.second));
    EXPECT_EQ(numberValue(lists.front()->getNumber()), first + 1);

    // The packed form reads back the same.
    RevocationList back(lists.front()->getPacked());
    EXPECT_EQ(numberValue(back.getNumber()), first + 1);
    EXPECT_EQ(back.getIssuerName(), "revoker");
    EXPECT_EQ(back.getUpdateTime(), lists.front()->getUpdateTime());
    EXPECT_TRUE(back.isRevoked(*b.second));
}

TEST_F(CertificateTest, CrlNumberGrowsByOneWithCarry)
{
    struct Case {
        uint64_t before;
        uint64_t after;
    };
    const std::vector<Case> cases {
        {0x01, 0x02},                           // one byte, as GnuTLS and other issuers write it
        {0xff, 0x100},                          // carry into a second byte
        {0x12ffffff, 0x13000000},               // carry over several bytes
        {0x00ffffffffffffffull, 0x0100000000000000ull},
    };
    const auto& key = *ca->first;
    const auto& crt = *ca->second;
    for (const auto& c : cases) {
        RevocationList list;
        uint8_t num[8];
        for (int i = 0; i < 8; ++i)
            num[i] = uint8_t(c.before >> (8 * (7 - i)));
        ASSERT_EQ(gnutls_x509_crl_set_number(list.get(), num, sizeof(num)), 0);
        list.sign(key, crt);
        EXPECT_EQ(numberValue(list.getNumber()), c.after) << std::hex << c.before;
        EXPECT_TRUE(list.isSignedBy(crt));
    }
    // The largest number wraps to zero; the signing after that draws a fresh one.
    RevocationList list;
    uint8_t max[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(gnutls_x509_crl_set_number(list.get(), max, sizeof(max)), 0);
    list.sign(key, crt);
    EXPECT_EQ(numberValue(list.getNumber()), 0u);
    list.sign(key, crt);
    EXPECT_NE(numberValue(list.getNumber()), 0u);
}

TEST_F(CertificateTest, FreshCrlNumbersArePositive)
{
    EXPECT_EQ(RevocationList().getNumber(), Blob(20, 0));
    for (int i = 0; i < 16; ++i) {
        RevocationList list;
        list.sign(*ca->first, *ca->second);
        Blob n = list.getNumber();
        ASSERT_EQ(n.size(), 8u);
        EXPECT_EQ(n[0] & 0x80, 0) << "negative CRL number";
        EXPECT_NE(n[0], 0);
    }
}

TEST_F(CertificateTest, RevocationListsOfAnAuthority)
{
    auto authority = generateIdentity("lists", {}, KEY_BITS);
    auto victim = generateIdentity("victim", authority, KEY_BITS);

    // Two lists whose numbers follow each other.
    RevocationList first;
    first.sign(*authority.first, *authority.second);
    RevocationList second(first.getPacked());
    second.sign(*authority.first, *authority.second);
    Blob secondPacked = second.getPacked();
    uint64_t n = numberValue(first.getNumber());
    authority.second->addRevocationList(std::move(first));
    authority.second->addRevocationList(std::move(second));
    ASSERT_EQ(authority.second->getRevocationLists().size(), 2u);

    // A list with a number already held is the same entry.
    authority.second->addRevocationList(RevocationList(secondPacked));
    EXPECT_EQ(authority.second->getRevocationLists().size(), 2u);

    // Revoking re-signs the first list, whose next number is taken by the second one:
    // both lists stay, in order, and the revocation is kept.
    authority.second->revoke(*authority.first, *victim.second);
    auto lists = authority.second->getRevocationLists();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(numberValue(lists[0]->getNumber()), n + 1);
    EXPECT_EQ(numberValue(lists[1]->getNumber()), n + 2);
    EXPECT_FALSE(lists[0]->isRevoked(*victim.second));
    EXPECT_TRUE(lists[1]->isRevoked(*victim.second));

    // Lists of another authority are refused.
    RevocationList foreign;
    foreign.sign(*otherCa->first, *otherCa->second);
    EXPECT_EQ(errorOf([&] { authority.second->addRevocationList(std::move(foreign)); }),
              "CRL is not signed by this certificate");

    // Trust lists see the revocation through the authority's certificate.
    TrustList trust;
    trust.add(*authority.second);
    EXPECT_FALSE(trust.verify(*victim.second));
}

TEST_F(CertificateTest, RevocationListsOrderedByNumberValue)
{
    // GnuTLS keeps the shortest encoding: 0x7f is one byte, 0x80 is 00 80 and 0x100 is
    // 01 00, so comparing the bytes as they come would put 0x80 and 0x100 first.
    auto authority = generateIdentity("numbers", {}, KEY_BITS);
    auto victim = generateIdentity("victim", authority, KEY_BITS);
    for (uint64_t before : {0xffull, 0x7full, 0x7eull}) {
        RevocationList list;
        uint8_t num[8];
        for (int i = 0; i < 8; ++i)
            num[i] = uint8_t(before >> (8 * (7 - i)));
        ASSERT_EQ(gnutls_x509_crl_set_number(list.get(), num, sizeof(num)), 0);
        list.sign(*authority.first, *authority.second);
        authority.second->addRevocationList(std::move(list));
    }
    auto numbers = [&] {
        std::vector<uint64_t> n;
        for (const auto& l : authority.second->getRevocationLists())
            n.push_back(numberValue(l->getNumber()));
        return n;
    };
    EXPECT_EQ(numbers(), (std::vector<uint64_t> {0x7f, 0x80, 0x100}));

    // The smallest list takes the revocation; its next number is held, so it moves one further.
    authority.second->revoke(*authority.first, *victim.second);
    EXPECT_EQ(numbers(), (std::vector<uint64_t> {0x80, 0x81, 0x100}));
    EXPECT_TRUE(authority.second->getRevocationLists()[1]->isRevoked(*victim.second));
}

TEST_F(CertificateTest, FailedRevocationLeavesTheAuthorityUsable)
{
    auto authority = generateIdentity("careful", {}, KEY_BITS);
    auto dev = generateIdentity("dev", authority, KEY_BITS);
    // Nothing to revoke: the list made for it must not stay behind unsigned.
    EXPECT_THROW(authority.second->revoke(*authority.first, Certificate {}), CryptoException);
    EXPECT_TRUE(authority.second->getRevocationLists().empty());

    TrustList trust;
    EXPECT_NO_THROW(trust.add(*authority.second));
    EXPECT_NO_THROW(trust.add(RevocationList {})); // never signed: nothing to add
    auto v = trust.verify(*dev.second);
    EXPECT_TRUE(v) << v;

    // With a list already held, a failed revocation keeps it as it was.
    authority.second->revoke(*authority.first, *dev.second);
    Blob number = authority.second->getRevocationLists().at(0)->getNumber();
    EXPECT_THROW(authority.second->revoke(*authority.first, Certificate {}), CryptoException);
    auto lists = authority.second->getRevocationLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]->getNumber(), number);
    EXPECT_TRUE(lists[0]->isRevoked(*dev.second));
}

TEST_F(CertificateTest, MovedFromObjectsAreEmpty)
{
    Certificate c(ee->second->getPacked());
    ASSERT_TRUE(c.getId());
    ASSERT_TRUE(c.getLongId());
    Certificate taken(std::move(c));
    EXPECT_EQ(taken.getId(), ee->second->getId());
    EXPECT_FALSE(c);
    EXPECT_FALSE(c.getId());
    EXPECT_FALSE(c.getLongId());
    Certificate assigned;
    assigned = std::move(taken);
    EXPECT_EQ(assigned.getLongId(), ee->second->getLongId());
    EXPECT_FALSE(taken.getId());
    EXPECT_FALSE(taken.getLongId());

    CertificateRequest request;
    request.setName("r");
    request.sign(*ee->first);
    CertificateRequest other(std::move(request));
    EXPECT_TRUE(other.verify());
    EXPECT_FALSE(request.verify());
    EXPECT_THROW(request.pack(), CryptoException);
}

TEST_F(CertificateTest, BadCrlData)
{
    Blob garbage {'n', 'o', 't', ' ', 'a', ' ', 'c', 'r', 'l'};
    EXPECT_EQ(errorOf([&] { RevocationList l(garbage); }).rfind("Can't load CRL: PEM: ", 0), 0u);
    EXPECT_NE(errorOf([&] { RevocationList l(garbage); }).find(" DER: "), std::string::npos);
    msgpack::object o;
    o.type = msgpack::type::BIN;
    o.via.bin.ptr = reinterpret_cast<const char*>(garbage.data());
    o.via.bin.size = garbage.size();
    RevocationList l;
    EXPECT_THROW(l.msgpack_unpack(o), msgpack::type_error);
}

// ---- Trust lists ----

// A root, an intermediate authority under it and two devices under that; each
// test takes a fresh chain since revocation changes the intermediate.
struct TrustChain {
    Identity ca1, acc1, dev11, dev12;
};

TrustChain makeTrustChain()
{
    TrustChain c;
    c.ca1 = generateIdentity("ca1", {}, KEY_BITS);
    c.acc1 = generateIdentity("acc1", c.ca1, KEY_BITS, true);
    c.dev11 = generateIdentity("dev11", c.acc1, KEY_BITS);
    c.dev12 = generateIdentity("dev12", c.acc1, KEY_BITS);
    return c;
}

TEST_F(CertificateTest, TrustListScenario)
{
    auto [ca1, acc1, dev11, dev12] = makeTrustChain();

    TrustList list;
    list.add(*ca1.second);
    for (const auto* dev : {&dev11, &dev12}) {
        auto v = list.verify(*dev->second);
        EXPECT_TRUE(v.isValid()) << v;
        EXPECT_EQ(v.toString(), "Certificate is valid\n");
    }

    // An unrelated authority's certificate.
    auto unknown = list.verify(*ee->second);
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(unknown.hasError());
    EXPECT_EQ(unknown.toString(), "Certificate check failed with code: " + std::to_string(unknown.result)
                                      + "\n* Certificate's issuer is not known\n");

    acc1.second->revoke(*acc1.first, *dev11.second);
    TrustList list2;
    list2.add(*acc1.second);
    auto revoked = list2.verify(*dev11.second);
    EXPECT_FALSE(revoked);
    EXPECT_NE(revoked.toString().find("\n* Certificate is revoked\n"), std::string::npos) << revoked;
    EXPECT_TRUE(list2.verify(*dev12.second)) << list2.verify(*dev12.second);

    // Removing an authority with its parents makes the chain unknown again.
    list.remove(*acc1.second, true);
    EXPECT_FALSE(list.verify(*dev12.second));

    TrustList empty;
    EXPECT_FALSE(empty.verify(*dev12.second));
    EXPECT_FALSE(empty.verify(Certificate {}));
}

// A revocation list the trust list cannot verify is refused and reported: left out
// unseen, it would let the certificates it revokes verify as valid.
TEST_F(CertificateTest, TrustListReportsRevocationListsItCannotVerify)
{
    auto authority = generateEcIdentity("crl ca");
    auto dev = generateEcIdentity("crl dev", authority);
    authority.second->revoke(*authority.first, *dev.second);
    auto list = authority.second->getRevocationLists().at(0);

    TrustList trust;
    EXPECT_FALSE(trust.add(*list)) << "no authority yet to verify it";
    EXPECT_TRUE(trust.add(*authority.second));
    EXPECT_TRUE(trust.verify(*dev.second).result & GNUTLS_CERT_REVOKED);
    EXPECT_TRUE(trust.add(*list)) << "the same list again";

    RevocationList foreign;
    foreign.sign(*otherCa->first, *otherCa->second);
    EXPECT_FALSE(trust.add(foreign)) << "issuer not trusted";
    EXPECT_FALSE(trust.add(RevocationList {})) << "never signed";

    // Changed after signing, the list no longer verifies. The authority is still
    // trusted, so the revoked certificate passes: the result is the only warning.
    ASSERT_EQ(gnutls_x509_crl_set_next_update(list->get(), std::time(nullptr) + 7200), 0);
    TrustList tampered;
    EXPECT_FALSE(tampered.add(*authority.second));
    EXPECT_TRUE(tampered.verify(*dev.second));
    EXPECT_FALSE(tampered.add(*list));
}

// The cryptography suite's scenario, with the exact text of every result.
TEST_F(CertificateTest, TrustListSuiteScenarioTexts)
{
    const std::string valid = "Certificate is valid\n";
    auto failed = [](const TrustList::VerifyResult& v, unsigned bits, const std::string& lines) {
        EXPECT_FALSE(v.hasError());
        EXPECT_EQ(v.result, unsigned(GNUTLS_CERT_INVALID) | bits);
        return "Certificate check failed with code: " + std::to_string(GNUTLS_CERT_INVALID | bits) + "\n" + lines;
    };

    auto [ca1, acc1, dev11, dev12] = makeTrustChain();

    TrustList list;
    list.add(*ca1.second);
    auto v = list.verify(*acc1.second);
    EXPECT_TRUE(v);
    EXPECT_EQ(v.toString(), valid);
    list.add(*acc1.second);
    for (const auto* dev : {&dev11, &dev12}) {
        v = list.verify(*dev->second);
        EXPECT_TRUE(v);
        EXPECT_EQ(v.toString(), valid);
    }

    // A chain of three links ending in an authority the list does not hold.
    auto ca2 = generateIdentity("ca2", {}, KEY_BITS);
    auto acc2 = generateIdentity("acc2", ca2, KEY_BITS, true);
    auto dev2 = generateIdentity("dev2", acc2, KEY_BITS);
    v = list.verify(*dev2.second);
    EXPECT_FALSE(v);
    EXPECT_EQ(v.toString(), failed(v, GNUTLS_CERT_SIGNER_NOT_FOUND, "* Certificate's issuer is not known\n"));

    acc1.second->revoke(*acc1.first, *dev11.second);
    TrustList list2;
    list2.add(*acc1.second);
    v = list2.verify(*dev11.second);
    EXPECT_FALSE(v);
    EXPECT_EQ(v.toString(), failed(v, GNUTLS_CERT_REVOKED, "* Certificate is revoked\n"));
    v = list2.verify(*dev12.second);
    EXPECT_TRUE(v);
    EXPECT_EQ(v.toString(), valid);
}

// GnuTLS reads "now" from time(), whose second turns a few milliseconds after the
// real-time clock's. Right after the real-time second turns, whatever was just signed
// must already hold for GnuTLS: not "not yet activated", not issued in the future.
TEST(CertificateTimes, ValidRightAfterTheSecondTurns)
{
    auto authority = generateEcIdentity("tick ca");
    auto dev = generateEcIdentity("tick dev", authority);
    auto verified = [](const Certificate& trusted, const Certificate& crt) {
        TrustList trust;
        trust.add(trusted);
        return trust.verify(crt);
    };
    struct Case {
        const char* name;
        std::function<std::string()> run; // what went wrong, or nothing
    };
    const std::vector<Case> cases {
        {"certificate issued by an authority",
         [&] {
             auto v = verified(*authority.second, Certificate::generate(*dev.first, "fresh", authority));
             return v ? "" : v.toString();
         }},
        {"self-signed certificate signed again",
         [&] {
             Certificate again(authority.second->getPacked());
             again.setValidity(*authority.first, 3600);
             auto v = verified(again, again);
             return v ? "" : v.toString();
         }},
        {"revocation list",
         [&] {
             RevocationList list;
             list.revoke(*dev.second);
             list.sign(*authority.first, *authority.second);
             return list.isSignedBy(*authority.second) ? "" : "not signed by its authority";
         }},
        {"revocation seen by a trust list",
         [&] {
             Certificate revoker(authority.second->getPacked());
             revoker.revoke(*authority.first, *dev.second);
             auto v = verified(revoker, *dev.second);
             return (v.result & GNUTLS_CERT_REVOKED) ? "" : v.toString();
         }},
    };
    using sys = std::chrono::system_clock;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            const auto second = sys::to_time_t(sys::now());
            while (sys::to_time_t(sys::now()) == second) {
            }
            EXPECT_EQ(c.run(), "") << c.name << ", round " << round;
        }
    }
}

TEST(VerifyResultText, Lines)
{
    using R = TrustList::VerifyResult;
    struct Case {
        R result;
        std::string text;
    };
    const unsigned inv = GNUTLS_CERT_INVALID;
    const std::vector<Case> cases {
        {{0, 0}, "Certificate is valid\n"},
        {{0, GNUTLS_CERT_REVOKED}, "Certificate is valid\n"}, // bits without the invalid flag
        {{0, inv | GNUTLS_CERT_EXPIRED | GNUTLS_CERT_SIGNATURE_FAILURE},
         "Certificate check failed with code: " + std::to_string(inv | GNUTLS_CERT_EXPIRED | GNUTLS_CERT_SIGNATURE_FAILURE)
             + "\n* The signature verification failed.\n* Certificate has expired\n"},
        {{0, inv | GNUTLS_CERT_MISMATCH | GNUTLS_CERT_PURPOSE_MISMATCH | GNUTLS_CERT_UNEXPECTED_OWNER},
         "Certificate check failed with code: "
             + std::to_string(inv | GNUTLS_CERT_MISMATCH | GNUTLS_CERT_PURPOSE_MISMATCH | GNUTLS_CERT_UNEXPECTED_OWNER)
             + "\n* The owner is not the expected one"
               "\n* Certificate or an intermediate does not match the intended purpose"
               "\n* Certificate presented isn't the expected one\n"},
        {{0, inv | GNUTLS_CERT_SIGNER_NOT_CA | GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE | GNUTLS_CERT_INSECURE_ALGORITHM
                 | GNUTLS_CERT_NOT_ACTIVATED},
         "Certificate check failed with code: "
             + std::to_string(inv | GNUTLS_CERT_SIGNER_NOT_CA | GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE
                              | GNUTLS_CERT_INSECURE_ALGORITHM | GNUTLS_CERT_NOT_ACTIVATED)
             + "\n* Certificate's issuer not a CA"
               "\n* Certificate's signer constraints were violated"
               "\n* Certificate was signed using an insecure algorithm"
               "\n* Certificate is not yet activated\n"},
        {{GNUTLS_E_NO_CERTIFICATE_FOUND, inv},
         std::string("Error verifying certificate: ") + gnutls_strerror(GNUTLS_E_NO_CERTIFICATE_FOUND) + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.toString(), c.text);
        std::ostringstream os;
        os << c.result;
        EXPECT_EQ(os.str(), c.text);
    }
    R err {GNUTLS_E_INVALID_REQUEST, 0};
    EXPECT_TRUE(err.hasError());
    EXPECT_FALSE(err.isValid());
    EXPECT_FALSE(err);
}

// ---- OCSP ----

namespace {

// Runs a fixed openssl command line (paths made by the test); true on exit status 0.
bool runOpenssl(const std::string& args)
{
    std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool haveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// An OCSP responder of the test authority, run by the openssl tool.
struct OcspFixture {
    TempDir dir {"lorvane-cert"};

    OcspFixture(const Identity& ca, const std::vector<std::pair<const Certificate*, char>>& index)
    {
        Blob key = ca.first->serialize();
        writeFile(dir / "ca.key", key);
        writeFile(dir / "ca.crt", ca.second->toString(false));
        std::string db;
        for (const auto& e : index) {
            // status, expiry, revocation time, serial, file, subject
            db += std::string(1, e.second) + "\t391231235959Z\t" + (e.second == 'R' ? "240101000000Z" : "") + "\t"
                + hexUpper(e.first->getSerialNumber()) + "\tunknown\t/CN=" + e.first->getName() + "\n";
        }
        writeFile(dir / "index.txt", db);
    }

    // The DER response the responder gives to a request, signed by signer (default: the authority).
    Blob respond(const std::string& request, const std::string& signer = {})
    {
        writeFile(dir / "req.der", request);
        std::string rsigner = signer.empty() ? dir / "ca" : signer;
        std::string args = "ocsp -index '" + (dir / "index.txt") + "' -CA '" + (dir / "ca.crt") + "' -rsigner '"
                         + rsigner + ".crt' -rkey '" + rsigner + ".key' -reqin '" + (dir / "req.der")
                         + "' -respout '" + (dir / "resp.der") + "' -ndays 1";
        if (!runOpenssl(args))
            return {};
        return readFile(dir / "resp.der");
    }
};

} // namespace

TEST_F(CertificateTest, OcspRequestNonce)
{
    auto request = ee->second->generateOcspRequest(ca->second->cert);
    ASSERT_EQ(request.second.size(), 32u);
    OcspRequest req(reinterpret_cast<const uint8_t*>(request.first.data()), request.first.size());
    EXPECT_EQ(req.getNonce(), request.second);
    EXPECT_EQ(req.pack(), Blob(request.first.begin(), request.first.end()));
    EXPECT_FALSE(req.toString(true).empty());
    EXPECT_FALSE(req.toString(false).empty());

    // A request without nonce.
    gnutls_ocsp_req_t raw;
    ASSERT_EQ(gnutls_ocsp_req_init(&raw), 0);
    ASSERT_EQ(gnutls_ocsp_req_add_cert(raw, GNUTLS_DIG_SHA1, ca->second->cert, ee->second->cert), 0);
    gnutls_datum_t der {nullptr, 0};
    ASSERT_EQ(gnutls_ocsp_req_export(raw, &der), 0);
    OcspRequest noNonce(der.data, der.size);
    gnutls_free(der.data);
    gnutls_ocsp_req_deinit(raw);
    EXPECT_THROW(noNonce.getNonce(), CryptoException);

    const uint8_t junk[] = {1, 2, 3, 4};
    EXPECT_THROW(OcspRequest(junk, sizeof(junk)), CryptoException);
    EXPECT_THROW(OcspResponse(junk, sizeof(junk)), CryptoException);
}

TEST_F(CertificateTest, OcspResponsesFromOpenssl)
{
    if (!haveOpenssl())
        GTEST_SKIP() << "no openssl tool";
    auto revokedId = generateIdentity("revoked", *ca, KEY_BITS);
    OcspFixture responder(*ca, {{ee->second.get(), 'V'}, {revokedId.second.get(), 'R'}});

    auto request = ee->second->generateOcspRequest(ca->second->cert);
    Blob der = responder.respond(request.first);
    ASSERT_FALSE(der.empty());
    OcspResponse resp(der.data(), der.size());
    EXPECT_EQ(resp.pack(), der);
    EXPECT_FALSE(resp.toString(true).empty());
    EXPECT_NE(resp.toString(false).find("Certificate Status: good"), std::string::npos) << resp.toString(false);
    EXPECT_EQ(resp.getCertificateStatus(), GNUTLS_OCSP_CERT_GOOD);
    EXPECT_EQ(resp.verifyDirect(*ee->second, request.second), GNUTLS_OCSP_CERT_GOOD);
    EXPECT_EQ(resp.verifyDirect(*ee->second, {}), GNUTLS_OCSP_CERT_GOOD);

    // Nonce of other bytes or another length.
    const std::string responseError = gnutls_strerror(GNUTLS_E_OCSP_RESPONSE_ERROR);
    Blob otherNonce = request.second;
    otherNonce[0] ^= 1;
    EXPECT_EQ(errorOf([&] { resp.verifyDirect(*ee->second, otherNonce); }), responseError);
    EXPECT_EQ(errorOf([&] { resp.verifyDirect(*ee->second, Blob(16, 1)); }), responseError);

    // A good response about another certificate.
    EXPECT_THROW(resp.verifyDirect(*ee2->second, {}), CryptoException);

    // A certificate without issuer link cannot be checked.
    Certificate alone(ee->second->toString(false));
    EXPECT_THROW(resp.verifyDirect(alone, {}), CryptoException);

    // Revoked.
    auto revokedRequest = revokedId.second->generateOcspRequest(ca->second->cert);
    Blob revokedDer = responder.respond(revokedRequest.first);
    ASSERT_FALSE(revokedDer.empty());
    OcspResponse revokedResp(revokedDer.data(), revokedDer.size());
    EXPECT_EQ(revokedResp.verifyDirect(*revokedId.second, revokedRequest.second), GNUTLS_OCSP_CERT_REVOKED);

    // Signed by a responder that is not the issuer.
    writeFile(responder.dir / "other.key", otherCa->first->serialize());
    writeFile(responder.dir / "other.crt", otherCa->second->toString(false));
    Blob foreignDer = responder.respond(request.first, responder.dir / "other");
    ASSERT_FALSE(foreignDer.empty());
    OcspResponse foreign(foreignDer.data(), foreignDer.size());
    const std::set<std::string> signerTexts {"Signer cert not found",         "Signer cert keyusage error",
                                             "Signer cert is not trusted",    "Insecure algorithm",
                                             "Signature failure",             "Signer cert not yet activated",
                                             "Signer cert expired"};
    std::string err = errorOf([&] { foreign.verifyDirect(*ee->second, request.second); });
    EXPECT_TRUE(signerTexts.count(err)) << err;
}

TEST_F(CertificateTest, OcspUnsuccessfulResponse)
{
    // OCSPResponse { responseStatus malformedRequest(1) }
    const uint8_t malformed[] = {0x30, 0x03, 0x0a, 0x01, 0x01};
    OcspResponse resp(malformed, sizeof(malformed));
    EXPECT_EQ(errorOf([&] { resp.verifyDirect(*ee->second, {}); }), "OCSP request unsuccessful: 1");
}
