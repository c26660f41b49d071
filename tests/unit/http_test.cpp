// HTTP client: URLs, name resolution, plain and TLS connections against
// loopback servers made here, and the exact request text.
// ctest-labels: tsan
#include <lorvane/http.h>
#include <lorvane/os_cert.h>

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "test_helpers.h"

#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <restinio/http_headers.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace dht;
using namespace dht::http;
using namespace std::chrono_literals;
using test_helpers::TempDir;
using test_helpers::writeFile;
using tcp = asio::ip::tcp;
using http_test::LogCapture;

namespace {

constexpr unsigned KEY_BITS = 2048;

// Runs the loop until done() holds or the time is up.
bool runUntil(asio::io_context& ctx, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        ctx.restart();
        ctx.run_one_for(20ms);
    }
    return done();
}

// ---- URLs ----

TEST(Url, SplitsEveryForm)
{
    struct Case {
        std::string text, protocol, host, service, target, query, fragment, rebuilt;
    };
    const std::vector<Case> cases {
        {"https://10.0.0.1:8443/a/b?x=1#top", "https", "10.0.0.1", "8443", "/a/b?x=1", "x=1", "#top",
         "https://10.0.0.1:8443/a/b?x=1"},
        {"127.0.0.1:8000", "http", "127.0.0.1", "8000", "", "", "", "http://127.0.0.1:8000"},
        {"http://[::1]:80/", "http", "::1", "80", "/", "", "", "http://[::1]:80/"},
        {"http://[::1]/", "http", "::1", "", "/", "", "", "http://[::1]/"},
        {"https://[fd00::2]:8443/x?y", "https", "fd00::2", "8443", "/x?y", "y", "", "https://[fd00::2]:8443/x?y"},
        {"http://h/p#f", "http", "h", "", "/p", "", "#f", "http://h/p"},
        {"http://h/p", "http", "h", "", "/p", "", "", "http://h/p"},
        {"http://h?x=1", "http", "h?x=1", "", "", "x=1", "", "http://h?x=1"},
        {"HTTPS://h/", "http", "h", "", "/", "", "", "http://h/"},
        {"ftp://h/f", "http", "h", "", "/f", "", "", "http://h/f"},
        {"/only/path?q", "http", "", "", "/only/path?q", "q", "", "http:///only/path?q"},
        {"http://h/p#f?x", "http", "h", "", "/p", "x", "#f?x", "http://h/p"},
        {"http://h#f", "http", "h#f", "", "", "", "#f", "http://h#f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Url url(c.text);
        EXPECT_EQ(url.url, c.text);
        EXPECT_EQ(url.protocol, c.protocol);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.service, c.service);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.query, c.query);
        EXPECT_EQ(url.fragment, c.fragment);
        EXPECT_EQ(url.toString(), c.rebuilt);
    }
    Url empty;
    EXPECT_EQ(empty.protocol, "http");
    EXPECT_EQ(empty.toString(), "http://");
    empty.protocol.clear();
    empty.host = "h";
    EXPECT_EQ(empty.toString(), "h");
}

// ---- Resolver ----

const tcp::endpoint V4 {asio::ip::make_address("127.0.0.1"), 1};
const tcp::endpoint V6 {asio::ip::make_address("::1"), 2};
const tcp::endpoint MAPPED {asio::ip::make_address("::ffff:10.0.0.1"), 3};
const tcp::endpoint V4B {asio::ip::make_address("10.0.0.2"), 4};

TEST(Resolver, FilterKeepsOneFamilyInOrder)
{
    Endpoints all {V4, V6, MAPPED, V4B};
    EXPECT_EQ(filter(all, 0), all);
    EXPECT_EQ(filter(all, 2), (Endpoints {V4, V4B}));
    EXPECT_EQ(filter(all, 10), (Endpoints {V6, MAPPED}));
    EXPECT_TRUE(filter(all, 7).empty());
}

TEST(Resolver, EndpointListAnswersAtOnce)
{
    asio::io_context ctx;
    Resolver resolver(ctx, Endpoints {V4, V6}, true);
    EXPECT_EQ(resolver.get_url().protocol, "https");
    EXPECT_TRUE(resolver.get_url().host.empty());
    struct Case {
        uint16_t family;
        Endpoints expected;
    };
    for (const auto& c : std::vector<Case> {{0, {V4, V6}}, {2, {V4}}, {10, {V6}}}) {
        bool called = false;
        resolver.add_callback(
            [&](const std::error_code& ec, const Endpoints& eps) {
                called = true;
                EXPECT_FALSE(ec);
                EXPECT_EQ(eps, c.expected);
            },
            c.family);
        EXPECT_TRUE(called) << c.family;
    }
    Resolver v6only(ctx, Endpoints {V6});
    bool called = false;
    v6only.add_callback(
        [&](const std::error_code& ec, const Endpoints& eps) {
            called = true;
            EXPECT_FALSE(ec);
            EXPECT_TRUE(eps.empty());
        },
        2);
    EXPECT_TRUE(called);
    EXPECT_EQ(ctx.poll(), 0u);
}

TEST(Resolver, ResolvesServiceOrProtocolAndKeepsOrder)
{
    struct Case {
        std::string url;
        unsigned short port;
    };
    for (const auto& c : std::vector<Case> {{"127.0.0.1:8000", 8000},
                                            {"http://127.0.0.1/", 80},
                                            {"https://127.0.0.1/x", 443}}) {
        SCOPED_TRACE(c.url);
        asio::io_context ctx;
        Resolver resolver(ctx, c.url);
        std::vector<std::string> order;
        resolver.add_callback([&](const std::error_code& ec, const Endpoints& eps) {
            order.push_back("any");
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_FALSE(eps.empty());
            EXPECT_EQ(eps.front().port(), c.port);
            EXPECT_EQ(eps.front().address().to_string(), "127.0.0.1");
        });
        resolver.add_callback(
            [&](const std::error_code& ec, const Endpoints& eps) {
                order.push_back("v6");
                EXPECT_FALSE(ec);
                EXPECT_TRUE(eps.empty());
            },
            10);
        resolver.add_callback({}); // empty callbacks are never called
        resolver.add_callback([&](const std::error_code&, const Endpoints& eps) {
            order.push_back("v4");
            EXPECT_EQ(eps.size(), 1u);
        }, 2);
        EXPECT_TRUE(order.empty());
        ASSERT_TRUE(runUntil(ctx, [&] { return order.size() == 3; }));
        EXPECT_EQ(order, (std::vector<std::string> {"any", "v6", "v4"}));

        // Completed: answered before add_callback returns, from the cached list.
        bool now = false;
        resolver.add_callback([&](const std::error_code& ec, const Endpoints& eps) {
            now = !ec && eps.size() == 1;
        });
        EXPECT_TRUE(now);
    }
}

// http and https are the client's own: their ports need no service database.
// ctest runs this program again with /etc/services hidden
// (http_test_without_service_database).
TEST(Resolver, OwnSchemesResolveWithoutTheServiceDatabase)
{
    if (std::getenv("LORVANE_NETNS_NO_SERVICES")) {
        ASSERT_EQ(::getservbyname("http", "tcp"), nullptr) << "the service database is not hidden";
    }
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Resolver>(asio::io_context&)> make;
        unsigned short port;
    };
    const std::vector<Case> cases {
        {"http URL", [](asio::io_context& c) { return std::make_unique<Resolver>(c, "http://127.0.0.1/"); }, 80},
        {"https URL", [](asio::io_context& c) { return std::make_unique<Resolver>(c, "https://127.0.0.1/x"); }, 443},
        {"plain host", [](asio::io_context& c) { return std::make_unique<Resolver>(c, "127.0.0.1", "", false); }, 80},
        {"TLS host", [](asio::io_context& c) { return std::make_unique<Resolver>(c, "127.0.0.1", "", true); }, 443},
        {"service named", [](asio::io_context& c) { return std::make_unique<Resolver>(c, "127.0.0.1", "https"); }, 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto resolver = c.make(ctx);
        bool called = false;
        resolver->add_callback([&](const std::error_code& ec, const Endpoints& eps) {
            called = true;
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_EQ(eps.size(), 1u);
            EXPECT_EQ(eps.front().port(), c.port);
        });
        ASSERT_TRUE(runUntil(ctx, [&] { return called; }));
    }
}

TEST(Resolver, NameThatDoesNotResolveGivesItsErrorToEveryCaller)
{
    asio::io_context ctx;
    LogCapture log;
    Resolver resolver(ctx, "http://lorvane-test.invalid/", log.logger);
    std::error_code first;
    bool called = false;
    resolver.add_callback([&](const std::error_code& ec, const Endpoints& eps) {
        called = true;
        first = ec;
        EXPECT_TRUE(eps.empty());
    }, 2);
    ASSERT_TRUE(runUntil(ctx, [&] { return called; }, 30s));
    EXPECT_TRUE(first);
    EXPECT_NE(first, asio::error::operation_aborted);
    EXPECT_TRUE(log.hasError("[http:client] [resolver] error for lorvane-test.invalid:80: ")) << log.errors.size();

    std::error_code later;
    resolver.add_callback([&](const std::error_code& ec, const Endpoints&) { later = ec; });
    EXPECT_EQ(later, first);
}

TEST(Resolver, DestructionAbortsQueuedCallbacksAndIgnoresTheLateAnswer)
{
    asio::io_context ctx;
    LogCapture log;
    std::vector<std::error_code> got;
    {
        Resolver resolver(ctx, "127.0.0.1", "9", false, log.logger);
        EXPECT_EQ(resolver.get_url().host, "127.0.0.1");
        EXPECT_EQ(resolver.get_url().service, "9");
        EXPECT_EQ(resolver.get_url().protocol, "http");
        for (uint16_t family : {0, 2, 10})
            resolver.add_callback(
                [&](const std::error_code& ec, const Endpoints& eps) {
                    got.push_back(ec);
                    EXPECT_TRUE(eps.empty());
                },
                family);
        EXPECT_TRUE(got.empty());
    }
    ASSERT_EQ(got.size(), 3u);
    for (const auto& ec : got) {
        EXPECT_EQ(ec, asio::error::operation_aborted);
        EXPECT_EQ(ec.value(), ECANCELED);
    }
    ctx.run_for(200ms);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_TRUE(log.errors.empty() && log.warnings.empty());
}

// A completed resolver answers inside add_callback; that answer may end the
// last owner of the resolver, as a request failing at once and dropped by its
// done callback does (a client keeps its requests in a table it empties there).
TEST(Resolver, AnswerAtOnceMayDropTheLastOwner)
{
    asio::io_context ctx;
    {
        auto resolver = std::make_shared<Resolver>(ctx, Endpoints {V4});
        Resolver* raw = resolver.get();
        bool called = false;
        raw->add_callback([&](const std::error_code& ec, const Endpoints& eps) {
            called = !ec && eps.size() == 1;
            resolver.reset();
        });
        EXPECT_TRUE(called);
    }
    std::map<unsigned, std::shared_ptr<Request>> inFlight;
    auto request = std::make_shared<Request>(ctx, Endpoints {}, false);
    Request* raw = request.get();
    int calls = 0;
    request->add_on_done_callback([&](const Response& response) {
        calls++;
        EXPECT_EQ(response.status_code, 0u);
        inFlight.clear();
    });
    inFlight[request->id()] = std::move(request);
    raw->send();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(inFlight.empty());
}

// add_callback from other threads while the loop thread completes the resolution.
TEST(Resolver, CallbacksFromManyThreadsEachRunOnce)
{
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::thread loop([&] { ctx.run(); });
    std::atomic_int calls {0};
    {
        Resolver resolver(ctx, "127.0.0.1:8000");
        std::vector<std::thread> adders;
        for (int t = 0; t < 4; t++)
            adders.emplace_back([&] {
                for (int i = 0; i < 50; i++) {
                    resolver.add_callback([&](const std::error_code& ec, const Endpoints& eps) {
                        if (!ec && eps.size() == 1)
                            calls++;
                    }, i % 2 ? 2 : 0);
                    std::this_thread::yield();
                }
            });
        for (auto& t : adders)
            t.join();
        auto end = std::chrono::steady_clock::now() + 10s;
        while (calls < 200 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
    }
    work.reset();
    loop.join();
    EXPECT_EQ(calls, 200);
}

// ---- Identities and loopback servers ----

struct Identities {
    crypto::Identity ca, otherCa, server, client;
};

// The certificate again, naming localhost and 127.0.0.1, signed by the CA
// (certificates made from a request carry no alternative names).
std::shared_ptr<crypto::Certificate> withLocalNames(const crypto::Certificate& crt, const crypto::Identity& ca)
{
    gnutls_x509_crt_t copy = crt.getCopy();
    const std::string dns = "localhost", ip("\x7f\x00\x00\x01", 4);
    EXPECT_EQ(gnutls_x509_crt_set_subject_alt_name(copy, GNUTLS_SAN_DNSNAME, dns.data(), dns.size(), GNUTLS_FSAN_APPEND), 0);
    EXPECT_EQ(gnutls_x509_crt_set_subject_alt_name(copy, GNUTLS_SAN_IPADDRESS, ip.data(), ip.size(), GNUTLS_FSAN_APPEND), 0);
    auto keyPem = ca.first->serialize();
    gnutls_datum_t keyDatum {keyPem.data(), static_cast<unsigned>(keyPem.size())};
    gnutls_x509_privkey_t caKey;
    gnutls_x509_privkey_init(&caKey);
    EXPECT_EQ(gnutls_x509_privkey_import(caKey, &keyDatum, GNUTLS_X509_FMT_PEM), 0);
    EXPECT_EQ(gnutls_x509_crt_sign2(copy, ca.second->cert, caKey, GNUTLS_DIG_SHA256, 0), 0);
    gnutls_x509_privkey_deinit(caKey);
    auto signedCrt = std::make_shared<crypto::Certificate>(crypto::Certificate(copy).getPacked());
    signedCrt->issuer = ca.second;
    return signedCrt;
}

// Made once: 2048-bit keys take a while.
const Identities& identities()
{
    static Identities ids = [] {
        Identities i;
        i.ca = crypto::generateIdentity("Test CA", {}, KEY_BITS, true);
        i.otherCa = crypto::generateIdentity("Other CA", {}, KEY_BITS, true);
        auto server = crypto::generateIdentity("localhost", i.ca, KEY_BITS, false);
        i.server = {server.first, withLocalNames(*server.second, i.ca)};
        i.client = crypto::generateIdentity("Test client", i.ca, KEY_BITS, false);
        return i;
    }();
    return ids;
}

std::string keyPem(const crypto::Identity& id)
{
    auto key = id.first->serialize();
    return std::string(key.begin(), key.end());
}

/** Makes a TLS server context present the identity and its chain. */
void serveAs(asio::ssl::context& tls, const crypto::Identity& id)
{
    auto key = keyPem(id);
    auto chain = id.second->toString(true);
    tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    tls.use_certificate_chain(asio::buffer(chain));
}

// One loopback listener on the test's loop; each accepted connection is served
// as the mode says.
class TestServer {
public:
    enum class Mode { Tls, Silent, Plain };

    TestServer(asio::io_context& ctx, Mode mode, bool requireClientCert = false)
        : ctx_(ctx), mode_(mode), acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        if (mode == Mode::Tls) {
            const auto& ids = identities();
            serveAs(tls_, ids.server);
            if (requireClientCert) {
                auto ca = ids.ca.second->toString(false);
                tls_.add_certificate_authority(asio::buffer(ca));
                tls_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
                tls_.set_verify_callback([this](bool preverified, asio::ssl::verify_context& vc) {
                    char name[256] = "";
                    if (X509* cert = X509_STORE_CTX_get_current_cert(vc.native_handle()))
                        X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
                    peerNames.emplace_back(name);
                    return preverified;
                });
            }
        }
        accept();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    Endpoints endpoints() const { return {acceptor_.local_endpoint()}; }

    int accepted {0};
    std::vector<std::error_code> handshakes;
    std::vector<std::string> peerNames;
    std::string received;

private:
    void accept()
    {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (ec)
                return;
            accepted++;
            serve(std::move(socket));
            accept();
        });
    }

    void serve(tcp::socket socket)
    {
        switch (mode_) {
        case Mode::Silent:
            silent_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
            break;
        case Mode::Plain: {
            auto s = std::make_shared<tcp::socket>(std::move(socket));
            auto buf = std::make_shared<std::array<char, 4096>>();
            s->async_read_some(asio::buffer(*buf), [this, s, buf](const std::error_code& ec, size_t n) {
                if (ec)
                    return;
                received.append(buf->data(), n);
                static const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                asio::async_write(*s, asio::buffer(answer), [s](const std::error_code&, size_t) {
                    std::error_code ignored;
                    s->shutdown(tcp::socket::shutdown_both, ignored);
                });
            });
            break;
        }
        case Mode::Tls: {
            auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls_);
            tlsStreams_.push_back(s);
            s->async_handshake(asio::ssl::stream_base::server,
                               [this, s](const std::error_code& ec) { handshakes.push_back(ec); });
            break;
        }
        }
    }

    asio::io_context& ctx_;
    Mode mode_;
    tcp::acceptor acceptor_;
    asio::ssl::context tls_ {asio::ssl::context::tls_server};
    std::vector<std::shared_ptr<tcp::socket>> silent_;
    std::vector<std::shared_ptr<asio::ssl::stream<tcp::socket>>> tlsStreams_;
};

// CA_ROOT_FILE and CA_ROOT_PATH for one test, restored afterwards.
class CaEnvironment {
public:
    CaEnvironment() : dir_("lorvane-http-ca")
    {
        const auto& ids = identities();
        caFile = dir_ / "ca.pem";
        otherCaFile = dir_ / "other.pem";
        writeFile(caFile, ids.ca.second->toString(false));
        writeFile(otherCaFile, ids.otherCa.second->toString(false));
        // A CA directory holds each authority under its subject-name hash.
        ::mkdir((dir_ / "path").c_str(), 0700);
        ::mkdir((dir_ / "empty").c_str(), 0700);
        caPath = dir_ / "path";
        emptyPath = dir_ / "empty";
        FILE* f = std::fopen(caFile.c_str(), "r");
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        char hash[16];
        std::snprintf(hash, sizeof(hash), "%08lx.0", X509_subject_name_hash(x));
        X509_free(x);
        writeFile(caPath + "/" + hash, ids.ca.second->toString(false));
        clear();
    }
    ~CaEnvironment() { clear(); }

    static void set(const std::string& file, const std::string& path)
    {
        clear();
        if (!file.empty())
            ::setenv("CA_ROOT_FILE", file.c_str(), 1);
        if (!path.empty())
            ::setenv("CA_ROOT_PATH", path.c_str(), 1);
    }
    static void clear()
    {
        ::unsetenv("CA_ROOT_FILE");
        ::unsetenv("CA_ROOT_PATH");
    }

    std::string caFile, otherCaFile, caPath, emptyPath;

private:
    TempDir dir_;
};

// Request::connect against a server; returns the callback's error (none: no callback).
struct ConnectResult {
    bool called {false};
    int calls {0};
    std::error_code ec;
};

ConnectResult connectTo(asio::io_context& ctx, const std::shared_ptr<Request>& request, const Endpoints& endpoints,
                        std::chrono::milliseconds limit = 10s)
{
    auto result = std::make_shared<ConnectResult>();
    request->connect(endpoints, [result](const std::error_code& ec) {
        result->called = true;
        result->calls++;
        result->ec = ec;
    });
    runUntil(ctx, [&] { return result->called; }, limit);
    ctx.restart();
    ctx.run_for(50ms); // a second call would show here
    return *result;
}

// ---- Connections ----

TEST(Connection, IdsStartAtOneAndFollowEachOther)
{
    // A fresh process, so that no connection made by another test counts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            asio::io_context ctx;
            auto a = std::make_shared<Connection>(ctx, false);
            auto b = std::make_shared<Connection>(ctx, false);
            std::exit(a->id() == 1 && b->id() == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Connection, ClosedConnectionAnswersFromTheLoop)
{
    asio::io_context ctx;
    for (bool ssl : {false, true}) {
        auto conn = std::make_shared<Connection>(ctx, ssl);
        EXPECT_FALSE(conn->is_open());
        EXPECT_EQ(conn->is_ssl(), ssl);
        std::vector<std::pair<std::error_code, size_t>> got;
        auto record = [&](const std::error_code& ec, size_t n) { got.emplace_back(ec, n); };
        std::ostream(&conn->input()) << "GET / HTTP/1.1\r\n\r\n";
        conn->async_write(record);
        conn->async_read_until(HTTP_HEADER_DELIM, record);
        conn->async_read_until('\n', record);
        conn->async_read(4, record);
        conn->async_read_some(4, record);
        conn->async_write({}); // allowed, and never called
        EXPECT_TRUE(got.empty()) << "called before returning";
        ctx.restart();
        ctx.poll();
        ASSERT_EQ(got.size(), 5u);
        for (const auto& g : got) {
            EXPECT_EQ(g.first, asio::error::broken_pipe);
            EXPECT_EQ(g.first.value(), EPIPE);
            EXPECT_EQ(g.second, 0u);
        }
    }
}

TEST(Connection, PlainHandshakeAnswersAtOnceWithNoProtocolOption)
{
    asio::io_context ctx;
    auto conn = std::make_shared<Connection>(ctx, false);
    std::error_code got;
    conn->async_handshake([&](const std::error_code& ec) { got = ec; });
    EXPECT_EQ(got, asio::error::no_protocol_option);
    EXPECT_EQ(got.value(), ENOPROTOOPT);
    conn->set_ssl_verification("localhost", 3); // nothing for plain TCP
}

TEST(Connection, RearmedTimerCallsOnlyTheSecondCallbackOnce)
{
    asio::io_context ctx;
    LogCapture log;
    auto conn = std::make_shared<Connection>(ctx, false, log.logger);
    int first = 0, second = 0;
    std::error_code secondEc = asio::error::fault;
    conn->timeout(1s, [&](const std::error_code&) { first++; });
    conn->timeout(1s, [&](const std::error_code& ec) {
        second++;
        secondEc = ec;
    });
    ctx.run_for(1500ms);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(secondEc);

    // A cancelled wait calls nothing.
    conn->timeout(1s, [&](const std::error_code&) { first++; });
    conn->cancel_timeout();
    ctx.restart();
    ctx.run_for(1200ms);
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(log.errors.empty());
}

TEST(Connection, ConnectWritesAndReadsBytesBack)
{
    asio::io_context ctx;
    TestServer server(ctx, TestServer::Mode::Plain);
    auto conn = std::make_shared<Connection>(ctx, false);
    EXPECT_TRUE(conn->local_address().is_unspecified());
    bool connected = false;
    conn->async_connect(server.endpoints(), [&](const std::error_code& ec, const tcp::endpoint& ep) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(ep, server.endpoints().front());
        connected = true;
    });
    ASSERT_TRUE(runUntil(ctx, [&] { return connected; }));
    EXPECT_TRUE(conn->is_open());
    EXPECT_EQ(conn->local_address().to_string(), "127.0.0.1");

    std::ostream(&conn->input()) << "PING\r\n\r\n";
    size_t written = 0;
    conn->async_write([&](const std::error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        written = n;
    });
    size_t headerEnd = 0;
    conn->async_read_until(HTTP_HEADER_DELIM, [&](const std::error_code& ec, size_t n) {
        EXPECT_FALSE(ec);
        headerEnd = n;
    });
    ASSERT_TRUE(runUntil(ctx, [&] { return headerEnd != 0; }));
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(server.received, "PING\r\n\r\n");
    EXPECT_EQ(conn->input().size(), 0u);
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(headerEnd, answer.size());

    EXPECT_EQ(conn->read_until(' '), "HTTP/1.1");
    EXPECT_EQ(conn->read_bytes(3), "400");
    EXPECT_EQ(conn->read_bytes(0), answer.substr(12));
    EXPECT_EQ(conn->read_bytes(0), "");
    EXPECT_EQ(conn->read_until('\n'), "");

    // The server closed after its answer: the next read ends with end of file.
    std::error_code last;
    bool ended = false;
    conn->async_read_some(64, [&](const std::error_code& ec, size_t n) {
        last = ec;
        ended = true;
        EXPECT_EQ(n, 0u);
    });
    ASSERT_TRUE(runUntil(ctx, [&] { return ended; }));
    EXPECT_EQ(last, asio::error::eof);
    conn->close();
    EXPECT_FALSE(conn->is_open());
}

TEST(Connection, ClosingDuringTlsHandshakeCallsNothing)
{
    asio::io_context ctx;
    TestServer server(ctx, TestServer::Mode::Silent);
    auto conn = std::make_shared<Connection>(ctx, identities().ca.second, crypto::Identity {});
    bool connected = false;
    conn->async_connect(server.endpoints(), [&](const std::error_code& ec, const tcp::endpoint&) {
        connected = !ec;
    });
    ASSERT_TRUE(runUntil(ctx, [&] { return connected; }));
    bool called = false;
    conn->async_handshake([&](const std::error_code&) { called = true; });
    ctx.restart();
    ctx.run_for(100ms);
    conn->close();
    std::weak_ptr<Connection> weak = conn;
    conn.reset();
    ctx.restart();
    ctx.run_for(300ms);
    EXPECT_FALSE(called);
    EXPECT_TRUE(weak.expired()); // the aborted handshake let go of it
}

TEST(Connection, TrustSettingsPickTheCaSourceOrThrow)
{
    asio::io_context ctx;
    CaEnvironment env;
    {
        LogCapture log;
        auto conn = std::make_shared<Connection>(ctx, true, log.logger);
        EXPECT_TRUE(LogCapture::has(log.debugs, "Using default CA path"));
        EXPECT_TRUE(LogCapture::has(log.debugs, "[connection:" + std::to_string(conn->id()) +
                                                    "] start https session with system CA"));
        auto plain = std::make_shared<Connection>(ctx, false, log.logger);
        EXPECT_TRUE(LogCapture::has(log.debugs, "[connection:" + std::to_string(plain->id()) +
                                                    "] start http session"));
    }
    CaEnvironment::set(env.caFile + ".missing", "");
    EXPECT_THROW(Connection(ctx, true), std::system_error);
    CaEnvironment::clear();

    // A client certificate that does not export.
    try {
        Connection(ctx, identities().ca.second, crypto::Identity {nullptr, std::make_shared<crypto::Certificate>()});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error adding client certificate: ", 0), 0u) << e.what();
    }
}

// ---- TLS through Request::connect ----

struct TlsCase {
    const char* name;
    std::string host;                      // URL host, sent as SNI and checked against the certificate
    enum { NONE, OWN_CA, OTHER_CA } pinned; // server CA given to the request
    std::string caFile, caPath;            // CA_ROOT_FILE / CA_ROOT_PATH, from CaEnvironment
    bool succeeds;
};

TEST(Tls, TrustAndHostNameDecideTheHandshake)
{
    CaEnvironment env;
    const std::vector<TlsCase> cases {
        {"pinned CA, DNS name", "localhost", TlsCase::OWN_CA, "", "", true},
        {"pinned CA, IP address", "127.0.0.1", TlsCase::OWN_CA, "", "", true},
        {"CA_ROOT_FILE", "localhost", TlsCase::NONE, env.caFile, "", true},
        {"CA_ROOT_PATH", "localhost", TlsCase::NONE, "", env.caPath, true},
        {"CA_ROOT_FILE wins over an empty CA_ROOT_PATH", "localhost", TlsCase::NONE, env.caFile, env.emptyPath, true},
        {"CA_ROOT_FILE wins over a good CA_ROOT_PATH", "localhost", TlsCase::NONE, env.otherCaFile, env.caPath, false},
        {"pinned CA is the only authority", "localhost", TlsCase::OTHER_CA, env.caFile, "", false},
        {"untrusted CA", "localhost", TlsCase::NONE, env.otherCaFile, "", false},
        {"host-name mismatch", "otherhost", TlsCase::OWN_CA, "", "", false},
        {"address mismatch", "127.0.0.2", TlsCase::OWN_CA, "", "", false},
    };
    const auto& ids = identities();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        TestServer server(ctx, TestServer::Mode::Tls);
        CaEnvironment::set(c.caFile, c.caPath);
        LogCapture log;
        auto request = std::make_shared<Request>(ctx, "https://" + c.host + ":" + std::to_string(server.port()) + "/",
                                                 log.logger);
        if (c.pinned != TlsCase::NONE)
            request->set_certificate_authority(c.pinned == TlsCase::OWN_CA ? ids.ca.second : ids.otherCa.second);
        auto result = connectTo(ctx, request, server.endpoints());
        CaEnvironment::clear();
        ASSERT_TRUE(result.called);
        EXPECT_EQ(result.calls, 1);
        ASSERT_TRUE(request->get_connection());
        EXPECT_TRUE(request->get_connection()->is_ssl());
        if (c.pinned == TlsCase::NONE && !c.caFile.empty())
            EXPECT_TRUE(LogCapture::has(log.debugs, "Using CA file: " + c.caFile));
        else if (c.pinned == TlsCase::NONE)
            EXPECT_TRUE(LogCapture::has(log.debugs, "Using CA path: " + c.caPath));
        else
            EXPECT_TRUE(LogCapture::has(log.debugs, "start https with custom CA "));
        if (c.succeeds) {
            EXPECT_FALSE(result.ec) << result.ec.message();
            EXPECT_TRUE(LogCapture::has(log.warnings, "verify handshake success"));
            EXPECT_TRUE(request->get_connection()->is_open());
        } else {
            // The TLS layer's own verdict, not a timeout or a socket error.
            EXPECT_EQ(&result.ec.category(), &asio::error::get_ssl_category()) << result.ec.message();
            EXPECT_TRUE(log.hasError("handshake error: ")) << c.name;
        }
    }
}

TEST(Tls, ClientIdentityReachesTheServer)
{
    const auto& ids = identities();
    struct Case {
        bool withIdentity;
        bool serverAccepts;
    };
    for (const auto& c : std::vector<Case> {{true, true}, {false, false}}) {
        SCOPED_TRACE(c.withIdentity);
        asio::io_context ctx;
        TestServer server(ctx, TestServer::Mode::Tls, true);
        auto request = std::make_shared<Request>(ctx, "https://localhost:" + std::to_string(server.port()));
        request->set_certificate_authority(ids.ca.second);
        if (c.withIdentity)
            request->set_identity(ids.client);
        auto result = connectTo(ctx, request, server.endpoints());
        ASSERT_TRUE(result.called);
        ASSERT_TRUE(runUntil(ctx, [&] { return !server.handshakes.empty(); }));
        EXPECT_EQ(!server.handshakes.front(), c.serverAccepts) << server.handshakes.front().message();
        if (c.withIdentity) {
            EXPECT_FALSE(result.ec) << result.ec.message();
            EXPECT_TRUE(LogCapture::has(server.peerNames, "CN=Test client"));
        }
    }
}

TEST(Tls, PlainServerFailsTheHandshake)
{
    asio::io_context ctx;
    TestServer server(ctx, TestServer::Mode::Plain);
    LogCapture log;
    auto request = std::make_shared<Request>(ctx, "https://localhost:" + std::to_string(server.port()), log.logger);
    request->set_certificate_authority(identities().ca.second);
    auto result = connectTo(ctx, request, server.endpoints());
    ASSERT_TRUE(result.called);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(&result.ec.category(), &asio::error::get_ssl_category()) << result.ec.message();
    EXPECT_TRUE(log.hasError("handshake error: "));
}

// ---- Request::connect: Host, failures and the deadline ----

TEST(RequestConnect, PlainConnectSetsHostWithThePort)
{
    asio::io_context ctx;
    TestServer server(ctx, TestServer::Mode::Plain);
    LogCapture log;
    auto request = std::make_shared<Request>(ctx, "http://127.0.0.1:" + std::to_string(server.port()) + "/x",
                                             log.logger);
    auto result = connectTo(ctx, request, server.endpoints());
    ASSERT_TRUE(result.called);
    EXPECT_FALSE(result.ec);
    EXPECT_FALSE(request->get_connection()->is_ssl());
    EXPECT_EQ(request->build(), "GET /x HTTP/1.1\r\nAccept: text/html\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.port()) +
                                    "\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(LogCapture::has(log.debugs, "connect begin: 127.0.0.1:" + std::to_string(server.port()) + " "));
}

TEST(RequestConnect, FailuresReachTheCallbackOnce)
{
    asio::io_context ctx;
    // A port nobody listens on: bound, never listening.
    tcp::acceptor closed(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::endpoint refused = closed.local_endpoint();
    closed.close();

    {
        LogCapture log;
        auto request = std::make_shared<Request>(ctx, "http://127.0.0.1/", log.logger);
        auto result = connectTo(ctx, request, {});
        EXPECT_EQ(result.ec, asio::error::connection_aborted);
        EXPECT_TRUE(log.hasError("connect: no endpoints provided"));
    }
    {
        LogCapture log;
        auto request = std::make_shared<Request>(ctx, "http://127.0.0.1/", log.logger);
        auto result = connectTo(ctx, request, {refused});
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.ec, asio::error::connection_refused);
        EXPECT_TRUE(log.hasError("connect failed with all endpoints: "));
    }
    {
        // A bad CA file fails the connect instead of throwing out of it.
        CaEnvironment env;
        CaEnvironment::set(env.caFile + ".missing", "");
        LogCapture log;
        auto request = std::make_shared<Request>(ctx, "https://127.0.0.1/", log.logger);
        ConnectResult result;
        EXPECT_NO_THROW(result = connectTo(ctx, request, {refused}));
        CaEnvironment::clear();
        EXPECT_EQ(result.ec, asio::error::connection_aborted);
        EXPECT_FALSE(request->get_connection());
    }
    {
        // The connection closed while connecting ends the attempt as aborted.
        TestServer server(ctx, TestServer::Mode::Silent);
        auto request = std::make_shared<Request>(ctx, "http://127.0.0.1/");
        auto result = std::make_shared<ConnectResult>();
        request->connect(server.endpoints(), [result](const std::error_code& ec) {
            result->calls++;
            result->ec = ec;
        });
        request->get_connection()->close();
        ctx.restart();
        ctx.run_for(200ms);
        EXPECT_EQ(result->calls, 1);
        EXPECT_EQ(result->ec, asio::error::operation_aborted);
    }
}

// A server that accepts TCP and never speaks TLS, and a listener whose
// backlog is full, hold a connect for ever without the deadline.
TEST(RequestConnect, DeadlineEndsASilentHandshakeAndAStuckConnect)
{
    asio::io_context ctx;
    LogCapture log;
    TestServer silent(ctx, TestServer::Mode::Silent);
    auto request = std::make_shared<Request>(ctx, "https://localhost:" + std::to_string(silent.port()), log.logger);
    request->set_certificate_authority(identities().ca.second);
    request->set_timeout(1s);
    auto start = std::chrono::steady_clock::now();
    auto result = connectTo(ctx, request, silent.endpoints(), 5s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.called);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.ec, asio::error::timed_out);
    EXPECT_GE(took, 900ms);
    EXPECT_FALSE(request->get_connection()->is_open());
    EXPECT_TRUE(log.hasError("connect or TLS handshake timed out after 1 s"));
    EXPECT_EQ(silent.accepted, 1);

    // Listening with a backlog of 0, never accepting: once the queue is full,
    // further connection attempts get no answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    tcp::endpoint full(asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port));
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    for (int i = 0; i < 4; i++) {
        fillers.push_back(std::make_unique<tcp::socket>(ctx));
        fillers.back()->async_connect(full, [](const std::error_code&) {});
    }
    ctx.restart();
    ctx.run_for(200ms);

    auto stuck = std::make_shared<Request>(ctx, "http://127.0.0.1:" + std::to_string(full.port()));
    stuck->set_timeout(1s);
    auto stuckResult = connectTo(ctx, stuck, {full}, 5s);
    ::close(fd);
    ASSERT_TRUE(stuckResult.called);
    EXPECT_EQ(stuckResult.calls, 1);
    EXPECT_EQ(stuckResult.ec, asio::error::timed_out);
}

TEST(RequestConnect, SuccessDisarmsTheDeadline)
{
    asio::io_context ctx;
    TestServer server(ctx, TestServer::Mode::Tls);
    auto request = std::make_shared<Request>(ctx, "https://localhost:" + std::to_string(server.port()));
    request->set_certificate_authority(identities().ca.second);
    request->set_timeout(1s);
    auto result = connectTo(ctx, request, server.endpoints());
    ASSERT_TRUE(result.called);
    EXPECT_FALSE(result.ec);
    ctx.restart();
    ctx.run_for(1500ms);
    EXPECT_TRUE(request->get_connection()->is_open());
}

// ---- Request text ----

TEST(RequestText, FormsAndFieldsGiveTheExactText)
{
    asio::io_context ctx;
    auto resolver = std::make_shared<Resolver>(ctx, "proxy.example:8080");
    Json::Value json;
    json["a"] = 1;
    const std::string jsonBody = Json::writeString(Json::StreamWriterBuilder {}, json);

    struct Case {
        const char* name;
        std::function<std::shared_ptr<Request>()> make;
        std::string text;
    };
    const std::vector<Case> cases {
        {"URL without target", [&] { return std::make_shared<Request>(ctx, "http://h"); },
         "GET / HTTP/1.1\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"},
        {"empty target set", [&] {
             auto r = std::make_shared<Request>(ctx, "http://h/a?b=1#frag");
             r->set_target("");
             return r;
         },
         "GET / HTTP/1.1\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"},
        {"target with query, no fragment", [&] { return std::make_shared<Request>(ctx, "http://h/a?b=1#frag"); },
         "GET /a?b=1 HTTP/1.1\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"},
        {"body with keep-alive", [&] {
             auto r = std::make_shared<Request>(ctx, "http://h/p");
             r->set_method(restinio::http_method_post());
             r->set_connection_type(restinio::http_connection_header_t::keep_alive);
             r->set_body("hello");
             return r;
         },
         "POST /p HTTP/1.1\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\nConnection: keep-alive\r\n"
         "Content-Length: 5\r\n\r\nhello"},
        {"100-continue withholds the body", [&] {
             auto r = std::make_shared<Request>(ctx, "http://h/p");
             r->set_method(restinio::http_method_post());
             r->set_header_field(restinio::http_field_t::expect, "100-continue");
             r->set_body("hello");
             return r;
         },
         "POST /p HTTP/1.1\r\nAccept: text/html\r\nExpect: 100-continue\r\nUser-Agent: Mozilla/5.0\r\n"
         "Connection: close\r\n\r\n"},
        {"other Expect sends the body", [&] {
             auto r = std::make_shared<Request>(ctx, "http://h/p");
             r->set_header_field(restinio::http_field_t::expect, "100-Continue");
             r->set_body("x");
             return r;
         },
         "GET /p HTTP/1.1\r\nAccept: text/html\r\nExpect: 100-Continue\r\nUser-Agent: Mozilla/5.0\r\n"
         "Connection: close\r\nContent-Length: 1\r\n\r\nx"},
        {"resolver and target", [&] {
             auto r = std::make_shared<Request>(ctx, resolver, "/key/abc", 2);
             r->set_method(restinio::http_method_subscribe());
             return r;
         },
         "SUBSCRIBE /key/abc HTTP/1.1\r\nHost: proxy.example:8080\r\nConnection: close\r\n\r\n"},
        {"resolver and empty target", [&] { return std::make_shared<Request>(ctx, resolver, ""); },
         "GET / HTTP/1.1\r\nHost: proxy.example:8080\r\nConnection: close\r\n\r\n"},
        {"shared resolver keeps default headers", [&] { return std::make_shared<Request>(ctx, resolver); },
         "GET / HTTP/1.1\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"},
        {"JSON POST", [&] { return std::make_shared<Request>(ctx, "http://h/j", json, OnJsonCb {}); },
         "POST /j HTTP/1.1\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
         "User-Agent: Mozilla/5.0\r\nConnection: close\r\nContent-Length: " +
             std::to_string(jsonBody.size()) + "\r\n\r\n" + jsonBody},
        {"JSON GET", [&] {
             return std::make_shared<Request>(ctx, "http://h/j", [](Json::Value, const Response&) {});
         },
         "GET /j HTTP/1.1\r\nAccept: application/json\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"},
        {"field set twice keeps the second", [&] {
             auto r = std::make_shared<Request>(ctx, "127.0.0.1:8000");
             r->set_header_field(restinio::http_field_t::user_agent, "first");
             r->set_header_field(restinio::http_field_t::user_agent, "second");
             return r;
         },
         "GET / HTTP/1.1\r\nAccept: text/html\r\nUser-Agent: second\r\nConnection: close\r\n\r\n"},
        {"auth with an empty password", [&] {
             auto r = std::make_shared<Request>(ctx, "h", "80", false);
             r->set_auth("user", "");
             return r;
         },
         "GET / HTTP/1.1\r\nAccept: text/html\r\nAuthorization: Basic dXNlcjo=\r\nUser-Agent: Mozilla/5.0\r\n"
         "Connection: close\r\n\r\n"},
        {"auth replaced", [&] {
             auto r = std::make_shared<Request>(ctx, Endpoints {V4}, false);
             r->set_auth("user", "");
             r->set_auth("Aladdin", "open sesame");
             return r;
         },
         "GET / HTTP/1.1\r\nAccept: text/html\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
         "User-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"},
        {"whole header", [&] {
             auto r = std::make_shared<Request>(ctx, "http://h/");
             restinio::http_request_header_t header(restinio::http_method_unsubscribe(), "/key/1");
             header.http_minor(0);
             r->set_header(header);
             return r;
         },
         "UNSUBSCRIBE /key/1 HTTP/1.0\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = c.make();
        EXPECT_EQ(request->build(), c.text);
        EXPECT_EQ(request->build(), c.text); // composing again gives the same text
    }
}

TEST(RequestText, UpgradeIsSentAsCloseWithAnError)
{
    asio::io_context ctx;
    LogCapture log;
    auto request = std::make_shared<Request>(ctx, "http://h/", log.logger);
    request->set_connection_type(restinio::http_connection_header_t::upgrade);
    EXPECT_EQ(request->build(),
              "GET / HTTP/1.1\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(log.hasError("Unsupported connection type 'upgrade', fallback to 'close'"));
}

// CR or LF in a header line would let a URL or a value from elsewhere write
// header lines of its own.
TEST(RequestText, LineBreaksInHeaderTextAreRefused)
{
    asio::io_context ctx;
    auto request = std::make_shared<Request>(ctx, "http://h/p");
    const std::string before = request->build();
    for (const std::string bad : {"a\r\nX-Injected: 1", "a\nb", "a\rb", "\r\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(request->set_header_field(restinio::http_field_t::user_agent, bad), std::invalid_argument);
        EXPECT_THROW(request->set_target("/p" + bad), std::invalid_argument);
        EXPECT_THROW(request->set_header(restinio::http_request_header_t(restinio::http_method_get(), bad)),
                     std::invalid_argument);
    }
    EXPECT_EQ(request->build(), before);
    EXPECT_THROW(std::make_shared<Request>(ctx, "http://h/p\r\nX-Injected: 1"), std::invalid_argument);
    EXPECT_THROW(std::make_shared<Request>(ctx, std::make_shared<Resolver>(ctx, "h\r\nX: 1", "80"), "/"),
                 std::invalid_argument);

    // A host from the URL reaches the Host line only at connect time.
    TestServer server(ctx, TestServer::Mode::Plain);
    auto badHost = std::make_shared<Request>(ctx, "http://a\r\nX-Injected: 1:" + std::to_string(server.port()) + "/");
    auto result = connectTo(ctx, badHost, server.endpoints());
    EXPECT_EQ(result.ec, asio::error::invalid_argument);
    EXPECT_EQ(badHost->build().find("X-Injected"), std::string::npos);
}

TEST(RequestText, NumbersStartAtOneAndFollowEachOther)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            asio::io_context ctx;
            auto a = std::make_shared<Request>(ctx, "http://h/");
            auto b = std::make_shared<Request>(ctx, Endpoints {V4});
            std::exit(a->id() == 1 && b->id() == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(RequestText, GettersShowTheResolverUrl)
{
    asio::io_context ctx;
    auto request = std::make_shared<Request>(ctx, "https://h:8443/a#f");
    EXPECT_EQ(request->get_url().protocol, "https");
    EXPECT_EQ(request->get_url().host, "h");
    EXPECT_EQ(request->get_url().service, "8443");
    EXPECT_FALSE(request->get_connection());
    auto conn = std::make_shared<Connection>(ctx, false);
    request->set_connection(conn);
    EXPECT_EQ(request->get_connection(), conn);
}

// ---- The exchange ----

using http_test::HttpTestServer;
using http_test::Script;
using http_test::Step;
using http_test::sendSplit;

// What the done callback saw; every exchange must call it exactly once.
struct Outcome {
    int calls {0};
    Response response;
};

std::shared_ptr<Outcome> watch(const std::shared_ptr<Request>& request)
{
    auto outcome = std::make_shared<Outcome>();
    request->add_on_done_callback([outcome](const Response& response) {
        outcome->calls++;
        outcome->response = response;
    });
    return outcome;
}

// Sends the request and runs the loop until it is done, then a little more so
// that a second done call would show.
std::shared_ptr<Outcome> runExchange(asio::io_context& ctx, const std::shared_ptr<Request>& request,
                                  std::chrono::milliseconds limit = 10s)
{
    auto outcome = watch(request);
    request->send();
    runUntil(ctx, [&] { return outcome->calls > 0; }, limit);
    ctx.restart();
    ctx.run_for(50ms);
    return outcome;
}

const std::string OK_HELLO = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

std::string redirectTo(unsigned status, const std::string& location)
{
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}


// The request line is split at spaces: a target with a space, a TAB or
// another control character is refused like a line break, and nothing is sent.
TEST(RequestText, SpacesAndControlsInTheTargetAreRefused)
{
    asio::io_context ctx;
    auto request = std::make_shared<Request>(ctx, "http://h/p");
    const std::string before = request->build();
    for (const std::string& bad : std::vector<std::string> {"/a b", "/a\tb", std::string("/a\0b", 4), "/a\x01", "/a\x1f", "/a\x7f", "/a\x80\x7f"}) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        EXPECT_THROW(request->set_target(bad), std::invalid_argument);
        EXPECT_THROW(request->set_header(restinio::http_request_header_t(restinio::http_method_get(), bad)),
                     std::invalid_argument);
        EXPECT_THROW(std::make_shared<Request>(ctx, "http://h" + bad), std::invalid_argument);
        EXPECT_THROW(std::make_shared<Request>(ctx, std::make_shared<Resolver>(ctx, "h", "80"), bad),
                     std::invalid_argument);
    }
    EXPECT_THROW(request->set_target(" /a"), std::invalid_argument);
    EXPECT_EQ(request->build(), before);
    // Percent-encoded and non-ASCII bytes are the server's to read.
    EXPECT_NO_THROW(request->set_target("/a%20b/\xc3\xa9?q=1&r=%09"));

    // A redirect to such a target ends the chain without a second request.
    HttpTestServer server(ctx, {{Step::request(), Step::send("HTTP/1.1 302 Found\r\nLocation: /a b\r\nContent-Length: 0\r\n\r\n")},
                                {Step::request(), Step::send(OK_HELLO)}});
    LogCapture log;
    auto out = runExchange(ctx, std::make_shared<Request>(ctx, server.url("/start"), log.logger));
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(out->response.status_code, 302u);
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_TRUE(log.hasError("can't follow redirect to "));
}

TEST(Exchange, BodiesOfEveryFramingArriveWholeHoweverSplit)
{
    struct Case {
        const char* name;
        std::string response;
        bool closeAfter;
        std::string body;
    };
    const std::vector<Case> cases {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-A: 1\r\n\r\nhello world", false, "hello world"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         false, "hello world"},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\nhello world", true, "hello world"},
        {"empty body", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", false, ""},
        // Lines ended by a bare LF, on a connection the server keeps open:
        // the parser, not a search for CR LF CR LF, finds the header end.
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 11\nX-A: 1\n\nhello world", false, "hello world"},
        {"mixed line ends", "HTTP/1.1 200 OK\r\nContent-Length: 11\nX-A: 1\r\n\nhello world", false, "hello world"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1000), size_t(1), size_t(3), size_t(7)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            asio::io_context ctx;
            Script script = Script {Step::request()} + sendSplit(c.response, piece, 2ms);
            if (c.closeAfter)
                script.push_back(Step::close());
            HttpTestServer server(ctx, {script});
            LogCapture log;
            auto request = std::make_shared<Request>(ctx, server.url("/p"), log.logger);
            auto out = runExchange(ctx, request);
            EXPECT_EQ(out->calls, 1);
            EXPECT_EQ(out->response.status_code, c.response.find("204") != std::string::npos ? 204u : 200u);
            EXPECT_EQ(out->response.body, c.body);
            EXPECT_EQ(out->response.headers["X-A"], "1");
            EXPECT_FALSE(out->response.aborted);
            EXPECT_TRUE(log.errors.empty()) << log.errors.front();
            EXPECT_TRUE(LogCapture::has(log.debugs, "done with status code "));
            EXPECT_EQ(server.received(), "GET /p HTTP/1.1\r\nAccept: text/html\r\nHost: 127.0.0.1:"
                                             + std::to_string(server.port())
                                             + "\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n");
        }
    }
}

// A close before the end of the answer, or before any byte of it, loses it:
// status 0 and no abort flag, at once, without reading again. A reset after
// the status line is no answer either, though the status was parsed.
TEST(Exchange, CloseBeforeTheEndLosesTheResponse)
{
    struct Case {
        const char* name;
        std::string partial;
        bool reset;
    };
    const std::vector<Case> cases {
        {"nothing sent", "", false},
        {"half a status line", "HTTP/1.1 20", false},
        {"header block cut", "HTTP/1.1 200 OK\r\nContent-Len", false},
        {"short of the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false},
        {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false},
        {"reset short of the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true},
        {"reset in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true},
        {"reset in a body read until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        Script script {Step::request()};
        if (!c.partial.empty())
            script.push_back(Step::send(c.partial));
        script.push_back(Step::pause(20ms));
        script.push_back(c.reset ? Step::reset() : Step::close());
        HttpTestServer server(ctx, {script});
        LogCapture log;
        auto request = std::make_shared<Request>(ctx, server.url(), log.logger);
        auto start = std::chrono::steady_clock::now();
        auto out = runExchange(ctx, request, 3s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_EQ(out->calls, 1);
        EXPECT_EQ(out->response.status_code, 0u);
        EXPECT_FALSE(out->response.aborted);
        EXPECT_TRUE(log.hasError("end with error: ")) << c.name;
        EXPECT_FALSE(request->get_connection()->is_open());
    }
}

TEST(Exchange, BadResponseEndsWithAParseError)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n")}});
    LogCapture log;
    auto out = runExchange(ctx, std::make_shared<Request>(ctx, server.url(), log.logger));
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(out->response.status_code, 0u);
    EXPECT_TRUE(log.hasError("Error parsing HTTP: "));
}

// A header block that never ends costs a bounded buffer, then ends the exchange.
TEST(Exchange, EndlessHeaderBlockIsCutOff)
{
    asio::io_context ctx;
    Script script {Step::request(), Step::send("HTTP/1.1 200 OK\r\n")};
    const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    std::string block;
    for (int i = 0; i < 64; i++)
        block += line;
    for (size_t sent = 0; sent < MAX_BUFFERED_INPUT + block.size(); sent += block.size())
        script.push_back(Step::send(block));
    HttpTestServer server(ctx, {script});
    LogCapture log;
    auto out = runExchange(ctx, std::make_shared<Request>(ctx, server.url(), log.logger));
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(out->response.status_code, 0u);
    EXPECT_TRUE(out->response.headers.empty());
    EXPECT_TRUE(log.hasError("end with error: "));
}

TEST(Exchange, HeaderTwiceKeepsTheLastValueUnderItsReceivedName)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(),
                                 Step::send("HTTP/1.1 200 OK\r\nX-Twice: first\r\nx-case: a\r\nX-Twice: second\r\n"
                                            "Content-Length: 0\r\n\r\n")}});
    auto out = runExchange(ctx, std::make_shared<Request>(ctx, server.url()));
    EXPECT_EQ(out->response.headers["X-Twice"], "second");
    EXPECT_EQ(out->response.headers["x-case"], "a");
    EXPECT_EQ(out->response.headers.count("X-Case"), 0u);
}

TEST(Exchange, ConnectionStaysOpenOnlyWhenTheAnswerAllowsIt)
{
    struct Case {
        const char* name;
        restinio::http_connection_header_t sent;
        std::string response;
        bool open;
    };
    using restinio::http_connection_header_t;
    const std::vector<Case> cases {
        {"1.1 default", http_connection_header_t::close, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"1.1 close", http_connection_header_t::keep_alive,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false},
        {"1.0 plain", http_connection_header_t::keep_alive, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"1.0 keep-alive", http_connection_header_t::close,
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        HttpTestServer server(ctx, {{Step::request(), Step::send(c.response)}});
        auto request = std::make_shared<Request>(ctx, server.url());
        request->set_connection_type(c.sent);
        auto out = runExchange(ctx, request);
        EXPECT_EQ(out->response.body, "ok");
        EXPECT_EQ(request->get_connection()->is_open(), c.open);
    }
}

// An open connection given to a request carries its exchange, with no new connect.
TEST(Exchange, GivenOpenConnectionIsReused)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(OK_HELLO), Step::request(), Step::send(OK_HELLO)}});
    auto first = std::make_shared<Request>(ctx, server.url("/1"));
    ASSERT_EQ(runExchange(ctx, first)->response.body, "hello");
    auto second = std::make_shared<Request>(ctx, server.url("/2"));
    second->set_connection(first->get_connection());
    auto out = runExchange(ctx, second);
    EXPECT_EQ(out->response.body, "hello");
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_NE(server.received().find("GET /2 HTTP/1.1\r\n"), std::string::npos);
}

TEST(Exchange, StatesComeInOrderAndDoneCallbackReplacesStateChange)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send(OK_HELLO)}});
    auto request = std::make_shared<Request>(ctx, server.url());
    std::vector<Request::State> states;
    int dones = 0;
    request->add_on_done_callback([&](const Response&) { dones++; });
    request->add_on_state_change_callback([&](Request::State s, const Response&) { states.push_back(s); });
    unsigned status = 0;
    request->add_on_status_callback([&](unsigned s) { status = s; });
    request->send();
    ASSERT_TRUE(runUntil(ctx, [&] { return !states.empty() && states.back() == Request::State::Done; }));
    using S = Request::State;
    EXPECT_EQ(states, (std::vector<S> {S::Started, S::Writing, S::Reading, S::HeadersParsed, S::Done}));
    EXPECT_EQ(dones, 0);
    EXPECT_EQ(status, 200u);

    // And the reverse: the done callback set last is the one called.
    auto second = std::make_shared<Request>(ctx, server.url());
    int changes = 0;
    second->add_on_state_change_callback([&](Request::State, const Response&) { changes++; });
    auto out = watch(second);
    second->send();
    runUntil(ctx, [&] { return out->calls > 0; });
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(out->calls, 1);
}

TEST(Exchange, BodyCallbackTakesTheBodyInstead)
{
    asio::io_context ctx;
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
    HttpTestServer server(ctx, {Script {Step::request()} + sendSplit(chunked, 4, 2ms)});
    auto request = std::make_shared<Request>(ctx, server.url());
    std::string streamed;
    request->add_on_body_callback([&](const char* at, size_t n) { streamed.append(at, n); });
    auto out = runExchange(ctx, request);
    EXPECT_EQ(streamed, "abcdef");
    EXPECT_EQ(out->response.body, "");
    EXPECT_EQ(out->response.status_code, 200u);
}

TEST(Exchange, JsonFormsParseTheAnswer)
{
    asio::io_context ctx;
    auto answer = [](const std::string& body) {
        return Script {Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size())
                                                   + "\r\n\r\n" + body)};
    };
    HttpTestServer good(ctx, {answer("{\"a\":2}")});
    HttpTestServer bad(ctx, {answer("{not json")});
    struct Got {
        int calls {0};
        Json::Value value;
        unsigned status {0};
    };
    auto run = [&](const std::shared_ptr<Request>& r, Got& got) {
        r->send();
        runUntil(ctx, [&] { return got.calls > 0; });
    };
    auto jsonCb = [](Got& got) {
        return [&got](Json::Value v, const Response& r) {
            got.calls++;
            got.value = std::move(v);
            got.status = r.status_code;
        };
    };
    LogCapture log;
    Got g1, g2, g3;
    Json::Value post;
    post["k"] = "v";
    auto r1 = std::make_shared<Request>(ctx, good.url("/j"), post, jsonCb(g1), log.logger);
    run(r1, g1);
    EXPECT_EQ(g1.value["a"].asInt(), 2);
    EXPECT_NE(good.received().find("\r\n\r\n" + Json::writeString(Json::StreamWriterBuilder {}, post)),
              std::string::npos);
    auto r2 = std::make_shared<Request>(ctx, bad.url("/j"), jsonCb(g2), log.logger);
    run(r2, g2);
    EXPECT_EQ(g2.calls, 1);
    EXPECT_EQ(g2.status, 200u);
    EXPECT_TRUE(log.hasError("[http:request:" + std::to_string(r2->id()) + "] can't parse response to json"));
    // No answer at all: a null value.
    tcp::acceptor closed(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = closed.local_endpoint().port();
    closed.close();
    auto r3 = std::make_shared<Request>(ctx, "http://127.0.0.1:" + std::to_string(port) + "/", jsonCb(g3));
    run(r3, g3);
    EXPECT_EQ(g3.calls, 1);
    EXPECT_EQ(g3.status, 0u);
    EXPECT_TRUE(g3.value.isNull());
}

// Every way of not getting an answer ends once with status 0.
TEST(Exchange, FailuresBeforeAnAnswerEndWithStatusZero)
{
    asio::io_context ctx;
    tcp::acceptor closed(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto refused = closed.local_endpoint().port();
    closed.close();
    HttpTestServer tlsPeerSilent(ctx, {{}});
    CaEnvironment env;
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Request>(std::shared_ptr<Logger>)> make;
        std::string error;
        std::string why; // the start of Response::error
    };
    const std::vector<Case> cases {
        {"refused", [&](std::shared_ptr<Logger> l) {
             return std::make_shared<Request>(ctx, "http://127.0.0.1:" + std::to_string(refused) + "/", l);
         }, "connect failed with all endpoints", "connect to 127.0.0.1:" + std::to_string(refused) + ": Connection refused"},
        {"no endpoints", [&](std::shared_ptr<Logger> l) { return std::make_shared<Request>(ctx, Endpoints {}, false, l); },
         "connect: no endpoints provided", "no address to connect to"},
        {"name not found", [&](std::shared_ptr<Logger> l) {
             return std::make_shared<Request>(ctx, "http://lorvane-test.invalid/", l);
         }, "resolve error: ", "resolve lorvane-test.invalid: "},
        {"bad CA file", [&](std::shared_ptr<Logger> l) {
             CaEnvironment::set(env.caFile + ".missing", "");
             return std::make_shared<Request>(ctx, "https://127.0.0.1:" + std::to_string(tlsPeerSilent.port()) + "/", l);
         }, "can't make connection: ", "TLS: "},
        {"TLS peer silent", [&](std::shared_ptr<Logger> l) {
             CaEnvironment::set(env.otherCaFile, "");
             return std::make_shared<Request>(ctx, "https://127.0.0.1:" + std::to_string(tlsPeerSilent.port()) + "/", l);
         }, "", "TLS: no handshake within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto request = c.make(log.logger);
        request->set_timeout(1s);
        std::shared_ptr<Outcome> out;
        EXPECT_NO_THROW(out = runExchange(ctx, request, 40s));
        CaEnvironment::clear();
        EXPECT_EQ(out->calls, 1);
        EXPECT_EQ(out->response.status_code, 0u);
        EXPECT_FALSE(out->response.aborted);
        if (!c.error.empty()) {
            EXPECT_TRUE(log.hasError(c.error));
        }
        EXPECT_TRUE(log.hasError("end with error: "));
        EXPECT_EQ(out->response.error.substr(0, c.why.size()), c.why);
        EXPECT_EQ(out->response.error.find('\n'), std::string::npos);
    }
}

// Response::error says in one line why no whole answer came; it is empty
// when one came, whatever its status.
TEST(Exchange, ErrorSaysWhyNoAnswerCame)
{
    asio::io_context ctx;
    const auto& ids = identities();
    asio::ssl::context tls(asio::ssl::context::tls_server);
    serveAs(tls, ids.server);
    // The certificate names localhost and 127.0.0.1 only.
    HttpTestServer otherName(ctx, {{Step::request(), Step::send(OK_HELLO)}}, &tls,
                             tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    HttpTestServer tlsServer(ctx, {{Step::request(), Step::send(OK_HELLO)}}, &tls);
    const std::string pad = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    std::string bigBlock = "HTTP/1.1 200 OK\r\n";
    while (bigBlock.size() < 100 * 1024)
        bigBlock += pad;
    struct Case {
        const char* name;
        Script script;
        std::string why;
        std::shared_ptr<crypto::Certificate> ca {};
        HttpTestServer* server {nullptr};
    };
    const std::vector<Case> cases {
        {"answer", {Step::request(), Step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")}, ""},
        {"silent", {Step::request()}, "no response within 1 s"},
        {"closed at once", {Step::request(), Step::close()}, "connection closed without a response"},
        {"cut short", {Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), Step::close()},
         "connection closed before the end of the response"},
        {"reset", {Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), Step::pause(20ms),
                   Step::reset()}, "receive: Connection reset by peer"},
        {"not HTTP", {Step::request(), Step::send("NOT HTTP AT ALL\r\n\r\n")}, "bad HTTP response: "},
        {"header block too large", {Step::request(), Step::send(bigBlock)}, "response header block larger than 80 KiB"},
        {"redirect without Location", {Step::request(), Step::send("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n")},
         "redirect without a Location"},
        {"host name mismatch", {}, "TLS: certificate host name mismatch", ids.ca.second, &otherName},
        {"untrusted", {}, "TLS: certificate not trusted: ", ids.otherCa.second, &tlsServer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HttpTestServer> own;
        std::string url;
        if (c.server) {
            url = "https://" + c.server->endpoints().front().address().to_string() + ":"
                  + std::to_string(c.server->port()) + "/";
        } else {
            own = std::make_unique<HttpTestServer>(ctx, std::vector<Script> {c.script});
            url = own->url();
        }
        auto request = std::make_shared<Request>(ctx, url);
        request->set_timeout(1s);
        if (c.ca)
            request->set_certificate_authority(c.ca);
        auto out = runExchange(ctx, request, 10s);
        EXPECT_EQ(out->calls, 1);
        EXPECT_EQ(out->response.error.substr(0, c.why.size()), c.why) << out->response.error;
        if (c.why.empty()) {
            EXPECT_EQ(out->response.error, "");
        }
    }
}

// A server that accepts and never answers, or stops in the middle, must not
// hold the exchange for ever.
TEST(Exchange, SilentServerEndsWithTheResponseDeadline)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request()},
                                {Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc")}});
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        LogCapture log;
        auto request = std::make_shared<Request>(ctx, server.url(), log.logger);
        request->set_timeout(1s);
        auto start = std::chrono::steady_clock::now();
        auto out = runExchange(ctx, request, 5s);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out->calls, 1);
        EXPECT_EQ(out->response.status_code, 0u);
        EXPECT_FALSE(out->response.aborted);
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 3s);
        EXPECT_TRUE(log.hasError("no response bytes within 1 s"));
        EXPECT_FALSE(request->get_connection()->is_open());
    }

    // Bytes that keep coming re-arm the deadline; turned off, it never fires.
    Script slow {Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n")};
    for (int i = 0; i < 3; i++)
        slow = slow + Script {Step::pause(600ms), Step::send("x")};
    HttpTestServer trickle(ctx, {slow});
    auto request = std::make_shared<Request>(ctx, trickle.url());
    request->set_timeout(1s);
    EXPECT_EQ(runExchange(ctx, request, 5s)->response.body, "xxx");

    HttpTestServer late(ctx, {{Step::request(), Step::pause(1500ms), Step::send(OK_HELLO)}});
    auto longPoll = std::make_shared<Request>(ctx, late.url());
    longPoll->set_timeout(1s);
    longPoll->set_response_timeout(0s);
    EXPECT_EQ(runExchange(ctx, longPoll, 5s)->response.body, "hello");
}

TEST(Exchange, CancelWhileConnectingEndsAtOnceAsAborted)
{
    asio::io_context ctx;
    // Accepts TCP and never speaks TLS: the handshake waits.
    HttpTestServer silent(ctx, {{}});
    struct Case {
        const char* name;
        std::string url;
        std::chrono::milliseconds cancelAfter;
    };
    const std::vector<Case> cases {
        {"before the resolver answered", "http://localhost:" + std::to_string(silent.port()) + "/", 0ms},
        {"during the TCP connect", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", 0ms},
        {"during the TLS handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", 200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = std::make_shared<Request>(ctx, c.url);
        request->set_certificate_authority(identities().ca.second);
        auto out = watch(request);
        request->send();
        if (c.cancelAfter.count()) {
            ctx.restart();
            ctx.run_for(c.cancelAfter);
        }
        EXPECT_EQ(out->calls, 0);
        auto start = std::chrono::steady_clock::now();
        request->cancel();
        runUntil(ctx, [&] { return out->calls > 0; }, 5s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ctx.restart();
        ctx.run_for(50ms);
        EXPECT_EQ(out->calls, 1);
        EXPECT_TRUE(out->response.aborted);
        EXPECT_EQ(out->response.status_code, 0u);
    }

    // After the end, cancel only closes the connection.
    HttpTestServer server(ctx, {{Step::request(), Step::send(OK_HELLO)}});
    auto done = std::make_shared<Request>(ctx, server.url());
    auto out = runExchange(ctx, done);
    ASSERT_TRUE(done->get_connection()->is_open());
    done->cancel();
    ctx.restart();
    ctx.run_for(50ms);
    EXPECT_FALSE(done->get_connection()->is_open());
    EXPECT_EQ(out->calls, 1);
    EXPECT_FALSE(out->response.aborted);
}

// cancel() from the body callback, while the response is being read.
TEST(Exchange, CancelFromTheBodyCallbackEndsAsAborted)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                             "5\r\nfirst\r\n"),
                                 Step::pause(50ms), Step::send("6\r\nsecond\r\n")}});
    auto request = std::make_shared<Request>(ctx, server.url());
    std::string body;
    std::weak_ptr<Request> weak = request;
    request->add_on_body_callback([&](const char* at, size_t length) {
        body.append(at, length);
        if (auto r = weak.lock())
            r->cancel();
    });
    auto out = runExchange(ctx, request);
    EXPECT_EQ(out->calls, 1);
    EXPECT_TRUE(out->response.aborted);
    EXPECT_EQ(body, "first");
}

// cancel() from another thread than the loop's, during the TLS handshake.
TEST(Exchange, CancelFromAnotherThreadEndsTheHandshake)
{
    asio::io_context ctx;
    HttpTestServer silent(ctx, {{}});
    auto request = std::make_shared<Request>(ctx, "https://127.0.0.1:" + std::to_string(silent.port()) + "/");
    request->set_certificate_authority(identities().ca.second);
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool aborted = false;
    request->add_on_done_callback([&](const Response& r) {
        std::lock_guard<std::mutex> lock(m);
        calls++;
        aborted = r.aborted;
        cv.notify_all();
    });
    auto work = asio::make_work_guard(ctx);
    request->send();
    std::thread loop([&] { ctx.run(); });
    std::this_thread::sleep_for(200ms); // the handshake is under way
    request->cancel();
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return calls > 0; }));
    }
    work.reset();
    ctx.stop();
    loop.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(aborted);
}

TEST(Exchange, DestroyedBeforeItsEndCallsDoneOnceNotAborted)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc")}});
    LogCapture log;
    auto request = std::make_shared<Request>(ctx, server.url(), log.logger);
    auto out = watch(request);
    request->send();
    runUntil(ctx, [&] { return server.accepted() == 1 && server.received().size() > 10; });
    ctx.restart();
    ctx.run_for(50ms);
    EXPECT_EQ(out->calls, 0);
    request.reset();
    EXPECT_EQ(out->calls, 1);
    EXPECT_FALSE(out->response.aborted);
    EXPECT_EQ(out->response.status_code, 200u);
    EXPECT_TRUE(log.hasError("end with error: "));
    ctx.restart();
    ctx.run_for(100ms); // later completions find no request
    EXPECT_EQ(out->calls, 1);
}

// await() from another thread while the loop runs the exchange.
TEST(Exchange, AwaitReturnsTheResponseOnAnotherThread)
{
    asio::io_context ctx;
    HttpTestServer server(ctx, {{Step::request(), Step::pause(50ms), Step::send(OK_HELLO)}});
    auto request = std::make_shared<Request>(ctx, server.url());
    auto work = asio::make_work_guard(ctx);
    request->send();
    std::thread loop([&] { ctx.run(); });
    const Response& response = request->await();
    EXPECT_EQ(response.status_code, 200u);
    EXPECT_EQ(response.body, "hello");
    work.reset();
    ctx.stop();
    loop.join();
}

TEST(Exchange, ExpectContinueSendsTheBodyAfterANon200HeaderBlock)
{
    asio::io_context ctx;
    HttpTestServer interim(ctx, {{Step::request(), Step::send("HTTP/1.1 100 Continue\r\n\r\n"), Step::await("payload\r\n"),
                                  Step::send("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone")}});
    HttpTestServer direct(ctx, {{Step::request(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}});
    auto make = [&](const HttpTestServer& s) {
        auto r = std::make_shared<Request>(ctx, s.url("/up"));
        r->set_method(restinio::http_method_post());
        r->set_header_field(restinio::http_field_t::expect, "100-continue");
        r->set_body("payload");
        return r;
    };
    auto r1 = make(interim);
    std::vector<Request::State> states;
    r1->add_on_state_change_callback([&](Request::State s, const Response&) { states.push_back(s); });
    r1->send();
    ASSERT_TRUE(runUntil(ctx, [&] { return !states.empty() && states.back() == Request::State::Done; }));
    using S = Request::State;
    EXPECT_EQ(states, (std::vector<S> {S::Started, S::Writing, S::Reading, S::HeadersParsed, S::Writing, S::Reading,
                                       S::HeadersParsed, S::Done}));
    const std::string& got = interim.received();
    auto headerEnd = got.find("\r\n\r\n");
    EXPECT_EQ(got.substr(headerEnd + 4), "payload\r\n");
    EXPECT_EQ(got.find("Content-Length"), std::string::npos);

    auto r2 = make(direct);
    auto out = runExchange(ctx, r2);
    EXPECT_EQ(out->response.body, "ok");
    EXPECT_EQ(direct.received().find("payload"), std::string::npos);
}

// 1xx answers other than 101 come before the answer: they are skipped, their
// headers are not the response's and the status callback sees only the answer.
TEST(Exchange, InterimAnswersAreSkipped)
{
    const std::string final = "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        const char* name;
        std::string interim;
    };
    const std::vector<Case> cases {
        {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"103 Early Hints", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"},
        {"two of them", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"},
        {"bare line feeds", "HTTP/1.1 100 Continue\n\n"},
    };
    for (const auto& c : cases) {
        for (bool apart : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (apart ? ", sent apart" : ", sent together"));
            asio::io_context ctx;
            Script script {Step::request()};
            if (apart)
                script = script + Script {Step::send(c.interim), Step::pause(30ms), Step::send(final)};
            else
                script.push_back(Step::send(c.interim + final));
            HttpTestServer server(ctx, {script});
            auto request = std::make_shared<Request>(ctx, server.url());
            request->set_timeout(5s);
            std::vector<unsigned> statuses;
            request->add_on_status_callback([&](unsigned status) { statuses.push_back(status); });
            auto out = runExchange(ctx, request);
            EXPECT_EQ(out->calls, 1);
            EXPECT_EQ(out->response.status_code, 200u);
            EXPECT_EQ(out->response.body, "hello");
            EXPECT_EQ(out->response.error, "");
            EXPECT_EQ(out->response.headers, (std::map<std::string, std::string> {{"Content-Length", "5"}, {"X-Final", "1"}}));
            EXPECT_EQ(statuses, std::vector<unsigned> {200});
        }
    }

    // An endless run of them ends the exchange instead.
    asio::io_context ctx;
    std::string many;
    for (unsigned i = 0; i <= MAX_INTERIM_ANSWERS; i++)
        many += "HTTP/1.1 102 Processing\r\n\r\n";
    HttpTestServer endless(ctx, {{Step::request(), Step::send(many + final)}});
    HttpTestServer enough(ctx, {{Step::request(), Step::send(many.substr(many.find("HTTP", 1)) + final)}});
    auto out = runExchange(ctx, std::make_shared<Request>(ctx, endless.url()));
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(out->response.status_code, 0u);
    EXPECT_EQ(out->response.error, "more than 16 interim answers");
    EXPECT_EQ(runExchange(ctx, std::make_shared<Request>(ctx, enough.url()))->response.body, "hello");

    // 101 is an answer: the connection then speaks another protocol.
    HttpTestServer upgrade(ctx, {{Step::request(), Step::send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n"
                                                              "Connection: Upgrade\r\n\r\n")}});
    out = runExchange(ctx, std::make_shared<Request>(ctx, upgrade.url()));
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(out->response.status_code, 101u);

    // With Expect, a final answer that comes first is the answer, and the
    // withheld body stays unsent.
    HttpTestServer refuse(ctx, {{Step::request(), Step::send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno")}});
    auto post = std::make_shared<Request>(ctx, refuse.url("/up"));
    post->set_method(restinio::http_method_post());
    post->set_header_field(restinio::http_field_t::expect, "100-continue");
    post->set_body("payload");
    post->set_timeout(5s);
    out = runExchange(ctx, post);
    EXPECT_EQ(out->response.status_code, 417u);
    EXPECT_EQ(out->response.body, "no");
    EXPECT_EQ(refuse.received().find("payload"), std::string::npos);
}

// An IPv6 literal keeps its brackets in the Host field and in the URL a
// relative redirect leads to.
TEST(Exchange, Ipv6LiteralKeepsItsBrackets)
{
    EXPECT_EQ(Request::getRelativePath(Url("http://[::1]:8080/a"), "b"), "http://[::1]:8080/ab");
    EXPECT_EQ(Request::getRelativePath(Url("https://[fd00::2]/a"), "/n?x"), "https://[fd00::2]/n?x");
    asio::io_context ctx;
    auto poll = std::make_shared<Request>(ctx, std::make_shared<Resolver>(ctx, "::1", "8080"), "/sub");
    EXPECT_NE(poll->build().find("\r\nHost: [::1]:8080\r\n"), std::string::npos) << poll->build();

    std::unique_ptr<HttpTestServer> server;
    try {
        server = std::make_unique<HttpTestServer>(
            ctx, std::vector<Script> {{Step::request(), Step::send(redirectTo(302, "/next"))},
                                      {Step::request(), Step::send(OK_HELLO)}},
            nullptr, tcp::endpoint(asio::ip::make_address("::1"), 0));
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    const std::string authority = "[::1]:" + std::to_string(server->port());
    LogCapture log;
    auto out = runExchange(ctx, std::make_shared<Request>(ctx, "http://" + authority + "/first", log.logger));
    EXPECT_EQ(out->response.status_code, 200u) << ::testing::PrintToString(log.errors);
    EXPECT_EQ(out->response.body, "hello");
    ASSERT_EQ(server->accepted(), 2u);
    EXPECT_TRUE(LogCapture::has(log.warnings, "redirect to http://" + authority + "/next"));
    for (size_t i = 0; i < 2; i++)
        EXPECT_NE(server->received(i).find("\r\nHost: " + authority + "\r\n"), std::string::npos) << server->received(i);
    EXPECT_EQ(server->received(1).substr(0, 19), "GET /next HTTP/1.1\r");
}

// The Host field names the port unless it is the protocol's own. Ports 80
// and 443 are bound only inside the test network namespace.
TEST(Exchange, HostNamesThePortUnlessItIsTheProtocolDefault)
{
    if (!std::getenv("LORVANE_NETNS"))
        GTEST_SKIP() << "binds ports 80 and 443: run inside scripts/netns-run.sh";
    asio::io_context ctx;
    const auto& ids = identities();
    asio::ssl::context tls(asio::ssl::context::tls_server);
    serveAs(tls, ids.server);
    struct Case {
        bool https;
        unsigned short port;
        std::string host;
    };
    const std::vector<Case> cases {
        {false, 80, "127.0.0.1"},
        {true, 443, "127.0.0.1"},
        {true, 80, "127.0.0.1:80"},
        {false, 443, "127.0.0.1:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.https ? "https:" : "http:") + std::to_string(c.port));
        HttpTestServer server(ctx, {{Step::request(), Step::send(OK_HELLO)}}, c.https ? &tls : nullptr,
                              tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.port));
        auto request = std::make_shared<Request>(ctx, server.url("/h"));
        request->set_certificate_authority(ids.ca.second);
        auto out = runExchange(ctx, request);
        ASSERT_EQ(out->response.status_code, 200u);
        EXPECT_NE(server.received().find("\r\nHost: " + c.host + "\r\n"), std::string::npos) << server.received();
    }
}

// ---- Redirects ----


TEST(Redirect, LocationFormsLeadToTheirUrl)
{
    asio::io_context ctx;
    HttpTestServer target(ctx, {{Step::request(), Step::send(OK_HELLO)}});
    const std::string other = "127.0.0.1:" + std::to_string(target.port());
    struct Case {
        std::string from, location, requestLine;
        bool otherServer;
    };
    const std::vector<Case> cases {
        {"/a", "/next", "GET /next HTTP/1.1", false},
        {"/a", "next", "GET /anext HTTP/1.1", false},
        {"", "next", "GET /next HTTP/1.1", false},
        {"/a", "http://" + other + "/abs?q=1", "GET /abs?q=1 HTTP/1.1", true},
        {"/a", "//" + other + "/net", "GET /net HTTP/1.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        HttpTestServer first(ctx, {{Step::request(), Step::send(redirectTo(302, c.location))},
                                   {Step::request(), Step::send(OK_HELLO)}});
        size_t before = target.accepted();
        LogCapture log;
        auto out = runExchange(ctx, std::make_shared<Request>(ctx, first.url(c.from), log.logger));
        EXPECT_EQ(out->calls, 1);
        EXPECT_EQ(out->response.status_code, 200u);
        EXPECT_EQ(out->response.body, "hello");
        EXPECT_TRUE(LogCapture::has(log.warnings, "redirect to "));
        const std::string& got = c.otherServer ? target.received(before) : first.received(1);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.requestLine);
        EXPECT_NE(got.find("Host: " + (c.otherServer ? other : "127.0.0.1:" + std::to_string(first.port()))),
                  std::string::npos);
    }
}

TEST(Redirect, FiveAreFollowedAndTheSixthEndsTheChain)
{
    for (unsigned redirects : {5u, 6u}) {
        SCOPED_TRACE(redirects);
        asio::io_context ctx;
        std::vector<Script> scripts;
        for (unsigned i = 0; i < redirects; i++)
            scripts.push_back({Step::request(), Step::send(redirectTo(i % 2 ? 301 : 302, "/r" + std::to_string(i + 1)))});
        scripts.push_back({Step::request(), Step::send(OK_HELLO)});
        HttpTestServer server(ctx, scripts);
        LogCapture log;
        auto out = runExchange(ctx, std::make_shared<Request>(ctx, server.url("/r0"), log.logger));
        EXPECT_EQ(out->calls, 1);
        EXPECT_FALSE(out->response.aborted);
        if (redirects == 5) {
            EXPECT_EQ(out->response.status_code, 200u);
            EXPECT_EQ(out->response.body, "hello");
            EXPECT_EQ(server.accepted(), 6u);
        } else {
            EXPECT_EQ(out->response.status_code, 301u);
            EXPECT_EQ(server.accepted(), 6u);
            EXPECT_TRUE(log.hasError("end with error: " + make_error_code(asio::error::connection_aborted).message()))
                << ::testing::PrintToString(log.errors);
        }
    }
}

TEST(Redirect, OnlyMovedAndFoundAreFollowedAndBothNeedALocation)
{
    asio::io_context ctx;
    struct Case {
        std::string response;
        unsigned status;
        bool missingLocation;
    };
    const std::vector<Case> cases {
        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302, true},
        {"HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n", 301, true},
        {redirectTo(303, "/x"), 303, false},
        {redirectTo(307, "/x"), 307, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        HttpTestServer server(ctx, {{Step::request(), Step::send(c.response)}});
        LogCapture log;
        auto out = runExchange(ctx, std::make_shared<Request>(ctx, server.url(), log.logger));
        EXPECT_EQ(out->calls, 1);
        EXPECT_EQ(out->response.status_code, c.status);
        EXPECT_FALSE(out->response.aborted);
        EXPECT_EQ(server.accepted(), 1u);
        EXPECT_EQ(log.hasError("got redirect without location"), c.missingLocation);
    }
}

// One port that answers its first connection in plain HTTP, once `await`
// arrived, and the later ones over TLS with OK_HELLO: a redirect from http to
// https on the same host and port. Keeps what each connection received, in
// the clear.
class PlainThenTlsServer {
public:
    PlainThenTlsServer(asio::io_context& ctx, asio::ssl::context& tls, std::string await)
        : tls_(tls), await_(std::move(await)), acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        accept();
    }
    ~PlainThenTlsServer()
    {
        std::error_code ignored;
        acceptor_.close(ignored);
        for (auto& c : conns_)
            c->plain.close(ignored);
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    size_t accepted() const { return conns_.size(); }
    std::string received(size_t i) const { return conns_.at(i)->received; }

    std::string firstAnswer;

private:
    struct Conn {
        Conn(tcp::socket s, asio::ssl::context& tls) : plain(std::move(s)), secure(plain, tls) {}
        tcp::socket plain;
        asio::ssl::stream<tcp::socket&> secure;
        std::array<char, 4096> buf {};
        std::string received, await, answer;
        bool answered {false};
    };

    void accept()
    {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (ec)
                return;
            auto c = std::make_shared<Conn>(std::move(socket), tls_);
            const bool first = conns_.empty();
            conns_.push_back(c);
            if (first) {
                c->await = await_;
                c->answer = firstAnswer;
                read(c->plain, c);
            } else {
                c->await = "\r\n\r\n";
                c->answer = OK_HELLO;
                c->secure.async_handshake(asio::ssl::stream_base::server, [c](const std::error_code& e) {
                    if (!e)
                        read(c->secure, c);
                });
            }
            accept();
        });
    }

    template <typename Stream>
    static void read(Stream& stream, const std::shared_ptr<Conn>& c)
    {
        stream.async_read_some(asio::buffer(c->buf), [&stream, c](const std::error_code& ec, size_t n) {
            if (ec)
                return;
            c->received.append(c->buf.data(), n);
            if (!c->answered && c->received.find(c->await) != std::string::npos) {
                c->answered = true;
                asio::async_write(stream, asio::buffer(c->answer), [c](const std::error_code&, size_t) {});
            }
            read(stream, c);
        });
    }

    asio::ssl::context& tls_;
    std::string await_;
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Conn>> conns_;
};

// Credentials and the body set for one origin go only to that origin: the
// same host, port and protocol.
TEST(Redirect, AuthorizationAndBodyStayWithTheirOrigin)
{
    asio::io_context ctx;
    const auto& ids = identities();
    asio::ssl::context tls(asio::ssl::context::tls_server);
    serveAs(tls, ids.server);
    HttpTestServer other(ctx, {{Step::request(), Step::send(OK_HELLO)}});
    const std::string otherPort = std::to_string(other.port());
    // Where the second request lands: the origin's own port (plain, or TLS
    // on the same port), or the other server.
    enum class Lands { Origin, OriginOverTls, Other };
    struct Case {
        const char* name;
        std::string location; // "@" stands for the origin's port
        Lands lands;
        bool sameOrigin;
    };
    const std::vector<Case> cases {
        {"same origin", "/same", Lands::Origin, true},
        {"another port", "http://127.0.0.1:" + otherPort + "/x", Lands::Other, false},
        {"another host and port", "http://localhost:" + otherPort + "/x", Lands::Other, false},
        {"another host, same port", "http://localhost:@/x", Lands::Origin, false},
        {"https, same host and port", "https://127.0.0.1:@/x", Lands::OriginOverTls, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Script redirecting {Step::request(), Step::await("secret-body")};
        std::unique_ptr<HttpTestServer> origin;
        std::unique_ptr<PlainThenTlsServer> switching;
        std::string location = c.location;
        if (c.lands == Lands::OriginOverTls) {
            switching = std::make_unique<PlainThenTlsServer>(ctx, tls, "secret-body");
            location.replace(location.find('@'), 1, std::to_string(switching->port()));
            switching->firstAnswer = redirectTo(302, location);
        } else {
            origin = std::make_unique<HttpTestServer>(ctx, std::vector<Script> {redirecting, {Step::request(), Step::send(OK_HELLO)}});
            if (location.find('@') != std::string::npos)
                location.replace(location.find('@'), 1, std::to_string(origin->port()));
            origin->scripts()[0].push_back(Step::send(redirectTo(302, location)));
        }
        const unsigned short port = origin ? origin->port() : switching->port();
        size_t before = other.accepted();
        auto request = std::make_shared<Request>(ctx, "http://127.0.0.1:" + std::to_string(port) + "/login");
        request->set_method(restinio::http_method_post());
        request->set_auth("user", "pass");
        request->set_header_field(restinio::http_field_t::content_type, "text/plain");
        request->set_body("secret-body");
        CaEnvironment env;
        CaEnvironment::set(env.caFile, ""); // the redirected request trusts the system store
        auto out = runExchange(ctx, request);
        CaEnvironment::clear();
        ASSERT_EQ(out->response.status_code, 200u);
        const std::string second = c.lands == Lands::Other ? other.received(before)
            : origin                                       ? origin->received(1)
                                                           : switching->received(1);
        EXPECT_EQ(second.find("POST "), 0u) << second;
        EXPECT_NE(second.find("Content-Type: text/plain\r\n"), std::string::npos);
        EXPECT_EQ(second.find("Authorization: Basic dXNlcjpwYXNz\r\n") != std::string::npos, c.sameOrigin);
        EXPECT_EQ(second.find("secret-body") != std::string::npos, c.sameOrigin);
    }
}

TEST(Redirect, HttpsToHttpIsRefused)
{
    asio::io_context ctx;
    const auto& ids = identities();
    asio::ssl::context tls(asio::ssl::context::tls_server);
    serveAs(tls, ids.server);
    HttpTestServer plain(ctx, {{Step::request(), Step::send(OK_HELLO)}});
    const std::string plainUrl = plain.url("/down");
    HttpTestServer secure(ctx, {{Step::request(), Step::send(redirectTo(302, plainUrl))}}, &tls);
    const std::string networkPath = "//127.0.0.1:" + std::to_string(secure.port()) + "/ok";
    secure.scripts().push_back({Step::request(), Step::send(redirectTo(302, networkPath))});
    secure.scripts().push_back({Step::request(), Step::send(OK_HELLO)});
    struct Case {
        std::string location;
        bool followed;
    };
    for (const auto& c : std::vector<Case> {{plainUrl, false}, {networkPath, true}}) {
        SCOPED_TRACE(c.location);
        LogCapture log;
        auto request = std::make_shared<Request>(ctx, secure.url("/"), log.logger);
        request->set_certificate_authority(ids.ca.second);
        CaEnvironment env;
        CaEnvironment::set(env.caFile, ""); // the redirected request trusts the system store
        auto out = runExchange(ctx, request);
        CaEnvironment::clear();
        EXPECT_EQ(out->calls, 1);
        if (c.followed) {
            EXPECT_EQ(out->response.status_code, 200u);
        } else {
            EXPECT_EQ(out->response.status_code, 302u);
            EXPECT_TRUE(log.hasError("refused redirect from https to " + plainUrl));
            EXPECT_EQ(plain.accepted(), 0u);
        }
    }
}

// ---- PEMCache ----

TEST(PEMCache, FillsTheStoreOfAContext)
{
    LogCapture log;
    PEMCache cache(log.logger);
    const auto pem = identities().ca.second->toString(false);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    cache.add(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_EQ(cache.size(), 1u);
    asio::ssl::context tls(asio::ssl::context::tls_client);
    cache.fillX509Store(tls.native_handle());
    EXPECT_TRUE(LogCapture::has(log.debugs, "adding 1 decoded certs to X509 store"));
    EXPECT_TRUE(log.warnings.empty());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(tls.native_handle()));
    EXPECT_EQ(sk_X509_OBJECT_num(objects), 1);
    cache.fillX509Store(tls.native_handle()); // the same certificate again is not an error
    cache.fillX509Store(nullptr);
    EXPECT_TRUE(log.hasError("couldn't get the context cert store"));
}

} // namespace
