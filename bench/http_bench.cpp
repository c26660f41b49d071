// HTTP client beside plain Asio doing the same work on the same loopback:
//   RequestText   building and writing requests (request text only) through a
//                 Request and a Connection, against the same text composed by
//                 hand and written with asio::async_write on a plain socket;
//   TlsHandshake  TCP connect and TLS handshake with the host-name check
//                 through a Connection, against an asio::ssl::stream doing the
//                 same, with a new TLS context per handshake as a Connection
//                 makes ("own_context") and with one context for all
//                 ("shared_context").
// Each benchmark alternates a batch of library work and a batch of raw work in
// one loop, so both see the same machine load. The reported time is that of
// one library batch; the counters "lib" and "raw" give seconds per request or
// handshake and "ratio" library / raw. Server and client share one loop on
// this thread, so the server's work counts on both sides alike.
#include <lorvane/crypto.h>
#include <lorvane/http.h>

#include "paired.h"

#include <asio/connect.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <restinio/http_headers.hpp>
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace dht;
using http::Endpoints;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int REQUESTS_PER_BATCH = 10000;
constexpr int HANDSHAKES_PER_BATCH = 100;
constexpr int HANDSHAKE_BATCHES = 10; // 1,000 handshakes on each side

void runUntil(asio::io_context& ctx, const bool& done)
{
    while (!done) {
        if (ctx.stopped())
            ctx.restart();
        ctx.run_one();
    }
}

// Reads and drops everything every accepted connection sends.
class SinkServer {
public:
    explicit SinkServer(asio::io_context& ctx) : acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}) { accept(); }
    Endpoints endpoints() const { return {acceptor_.local_endpoint()}; }

private:
    struct Peer {
        explicit Peer(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 65536> buf;
    };
    void accept()
    {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (ec)
                return;
            auto peer = std::make_shared<Peer>(std::move(socket));
            drain(peer);
            accept();
        });
    }
    static void drain(std::shared_ptr<Peer> peer)
    {
        peer->socket.async_read_some(asio::buffer(peer->buf), [peer](const std::error_code& ec, size_t) {
            if (!ec)
                drain(peer);
        });
    }
    tcp::acceptor acceptor_;
};

// Accepts TLS connections with the given identity; each ends after its handshake.
class TlsServer {
public:
    TlsServer(asio::io_context& ctx, const crypto::Identity& id)
        : acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0})
    {
        auto key = id.first->serialize();
        auto chain = id.second->toString(true);
        tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
        tls_.use_certificate_chain(asio::buffer(chain));
        accept();
    }
    Endpoints endpoints() const { return {acceptor_.local_endpoint()}; }

private:
    void accept()
    {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (ec)
                return;
            auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls_);
            s->async_handshake(asio::ssl::stream_base::server, [s](const std::error_code&) {
                std::error_code ignored;
                s->lowest_layer().close(ignored);
            });
            accept();
        });
    }
    tcp::acceptor acceptor_;
    asio::ssl::context tls_ {asio::ssl::context::tls_server};
};

void RequestText(benchmark::State& state)
{
    asio::io_context ctx;
    SinkServer server(ctx);
    auto resolver = std::make_shared<http::Resolver>(ctx, server.endpoints(), false);
    const std::string body = "{\"data\":\"aGVsbG8=\",\"id\":\"1234\",\"type\":0}";
    const std::string target = "/key/2b5e2f1a6a1bb7a3d24bb8e0a2b61c6f16e4a0c8";

    auto conn = std::make_shared<http::Connection>(ctx, false);
    bool connected = false;
    conn->async_connect(server.endpoints(), [&](const std::error_code& ec, const tcp::endpoint&) {
        if (ec)
            throw std::runtime_error("connect: " + ec.message());
        connected = true;
    });
    runUntil(ctx, connected);

    tcp::socket raw(ctx);
    asio::connect(raw, server.endpoints());
    const auto host = server.endpoints().front().address().to_string() + ":" +
                      std::to_string(server.endpoints().front().port());

    auto lib = [&] {
        auto request = std::make_shared<http::Request>(ctx, resolver, target);
        request->set_method(restinio::http_method_post());
        request->set_header_field(restinio::http_field_t::content_type, http::HTTP_HEADER_CONTENT_TYPE_JSON);
        request->set_connection_type(restinio::http_connection_header_t::keep_alive);
        request->set_body(body);
        const auto& text = request->build();
        conn->input().sputn(text.data(), static_cast<std::streamsize>(text.size()));
        bool written = false;
        conn->async_write([&](const std::error_code&, size_t) { written = true; });
        runUntil(ctx, written);
    };
    auto rawWrite = [&] {
        std::string text;
        text.reserve(256);
        text += "POST ";
        text += target;
        text += " HTTP/1.1\r\nContent-Type: application/json\r\nHost: ";
        text += host;
        text += "\r\nConnection: keep-alive\r\nContent-Length: ";
        text += std::to_string(body.size());
        text += "\r\n\r\n";
        text += body;
        bool written = false;
        asio::async_write(raw, asio::buffer(text), [&](const std::error_code&, size_t) { written = true; });
        runUntil(ctx, written);
    };
    bench::paired(state, REQUESTS_PER_BATCH, lib, rawWrite);
}
BENCHMARK(RequestText)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

struct TlsFixture {
    crypto::Identity ca = crypto::generateIdentity("Bench CA", {}, 2048, true);
    crypto::Identity server = crypto::generateIdentity("localhost", ca, 2048, false);
    std::string caPem = ca.second->toString(false);
};

const TlsFixture& tlsFixture()
{
    static TlsFixture f;
    return f;
}

void TlsHandshake(benchmark::State& state, bool sharedRawContext)
{
    const auto& f = tlsFixture();
    asio::io_context ctx;
    TlsServer server(ctx, f.server);
    const auto endpoints = server.endpoints();

    auto lib = [&] {
        auto conn = std::make_shared<http::Connection>(ctx, f.ca.second, crypto::Identity {});
        conn->set_ssl_verification("localhost", asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        bool done = false;
        conn->async_connect(endpoints, [&](const std::error_code& ec, const tcp::endpoint&) {
            if (ec)
                throw std::runtime_error("connect: " + ec.message());
            conn->async_handshake([&](const std::error_code& ec) {
                if (ec)
                    throw std::runtime_error("handshake: " + ec.message());
                done = true;
            });
        });
        runUntil(ctx, done);
        conn->close();
    };

    auto makeContext = [&] {
        auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        c->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        c->add_certificate_authority(asio::buffer(f.caPem));
        return c;
    };
    auto shared = makeContext();
    auto raw = [&] {
        auto own = sharedRawContext ? nullptr : makeContext();
        asio::ssl::stream<tcp::socket> stream(ctx, own ? *own : *shared);
        SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
        stream.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        stream.set_verify_callback(asio::ssl::rfc2818_verification("localhost"));
        bool done = false;
        asio::async_connect(stream.lowest_layer(), endpoints, [&](const std::error_code& ec, const tcp::endpoint&) {
            if (ec)
                throw std::runtime_error("connect: " + ec.message());
            stream.async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& ec) {
                if (ec)
                    throw std::runtime_error("handshake: " + ec.message());
                done = true;
            });
        });
        runUntil(ctx, done);
        stream.lowest_layer().close();
    };
    bench::paired(state, HANDSHAKES_PER_BATCH, lib, raw);
}
BENCHMARK_CAPTURE(TlsHandshake, own_context, false)
    ->UseManualTime()
    ->Iterations(HANDSHAKE_BATCHES)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TlsHandshake, shared_context, true)
    ->UseManualTime()
    ->Iterations(HANDSHAKE_BATCHES)
    ->Unit(benchmark::kMillisecond);

} // namespace
