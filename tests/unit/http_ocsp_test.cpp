// OCSP pieces of the HTTP client: ASN.1 times, requests built from a server's
// chain, validation of answers made by the openssl tool's responder, and the
// check inside a TLS handshake against a responder on its own thread.
// ctest-labels: tsan
#include "http_ocsp.h"

#include <lorvane/http.h>

#include <lorvane/os_cert.h>

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "test_helpers.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace dht::http;
using http_test::HttpTestServer;
using http_test::LogCapture;
using http_test::Step;
using namespace std::chrono_literals;
using test_helpers::readFile;
using test_helpers::TempDir;
using test_helpers::writeFile;

namespace {

// ---- ASN.1 times ----

TEST(Asn1Time, ParsesBothFormsStrictly)
{
    // The result is the ASN.1 tag of the form that was read, 24 for GeneralizedTime and 23 for
    // UTCTime, or -1 for a refusal. Rows expecting -1 leave the fields at zero because they are
    // not compared.
    struct Case {
        std::string text;
        int mode;
        int result;
        // These follow struct tm: the year counts from 1900 and the month from 0, so February 2024
        // is year 124, month 1.
        int year {0}, mon {0}, mday {0}, hour {0}, min {0}, sec {0}; // broken-down fields when read
    };
    // A two-digit year turns over at 50: "49" is read as 2049 (149) and "50" as 1950 (50). The
    // accepted texts have 15 characters for GeneralizedTime and 13 for UTCTime, and the mode can
    // narrow the choice to one of them.
    const std::vector<Case> cases {
        {"20240229123456Z", ASN1_TIME_GENERALIZED, 24, 124, 1, 29, 12, 34, 56},
        {"20240229123456Z", ASN1_TIME_ANY, 24, 124, 1, 29, 12, 34, 56},
        {"19991231235959Z", ASN1_TIME_ANY, 24, 99, 11, 31, 23, 59, 59},
        {"490101000000Z", ASN1_TIME_UTC, 23, 149, 0, 1, 0, 0, 0},
        {"500101000000Z", ASN1_TIME_ANY, 23, 50, 0, 1, 0, 0, 0},
        {"240231000000Z", ASN1_TIME_UTC, 23, 124, 1, 31, 0, 0, 0}, // no check of the day against the month
        {"240101000000Z", ASN1_TIME_GENERALIZED, -1},              // UTCTime where GeneralizedTime is asked
        {"20240101000000Z", ASN1_TIME_UTC, -1},
        {"2024010100000Z", ASN1_TIME_ANY, -1},   // 14 characters
        {"20241301000000Z", ASN1_TIME_ANY, -1},  // month 13
        {"20240001000000Z", ASN1_TIME_ANY, -1},  // month 0
        {"20240100000000Z", ASN1_TIME_ANY, -1},  // day 0
        {"20240132000000Z", ASN1_TIME_ANY, -1},  // day 32
        {"20240101240000Z", ASN1_TIME_ANY, -1},  // hour 24
        {"20240101006000Z", ASN1_TIME_ANY, -1},  // minute 60
        {"20240101000060Z", ASN1_TIME_ANY, -1},  // leap second
        {"2024010100+0100", ASN1_TIME_ANY, -1},  // offset instead of Z
        {"20240101000000z", ASN1_TIME_ANY, -1},
        {"2024-101000000Z", ASN1_TIME_ANY, -1},
        {"", ASN1_TIME_ANY, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode));
        struct tm tm {};
        EXPECT_EQ(ASN1_time_parse(c.text.data(), c.text.size(), &tm, c.mode), c.result);
        // Passing no output struct must not change the verdict, so a caller can use the parser
        // purely as a syntax check.
        EXPECT_EQ(ASN1_time_parse(c.text.data(), c.text.size(), nullptr, c.mode), c.result);
        if (c.result == -1)
            continue;
        EXPECT_EQ(tm.tm_year, c.year);
        EXPECT_EQ(tm.tm_mon, c.mon);
        EXPECT_EQ(tm.tm_mday, c.mday);
        EXPECT_EQ(tm.tm_hour, c.hour);
        EXPECT_EQ(tm.tm_min, c.min);
        EXPECT_EQ(tm.tm_sec, c.sec);
    }
    // The length 15 would fit a GeneralizedTime, so the refusal here has to come from the null
    // pointer and not from the length.
    EXPECT_EQ(ASN1_time_parse(nullptr, 15, nullptr, ASN1_TIME_ANY), -1);
}

TEST(Asn1Time, OcspTimesAreUtcSeconds)
{
    EXPECT_EQ(parse_ocsp_time(nullptr), -1);
    struct Case {
        std::string text;
        time_t seconds;
    };
    // Zero is a real result, the epoch itself, so failure has to be -1. For the second row,
    // 1704067200 (start of 2024) plus 59 days of 86400 s plus 45296 s for 12:34:56 gives
    // 1709210096. The last row is a UTCTime text inside a GeneralizedTime object, which is refused
    // as well.
    for (const auto& c : std::vector<Case> {{"19700101000000Z", 0}, {"20240229123456Z", 1709210096},
                                            {"20240101000060Z", -1}, {"240101000000Z", -1}}) {
        SCOPED_TRACE(c.text);
        ASN1_GENERALIZEDTIME* t = ASN1_GENERALIZEDTIME_new();
        // ASN1_STRING_set copies the bytes without looking at their syntax, which is how malformed
        // text gets into the object and reaches parse_ocsp_time.
        ASN1_STRING_set(t, c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(parse_ocsp_time(t), c.seconds);
        ASN1_GENERALIZEDTIME_free(t);
    }
}

// ---- A small PKI made by the openssl tool ----

bool runOpenssl(const std::string& args)
{
    // The command goes through the shell, so callers put single quotes around paths. Setting
    // OCSP_DEBUG in the environment leaves the tool's output visible, which helps when the fixture
    // cannot be built.
    std::string cmd = "openssl " + args + (std::getenv("OCSP_DEBUG") ? "" : " >/dev/null 2>&1");
    return std::system(cmd.c_str()) == 0;
}

using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;
using Chain = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

X509Ptr loadCert(const std::string& path)
{
    // A file that cannot be opened or holds no PEM certificate yields an empty pointer, not an
    // exception; callers have to test for it where it matters.
    FILE* f = std::fopen(path.c_str(), "r");
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    return {x, &X509_free};
}

// A chain that does not own its certificates.
Chain chainOf(std::initializer_list<X509*> certs)
{
    // sk_X509_free releases the stack but not its elements, and sk_X509_push takes no reference.
    // The certificates must therefore outlive the chain, and one certificate can sit in several
    // chains at once. sk_X509_pop_free here would free certificates that Pki still owns.
    Chain chain(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
    for (X509* c : certs)
        sk_X509_push(chain.get(), c);
    return chain;
}

// A CA; "leaf" (serial 03E9) and "revoked" (03EB) name its OCSP responder,
// "plain" (03EA) names none. All 2048-bit RSA.
struct Pki {
    // Holds the keys, certificates, index and the request and answer files passed to the tool, so
    // the object has to stay alive while any of them is used.
    TempDir dir {"lorvane-ocsp"};
    // Stays false when a setup command fails, and the certificate pointers are then null. The Ocsp
    // fixture checks it before a test body touches them.
    bool ok {false};
    X509Ptr ca {nullptr, &X509_free}, leaf {nullptr, &X509_free}, plain {nullptr, &X509_free},
        revoked {nullptr, &X509_free};
    // Created outside the setup sequence, so the destructor has a store to free even when the
    // constructor returns early.
    X509_STORE* store {X509_STORE_new()};

    Pki()
    {
        // The leaf's responder address is only read back out of the certificate; the tests that
        // use this leaf make no connection to it.
        writeFile(dir / "aia.ext", std::string("authorityInfoAccess=OCSP;URI:http://127.0.0.1:9/ocsp\n"));
        writeFile(dir / "none.ext", std::string("basicConstraints=CA:FALSE\n"));
        // The serial is passed in decimal while the index below lists it in hexadecimal: 1001 is
        // 03E9, 1002 is 03EA and 1003 is 03EB.
        auto sign = [&](const std::string& name, const std::string& serial, const std::string& ext) {
            return runOpenssl("x509 -req -in '" + (dir / "leaf.csr") + "' -CA '" + (dir / "ca.crt") + "' -CAkey '"
                              + (dir / "ca.key") + "' -set_serial " + serial + " -days 30 -extfile '" + (dir / ext)
                              + "' -out '" + (dir / name) + ".crt'");
        };
        // The && chain stops at the first failing command, since each later one needs the files
        // made before it: the CA signs the request, and the request needs the leaf key. The same
        // CA key later signs the OCSP answers too.
        ok = runOpenssl("req -x509 -newkey rsa:2048 -nodes -keyout '" + (dir / "ca.key") + "' -out '" + (dir / "ca.crt")
                        + "' -subj '/CN=Lorvane OCSP CA' -days 30 -addext basicConstraints=critical,CA:TRUE"
                          " -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature")
             && runOpenssl("req -newkey rsa:2048 -nodes -keyout '" + (dir / "leaf.key") + "' -out '"
                           + (dir / "leaf.csr") + "' -subj /CN=localhost")
             && sign("leaf", "1001", "aia.ext") && sign("plain", "1002", "none.ext") && sign("revoked", "1003", "aia.ext");
        if (!ok)
            return;
        ca = loadCert(dir / "ca.crt");
        leaf = loadCert(dir / "leaf.crt");
        plain = loadCert(dir / "plain.crt");
        revoked = loadCert(dir / "revoked.crt");
        // The store takes its own reference to the CA certificate, so ca remains owned by its
        // smart pointer and the two can be released in either order.
        X509_STORE_add_cert(store, ca.get());
        // Several valid certificates share the subject (one key, several serials).
        writeFile(dir / "index.txt.attr", std::string("unique_subject = no\n"));
        // Tab-separated fields: state (V valid, R revoked), expiry, revocation time, serial in
        // hexadecimal, file name, subject. The revocation time is empty for valid entries, hence
        // the two tabs in a row. 03EC and 03ED are serials 1004 and 1005, which the handshake test
        // issues later; they are listed here in advance so the responder knows their state.
        writeFile(dir / "index.txt", std::string("V\t391231235959Z\t\t03E9\tunknown\t/CN=localhost\n"
                                                 "R\t391231235959Z\t240101000000Z\t03EB\tunknown\t/CN=localhost\n"
                                                 "V\t391231235959Z\t\t03EC\tunknown\t/CN=localhost\n"
                                                 "R\t391231235959Z\t240101000000Z\t03ED\tunknown\t/CN=localhost\n"));
    }
    ~Pki() { X509_STORE_free(store); }

    // The leaf key again under a new serial, naming the responder at url; its
    // certificate lands in name.crt.
    X509Ptr issue(const std::string& name, const std::string& serial, const std::string& url)
    {
        // Certificates come from the same request as the leaf, so leaf.key fits each of them.
        // Issuing a name again replaces its files, which the handshake test does for serial 1004
        // with a different responder port.
        writeFile(dir / (name + ".ext"), "authorityInfoAccess=OCSP;URI:" + url + "\n");
        if (!runOpenssl("x509 -req -in '" + (dir / "leaf.csr") + "' -CA '" + (dir / "ca.crt") + "' -CAkey '"
                        + (dir / "ca.key") + "' -set_serial " + serial + " -days 30 -extfile '" + (dir / (name + ".ext"))
                        + "' -out '" + (dir / name) + ".crt'"))
            return {nullptr, &X509_free};
        return loadCert(dir / (name + ".crt"));
    }

    // The DER answer of the openssl responder to a request, signed by signer
    // ("ca" or "leaf"), with extra options (validity).
    std::string respond(const std::string& request, const std::string& options, const std::string& signer = "ca")
    {
        writeFile(dir / "req.der", request);
        // The answer file has the same name for each call. Removing it first keeps an answer from
        // an earlier call from being mistaken for the new one.
        std::remove((dir / "resp.der").c_str());
        // A signer other than "ca" is paired with leaf.key. A failing command gives an empty
        // string, which callers can tell from an answer because a DER answer has at least one
        // byte.
        if (!runOpenssl("ocsp -index '" + (dir / "index.txt") + "' -CA '" + (dir / "ca.crt") + "' -rsigner '"
                        + (dir / signer) + ".crt' -rkey '" + (dir / (signer == "ca" ? "ca" : "leaf")) + ".key' -reqin '"
                        + (dir / "req.der") + "' -respout '" + (dir / "resp.der") + "' " + options))
            return {};
        auto der = readFile(dir / "resp.der");
        return {der.begin(), der.end()};
    }
};

Pki& pki()
{
    // Built on first use and shared by the whole process, so the RSA keys are generated once.
    // Calls to respond overwrite common files in its directory, so they must not run at the same
    // time.
    static Pki p;
    return p;
}

class Ocsp : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running with null certificates. The Asn1Time
        // tests do not use this fixture and still run without the tool.
        if (!pki().ok)
            GTEST_SKIP() << "no openssl tool";
    }
};

TEST_F(Ocsp, RequestIsBuiltOnlyFromAChainWithIssuerAndResponder)
{
    auto& p = pki();
    struct Case {
        const char* name;
        Chain chain;
        std::string error; // empty: no line
    };
    // A Chain can be moved but not copied, and an initializer list copies its elements, so the
    // cases are pushed one at a time.
    std::vector<Case> cases;
    // A null chain is refused without a log line, unlike a chain that exists but is too short.
    cases.push_back({"no chain", Chain(nullptr, [](STACK_OF(X509)*) {}), ""});
    cases.push_back({"one certificate", chainOf({p.leaf.get()}), "Cert does not contain a cert chain"});
    // Both certificates were signed by the CA, which is absent, so a second certificate alone is
    // not enough: it has to be the issuer of the first.
    cases.push_back({"no issuer", chainOf({p.leaf.get(), p.plain.get()}), "Unable to find issuer for cert"});
    // The issuer is present here, so the refusal can only come from the missing responder address.
    cases.push_back({"no responder", chainOf({p.plain.get(), p.ca.get()}), "Certificate contains no OCSP url"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_FALSE(ocspRequestFromCert(c.chain.get(), log.logger));
        if (c.error.empty())
            EXPECT_TRUE(log.errors.empty());
        else
            EXPECT_EQ(log.errors, std::vector<std::string> {c.error});
    }

    auto chain = chainOf({p.leaf.get(), p.ca.get()});
    // Compared as pointers: both functions hand back the chain's own certificates, not duplicates,
    // so there is nothing to free here.
    EXPECT_EQ(cert_from_chain(chain.get()), p.leaf.get());
    EXPECT_EQ(issuer_from_chain(chain.get()), p.ca.get());
    for (bool nonce : {false, true}) {
        SCOPED_TRACE(nonce);
        auto info = ocspRequestFromCert(chain.get(), {}, nonce);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->url, "http://127.0.0.1:9/ocsp");
        // d2i_OCSP_REQUEST advances the pointer it is given, so it works on this separate variable
        // and info->data is left alone.
        const auto* der = reinterpret_cast<const unsigned char*>(info->data.data());
        OCSP_REQUEST* parsed = d2i_OCSP_REQUEST(nullptr, &der, static_cast<long>(info->data.size()));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(OCSP_request_onereq_count(parsed), 1);
        // The search starts before the first extension (-1) and returns a position, or -1 if
        // absent. Position 0 is a hit, hence the comparison with >= 0.
        EXPECT_EQ(OCSP_REQUEST_get_ext_by_NID(parsed, NID_id_pkix_OCSP_Nonce, -1) >= 0, nonce);
        OCSP_REQUEST_free(parsed);
    }
}

// This-update and next-update of a DER answer, read with OpenSSL alone.
std::pair<time_t, time_t> updateTimes(const std::string& der)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &bytes, static_cast<long>(der.size()));
    // The get1 call returns an object the caller must free, while the single response and its
    // times below are borrowed from it. The times therefore have to be converted before basic is
    // released.
    OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic, 0);
    ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    int reason = 0;
    OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
    std::tm t {}, n {};
    ASN1_TIME_to_tm(thisUpdate, &t);
    // Stands for an answer without a next-update, which the tool produces when no validity option
    // is given.
    time_t next = -1;
    if (nextUpdate) {
        ASN1_TIME_to_tm(nextUpdate, &n);
        // timegm reads the fields as UTC; mktime would shift the result by the machine's time
        // zone.
        next = timegm(&n);
    }
    auto result = std::make_pair(timegm(&t), next);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);
    return result;
}

// The edges of an answer's validity, measured from its own times.
TEST_F(Ocsp, ValidityWindowsHoldToTheSecond)
{
    auto& p = pki();
    auto chain = chainOf({p.leaf.get(), p.ca.get()});
    auto info = ocspRequestFromCert(chain.get(), {});
    ASSERT_TRUE(info);
    // Thirty days of validity keep next-update out of the way while the 14-day age limit is
    // probed. The one-minute answer does the reverse: it expires long before it becomes too old.
    const std::string month = p.respond(info->data, "-ndays 30");
    const std::string minute = p.respond(info->data, "-nmin 1");
    const std::string open = p.respond(info->data, "");
    ASSERT_FALSE(month.empty() || minute.empty() || open.empty());
    // The edges are taken from the answers themselves because the tool stamps its own clock time;
    // a time read in the test could differ by a second and blur the exact limits.
    const time_t monthThis = updateTimes(month).first;
    const time_t minuteNext = updateTimes(minute).second;
    ASSERT_EQ(updateTimes(open).second, -1);

    struct Case {
        const char* name;
        // A reference, so the answer strings above must outlive the cases.
        const std::string& answer;
        time_t now;
        bool valid;
        std::string line; // expected among the lines when refused
    };
    // Sixty seconds of clock difference are tolerated for a this-update in the future and for a
    // next-update in the past. The age limit has no such margin: 14 × 86400 = 1209600 s passes and
    // 1209601 s is refused.
    const std::vector<Case> cases {
        {"this-update 60 s ahead", month, monthThis - 60, true, ""},
        {"this-update 61 s ahead", month, monthThis - 61, false, "Invalid OCSP reply: this update is in the future ("},
        {"this-update 14 days old", month, monthThis + 1209600, true, ""},
        {"this-update a second older", month, monthThis + 1209601, false, "Invalid OCSP reply: this update is too old ("},
        {"next-update 60 s past", minute, minuteNext + 60, true, ""},
        {"next-update 61 s past", minute, minuteNext + 61, false, "Invalid OCSP reply: reply has expired ("},
        {"no next-update", open, updateTimes(open).first, false, "unable to parse next update time in OCSP reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(ocspValidateResponse(*info, chain.get(), c.answer, p.store, log.logger, c.now), c.valid);
        if (c.valid) {
            EXPECT_TRUE(LogCapture::has(log.debugs, "OCSP response validated"));
            EXPECT_TRUE(LogCapture::has(log.debugs, "\t   Next Update: "));
        } else {
            // The cases do not say at which level a refusal is logged, so both lists are searched
            // together.
            auto all = log.errors;
            all.insert(all.end(), log.warnings.begin(), log.warnings.end());
            EXPECT_TRUE(LogCapture::has(all, c.line)) << c.line;
        }
    }
    // The time in a refusal is in ctime form, line feed inside the parentheses.
    LogCapture log;
    ocspValidateResponse(*info, chain.get(), month, p.store, log.logger, monthThis - 61);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0].substr(log.errors[0].size() - 2), "\n)");
    // The wall clock by default: a fresh answer is current.
    EXPECT_TRUE(ocspValidateResponse(*info, chain.get(), month, p.store, {}));
}

TEST_F(Ocsp, NoncesMustMatchWhenTheRequestHasOne)
{
    auto& p = pki();
    auto chain = chainOf({p.leaf.get(), p.ca.get()});
    // Two requests for the same certificate, each with its own nonce, so an answer made for the
    // first must not be accepted for the second.
    auto withNonce = ocspRequestFromCert(chain.get(), {}, true);
    auto otherNonce = ocspRequestFromCert(chain.get(), {}, true);
    auto without = ocspRequestFromCert(chain.get(), {}, false);
    ASSERT_TRUE(withNonce && otherNonce && without);
    const std::string answerWithNonce = p.respond(withNonce->data, "-ndays 1");
    const std::string answerWithout = p.respond(without->data, "-ndays 1");
    struct Case {
        const char* name;
        const OscpRequestInfo& request;
        const std::string& answer;
        bool valid;
    };
    // With no request to compare against, there is no nonce to demand, and the answer is judged on
    // its other merits.
    OscpRequestInfo empty;
    // The nonce binds in one direction: an answer may carry one that was not asked for, but a
    // request that has one needs the same one back.
    const std::vector<Case> cases {
        {"same nonce", *withNonce, answerWithNonce, true},
        {"no nonce in either", *without, answerWithout, true},
        {"nonce in the answer only", *without, answerWithNonce, true},
        {"no request record", empty, answerWithNonce, true},
        {"nonce in the request only", *withNonce, answerWithout, false},
        {"other nonce", *otherNonce, answerWithNonce, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The signature line goes to standard output and not to the logger, so it has to be
        // captured separately.
        testing::internal::CaptureStdout();
        bool valid = ocspValidateResponse(c.request, chain.get(), c.answer, p.store, log.logger);
        // The signature line comes before the nonce check, whatever it finds.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "OCSP response signature validated\n");
        EXPECT_EQ(valid, c.valid);
        // A refused answer must log exactly this one warning, and an accepted one must not; the
        // outer comparison with !c.valid covers both.
        EXPECT_EQ(log.warnings == std::vector<std::string> {"No OCSP nonce, or mismatch"}, !c.valid);
    }
}

TEST_F(Ocsp, RefusedAnswersSayWhy)
{
    auto& p = pki();
    auto chain = chainOf({p.leaf.get(), p.ca.get()});
    auto revokedChain = chainOf({p.revoked.get(), p.ca.get()});
    auto info = ocspRequestFromCert(chain.get(), {});
    auto revokedInfo = ocspRequestFromCert(revokedChain.get(), {});
    ASSERT_TRUE(info && revokedInfo);
    const std::string good = p.respond(info->data, "-ndays 1");
    const std::string revoked = p.respond(revokedInfo->data, "-ndays 1");
    // The server's own certificate signing a "good" answer about itself.
    const std::string selfSigned = p.respond(info->data, "-ndays 1", "leaf");
    ASSERT_FALSE(good.empty() || revoked.empty() || selfSigned.empty());
    // Unlike the junk text, this is a well-formed response, so it passes deserialisation and fails
    // one step later, where the signed part is extracted.
    const std::string unsuccessful("\x30\x03\x0a\x01\x01", 5); // malformedRequest, no basic answer
    auto noIssuer = chainOf({p.leaf.get(), p.plain.get()});
    // An existing stack with no elements, which is a different case from a null chain.
    auto none = chainOf({});

    struct Case {
        const char* name;
        STACK_OF(X509)* chain;
        const std::string& answer;
        std::vector<std::string> errors, warnings;
    };
    const std::string junk = "not DER";
    // The expected text is computed because ctime_r formats in the machine's local zone. It also
    // ends in a line feed, which is part of the expected warning.
    time_t revokedAt = 1704067200; // 2024-01-01 00:00:00 UTC, as the index says
    char revokedText[64] = "";
    ctime_r(&revokedAt, revokedText);
    const std::vector<Case> cases {
        {"empty chain", none.get(), good, {"No certificate found"}, {}},
        {"no issuer", noIssuer.get(), good, {"Unable to find issuer for cert"}, {}},
        {"junk", chain.get(), junk, {"OCSP response unserializable"}, {}},
        {"unsuccessful", chain.get(), unsuccessful, {"Failed to load OCSP response"}, {}},
        {"signed by the server itself", chain.get(), selfSigned, {}, {"OCSP verify failed"}},
        {"about another certificate", revokedChain.get(), good, {}, {"OCSP verify failed: no result for cert"}},
        {"revoked", revokedChain.get(), revoked, {},
         {"Invalid OCSP reply: certificate is revoked", std::string("Certificate revoked at: ") + revokedText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testing::internal::CaptureStdout();
        // The request for the leaf is passed even with the revoked chain. It has no nonce, so the
        // revoked answer is not turned away for belonging to another request and the refusal comes
        // from the certificate's state.
        EXPECT_FALSE(ocspValidateResponse(*info, c.chain, c.answer, p.store, log.logger));
        testing::internal::GetCapturedStdout();
        // Both lists are compared in full, so an additional line or one logged at the other level
        // fails the case.
        EXPECT_EQ(log.errors, c.errors);
        EXPECT_EQ(log.warnings, c.warnings);
        // Without a logger the verdict is the same.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ocspValidateResponse(*info, c.chain, c.answer, p.store, {}));
        testing::internal::GetCapturedStdout();
    }
    // The same answer passes with its proper chain, which shows that the refusals above came from
    // what each case changed.
    EXPECT_TRUE(ocspValidateResponse(*info, chain.get(), good, p.store, {}));
}

// The check inside a handshake: a TLS server presenting leaf and CA, and a
// responder answering on its own loop and thread (the handshake blocks the
// client's).
TEST_F(Ocsp, HandshakeAsksTheResponderWhenTheCheckIsOn)
{
    auto& p = pki();
    struct Case {
        const char* name;
        const char* serial;
        bool check;
        std::string status; // the responder's HTTP status line
        bool accepted;
        std::string warning;
    };
    // Serial 1004 is valid in the index and 1005 revoked. The error case sends a good answer under
    // status 500 and must still fail, and the last case accepts a revoked certificate because the
    // check is off.
    const std::vector<Case> cases {
        {"good", "1004", true, "200 OK", true, "TLS OCSP server: http://127.0.0.1:"},
        {"revoked", "1005", true, "200 OK", false, "Invalid OCSP reply: certificate is revoked"},
        {"responder error", "1004", true, "500 Internal Server Error", false, "TLS OCSP check error"},
        {"check off", "1005", false, "200 OK", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context responderCtx;
        // The responder must exist before the certificate is issued, since its port becomes part
        // of the address inside the certificate.
        HttpTestServer responder(responderCtx, {});
        const std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/ocsp";
        auto cert = p.issue(std::string("e2e") + c.serial, c.serial, url);
        ASSERT_TRUE(cert);
        // Without nonce the client's request is exactly the one made here.
        auto chain = chainOf({cert.get(), p.ca.get()});
        auto info = ocspRequestFromCert(chain.get(), {});
        ASSERT_TRUE(info);
        const std::string answer = p.respond(info->data, "-ndays 1");
        ASSERT_FALSE(answer.empty());
        responder.scripts().push_back({Step::request(), Step::await(info->data),
                                       Step::send("HTTP/1.1 " + c.status + "\r\nContent-Length: "
                                                  + std::to_string(answer.size()) + "\r\n\r\n" + answer)});
        // Keeps run() from returning while the responder is idle. The script is added before the
        // thread starts, so the two threads do not touch it at the same time.
        auto work = asio::make_work_guard(responderCtx);
        std::thread responderThread([&] { responderCtx.run(); });

        asio::io_context ctx;
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_private_key_file(p.dir / "leaf.key", asio::ssl::context::pem);
        // The server's own certificate has to come first in the file, with the CA appended after
        // it. Sending the CA as well gives the client the issuer it needs to build the request.
        writeFile(p.dir / "chain.pem", readFile(p.dir / (std::string("e2e") + c.serial + ".crt")));
        {
            auto caPem = readFile(p.dir / "ca.crt");
            std::ofstream(p.dir / "chain.pem", std::ios::app).write(reinterpret_cast<const char*>(caPem.data()),
                                                                    static_cast<std::streamsize>(caPem.size()));
        }
        tls.use_certificate_chain_file(p.dir / "chain.pem");
        HttpTestServer server(ctx, {{}}, &tls);

        ::setenv("CA_ROOT_FILE", (p.dir / "ca.crt").c_str(), 1);
        LogCapture log;
        // CA_ROOT_FILE is set just around the construction, so the test CA does not stay in the
        // environment for what follows.
        auto conn = std::make_shared<Connection>(ctx, true, log.logger);
        ::unsetenv("CA_ROOT_FILE");
        conn->set_ocsp_check(c.check);
        conn->set_ssl_verification("localhost", 3);
        bool done = false;
        std::error_code result;
        // The handshake starts from the connect handler. A failed connect also sets done, so the
        // loop below ends at once with that error and does not wait for the deadline.
        conn->async_connect(server.endpoints(), [&](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
            if (ec) {
                result = ec;
                done = true;
                return;
            }
            conn->async_handshake([&](const std::error_code& ec) {
                result = ec;
                done = true;
            });
        });
        testing::internal::CaptureStdout();
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < end) {
            // An io_context that ran out of work stays stopped, and run_one_for would then return
            // immediately; restart makes it usable again. The 20 ms slices let the loop look at
            // done and the deadline.
            ctx.restart();
            ctx.run_one_for(20ms);
        }
        testing::internal::GetCapturedStdout();
        // The responder is shut down before any assertion that can leave the test, because
        // destroying a thread that is still joinable terminates the process. Joining also makes it
        // sound to read the responder's counters and received bytes from this thread.
        work.reset();
        responderCtx.stop();
        responderThread.join();
        ASSERT_TRUE(done);
        EXPECT_EQ(!result, c.accepted) << result.message();
        // With the check off, the responder must not even see a connection.
        EXPECT_EQ(responder.accepted(), c.check ? 1u : 0u);
        if (c.check) {
            // Position 0 means the POST line is the very first thing the client sent.
            EXPECT_EQ(responder.received().find("POST /ocsp HTTP/1.1\r\n"), 0u);
            EXPECT_NE(responder.received().find("Content-Type: application/ocsp-request\r\n"), std::string::npos);
        }
        // The accepted "good" case expects a warning too, as the responder's address is logged at
        // that level. An empty text means the warnings are not examined.
        if (!c.warning.empty()) {
            EXPECT_TRUE(LogCapture::has(log.warnings, c.warning)) << c.warning;
        }
        conn->close();
    }
}

} // namespace
