// HTTP/1.1 client: URLs, name resolution, plain and TLS connections with
// certificate checks, and requests with their exact request text.
//
// The TLS stream and context and RESTinio's header types stay out of this
// header (OpenSSL, all of Asio and fmt come with them): callers that set a
// method, a field or a whole header include <restinio/http_headers.hpp>.
#pragma once

#include <lorvane/crypto.h>
#include <lorvane/logger.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

struct http_parser;
struct http_parser_settings;

namespace asio {
namespace ssl {
class context;
}
} // namespace asio
namespace restinio {
enum class http_field_t : std::uint8_t;
enum class http_connection_header_t : std::uint8_t;
class http_method_id_t;
struct http_request_header_t;
namespace impl {
class tls_socket_t;
}
} // namespace restinio

namespace dht {
namespace http {

constexpr char HTTP_HEADER_CONTENT_TYPE_JSON[] = "application/json";
constexpr char HTTP_HEADER_DELIM[] = "\r\n\r\n";
constexpr char HTTP_PROTOCOL[] = "http://";
constexpr char HTTPS_PROTOCOL[] = "https://";
constexpr char ORIGIN_PROTOCOL[] = "//";

// Deadline of connecting, of the TLS handshake and of each wait for response
// bytes, unless a request sets another.
constexpr std::chrono::seconds DEFAULT_TIMEOUT {30};
// Redirects a chain of requests follows; the next one ends it.
constexpr unsigned MAX_REDIRECTS = 5;
// Interim answers (1xx but 101) one exchange skips; the next one ends it.
constexpr unsigned MAX_INTERIM_ANSWERS = 16;
// Bytes a connection holds received and not yet taken. A request takes them
// at every read; the parser bounds a header block that never ends.
constexpr size_t MAX_BUFFERED_INPUT = 1024 * 1024;

/** A host as a URL or a Host field writes it: an IPv6 literal in brackets. */
std::string hostText(const std::string& host);

/** Whether text begins with prefix. */
bool startsWith(const std::string& text, const std::string& prefix);

/** The parts of a URL text that a request needs; never fails, a text is always split somehow. */
class Url {
public:
    Url() = default;
    explicit Url(const std::string& u);

    /**
     * protocol://host[:service]target, an IPv6 host in brackets; the query is
     * inside target, the fragment is dropped.
     */
    std::string toString() const;

    std::string url;
    std::string protocol {"http"};
    std::string host;
    std::string service;
    std::string target;
    std::string query;
    std::string fragment;
};

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using HandlerCb = std::function<void(const std::error_code&)>;
using BytesHandlerCb = std::function<void(const std::error_code&, size_t bytes)>;
using ConnectHandlerCb = std::function<void(const std::error_code&, const asio::ip::tcp::endpoint&)>;

/** Endpoints of one family (0 any, 2 IPv4, 10 IPv6) in their order; an IPv4-mapped address counts as IPv6. */
Endpoints filter(const Endpoints& endpoints, uint16_t family);

/**
 * Resolves one host and service once and hands the answer, or its error, to
 * every caller that asks, optionally narrowed to one address family.
 */
class Resolver {
public:
    using ResolverCb = std::function<void(const std::error_code&, const Endpoints&)>;

    Resolver(asio::io_context& ctx, const std::string& url, std::shared_ptr<Logger> logger = {});
    Resolver(asio::io_context& ctx, const std::string& host, const std::string& service, bool ssl = false,
             std::shared_ptr<Logger> logger = {});
    /** Completed at once with these endpoints; resolves nothing. */
    Resolver(asio::io_context& ctx, Endpoints endpoints, bool ssl = false, std::shared_ptr<Logger> logger = {});
    /** Queued callbacks get the operation-aborted error; the cancelled resolution then calls nothing. */
    ~Resolver();

    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    /**
     * Once completed, calls back before returning; before, queues the
     * callback, called in order from the event loop.
     */
    void add_callback(ResolverCb cb, uint16_t family = 0);

    const Url& get_url() const { return url_; }
    std::shared_ptr<Logger> getLogger() const { return logger_; }

private:
    // The lock and the destroyed flag outlive the resolver, so that a late
    // completion on the loop thread can find out safely that it is gone.
    struct Shared {
        std::mutex mutex;
        bool destroyed {false};
    };

    void resolve(const std::string& host, const std::string& service);

    std::shared_ptr<Shared> shared_ {std::make_shared<Shared>()};
    Url url_;
    std::error_code ec_ {};
    asio::ip::tcp::resolver resolver_;
    Endpoints endpoints_;
    bool completed_ {false};
    std::vector<ResolverCb> cbs_;
    std::shared_ptr<Logger> logger_;
};

/** One client byte stream to a server, plain TCP or TLS, with its own output and input buffers. */
class Connection : public std::enable_shared_from_this<Connection> {
public:
    /** ssl set: TLS trusting CA_ROOT_FILE, else CA_ROOT_PATH, else the system's CA locations. */
    Connection(asio::io_context& ctx, bool ssl = true, std::shared_ptr<Logger> logger = {});
    /**
     * Always TLS. With a server CA it is the only trusted authority; the
     * identity's key and certificate chain, when set, authenticate this client.
     */
    Connection(asio::io_context& ctx, std::shared_ptr<crypto::Certificate> server_ca,
               const crypto::Identity& identity, std::shared_ptr<Logger> logger = {});
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    unsigned id() const { return id_; }
    bool is_open() const;
    bool is_ssl() const { return static_cast<bool>(ssl_ctx_); }

    /** Server name indication, verify mode and the RFC 2818 host-name check; nothing for plain TCP. */
    void set_ssl_verification(const std::string& hostname, int verify_mode);
    /**
     * Whether set_ssl_verification also asks the server certificate's OCSP
     * responder (blocking the loop's thread for that exchange). Off at
     * construction; nothing in the library turns it on.
     */
    void set_ocsp_check(bool check) { ocsp_check_ = check; }

    /** The bytes that the next async_write sends. */
    asio::streambuf& input() { return write_buf_; }
    /** Takes up to count bytes already received (0: all of them) without waiting. */
    std::string read_bytes(size_t count = 0);
    /** Takes received bytes up to the delimiter (consumed, not returned) or to the end. No lock. */
    std::string read_until(char delim);

    void async_connect(Endpoints endpoints, ConnectHandlerCb cb);
    /** Plain TCP: calls back at once with the no-protocol-option error. */
    void async_handshake(HandlerCb cb);
    void async_write(BytesHandlerCb cb);
    void async_read_until(const char* delim, BytesHandlerCb cb);
    void async_read_until(char delim, BytesHandlerCb cb);
    void async_read(size_t bytes, BytesHandlerCb cb);
    void async_read_some(size_t bytes, BytesHandlerCb cb);

    /** Arms the timer (re-arming cancels the pending wait); never closes the connection itself. No lock. */
    void timeout(std::chrono::seconds duration, HandlerCb cb);
    /** Cancels a pending wait of the timer; its callback is not called. No lock. */
    void cancel_timeout();

    const asio::ip::address& local_address() const { return local_address_; }
    /** OpenSSL's verdict on the server's certificate chain (X509_V_OK: passed, or plain TCP). */
    long verify_result() const;

    /** Pending operations then complete with the operation-aborted error. */
    void close();

private:
    // Keeps the connection alive until cb has run.
    template <typename F>
    BytesHandlerCb wrapCallback(F cb);
    // Runs op on the TLS stream or the plain socket, lock held; a closed
    // connection answers broken pipe through the loop instead.
    template <typename Op>
    void onStream(BytesHandlerCb& cb, Op&& op);
    void postBrokenPipe(BytesHandlerCb cb);

    static std::atomic_uint ids_;

    mutable std::mutex mutex_;
    unsigned id_;
    asio::io_context& ctx_;
    std::unique_ptr<asio::ip::tcp::socket> socket_;
    std::shared_ptr<asio::ssl::context> ssl_ctx_;
    std::unique_ptr<restinio::impl::tls_socket_t> ssl_socket_;
    asio::streambuf write_buf_;
    asio::streambuf read_buf_ {MAX_BUFFERED_INPUT};
    std::istream istream_;
    asio::ip::address local_address_;
    std::unique_ptr<asio::steady_timer> timer_;
    std::shared_ptr<Logger> logger_;
    bool ocsp_check_ {false};
};

class Request;

/** What an exchange received; filled by the exchange. */
struct Response {
    unsigned status_code {0};
    std::map<std::string, std::string> headers;
    std::string body;
    bool aborted {false};
    std::weak_ptr<Request> request;
    /**
     * Why the exchange ended without a complete answer, as one line for a
     * user ("connect to 127.0.0.1:8080: Connection refused", "no response
     * within 30 s"); empty when the answer came whole.
     */
    std::string error;
};

using OnStatusCb = std::function<void(unsigned status_code)>;
using OnDataCb = std::function<void(const char* at, size_t length)>;
using OnDoneCb = std::function<void(const Response& response)>;
using OnJsonCb = std::function<void(Json::Value value, const Response& response)>;

/**
 * One HTTP/1.1 exchange with one server on the caller's event loop. Always
 * owned by a shared pointer: its asynchronous steps hold weak references.
 */
class Request : public std::enable_shared_from_this<Request> {
public:
    enum class State { Started = 0, Writing = 1, HeadersParsed = 2, Reading = 3, Done = 4 };
    using OnStateChangeCb = std::function<void(State state, const Response& response)>;

    struct Callbacks {
        OnStatusCb on_status;
        OnDataCb on_header_field;
        OnDataCb on_header_value;
        OnDataCb on_body;
        OnStateChangeCb on_state_change;
    };

    Request(asio::io_context& ctx, const std::string& url, std::shared_ptr<Logger> logger = {});
    Request(asio::io_context& ctx, const std::string& url, OnDoneCb on_done, std::shared_ptr<Logger> logger = {});
    /** POST of the JSON value, answered as JSON. */
    Request(asio::io_context& ctx, const std::string& url, const Json::Value& json, OnJsonCb jsoncb,
            std::shared_ptr<Logger> logger = {});
    /** GET answered as JSON. */
    Request(asio::io_context& ctx, const std::string& url, OnJsonCb jsoncb, std::shared_ptr<Logger> logger = {});
    Request(asio::io_context& ctx, const std::string& host, const std::string& service, bool ssl,
            std::shared_ptr<Logger> logger = {});
    Request(asio::io_context& ctx, std::shared_ptr<Resolver> resolver, uint16_t family = 0);
    Request(asio::io_context& ctx, Endpoints endpoints, bool ssl = false, std::shared_ptr<Logger> logger = {});
    /** Sets only Host and the target: no User-Agent, no Accept. */
    Request(asio::io_context& ctx, std::shared_ptr<Resolver> resolver, const std::string& target,
            uint16_t family = 0);
    ~Request();

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    unsigned id() const { return id_; }
    std::shared_ptr<Connection> get_connection() const { return std::atomic_load(&connection_); }
    const Url& get_url() const { return resolver_->get_url(); }

    // Setters replace what was there. Text bound for a header line (target,
    // field values) holding CR or LF throws std::invalid_argument: it would
    // write lines of its own into the request. So does a target holding a
    // space, TAB or other control character (nothing is percent-encoded): the
    // request line is split at spaces.
    void set_header(restinio::http_request_header_t header);
    void set_method(restinio::http_method_id_t method);
    void set_target(std::string target);
    void set_header_field(restinio::http_field_t field, std::string value);
    void set_connection_type(restinio::http_connection_header_t connection);
    void set_body(std::string body) { body_ = std::move(body); }
    /** Authorization "Basic " and the Base64 of user:password. */
    void set_auth(const std::string& username, const std::string& password);
    void set_certificate_authority(std::shared_ptr<crypto::Certificate> ca) { certificate_authority_ = std::move(ca); }
    void set_identity(const crypto::Identity& identity) { identity_ = identity; }
    void set_logger(std::shared_ptr<Logger> logger) { logger_ = std::move(logger); }
    void set_connection(std::shared_ptr<Connection> connection) { std::atomic_store(&connection_, std::move(connection)); }
    /**
     * Deadline of connecting, of the TLS handshake and of each wait for
     * response bytes (DEFAULT_TIMEOUT unless set); sets both deadlines.
     */
    void set_timeout(std::chrono::seconds timeout)
    {
        timeout_ = timeout;
        response_timeout_ = timeout;
    }
    /** Deadline of each wait for response bytes alone; 0 turns it off (long polls). */
    void set_response_timeout(std::chrono::seconds timeout) { response_timeout_ = timeout; }

    void add_on_status_callback(OnStatusCb cb) { callbacks_.on_status = std::move(cb); }
    void add_on_body_callback(OnDataCb cb) { callbacks_.on_body = std::move(cb); }
    void add_on_state_change_callback(OnStateChangeCb cb) { callbacks_.on_state_change = std::move(cb); }
    /** Replaces the state-change callback by one that calls cb when the state is Done. */
    void add_on_done_callback(OnDoneCb cb);

    /** Composes the request text from the current fields, keeps it and returns it. */
    const std::string& build();

    /** Starts the exchange and returns at once; its end is notified once, as Done. */
    void send();
    /**
     * Closes the connection; from any thread. Before the end, the exchange
     * then ends with aborted set, also while connecting or in the TLS handshake.
     */
    void cancel();
    /**
     * Blocks until the exchange is done and returns its response. Replaces the
     * done or state-change callback; never call it on the loop's thread.
     */
    const Response& await();

    /** The URL a Location value leads to from url. */
    static std::string getRelativePath(const Url& url, const std::string& location);

    /**
     * Connects to the first endpoint that accepts, sets Host, and for https
     * runs the TLS handshake with the host-name check. cb is called once:
     * success, the connect or handshake error, the operation-aborted error
     * when the connection was closed while connecting, or the timed-out
     * error when the deadline passed first (the connection is then closed).
     * A handshake aborted by cancel() reports the operation-aborted error.
     */
    void connect(Endpoints endpoints, HandlerCb cb);

private:
    struct ConnectAttempt;

    // Shared start of every form: request number, loop, resolver.
    Request(asio::io_context& ctx, std::shared_ptr<Resolver> resolver, std::shared_ptr<Logger> logger,
            uint16_t family, bool default_headers);
    void setDefaultHeaderFields();
    void setJsonCallback(OnJsonCb jsoncb);

    void post();
    void handle_request(const std::error_code& ec);
    void handle_response(const std::error_code& ec);
    void readMore();
    void sendWithheldBody();
    // Feeds bytes (none: the end of the stream) to the parser; false once the exchange ended.
    bool parse(const char* data, size_t length);
    void init_parser();
    void onHeadersComplete();
    void onBody(const char* at, size_t length);
    void onComplete();
    void redirect(const std::string& location);
    void armResponseDeadline();
    // why: Response::error; derived from ec when empty.
    void terminate(const std::error_code& ec, std::string why = {});
    void notify_state_change(State state);

    static std::atomic_uint ids_;

    // Recursive: the connect callback runs both inside locked steps and on its own.
    std::recursive_mutex mutex_;
    std::shared_ptr<Logger> logger_;
    // Method, target and version (GET, "/", 1.1 at construction).
    std::unique_ptr<restinio::http_request_header_t> header_;
    std::map<restinio::http_field_t, std::string> header_fields_;
    restinio::http_connection_header_t connection_type_;
    std::string body_;
    Callbacks callbacks_;
    crypto::Identity identity_;
    std::shared_ptr<crypto::Certificate> certificate_authority_;
    unsigned id_;
    asio::io_context& ctx_;
    uint16_t family_ {0};
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Resolver> resolver_;
    std::string request_text_;
    std::chrono::seconds timeout_ {DEFAULT_TIMEOUT};
    std::chrono::seconds response_timeout_ {DEFAULT_TIMEOUT};
    State state_ {State::Started};
    Response response_;
    std::atomic_bool ending_ {false};
    std::atomic_bool cancelled_ {false};
    std::shared_ptr<ConnectAttempt> attempt_;
    // Why connecting failed before an attempt started.
    std::string failure_;
    std::unique_ptr<http_parser> parser_;
    std::unique_ptr<http_parser_settings> parser_settings_;
    // The header name being received; whether the last parser call was a value.
    std::string header_name_;
    bool in_header_value_ {false};
    // The withheld "100-continue" body: sent once, after a header block whose
    // message then does not end the exchange.
    bool continue_sent_ {false};
    bool interim_message_ {false};
    bool continue_writing_ {false};
    // The answer's header block is parsed: what comes next is its body.
    bool in_body_ {false};
    unsigned interim_answers_ {0};
    std::shared_ptr<Request> redirected_;
    unsigned redirect_count_ {0};
};

} // namespace http
} // namespace dht
