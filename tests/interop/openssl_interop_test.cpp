// Certificates, requests and revocation lists exchanged with the openssl tool:
// what the library writes, openssl reads and accepts, and the other way round.
#include <lorvane/crypto.h>

#include <gtest/gtest.h>

#include "../unit/test_helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

using namespace dht;
using namespace dht::crypto;
using namespace test_helpers;

namespace {

// Large enough for current openssl security settings, yet quick enough to generate several keys in
// a test run.
constexpr unsigned KEY_BITS = 2048;

#ifdef LORVANE_OPENSSL_PROGRAM
const char* const OPENSSL = LORVANE_OPENSSL_PROGRAM;
#else
// Without a configured program the pointer stays null, which SetUp() turns into a skipped test.
const char* const OPENSSL = nullptr;
#endif

// The outcome of one command. status is the exit code, or -1 if the command could not be started
// or did not exit normally, so a check against 0 covers those cases too.
struct Run {
    int status;
    std::string output; // standard output and error
};

// Runs openssl with fixed arguments; every path in them is one the test made in its
// own temporary directory, quoted.
Run openssl(const std::string& args)
{
    // OPENSSL must not be null here, since a std::string cannot be built from a null pointer;
    // SetUp() checks that first. popen() captures standard output alone, so 2>&1 is needed to see
    // verdicts and errors that openssl prints on standard error.
    std::string cmd = std::string("'") + OPENSSL + "' " + args + " 2>&1";
    Run r {-1, {}};
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose(); closing the pipe early could end the tool with SIGPIPE
    // and change its status.
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        r.output.append(buf, n);
    int st = ::pclose(p);
    // WEXITSTATUS has a meaning only for a normal exit, so an end by signal is mapped to -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Shares one set of identities between the tests, because RSA key generation is slow, and gives
// each test its own directory object for the files passed to openssl. The signatures run from ca1
// to acc1 and from acc1 to dev1 and dev2.
class OpensslInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order follows the signatures: ca1 must exist before it can issue acc1, and acc1
        // before it can issue the two devices.
        ca = new Identity(generateIdentity("ca1", {}, KEY_BITS));
        acc = new Identity(generateIdentity("acc1", *ca, KEY_BITS, true));
        dev = new Identity(generateIdentity("dev1", *acc, KEY_BITS));
        dev2 = new Identity(generateIdentity("dev2", *acc, KEY_BITS));
    }
    static void TearDownTestSuite()
    {
        delete ca;
        delete acc;
        delete dev;
        delete dev2;
    }

    void SetUp() override
    {
        // The null test must come first: it short-circuits before openssl() would use the pointer.
        // GTEST_SKIP returns from SetUp(), and GoogleTest then leaves out the test body, so dir is
        // not used while it is still empty.
        if (!OPENSSL || openssl("version").status != 0)
            GTEST_SKIP() << "the openssl tool is not available";
        dir = std::make_unique<TempDir>("lorvane-interop");
    }

    // The bare path, for writeFile(), readFile() and the openssl configuration file, where shell
    // quotes would become part of the name.
    std::string path(const std::string& name) const { return *dir / name; }
    // The same path in single quotes, for command lines, which go through the shell.
    std::string q(const std::string& name) const { return "'" + path(name) + "'"; }

    // Allocated in SetUpTestSuite() and deleted in TearDownTestSuite(). Tests share these objects,
    // so a test that needs to change an authority makes its own.
    static Identity* ca;
    static Identity* acc;
    static Identity* dev;
    static Identity* dev2;
    std::unique_ptr<TempDir> dir;
};
Identity* OpensslInterop::ca;
Identity* OpensslInterop::acc;
Identity* OpensslInterop::dev;
Identity* OpensslInterop::dev2;

} // namespace

// Has openssl print names and extensions of a root and a device certificate, then looks at the
// serial numbers of freshly issued ones.
TEST_F(OpensslInterop, OpensslParsesLibraryCertificates)
{
    writeFile(path("ca.pem"), ca->second->toString(false));
    auto r = openssl("x509 -in " + q("ca.pem") + " -noout -subject -issuer -ext basicConstraints,keyUsage");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("CA:TRUE"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Certificate Sign, CRL Sign"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("CN = ca1"), std::string::npos) << r.output;

    writeFile(path("dev.pem"), dev->second->toString(false));
    r = openssl("x509 -in " + q("dev.pem") + " -noout -subject -issuer -ext keyUsage");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("issuer=CN = acc1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Digital Signature, Data Encipherment"), std::string::npos) << r.output;

    // Serial numbers are positive: half of all random draws used to read as negative.
    for (int i = 0; i < 16; ++i) {
        // Sixteen fresh draws make a sign error hard to miss: if half of the serials were
        // negative, all would pass by luck once in 2^16 = 65536 runs.
        auto crt = Certificate::generate(*dev->first, "dev1", *acc);
        writeFile(path("serial.pem"), crt.toString(false));
        r = openssl("x509 -in " + q("serial.pem") + " -noout -serial");
        ASSERT_EQ(r.status, 0) << r.output;
        // rfind with position 0 tests for a prefix. It is an ASSERT because the index below relies
        // on that prefix.
        ASSERT_EQ(r.output.rfind("serial=", 0), 0u) << r.output;
        // "serial=" has seven characters, so index 7 is the first one of the number, where a minus
        // sign would stand.
        EXPECT_NE(r.output[7], '-') << r.output;
        // Eight serial bytes print as 16 hex digits; with the prefix and the newline that makes 7
        // + 16 + 1 = 24 characters.
        EXPECT_EQ(r.output.size(), std::string("serial=").size() + 16 + 1) << r.output;
    }
}

TEST_F(OpensslInterop, OpensslVerifiesIssuedChain)
{
    writeFile(path("ca.pem"), ca->second->toString(false));
    writeFile(path("acc.pem"), acc->second->toString(false));
    writeFile(path("dev.pem"), dev->second->toString(false));
    // Certificates given with -untrusted help to build the chain but do not end it; trust comes
    // from ca.pem alone.
    auto r = openssl("verify -CAfile " + q("ca.pem") + " -untrusted " + q("acc.pem") + " " + q("dev.pem"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(": OK"), std::string::npos) << r.output;

    // Without the intermediate the chain does not reach a trusted authority.
    r = openssl("verify -CAfile " + q("ca.pem") + " " + q("dev.pem"));
    // acc1, the issuer of dev1, is missing here. The failure shows that the success above did
    // depend on the intermediate.
    EXPECT_NE(r.status, 0) << r.output;
}

// Takes a list the library signed through three openssl steps: signature and text, conversion to
// PEM, and its effect on chain verification.
TEST_F(OpensslInterop, OpensslReadsLibraryRevocationList)
{
    // A separate authority, because revoke() changes the issuer's certificate object and acc1 is
    // shared with other tests.
    Identity authority = generateIdentity("crl authority", *ca, KEY_BITS, true);
    auto victim = generateIdentity("victim", authority, KEY_BITS);
    auto spared = generateIdentity("spared", authority, KEY_BITS);
    authority.second->revoke(*authority.first, *victim.second);
    auto lists = authority.second->getRevocationLists();
    // An ASSERT, since front() on an empty container is undefined.
    ASSERT_EQ(lists.size(), 1u);

    // getPacked() gives the binary DER form, hence -inform DER in the commands that read this
    // file.
    writeFile(path("crl.der"), lists.front()->getPacked());
    writeFile(path("authority.pem"), authority.second->toString(false));
    auto r = openssl("crl -inform DER -in " + q("crl.der") + " -CAfile " + q("authority.pem") + " -noout -text");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("verify OK"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Issuer: CN = crl authority"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("X509v3 CRL Number"), std::string::npos) << r.output;
    // The number on the line after its heading is not negative.
    auto heading = r.output.find("X509v3 CRL Number:");
    ASSERT_NE(heading, std::string::npos);
    // Index of the first character after the heading's line. The check below cuts the text at the
    // next newline, so a hyphen elsewhere in the output cannot fail it.
    auto line = r.output.find('\n', heading) + 1;
    EXPECT_EQ(r.output.substr(line, r.output.find('\n', line) - line).find('-'), std::string::npos) << r.output;
    // openssl prints serial numbers in upper-case hex, so the expected text must use the same
    // case.
    const std::string serial = hexUpper(victim.second->getSerialNumber());
    EXPECT_NE(r.output.find("Serial Number: " + serial), std::string::npos) << r.output;

    // openssl verify sees the revocation.
    r = openssl("crl -inform DER -in " + q("crl.der") + " -out " + q("crl.pem"));
    // The PEM copy must exist before going on, because it is what -CRLfile is given below.
    ASSERT_EQ(r.status, 0) << r.output;
    writeFile(path("ca.pem"), ca->second->toString(false));
    writeFile(path("victim.pem"), victim.second->toString(false));
    writeFile(path("spared.pem"), spared.second->toString(false));
    // -crl_check looks up revocation for the end certificate alone, so the one list from "crl
    // authority" is enough; checking the whole chain would also need a list from ca1.
    const std::string common = "verify -crl_check -CAfile " + q("ca.pem") + " -untrusted " + q("authority.pem")
                             + " -CRLfile " + q("crl.pem") + " ";
    r = openssl(common + q("victim.pem"));
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("certificate revoked"), std::string::npos) << r.output;
    // Same issuer and same list, but another serial number: success here shows that victim was
    // refused for its own entry and not because the list was unusable.
    r = openssl(common + q("spared.pem"));
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(OpensslInterop, OpensslVerifiesLibraryRequest)
{
    auto key = PrivateKey::generate(KEY_BITS);
    CertificateRequest request;
    request.setName("Test Device");
    request.setUID("device-uid");
    request.setAltName(NameType::DNS, "device.example.org");
    // Signing comes last because the signature covers the names set above.
    request.sign(key);
    writeFile(path("req.pem"), request.pack());
    auto r = openssl("req -in " + q("req.pem") + " -noout -verify -subject -text");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("verify OK"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("CN = Test Device"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("DNS:device.example.org"), std::string::npos) << r.output;

    // A name changed after signing breaks the signature for openssl too.
    request.setName("Someone Else");
    // There is no second sign() call, so the packed request carries the new name beside the
    // signature made over the old one.
    writeFile(path("changed.pem"), request.pack());
    r = openssl("req -in " + q("changed.pem") + " -noout -verify");
    EXPECT_NE(r.output.find("verify failure"), std::string::npos) << r.output; // openssl 3.0 still exits 0
}

// The opposite direction: openssl makes the certificates and the list, the library reads and
// judges them, then re-signs the list for openssl to check again.
TEST_F(OpensslInterop, LibraryReadsOpensslCertificatesAndCrl)
{
    // An authority, an end entity it issued and a CRL revoking it, all made by openssl.
    auto r = openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + q("ca.key") + " -out " + q("ca.pem")
                     + " -days 30 -subj '/CN=openssl ca' -addext 'basicConstraints=critical,CA:TRUE'"
                       " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    ASSERT_EQ(r.status, 0) << r.output;
    // Fixed serial numbers let the checks below name exact bytes. ee gets revoked, while ee2, one
    // number higher, stays valid as the counterexample.
    for (const auto& [name, serial] : {std::pair<std::string, std::string> {"ee", "0x1234"}, {"ee2", "0x1235"}}) {
        r = openssl("req -new -newkey rsa:2048 -nodes -keyout " + q(name + ".key") + " -out " + q(name + ".csr")
                    + " -subj '/CN=openssl " + name + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        r = openssl("x509 -req -in " + q(name + ".csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key")
                    + " -set_serial " + serial + " -days 30 -out " + q(name + ".pem"));
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // The smallest setup the ca command needs here. Paths are written without quotes because
    // openssl reads this file itself, not the shell.
    writeFile(path("ca.cnf"), "[ca]\ndefault_ca = CA_default\n[CA_default]\ndatabase = " + path("index.txt")
                                  + "\ncrlnumber = " + path("crlnumber") + "\ncertificate = " + path("ca.pem")
                                  + "\nprivate_key = " + path("ca.key")
                                  + "\ndefault_md = sha256\ndefault_crl_days = 30\n");
    // The database must exist even when empty. The certificates were signed with x509, which does
    // not record them here, so -revoke adds the entry for ee itself.
    writeFile(path("index.txt"), std::string());
    // The number for the next list, in hex. The list generated below takes 01, which the
    // getNumber() check relies on.
    writeFile(path("crlnumber"), std::string("01\n"));
    r = openssl("ca -batch -config " + q("ca.cnf") + " -revoke " + q("ee.pem"));
    ASSERT_EQ(r.status, 0) << r.output;
    // Must follow -revoke: the list is generated from the entries in the database at this moment.
    r = openssl("ca -batch -config " + q("ca.cnf") + " -gencrl -out " + q("crl.pem"));
    ASSERT_EQ(r.status, 0) << r.output;

    auto caCert = std::make_shared<Certificate>(readFile(path("ca.pem")));
    Certificate ee(readFile(path("ee.pem")));
    Certificate ee2(readFile(path("ee2.pem")));
    EXPECT_TRUE(caCert->isCA());
    EXPECT_FALSE(ee.isCA());
    EXPECT_EQ(ee.getName(), "openssl ee");
    EXPECT_EQ(ee.getIssuerName(), "openssl ca");
    // The value 0x1234 is held as two bytes, the most significant first.
    EXPECT_EQ(ee.getSerialNumber(), (Blob {0x12, 0x34}));

    TrustList trust;
    trust.add(*caCert);
    // This trust list knows the authority but no revocation list, so ee verifies although openssl
    // has already revoked it.
    auto v = trust.verify(ee);
    EXPECT_TRUE(v) << v;

    auto crl = std::make_shared<RevocationList>(readFile(path("crl.pem")));
    EXPECT_TRUE(crl->isSignedBy(*caCert));
    // ca1 did not sign this list; a check that accepted any authority would pass the line above
    // and fail here.
    EXPECT_FALSE(crl->isSignedBy(*ca->second));
    EXPECT_TRUE(crl->isRevoked(ee));
    EXPECT_FALSE(crl->isRevoked(ee2));
    EXPECT_EQ(crl->getIssuerName(), "openssl ca");
    EXPECT_EQ(crl->getNumber(), Blob {0x01});

    // The library signs the openssl list again with the same key: the one-byte number
    // grows by one, and openssl accepts the result.
    PrivateKey caKey(readFile(path("ca.key")));
    // Signing must keep the existing entries and replace number and signature; the checks below
    // cover the entry for ee, the number and the signature.
    crl->sign(caKey, *caCert);
    EXPECT_EQ(crl->getNumber(), Blob {0x02});
    EXPECT_TRUE(crl->isRevoked(ee));
    writeFile(path("resigned.der"), crl->getPacked());
    r = openssl("crl -inform DER -in " + q("resigned.der") + " -CAfile " + q("ca.pem") + " -noout -text");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("verify OK"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Serial Number: 1234"), std::string::npos) << r.output;

    // The authority's revocation list reaches trust lists with its certificate.
    caCert->addRevocationList(crl);
    // A new trust list is built because the first one received caCert before the revocation list
    // was attached. The list has to be attached before add().
    TrustList withCrl;
    withCrl.add(*caCert);
    v = withCrl.verify(ee);
    EXPECT_FALSE(v);
    EXPECT_NE(v.toString().find("* Certificate is revoked"), std::string::npos) << v;
    // ee2 has the same issuer and still passes, so the attached list blocks by serial number and
    // not the whole authority.
    v = withCrl.verify(ee2);
    EXPECT_TRUE(v) << v;
}
