// OCSP pieces of the HTTP client's TLS check (RFC 6960 over HTTP POST):
// the request for a server certificate and the validation of the answer.
// Private to the library and its tests.
#pragma once

#include <lorvane/logger.h>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

namespace dht {
namespace http {

// Slack allowed between the responder's clock and ours, and the oldest
// this-update accepted.
constexpr time_t OCSP_CLOCK_SKEW = 60;          // seconds
constexpr time_t OCSP_MAX_AGE = 14 * 24 * 3600; // seconds

struct OscpRequestInfo {
    std::unique_ptr<OCSP_REQUEST, void (*)(OCSP_REQUEST*)> req {nullptr, &OCSP_REQUEST_free};
    /** The DER request: the body sent to the responder. */
    std::string data;
    /** The server certificate's first OCSP responder URL. */
    std::string url;
};

/** The chain's first certificate (the server's); null for an empty chain. */
X509* cert_from_chain(STACK_OF(X509)* chain);
/** The chain's certificate named as the first one's issuer; null when none is. */
X509* issuer_from_chain(STACK_OF(X509)* chain);

/** The OCSP request for the chain's first certificate; empty (and logged) when one cannot be made. */
std::unique_ptr<OscpRequestInfo> ocspRequestFromCert(STACK_OF(X509)* chain, const std::shared_ptr<Logger>& logger,
                                                     bool nonce = false);

/**
 * True only for an answer signed by the issuer or a responder it delegated,
 * successful, matching the request's nonce, about the chain's first
 * certificate, not revoked and current at now (the wall clock by default).
 */
bool ocspValidateResponse(const OscpRequestInfo& info, STACK_OF(X509)* chain, const std::string& response,
                          X509_STORE* store, const std::shared_ptr<Logger>& logger);
bool ocspValidateResponse(const OscpRequestInfo& info, STACK_OF(X509)* chain, const std::string& response,
                          X509_STORE* store, const std::shared_ptr<Logger>& logger, time_t now);

/**
 * The OCSP check of a TLS connection's server certificate, from inside the
 * handshake's verification: asks the responder over HTTP on a private loop
 * (blocking this thread) and validates its answer. True also when the chain
 * gives no request to make: the connection is not refused for want of OCSP
 * information.
 */
bool ocspCheck(X509_STORE_CTX* store, unsigned connection_id, const std::shared_ptr<Logger>& logger);

/** Seconds since 1970 (UTC) of a GeneralizedTime; -1 for none or an invalid one. */
time_t parse_ocsp_time(const ASN1_GENERALIZEDTIME* time);

} // namespace http
} // namespace dht
