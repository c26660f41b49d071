// Self-check suite of the cryptography: signatures, encryption, certificate
// chains with revocation, certificate requests, serial numbers and OCSP nonces.
#include <lorvane/crypto.h>

#include <cppunit/TestAssert.h>
#include <cppunit/TestFixture.h>
#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace test {

class CryptoTester : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CryptoTester);
    CPPUNIT_TEST(testSignatureEncryption);
    CPPUNIT_TEST(testCertificateRevocation);
    CPPUNIT_TEST(testCertificateRequest);
    CPPUNIT_TEST(testCertificateSerialNumber);
    CPPUNIT_TEST(testOcsp);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {}
    void tearDown() override {}

    void testSignatureEncryption();
    void testCertificateRevocation();
    void testCertificateRequest();
    void testCertificateSerialNumber();
    void testOcsp();
};

CPPUNIT_TEST_SUITE_REGISTRATION(CryptoTester);

// The two payloads take the two encryption paths: data1 has 2 bytes and fits one RSA block, 512
// bytes for a 4096-bit key, while data2 has 65536 bytes and needs an AES key that is itself
// wrapped with RSA.
void CryptoTester::testSignatureEncryption()
{
    auto key = dht::crypto::PrivateKey::generate(4096);
    const auto& public_key = key.getPublicKey();

    std::vector<uint8_t> data1 {5, 10};
    std::vector<uint8_t> data2(64 * 1024, 10);

    auto signature1 = key.sign(data1);
    auto signature2 = key.sign(data2);

    CPPUNIT_ASSERT(public_key.checkSignature(data1, signature1));
    CPPUNIT_ASSERT(public_key.checkSignature(data2, signature2));

    // One changed byte must make the check fail. The step wraps within a uint8_t, so the byte
    // differs whatever it held.
    signature1[7]++;
    signature2[8]--;
    CPPUNIT_ASSERT(!public_key.checkSignature(data1, signature1));
    CPPUNIT_ASSERT(!public_key.checkSignature(data2, signature2));

    auto encrypted = public_key.encrypt(data1);
    auto decrypted = key.decrypt(encrypted);
    CPPUNIT_ASSERT(data1 == decrypted);

    encrypted = public_key.encrypt(data2);
    decrypted = key.decrypt(encrypted);
    CPPUNIT_ASSERT(data2 == decrypted);

    // One changed byte in the RSA block, with and without the wrapped AES key.
    encrypted = public_key.encrypt(data1);
    // Byte 1 here and byte 2 below both lie in the first 512 bytes, so the RSA step is hit for the
    // long payload too. Decryption has to throw rather than return altered data.
    encrypted[1]++;
    CPPUNIT_ASSERT_THROW(key.decrypt(encrypted), std::runtime_error);

    encrypted = public_key.encrypt(data2);
    encrypted[2]++;
    CPPUNIT_ASSERT_THROW(key.decrypt(encrypted), std::runtime_error);
}

void CryptoTester::testCertificateRevocation()
{
    auto ca1 = dht::crypto::generateIdentity("ca1", {}, 4096);
    // The account passes true and goes on to issue the two device certificates; the devices leave
    // that argument out.
    auto account1 = dht::crypto::generateIdentity("acc1", ca1, 4096, true);
    auto device11 = dht::crypto::generateIdentity("dev11", account1, 4096);
    auto device12 = dht::crypto::generateIdentity("dev12", account1, 4096);

    // The list grows with the chain: ca1 goes in before account1 is checked, and account1 before
    // its devices are.
    dht::crypto::TrustList list;
    list.add(*ca1.second);
    auto v = list.verify(*account1.second);
    CPPUNIT_ASSERT_MESSAGE(v.toString(), v);

    list.add(*account1.second);
    v = list.verify(*device11.second);
    CPPUNIT_ASSERT_MESSAGE(v.toString(), v);
    v = list.verify(*device12.second);
    CPPUNIT_ASSERT_MESSAGE(v.toString(), v);

    auto ca2 = dht::crypto::generateIdentity("ca2", {}, 4096);
    auto account2 = dht::crypto::generateIdentity("acc2", ca2, 4096, true);
    auto device2 = dht::crypto::generateIdentity("dev2", account2, 4096);

    // device2 comes from a chain of the same shape, but neither ca2 nor account2 was added to the
    // list, so the result must be false.
    v = list.verify(*device2.second);
    CPPUNIT_ASSERT_MESSAGE(v.toString(), !v);

    // The revocation list travels with the authority's certificate.
    account1.second->revoke(*account1.first, *device11.second);
    // A new list is filled after revoke has run, because account1's certificate carries the
    // revocation from then on; the first list was given it earlier.
    dht::crypto::TrustList list2;
    list2.add(*account1.second);

    v = list2.verify(*device11.second);
    CPPUNIT_ASSERT_MESSAGE(v.toString(), !v);
    // device12 has the same issuer and must still pass: revoking concerns one certificate, not the
    // whole account.
    v = list2.verify(*device12.second);
    CPPUNIT_ASSERT_MESSAGE(v.toString(), v);
}

void CryptoTester::testCertificateRequest()
{
    auto ca = dht::crypto::generateIdentity("Test CA", {}, 4096);
    auto deviceKey = dht::crypto::PrivateKey::generate(4096);

    dht::crypto::CertificateRequest request;
    request.setName("Test Device");
    request.sign(deviceKey, {});

    auto requestData = request.pack();
    // The request is read back from its packed bytes, so verify shows that the signed content
    // survives the encoding.
    dht::crypto::CertificateRequest importedRequest(requestData.data(), requestData.size());
    CPPUNIT_ASSERT(importedRequest.verify());

    // The issuer name must come from ca's certificate and the subject name from the request. With
    // ca alone in the list, the new certificate must then verify.
    auto deviceCert = dht::crypto::Certificate::generate(request, ca, 0);
    CPPUNIT_ASSERT_EQUAL(ca.second->getName(), deviceCert.getIssuerName());
    CPPUNIT_ASSERT_EQUAL(request.getName(), deviceCert.getName());

    dht::crypto::TrustList trust;
    trust.add(*ca.second);
    auto v = trust.verify(deviceCert);
    CPPUNIT_ASSERT_MESSAGE(v.toString(), v);
}

void CryptoTester::testCertificateSerialNumber()
{
    // Self-signed P-384 certificate written on one line, serial 4b dd 2e 00 aa 7e bb fb.
    static const std::string cert_pem =
        "-----BEGIN CERTIFICATE-----"
        "MIICCDCCAY6gAwIBAgIIS90uAKp+u/swCgYIKoZIzj0EAwMwQTEhMB8GA1UEAwwYTG9ydmFuZSB0ZXN0IGNl"
        "cnRpZmljYXRlMRwwGgYKCZImiZPyLGQBAQwMbG9ydmFuZS10ZXN0MB4XDTI2MTIyNjA4MzkwNFoXDTM2MTIy"
        "MzA4MzkwNFowQTEhMB8GA1UEAwwYTG9ydmFuZSB0ZXN0IGNlcnRpZmljYXRlMRwwGgYKCZImiZPyLGQBAQwM"
        "bG9ydmFuZS10ZXN0MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEo5D4l5MWg6yXFp1BrgywBid7rHoPlRuV7RnV"
        "419OrVfw0T3fcpjSjIYHjkkvwOnDziHCTQ8eBM7XzcP258zt9m0NpkQBQlymxNyKHsNm8c+TwXi3qiDmCuS/"
        "ytaolt0Ko1MwUTAdBgNVHQ4EFgQUPo3JjkFXv7kV2jW84Ea/MbG5rscwHwYDVR0jBBgwFoAUPo3JjkFXv7kV"
        "2jW84Ea/MbG5rscwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAwNoADBlAjEAzunWJBavvxeGdSHgY0zA"
        "3Z3Bq5yZFj9ymqMxDA+2HoLp00TYHjUp7xXBOsQWjVvRAjBnTbXkpgthA8ivxDwNPBAkm6h06NlZc3WMVPmu"
        "p+CDsQhsNNnpTvX0xw4Ndln0Oq8="
        "-----END CERTIFICATE-----";
    // The first byte, 0x4b, is below 0x80, so DER puts no zero byte in front of it. The zero in
    // the middle would cut the serial short if it were handled as zero-terminated text.
    static constexpr std::array<uint8_t, 8> SERIAL {{0x4b, 0xdd, 0x2e, 0x00, 0xaa, 0x7e, 0xbb, 0xfb}};

    dht::crypto::Certificate cert(std::string_view {cert_pem});
    auto serial = cert.getSerialNumber();
    // Given both end iterators, std::equal compares the lengths too, so a shorter or padded serial
    // fails.
    CPPUNIT_ASSERT(std::equal(SERIAL.begin(), SERIAL.end(), serial.begin(), serial.end()));
}

void CryptoTester::testOcsp()
{
    auto ca = dht::crypto::generateIdentity("Test CA", {}, 4096);
    auto device = dht::crypto::generateIdentity("Test Device", ca, 4096);
    // The pair holds the encoded request first and its nonce second. Parsing the bytes again must
    // give back that same nonce.
    auto ocspRequest = device.second->generateOcspRequest(ca.second->cert);
    auto req = dht::crypto::OcspRequest(reinterpret_cast<const uint8_t*>(ocspRequest.first.data()),
                                        ocspRequest.first.size());
    CPPUNIT_ASSERT(ocspRequest.second == req.getNonce());
}

} // namespace test
