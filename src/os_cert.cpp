/*
 * Collects X509 certificates, adds them to the certificate store of an SSL_CTX, and parses ASN.1
 * time strings. The add method takes certificates one at a time, and fillX509Store later offers
 * each of them to a context; the time parser shares no state with the cache.
 */
#include <lorvane/os_cert.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace dht {
namespace http {

PEMCache::PEMCache(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

PEMCache::~PEMCache() = default;

void PEMCache::add(X509* cert)
{
    // The cache takes over the reference and releases it with X509_free; null is ignored, so add
    // stores no empty entry.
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
    // X509_STORE_add_cert takes its own reference, so the cache keeps its certificates and can
    // fill further contexts. One refused certificate does not stop the rest.
    for (const auto& pem : pems_) {
        if (X509_STORE_add_cert(store, pem.get()) != 1 && logger_)
            logger_->w("couldn't add local certificate");
    }
}

int ASN1_time_parse(const char* bytes, size_t length, struct tm* tm, int mode)
{
    if (!bytes || (length != 13 && length != 15))
        return -1;
    struct tm scratch {};
    if (!tm)
        tm = &scratch;
    if (bytes[length - 1] != 'Z')
        return -1;
    for (size_t i = 0; i + 1 < length; i++) {
        if (bytes[i] < '0' || bytes[i] > '9')
            return -1;
    }
    const char* p = bytes;
    auto two = [&p] {
        int v = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
        return v;
    };
    int form;
    if (length == 15) {
        if (mode == ASN1_TIME_UTC)
            return -1;
        // The century comes first: for 2024 this gives 20 * 100 - 1900 = 100, and the 24 added
        // below makes 124, the years since 1900.
        tm->tm_year = two() * 100 - 1900;
        form = ASN1_TIME_GENERALIZED;
    } else {
        if (mode == ASN1_TIME_GENERALIZED)
            return -1;
        form = ASN1_TIME_UTC;
    }
    int year = two();
    if (form == ASN1_TIME_UTC && year < 50)
        year += 100; // 00-49 are 2000-2049
    tm->tm_year += year;
    tm->tm_mon = two() - 1;
    if (tm->tm_mon < 0 || tm->tm_mon > 11)
        return -1;
    tm->tm_mday = two();
    if (tm->tm_mday < 1 || tm->tm_mday > 31)
        return -1;
    tm->tm_hour = two();
    if (tm->tm_hour > 23)
        return -1;
    tm->tm_min = two();
    if (tm->tm_min > 59)
        return -1;
    tm->tm_sec = two();
    if (tm->tm_sec > 59)
        return -1;
    return form;
}

} // namespace http
} // namespace dht
