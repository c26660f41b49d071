#include <lorvane/os_cert.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace dht {
namespace http {

PEMCache::PEMCache(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

PEMCache::~PEMCache() = default;

void PEMCache::add(X509* cert)
{
    if (cert)
        pems_.emplace_back(cert, &X509_free);
}

void PEMCache::fillX509Store(SSL_CTX* ctx) const
{
    if (logger_)
        logger_->d("adding %d decoded certs to X509 store", static_cast<int>(pems_.size()));
    X509_STORE* store = ctx ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (!store) {
        if (logger_)
            logger_->e("couldn't get the context cert store");
        return;
    }
    for (const auto& pem : pems_) {
        if (X509_STORE_add_cert(store, pem.get()) != 1 && logger_)
            logger_->w("couldn't add local certificate");
    }
}

} // namespace http
} // namespace dht
