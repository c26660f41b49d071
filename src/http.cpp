/*
 * Performs HTTP and HTTPS exchanges as a client on an asio event loop, and asks OCSP responders
 * whether a TLS server's certificate was revoked. A Request gets endpoints from its Resolver,
 * opens a Connection under a ConnectAttempt, writes the text made by build() and feeds what
 * arrives to http-parser, whose callbacks fill the Response. An exchange ends in terminate(),
 * which reports State::Done once, while a followed redirect hands the callbacks to a new Request.
 * The handlers left on the loop hold weak references to the Request, so somebody must own it until
 * Done. The OCSP check runs inside certificate verification and uses a Request on a loop of its
 * own.
 */
#include <lorvane/http.h>

#include "http_ocsp.h"

#include <lorvane/base64.h>
#include <lorvane/os_cert.h>
#include <lorvane/utils.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <restinio/http_headers.hpp>
#include <restinio/impl/tls_socket.hpp>

#include <http_parser.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace dht {
namespace http {

namespace {
// Values that the family argument of filter() is compared with; 0 there means that no family is
// preferred.
constexpr uint16_t FAMILY_IPV4 = 2;
constexpr uint16_t FAMILY_IPV6 = 10;
constexpr int TCP_KEEPALIVE_IDLE = 30;     // seconds idle before the first probe
constexpr int TCP_KEEPALIVE_INTERVAL = 30; // seconds between probes
constexpr int TCP_KEEPALIVE_COUNT = 1;     // probes before the connection is dropped
constexpr int VERIFY_PEER_REQUIRED = asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert;
constexpr int X509_SELF_SIGNED_LEAF = 18;  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
constexpr int X509_SELF_SIGNED_CHAIN = 19; // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN

// The context starts without trust anchors: the caller adds its own CA or the system's, and until
// then no server chain can be verified.
std::shared_ptr<asio::ssl::context> newTlsContext()
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_verify_mode(VERIFY_PEER_REQUIRED);
    return ctx;
}

// CA_ROOT_FILE wins over CA_ROOT_PATH, and either one takes the place of the system's default
// paths instead of adding to them. A variable that is set but empty still counts as set. The asio
// calls used here throw when they fail, and Request::connect() turns that into a failed connect.
std::shared_ptr<asio::ssl::context> newTlsClientContext(const std::shared_ptr<Logger>& logger)
{
    auto ctx = newTlsContext();
    if (const char* file = std::getenv("CA_ROOT_FILE")) {
        if (logger)
            logger->d("Using CA file: %s", file);
        ctx->load_verify_file(file);
    } else if (const char* path = std::getenv("CA_ROOT_PATH")) {
        if (logger)
            logger->d("Using CA path: %s", path);
        ctx->add_verify_path(path);
    } else {
        if (logger)
            logger->d("Using default CA path");
        ctx->set_default_verify_paths();
    }
    return ctx;
}

// A CR or LF would end the header line and let the text write lines of its own.
void checkHeaderText(std::string_view text)
{
    if (text.find_first_of("\r\n") != std::string_view::npos)
        throw std::invalid_argument("HTTP header text holds CR or LF");
}

// The request line is split at spaces: a space, TAB or other control
// character in the target would make it another line, or none a server reads.
void checkTarget(std::string_view target)
{
    checkHeaderText(target);
    // The bytes are read as unsigned: as signed values, those from 0x80 up would be negative, fall
    // under 0x20 and be refused.
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7f)
            throw std::invalid_argument("HTTP request target holds a space or a control character");
    }
}

} // namespace

// The host a::b becomes [a::b], while [a::b] and a plain name stay as they are. An empty host
// comes back empty: front() is reached only after a colon was found.
std::string hostText(const std::string& host)
{
    // Only an IPv6 literal holds a colon; without brackets its last group
    // would read as a port.
    if (host.find(':') != std::string::npos && host.front() != '[')
        return "[" + host + "]";
    return host;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// ---- Url ----

Url::Url(const std::string& u) : url(u)
{
    // For an authority followed by /a?b=1#c, the target becomes /a?b=1, the query b=1 and the
    // fragment #c. So the target keeps the query, the query loses its question mark and the
    // fragment keeps its hash sign. Parts that the text lacks stay at their member defaults.
    constexpr auto npos = std::string::npos;
    size_t authority = 0;
    auto scheme_end = u.find("://");
    if (scheme_end != npos) {
        authority = scheme_end + 3;
        // The whole scheme text is compared, case included. Another scheme leaves the protocol at
        // its default.
        if (u.compare(0, scheme_end, "https") == 0)
            protocol = "https";
    }
    auto authority_end = u.find('/', authority);
    auto hostService = splitPort(std::string_view(u).substr(
        authority, authority_end == npos ? npos : authority_end - authority));
    host = std::move(hostService.first);
    if (!hostService.second.empty())
        service = std::move(hostService.second);
    if (authority_end != npos)
        target = u.substr(authority_end);

    auto hash = u.find('#');
    auto question = u.find('?');
    if (hash == npos) {
        if (question != npos)
            query = u.substr(question + 1);
        return;
    }
    // The target was taken up to the end of the text, so it still holds the fragment. It is cut at
    // the hash sign, provided that the path starts before it.
    if (authority_end != npos && hash > authority_end)
        target = u.substr(authority_end, hash - authority_end);
    if (question != npos)
        query = question < hash ? u.substr(question + 1, hash - question - 1) : u.substr(question + 1);
    fragment = u.substr(hash);
}

// The fragment is left out, and the query is not added separately because the target already holds
// it. getRelativePath() builds the next URL of a redirect with this.
std::string Url::toString() const
{
    std::string s;
    if (!protocol.empty())
        s += protocol + "://";
    s += hostText(host);
    if (!service.empty())
        s += ":" + service;
    s += target;
    return s;
}

// ---- Resolver ----

Endpoints filter(const Endpoints& endpoints, uint16_t family)
{
    // Family 0 keeps the whole list, the two constants keep their own family in the resolver's
    // order, and another value leaves an empty list. connect() reports an empty list as having no
    // address to connect to.
    if (family == 0)
        return endpoints;
    Endpoints kept;
    for (const auto& ep : endpoints) {
        if ((family == FAMILY_IPV4 && ep.address().is_v4()) || (family == FAMILY_IPV6 && ep.address().is_v6()))
            kept.push_back(ep);
    }
    return kept;
}

namespace {
// The port to resolve: the client's own schemes map to their ports here, so
// that a machine without a service database (no /etc/services) reaches them.
std::string serviceToResolve(const Url& url)
{
    // Without a service the protocol's name stands in for it: an https URL with no port resolves
    // 443, while a URL naming port 8080 passes 8080 through unchanged.
    const std::string& service = url.service.empty() ? url.protocol : url.service;
    if (service == "http")
        return "80";
    if (service == "https")
        return "443";
    return service;
}
} // namespace

// The lookup starts right here, before a callback can be registered. add_callback() copes with
// both orders: it queues the callback, or answers at once when the result is already there.
Resolver::Resolver(asio::io_context& ctx, const std::string& url, std::shared_ptr<Logger> logger)
    : url_(url), resolver_(ctx), logger_(std::move(logger))
{
    resolve(url_.host, serviceToResolve(url_));
}

Resolver::Resolver(asio::io_context& ctx, const std::string& host, const std::string& service, bool ssl,
                   std::shared_ptr<Logger> logger)
    : resolver_(ctx), logger_(std::move(logger))
{
    url_.host = host;
    url_.service = service;
    url_.protocol = ssl ? "https" : "http";
    resolve(url_.host, serviceToResolve(url_));
}

// Nothing is looked up: completed_ is set from the start, so add_callback() answers at once. The
// URL gets a protocol but no host, and connect() then names the peer by its first endpoint.
Resolver::Resolver(asio::io_context& ctx, Endpoints endpoints, bool ssl, std::shared_ptr<Logger> logger)
    : resolver_(ctx), endpoints_(std::move(endpoints)), completed_(true), logger_(std::move(logger))
{
    url_.protocol = ssl ? "https" : "http";
}

// Callbacks still waiting are told operation_aborted, after the lock is released so that they may
// take locks of their own. The destroyed flag lives in shared_, which the lookup's handler
// co-owns: a handler that runs later can still read it and leaves before it touches this object.
Resolver::~Resolver()
{
    std::vector<ResolverCb> cbs;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        cbs = std::move(cbs_);
        shared_->destroyed = true;
    }
    for (auto& cb : cbs) {
        if (cb)
            cb(asio::error::operation_aborted, {});
    }
}

void Resolver::resolve(const std::string& host, const std::string& service)
{
    // The handler holds a bare this next to a shared owner of the mutex and the flag. Members may
    // be touched only after the flag was read under that mutex. address_configured asks for IPv4
    // or IPv6 results only where the machine has an address of that family.
    resolver_.async_resolve(
        host, service, asio::ip::resolver_base::address_configured,
        [this, host, service, shared = shared_](const std::error_code& ec,
                                                const asio::ip::tcp::resolver::results_type& results) {
            if (ec == asio::error::operation_aborted)
                return;
            std::unique_lock<std::mutex> lock(shared->mutex);
            if (shared->destroyed)
                return;
            if (ec && logger_)
                logger_->e("[http:client] [resolver] error for %s:%s: %s", host.c_str(), service.c_str(),
                           ec.message().c_str());
            ec_ = ec;
            endpoints_.clear();
            if (!ec) {
                for (const auto& entry : results)
                    endpoints_.push_back(entry.endpoint());
            }
            // Marked complete before the callbacks run, so that one which calls add_callback()
            // again is answered at once. The list is moved out and the lock released first,
            // because that nested call takes the same mutex.
            completed_ = true;
            auto cbs = std::move(cbs_);
            cbs_.clear();
            // A callback may drop the last owner of this resolver: hand it a copy.
            auto endpoints = endpoints_;
            lock.unlock();
            for (auto& cb : cbs) {
                if (cb)
                    cb(ec, endpoints);
            }
        });
}

// When the lookup is complete, the callback runs inside this call, on the caller's thread;
// otherwise it runs later from the lookup's handler. Callers such as Request::send() must be ready
// for both.
void Resolver::add_callback(ResolverCb cb, uint16_t family)
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (completed_) {
        // Answered after the lock is released and from copies: the callback
        // may drop the last owner of this resolver.
        auto ec = ec_;
        auto endpoints = filter(endpoints_, family);
        lock.unlock();
        if (cb)
            cb(ec, endpoints);
    } else if (family == 0) {
        cbs_.emplace_back(std::move(cb));
    } else {
        // The addresses are not known yet, so the wrapper carries the family along and filters
        // when the result comes. Errors pass through with the list as it is.
        cbs_.emplace_back([cb = std::move(cb), family](const std::error_code& ec, const Endpoints& endpoints) {
            if (!cb)
                return;
            if (ec)
                cb(ec, endpoints);
            else
                cb(ec, filter(endpoints, family));
        });
    }
}

// ---- Connection ----

std::atomic_uint Connection::ids_ {1};

// Exactly one of ssl_socket_ and socket_ is created, and the other methods pick their stream by
// testing ssl_socket_. istream_ reads from read_buf_, so read_until() and read_bytes() consume the
// same bytes.
Connection::Connection(asio::io_context& ctx, bool ssl, std::shared_ptr<Logger> logger)
    : id_(ids_++), ctx_(ctx), istream_(&read_buf_), logger_(std::move(logger))
{
    if (ssl) {
        ssl_ctx_ = newTlsClientContext(logger_);
        ssl_socket_ = std::make_unique<restinio::impl::tls_socket_t>(ctx_, ssl_ctx_);
        if (logger_)
            logger_->d("[connection:%i] start https session with system CA", id_);
    } else {
        socket_ = std::make_unique<asio::ip::tcp::socket>(ctx_);
        if (logger_)
            logger_->d("[connection:%i] start http session", id_);
    }
}

Connection::Connection(asio::io_context& ctx, std::shared_ptr<crypto::Certificate> server_ca,
                       const crypto::Identity& identity, std::shared_ptr<Logger> logger)
    : id_(ids_++), ctx_(ctx), istream_(&read_buf_), logger_(std::move(logger))
{
    std::error_code ec;
    // A given CA replaces the system's roots: this context holds that one authority. Without it,
    // the environment variables or the system paths decide, as in newTlsClientContext().
    if (server_ca) {
        ssl_ctx_ = newTlsContext();
        auto ca = server_ca->toString(false);
        ssl_ctx_->add_certificate_authority(asio::buffer(ca), ec);
        if (ec)
            throw std::runtime_error("Error adding certificate authority: " + ec.message());
        if (logger_)
            logger_->d("[connection:%i] start https with custom CA %s", id_, server_ca->getUID().c_str());
    } else {
        ssl_ctx_ = newTlsClientContext(logger_);
        if (logger_)
            logger_->d("[connection:%i] start https session with system CA", id_);
    }
    if (identity.first) {
        auto key = identity.first->serialize();
        ssl_ctx_->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
        if (ec)
            throw std::runtime_error("Error setting client private key: " + ec.message());
    }
    if (identity.second) {
        auto chain = identity.second->toString(true);
        ssl_ctx_->use_certificate_chain(asio::buffer(chain), ec);
        if (ec)
            throw std::runtime_error("Error adding client certificate: " + ec.message());
        if (logger_)
            logger_->d("[connection:%i] client certificate %s", id_, identity.second->getUID().c_str());
    }
    // Created last: the TLS stream takes its certificate and key from the context when it is made,
    // so anything loaded into the context later would not reach it.
    ssl_socket_ = std::make_unique<restinio::impl::tls_socket_t>(ctx_, ssl_ctx_);
}

// The socket is closed first, while the objects it needs still exist. Destroying the timer cancels
// its wait, whose handler then sees operation_aborted and returns without calling back.
Connection::~Connection()
{
    close();
    timer_.reset();
    ssl_socket_.reset();
    ssl_ctx_.reset();
}

// Pending operations on the socket complete with operation_aborted. A second close does nothing,
// because the socket is no longer open. The method takes mutex_ itself, so it must not be called
// with that mutex held.
void Connection::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    if (ssl_socket_) {
        if (ssl_socket_->is_open())
            ssl_socket_->close(ec);
    } else if (socket_ && socket_->is_open()) {
        socket_->close(ec);
    }
    if (ec && logger_)
        logger_->e("[connection:%i] error closing: %s", id_, ec.message().c_str());
}

bool Connection::is_open() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ssl_socket_)
        return ssl_socket_->is_open();
    return socket_ && socket_->is_open();
}

// Must run before the handshake, which sends the host name and calls the verify callback. A plain
// connection ignores the call, and a mode of 0 still sets the name but installs no callback.
void Connection::set_ssl_verification(const std::string& hostname, int verify_mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ssl_socket_)
        return;
    auto& stream = ssl_socket_->asio_ssl_stream();
    SSL_set_tlsext_host_name(stream.native_handle(), hostname.c_str());
    stream.set_verify_mode(verify_mode);
    if (verify_mode == 0)
        return;
    // The stream stores this callback and the connection owns the stream, so the values are
    // captured one by one: a shared owner of the connection in here would keep it alive forever.
    stream.set_verify_callback([id = id_, logger = logger_, hostname, ocsp = ocsp_check_](
                                   bool preverified, asio::ssl::verify_context& ctx) {
        X509_STORE_CTX* store = ctx.native_handle();
        if (logger) {
            char subject[1024] = "";
            if (X509* cert = X509_STORE_CTX_get_current_cert(store))
                X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
            logger->d("[connection:%i] verify %s compliance to RFC 2818:\n%s", id, hostname.c_str(), subject);
        }
        // OpenSSL calls this for the certificates of the chain one after the other. One that
        // failed OpenSSL's own test is refused, one above the leaf passes on that test alone, and
        // the leaf must also carry the host name.
        bool verified = asio::ssl::rfc2818_verification(hostname)(preverified, ctx);
        // A trusted certificate for another name: say so, where OpenSSL
        // would report the chain as verified.
        if (preverified && !verified)
            X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        int err = X509_STORE_CTX_get_error(store);
        if (err != 0 && logger)
            logger->e("[http::connection:%i] ssl verification error=%i %d", id, err, verified);
        // The server's own certificate, once: the chain above it is the CA's.
        if (!verified || !ocsp || X509_STORE_CTX_get_error_depth(store) != 0)
            return verified;
        return ocspCheck(store, id, logger);
    });
}

// A plain connection has no certificate to judge and answers X509_V_OK. tlsFailure() takes that
// value as no complaint about the certificate and falls back to the handshake's own error.
long Connection::verify_result() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ssl_socket_)
        return X509_V_OK;
    return SSL_get_verify_result(ssl_socket_->asio_ssl_stream().native_handle());
}

// A count of 0 takes the whole buffer, and a larger count than is buffered is cut to what is
// there. With 10 bytes buffered, read_bytes(4) returns 4 and leaves 6, and read_bytes(0) then
// returns those 6.
std::string Connection::read_bytes(size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = count == 0 ? read_buf_.size() : std::min(count, read_buf_.size());
    const char* data = static_cast<const char*>(read_buf_.data().data());
    std::string bytes(data, n);
    read_buf_.consume(n);
    return bytes;
}

// Works on bytes already buffered and does not wait for the network. The delimiter is consumed but
// not returned; if it is not in the buffer, what is left comes back as the line.
std::string Connection::read_until(char delim)
{
    std::string line;
    std::getline(istream_, line, delim);
    // Reaching the end of the buffer is not a lasting state: later reads add bytes.
    istream_.clear();
    return line;
}

// asio tries the endpoints in turn and reports the first that connects, or the last error. The
// handler owns the connection through self, and it can lock mutex_ because asio does not run a
// completion inside the call that starts the operation.
void Connection::async_connect(Endpoints endpoints, ConnectHandlerCb cb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& socket = ssl_socket_ ? ssl_socket_->lowest_layer() : *socket_;
    asio::async_connect(
        socket, endpoints,
        [this, self = shared_from_this(), cb = std::move(cb)](const std::error_code& ec,
                                                              const asio::ip::tcp::endpoint& endpoint) {
            if (!ec) {
                std::lock_guard<std::mutex> lock(mutex_);
                auto& socket = ssl_socket_ ? ssl_socket_->lowest_layer() : *socket_;
                std::error_code ignored;
                local_address_ = socket.local_endpoint(ignored).address();
                socket.set_option(asio::socket_base::keep_alive(true), ignored);
                // With these constants a silent peer is dropped after about 60 seconds: 30 idle,
                // then one probe and 30 more for its answer. The results are ignored, since the
                // connection also works without the probes.
                int fd = socket.native_handle();
                ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &TCP_KEEPALIVE_IDLE, sizeof(int));
                ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &TCP_KEEPALIVE_INTERVAL, sizeof(int));
                ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &TCP_KEEPALIVE_COUNT, sizeof(int));
            }
            if (cb)
                cb(ec, endpoint);
        });
}

void Connection::async_handshake(HandlerCb cb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ssl_socket_) {
        if (cb)
            cb(asio::error::no_protocol_option);
        return;
    }
    // The completion keeps the connection alive: a TLS stream destroyed under a
    // pending handshake would be touched by the handshake's last step.
    ssl_socket_->async_handshake(
        asio::ssl::stream_base::client, [self = shared_from_this(), cb = std::move(cb)](const std::error_code& ec) {
            // A handshake whose socket was closed under it tells cb nothing. Whoever closes the
            // socket has to end the attempt, as cancel() and the deadline in connect() do.
            if (ec == asio::error::operation_aborted)
                return;
            if (self->logger_) {
                auto result = SSL_get_verify_result(self->ssl_socket_->asio_ssl_stream().native_handle());
                if (result == X509_V_OK)
                    self->logger_->w("[connection:%i] verify handshake success", self->id_);
                else if (result == X509_SELF_SIGNED_LEAF || result == X509_SELF_SIGNED_CHAIN)
                    self->logger_->d("[connection:%i] self-signed certificate in handshake: %i", self->id_,
                                     static_cast<int>(result));
                else
                    self->logger_->e("[connection:%i] verify handshake error: %i", self->id_,
                                     static_cast<int>(result));
            }
            if (cb)
                cb(ec);
        });
}

// The returned handler owns the connection while the operation is pending: asio works directly on
// the socket and on the stream buffers, which are members of it.
template <typename F>
BytesHandlerCb Connection::wrapCallback(F cb)
{
    return [self = shared_from_this(), cb = std::move(cb)](const std::error_code& ec, size_t bytes) {
        if (cb)
            cb(ec, bytes);
    };
}

// The error is posted instead of reported directly because the callers hold mutex_: a callback run
// inside the call could come back to this connection and lock it again.
void Connection::postBrokenPipe(BytesHandlerCb cb)
{
    if (cb)
        asio::post(ctx_, [cb = std::move(cb)] { cb(asio::error::broken_pipe, 0); });
}

// Call with mutex_ held. op is a generic lambda, instantiated for the TLS stream and for the plain
// socket. cb is moved away only on the closed path, so op can still hand it to wrapCallback().
template <typename Op>
void Connection::onStream(BytesHandlerCb& cb, Op&& op)
{
    if (ssl_socket_ ? !ssl_socket_->is_open() : !(socket_ && socket_->is_open())) {
        postBrokenPipe(std::move(cb));
        return;
    }
    if (ssl_socket_)
        op(ssl_socket_->asio_ssl_stream());
    else
        op(*socket_);
}

// Sends the whole of write_buf_ and consumes it as it goes, so the bytes must be put into input()
// beforehand. The lock covers the start of the write, not its duration.
void Connection::async_write(BytesHandlerCb cb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onStream(cb, [&](auto& stream) { asio::async_write(stream, write_buf_, wrapCallback(cb)); });
}

// asio may read past the delimiter. The extra bytes stay in read_buf_ for the next read.
void Connection::async_read_until(const char* delim, BytesHandlerCb cb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onStream(cb, [&](auto& stream) {
        asio::async_read_until(stream, read_buf_, std::string(delim), wrapCallback(cb));
    });
}

void Connection::async_read_until(char delim, BytesHandlerCb cb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onStream(cb, [&](auto& stream) { asio::async_read_until(stream, read_buf_, delim, wrapCallback(cb)); });
}

// Counts newly received bytes, not those already buffered. If the stream ends first, the callback
// gets the error together with the smaller count.
void Connection::async_read(size_t bytes, BytesHandlerCb cb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onStream(cb, [&](auto& stream) {
        asio::async_read(stream, read_buf_, asio::transfer_exactly(bytes), wrapCallback(cb));
    });
}

void Connection::async_read_some(size_t bytes, BytesHandlerCb cb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onStream(cb, [&](auto& stream) {
        // prepare() hands out free space behind the readable bytes, and commit() makes the n bytes
        // received readable. The space must stay untouched in between, so a second read must not
        // start before this one completes.
        stream.async_read_some(read_buf_.prepare(bytes),
                               [this, self = shared_from_this(), cb](const std::error_code& ec, size_t n) {
                                   {
                                       std::lock_guard<std::mutex> lock(mutex_);
                                       read_buf_.commit(n);
                                   }
                                   if (cb)
                                       cb(ec, n);
                               });
    });
}

// A connection has one timer. Setting a new expiry cancels the earlier wait, whose handler leaves
// on operation_aborted, so a new deadline replaces the old one. The handler does not own the
// connection, and a pending deadline therefore does not keep it alive.
void Connection::timeout(std::chrono::seconds duration, HandlerCb cb)
{
    if (!timer_)
        timer_ = std::make_unique<asio::steady_timer>(ctx_);
    timer_->expires_after(duration);
    timer_->async_wait([id = id_, logger = logger_, cb = std::move(cb)](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec && logger)
            logger->e("[connection:%i] timeout error: %s", id, ec.message().c_str());
        if (cb)
            cb(ec);
    });
}

// A wait that has already expired and whose handler is queued can't be cancelled any more. For
// that case the deadline handlers test finished() or ending_ again before they act.
void Connection::cancel_timeout()
{
    if (timer_)
        timer_->cancel();
}

// ---- Request ----

std::atomic_uint Request::ids_ {1};

// The other constructors delegate to this one. The request asks for the connection to be closed
// afterwards unless set_connection_type() says otherwise. Setting the default fields reads the
// URL, so resolver_ must be set by then. send() relies on weak_from_this(), so a shared_ptr must
// own the request before it is sent.
Request::Request(asio::io_context& ctx, std::shared_ptr<Resolver> resolver, std::shared_ptr<Logger> logger,
                 uint16_t family, bool default_headers)
    : logger_(std::move(logger)),
      header_(std::make_unique<restinio::http_request_header_t>()),
      connection_type_(restinio::http_connection_header_t::close),
      id_(ids_++),
      ctx_(ctx),
      family_(family),
      resolver_(std::move(resolver))
{
    if (default_headers)
        setDefaultHeaderFields();
}

Request::Request(asio::io_context& ctx, const std::string& url, std::shared_ptr<Logger> logger)
    : Request(ctx, std::make_shared<Resolver>(ctx, url, logger), logger, 0, true)
{}

Request::Request(asio::io_context& ctx, const std::string& url, OnDoneCb on_done, std::shared_ptr<Logger> logger)
    : Request(ctx, std::make_shared<Resolver>(ctx, url, logger), logger, 0, true)
{
    add_on_done_callback(std::move(on_done));
}

// The delegated constructor has already set Accept to text/html. header_fields_ keeps one value
// per field, so the calls in this body replace it.
Request::Request(asio::io_context& ctx, const std::string& url, const Json::Value& json, OnJsonCb jsoncb,
                 std::shared_ptr<Logger> logger)
    : Request(ctx, std::make_shared<Resolver>(ctx, url, logger), logger, 0, true)
{
    set_header_field(restinio::http_field_t::content_type, HTTP_HEADER_CONTENT_TYPE_JSON);
    set_header_field(restinio::http_field_t::accept, HTTP_HEADER_CONTENT_TYPE_JSON);
    set_method(restinio::http_method_post());
    set_body(Json::writeString(Json::StreamWriterBuilder {}, json));
    setJsonCallback(std::move(jsoncb));
}

Request::Request(asio::io_context& ctx, const std::string& url, OnJsonCb jsoncb, std::shared_ptr<Logger> logger)
    : Request(ctx, std::make_shared<Resolver>(ctx, url, logger), logger, 0, true)
{
    set_header_field(restinio::http_field_t::accept, HTTP_HEADER_CONTENT_TYPE_JSON);
    set_method(restinio::http_method_get());
    setJsonCallback(std::move(jsoncb));
}

Request::Request(asio::io_context& ctx, const std::string& host, const std::string& service, bool ssl,
                 std::shared_ptr<Logger> logger)
    : Request(ctx, std::make_shared<Resolver>(ctx, host, service, ssl, logger), logger, 0, true)
{}

// Several requests can share one resolver and thus one lookup, each getting the addresses of its
// own family.
Request::Request(asio::io_context& ctx, std::shared_ptr<Resolver> resolver, uint16_t family)
    : Request(ctx, resolver, resolver->getLogger(), family, true)
{}

Request::Request(asio::io_context& ctx, Endpoints endpoints, bool ssl, std::shared_ptr<Logger> logger)
    : Request(ctx, std::make_shared<Resolver>(ctx, std::move(endpoints), ssl, logger), logger, 0, true)
{}

Request::Request(asio::io_context& ctx, std::shared_ptr<Resolver> resolver, const std::string& target,
                 uint16_t family)
    : Request(ctx, resolver, resolver->getLogger(), family, false)
{
    const auto& url = resolver_->get_url();
    // Used when the request goes out on a connection that is already open. When connect() makes a
    // new one, it writes the Host field anew from the port it reached.
    set_header_field(restinio::http_field_t::host, hostText(url.host) + ":" + url.service);
    // Parsing accepts a bare path as well as a whole URL: /a/b gives an empty host and the target
    // /a/b, and a whole URL leaves just its path and query.
    set_target(Url(target).target);
}

// Dropping a request that has not ended still calls its done callback, with connection_aborted.
// weak_from_this() can no longer be locked here, so handlers still queued return by themselves. A
// request that was redirected has given its callbacks away and reports to nobody.
Request::~Request()
{
    resolver_.reset();
    terminate(asio::error::connection_aborted, "request dropped before its end");
}

void Request::setDefaultHeaderFields()
{
    set_header_field(restinio::http_field_t::user_agent, "Mozilla/5.0");
    set_header_field(restinio::http_field_t::accept, "text/html");
    set_target(resolver_->get_url().target);
}

void Request::setJsonCallback(OnJsonCb jsoncb)
{
    // A redirect moves the adapter to the next request of the chain: it keeps
    // what it needs of this one by value.
    add_on_done_callback([logger = logger_, id = id_, jsoncb = std::move(jsoncb)](const Response& response) {
        Json::Value json;
        // Status 0 means that no complete answer came: the body is not parsed and the callback
        // gets a null value. A body that does not parse is logged and the callback still runs, so
        // its receiver has to look at the response too.
        if (response.status_code != 0) {
            std::string err;
            Json::CharReaderBuilder rbuilder;
            std::unique_ptr<Json::CharReader> reader(rbuilder.newCharReader());
            const char* body = response.body.data();
            if (!reader->parse(body, body + response.body.size(), &json, &err) && logger)
                logger->e("[http:request:%i] can't parse response to json", id);
        }
        if (jsoncb)
            jsoncb(std::move(json), response);
    });
}

void Request::set_header(restinio::http_request_header_t header)
{
    // Checked before the move, so a refused header leaves the current one in place.
    checkTarget(header.request_target());
    *header_ = std::move(header);
}

void Request::set_method(restinio::http_method_id_t method)
{
    header_->method(method);
}

void Request::set_connection_type(restinio::http_connection_header_t connection)
{
    connection_type_ = connection;
}

// The request line needs a target, so an empty one becomes /. A target that checkTarget() refuses
// throws and leaves the old one in place.
void Request::set_target(std::string target)
{
    checkTarget(target);
    header_->request_target(target.empty() ? std::string("/") : std::move(target));
}

void Request::set_header_field(restinio::http_field_t field, std::string value)
{
    checkHeaderText(value);
    header_fields_[field] = std::move(value);
}

// The receiver splits the decoded text at its first colon, so a password may hold colons but a
// username can't. redirect() erases this field when the next URL has another origin.
void Request::set_auth(const std::string& username, const std::string& password)
{
    Blob credentials;
    credentials.reserve(username.size() + 1 + password.size());
    credentials.insert(credentials.end(), username.begin(), username.end());
    credentials.push_back(':');
    credentials.insert(credentials.end(), password.begin(), password.end());
    set_header_field(restinio::http_field_t::authorization, "Basic " + base64_encode(credentials));
}

void Request::add_on_done_callback(OnDoneCb cb)
{
    // There is one slot, on_state_change: a later call replaces the callback set before, and also
    // a state callback. The wrapper passes on the Done state alone.
    callbacks_.on_state_change = [cb = std::move(cb)](State state, const Response& response) {
        if (state == State::Done && cb)
            cb(response);
    };
}

const std::string& Request::build()
{
    auto& text = request_text_;
    text.clear();
    text.reserve(128 + body_.size());
    text += header_->method().c_str();
    text += ' ';
    text += header_->request_target();
    text += " HTTP/";
    text += std::to_string(header_->http_major());
    text += '.';
    text += std::to_string(header_->http_minor());
    text += "\r\n";

    // The body goes out with the header block, unless there is none or the Expect field below
    // withholds it for sendWithheldBody().
    bool append_body = !body_.empty();
    for (const auto& field : header_fields_) {
        text += restinio::field_to_string(field.first);
        text += ": ";
        text += field.second;
        text += "\r\n";
        // The server asks for the body with an interim answer first.
        if (field.first == restinio::http_field_t::expect && field.second == "100-continue")
            append_body = false;
    }

    // The Connection line comes from connection_type_. An upgrade is logged and then falls through
    // to close.
    switch (connection_type_) {
    case restinio::http_connection_header_t::keep_alive:
        text += "Connection: keep-alive\r\n";
        break;
    case restinio::http_connection_header_t::upgrade:
        if (logger_)
            logger_->e("Unsupported connection type 'upgrade', fallback to 'close'");
        // fallthrough
    case restinio::http_connection_header_t::close:
        text += "Connection: close\r\n";
        break;
    }

    if (append_body) {
        text += "Content-Length: ";
        text += std::to_string(body_.size());
        text += "\r\n\r\n";
        text += body_;
    } else {
        text += "\r\n";
    }
    return text;
}

// One connect attempt ends once, by whichever comes first: connect or
// handshake result, the deadline, or cancel().
struct Request::ConnectAttempt {
    ConnectAttempt(HandlerCb c, std::weak_ptr<Connection> conn) : cb(std::move(c)), connection(std::move(conn)) {}

    bool finished() const { return done.load(); }
    // why: the failure as a user reads it; only the first end sets it.
    void finish(const std::error_code& ec, std::string reason = {})
    {
        // exchange() returns the previous value, so of a deadline, a handshake result and a cancel
        // that meet here, one gets through. The reason is stored before cb runs, because the
        // callback made in send() reads it through attempt_.
        if (done.exchange(true))
            return;
        why = std::move(reason);
        if (auto c = connection.lock())
            c->cancel_timeout();
        if (cb)
            cb(ec);
    }

    HandlerCb cb;
    // Weak because the connection's timer handler holds the attempt: a strong reference back would
    // close a cycle for as long as the timer waits.
    std::weak_ptr<Connection> connection;
    std::atomic_bool done {false};
    // Set once TCP connected: a deadline after that is the TLS handshake's.
    std::atomic_bool connected {false};
    std::string why;
};

namespace {
// Why a TLS handshake failed: OpenSSL's verdict on the certificate when it
// refused it, else the handshake's own error.
std::string tlsFailure(const std::error_code& ec, long verify_result)
{
    // The callback in set_ssl_verification() sets this code for a trusted certificate with another
    // name, so it gets its own text before the general case. Other refusals use OpenSSL's wording,
    // and a handshake that failed for another reason its own error.
    if (verify_result == X509_V_ERR_HOSTNAME_MISMATCH)
        return "TLS: certificate host name mismatch";
    if (verify_result != X509_V_OK)
        return std::string("TLS: certificate not trusted: ") + X509_verify_cert_error_string(verify_result);
    return "TLS: " + ec.message();
}
} // namespace

// Failures before an attempt exists call cb directly and leave their reason in failure_. Later
// ones end through ConnectAttempt and leave it in why. Either way cb may run before this method
// returns, so send() reads the reason inside its callback.
void Request::connect(Endpoints endpoints, HandlerCb cb)
{
    if (endpoints.empty()) {
        if (logger_)
            logger_->e("[http:request:%i] connect: no endpoints provided", id_);
        failure_ = "no address to connect to";
        if (cb)
            cb(asio::error::connection_aborted);
        return;
    }
    if (logger_) {
        std::string eps;
        for (const auto& endpoint : endpoints)
            eps += endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + " ";
        logger_->d("[http:request:%i] connect begin: %s", id_, eps.c_str());
    }

    const auto& url = get_url();
    bool ssl = url.protocol == "https";
    // What a user named: the URL's host and port, else the address tried.
    std::string peer = url.host.empty()
                           ? hostText(endpoints.front().address().to_string()) + ":"
                                 + std::to_string(endpoints.front().port())
                           : hostText(url.host) + ":"
                                 + (url.service.empty() ? std::to_string(endpoints.front().port()) : url.service);
    // A bad CA file, server CA or client key throws here; it must reach the
    // caller as a failed connect, not leave the event loop.
    std::shared_ptr<Connection> connection;
    try {
        if (!ssl)
            connection = std::make_shared<Connection>(ctx_, false, logger_);
        else if (certificate_authority_ || identity_.first)
            connection = std::make_shared<Connection>(ctx_, certificate_authority_, identity_, logger_);
        else
            connection = std::make_shared<Connection>(ctx_, true, logger_);
    } catch (const std::exception& e) {
        if (logger_)
            logger_->e("[http:request:%i] can't make connection: %s", id_, e.what());
        failure_ = std::string("TLS: ") + e.what();
        set_connection({});
        if (cb)
            cb(asio::error::connection_aborted);
        return;
    }
    set_connection(connection);
    // Set before the handshake starts: the host name travels in its first message, and the verify
    // callback runs during it.
    if (ssl)
        connection_->set_ssl_verification(url.host, VERIFY_PEER_REQUIRED);

    auto attempt = std::make_shared<ConnectAttempt>(std::move(cb), connection_);
    // Stored atomically because cancel() loads it without taking mutex_.
    std::atomic_store(&attempt_, attempt);
    // One deadline covers the TCP connect and the TLS handshake together: with a timeout of 10
    // seconds and a connect that takes 4, the handshake has 6 left. finish() cancels it when the
    // attempt ends earlier.
    connection_->timeout(timeout_, [attempt, conn = std::weak_ptr<Connection>(connection_), id = id_,
                                    logger = logger_, seconds = timeout_.count(), peer](const std::error_code& ec) {
        if (ec || attempt->finished())
            return;
        if (logger)
            logger->e("[http:request:%i] connect or TLS handshake timed out after %lld s", id, static_cast<long long>(seconds));
        // The close aborts whatever the connection was waiting for. finish() then marks the
        // attempt, so a connect handler that runs afterwards returns at its finished() test and
        // the end is reported as a timeout.
        if (auto c = conn.lock())
            c->close();
        auto within = " within " + std::to_string(seconds) + " s";
        attempt->finish(asio::error::timed_out, attempt->connected ? "TLS: no handshake" + within
                                                                   : "connect to " + peer + ": no answer" + within);
    });

    connection_->async_connect(std::move(endpoints), [w = weak_from_this(), attempt, ssl, peer](
                                                         const std::error_code& ec,
                                                         const asio::ip::tcp::endpoint& endpoint) {
        if (attempt->finished())
            return;
        auto self = w.lock();
        if (!self)
            return;
        // finish() below runs the callback made in send(), which locks mutex_ again on this
        // thread. That works because the mutex is recursive.
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        if (ec) {
            if (ec != asio::error::operation_aborted && self->logger_)
                self->logger_->e("[http:request:%i] connect failed with all endpoints: %s", self->id_,
                                 ec.message().c_str());
            attempt->finish(ec, "connect to " + peer + ": " + ec.message());
            return;
        }
        attempt->connected = true;
        const auto& url = self->get_url();
        auto port = endpoint.port();
        // The port is left out where it is the protocol's default: https on 443 sends the host
        // alone, https on 8443 sends host:8443. It is the port really reached, so a URL that names
        // a service still yields a number. set_header_field() throws on a host with a line break,
        // before a byte of the request is sent.
        try {
            auto host = hostText(url.host);
            if ((!ssl && port == 80) || (ssl && port == 443))
                self->set_header_field(restinio::http_field_t::host, host);
            else
                self->set_header_field(restinio::http_field_t::host, host + ":" + std::to_string(port));
        } catch (const std::invalid_argument& e) {
            if (self->logger_)
                self->logger_->e("[http:request:%i] bad host: %s", self->id_, e.what());
            if (self->connection_)
                self->connection_->close();
            attempt->finish(asio::error::invalid_argument, std::string("bad host name: ") + e.what());
            return;
        }
        if (!ssl) {
            attempt->finish({});
            return;
        }
        // The connection may have been closed or replaced since TCP connected, for example by
        // cancel(). The attempt then ends as aborted instead of starting a handshake on it.
        auto conn = self->connection_;
        if (!conn || !conn->is_open() || !conn->is_ssl()) {
            attempt->finish(asio::error::operation_aborted);
            return;
        }
        conn->async_handshake([attempt, id = self->id_, logger = self->logger_](const std::error_code& ec) {
            if (ec && logger)
                logger->e("[http:request:%i] handshake error: %s", id, ec.message().c_str());
            std::string why;
            if (ec) {
                // The verdict is read from the connection itself. If that is already gone,
                // X509_V_OK stands in and the handshake's error gives the reason.
                auto c = attempt->connection.lock();
                why = tlsFailure(ec, c ? c->verify_result() : X509_V_OK);
            }
            attempt->finish(ec, std::move(why));
        });
    });
}

// ---- The exchange ----

namespace {
constexpr size_t MAX_READ = 65536; // bytes asked of one read after the header block
constexpr unsigned STATUS_MOVED_PERMANENTLY = 301;
constexpr unsigned STATUS_FOUND = 302;

// A 1xx answer other than 101 Switching Protocols comes before the answer.
bool isInterim(unsigned status)
{
    return status >= 100 && status < 200 && status != 101;
}

// The port a URL reaches: its service, else the protocol's default.
std::string effectivePort(const Url& url)
{
    // Used to compare origins: an https URL without a port and one that names 443 both give 443,
    // so a redirect between them keeps its credentials and body.
    if (!url.service.empty())
        return url.service;
    return url.protocol == "https" ? "443" : "80";
}
} // namespace

void Request::send()
{
    notify_state_change(State::Started);
    // With a finished lookup the callback runs inside send(), so the Done state can be reported
    // before send() returns. The handler therefore tests ending_ and cancelled_ first, as a cancel
    // may have come while the lookup was running.
    resolver_->add_callback(
        [w = weak_from_this()](const std::error_code& ec, const Endpoints& endpoints) {
            auto self = w.lock();
            if (!self)
                return;
            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
            if (self->ending_)
                return;
            if (self->cancelled_) {
                self->terminate(asio::error::operation_aborted);
                return;
            }
            if (ec) {
                if (self->logger_)
                    self->logger_->e("[http:request:%i] resolve error: %s", self->id_, ec.message().c_str());
                const auto& url = self->get_url();
                self->terminate(asio::error::connection_aborted, "resolve " + url.host + ": " + ec.message());
                return;
            }
            // A connection left open by an earlier exchange is used again, without a new connect
            // or handshake.
            if (self->connection_ && self->connection_->is_open()) {
                self->post();
                return;
            }
            self->connect(endpoints, [w](const std::error_code& ec) {
                auto self = w.lock();
                if (!self)
                    return;
                std::lock_guard<std::recursive_mutex> lock(self->mutex_);
                if (self->ending_)
                    return;
                if (ec == asio::error::operation_aborted || self->cancelled_) {
                    self->terminate(asio::error::operation_aborted);
                } else if (ec) {
                    // The attempt holds the reason once connecting has begun, and failure_ holds
                    // it when connect() gave up before that. The error code becomes not_connected
                    // in both cases, so the text is where a user sees the cause.
                    auto attempt = std::atomic_load(&self->attempt_);
                    std::string why = attempt && !attempt->why.empty() ? attempt->why : self->failure_;
                    self->terminate(asio::error::not_connected, why.empty() ? "connect: " + ec.message() : why);
                } else {
                    self->post();
                }
            });
        },
        family_);
}

void Request::cancel()
{
    // The flag is set before the close, so that the handlers woken by it take their error for a
    // cancel. mutex_ is not taken, so the call does not wait for a handler that holds it. During a
    // lookup there is no connection to close, and the callback in send() acts on the flag.
    cancelled_ = true;
    if (auto connection = std::atomic_load(&connection_))
        connection->close();
    // A TLS handshake closed under it reports nothing: end the attempt from
    // the loop, where its callback ends the exchange as aborted.
    if (auto attempt = std::atomic_load(&attempt_)) {
        if (!attempt->finished())
            asio::post(ctx_, [attempt] { attempt->finish(asio::error::operation_aborted); });
    }
}

// Blocks until the exchange ends, so another thread must be running the loop, and the call must
// come before Done. It takes the single done slot, replacing a callback set earlier.
const Response& Request::await()
{
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done {false};
    };
    auto wait = std::make_shared<Wait>();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        add_on_done_callback([wait](const Response&) {
            std::lock_guard<std::mutex> lock(wait->mutex);
            wait->done = true;
            wait->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The flag is tested under the lock, so neither an end that came before the wait nor a
    // spurious wakeup is misread.
    wait->cv.wait(lock, [&] { return wait->done; });
    return response_;
}

void Request::post()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (ending_)
        return;
    if (!connection_ || !connection_->is_open()) {
        terminate(asio::error::not_connected, "connection closed before the request was sent");
        return;
    }
    // The parser is reset before the write starts, since the answer is read as soon as the write
    // completes.
    build();
    init_parser();
    if (logger_)
        logger_->d("[http:request:%i] sending %zu bytes", id_, request_text_.size());
    connection_->input().sputn(request_text_.data(), static_cast<std::streamsize>(request_text_.size()));
    notify_state_change(State::Writing);
    // Armed before the write, so the time limit also covers a peer that takes no bytes.
    armResponseDeadline();
    connection_->async_write([w = weak_from_this()](const std::error_code& ec, size_t) {
        if (auto self = w.lock())
            self->handle_request(ec);
    });
}

void Request::handle_request(const std::error_code& ec)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // This handler serves the request's own write and that of a withheld body. Clearing the flag
    // and then calling readMore() resumes the reading that handle_response() left off while the
    // body was being written; two reads at once would share one buffer.
    continue_writing_ = false;
    if (ending_)
        return;
    if (ec && ec != asio::error::eof) {
        terminate(ec, "send request: " + ec.message());
        return;
    }
    if (!connection_ || !connection_->is_open()) {
        terminate(asio::error::not_connected, "connection closed while sending the request");
        return;
    }
    notify_state_change(State::Reading);
    // The parser finds where the header block ends (CR LF or bare LF lines):
    // whatever arrives goes to it.
    readMore();
}

void Request::readMore()
{
    // The body's declared length caps a read; in a header block the length
    // parsed so far would make the rest of the block come a few bytes a read.
    auto remaining = parser_->content_length;
    // http-parser counts content_length down to what is still missing of the body. With 1000 bytes
    // missing the read asks for 1000, with 200000 for 65536. A count of 0, or the huge value that
    // stands for an unknown length, also gives MAX_READ.
    size_t limit = in_body_ && remaining != 0 && remaining < MAX_READ ? static_cast<size_t>(remaining) : MAX_READ;
    connection_->async_read_some(limit, [w = weak_from_this()](const std::error_code& ec, size_t) {
        if (auto self = w.lock())
            self->handle_response(ec);
    });
}

// False means that the exchange has ended and the caller must stop. A null pointer with length 0
// tells http-parser that the stream is over; parsed and length are then both 0 if it agrees, and
// otherwise the error code decides.
bool Request::parse(const char* data, size_t length)
{
    size_t parsed = http_parser_execute(parser_.get(), parser_settings_.get(), data, length);
    // Tested before the parser's error: a callback that ended the exchange returns 1, which
    // http-parser reports as an error although the bytes were fine.
    if (ending_)
        return false;
    auto err = HTTP_PARSER_ERRNO(parser_.get());
    if (parsed != length || err != HPE_OK) {
        if (logger_)
            logger_->e("Error parsing HTTP: %zu %s %s", parsed, http_errno_name(err), http_errno_description(err));
        // Headers of an answer that does not parse are no answer's.
        response_.headers.clear();
        std::string why;
        if (err == HPE_HEADER_OVERFLOW)
            why = "response header block larger than " + std::to_string(HTTP_MAX_HEADER_SIZE / 1024) + " KiB";
        else if (err == HPE_INVALID_EOF_STATE)
            why = "connection closed before the end of the response";
        else
            why = std::string("bad HTTP response: ") + http_errno_description(err);
        terminate(asio::error::broken_pipe, why);
        return false;
    }
    return true;
}

void Request::handle_response(const std::error_code& ec)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (ending_)
        return;
    if (ec && ec != asio::error::eof) {
        terminate(ec, "receive: " + ec.message());
        return;
    }
    if (!connection_) {
        terminate(asio::error::not_connected, "connection closed");
        return;
    }
    // Also at end of file: bytes that came before it are still the response's.
    std::string input = connection_->read_bytes(0);
    if (!input.empty()) {
        // Restarted with the bytes of each read, so the limit is on silence and not on the whole
        // answer: with 30 seconds, a long body may take minutes as long as no gap lasts that long.
        armResponseDeadline();
        if (!parse(input.data(), input.size()))
            return;
    }
    if (ec == asio::error::eof) {
        // The end of the stream completes a body read until close; anything
        // else unfinished (nothing received yet, a body cut short) is lost.
        if (!parse(nullptr, 0))
            return;
        // http-parser accepts an end of stream before the first byte of an answer without an error
        // and without completing a message, so that case has to be ended here.
        if (!ending_)
            terminate(asio::error::broken_pipe, "connection closed without a response");
        return;
    }
    // The withheld body's write reads the next header block when it completes.
    if (ending_ || continue_writing_ || state_ == State::Done || http_body_is_final(parser_.get()))
        return;
    readMore();
}

void Request::init_parser()
{
    response_.request = weak_from_this();
    if (!parser_)
        parser_ = std::make_unique<http_parser>();
    http_parser_init(parser_.get(), HTTP_RESPONSE);
    // A bare pointer is enough: the request owns the parser and runs it from handlers that hold
    // the request. The settings take plain C function pointers, so the lambdas capture nothing and
    // find the request through this field.
    parser_->data = this;
    if (!parser_settings_)
        parser_settings_ = std::make_unique<http_parser_settings>();
    http_parser_settings_init(parser_settings_.get());
    header_name_.clear();
    in_header_value_ = false;

    parser_settings_->on_status = [](http_parser* parser, const char*, size_t) {
        auto* self = static_cast<Request*>(parser->data);
        // An interim status is stored as well, because onHeadersComplete() reads it from here to
        // tell the two kinds apart. The user's callback gets the final status alone, and
        // onComplete() resets the interim one to 0.
        self->response_.status_code = parser->status_code;
        if (self->callbacks_.on_status && !isInterim(parser->status_code))
            self->callbacks_.on_status(parser->status_code);
        return 0;
    };
    // http-parser may hand a name or a value over in pieces: a piece of the
    // same kind as the last one continues it.
    parser_settings_->on_header_field = [](http_parser* parser, const char* at, size_t length) {
        auto* self = static_cast<Request*>(parser->data);
        // A name starts anew after a value, or when none is being collected. The pieces Loca and
        // tion give Location; the value that follows sets the flag, and the next piece of a name
        // then starts over.
        if (self->in_header_value_ || self->header_name_.empty()) {
            self->header_name_.assign(at, length);
            self->in_header_value_ = false;
        } else {
            self->header_name_.append(at, length);
        }
        if (self->callbacks_.on_header_field)
            self->callbacks_.on_header_field(at, length);
        return 0;
    };
    parser_settings_->on_header_value = [](http_parser* parser, const char* at, size_t length) {
        auto* self = static_cast<Request*>(parser->data);
        // The first piece of a value assigns and later pieces append. A header that is sent twice
        // therefore ends up with its last value.
        auto& value = self->response_.headers[self->header_name_];
        if (self->in_header_value_)
            value.append(at, length);
        else
            value.assign(at, length);
        self->in_header_value_ = true;
        if (self->callbacks_.on_header_value)
            self->callbacks_.on_header_value(at, length);
        return 0;
    };
    parser_settings_->on_headers_complete = [](http_parser* parser) {
        auto* self = static_cast<Request*>(parser->data);
        // Reset so that trailing headers, or the header block that follows an interim answer,
        // start with a fresh name.
        self->header_name_.clear();
        self->in_header_value_ = false;
        self->onHeadersComplete();
        // To http-parser, a 1 from this callback means an answer without a body, not a stop. If
        // the exchange ended in onHeadersComplete(), the two callbacks below stop the parser.
        return 0;
    };
    // Once the exchange has ended (a refused redirect, a complete message),
    // nothing more is read into its response.
    parser_settings_->on_body = [](http_parser* parser, const char* at, size_t length) {
        auto* self = static_cast<Request*>(parser->data);
        if (self->ending_)
            return 1;
        self->onBody(at, length);
        return 0;
    };
    parser_settings_->on_message_complete = [](http_parser* parser) {
        auto* self = static_cast<Request*>(parser->data);
        if (!self->ending_)
            self->onComplete();
        // After the final answer the 1 keeps the parser from reading bytes behind it as another
        // message. After an interim answer the 0 lets it go on with the next header block, which
        // may be in the same input.
        return self->ending_ ? 1 : 0;
    };
}

// A user's on_body callback takes the bytes instead of the response, whose body then stays empty.
void Request::onBody(const char* at, size_t length)
{
    if (callbacks_.on_body)
        callbacks_.on_body(at, length);
    else
        response_.body.append(at, length);
}

void Request::onComplete()
{
    // An interim answer (100 Continue, 103 Early Hints) is not the answer:
    // the next header block is, and only its headers are the response's.
    if (interim_message_) {
        interim_message_ = false;
        response_.status_code = 0;
        response_.headers.clear();
        return;
    }
    // End of file serves as the code for success: terminate() sets no error text for it and may
    // keep the connection open.
    terminate(asio::error::eof);
}

void Request::onHeadersComplete()
{
    notify_state_change(State::HeadersParsed);
    auto status = response_.status_code;
    if (isInterim(status)) {
        // Each costs no more than its bytes, but an endless run of them
        // would keep an exchange from ever reaching its answer.
        if (++interim_answers_ > MAX_INTERIM_ANSWERS) {
            if (logger_)
                logger_->e("[http:request:%i] more than %u interim answers", id_, MAX_INTERIM_ANSWERS);
            terminate(asio::error::broken_pipe, "more than " + std::to_string(MAX_INTERIM_ANSWERS) + " interim answers");
            return;
        }
        interim_message_ = true;
        sendWithheldBody();
        return;
    }
    // From here on content_length is trusted to describe the final answer, and readMore() uses it
    // to cap its reads.
    in_body_ = true;
    // Redirects are followed as soon as the headers are in. Other 3xx statuses, such as 307, are
    // handed to the caller as ordinary answers.
    if (status == STATUS_MOVED_PERMANENTLY || status == STATUS_FOUND) {
        auto location = response_.headers.find("Location");
        if (location == response_.headers.end()) {
            if (logger_)
                logger_->e("[http:client] [request:%i] got redirect without location", id_);
            terminate(asio::error::connection_aborted, "redirect without a Location");
            return;
        }
        if (redirect_count_ < MAX_REDIRECTS)
            redirect(location->second);
        else
            terminate(asio::error::connection_aborted, "more than " + std::to_string(MAX_REDIRECTS) + " redirects");
        return;
    }
}

void Request::sendWithheldBody()
{
    // Only an interim answer asks for the withheld body: a final answer that
    // comes first is the answer, and the body is never sent.
    auto expect = header_fields_.find(restinio::http_field_t::expect);
    // continue_sent_ keeps a second interim answer from sending the body twice. continue_writing_
    // holds back further reads until handle_request() sees the write complete.
    if (expect != header_fields_.end() && expect->second == "100-continue" && !continue_sent_ && connection_) {
        continue_sent_ = true;
        continue_writing_ = true;
        notify_state_change(State::Writing);
        auto& out = connection_->input();
        out.sputn(body_.data(), static_cast<std::streamsize>(body_.size()));
        out.sputn("\r\n", 2);
        connection_->async_write([w = weak_from_this()](const std::error_code& ec, size_t) {
            if (auto self = w.lock())
                self->handle_request(ec);
        });
    }
}

void Request::redirect(const std::string& location)
{
    const Url& from = get_url();
    auto next = getRelativePath(from, location);
    Url to(next);
    // Following an https page to plain http would send its request, and read
    // its answer, in the clear.
    if (from.protocol == "https" && to.protocol != "https") {
        if (logger_)
            logger_->e("[http:client] [request:%i] refused redirect from https to %s", id_, next.c_str());
        terminate(asio::error::connection_aborted, "refused redirect from https to " + next);
        return;
    }
    if (logger_)
        logger_->w("[http:client] [request:%i] redirect to %s", id_, next.c_str());
    try {
        auto request = std::make_shared<Request>(ctx_, next, logger_);
        request->set_method(header_->method());
        // The moved fields replace the defaults the constructor set. They still hold the Host of
        // this request; the new one has no connection yet, so its connect() writes that field
        // again before sending.
        request->header_fields_ = std::move(header_fields_);
        request->body_ = std::move(body_);
        // Credentials and the body are for the origin they were set for.
        if (to.host != from.host || effectivePort(to) != effectivePort(from) || to.protocol != from.protocol) {
            request->header_fields_.erase(restinio::http_field_t::authorization);
            request->body_.clear();
        }
        // Checks the target again, and throws, while the callbacks are still here: the handler
        // below can then report the failure to the caller through terminate().
        request->set_target(to.target);
        request->callbacks_ = std::move(callbacks_);
        // This request is not ended here. It goes on reading the rest of its own answer and then
        // ends with no callback left to hear of it.
        callbacks_ = Callbacks {};
        request->timeout_ = timeout_;
        request->response_timeout_ = response_timeout_;
        request->redirect_count_ = redirect_count_ + 1;
        // The handlers on the loop hold weak references, so this member is what keeps the next
        // request alive: whoever owns the first request of a chain owns the whole chain.
        redirected_ = request;
        request->send();
    } catch (const std::exception& e) {
        if (logger_)
            logger_->e("[http:client] [request:%i] can't follow redirect to %s: %s", id_, next.c_str(), e.what());
        terminate(asio::error::connection_aborted, "can't follow redirect to " + next + ": " + e.what());
    }
}

// A location with a scheme is taken as it is. On an https page //other/x becomes https on the host
// other, and /x replaces the target while the host and the port stay.
std::string Request::getRelativePath(const Url& url, const std::string& location)
{
    if (startsWith(location, HTTP_PROTOCOL) || startsWith(location, HTTPS_PROTOCOL))
        return location;
    // A network-path reference keeps the current protocol.
    if (startsWith(location, ORIGIN_PROTOCOL))
        return url.protocol + ":" + location;
    Url copy = url;
    if (!location.empty() && location.front() == '/') {
        copy.target = location;
    } else {
        if (copy.target.empty())
            copy.target = "/";
        copy.target += location;
    }
    return copy.toString();
}

void Request::armResponseDeadline()
{
    // A timeout of zero or less turns the deadline off.
    if (response_timeout_.count() <= 0 || !connection_)
        return;
    connection_->timeout(response_timeout_, [w = weak_from_this(), seconds = response_timeout_.count()](
                                                const std::error_code& ec) {
        auto self = w.lock();
        if (ec || !self)
            return;
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        if (self->ending_)
            return;
        if (self->logger_)
            self->logger_->e("[http:request:%i] no response bytes within %lld s", self->id_,
                             static_cast<long long>(seconds));
        self->terminate(asio::error::timed_out, "no response within " + std::to_string(seconds) + " s");
    });
}

void Request::terminate(const std::error_code& ec, std::string why)
{
    // The first end wins. An error, the deadline, a complete message and the destructor can all
    // arrive here, and the flag is set before a callback runs, so one that causes another end does
    // not report twice.
    if (ending_.exchange(true))
        return;
    if (ec != asio::error::eof) {
        if (!why.empty())
            response_.error = std::move(why);
        else if (ec == asio::error::operation_aborted || cancelled_)
            response_.error = "cancelled";
        else
            response_.error = ec.message();
    }
    // A cancel from inside a callback ends the exchange through the closed
    // connection's error: that end is still the cancel's.
    const bool aborted = ec == asio::error::operation_aborted || cancelled_;
    response_.aborted = aborted;
    // Only a complete message is an answer: a stream cut by any error (a
    // reset, a timeout, a parse failure) after the status line must not pass
    // for one. Cancel, the caller's own end and a refused redirect keep
    // what came.
    if (!aborted && ec != asio::error::eof && ec != asio::error::connection_aborted)
        response_.status_code = 0;
    if (logger_) {
        if (ec != asio::error::eof && ec != asio::error::operation_aborted)
            logger_->e("[http:request:%i] end with error: %s", id_, ec.message().c_str());
        else
            logger_->d("[http:request:%i] done with status code %u", id_, response_.status_code);
    }
    // A local owner keeps the connection alive while it is closed. The deadline is cancelled
    // first, so that it can't fire on a connection left open for the next request.
    if (auto connection = connection_) {
        connection->cancel_timeout();
        // Only a complete answer that allows it leaves the connection for the
        // next request; after an error its stream is in no known state.
        if (!(ec == asio::error::eof && parser_ && http_should_keep_alive(parser_.get())))
            connection->close();
    }
    // Last, once the error, the status and the connection have their final state, since the
    // callback reads the response and may reuse the connection.
    notify_state_change(State::Done);
}

void Request::notify_state_change(State state)
{
    state_ = state;
    if (callbacks_.on_state_change)
        callbacks_.on_state_change(state, response_);
}

// ---- OCSP ----

X509* cert_from_chain(STACK_OF(X509)* chain)
{
    // The server's own certificate comes first in the chain. The pointer is borrowed: the chain
    // keeps owning it. A null or an empty chain gives null.
    return chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
}

X509* issuer_from_chain(STACK_OF(X509)* chain)
{
    X509* cert = cert_from_chain(chain);
    if (!cert)
        return nullptr;
    X509_NAME* issuer = X509_get_issuer_name(cert);
    if (!issuer)
        return nullptr;
    // Matched by name, not by signature. The search starts at the certificate itself, so a
    // self-issued one is its own issuer. The result is borrowed from the chain too.
    for (int i = 0; i < sk_X509_num(chain); i++) {
        X509* candidate = sk_X509_value(chain, i);
        if (X509_NAME_cmp(X509_get_subject_name(candidate), issuer) == 0)
            return candidate;
    }
    return nullptr;
}

std::unique_ptr<OscpRequestInfo> ocspRequestFromCert(STACK_OF(X509)* chain, const std::shared_ptr<Logger>& logger,
                                                     bool nonce)
{
    auto fail = [&](const char* text) {
        if (logger)
            logger->e("%s", text);
        return std::unique_ptr<OscpRequestInfo> {};
    };
    if (!chain)
        return {};
    // The id sent to the responder is computed from the issuer's name and key as well, so the
    // certificate alone is not enough.
    if (sk_X509_num(chain) <= 1)
        return fail("Cert does not contain a cert chain");
    X509* cert = cert_from_chain(chain);
    if (!cert)
        return fail("No certificate found");
    X509* issuer = issuer_from_chain(chain);
    if (!issuer)
        return fail("Unable to find issuer for cert");
    // The get1 call returns a list that the caller owns. The first URL is used, and it is copied
    // into info before the list is freed.
    std::unique_ptr<STACK_OF(OPENSSL_STRING), void (*)(STACK_OF(OPENSSL_STRING)*)> urls(X509_get1_ocsp(cert),
                                                                                        &X509_email_free);
    if (!urls || sk_OPENSSL_STRING_num(urls.get()) <= 0)
        return fail("Certificate contains no OCSP url");
    const char* url = sk_OPENSSL_STRING_value(urls.get(), 0);
    if (!url)
        return {};

    auto info = std::make_unique<OscpRequestInfo>();
    info->req.reset(OCSP_REQUEST_new());
    info->url = url;
    urls.reset();
    if (!info->req)
        return fail("Unable to encode ocsp request");
    // SHA-1 serves here to name the certificate, not to sign anything. ocspValidateResponse()
    // computes its id with the same digest, so that both name the same entry.
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
    if (!id)
        return fail("Unable to get certificate id from cert");
    // On success the request owns the id, and on failure it is still ours to free.
    if (!OCSP_request_add0_id(info->req.get(), id)) {
        OCSP_CERTID_free(id);
        return fail("Unable to add certificate id to request");
    }
    if (nonce)
        OCSP_request_add1_nonce(info->req.get(), nullptr, -1);
    // With a null pointer to start from, OpenSSL allocates the output itself. The bytes are copied
    // into info, and the buffer goes back through OPENSSL_free().
    unsigned char* der = nullptr;
    int length = i2d_OCSP_REQUEST(info->req.get(), &der);
    if (length <= 0)
        return fail("Unable to encode ocsp request");
    if (!der)
        return fail("Unable to allocte memory");
    info->data.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return info;
}

// Gives -1 for a time that is absent or does not parse, which the callers test for. The fields are
// in UTC, hence timegm() rather than mktime(), which would apply the local time zone.
time_t parse_ocsp_time(const ASN1_GENERALIZEDTIME* time)
{
    if (!time)
        return -1;
    struct tm tm {};
    const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    if (ASN1_time_parse(bytes, static_cast<size_t>(ASN1_STRING_length(time)), &tm, ASN1_TIME_GENERALIZED) == -1)
        return -1;
    return timegm(&tm);
}

namespace {
// The C library's ctime form, line feed included.
std::string ctimeText(time_t t)
{
    char buf[64] = "";
    ctime_r(&t, buf);
    return buf;
}
} // namespace

bool ocspValidateResponse(const OscpRequestInfo& info, STACK_OF(X509)* chain, const std::string& response,
                          X509_STORE* store, const std::shared_ptr<Logger>& logger)
{
    // The other overload takes the time as an argument, so its date checks depend on nothing but
    // what is passed in.
    return ocspValidateResponse(info, chain, response, store, logger, std::time(nullptr));
}

bool ocspValidateResponse(const OscpRequestInfo& info, STACK_OF(X509)* chain, const std::string& response,
                          X509_STORE* store, const std::shared_ptr<Logger>& logger, time_t now)
{
    // Nothing of a refused answer is left in OpenSSL's error queue for the
    // TLS layer to find.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;

    X509* cert = cert_from_chain(chain);
    if (!cert) {
        if (logger)
            logger->e("No certificate found");
        return false;
    }
    X509* issuer = issuer_from_chain(chain);
    if (!issuer) {
        if (logger)
            logger->e("Unable to find issuer for cert");
        return false;
    }
    // A null digest means SHA-1, as in the request. The lookup below compares whole ids, digest
    // included.
    std::unique_ptr<OCSP_CERTID, void (*)(OCSP_CERTID*)> id(OCSP_cert_to_id(nullptr, cert, issuer), &OCSP_CERTID_free);
    if (!id) {
        if (logger)
            logger->e("Unable to get issuer cert/CID");
        return false;
    }
    // d2i moves this pointer past what it has read, so it gets a copy and not the response's own
    // pointer.
    const auto* bytes = reinterpret_cast<const unsigned char*>(response.data());
    std::unique_ptr<OCSP_RESPONSE, void (*)(OCSP_RESPONSE*)> resp(
        d2i_OCSP_RESPONSE(nullptr, &bytes, static_cast<long>(response.size())), &OCSP_RESPONSE_free);
    if (!resp) {
        if (logger)
            logger->e("OCSP response unserializable");
        return false;
    }
    std::unique_ptr<OCSP_BASICRESP, void (*)(OCSP_BASICRESP*)> basic(OCSP_response_get1_basic(resp.get()),
                                                                     &OCSP_BASICRESP_free);
    if (!basic) {
        if (logger)
            logger->e("Failed to load OCSP response");
        return false;
    }
    // Default verification: the signer must chain to the store and be the
    // issuer or a responder it delegated. Trusting the presented chain as
    // signers would let the server's own certificate vouch for itself.
    if (OCSP_basic_verify(basic.get(), chain, store, 0) != 1) {
        if (logger)
            logger->w("OCSP verify failed");
        return false;
    }
    std::printf("OCSP response signature validated\n");
    std::fflush(stdout);

    int status = OCSP_response_status(resp.get());
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        if (logger)
            logger->w("OCSP Failure: code %d (%s)", status, OCSP_response_status_str(status));
        return false;
    }
    // A record without request has no nonce to compare.
    if (info.req && OCSP_check_nonce(info.req.get(), basic.get()) <= 0) {
        // OpenSSL returns 0 for nonces that differ and -1 when the request alone has one. If the
        // request has none the result is positive, so answers to ocspCheck(), which asks without a
        // nonce, do not fail here.
        if (logger)
            logger->w("No OCSP nonce, or mismatch");
        return false;
    }
    int certStatus = -1, reason = -1;
    // These will point into basic, which must outlive their use; they are not freed separately.
    ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    if (OCSP_resp_find_status(basic.get(), id.get(), &certStatus, &reason, &revoked, &thisUpdate, &nextUpdate) != 1) {
        if (logger)
            logger->w("OCSP verify failed: no result for cert");
        return false;
    }
    time_t revokedAt = -1;
    if (revoked) {
        revokedAt = parse_ocsp_time(revoked);
        if (revokedAt == -1) {
            if (logger)
                logger->w("Unable to parse revocation time in OCSP reply");
            return false;
        }
    }
    // Either sign is enough: a revocation time or the revoked status.
    if (revokedAt != -1 || certStatus == V_OCSP_CERTSTATUS_REVOKED) {
        if (logger) {
            logger->w("Invalid OCSP reply: certificate is revoked");
            if (revokedAt != -1)
                logger->w("Certificate revoked at: %s", ctimeText(revokedAt).c_str());
        }
        return false;
    }
    time_t thisTime = parse_ocsp_time(thisUpdate);
    if (thisTime == -1) {
        if (logger)
            logger->w("unable to parse this update time in OCSP reply");
        return false;
    }
    // Responders may leave this time out. An answer without it gives -1 and is refused, since
    // nothing would say how long it holds.
    time_t nextTime = parse_ocsp_time(nextUpdate);
    if (nextTime == -1) {
        if (logger)
            logger->w("unable to parse next update time in OCSP reply");
        return false;
    }
    if (thisTime >= nextTime) {
        if (logger)
            logger->w("Invalid OCSP reply: this update >= next update");
        return false;
    }
    // These three tests place the answer around now: it may begin at most OCSP_CLOCK_SKEW ahead
    // and OCSP_MAX_AGE back, and may have run out at most OCSP_CLOCK_SKEW ago. If the skew were
    // 300 and now 1000, an answer starting at 1300 would pass and one starting at 1301 would not.
    if (thisTime > now + OCSP_CLOCK_SKEW) {
        if (logger)
            logger->e("Invalid OCSP reply: this update is in the future (%s)", ctimeText(thisTime).c_str());
        return false;
    }
    if (thisTime < now - OCSP_MAX_AGE) {
        if (logger)
            logger->e("Invalid OCSP reply: this update is too old (%s)", ctimeText(thisTime).c_str());
        return false;
    }
    if (nextTime < now - OCSP_CLOCK_SKEW) {
        if (logger)
            logger->w("Invalid OCSP reply: reply has expired (%s)", ctimeText(nextTime).c_str());
        return false;
    }
    if (logger) {
        logger->d("OCSP response validated");
        logger->d("\t   This Update: %s", ctimeText(thisTime).c_str());
        logger->d("\t   Next Update: %s", ctimeText(nextTime).c_str());
    }
    return true;
}

// Runs in the middle of a handshake and blocks its thread until the responder has answered or the
// request's deadlines end the wait. The request needs an io_context of its own, because the thread
// that would run the outer loop is busy in here.
bool ocspCheck(X509_STORE_CTX* store, unsigned connection_id, const std::shared_ptr<Logger>& logger)
{
    // The get1 call returns a chain with its own references to the certificates, so the deleter
    // releases both them and the list.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        X509_STORE_CTX_get1_chain(store), [](STACK_OF(X509)* c) { sk_X509_pop_free(c, X509_free); });
    auto info = ocspRequestFromCert(chain.get(), logger, false);
    // Without a request there is nobody to ask, as for a certificate that names no responder. The
    // result of the chain verification then stands.
    if (!info)
        return true;
    if (logger)
        logger->w("[http::connection:%i] TLS OCSP server: %s, request size: %zu", connection_id, info->url.c_str(),
                  info->data.size());
    // Declared outside the try block because the request's callback writes to it by reference,
    // possibly as late as the request's destructor. It turns true only through a validated answer
    // with status 200.
    bool verdict = false;
    auto checkError = [&] {
        if (logger)
            logger->w("[http::connection:%i] TLS OCSP check error", connection_id);
    };
    try {
        asio::io_context ctx;
        auto request = std::make_shared<Request>(
            ctx, info->url,
            [&](const Response& response) {
                if (response.status_code == 200)
                    verdict = ocspValidateResponse(*info, chain.get(), response.body, X509_STORE_CTX_get0_store(store),
                                                   logger);
                else
                    checkError();
            },
            logger);
        request->set_method(restinio::http_method_post());
        request->set_header_field(restinio::http_field_t::content_type, "application/ocsp-request");
        request->set_body(info->data);
        request->send();
        // Returns when the loop has no work left, which is after the exchange has ended and its
        // callback has set the verdict.
        ctx.run();
    } catch (const std::exception&) {
        // A responder URL that cannot be requested (a line break in it).
        checkError();
        return false;
    }
    return verdict;
}

} // namespace http
} // namespace dht
