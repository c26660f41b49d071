// Certificates taken from the operating system into an OpenSSL certificate store.
#pragma once

#include <lorvane/logger.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <vector>

// OpenSSL's own names for its TLS context and certificate types.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace dht {
namespace http {

// Forms of ASN1_time_parse.
constexpr int ASN1_TIME_ANY = 0;
constexpr int ASN1_TIME_UTC = 23;         // YYMMDDHHMMSSZ
constexpr int ASN1_TIME_GENERALIZED = 24; // YYYYMMDDHHMMSSZ

/**
 * Strict reader of the two ASN.1 time texts, ending in "Z". Fills tm when
 * given (the UTCTime year is added to what tm holds: pass a zeroed one) and
 * returns the form read, or -1 for a text of another form or out of range.
 */
int ASN1_time_parse(const char* bytes, size_t length, struct tm* tm, int mode);

/** A list of decoded X.509 certificates, added on demand to a TLS context's store. */
class PEMCache {
public:
    explicit PEMCache(std::shared_ptr<Logger> logger = {});
    ~PEMCache();

    PEMCache(const PEMCache&) = delete;
    PEMCache& operator=(const PEMCache&) = delete;

    /** Takes ownership of a decoded certificate. */
    void add(X509* cert);
    size_t size() const { return pems_.size(); }

    /** Adds every listed certificate to the context's store; refusals are logged and skipped. */
    void fillX509Store(SSL_CTX* ctx) const;

private:
    using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;
    std::vector<X509Ptr> pems_;
    std::shared_ptr<Logger> logger_;
};

} // namespace http
} // namespace dht
