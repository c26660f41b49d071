// Certificates taken from the operating system into an OpenSSL certificate store.
#pragma once

#include <lorvane/logger.h>

#include <memory>
#include <vector>

// OpenSSL's own names for its TLS context and certificate types.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace dht {
namespace http {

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
